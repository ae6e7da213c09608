// The history file in-process: a replacement that fails at its last step
// (the rename, as a kill just before it would leave things) keeps the old
// history whole and leaves no temporary file behind.
#include "flasher.h"
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

// rename fails while this is set; linked with --wrap=rename.
static bool failRename = false;
extern "C" int __real_rename(const char *from, const char *to);
extern "C" int __wrap_rename(const char *from, const char *to) {
    if (failRename) {
        errno = EIO;
        return -1;
    }
    return __real_rename(from, to);
}

namespace {

HistoryEntry Entry(int32_t outcome) {
    HistoryEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.Time = 1797552000; // 2026-12-18T00:00:00Z
    memcpy(entry.Bus, "/dev/i2c5", 10);
    entry.Address = 0xA0;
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

} // namespace
