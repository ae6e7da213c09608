// Another process reads the progress file under the read lock as fast as it
// can while a real-time update runs: it must never find the file empty or
// torn, and the percentage must never go down.
#include "e2e.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The record holds meaningful data only when kind is COMPLETE; size is kept so that a torn reading
// can be reported by its length.
struct Reading {
    enum { ABSENT, COMPLETE, TORN } kind;
    e2e::Record record;
    size_t size;
};

Reading ReadUnderLock() {
    Reading reading = {Reading::ABSENT, {}, 0};
    int fd = open("/var/tolvane.progress", O_RDONLY | O_CLOEXEC);
    // Any failure to open counts as ABSENT, whatever errno says.
    if (fd < 0)
        return reading;
    // The zeroed l_start and l_len make the lock cover the whole file, however long it grows.
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
    }
    char bytes[256];
    size_t total = 0;
    ssize_t got;
    // A read may return less than asked, so it repeats until end of file, an error or a full
    // buffer; a short read alone must not look like a torn record.
    while (total < sizeof bytes && (got = read(fd, bytes + total, sizeof bytes - total)) > 0)
        total += static_cast<size_t>(got);
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
    close(fd);
    reading.size = total;
    reading.kind = e2e::DecodeRecord(std::string(bytes, total), &reading.record) ? Reading::COMPLETE
                                                                                 : Reading::TORN;
    return reading;
}

TEST(TolvaneReaderStress, LockedReadsAreAlwaysWhole) {
    std::vector<e2e::Row> rows;
    for (int i = 0; i < 12; ++i)
        rows.push_back(
            {static_cast<uint8_t>(i % 3), static_cast<uint16_t>(i), e2e::Pattern(64, 3)});
    // A record left at 100 by an earlier run would make this update's first lower percentage count
    // as going down.
    unlink("/var/tolvane.progress");
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(rows)));
    std::string log = "/var/tmp/stress.log";
    std::string scenario = "/var/tmp/stress.scenario";
    ASSERT_TRUE(testproc::WriteFile(scenario, ""));
    std::vector<std::string> env = e2e::SimulatorEnv(log, scenario, "/var/tmp/stress.flash");
    // The pauses are really slept, so the update takes its real time (about 2 s).
    env.push_back("PAUSE_RECORDER_REAL=1");
    int pid = testproc::Start({e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"}, env,
                              "/var/tmp/stress.out", "/var/tmp/stress.err");
    ASSERT_GT(pid, 0);

    int reads = 0, complete = 0, torn = 0, absentAfterFirst = 0, wentDown = 0;
    int lastPercent = -1;
    std::string tornSizes; // sizes of the files found torn or empty
    int status = -1;
    bool running = true;
    while (running) {
        int waited = 0;
        // WNOHANG gives 0 while the update still runs. The exit is noticed before the read below,
        // so the last pass reads the file after the update has ended, and lastPercent can be its
        // final value.
        running = waitpid(pid, &waited, WNOHANG) == 0;
        if (!running)
            status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited);
        Reading reading = ReadUnderLock();
        ++reads;
        if (reading.kind == Reading::ABSENT) {
            // Absence counts only once a complete record has been seen; before that the update may
            // not have created the file yet.
            absentAfterFirst += complete > 0;
            continue;
        }
        if (reading.kind == Reading::TORN) {
            ++torn;
            tornSizes += std::to_string(reading.size) + " ";
            continue;
        }
        ++complete;
        // Starting from -1, a first reading of 0 passes, and repeated equal readings do too: 40,
        // 40, 39 counts once.
        if (reading.record.percent < lastPercent)
            ++wentDown;
        lastPercent = reading.record.percent;
    }
    printf("reads %d, complete %d, torn or empty %d\n", reads, complete, torn);
    RecordProperty("reads", reads);
    RecordProperty("torn_or_empty", torn);

    EXPECT_EQ(status, 0);
    // One dot for each of the 12 rows.
    EXPECT_EQ(testproc::ReadFile("/var/tmp/stress.out"), std::string(12, '.') + "success\n");
    EXPECT_EQ(torn, 0) << "sizes: " << tornSizes;
    EXPECT_EQ(absentAfterFirst, 0);
    EXPECT_EQ(wentDown, 0);
    EXPECT_GT(complete, 0);
    EXPECT_EQ(lastPercent, 100);
}

} // namespace
