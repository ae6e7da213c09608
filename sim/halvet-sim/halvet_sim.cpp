// libhalvet-sim.so: the halvet library's two functions served by the
// backplane model, for preloading into the real tolvane. Configured by the
// scenario file in HALVET_SIM_SCENARIO; logs every call to HALVET_SIM_LOG;
// keeps the chip in the state file HALVET_SIM_STATE, shared with every other
// process that names it; dumps the model's flash to HALVET_SIM_FLASH_OUT at
// exit. sim/README.md describes the formats.
#include "backplane.h"
#include "halvet.h"
#include "simlog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Same limit and bus-name rules as the real library, so tolvane sees the same
// results for the same mistakes.
constexpr int32_t kTransferMax = HALVET_TRANSFER_MAX;
constexpr int kScenarioFailure = 125;

// What the process was started with. Never destroyed: calls may still come
// from other libraries' destructors.
struct Settings {
    std::string state_path; // empty: the chip lives in this process only
    int kill_after_call = 0;
    int signal_after_call = 0;
    int signal_number = SIGTERM;
    int hold_after_call = 0;
    std::string hold_file;
    // The text this process last loaded or stored: when the file still holds
    // it, the model already is that chip and need not parse it again.
    std::string last_state;
    bool has_last_state = false;
};

Settings &Configured() {
    static Settings *settings = new Settings;
    return *settings;
}

bool WellFormedBusName(const char *name) {
    static const char prefix[] = "/dev/i2c";
    if (name == nullptr || strncmp(name, prefix, sizeof prefix - 1) != 0)
        return false;
    const char *digits = name + sizeof prefix - 1;
    size_t count = strlen(digits);
    if (count < 1 || count > 9)
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
    }
    return true;
}

// Refusals the library makes before any device is reached: 0 when the call
// goes on to the model, else the result (errno in *error).
int32_t Precheck(const char *bus, uint8_t address, const void *buffer, int32_t count, int *error) {
    if (!WellFormedBusName(bus)) {
        *error = EINVAL;
        return HALVET_BUS_UNUSABLE;
    }
    if (address > 127 || count < 0 || count > kTransferMax || (count > 0 && buffer == nullptr)) {
        *error = EINVAL;
        return -1;
    }
    return 0;
}

// "DIRECTION BUS 0xAA "
std::string Head(const char *direction, const char *bus, uint8_t address) {
    char text[8];
    snprintf(text, sizeof text, "0x%02x ", static_cast<unsigned>(address));
    std::string head(direction);
    head.append(" ");
    head.append(bus == nullptr ? "(null)" : bus);
    head.append(" ");
    head.append(text);
    return head;
}

void AppendOutcome(std::string *line, int32_t result, int error) {
    line->append(" -> ");
    line->append(std::to_string(result));
    if (result < 0) {
        line->append(" errno=");
        line->append(std::to_string(error));
    }
}

[[noreturn]] void Die(const std::string &message) {
    fprintf(stderr, "halvet-sim: %s\n", message.c_str());
    fflush(stderr);
    _exit(kScenarioFailure);
}

[[noreturn]] void DieOnState(const char *what) {
    Die(std::string("cannot ") + what + " state " + Configured().state_path + ": " +
        strerror(errno));
}

std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    while (true) {
        ssize_t got = pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            DieOnState("read");
        if (got == 0)
            return text;
        text.append(chunk, static_cast<size_t>(got));
        offset += got;
    }
}

void WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written =
            pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            DieOnState("write");
        done += static_cast<size_t>(written);
    }
    // Written first, cut after: a store cut short leaves a file that fails to
    // parse rather than an empty one that reads as a new chip.
    if (ftruncate(fd, static_cast<off_t>(text.size())) != 0)
        DieOnState("write");
}

// One bus call on the shared chip. flock, not fcntl: the host takes fcntl
// record locks on its progress file, and the two kinds never meet.
struct SharedCall {
    int fd = -1;
    std::string loaded;
};

SharedCall BeginCall() {
    SharedCall call;
    const std::string &path = Configured().state_path;
    if (path.empty())
        return call;
    call.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (call.fd < 0)
        DieOnState("open");
    while (flock(call.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            DieOnState("lock");
    }
    call.loaded = ReadAll(call.fd);
    Settings &settings = Configured();
    if (settings.has_last_state && call.loaded == settings.last_state)
        return call;
    std::string error;
    if (!backplane::LoadState(call.loaded, &error))
        Die(path + ": " + error);
    return call;
}

// Says that the run stands still, then waits for the test's word. The sleep
// is nanosleep, which the pause recorder leaves alone: a recorded pause
// would return at once and spin. The chip is unlocked by now, so other
// processes on the same bus go on meanwhile.
void Hold(const std::string &path) {
    const std::string held = path + ".held";
    int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Die("cannot create " + held + ": " + strerror(errno));
    close(fd);
    while (access(path.c_str(), F_OK) != 0) {
        struct timespec tick = {0, 1000000};
        nanosleep(&tick, nullptr);
    }
}

// Stores the chip, logs the call while the chip is still locked (so a shared
// log is in the order of the chip), unlocks, and holds, signals or dies when
// that is due.
void EndCall(const SharedCall &call, const std::string &line) {
    if (call.fd >= 0) {
        Settings &settings = Configured();
        settings.last_state = backplane::SaveState();
        settings.has_last_state = true;
        if (settings.last_state != call.loaded)
            WriteAll(call.fd, settings.last_state);
    }
    simlog::Write(line);
    if (call.fd >= 0)
        close(call.fd);
    const Settings &settings = Configured();
    if (settings.hold_after_call != 0 && backplane::BusCalls() == settings.hold_after_call)
        Hold(settings.hold_file);
    if (settings.signal_after_call != 0 && backplane::BusCalls() == settings.signal_after_call)
        kill(getpid(), settings.signal_number);
    if (settings.kill_after_call != 0 && backplane::BusCalls() == settings.kill_after_call)
        kill(getpid(), SIGKILL);
}

// The bus clock: real time, plus what the pause recorder in this process
// took without sleeping, so a recorded one-second pause lets a starting
// bootloader come up as a real one would.
int64_t BusTimeNow() {
    using Unslept = int64_t (*)();
    static Unslept unslept =
        reinterpret_cast<Unslept>(dlsym(RTLD_DEFAULT, "pause_recorder_unslept_us"));
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    return us + (unslept != nullptr ? unslept() : 0);
}

// " collision=N" for a transfer that N bootloaders heard at once.
void AppendCollision(std::string *line, size_t logged_before) {
    const std::vector<backplane::BusCall> &log = backplane::BusLog();
    if (log.size() > logged_before && log.back().listeners > 1)
        line->append(" collision=" + std::to_string(log.back().listeners));
}

__attribute__((constructor)) void LoadScenario() {
    std::vector<backplane::Config> chips(1);
    backplane::Faults faults;
    const char *path = getenv("HALVET_SIM_SCENARIO");
    if (path != nullptr && *path != '\0') {
        std::string text;
        if (!backplane::ReadTextFile(path, &text))
            Die(std::string("cannot read scenario ") + path + ": " + strerror(errno));
        std::string error;
        if (!backplane::ParseBusScenario(text, &chips, &faults, &error))
            Die(std::string(path) + ": " + error);
    }
    Settings &settings = Configured();
    const char *state = getenv("HALVET_SIM_STATE");
    settings.state_path = state == nullptr ? "" : state;
    settings.kill_after_call = faults.kill_after_call;
    settings.signal_after_call = faults.signal_after_call;
    settings.signal_number = faults.signal_number;
    settings.hold_after_call = faults.hold_after_call;
    settings.hold_file = faults.hold_file;
    backplane::Reset(chips);
    backplane::InjectFaults(faults);
}

// Only a process that used the bus writes the file, so a shell or another
// program started with the same preload does not overwrite tolvane's.
__attribute__((destructor)) void DumpFlash() {
    const char *path = getenv("HALVET_SIM_FLASH_OUT");
    if (path == nullptr || *path == '\0' || backplane::BusLog().empty())
        return;
    FILE *file = fopen(path, "w");
    if (file == nullptr)
        return;
    // One chip's block as a single-chip bus has always written it; with
    // several, each follows its "backplane 0xAA" line.
    int chips = backplane::Chips();
    if (chips > 1)
        fprintf(file, "collisions %d\n", backplane::Collisions());
    for (int chip = 0; chip < chips; ++chip) {
        // A chip on another bus than the first chip's is named with its bus,
        // as in the state file.
        const backplane::Config &config = backplane::ChipConfig(chip);
        const std::string &first_bus = backplane::ChipConfig(0).bus_name;
        if (chips > 1 && config.bus_name == first_bus)
            fprintf(file, "backplane 0x%02x\n", config.app_address);
        else if (chips > 1)
            fprintf(file, "backplane 0x%02x %s\n", config.app_address, config.bus_name.c_str());
        int bad = 0;
        for (const backplane::Request &request : backplane::Requests(chip))
            bad += request.fault_status != 0 ? 1 : 0;
        fprintf(file, "exit_count %d\n", backplane::ExitCount(chip));
        fprintf(file, "in_bootloader %d\n", backplane::InBootloader(chip) ? 1 : 0);
        fprintf(file, "app_whole %d\n", backplane::AppWhole(chip) ? 1 : 0);
        fprintf(file, "requests %zu\n", backplane::Requests(chip).size());
        fprintf(file, "bad_requests %d\n", bad);
        for (const backplane::StoredRow &row : backplane::Flash(chip))
            fprintf(file, "row %02x %04x %s\n", row.array, row.row,
                    simlog::Hex(row.data.data(), row.data.size()).c_str());
    }
    fclose(file);
}

} // namespace

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

SIM_EXPORT int32_t i2c_master_write(const char *bus_name, uint8_t address, const uint8_t *data,
                                    int32_t count) {
    std::string line = Head("write", bus_name, address);
    line.append(data == nullptr || count <= 0 ? std::string("-")
                                              : simlog::Hex(data, static_cast<size_t>(count)));
    int error = 0;
    int32_t result = Precheck(bus_name, address, data, count, &error);
    if (result != 0) {
        AppendOutcome(&line, result, error);
        simlog::Write(line);
    } else {
        SharedCall call = BeginCall();
        size_t logged = backplane::BusLog().size();
        backplane::SetBusTime(BusTimeNow());
        result = backplane::BusWriteOn(bus_name, address, data, count);
        error = errno;
        AppendOutcome(&line, result, error);
        AppendCollision(&line, logged);
        EndCall(call, line);
    }
    if (result < 0)
        errno = error;
    return result;
}

SIM_EXPORT int32_t i2c_master_read(const char *bus_name, uint8_t address, uint8_t *buffer,
                                   int32_t count) {
    std::string line = Head("read", bus_name, address);
    line.append(std::to_string(count));
    int error = 0;
    int32_t result = Precheck(bus_name, address, buffer, count, &error);
    if (result != 0) {
        AppendOutcome(&line, result, error);
        simlog::Write(line);
    } else {
        SharedCall call = BeginCall();
        size_t logged = backplane::BusLog().size();
        backplane::SetBusTime(BusTimeNow());
        result = backplane::BusReadOn(bus_name, address, buffer, count);
        error = errno;
        AppendOutcome(&line, result, error);
        if (result >= 0) {
            line.append(" ");
            line.append(simlog::Hex(buffer, static_cast<size_t>(result)));
        }
        AppendCollision(&line, logged);
        EndCall(call, line);
    }
    if (result < 0)
        errno = error;
    return result;
}
