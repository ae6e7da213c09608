// Request building and both packet checksums, per call, with a count of heap
// allocations made while measuring (expected 0: the layer has no heap).
//
// BM_CrcBitwise is the plain eight-steps-per-byte loop, measured in the same
// run as the layer's CRC so the two can be compared.
#include "alloc_counter.h"
#include "bootloader.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint16_t kRowBytes = 288;
constexpr uint32_t kLinkPacket = 64;

uint8_t g_row[kRowBytes];

void FillRow() {
    for (uint16_t i = 0; i < kRowBytes; ++i)
        g_row[i] = static_cast<uint8_t>(i * 7 + 3);
}

uint16_t BitwiseCrc(const uint8_t *bytes, uint32_t count) {
    uint16_t w = 0xFFFF;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        for (int step = 0; step < 8; ++step) {
            w = ((w ^ b) & 1u) ? static_cast<uint16_t>((w >> 1) ^ 0x8408u)
                               : static_cast<uint16_t>(w >> 1);
            b = static_cast<uint8_t>(b >> 1);
        }
    }
    const uint16_t x = static_cast<uint16_t>(w ^ 0xFFFFu);
    return static_cast<uint16_t>(((x & 0xFFu) << 8) | (x >> 8));
}

// Runs the timed loop and reports allocations per call.
template <typename Body>
void Measure(benchmark::State &state, uint64_t bytesPerCall, Body body) {
    const uint64_t before = alloc_counter::Count();
    for (auto _ : state)
        body();
    const uint64_t made = alloc_counter::Count() - before;
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerCall));
}

void BM_PacketChecksum(benchmark::State &state) {
    const int32_t type = static_cast<int32_t>(state.range(0));
    const uint32_t count = static_cast<uint32_t>(state.range(1));
    FillRow();
    SelectChecksum(type);
    Measure(state, count, [&] {
        benchmark::DoNotOptimize(g_row);
        benchmark::DoNotOptimize(PacketChecksum(g_row, count));
    });
    SelectChecksum(CHECKSUM_SUM);
}

void BM_CrcBitwise(benchmark::State &state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    FillRow();
    SelectChecksum(CHECKSUM_CRC16);
    if (BitwiseCrc(g_row, count) != PacketChecksum(g_row, count)) {
        state.SkipWithError("bitwise and table CRC disagree");
        return;
    }
    SelectChecksum(CHECKSUM_SUM);
    Measure(state, count, [&] {
        benchmark::DoNotOptimize(g_row);
        benchmark::DoNotOptimize(BitwiseCrc(g_row, count));
    });
}

// One 64-byte data-chunk request: the largest a 512-byte link would allow
// is not what ships; the flasher's link carries 64.
void BM_BuildPacket64(benchmark::State &state) {
    SelectChecksum(static_cast<int32_t>(state.range(0)));
    FillRow();
    uint8_t request[PACKET_BUFFER_SIZE];
    int32_t requestLength = 0;
    int32_t responseLength = 0;
    const uint16_t k = kLinkPacket - PACKET_FRAME_BYTES;
    Measure(state, kLinkPacket, [&] {
        BuildDataChunkRequest(g_row, k, request, &requestLength, &responseLength);
        benchmark::DoNotOptimize(request);
    });
    SelectChecksum(CHECKSUM_SUM);
}

// Every request of one 288-byte row over the flasher's 64-byte link, split
// as FlashRow splits it: five 53-byte chunks and a 23-byte row write.
void BM_BuildRowPackets(benchmark::State &state) {
    SelectChecksum(static_cast<int32_t>(state.range(0)));
    FillRow();
    uint8_t request[PACKET_BUFFER_SIZE];
    int32_t requestLength = 0;
    int32_t responseLength = 0;
    const uint16_t chunk = kLinkPacket - CHUNK_OVERHEAD;
    Measure(state, kRowBytes, [&] {
        uint32_t offset = 0;
        while (kRowBytes - offset + CHUNK_OVERHEAD > kLinkPacket) {
            BuildDataChunkRequest(g_row + offset, chunk, request, &requestLength, &responseLength);
            benchmark::DoNotOptimize(request);
            offset += chunk;
        }
        BuildRowWriteRequest(1, 0x0105, g_row + offset, static_cast<uint16_t>(kRowBytes - offset),
                             request, &requestLength, &responseLength);
        benchmark::DoNotOptimize(request);
    });
    SelectChecksum(CHECKSUM_SUM);
}

} // namespace

BENCHMARK(BM_PacketChecksum)
    ->ArgNames({"type", "bytes"})
    ->Args({CHECKSUM_SUM, 64})
    ->Args({CHECKSUM_CRC16, 64})
    ->Args({CHECKSUM_SUM, kRowBytes})
    ->Args({CHECKSUM_CRC16, kRowBytes});
BENCHMARK(BM_CrcBitwise)->ArgName("bytes")->Arg(64)->Arg(kRowBytes);
BENCHMARK(BM_BuildPacket64)->ArgName("type")->Arg(CHECKSUM_SUM)->Arg(CHECKSUM_CRC16);
BENCHMARK(BM_BuildRowPackets)->ArgName("type")->Arg(CHECKSUM_SUM)->Arg(CHECKSUM_CRC16);

// A zero count means something only if the hook sees allocations at all.
int main(int argc, char **argv) {
    if (!alloc_counter::HookInEffect()) {
        fprintf(stderr, "bootloader_bench: the allocation hook is not in effect\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
