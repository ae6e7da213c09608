// The flasher's tests run its real transport callbacks against the backplane
// model: halvet's two functions are served by the model in-process, usleep
// is recorded instead of slept, and every progress record is read back from
// the file right after WriteProgress wrote it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modelbus {

// One bus call or pause, in the order they happened: "write 50 0101",
// "read 08 7", "pause 25000". Bus names are kept apart in BusNames().
std::vector<std::string> &Events();
std::vector<std::string> &BusNames();
std::vector<uint32_t> &Pauses();
// The file's content after each WriteProgress call.
std::vector<std::vector<uint8_t>> &Records();

// What the next read at the bootloaders' address 8 hands back in place of
// the model's answer (a device that answers what no bootloader would),
// padded with 0xFF; empty: the model answers.
std::vector<uint8_t> &PlantedAnswer();

// Clears the logs above and a planted answer (not the model).
void Clear();

} // namespace modelbus
