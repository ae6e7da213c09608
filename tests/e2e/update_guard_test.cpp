// The installed tolvane and an unfinished or concurrent update: one update
// at a time, and resuming what an interrupted one left.
#include "e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::Row;

const char *const LOCK_PATH = "/var/lib/tolvane/lock";
const char *const RESUME_PATH = "/var/lib/tolvane/resume";

using e2e::HeldUpdateLock;

TEST(UpdateGuard, SecondUpdateTouchesNothing) {
    unlink(RESUME_PATH);
    struct Case {
        const char *name;
        std::string image; // one that the run would delete, were it read
    };
    const Case cases[] = {
        {"empty image", ""},
        {"image with a damaged row", "1E0950690300\n:0100050002AABB94\n"},
        {"good image", e2e::Image(e2e::FourRowsInTwoArrays())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(e2e::WriteImage(c.image));
        ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
        HeldUpdateLock lock;
        ASSERT_TRUE(lock.held());
        e2e::Run run = e2e::Tolvane({"a0"});
        EXPECT_EQ(run.process.exit_status, 1);
        EXPECT_EQ(run.process.out, "");
        EXPECT_EQ(run.process.err, e2e::ALREADY_RUNNING);
        EXPECT_TRUE(run.events.empty());
        EXPECT_EQ(testproc::ReadFile("/var/bpfw.hex"), c.image);
        EXPECT_EQ(run.progress, "earlier record");
        struct stat info {};
        EXPECT_NE(lstat(RESUME_PATH, &info), 0);
    }
    // Once the holder is gone the next run updates.
    e2e::Run run = e2e::Tolvane({"a0"});
    EXPECT_EQ(run.process.out, "....success\n");
}

TEST(UpdateGuard, UsageAndMissingImageComeFirst) {
    HeldUpdateLock lock;
    ASSERT_TRUE(lock.held());
    unlink("/var/bpfw.hex");
    e2e::Run missing = e2e::Tolvane({"a0"});
    EXPECT_EQ(missing.process.exit_status, 1);
    EXPECT_EQ(missing.process.out, "Cannot execute BP update due to the image file loss\n");
    EXPECT_EQ(missing.process.err,
              "tolvane: there is no image at /var/bpfw.hex: place the new firmware there first\n");
    e2e::Run usage = e2e::Tolvane({});
    EXPECT_EQ(usage.process.exit_status, 1);
    EXPECT_EQ(usage.process.err.rfind("       ", 0), 0u) << "the forms only: " << usage.process.err;
    EXPECT_EQ(usage.process.err.find("tolvane: "), std::string::npos) << usage.process.err;
}

// The lock and the records live where only root may write, whatever umask
// the update was started with: the lock for root alone (no other user can
// hold it), the list and history readable by every user.
TEST(UpdateGuard, RecordsAreRootsWhateverTheUmask) {
    unlink(LOCK_PATH);
    unlink("/var/lib/tolvane/history");
    rmdir("/var/lib/tolvane");
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
    mode_t saved = umask(077);
    // An application that stays silent after the exit keeps the list.
    e2e::Run run = e2e::Tolvane({"a0"}, "wrong_checksum=1,0x20\napp_start_ms=never\n");
    umask(saved);
    EXPECT_EQ(run.process.out, "...Bootload Err : 0x08");
    struct {
        const char *path;
        unsigned type;
        unsigned mode;
    } const expected[] = {
        {"/var/lib/tolvane", S_IFDIR, 0755},
        {LOCK_PATH, S_IFREG, 0600},
        {"/var/lib/tolvane/history.lock", S_IFREG, 0600},
        {"/var/lib/tolvane/resume", S_IFREG, 0644},
        {"/var/lib/tolvane/history", S_IFREG, 0644},
    };
    for (const auto &e : expected) {
        struct stat info {};
        ASSERT_EQ(lstat(e.path, &info), 0) << e.path;
        EXPECT_EQ(info.st_mode & S_IFMT, e.type) << e.path;
        EXPECT_EQ(info.st_mode & 07777, e.mode) << e.path;
        EXPECT_EQ(info.st_uid, geteuid()) << e.path;
    }
    unlink("/var/lib/tolvane/resume");
}

// a0 and a2 as the backplanes array has them, from the list alone.
std::string Known(bool mayBeWaiting) {
    const char *waits = mayBeWaiting ? "true" : "false";
    return std::string("\"backplanes\":[{\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
                       "\"may_be_waiting\":") +
           waits +
           ",\"last_success\":null},{\"bus\":\"/dev/i2c5\",\"address\":\"a2\","
           "\"may_be_waiting\":" +
           waits + ",\"last_success\":null}]}\n";
}

TEST(UpdateGuard, StatusNamesTheWaitingBackplanes) {
    ASSERT_TRUE(testproc::WriteFile(RESUME_PATH,
                                    "tolvane-resume 1\n/dev/i2c5 0x50\n/dev/i2c5 0x51\nend\n"));
    unlink("/var/tolvane.progress");
    const std::string waiting =
        "backplane a0 on /dev/i2c5 did not finish its update and may be waiting in its "
        "bootloader: run 'tolvane a0' again to resume it\n"
        "backplane a2 on /dev/i2c5 did not finish its update and may be waiting in its "
        "bootloader: run 'tolvane a2' again to resume it\n";

    // No progress file: the waiting backplanes are named all the same.
    testproc::Result line = e2e::Status({});
    EXPECT_EQ(line.exit_status, 2);
    EXPECT_EQ(line.out, waiting);
    const std::string waitingJson = ",\"update_running\":false,\"waiting\":[{\"bus\":\"/dev/i2c5\","
                                    "\"address\":\"a0\"},{\"bus\":\"/dev/i2c5\",\"address\":"
                                    "\"a2\"}],\"last_success\":null," +
                                    Known(true);
    testproc::Result noRecordJson = e2e::Status({"--json"});
    EXPECT_EQ(noRecordJson.exit_status, 2);
    EXPECT_EQ(noRecordJson.out, "{\"status\":\"none\"" + waitingJson);

    std::string record(100, '\0');
    record[0] = 4;
    record[1] = 10;
    record[2] = static_cast<char>(255);
    ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", record));
    line = e2e::Status({});
    EXPECT_EQ(line.exit_status, 0);
    EXPECT_EQ(line.out, "failed (error 0): \n" + waiting);
    testproc::Result json = e2e::Status({"--json"});
    EXPECT_NE(json.out.find(waitingJson), std::string::npos) << json.out;

    // While an update runs, it may be the resume itself: nothing is named.
    // The record is older than the lock the update took: it has not
    // reported yet.
    HeldUpdateLock lock;
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(e2e::Status({}).out, "starting: an update is running and has not reported yet\n");
    json = e2e::Status({"--json"});
    // They stay known, from the list, but are not said to wait.
    EXPECT_NE(json.out.find(",\"update_running\":true,\"waiting\":[],\"last_success\":null," +
                            Known(false)),
              std::string::npos)
        << json.out;
}

} // namespace
