// The history file in-process: a replacement that fails at any step (the
// fsync of the new file, the rename, as a kill just before it would leave
// things, a read of the old file) keeps the old history whole and leaves
// no temporary file behind; the bound, the escaping, the running entries
// and what killed runs left.
#include "process.h"
#include "records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// renameat, fsync and read fail while these are set; linked with
// --wrap=renameat,fsync,read.
static bool failRename = false;
static bool failFsync = false;
static bool failRead = false;
extern "C" int __real_renameat(int fromDirectory, const char *from, int toDirectory,
                               const char *to);
extern "C" int __wrap_renameat(int fromDirectory, const char *from, int toDirectory,
                               const char *to) {
    if (failRename) {
        errno = EIO;
        return -1;
    }
    return __real_renameat(fromDirectory, from, toDirectory, to);
}
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    if (failFsync) {
        errno = EIO;
        return -1;
    }
    return __real_fsync(fd);
}
extern "C" ssize_t __real_read(int fd, void *buffer, size_t count);
extern "C" ssize_t __wrap_read(int fd, void *buffer, size_t count) {
    if (failRead) {
        errno = EIO;
        return -1;
    }
    return __real_read(fd, buffer, count);
}

namespace {

HistoryEntry Entry(int32_t outcome) {
    HistoryEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.Time = 1797552000; // 2026-12-18T00:00:00Z
    ReadBootId(entry.Boot);
    NewRunId(entry.Run); // each entry a run of its own
    memcpy(entry.Bus, "/dev/i2c5", 10);
    entry.Address = 0x50;
    entry.Outcome = outcome;
    entry.Text = outcome == HISTORY_SUCCESS ? "success" : "another update is already running";
    entry.Reason = outcome == HISTORY_SUCCESS ? nullptr : "busy";
    return entry;
}

TEST(HistoryFile, AFailedReplacementKeepsTheOldHistory) {
    unlink(HISTORY_FILE_PATH);
    HistoryEntry first = Entry(HISTORY_SUCCESS);
    ASSERT_EQ(AppendHistory(&first), 0);
    const std::string before = testproc::ReadFile(HISTORY_FILE_PATH);
    EXPECT_EQ(before.rfind("{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":"
                           "\"a0\",\"outcome\":\"success\"",
                           0),
              0u)
        << before;
    failRename = true;
    HistoryEntry second = Entry(HISTORY_REFUSED);
    EXPECT_EQ(AppendHistory(&second), -1);
    EXPECT_EQ(errno, EIO);
    failRename = false;
    EXPECT_EQ(testproc::ReadFile(HISTORY_FILE_PATH), before);
    EXPECT_EQ(testproc::RunHost("ls /var/lib/tolvane | grep -c 'history.new'"), 256);
    ASSERT_EQ(AppendHistory(&second), 0);
    std::string after = testproc::ReadFile(HISTORY_FILE_PATH);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_NE(after.find("\"reason\":\"busy\"", before.size()), std::string::npos) << after;
}

std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = testproc::ReadFile(HISTORY_FILE_PATH);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The bound crossed one entry at a time: the newest HISTORY_MAX_ENTRIES
// stay, the oldest go first, whatever the count.
TEST(HistoryFile, KeepsTheNewestEntriesAtEachCount) {
    unlink(HISTORY_FILE_PATH);
    HistoryEntry entry = Entry(HISTORY_REFUSED);
    for (int32_t n = 1; n <= HISTORY_MAX_ENTRIES + 3; ++n) {
        entry.Time = 1797552000 + n;
        ASSERT_EQ(AppendHistory(&entry), 0);
        if (n < HISTORY_MAX_ENTRIES - 1)
            continue;
        SCOPED_TRACE(n);
        std::vector<std::string> lines = Lines();
        int32_t kept = n < HISTORY_MAX_ENTRIES ? n : HISTORY_MAX_ENTRIES;
        ASSERT_EQ(static_cast<int32_t>(lines.size()), kept);
        // Each second of the times is an entry: the first kept is n - kept + 1.
        char first[32];
        time_t when = 1797552000 + (n - kept + 1);
        strftime(first, sizeof first, "{\"time\":\"%Y-%m-%dT%H:%M:%SZ\"", gmtime(&when));
        EXPECT_EQ(lines.front().rfind(first, 0), 0u) << lines.front();
    }
}

// Texts of any bytes make lines that are the program's own JSON, of one
// line each and within the line bound.
TEST(HistoryFile, EveryTextIsEscapedAndBounded) {
    unlink(HISTORY_FILE_PATH);
    const std::string odd =
        std::string("a\"b\\c") + '\x01' + '\x1b' + "[2J" + '\x7f' + '\xff' + "\n\r\tz";
    const std::string quotes(5000, '"');
    const std::string longPath = "/etc/tolvane/keys/" + std::string(400, 'k') + ".pem";
    struct {
        const char *name;
        std::string text;
        std::string signer;
        std::string expected; // in the line
    } const cases[] = {
        {"quotes, backslashes, control bytes and bytes from 0x7F", odd, "",
         "\"text\":\"a\\\"b\\\\c\\u0001\\u001b[2J??\\u000a\\u000d\\u0009z\""},
        {"a text far longer than a line", quotes, "", "\"text\":\"\\\""},
        {"a long key path", "success", longPath, "\"signer\":\"/etc/tolvane/keys/kkk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEntry entry = Entry(HISTORY_REFUSED);
        entry.Text = c.text.c_str();
        entry.Signer = c.signer.empty() ? nullptr : c.signer.c_str();
        ASSERT_EQ(AppendHistory(&entry), 0);
        const std::string line = Lines().back();
        EXPECT_LT(line.size(), static_cast<size_t>(HISTORY_LINE_MAX));
        EXPECT_TRUE(HistoryLineIsOurs(line.data(), line.size())) << line;
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    }
    EXPECT_EQ(Lines().size(), 3u) << "no entry was dropped as not ours";
}

// The line rule itself: what the program writes, and nothing else.
TEST(HistoryFile, OnlyTheProgramsOwnLinesAreOurs) {
    const std::string ours =
        "{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":"
        "\"a0\",\"outcome\":\"success\",\"code\":null,\"chip\":{\"silicon_id\":"
        "\"0x1e095069\",\"silicon_revision\":3}}";
    struct {
        const char *name;
        std::string line;
        bool isOurs;
    } const cases[] = {
        {"ours", ours, true},
        {"a NUL", ours.substr(0, 20) + std::string(1, '\0') + ours.substr(21), false},
        {"an escape byte", ours.substr(0, 40) + "\x1b" + ours.substr(41), false},
        {"cut short", ours.substr(0, ours.size() - 1), false},
        {"trailing bytes", ours + " ", false},
        {"no address", "{\"time\":\"x\",\"bus\":\"/dev/i2c5\",\"outcome\":\"success\"}", false},
        {"not ours at all", "[1,2,3]", false},
        {"a bad escape", "{\"time\":\"\\q\",\"bus\":\"b\",\"address\":\"a0\",\"outcome\":\"o\"}",
         false},
        {"too long", ours.substr(0, ours.size() - 1) + ",\"x\":\"" + std::string(1100, 'y') + "\"}",
         false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HistoryLineIsOurs(c.line.data(), c.line.size()), c.isOurs) << c.name;
}

// An update's running entry is replaced by its outcome; one that a killed
// run left is marked interrupted by the next update, never by a refusal.
TEST(HistoryFile, RunningEntriesEndAsOutcomeOrInterrupted) {
    unlink(HISTORY_FILE_PATH);
    const std::string orphan =
        "{\"time\":\"2026-12-18T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a2\","
        "\"outcome\":\"running\",\"code\":null,\"text\":\"running\",\"reason\":null,"
        "\"duration_ms\":0,\"pid\":1,\"chip\":null}\n";
    ASSERT_TRUE(testproc::WriteFile(HISTORY_FILE_PATH, orphan));
    HistoryEntry refused = Entry(HISTORY_REFUSED);
    ASSERT_EQ(AppendHistory(&refused), 0);
    EXPECT_NE(Lines().front().find("\"outcome\":\"running\""), std::string::npos)
        << "a refused run leaves the running one alone";

    HistoryEntry update = Entry(HISTORY_SUCCESS);
    ASSERT_EQ(StartHistory(&update), 0);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"outcome\":\"interrupted\",\"code\":null,\"text\":\"ended "
                            "without a verdict\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[2].find("\"outcome\":\"running\""), std::string::npos) << lines[2];
    // A run refused while this one updates (another process) adds its line
    // after.
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(AppendHistory(&refused) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(AppendHistory(&update), 0);
    lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("\"outcome\":\"success\""), std::string::npos)
        << "the outcome stands where the running entry stood: " << lines[2];
    EXPECT_NE(lines[3].find("\"reason\":\"busy\""), std::string::npos);
    for (const std::string &line : lines)
        EXPECT_TRUE(HistoryLineIsOurs(line.data(), line.size())) << line;
}

// Temporaries that killed runs left go with the next rewrite, also one of
// this very process id (an earlier process of the same number).
TEST(HistoryFile, TemporariesOfKilledRunsGo) {
    unlink(HISTORY_FILE_PATH);
    const std::string mine = std::string(HISTORY_FILE_PATH) + ".new-" + std::to_string(getpid());
    const std::string other = std::string(HISTORY_FILE_PATH) + ".new-1";
    ASSERT_TRUE(testproc::WriteFile(mine, "left by a killed run\n"));
    ASSERT_TRUE(testproc::WriteFile(other, "left by another\n"));
    HistoryEntry entry = Entry(HISTORY_SUCCESS);
    ASSERT_EQ(AppendHistory(&entry), 0);
    EXPECT_EQ(access(mine.c_str(), F_OK), -1);
    EXPECT_EQ(access(other.c_str(), F_OK), -1);
    EXPECT_EQ(Lines().size(), 1u);
}

TEST(HistoryFile, AFailedSyncOrReadKeepsTheOldHistory) {
    unlink(HISTORY_FILE_PATH);
    HistoryEntry first = Entry(HISTORY_SUCCESS);
    ASSERT_EQ(AppendHistory(&first), 0);
    const std::string before = testproc::ReadFile(HISTORY_FILE_PATH);
    for (bool *fault : {&failFsync, &failRead}) {
        SCOPED_TRACE(fault == &failFsync ? "fsync" : "read");
        *fault = true;
        HistoryEntry second = Entry(HISTORY_REFUSED);
        int32_t result = AppendHistory(&second);
        int error = errno;
        *fault = false;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, EIO);
        EXPECT_EQ(testproc::ReadFile(HISTORY_FILE_PATH), before);
        EXPECT_EQ(testproc::RunHost("ls /var/lib/tolvane | grep -c 'history.new'"), 256);
    }
}

} // namespace
