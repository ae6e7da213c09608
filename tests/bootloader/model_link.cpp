/*
 * Puts a second BootloaderLink in front of the model's own, with callbacks that consult one shared
 * set of hooks and otherwise pass the call on. Reset has to run before any of them, because it
 * sets the inner link they call through. The other functions condense the model's request log into
 * codes, counts and frames, or build row data and text lines as test input.
 */
#include "model_link.h"

#include <cstdio>

namespace modellink {
namespace {

Hooks g_hooks;
BootloaderLink *g_inner = nullptr;

int32_t Open() {
    if (g_hooks.openResult != 0)
        return g_hooks.openResult;
    return g_inner->OpenConnection();
}

int32_t End() {
    ++g_hooks.endConnectionCalls;
    // The model is told to end the connection even when a result is injected, so its state stays
    // the same either way.
    const int32_t r = g_inner->EndConnection();
    return g_hooks.endConnectionResult != 0 ? g_hooks.endConnectionResult : r;
}

int32_t Read(uint8_t *buffer, int32_t count) {
    // Calls count from 1, so a failRead of 0 matches none.
    if (++g_hooks.reads == g_hooks.failRead)
        return g_hooks.readResult;
    const int32_t r = g_inner->ReadResponse(buffer, count);
    if (r == 0 && g_hooks.afterRead)
        g_hooks.afterRead(buffer, count);
    return r;
}

int32_t Write(uint8_t *bytes, int32_t count) {
    const int number = ++g_hooks.writes;
    if (g_hooks.failWrite == number)
        return g_hooks.writeResult;
    const int32_t r = g_inner->WriteData(bytes, count);
    if (r == 0 && g_hooks.afterWrite)
        g_hooks.afterWrite(number);
    return r;
}

BootloaderLink g_wrapped = {Open, End, Read, Write, 64};

} // namespace

Hooks &Current() {
    return g_hooks;
}

BootloaderLink *Reset(const backplane::Config &config, uint32_t maxPacketSize) {
    backplane::Reset(config);
    // Also drops callbacks from an earlier test, which may capture an object that is gone.
    g_hooks = Hooks();
    g_inner = backplane::Link(64);
    g_wrapped.MaxPacketSize = maxPacketSize;
    return &g_wrapped;
}

BootloaderLink *Wrapped() {
    return &g_wrapped;
}

std::vector<uint8_t> Commands() {
    std::vector<uint8_t> codes;
    for (const backplane::Request &request : backplane::Requests())
        codes.push_back(request.command);
    return codes;
}

int CountCommand(uint8_t code) {
    int count = 0;
    for (const backplane::Request &request : backplane::Requests())
        count += request.command == code ? 1 : 0;
    return count;
}

std::vector<std::vector<uint8_t>> Frames(uint8_t code) {
    std::vector<std::vector<uint8_t>> frames;
    for (const backplane::Request &request : backplane::Requests())
        if (request.command == code)
            frames.push_back(request.frame);
    return frames;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    // With seed 0x11 the data starts 0x11, 0x30, 0x4F; the shift adds one more every 8 bytes.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 3));
    return data;
}

std::string RowLine(uint8_t arrayId, uint16_t rowNumber, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> bytes = {
        arrayId, static_cast<uint8_t>(rowNumber >> 8), static_cast<uint8_t>(rowNumber),
        static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    // Makes the whole line sum to 0 modulo 256; a sum of 0 gives 0x100, which the cast turns into
    // 0.
    bytes.push_back(static_cast<uint8_t>(0x100 - sum));
    std::string line = ":";
    char pair[3];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    return line;
}

} // namespace modellink
