// A model of the backplane microcontroller for tests and the demo: its
// application, which starts the bootloader on the two-byte wake-up request,
// and its resident bootloader at 7-bit address 8, which speaks the packet
// protocol as the real one would.
//
// The model frames, parses and checksums on its own; it shares only the
// BootloaderLink type with the host layer, so a fault of the host cannot be
// mirrored here and go unseen. It records what it received, so tests assert
// on real traffic.
//
// There is one model per process: one bus with one chip, or several chips
// (backplanes) on one or more named buses, each application at its own
// address on its bus and every bootloader at address 8 of its bus. While two
// or more bootloaders of one bus listen at once, each transfer at address 8
// there is a collision, as on a real open-drain bus: every listener acts on
// a write, and a read returns the bitwise AND of what they drive. Not
// thread-safe. The chips' own state (program, flash, row buffer, pending
// response) can be saved as text and loaded again, so several processes can
// share the bus through a file; the simulated bus library does that.
#pragma once

#include "bootloader.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace backplane {

constexpr uint8_t kBootloaderAddress = 8;
constexpr int kArrays = 4;
constexpr int kRowBytesMax = 288;
constexpr int kFrameBytes = 7; // start, code, 2 length, 2 checksum, end

// Status bytes the model's bootloader answers with on a bad request.
constexpr uint8_t kStatusBadLength = 0x03;   // length field disagrees with the bytes received,
                                             // or data length wrong for the command
constexpr uint8_t kStatusBadData = 0x04;     // start or end byte wrong, or data out of range
constexpr uint8_t kStatusBadCommand = 0x05;  // unknown command code
constexpr uint8_t kStatusBadChecksum = 0x08; // request checksum wrong
constexpr uint8_t kStatusBadRow = 0x0A;      // array or row outside the flash

struct RowRange {
    uint16_t first;
    uint16_t last;
};

// A stored flash row, or a row of a text image.
struct StoredRow {
    uint8_t array;
    uint16_t row;
    std::vector<uint8_t> data;
};

struct Config {
    uint8_t app_address = 0x50; // 7-bit address of the application (wake-up target)
    uint32_t silicon_id = 0x1E095069;
    uint8_t silicon_revision = 3;
    uint8_t version[3] = {0x05, 0x00, 0x01}; // as sent at response offsets 9, 10, 11
    RowRange ranges[kArrays] = {{0, 255}, {0, 255}, {0, 255}, {0, 255}};
    int checksum_type = 0; // what the bootloader checks requests with: 0 sum, 1 CRC
    uint8_t app_checksum_verdict = 1;
    uint8_t app_status[2] = {0, 0};
    // The bus the device sits on: only calls on this bus reach it (BusWriteOn,
    // BusReadOn; the simulated halvet library passes the bus each names).
    std::string bus_name = "/dev/i2c5";
    // The image the application is whole with. With one, the application is
    // whole while no row has been written or erased since the chip was made,
    // or while the flash holds every row of it with exactly its bytes; the
    // exit command and a power cycle start the application only then, and
    // the app checksum answers 1 or 0 by it. Without one the application is
    // always whole and the app checksum answers app_checksum_verdict.
    bool has_reference_image = false;
    std::vector<StoredRow> reference_image;
    // After the wake-up the bootloader needs this long (bus time, see
    // SetBusTime) before it answers at address 8; the application stops at
    // once. 0: it answers at once.
    int64_t bootloader_start_us = 0;
    // After the exit command (or a power cycle) hands over to the
    // application, it answers at its address only this long later (bus
    // time); kAppNeverAnswers: a whole application that never answers.
    int64_t app_start_us = 0;
};

constexpr int64_t kAppNeverAnswers = -1;

// Faults to inject. Calls and commands are counted from 1 since Reset; 0
// disables a fault.
struct Faults {
    // The Nth bus call (writes and reads counted together) fails with result
    // bus_result and sets errno to bus_errno (when not 0).
    int bus_call = 0;
    int32_t bus_result = -2;
    int bus_errno = 0;
    // The response to the Nth command received carries this status byte.
    int status_on_command = 0;
    // Every response to this command code carries the status byte.
    uint8_t status_on_code = 0;
    uint8_t status = 0;
    // The row checksum reported for this row is off by one.
    bool wrong_row_checksum = false;
    uint8_t wrong_checksum_array = 0;
    uint16_t wrong_checksum_row = 0;
    // Right after the Nth bus call (failed ones included) the chip restarts,
    // as PowerCycle does.
    int power_cycle_after_call = 0;
    // Right after the Nth bus call the simulated bus library kills its
    // process; the model itself does nothing with it.
    int kill_after_call = 0;
    // Right after the Nth bus call the simulated bus library sends its
    // process signal_number (SIGTERM unless set); the model ignores it.
    int signal_after_call = 0;
    int signal_number = 15;
    // Right after the Nth bus call the simulated bus library creates
    // hold_file + ".held" and waits until hold_file exists, so a test can
    // act while a run stands still at a point it chose; the model ignores it.
    // A fixed array, not a string: tests copy whole Faults in tables.
    int hold_after_call = 0;
    char hold_file[256] = {};
};

// One bus call as the model saw it.
struct BusCall {
    bool write;                 // false: a read
    uint8_t address;            // 7-bit
    std::vector<uint8_t> bytes; // written bytes, or the bytes handed back by a read
    int32_t count;              // count asked for
    int32_t result;             // what the call returned
    int error = 0;              // errno set by a failing call, else 0
    // Reads at the bootloader: length of the response that was pending (0
    // when none was). A read whose count differs got the response cut short
    // or padded with 0xFF.
    int32_t pending_length = 0;
    // Transfers at the bootloader's address: how many bootloaders listened.
    // Above 1 the call was a collision.
    int listeners = 0;
    std::string bus; // the bus the call named
};

// A request the bootloader took apart: its command, data, and any frame fault.
struct Request {
    uint8_t command;
    std::vector<uint8_t> data;
    uint8_t fault_status;       // 0 for a good request, else the status byte answered for it
    std::vector<uint8_t> frame; // the bytes as received
    uint8_t status = 0;         // status byte of the response, injected faults included
};

// Resets the model: a chip as made (application running, bootloader idle,
// flash erased, no row written or erased yet), logs and counters cleared,
// faults cleared.
//
// Behaviour in short (sim/backplane/README.md has the details):
// - the application at config.app_address starts the bootloader on the write
//   01 01 and ignores everything else (reads give 0xFF bytes); while the
//   bootloader runs, the application does not answer (-1, ENXIO);
// - the bootloader answers at kBootloaderAddress only while it runs; it takes
//   every write there as one request and keeps one response pending for the
//   next read; a read with nothing pending gives 0xFF bytes;
// - a bad frame (start byte, length field, checksum, end byte) or a bad
//   request (unknown code, wrong data length, array, row or size out of
//   range) is answered with the status byte above and no data, nothing done;
// - an injected status is answered the same way and the command is not
//   carried out; the exit command leaves the bootloader and answers nothing.
void Reset(const Config &config = Config());
// Several backplanes, in this order (chip 0 first), each on its
// Config::bus_name. Application addresses must differ among the chips of
// one bus.
void Reset(const std::vector<Config> &chips);

// Replaces the faults (counters are not reset).
void InjectFaults(const Faults &faults);

// Bus entry points (what an I2C library would reach). Return the count on
// success, a negative value with errno set on failure: a device that does
// not answer at the address gives -1 with errno ENXIO, and so does every
// address of a bus that no chip sits on. Faults and counters count the
// calls of every bus together.
int32_t BusWriteOn(const std::string &bus, uint8_t address, const uint8_t *data, int32_t count);
int32_t BusReadOn(const std::string &bus, uint8_t address, uint8_t *buffer, int32_t count);
// The same on the first chip's bus.
int32_t BusWrite(uint8_t address, const uint8_t *data, int32_t count);
int32_t BusRead(uint8_t address, uint8_t *buffer, int32_t count);

// The bus clock in microseconds, for bootloader_start_us: the simulated bus
// library sets it before every call (real time plus the pauses its process
// recorded). It starts at 0 and stays where it is set.
void SetBusTime(int64_t now_us);

// Restarts every chip: the pending row buffer and the pending response are
// lost; the bootloader runs (at once) when the application is not whole,
// else the application.
void PowerCycle();

// A BootloaderLink whose callbacks talk to the model in-process, without
// pauses: OpenConnection writes the wake-up request 01 01 to the
// application's address. Callbacks return 0 or 0x2000.
BootloaderLink *Link(uint32_t max_packet_size = 64);

// What happened. Functions with a chip argument tell of that chip (0 is the
// first, and the only one of a single-chip bus).
const std::vector<BusCall> &BusLog();
const std::vector<Request> &Requests(int chip = 0);
bool InBootloader(int chip = 0);       // the application woke the bootloader and it has not exited
bool BootloaderStarting(int chip = 0); // woken, but not yet answering at address 8
int ExitCount(int chip = 0);           // exit commands received
int ActiveApp(int chip = 0); // application number of the last active-app command, -1 if none
int BusCalls();              // bus calls received since Reset, failed ones included
int Collisions();            // transfers at address 8 that two or more bootloaders heard
int Chips();
const Config &ChipConfig(int chip);
bool AppWhole(int chip = 0); // by the rule of Config::reference_image

// The flash: whether a row was written, and its stored bytes (empty when not
// written). Erasing a row makes it absent again.
bool RowWritten(uint8_t array, uint16_t row, int chip = 0);
std::vector<uint8_t> RowData(uint8_t array, uint16_t row, int chip = 0);
// Every stored row, ordered by array, then row.
std::vector<StoredRow> Flash(int chip = 0);

// The model's own frame checksum: type 1 the CRC-16/X-25 byte-swapped, every
// other type the 16-bit two's complement of the byte sum.
uint16_t FrameChecksum(int type, const uint8_t *bytes, size_t count);
// The row checksum the bootloader reports: two's complement of the 8-bit sum.
uint8_t RowChecksum(const std::vector<uint8_t> &data);

// The chip's state as text, one "key value" line each (sim/README.md has the
// format): the program that runs, whether a row has been written or erased,
// the active application, the pending row buffer and response, and the flash
// rows. The configuration, faults, counters and records are not part of it.
// With several chips each chip's lines follow a line "backplane 0xAA" (its
// application address), "backplane 0xAA BUS" for a chip on another bus than
// the first chip's; LoadState takes lines before any such line for the
// first chip.
std::string SaveState();
// Replaces the chip's state with the text's; an empty text is a chip as made.
// Returns false with a message in *error ("line N: ...") when the text cannot
// be parsed, and changes nothing then.
bool LoadState(const std::string &text, std::string *error);

// Appends the whole file at path to *text. False with errno set when it
// cannot be opened or read.
bool ReadTextFile(const std::string &path, std::string *text);

// A text image (header token, then ":AARRRRSSSS<data>CC" row tokens, white
// space between tokens) into its rows, in image order. Returns false with a
// message in *error when a token is malformed, a row's size disagrees with
// its data, a row holds more than kRowBytesMax bytes or its checksum is wrong.
bool ParseImage(const std::string &text, std::vector<StoredRow> *rows, std::string *error);

// Scenario text for files and environment (used by the simulated bus
// library): "key=value" lines, '#' comments. Keys not named in the text keep
// the values *config and *faults hold. Returns false with a message in
// *error on an unknown key or bad value; the keys are listed in
// sim/backplane/README.md.
// A text that declares a second backplane is refused here; see
// ParseBusScenario.
bool ParseScenario(const std::string &text, Config *config, Faults *faults, std::string *error);
// The same for the whole simulated hardware: "backplane=0xAA" starts the
// configuration of one more chip (a chip as made, its application at AA, on
// the first chip's bus unless a bus_name after it names another); the chip
// keys after it configure that chip, the fault keys every bus wherever they
// stand. *chips holds at least the first chip on entry.
bool ParseBusScenario(const std::string &text, std::vector<Config> *chips, Faults *faults,
                      std::string *error);

} // namespace backplane
