// What the flasher's host side costs beyond the pauses the bootloader needs:
// a full update of 254 rows of 288 bytes through the real transport
// callbacks against the backplane model (pauses recorded, not slept), the
// progress-file rewrite after every row, and reading such an image.
//
// Runs in the test sandbox (a private tmpfs on /var), so the fixed paths
// never touch the host.
#include "backplane.h"
#include "bootloader.h"
#include "flasher.h"
#include "halvet.h"
#include "sandbox.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

uint64_t recordedPauseUs = 0;

constexpr int ROWS = 254;
constexpr int ROW_BYTES = 288;
// 5 data chunks, the row write and the checksum request, 25 ms after each.
constexpr double MANDATED_PAUSE_US_PER_ROW = 7 * 25000.0;

ImageTable rows;

void FillRows() {
    memset(rows, 0, sizeof rows);
    for (int i = 0; i < ROWS; ++i) {
        ImageRow &row = rows[i];
        row.ArrayId = static_cast<uint8_t>(i % 4);
        row.RowNumber = static_cast<uint16_t>(i);
        row.Size = ROW_BYTES;
        uint8_t sum = static_cast<uint8_t>(row.ArrayId + (row.RowNumber >> 8) + row.RowNumber +
                                           (ROW_BYTES >> 8) + ROW_BYTES);
        for (int k = 0; k < ROW_BYTES; ++k) {
            row.Data[k] = static_cast<uint8_t>(i * 7 + k * 13);
            sum = static_cast<uint8_t>(sum + row.Data[k]);
        }
        row.RowChecksum = static_cast<uint8_t>(-sum);
    }
}

// The dots go nowhere while the benchmark runs.
struct QuietStdout {
    int saved;
    QuietStdout() {
        fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

void BM_FullUpdate254Rows(benchmark::State &state) {
    FillRows();
    ProcessLink = {OpenConnection, EndConnection, ReadResponse, WriteData, FLASHER_MAX_PACKET_SIZE};
    SetBusName("/dev/i2c5");
    SlaveAddress = 0xA0;
    backplane::Config config;
    int32_t result = 0;
    uint64_t pausesBefore = recordedPauseUs;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            state.PauseTiming();
            backplane::Reset(config);
            state.ResumeTiming();
            result = DoFullFlash(rows, config.silicon_id, config.silicon_revision, 0, ROWS);
            benchmark::DoNotOptimize(result);
        }
    }
    if (result != 0)
        state.SkipWithError("the update failed");
    double iterations = static_cast<double>(state.iterations());
    double pausePerRowUs = static_cast<double>(recordedPauseUs - pausesBefore) / iterations / ROWS;
    state.counters["rows"] = benchmark::Counter(ROWS * iterations, benchmark::Counter::kIsRate);
    // Seconds of host time per row, and that time as a share of the row's
    // mandated pauses (the target is below 0.001).
    state.counters["host_time_per_row"] = benchmark::Counter(
        ROWS * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["share_of_row_pauses"] =
        benchmark::Counter(ROWS * iterations * MANDATED_PAUSE_US_PER_ROW * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["recorded_pause_us_per_row"] = pausePerRowUs;
    state.counters["mandated_pause_us_per_row"] = MANDATED_PAUSE_US_PER_ROW;
}
BENCHMARK(BM_FullUpdate254Rows)->Unit(benchmark::kMillisecond);

void BM_ProgressRewrite(benchmark::State &state) {
    char detail[32];
    int percent = 0;
    for (auto _ : state) {
        snprintf(detail, sizeof detail, "%d%% done         ", percent);
        WriteProgress(PROGRESS_STATE_FLASHING, percent, "Flashing...", detail, 0);
        percent = (percent + 1) % 100;
    }
    state.counters["share_of_row_pauses"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * MANDATED_PAUSE_US_PER_ROW * 1e-6,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProgressRewrite)->Unit(benchmark::kMicrosecond);

void BM_ReadImage254FullRows(benchmark::State &state) {
    FILE *file = fopen(IMAGE_FILE_PATH, "w");
    if (file == nullptr) {
        state.SkipWithError("cannot write the image");
        return;
    }
    fputs("1E0950690300\n", file);
    for (int i = 0; i < ROWS; ++i) {
        fprintf(file, ":%02X%04X%04X", i % 4, i, ROW_BYTES);
        for (int k = 0; k < ROW_BYTES; ++k)
            fprintf(file, "%02X", (i + k) & 0xFF);
        fputs("00\n", file);
    }
    fclose(file);
    static ImageTable table;
    for (auto _ : state) {
        memset(table, 0, sizeof table);
        uint32_t siliconId = 0;
        uint8_t revision = 0;
        int32_t rowCount = 0;
        uint8_t result = ReadImageFile(table, &siliconId, &revision, &rowCount);
        benchmark::DoNotOptimize(result);
        if (result != IMAGE_READ_OK || rowCount != ROWS)
            state.SkipWithError("the image was not read");
    }
}
BENCHMARK(BM_ReadImage254FullRows)->Unit(benchmark::kMillisecond);

// The image's identity: SHA-256 over the largest file the reader accepts,
// which every run computes once.
void BM_Sha256LargestImage(benchmark::State &state) {
    static uint8_t bytes[IMAGE_FILE_MAX];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31);
    uint8_t digest[SHA256_DIGEST_SIZE];
    for (auto _ : state) {
        Sha256 context;
        Sha256Start(&context);
        Sha256Add(&context, bytes, sizeof bytes);
        Sha256Finish(&context, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(sizeof bytes));
}
BENCHMARK(BM_Sha256LargestImage)->Unit(benchmark::kMillisecond);

} // namespace

// halvet's functions served by the model; pauses counted, not slept.
extern "C" int32_t i2c_master_write(const char *, uint8_t address, const uint8_t *data,
                                    int32_t count) {
    return backplane::BusWrite(address, data, count);
}
extern "C" int32_t i2c_master_read(const char *, uint8_t address, uint8_t *buffer, int32_t count) {
    return backplane::BusRead(address, buffer, count);
}
extern "C" int usleep(useconds_t microseconds) {
    recordedPauseUs += microseconds;
    return 0;
}

int main(int argc, char **argv) {
    if (sandbox::Enter() != 0)
        return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
