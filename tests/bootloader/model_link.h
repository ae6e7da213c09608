// Test helpers around the backplane model: a link that passes every call on
// to the model's own link and lets a test count, fail or corrupt calls, and
// short views of what the model received.
#pragma once

#include "backplane.h"
#include "bootloader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace modellink {

struct Hooks {
    int endConnectionCalls = 0;
    int32_t endConnectionResult = 0; // returned instead of the model's
    int writes = 0;                  // WriteData calls so far
    // Called after every WriteData that the model accepted, with its number.
    std::function<void(int)> afterWrite;
    // Called on every response before the host sees it.
    std::function<void(uint8_t *, int32_t)> afterRead;
    // When set, the Nth WriteData returns writeResult without reaching the model.
    int failWrite = 0;
    int32_t writeResult = 0;
    int reads = 0; // ReadResponse calls so far
    // When set, the Nth ReadResponse returns readResult without reaching the model.
    int failRead = 0;
    int32_t readResult = 0;
    // When not 0, OpenConnection returns it without reaching the model.
    int32_t openResult = 0;
};

// The hooks of the wrapping link; cleared by Reset.
Hooks &Current();

// Resets the model and the hooks, and returns the wrapping link with the
// given packet limit.
BootloaderLink *Reset(const backplane::Config &config = backplane::Config(),
                      uint32_t maxPacketSize = 64);

// The wrapping link (the one Reset returned).
BootloaderLink *Wrapped();

// Command codes of every request the model's bootloader received, in order.
std::vector<uint8_t> Commands();
int CountCommand(uint8_t code);

// Frames (bytes as received) of the requests with this command code.
std::vector<std::vector<uint8_t>> Frames(uint8_t code);

// Row data with a pattern that differs per row.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

// A text row line for the row, with a correct row checksum.
std::string RowLine(uint8_t arrayId, uint16_t rowNumber, const std::vector<uint8_t> &data);

} // namespace modellink
