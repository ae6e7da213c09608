// The backplane microcontroller: application and resident bootloader.
#include "backplane.h"

#include "simlog.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace backplane {
namespace {

// Simulates backplane chips on named buses inside one process. Each bus write or read goes through
// BusWriteOn or BusReadOn, which find the chips by bus name, address and bus clock, let them act,
// log the call and then apply a power cycle that is due. A write to the bootloader address is
// checked as a frame, executed and answered with a response that the next read collects. All of it
// lives in the single State behind S(): Reset replaces that state, SetBusTime moves its clock, and
// SaveState and LoadState carry the chips' changeable part as text.
constexpr uint8_t kStartByte = 0x01;
constexpr uint8_t kEndByte = 0x17;
// Written to the application's address, these two bytes stop the application and start the
// bootloader; WriteCall compares both bytes and the count.
constexpr uint8_t kWakeUp[2] = {0x01, 0x01};
constexpr int32_t kLinkFailure = 0x2000; // what every failing link callback returns

// The second byte of a request frame. Execute switches on these codes and refuses other values
// with kStatusBadCommand.
constexpr uint8_t kAppChecksum = 0x31;
constexpr uint8_t kRowRange = 0x32;
constexpr uint8_t kAppStatus = 0x33;
constexpr uint8_t kRowErase = 0x34;
constexpr uint8_t kBare = 0x35;
constexpr uint8_t kActiveApp = 0x36;
constexpr uint8_t kDataChunk = 0x37;
constexpr uint8_t kEnter = 0x38;
constexpr uint8_t kRowWrite = 0x39;
constexpr uint8_t kRowChecksum = 0x3A;
constexpr uint8_t kExit = 0x3B;

// One backplane's microcontroller.
struct Chip {
    Config config;
    // Decides where the chip can be reached: at its configured application address while false, at
    // kBootloaderAddress while true. A chip whose bootloader is still starting is true here and
    // yet silent at both.
    bool in_bootloader = false;
    bool modified = false; // a row has been written or erased since the chip was made
    // While the bus clock is before this, the bootloader is still starting
    // after a wake-up: the application has stopped and address 8 is silent.
    int64_t starting_until_us = 0;
    // While the bus clock is before this, the application that the exit
    // handed over to does not answer yet; kAppNeverAnswers: it never does.
    int64_t app_starting_until_us = 0;
    // Counts the exit commands executed, including those after which the bootloader kept running
    // because the application was not whole.
    int exit_count = 0;
    // Stays -1 until a kActiveApp command stores its data byte, so 0 to 255 means that one was
    // received.
    int active_app = -1;
    // Requests that reached this bootloader, malformed ones included. The first is number 1, which
    // is what Faults::status_on_command is compared with.
    int commands = 0;
    std::vector<uint8_t> pending_row; // data-chunk bytes waiting for their row write
    // Tells whether response is still to be read. A read clears this flag and leaves the bytes in
    // response, so the vector alone does not show that an answer is waiting.
    bool has_response = false;
    std::vector<uint8_t> response;
    // An absent key is a row never written or erased since. The map's order makes Flash and
    // SaveState list rows by array, then by row.
    std::map<uint32_t, std::vector<uint8_t>> flash; // key: array << 16 | row
    std::vector<Request> requests;
};

// The buses: their chips, the faults and counters of this process's calls.
struct State {
    // Starts with one default chip, because BusWrite, BusRead and SaveState use chips.front() even
    // when Reset has not been called.
    std::vector<Chip> chips = std::vector<Chip>(1);
    Faults faults;
    // Counts calls in both directions, failed ones too, starting at 1. Faults::bus_call and
    // Faults::power_cycle_after_call are compared with this number.
    int bus_calls = 0;
    int collisions = 0;
    // Stands still during bus calls; SetBusTime moves it. The start deadlines of the chips are
    // absolute values of this clock.
    int64_t now_us = 0;
    std::vector<BusCall> bus_log;
};

// Never destroyed: the simulated bus library dumps the flash from its
// destructor, after static objects may already be gone.
State &S() {
    static State *state = new State;
    return *state;
}

// An index out of range throws std::out_of_range. A negative one does too, since the cast turns it
// into a huge value.
Chip &ChipAt(int index) {
    State &s = S();
    return s.chips.at(static_cast<size_t>(index));
}

// A deadline of 0 means that no start is pending. With a wake-up at 1000 and a start time of 500
// the deadline is 1500: the chip is silent at 1499 and listens at 1500.
bool Listening(const State &s, const Chip &c) {
    return c.in_bootloader && (c.starting_until_us == 0 || s.now_us >= c.starting_until_us);
}

// Array 1, row 0x0023 gives 0x00010023. The array is widened before the shift, and Flash and
// SaveChip take the key apart the same way.
uint32_t RowKey(uint8_t array, uint16_t row) {
    return static_cast<uint32_t>(array) << 16 | row;
}

// What the bootloader answers to one request.
struct Answer {
    uint8_t status = 0;
    std::vector<uint8_t> data;
    // False only for an executed exit command; a refusal is still answered, with its status and no
    // data.
    bool respond = true;
};

Answer Refuse(uint8_t status) {
    Answer answer;
    answer.status = status;
    return answer;
}

// The array is checked first because it indexes the ranges. Both ends of a range belong to it, so
// first 4 and last 4 allow exactly row 4.
bool RowInRange(const Chip &s, uint8_t array, uint16_t row) {
    if (array >= kArrays)
        return false;
    const RowRange &range = s.config.ranges[array];
    return row >= range.first && row <= range.last;
}

// Data begins with the array byte, then the row, low byte first: 00 23 01 is row 0x0123 of array
// 0. The caller must have checked that at least three bytes are there.
uint16_t RowOf(const std::vector<uint8_t> &data) {
    return static_cast<uint16_t>(data[1] | data[2] << 8);
}

// Compares the flash with the reference image. The flash map starts empty even though a new chip
// counts as programmed, so an unmodified chip is taken as whole; without that test every chip
// given an image would start in need of an update.
bool Whole(const Chip &s) {
    if (!s.config.has_reference_image || !s.modified)
        return true;
    // A row that the image programs twice holds its last data once flashed.
    std::map<uint32_t, const std::vector<uint8_t> *> wanted;
    for (const StoredRow &row : s.config.reference_image)
        wanted[RowKey(row.array, row.row)] = &row.data;
    // Each row of the image must be stored with the same bytes and the same length. Rows in flash
    // that the image does not name are ignored.
    for (const auto &[key, data] : wanted) {
        auto stored = s.flash.find(key);
        if (stored == s.flash.end() || stored->second != *data)
            return false;
    }
    return true;
}

// Checks the frame; on success fills the command and data. Returns 0 or the
// status byte to answer.
uint8_t CheckFrame(const Chip &s, const std::vector<uint8_t> &frame, uint8_t *command,
                   std::vector<uint8_t> *data) {
    size_t size = frame.size();
    *command = size >= 2 ? frame[1] : 0;
    // Four bytes precede the data and three follow it. Command and data are filled in before the
    // checks, so the request log shows them for a refused frame too, as far as the frame is long
    // enough.
    if (size >= kFrameBytes)
        data->assign(frame.begin() + 4, frame.end() - 3);
    // The order of the checks decides which status a frame with several faults gets: a wrong start
    // byte wins over a wrong length. An empty frame has no start byte to look at and falls through
    // to the length check.
    if (size >= 1 && frame[0] != kStartByte)
        return kStatusBadData;
    if (size < kFrameBytes)
        return kStatusBadLength;
    // The length field is low byte first and counts the data alone. Once it agrees with the real
    // size, the indexes used below lie inside the frame.
    size_t length = frame[2] | frame[3] << 8;
    if (size != length + kFrameBytes)
        return kStatusBadLength;
    if (frame[size - 1] != kEndByte)
        return kStatusBadData;
    // The sum covers the start byte through the last data byte, not itself or the end byte. It is
    // stored low byte first.
    uint16_t expected = FrameChecksum(s.config.checksum_type, frame.data(), 4 + length);
    uint16_t received = static_cast<uint16_t>(frame[4 + length] | frame[5 + length] << 8);
    if (expected != received)
        return kStatusBadChecksum;
    return 0;
}

// Carries out one checked command on one chip. The length is tested before data bytes are read,
// since RowOf and the indexes rely on it, and a refusal returns before flash or modified changes.
// The caller turns the returned answer into the response frame.
Answer Execute(const Faults &faults, Chip &s, uint8_t command, const std::vector<uint8_t> &data) {
    size_t n = data.size();
    Answer answer;
    switch (command) {
    case kAppChecksum:
        if (n != 0)
            return Refuse(kStatusBadLength);
        // Answers 1 for a whole application and 0 otherwise when there is a reference image to
        // compare with; without one the configured verdict is given as it stands.
        answer.data = {s.config.has_reference_image ? static_cast<uint8_t>(Whole(s) ? 1 : 0)
                                                    : s.config.app_checksum_verdict};
        return answer;
    case kRowRange: {
        if (n != 1)
            return Refuse(kStatusBadLength);
        if (data[0] >= kArrays)
            return Refuse(kStatusBadRow);
        const RowRange &range = s.config.ranges[data[0]];
        // Both ends go out low byte first: rows 0x0023 to 0x01FF become 23 00 FF 01.
        answer.data = {static_cast<uint8_t>(range.first), static_cast<uint8_t>(range.first >> 8),
                       static_cast<uint8_t>(range.last), static_cast<uint8_t>(range.last >> 8)};
        return answer;
    }
    case kAppStatus:
        if (n != 1)
            return Refuse(kStatusBadLength);
        // The application number in the data byte is not looked at, so each number gets the same
        // two configured bytes.
        answer.data = {s.config.app_status[0], s.config.app_status[1]};
        return answer;
    case kRowErase:
        if (n != 3)
            return Refuse(kStatusBadLength);
        if (!RowInRange(s, data[0], RowOf(data)))
            return Refuse(kStatusBadRow);
        // Erasing a row that is not stored succeeds as well and still marks the chip modified. If
        // the image names the row, Whole is false from here until the row is written again.
        s.flash.erase(RowKey(data[0], RowOf(data)));
        s.modified = true;
        return answer;
    case kBare:
        if (n != 0)
            return Refuse(kStatusBadLength);
        return answer;
    case kActiveApp:
        if (n != 1)
            return Refuse(kStatusBadLength);
        // Recorded for ActiveApp() and the saved state; it has no influence on Whole or on what an
        // exit does.
        s.active_app = data[0];
        return answer;
    case kDataChunk:
        // A chunk that would overflow the row buffer is refused and dropped;
        // what was buffered before stays.
        if (s.pending_row.size() + n > static_cast<size_t>(kRowBytesMax))
            return Refuse(kStatusBadData);
        s.pending_row.insert(s.pending_row.end(), data.begin(), data.end());
        return answer;
    case kEnter:
        if (n != 0)
            return Refuse(kStatusBadLength);
        // Chunks left over from an interrupted session would otherwise become the start of the
        // next row written.
        s.pending_row.clear();
        // Eight bytes: the silicon ID, low byte first, then the revision and three version bytes.
        answer.data = {static_cast<uint8_t>(s.config.silicon_id),
                       static_cast<uint8_t>(s.config.silicon_id >> 8),
                       static_cast<uint8_t>(s.config.silicon_id >> 16),
                       static_cast<uint8_t>(s.config.silicon_id >> 24),
                       s.config.silicon_revision,
                       s.config.version[0],
                       s.config.version[1],
                       s.config.version[2]};
        return answer;
    case kRowWrite: {
        if (n < 3)
            return Refuse(kStatusBadLength);
        // Whatever the outcome, the buffered chunks belonged to this row.
        std::vector<uint8_t> row;
        row.swap(s.pending_row);
        if (!RowInRange(s, data[0], RowOf(data)))
            return Refuse(kStatusBadRow);
        // Three of the n bytes name the array and row, the rest are row data. With 128 bytes
        // buffered and n = 67 the row would be 128 + 64 = 192 bytes; that total is what must fit.
        if (row.size() + n - 3 > static_cast<size_t>(kRowBytesMax))
            return Refuse(kStatusBadData);
        row.insert(row.end(), data.begin() + 3, data.end());
        // Replaces the stored row as a whole, longer or shorter, and needs no erase before it.
        s.flash[RowKey(data[0], RowOf(data))] = row;
        s.modified = true;
        return answer;
    }
    case kRowChecksum: {
        if (n != 3)
            return Refuse(kStatusBadLength);
        if (!RowInRange(s, data[0], RowOf(data)))
            return Refuse(kStatusBadRow);
        auto stored = s.flash.find(RowKey(data[0], RowOf(data)));
        // A row that is not stored answers 0, which is also the checksum of a row of zero bytes.
        uint8_t checksum = stored == s.flash.end() ? 0 : RowChecksum(stored->second);
        // The fault changes the answer alone: the flash keeps its data and Whole is not affected.
        // The cast wraps 0xFF to 0x00.
        if (faults.wrong_row_checksum && faults.wrong_checksum_array == data[0] &&
            faults.wrong_checksum_row == RowOf(data))
            checksum = static_cast<uint8_t>(checksum + 1);
        answer.data = {checksum};
        return answer;
    }
    case kExit:
        if (n != 1)
            return Refuse(kStatusBadLength);
        // A bootloader that finds no whole application keeps running.
        s.in_bootloader = !Whole(s);
        s.pending_row.clear();
        // Counted whether or not the application takes over. No answer follows, and SetResponse
        // drops an older one, so a bootloader that keeps running gives 0xFF bytes to the next
        // read.
        ++s.exit_count;
        answer.respond = false;
        return answer;
    default:
        return Refuse(kStatusBadCommand);
    }
}

// Builds the frame for the next read and replaces one that was not collected. With status 0, no
// data and the plain sum it is 01 00 00 00 FF FF 17: the sum of the first four bytes is 1, and its
// 16-bit complement 0xFFFF.
void SetResponse(Chip &s, const Answer &answer) {
    s.has_response = answer.respond;
    s.response.clear();
    if (!answer.respond)
        return;
    size_t n = answer.data.size();
    s.response = {kStartByte, answer.status, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    s.response.insert(s.response.end(), answer.data.begin(), answer.data.end());
    // Must be computed before the pushes below, as it covers what is in the response so far: start
    // byte, status, length and data.
    uint16_t checksum = FrameChecksum(s.config.checksum_type, s.response.data(), s.response.size());
    s.response.push_back(static_cast<uint8_t>(checksum));
    s.response.push_back(static_cast<uint8_t>(checksum >> 8));
    s.response.push_back(kEndByte);
}

void TakeRequest(const Faults &faults, Chip &s, const std::vector<uint8_t> &frame) {
    // Counted before the frame is checked, so a malformed request also uses up a number that
    // status_on_command could name.
    ++s.commands;
    Request request{};
    request.frame = frame;
    request.fault_status = CheckFrame(s, frame, &request.command, &request.data);
    Answer answer;
    if (request.fault_status != 0) {
        answer = Refuse(request.fault_status);
    } else if ((faults.status_on_command != 0 && faults.status_on_command == s.commands) ||
               (faults.status_on_code != 0 && faults.status_on_code == request.command)) {
        // An injected status takes the place of execution: the command changes nothing on the
        // chip. A malformed frame is refused with its own status before the faults are considered.
        answer = Refuse(faults.status);
    } else {
        answer = Execute(faults, s, request.command, request.data);
        // Keeps a refusal that the bootloader itself decided on. An injected status appears in
        // status alone, with fault_status left 0, so the log tells the two apart.
        request.fault_status = answer.status;
    }
    request.status = answer.status;
    SetResponse(s, answer);
    s.requests.push_back(std::move(request));
}

// Records a failing call and sets errno last, so nothing clobbers it.
int32_t Fail(State &s, BusCall &call, int32_t result, int error) {
    call.result = result;
    call.error = error;
    s.bus_log.push_back(call);
    // A fault without an errno leaves the caller's errno untouched.
    if (error != 0)
        errno = error;
    return result;
}

// Checks shared by both directions; returns true when the call fails.
bool Refused(State &s, BusCall &call, const void *buffer, int32_t count, int32_t *result) {
    // Counted before anything can fail, so refused calls also advance the number that the faults
    // are compared with.
    ++s.bus_calls;
    // A count of 0 passes even with a null buffer.
    if (count < 0 || (count > 0 && buffer == nullptr)) {
        *result = Fail(s, call, -1, EINVAL);
        return true;
    }
    // Fires before a chip sees the call, so chip state stays as it was. As call numbers start at
    // 1, a bus_call of 0 turns the fault off.
    if (s.faults.bus_call != 0 && s.faults.bus_call == s.bus_calls) {
        *result = Fail(s, call, s.faults.bus_result, s.faults.bus_errno);
        return true;
    }
    return false;
}

// 0 means the application is running, a positive value is a deadline on the bus clock. The test
// for more than zero keeps a negative value from passing as a deadline long past.
bool ApplicationAnswering(const State &s, const Chip &chip) {
    return chip.app_starting_until_us == 0 ||
           (chip.app_starting_until_us > 0 && s.now_us >= chip.app_starting_until_us);
}

// The application takes over now: it answers at once or after its start.
void StartApplication(const State &s, Chip &chip) {
    // At bus time 2000 a delay of 300 gives the deadline 2300. A delay of 0 lets the application
    // answer on the next call.
    int64_t delay = chip.config.app_start_us;
    chip.app_starting_until_us = delay == kAppNeverAnswers ? kAppNeverAnswers
                                 : delay > 0               ? s.now_us + delay
                                                           : 0;
}

// The chip on bus whose application answers at address, or null.
Chip *ApplicationAt(State &s, const std::string &bus, uint8_t address) {
    for (Chip &chip : s.chips) {
        if (chip.config.bus_name == bus && !chip.in_bootloader &&
            chip.config.app_address == address && ApplicationAnswering(s, chip)) {
            // Once the application has answered it goes on answering, even if SetBusTime later
            // moves the clock back; SaveState then has no deadline to write.
            chip.app_starting_until_us = 0;
            return &chip;
        }
    }
    return nullptr;
}

// The chips on bus whose bootloader listens at address 8 now: a bootloader
// on another bus hears nothing of this one.
std::vector<Chip *> Listeners(State &s, const std::string &bus) {
    // The pointers lead into State::chips and hold until Reset replaces that vector; the bus calls
    // do not resize it.
    std::vector<Chip *> listening;
    for (Chip &chip : s.chips) {
        if (chip.config.bus_name == bus && Listening(s, chip)) {
            // The start is over for good, as in ApplicationAt, even if the clock is set back.
            chip.starting_until_us = 0;
            listening.push_back(&chip);
        }
    }
    return listening;
}

void NoteCollision(State &s, BusCall &call, size_t listeners) {
    // The number of listeners is logged for one chip as well. A call counts as one collision
    // however many chips heard it.
    call.listeners = static_cast<int>(listeners);
    if (listeners > 1)
        ++s.collisions;
}

int32_t WriteCall(State &s, const std::string &bus, uint8_t address, const uint8_t *data,
                  int32_t count) {
    BusCall call{true, address, {}, count, 0, 0, 0, 0, bus};
    // Copied ahead of the checks so that a failing write is logged with its bytes, which is why
    // the null and count tests are needed here too.
    if (count > 0 && data != nullptr)
        call.bytes.assign(data, data + count);
    int32_t result = 0;
    if (Refused(s, call, data, count, &result))
        return result;

    // This branch comes first, so an application configured at the same address would not be
    // reached.
    if (address == kBootloaderAddress) {
        // Open drain: every listening bootloader hears the whole write.
        std::vector<Chip *> listening = Listeners(s, bus);
        // Nobody acknowledges the address. A bootloader that is still starting counts as absent
        // here, so a caller that polls sees ENXIO until the deadline has passed.
        if (listening.empty())
            return Fail(s, call, -1, ENXIO);
        NoteCollision(s, call, listening.size());
        for (Chip *chip : listening) {
            TakeRequest(s.faults, *chip, call.bytes);
            // The chip was in its bootloader when the write arrived, so false here means that this
            // request was an exit which found a whole application.
            if (!chip->in_bootloader)
                StartApplication(s, *chip);
        }
    } else if (Chip *chip = ApplicationAt(s, bus, address)) {
        // Other bytes are acknowledged with the full count and have no effect.
        if (count == 2 && data[0] == kWakeUp[0] && data[1] == kWakeUp[1]) {
            chip->in_bootloader = true;
            chip->pending_row.clear();
            chip->has_response = false;
            int64_t delay = chip->config.bootloader_start_us;
            // The clock is read at the wake-up: at 5000 with a start time of 20000 the bootloader
            // listens from 25000. Without a delay it hears the very next call.
            chip->starting_until_us = delay > 0 ? s.now_us + delay : 0;
        }
    } else {
        return Fail(s, call, -1, ENXIO);
    }
    call.result = count;
    s.bus_log.push_back(std::move(call));
    return count;
}

// What one bootloader drives onto the bus for a read of count bytes.
void DriveRead(Chip &chip, uint8_t *buffer, int32_t count) {
    // Bytes that nobody drives read as 0xFF. A 7-byte response read with a count of 10 ends in
    // three of them; read with a count of 3, it loses its last four bytes, because one read uses
    // up the response.
    std::fill(buffer, buffer + count, 0xFF);
    if (chip.has_response) {
        std::copy_n(chip.response.begin(), std::min<size_t>(count, chip.response.size()), buffer);
        chip.has_response = false;
    }
}

int32_t ReadCall(State &s, const std::string &bus, uint8_t address, uint8_t *buffer,
                 int32_t count) {
    BusCall call{false, address, {}, count, 0, 0, 0, 0, bus};
    int32_t result = 0;
    if (Refused(s, call, buffer, count, &result))
        return result;

    if (address == kBootloaderAddress) {
        std::vector<Chip *> listening = Listeners(s, bus);
        if (listening.empty())
            return Fail(s, call, -1, ENXIO);
        NoteCollision(s, call, listening.size());
        Chip &first = *listening.front();
        // Must be taken before DriveRead, which clears has_response. With several listeners it
        // describes the first one alone.
        call.pending_length = first.has_response ? static_cast<int32_t>(first.response.size()) : 0;
        DriveRead(first, buffer, count);
        // A bit reads 1 only where every device leaves the line high.
        std::vector<uint8_t> other(static_cast<size_t>(count));
        // Combines the answers as the wire would: 0x31 and 0x0F read as 0x01. Identical answers
        // come through unchanged, so the bytes alone may not reveal a collision; call.listeners
        // does.
        for (size_t i = 1; i < listening.size(); ++i) {
            DriveRead(*listening[i], other.data(), count);
            for (int32_t at = 0; at < count; ++at)
                buffer[at] &= other[static_cast<size_t>(at)];
        }
    } else if (ApplicationAt(s, bus, address) != nullptr) {
        // The application's own data is not simulated; a read merely shows that it is there.
        std::fill(buffer, buffer + count, 0xFF);
    } else {
        return Fail(s, call, -1, ENXIO);
    }
    call.bytes.assign(buffer, buffer + count);
    call.result = count;
    s.bus_log.push_back(std::move(call));
    return count;
}

// What a loss of power does to one chip: buffered chunks, the response and pending starts are
// gone, while flash, modified, active_app and the counters stay. A chip that was woken but still
// holds a whole application returns to it; otherwise the bootloader listens at once, without its
// start delay.
void Restart(const State &s, Chip &chip) {
    chip.pending_row.clear();
    chip.has_response = false;
    chip.response.clear();
    chip.in_bootloader = !Whole(chip);
    chip.starting_until_us = 0;
    chip.app_starting_until_us = 0;
    if (!chip.in_bootloader)
        StartApplication(s, chip);
}

// A power cycle due after this call; errno stays as the call left it.
void AfterCall(State &s) {
    // Refused has already counted the call, so the numbers match during the call itself. The
    // caller has its result, including bytes read, before the chips of all buses restart.
    if (s.faults.power_cycle_after_call != 0 && s.faults.power_cycle_after_call == s.bus_calls) {
        for (Chip &chip : s.chips)
            Restart(s, chip);
    }
}

// The link callbacks work on the first chip's bus, and opening wakes the first chip. A negative
// bus result becomes kLinkFailure, any other one success, even if it is smaller than the count
// asked for.
int32_t LinkOpen() {
    return BusWrite(S().chips.front().config.app_address, kWakeUp, 2) < 0 ? kLinkFailure : 0;
}
int32_t LinkEnd() {
    return 0;
}
int32_t LinkRead(uint8_t *buffer, int32_t count) {
    return BusRead(kBootloaderAddress, buffer, count) < 0 ? kLinkFailure : 0;
}
int32_t LinkWrite(uint8_t *bytes, int32_t count) {
    return BusWrite(kBootloaderAddress, bytes, count) < 0 ? kLinkFailure : 0;
}

BootloaderLink link_record = {LinkOpen, LinkEnd, LinkRead, LinkWrite, 64};

int Nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An empty text is not hexadecimal, so callers need no separate test for it.
bool AllHex(const std::string &text) {
    for (char c : text) {
        if (Nibble(c) < 0)
            return false;
    }
    return !text.empty();
}

// "-" for no bytes, else hex pairs; at most limit bytes.
bool BytesOf(const std::string &text, size_t limit, std::vector<uint8_t> *bytes) {
    bytes->clear();
    if (text == "-")
        return true;
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > limit)
        return false;
    bytes->resize(text.size() / 2);
    const char *in = text.data();
    // Two digits make one byte: 0a1F gives 0x0A and 0x1F. The even length checked above keeps the
    // input from running out. After a bad digit the vector is left partly filled, so the caller
    // must discard it.
    for (uint8_t *out = bytes->data(), *end = out + bytes->size(); out != end; ++out) {
        int high = Nibble(*in++);
        int low = Nibble(*in++);
        if (high < 0 || low < 0)
            return false;
        *out = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
        // Carriage returns separate words too, so a text with CR LF line ends reads the same. A
        // blank line yields no words.
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string::npos)
            return words;
        size_t end = line.find_first_of(" \t\r", at);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(at, end - at));
        at = end;
    }
}

// One line of a state text into *chip; returns false with the reason.
bool TakeStateLine(const std::vector<std::string> &words, Chip *chip, std::set<std::string> *seen,
                   std::string *reason) {
    // Needs at least one word; LoadState skips blank lines before calling.
    const std::string &key = words[0];
    if (key == "row") {
        // The exact digit counts keep the values within 8 and 16 bits, so the casts below lose
        // nothing.
        if (words.size() != 4 || words[1].size() != 2 || !AllHex(words[1]) ||
            words[2].size() != 4 || !AllHex(words[2])) {
            *reason = "expected 'row AA RRRR BYTES'";
            return false;
        }
        auto array = static_cast<uint8_t>(strtoul(words[1].c_str(), nullptr, 16));
        auto row = static_cast<uint16_t>(strtoul(words[2].c_str(), nullptr, 16));
        std::vector<uint8_t> data;
        // The value - stores an empty row, which counts as written, unlike a row with no line at
        // all.
        if (array >= kArrays || !BytesOf(words[3], kRowBytesMax, &data)) {
            *reason = "bad row '" + words[1] + " " + words[2] + " " + words[3] + "'";
            return false;
        }
        // emplace leaves an existing entry alone and reports it, so a repeated row is an error and
        // not an overwrite. The seen set cannot serve here, as many row lines are normal.
        if (!chip->flash.emplace(RowKey(array, row), data).second) {
            *reason = "row " + words[1] + " " + words[2] + " given twice";
            return false;
        }
        return true;
    }
    // A new key needs an entry here and a branch below. With the entry alone its value would be
    // accepted and dropped, because ok starts out true.
    static const char *const keys[] = {"program",           "modified", "active_app",
                                       "pending_row",       "response", "starting_until",
                                       "app_starting_until"};
    bool known = false;
    for (const char *name : keys)
        known = known || key == name;
    if (!known) {
        *reason = "unknown key '" + key + "'";
        return false;
    }
    if (!seen->insert(key).second) {
        *reason = key + " given twice";
        return false;
    }
    if (words.size() != 2) {
        *reason = "expected '" + key + " VALUE'";
        return false;
    }
    const std::string &value = words[1];
    bool ok = true;
    if (key == "program") {
        ok = value == "application" || value == "bootloader";
        chip->in_bootloader = value == "bootloader";
    } else if (key == "modified") {
        ok = value == "0" || value == "1";
        chip->modified = value == "1";
    } else if (key == "active_app") {
        // Three digits at most keep strtol far from overflow: 255 passes, 256 is refused by the
        // comparison. -1 is the saved form of no active application.
        bool digits = value.find_first_not_of("0123456789") == std::string::npos &&
                      !value.empty() && value.size() <= 3;
        ok = value == "-1" || (digits && strtol(value.c_str(), nullptr, 10) <= 255);
        chip->active_app = ok ? static_cast<int>(strtol(value.c_str(), nullptr, 10)) : -1;
    } else if (key == "pending_row") {
        ok = BytesOf(value, kRowBytesMax, &chip->pending_row);
    } else if (key == "response") {
        ok = BytesOf(value, SIZE_MAX, &chip->response);
        // has_response has no line of its own; it follows from whether there are bytes. SaveChip
        // writes - for a response already read, which loads as none waiting.
        chip->has_response = !chip->response.empty();
    } else if (key == "starting_until") {
        // Eighteen digits fit into 64 bits whatever they are, so strtoll cannot overflow.
        ok = value.find_first_not_of("0123456789") == std::string::npos && !value.empty() &&
             value.size() <= 18;
        chip->starting_until_us = ok ? strtoll(value.c_str(), nullptr, 10) : 0;
    } else if (key == "app_starting_until") {
        ok = value == "never" || (value.find_first_not_of("0123456789") == std::string::npos &&
                                  !value.empty() && value.size() <= 18);
        chip->app_starting_until_us = !ok                ? 0
                                      : value == "never" ? kAppNeverAnswers
                                                         : strtoll(value.c_str(), nullptr, 10);
    }
    if (!ok)
        *reason = "bad value for " + key + ": '" + value + "'";
    return ok;
}

} // namespace

void Reset(const Config &config) {
    Reset(std::vector<Config>{config});
}

void Reset(const std::vector<Config> &chips) {
    State &s = S();
    // Faults, clock, counters and logs go together with the chips. References obtained from
    // Requests or ChipConfig are invalid afterwards.
    s = State();
    s.chips.clear();
    for (const Config &config : chips) {
        Chip chip;
        chip.config = config;
        s.chips.push_back(std::move(chip));
    }
    // An empty list still gives one default chip, as chips.front() is used without a check.
    if (s.chips.empty())
        s.chips.emplace_back();
}

void InjectFaults(const Faults &faults) {
    // Replaces the whole set of faults while the counters run on, so call numbers count from the
    // last Reset and not from here.
    S().faults = faults;
}

void SetBusTime(int64_t now_us) {
    S().now_us = now_us;
}

int32_t BusWrite(uint8_t address, const uint8_t *data, int32_t count) {
    // Calls without a bus name go to the first chip's bus; chips on other buses do not hear them.
    return BusWriteOn(S().chips.front().config.bus_name, address, data, count);
}

int32_t BusRead(uint8_t address, uint8_t *buffer, int32_t count) {
    return BusReadOn(S().chips.front().config.bus_name, address, buffer, count);
}

int32_t BusWriteOn(const std::string &bus, uint8_t address, const uint8_t *data, int32_t count) {
    State &s = S();
    int32_t result = WriteCall(s, bus, address, data, count);
    AfterCall(s);
    return result;
}

int32_t BusReadOn(const std::string &bus, uint8_t address, uint8_t *buffer, int32_t count) {
    State &s = S();
    int32_t result = ReadCall(s, bus, address, buffer, count);
    AfterCall(s);
    return result;
}

void PowerCycle() {
    State &s = S();
    for (Chip &chip : s.chips)
        Restart(s, chip);
}

namespace {

// Writes the lines that TakeStateLine reads. Configuration, exit_count, commands and the request
// log are left out. Start deadlines appear only when one is set, and a missing line loads as 0.
void SaveChip(const Chip &c, std::string *text) {
    *text += std::string("program ") + (c.in_bootloader ? "bootloader" : "application") + "\n";
    *text += std::string("modified ") + (c.modified ? "1" : "0") + "\n";
    *text += "active_app " + std::to_string(c.active_app) + "\n";
    *text += "pending_row " + simlog::Hex(c.pending_row.data(), c.pending_row.size()) + "\n";
    *text +=
        "response " +
        (c.has_response ? simlog::Hex(c.response.data(), c.response.size()) : std::string("-")) +
        "\n";
    if (c.starting_until_us != 0)
        *text += "starting_until " + std::to_string(c.starting_until_us) + "\n";
    if (c.app_starting_until_us != 0)
        *text += "app_starting_until " +
                 (c.app_starting_until_us == kAppNeverAnswers
                      ? std::string("never")
                      : std::to_string(c.app_starting_until_us)) +
                 "\n";
    for (const auto &[key, data] : c.flash) {
        // The head has 12 characters, such as row 01 0023 with its final blank, and a terminator.
        char head[16];
        snprintf(head, sizeof head, "row %02x %04x ", static_cast<unsigned>(key >> 16),
                 static_cast<unsigned>(key & 0xFFFF));
        *text += head + simlog::Hex(data.data(), data.size()) + "\n";
    }
}

// "backplane 0xAA": the chip of the first chip's bus whose application
// address is AA; "backplane 0xAA BUS": the chip on BUS at AA.
bool ChipOfLine(const std::vector<std::string> &words, const State &s, size_t *index,
                std::string *reason) {
    // Matches no application address, so a malformed line finds no chip and ends in the error
    // below.
    long long address = -1;
    bool form = (words.size() == 2 || words.size() == 3) && words[1].size() == 4 &&
                words[1].compare(0, 2, "0x") == 0 && AllHex(words[1].substr(2));
    if (form)
        address = strtoll(words[1].c_str() + 2, nullptr, 16);
    const std::string &bus = words.size() == 3 ? words[2] : s.chips.front().config.bus_name;
    for (size_t i = 0; i < s.chips.size(); ++i) {
        if (s.chips[i].config.app_address == address && s.chips[i].config.bus_name == bus) {
            *index = i;
            return true;
        }
    }
    *reason = form ? "no backplane at " + words[1] + " on " + bus
                   : "expected 'backplane 0xAA' or 'backplane 0xAA BUS'";
    return false;
}

} // namespace

// Hex in the log's own form, lower case; LoadState reads either case. One
// chip's text has no backplane line, so single-chip files stay as they were,
// and a chip on the first chip's bus no bus name, as before there were more.
std::string SaveState() {
    const State &s = S();
    const std::string &first_bus = s.chips.front().config.bus_name;
    std::string text;
    for (const Chip &chip : s.chips) {
        if (s.chips.size() > 1) {
            char head[24];
            snprintf(head, sizeof head, "backplane 0x%02x", chip.config.app_address);
            text += head;
            if (chip.config.bus_name != first_bus)
                text += " " + chip.config.bus_name;
            text += "\n";
        }
        SaveChip(chip, &text);
    }
    return text;
}

bool LoadState(const std::string &text, std::string *error) {
    State &s = S();
    // Only the chip fields of these are taken.
    std::vector<Chip> chips(s.chips.size());
    std::vector<std::set<std::string>> seen(s.chips.size());
    // Lines ahead of the first backplane line belong to the first chip, which is how the text of a
    // single chip, having no such line, is read.
    size_t current = 0;
    size_t at = 0;
    int line_number = 0;
    while (at < text.size()) {
        // The last line may lack its newline; at then ends up past the text and the loop stops.
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> words = Words(text.substr(at, end - at));
        at = end + 1;
        ++line_number;
        std::string reason;
        bool ok =
            words.empty() || (words[0] == "backplane"
                                  ? ChipOfLine(words, s, &current, &reason)
                                  : TakeStateLine(words, &chips[current], &seen[current], &reason));
        if (!ok) {
            *error = "line " + std::to_string(line_number) + ": " + reason;
            return false;
        }
    }
    for (size_t i = 0; i < chips.size(); ++i) {
        Chip &to = s.chips[i];
        Chip &from = chips[i];
        // Copied field by field so that the configuration, exit_count, commands and request log of
        // the running chip survive. A new field in Chip that is to be saved needs a line here, in
        // SaveChip and in TakeStateLine.
        to.in_bootloader = from.in_bootloader;
        to.modified = from.modified;
        to.starting_until_us = from.starting_until_us;
        to.app_starting_until_us = from.app_starting_until_us;
        to.active_app = from.active_app;
        to.pending_row.swap(from.pending_row);
        to.has_response = from.has_response;
        to.response.swap(from.response);
        to.flash.swap(from.flash);
    }
    return true;
}

BootloaderLink *Link(uint32_t max_packet_size) {
    // There is one record for the process, so a later call also changes the packet size seen
    // through pointers handed out earlier.
    link_record.MaxPacketSize = max_packet_size;
    return &link_record;
}

const std::vector<BusCall> &BusLog() {
    return S().bus_log;
}
const std::vector<Request> &Requests(int chip) {
    return ChipAt(chip).requests;
}
bool InBootloader(int chip) {
    return ChipAt(chip).in_bootloader;
}
bool BootloaderStarting(int chip) {
    const Chip &c = ChipAt(chip);
    // True only between a wake-up and the end of the start delay, while the chip is silent at both
    // addresses.
    return c.in_bootloader && !Listening(S(), c);
}
int ExitCount(int chip) {
    return ChipAt(chip).exit_count;
}
int ActiveApp(int chip) {
    return ChipAt(chip).active_app;
}
int BusCalls() {
    return S().bus_calls;
}
int Collisions() {
    return S().collisions;
}
int Chips() {
    return static_cast<int>(S().chips.size());
}
const Config &ChipConfig(int chip) {
    return ChipAt(chip).config;
}
bool AppWhole(int chip) {
    return Whole(ChipAt(chip));
}

bool RowWritten(uint8_t array, uint16_t row, int chip) {
    return ChipAt(chip).flash.count(RowKey(array, row)) != 0;
}

std::vector<uint8_t> RowData(uint8_t array, uint16_t row, int chip) {
    const Chip &c = ChipAt(chip);
    // Empty both for an absent row and for one stored without bytes; RowWritten tells them apart.
    auto stored = c.flash.find(RowKey(array, row));
    return stored == c.flash.end() ? std::vector<uint8_t>() : stored->second;
}

std::vector<StoredRow> Flash(int chip) {
    std::vector<StoredRow> rows;
    for (const auto &[key, data] : ChipAt(chip).flash)
        rows.push_back({static_cast<uint8_t>(key >> 16), static_cast<uint16_t>(key), data});
    return rows;
}

uint16_t FrameChecksum(int type, const uint8_t *bytes, size_t count) {
    // Type 1 is a CRC taken lowest bit first, with the register starting at 0xFFFF and inverted at
    // the end. For the nine characters 123456789 the register ends as 0x906E and 0x6E90 is
    // returned.
    if (type == 1) {
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = bytes[i];
            for (int bit = 0; bit < 8; ++bit) {
                crc = ((crc ^ b) & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                                           : static_cast<uint16_t>(crc >> 1);
                b = static_cast<uint8_t>(b >> 1);
            }
        }
        crc = static_cast<uint16_t>(crc ^ 0xFFFF);
        // The bytes are swapped because frames store the checksum low byte first; the CRC's high
        // byte therefore comes first on the bus.
        return static_cast<uint16_t>((crc & 0xFF) << 8 | crc >> 8);
    }
    // Any other type is the two's complement of the 16-bit sum. The bytes 01 38 00 00 add up to
    // 0x39 and give 0xFFC7; a sum of 0 gives 0 after the cast.
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum = static_cast<uint16_t>(sum + bytes[i]);
    return static_cast<uint16_t>(0x10000 - sum);
}

// The row's bytes and this checksum add up to 0 modulo 256: 01 02 gives 0xFD. An empty row gives
// 0.
uint8_t RowChecksum(const std::vector<uint8_t> &data) {
    uint8_t sum = 0;
    for (uint8_t byte : data)
        sum = static_cast<uint8_t>(sum + byte);
    return static_cast<uint8_t>(0x100 - sum);
}

} // namespace backplane
