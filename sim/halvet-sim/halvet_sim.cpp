// libhalvet-sim.so: the halvet library's two functions served by the
// backplane model, for preloading into the real tolvane. Configured by the
// scenario file in HALVET_SIM_SCENARIO; logs every call to HALVET_SIM_LOG;
// dumps the model's flash to HALVET_SIM_FLASH_OUT at exit. sim/README.md
// describes the formats.
#include "backplane.h"
#include "halvet.h"
#include "simlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Same limit and bus-name rules as the real library, so tolvane sees the same
// results for the same mistakes.
constexpr int32_t kTransferMax = HALVET_TRANSFER_MAX;
constexpr int kScenarioFailure = 125;

// Never destroyed: calls may still come from other libraries' destructors.
std::string &ConfiguredBus() {
    static std::string *bus = new std::string("/dev/i2c5");
    return *bus;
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
        return -2;
    }
    if (ConfiguredBus() != bus) {
        *error = ENOENT;
        return -2;
    }
    if (address > 127 || count < 0 || count > kTransferMax || (count > 0 && buffer == nullptr)) {
        *error = EINVAL;
        return -1;
    }
    return 0;
}

std::string Head(const char *direction, const char *bus, uint8_t address) {
    char text[32];
    snprintf(text, sizeof text, " 0x%02x ", address);
    return std::string(direction) + " " + (bus == nullptr ? "(null)" : bus) + text;
}

std::string Outcome(int32_t result, int error) {
    std::string text = " -> " + std::to_string(result);
    if (result < 0)
        text += " errno=" + std::to_string(error);
    return text;
}

void Die(const std::string &message) {
    fprintf(stderr, "halvet-sim: %s\n", message.c_str());
    fflush(stderr);
    _exit(kScenarioFailure);
}

__attribute__((constructor)) void LoadScenario() {
    backplane::Config config;
    backplane::Faults faults;
    const char *path = getenv("HALVET_SIM_SCENARIO");
    if (path != nullptr && *path != '\0') {
        FILE *file = fopen(path, "r");
        if (file == nullptr)
            Die(std::string("cannot read scenario ") + path + ": " + strerror(errno));
        std::string text;
        char chunk[1024];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, got);
        fclose(file);
        std::string error;
        if (!backplane::ParseScenario(text, &config, &faults, &error))
            Die(std::string(path) + ": " + error);
    }
    ConfiguredBus() = config.bus_name;
    backplane::Reset(config);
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
    int bad = 0;
    for (const backplane::Request &request : backplane::Requests())
        bad += request.fault_status != 0 ? 1 : 0;
    fprintf(file, "exit_count %d\n", backplane::ExitCount());
    fprintf(file, "in_bootloader %d\n", backplane::InBootloader() ? 1 : 0);
    fprintf(file, "requests %zu\n", backplane::Requests().size());
    fprintf(file, "bad_requests %d\n", bad);
    for (const backplane::StoredRow &row : backplane::Flash())
        fprintf(file, "row %02x %04x %s\n", row.array, row.row,
                simlog::Hex(row.data.data(), row.data.size()).c_str());
    fclose(file);
}

} // namespace

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

SIM_EXPORT int32_t i2c_master_write(const char *bus_name, uint8_t address, const uint8_t *data,
                                    int32_t count) {
    std::string line =
        Head("write", bus_name, address) + (data == nullptr || count <= 0
                                                ? std::string("-")
                                                : simlog::Hex(data, static_cast<size_t>(count)));
    int error = 0;
    int32_t result = Precheck(bus_name, address, data, count, &error);
    if (result == 0) {
        result = backplane::BusWrite(address, data, count);
        error = errno;
    }
    simlog::Write(line + Outcome(result, error));
    if (result < 0)
        errno = error;
    return result;
}

SIM_EXPORT int32_t i2c_master_read(const char *bus_name, uint8_t address, uint8_t *buffer,
                                   int32_t count) {
    std::string line = Head("read", bus_name, address) + std::to_string(count);
    int error = 0;
    int32_t result = Precheck(bus_name, address, buffer, count, &error);
    if (result == 0) {
        result = backplane::BusRead(address, buffer, count);
        error = errno;
    }
    line += Outcome(result, error);
    if (result >= 0)
        line += " " + simlog::Hex(buffer, static_cast<size_t>(result));
    simlog::Write(line);
    if (result < 0)
        errno = error;
    return result;
}
