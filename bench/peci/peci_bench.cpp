// Time and heap allocations per call of every sarno export, against the
// PECI driver stand-in linked into this program. Allocations must be 0.
#include "alloc_counter.h"
#include "peci_sim.h"

#include <sarno/peci.h>

#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>

namespace {

// Runs `call` in the timed loop and reports allocations per call.
template <typename Call>
void Measure(benchmark::State &state, Call call) {
    peci_sim_reset();
    if (call() != 0) {
        state.SkipWithError("the command failed against the stand-in");
        return;
    }
    // A zero means something only if the hook sees allocations at all.
    if (!alloc_counter::HookInEffect()) {
        state.SkipWithError("the allocation hook is not in place");
        return;
    }

    // Read after HookInEffect, whose probe allocation would otherwise be charged to the command.
    // The count is process-wide, so nothing else that allocates belongs between the two reads.
    const uint64_t before = alloc_counter::Count();
    // Results are kept from the optimiser but not tested here; only the untimed call above decides
    // whether the command works.
    for (auto _ : state)
        benchmark::DoNotOptimize(call());
    const uint64_t counted = alloc_counter::Count() - before;
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
    // Tests the raw total, not the average: one allocation in 1,000,000 iterations would show as
    // 0.000001 per call and still mark the benchmark as failed.
    if (counted != 0)
        state.SkipWithError("heap allocation during the timed loop");
}

// At namespace scope so that the lambdas below need no captures; nothing here reads the contents
// back.
uint8_t out[32];
int32_t out_len;
const uint8_t kRead4[] = {4, 0x00, 0x02, 0x00, 0x00, 0x00};
const uint8_t kRead8[] = {8, 0x00, 0x02, 0x00, 0x00, 0x00};
// Repeats the six bytes of kRead4 and adds four more, 11 22 33 44, matching the leading 4.
const uint8_t kWrite4[] = {4, 0x00, 0x02, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};

void BM_Ping(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_ping(0, 0x30); });
}
void BM_ReadTemp(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_read_temp(0, 0x30, 0, 0, 0, &out_len, out); });
}
void BM_GetDib(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_get_dib(0, 0x30, 0, 0, 0, &out_len, out); });
}
void BM_RdPkgConfig(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_rdpkgconfig(0, 0x30, 0, 0, 0, &out_len, kRead4, out); });
}
void BM_WrPkgConfig(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_wrpkgconfig(0, 0x30, 0, 0, 0, &out_len, kWrite4, out); });
}
void BM_RdIaMsr(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_rdiamsr(0, 0x30, 0, 0, 0, &out_len, kRead8, out); });
}
void BM_WrIaMsr(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_wriamsr(0, 0x30, 0, 0, 0, &out_len, kWrite4, out); });
}
void BM_RdPciConfig(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_rdpciconfig(0, 0x30, 0, 0, 0, &out_len, kRead4, out); });
}
void BM_WrPciConfig(benchmark::State &state) {
    Measure(state, [] { return peci_cmd_wrpciconfig(0, 0x30, 0, 0, 0, &out_len, kWrite4, out); });
}
void BM_RdPciConfigLocal(benchmark::State &state) {
    Measure(state,
            [] { return peci_cmd_rdpciconfiglocal(0, 0x30, 0, 0, 0, &out_len, kRead4, out); });
}
void BM_WrPciConfigLocal(benchmark::State &state) {
    Measure(state,
            [] { return peci_cmd_wrpciconfiglocal(0, 0x30, 0, 0, 0, &out_len, kWrite4, out); });
}
void BM_GenericCmd(benchmark::State &state) {
    Measure(state, [] {
        // Built inside the lambda, so filling these five bytes is part of the measured time. The
        // length passed after it must match the array.
        uint8_t write[5] = {0xA0, 0x00, 0x02, 0x00, 0x00};
        return peci_generic_cmd(0, 0x30, 0, 0, 0, write, 5, out, 5);
    });
}

BENCHMARK(BM_Ping);
BENCHMARK(BM_ReadTemp);
BENCHMARK(BM_GetDib);
BENCHMARK(BM_RdPkgConfig);
BENCHMARK(BM_WrPkgConfig);
BENCHMARK(BM_RdIaMsr);
BENCHMARK(BM_WrIaMsr);
BENCHMARK(BM_RdPciConfig);
BENCHMARK(BM_WrPciConfig);
BENCHMARK(BM_RdPciConfigLocal);
BENCHMARK(BM_WrPciConfigLocal);
BENCHMARK(BM_GenericCmd);

} // namespace

// Supplies main, which parses the benchmark flags and runs what is registered above; the hook is
// therefore checked in Measure.
BENCHMARK_MAIN();
