/*
 * Stands in for the I2C library and for usleep, so that the flasher's own transport code runs
 * in-process without hardware or waiting. Each bus call is logged first and then passed to the
 * backplane model, whose return value goes back to the caller; a planted answer can replace one
 * read. Pauses are logged in the same event list, which keeps their order relative to the bus
 * calls. Progress records are copied from the file after each write. The logs are shared by the
 * whole process, so a test has to clear them before its run.
 */
#include "model_bus.h"

#include "backplane.h"
#include "flasher.h"
#include "halvet.h"
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace modelbus {

// Created on first use and kept for the life of the process; callers get the list itself, so
// clearing or changing it affects everyone.
std::vector<std::string> &Events() {
    static std::vector<std::string> events;
    return events;
}
std::vector<std::string> &BusNames() {
    static std::vector<std::string> names;
    return names;
}
std::vector<uint32_t> &Pauses() {
    static std::vector<uint32_t> pauses;
    return pauses;
}
std::vector<std::vector<uint8_t>> &Records() {
    static std::vector<std::vector<uint8_t>> records;
    return records;
}

std::vector<uint8_t> &PlantedAnswer() {
    static std::vector<uint8_t> answer;
    return answer;
}

void Clear() {
    PlantedAnswer().clear();
    Events().clear();
    BusNames().clear();
    Pauses().clear();
    Records().clear();
}

namespace {

std::string Hex(const uint8_t *bytes, int32_t count) {
    std::string text;
    // Two hex digits and the terminating NUL.
    char pair[3];
    for (int32_t i = 0; i < count; ++i) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string Address(uint8_t address) {
    char text[3];
    snprintf(text, sizeof text, "%02x", address);
    return text;
}

} // namespace
} // namespace modelbus

extern "C" int32_t i2c_master_write(const char *bus_name, uint8_t address, const uint8_t *data,
                                    int32_t count) {
    modelbus::BusNames().emplace_back(bus_name);
    modelbus::Events().push_back("write " + modelbus::Address(address) + " " +
                                 modelbus::Hex(data, count));
    return backplane::BusWrite(address, data, count);
}

extern "C" int32_t i2c_master_read(const char *bus_name, uint8_t address, uint8_t *buffer,
                                   int32_t count) {
    modelbus::BusNames().emplace_back(bus_name);
    modelbus::Events().push_back("read " + modelbus::Address(address) + " " +
                                 std::to_string(count));
    std::vector<uint8_t> &planted = modelbus::PlantedAnswer();
    // A planted answer serves one read and is then dropped, whatever its length. Planted 01 02
    // with a count of 4 gives 01 02 ff ff; bytes beyond the count are lost. The model is not
    // called, so it does not see this read.
    if (address == 0x08 && !planted.empty() && count >= 0) {
        for (int32_t i = 0; i < count; ++i)
            buffer[i] = static_cast<size_t>(i) < planted.size() ? planted[i] : 0xFF;
        planted.clear();
        return count;
    }
    return backplane::BusRead(address, buffer, count);
}

// Takes the place of the C library's function and returns at once, so even the one-second wake-up
// pause costs no time.
extern "C" int usleep(useconds_t microseconds) {
    modelbus::Pauses().push_back(static_cast<uint32_t>(microseconds));
    modelbus::Events().push_back("pause " + std::to_string(microseconds));
    return 0;
}

// The program's WriteProgress, wrapped at link time (--wrap) so every record
// is seen, also two written between the same pauses.
extern "C" void __real__Z13WriteProgressiiPKcS0_i(int32_t, int32_t, const char *, const char *,
                                                  int32_t);
// The mangled name encodes the parameter types, so a change to WriteProgress's signature needs the
// new symbol both here and in the link option.
extern "C" void __wrap__Z13WriteProgressiiPKcS0_i(int32_t state, int32_t percent,
                                                  const char *message, const char *detail,
                                                  int32_t errorCode) {
    // The caller must see errno as it was before the call, since reading the file back can change
    // it.
    int saved = errno;
    __real__Z13WriteProgressiiPKcS0_i(state, percent, message, detail, errorCode);
    std::string content = testproc::ReadFile(PROGRESS_FILE_PATH);
    modelbus::Records().emplace_back(content.begin(), content.end());
    errno = saved;
}
