// The entry in-process: command line, image checks, file deletions and the
// verdict, with the backplane model on the bus.
#include "capture.h"
#include "model_support.h"
#include "process.h"
#include "wrapped_fcntl.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// While refuseUpdateLock is not 0, every request for a lock on the update
// lock's file fails with it, as on a file system without record locks.
int refuseUpdateLock = 0;

namespace {

bool OnTheUpdateLock(int fd) {
    char link[64];
    char target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    return length > 0 && std::string(target, static_cast<size_t>(length)) == UPDATE_LOCK_PATH;
}

} // namespace

int FcntlThroughTest(int (*real)(int, int, ...), int fd, int cmd, void *arg) {
    if (refuseUpdateLock != 0 && (cmd == F_SETLK || cmd == F_SETLKW) && OnTheUpdateLock(fd)) {
        errno = refuseUpdateLock;
        return -1;
    }
    return real(fd, cmd, arg);
}

namespace {

using flashtest::PrepareRun;

struct Outcome {
    int status;
    capture::Output output;
};

Outcome Main(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    Outcome outcome = {};
    outcome.output = capture::Run(
        [&] { outcome.status = TolvaneMain(static_cast<int>(args.size()), argv.data()); });
    return outcome;
}

bool Exists(const char *path) {
    struct stat info {};
    return lstat(path, &info) == 0;
}

// Four rows of a chip the model is, in three arrays.
const char *const FOUR_ROWS = "1E0950690300\n"
                              ":000010000401020304E2\n"
                              ":0100110002AABB87\n"
                              ":0200120001FFEC\n"
                              ":0000130000ED\n";

void Prepare(const char *image, const char *progress = nullptr) {
    PrepareRun();
    SlaveAddress = 0;
    SetBusName("/dev/i2c#");
    unlink(IMAGE_FILE_PATH);
    rmdir(IMAGE_FILE_PATH);
    if (image != nullptr) {
        ASSERT_TRUE(testproc::WriteFile(IMAGE_FILE_PATH, image));
    }
    if (progress != nullptr) {
        ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, progress));
    }
}

TEST(Entry, RefusesBeforeAnyTraffic) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *image;
        int status;
        const char *out;
        bool imageStays;
        const char *err;
    };
    static const Case cases[] = {
        {"no argument",
         {"tolv"},
         FOUR_ROWS,
         1,
         "usage: tolv <slave addr>\n",
         true,
         "       tolv [--json] [--bus BUS] <slave addr>\n"
         "       tolv [--json] [--bus BUS] --recover <slave addr>\n"
         "       tolv [--json] [--bus BUS] --forget <slave addr>\n"},
        {"two arguments",
         {"./tolvane", "a0", "a1"},
         FOUR_ROWS,
         1,
         "usage: ./tolvane <slave addr>\n",
         true,
         "       ./tolvane [--json] [--bus BUS] <slave addr>\n"
         "       ./tolvane [--json] [--bus BUS] --recover <slave addr>\n"
         "       ./tolvane [--json] [--bus BUS] --forget <slave addr>\n"},
        {"missing image",
         {"tolvane", "a0"},
         nullptr,
         1,
         "Cannot execute BP update due to the image file loss\n",
         false,
         "tolvane: there is no image at /var/bpfw.hex: place the new firmware there first\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.image, "old progress");
        Outcome outcome = Main(c.args);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.output.out, c.out);
        EXPECT_EQ(outcome.output.err, c.err);
        EXPECT_TRUE(modelbus::Events().empty());
        EXPECT_EQ(Exists(IMAGE_FILE_PATH), c.imageStays);
        EXPECT_EQ(testproc::ReadFile(PROGRESS_FILE_PATH), "old progress");
    }
}

TEST(Entry, UnreadableImageIsDeletedWithTheProgressFile) {
    static const std::string tooManyRows = [] {
        std::string text = "1E0950690300\n";
        for (int i = 0; i < 255; ++i)
            text += ":0000000000FF\n";
        return text;
    }();
    struct Case {
        const char *name;
        const char *image; // null: a directory stands at the image's path
        bool progress;
    };
    const Case cases[] = {
        {"empty file", "", true},
        {"white space only", "\n \r\n", false},
        {"a directory", nullptr, true},
        {"255 rows", tooManyRows.c_str(), true},
        {"oversized size", "1E0950690300\n:0000000121AA00\n", true},
        {"a header and no rows", "1E0950690300\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.image, c.progress ? "old progress" : nullptr);
        if (c.image == nullptr) {
            ASSERT_EQ(mkdir(IMAGE_FILE_PATH, 0755), 0);
        }
        Outcome outcome = Main({"tolvane", "a0"});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output.out, "Init HDD BP file Err\n");
        EXPECT_TRUE(modelbus::Events().empty());
        // What stood at the image's path is removed, unless a directory.
        EXPECT_EQ(Exists(IMAGE_FILE_PATH), c.image == nullptr);
        EXPECT_FALSE(Exists(PROGRESS_FILE_PATH));
    }
}

// An image that cannot be opened for a reason that may pass (no descriptor
// to spare) is kept with the progress file, and the run is refused before
// the bus.
TEST(Entry, AnImageThatCannotBeOpenedForNowIsKept) {
    Prepare(FOUR_ROWS, "old progress");
    // Held already, so the run opens nothing before the image.
    ASSERT_EQ(TakeUpdateLock(), UPDATE_LOCK_HELD);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    few.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    std::string name = "tolvane", argument = "a0";
    char *argv[] = {name.data(), argument.data(), nullptr};
    int status = -1;
    int spentErrno = 0;
    capture::Output output = capture::Run([&] {
        std::vector<int> spent;
        int fd;
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            spent.push_back(fd);
        spentErrno = errno;
        status = TolvaneMain(2, argv);
        for (int each : spent)
            close(each);
    });
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(spentErrno, EMFILE);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.out, "");
    // The history cannot be written either, and says so.
    EXPECT_EQ(output.err, std::string("tolvane: cannot open /var/bpfw.hex for now: ") +
                              strerror(EMFILE) + "; nothing was changed, run tolvane again\n" +
                              "tolvane: cannot add the update to /var/lib/tolvane/history: " +
                              strerror(EMFILE) + "\n");
    EXPECT_TRUE(modelbus::Events().empty());
    EXPECT_EQ(testproc::ReadFile(IMAGE_FILE_PATH), FOUR_ROWS);
    EXPECT_EQ(testproc::ReadFile(PROGRESS_FILE_PATH), "old progress");
}

// Where the file system keeps no record locks (ENOLCK), the update lock
// cannot be had, and without it a second run could wake a second
// bootloader: the run is refused before the bus, the image and the
// progress kept.
TEST(Entry, AnUpdateLockThatCannotBeHadRefusesTheRun) {
    Prepare(FOUR_ROWS, "old progress");
    refuseUpdateLock = ENOLCK;
    Outcome outcome = Main({"tolvane", "a0"});
    refuseUpdateLock = 0;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output.out, "");
    EXPECT_EQ(outcome.output.err, std::string("tolvane: cannot lock ") + UPDATE_LOCK_PATH + ": " +
                                      strerror(ENOLCK) +
                                      "; not starting, since without the update lock another "
                                      "run could wake a second bootloader\n");
    EXPECT_TRUE(modelbus::Events().empty());
    EXPECT_TRUE(backplane::BusLog().empty());
    EXPECT_EQ(testproc::ReadFile(IMAGE_FILE_PATH), FOUR_ROWS);
    EXPECT_EQ(testproc::ReadFile(PROGRESS_FILE_PATH), "old progress");
    std::string history = testproc::ReadFile(HISTORY_FILE_PATH);
    EXPECT_NE(history.rfind("\"reason\":\"lock\""), std::string::npos) << history;
}

// A row the chip could never verify makes the image one that cannot be
// read: nothing reaches the bus, so no row of the chip is erased for it.
TEST(Entry, RowThatCannotPassVerificationIsRefusedBeforeTheBus) {
    Prepare("1E0950690300\n"
            ":000010000401020304E2\n"
            ":0100110002AABB88\n",
            "old progress");
    Outcome outcome = Main({"tolvane", "a0"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output.out, "Init HDD BP file Err\n");
    EXPECT_EQ(outcome.output.err,
              "tolvane: /var/bpfw.hex: row 2 (array 0x01, row 0x0011) cannot pass verification: "
              "it carries checksum 0x88, its bytes need 0x87\n");
    EXPECT_TRUE(modelbus::Events().empty());
    EXPECT_FALSE(Exists(IMAGE_FILE_PATH));
    EXPECT_FALSE(Exists(PROGRESS_FILE_PATH));
}

// A socket exists at the path but cannot be opened: the image is lost as
// surely as an unreadable one.
TEST(Entry, ImageThatCannotBeOpenedIsDeleted) {
    Prepare(nullptr, "old progress");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, IMAGE_FILE_PATH, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    static ImageTable rows;
    uint32_t siliconId = 0;
    uint8_t siliconRevision = 0;
    int32_t rowCount = 0;
    ASSERT_EQ(ReadImageFile(rows, &siliconId, &siliconRevision, &rowCount), IMAGE_CANNOT_OPEN);

    Outcome outcome = Main({"tolvane", "a0"});
    close(listener);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output.out, "Init HDD BP file Err\n");
    EXPECT_EQ(outcome.output.err, "");
    EXPECT_TRUE(modelbus::Events().empty());
    EXPECT_FALSE(Exists(IMAGE_FILE_PATH));
    EXPECT_FALSE(Exists(PROGRESS_FILE_PATH));
}

TEST(Entry, VerdictFollowsTheDots) {
    backplane::Faults none;
    backplane::Faults statusOnEnter;
    statusOnEnter.status_on_command = 1;
    statusOnEnter.status = 0x03;
    backplane::Faults wrongThird;
    wrongThird.wrong_row_checksum = true;
    wrongThird.wrong_checksum_array = 2;
    wrongThird.wrong_checksum_row = 0x12;
    backplane::Faults suspended;
    suspended.bus_call = 7; // the first row's write
    suspended.bus_result = -2;
    struct Case {
        const char *name;
        const char *arg;
        backplane::Faults faults;
        const char *out;
        uint8_t wakeAddress;
    };
    const Case cases[] = {
        {"success", "a0", none, "....success\n", 0x50},
        {"0xA0 is a0", "0xA0", none, "....success\n", 0x50},
        {"A0 is a0", "A0", none, "....success\n", 0x50},
        {"a1 wakes 0x50 too", "a1", none, "....success\n", 0x50},
        {"status 3 on enter", "a0", statusOnEnter, "Bootload Err : 0x4003", 0x50},
        {"third row mismatches", "a0", wrongThird, "...Bootload Err : 0x08", 0x50},
        {"transport failure", "a0", suspended,
         "in WriteData():\nHealth monitoring is suspended\n.Communication Err ", 0x50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(FOUR_ROWS);
        backplane::InjectFaults(c.faults);
        Outcome outcome = Main({"tolvane", c.arg});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output.out, c.out);
        // First the probe, which no bootloader acknowledges, then the wake-up.
        ASSERT_GE(backplane::BusLog().size(), 2u);
        EXPECT_EQ(backplane::BusLog()[0].address, BootloaderAddress);
        EXPECT_EQ(backplane::BusLog()[0].result, -1);
        EXPECT_EQ(backplane::BusLog()[0].error, ENXIO);
        EXPECT_EQ(backplane::BusLog()[1].address, c.wakeAddress);
        for (const std::string &name : modelbus::BusNames())
            EXPECT_EQ(name, "/dev/i2c5");
        // The entry deletes nothing once the image was read.
        EXPECT_TRUE(Exists(IMAGE_FILE_PATH));
        EXPECT_TRUE(Exists(PROGRESS_FILE_PATH));
        EXPECT_EQ(ProcessLink.MaxPacketSize, 64u);
    }
}

TEST(Entry, SuccessLeavesTheImageInFlash) {
    Prepare(FOUR_ROWS);
    Outcome outcome = Main({"tolvane", "a0"});
    ASSERT_EQ(outcome.output.out, "....success\n");
    EXPECT_EQ(backplane::RowData(0, 0x10), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(backplane::RowData(1, 0x11), (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(backplane::RowData(2, 0x12), (std::vector<uint8_t>{0xFF}));
    EXPECT_TRUE(backplane::RowWritten(0, 0x13));
    EXPECT_EQ(backplane::Flash().size(), 4u);
}

} // namespace
