// The installed tolvane in a /var that whoever uploads the image can write:
// links, FIFOs and directories at each of the program's paths, odd images,
// any umask, a closed standard output. Each case asserts the bus, the
// console, the exit status, what stands at every path of the program
// afterwards, and that no file a link names was changed.
#include "e2e.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const IMAGE = "/var/bpfw.hex";
const char *const PROGRESS = "/var/tolvane.progress";
const char *const LOCK = "/var/lib/tolvane/lock";
const char *const RESUME = "/var/lib/tolvane/resume";
// Files of the system's own that a link in /var may name.
const char *const VICTIM = "/var/tmp/victim";
const char *const VICTIM_TEXT = "a file tolvane must never change\n";
const char *const MISSING_TARGET = "/var/tmp/never-created";
const char *const REAL_IMAGE = "/var/tmp/uploaded.hex";
const char *const OUR_PATHS[] = {IMAGE, PROGRESS, LOCK, RESUME};

void RemoveEntry(const char *path) {
    if (unlink(path) != 0)
        rmdir(path);
}

void CleanVar() {
    mkdir("/var/lib/tolvane", 0755);
    for (const char *path : OUR_PATHS)
        RemoveEntry(path);
    unlink(VICTIM);
    unlink(MISSING_TARGET);
    unlink(REAL_IMAGE);
}

// What stands at a path, never opening a FIFO or following a link.
std::string Describe(const char *path) {
    struct stat info {};
    if (lstat(path, &info) != 0)
        return "(none)";
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    if (S_ISLNK(info.st_mode)) {
        char target[256] = {};
        ssize_t length = readlink(path, target, sizeof target - 1);
        return "symlink -> " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    }
    if (S_ISFIFO(info.st_mode))
        return std::string("fifo ") + mode;
    if (S_ISDIR(info.st_mode))
        return std::string("directory ") + mode;
    if (S_ISCHR(info.st_mode))
        return "character device";
    return std::string("file ") + mode + " links " + std::to_string(info.st_nlink) + ": " +
           testproc::ReadFile(path);
}

enum Entry { SYMLINK, DANGLING_SYMLINK, HARD_LINK, FIFO, DIRECTORY, ZERO_DEVICE, IMAGE_SYMLINK };

const char *EntryName(Entry entry) {
    static const char *const names[] = {"a symlink to another file",
                                        "a dangling symlink",
                                        "a hard link to another file",
                                        "a FIFO",
                                        "a directory",
                                        "a symlink to /dev/zero",
                                        "a symlink to the uploaded image"};
    return names[entry];
}

// Puts the entry at path; the victim exists in every case, mode 0600.
void Place(const char *path, Entry entry, const std::string &image) {
    ASSERT_TRUE(testproc::WriteFile(VICTIM, VICTIM_TEXT));
    ASSERT_EQ(chmod(VICTIM, 0600), 0);
    switch (entry) {
    case SYMLINK:
        ASSERT_EQ(symlink(VICTIM, path), 0);
        break;
    case DANGLING_SYMLINK:
        ASSERT_EQ(symlink(MISSING_TARGET, path), 0);
        break;
    case HARD_LINK:
        ASSERT_EQ(link(VICTIM, path), 0);
        break;
    case FIFO:
        ASSERT_EQ(mkfifo(path, 0644), 0);
        break;
    case DIRECTORY:
        ASSERT_EQ(mkdir(path, 0755), 0);
        break;
    case ZERO_DEVICE:
        ASSERT_EQ(symlink("/dev/zero", path), 0);
        break;
    case IMAGE_SYMLINK:
        ASSERT_TRUE(testproc::WriteFile(REAL_IMAGE, image));
        ASSERT_EQ(symlink(REAL_IMAGE, path), 0);
        break;
    }
}

enum Outcome {
    FLASHED_WITHOUT_PROGRESS, // the update succeeds; every record is an opening failure
    REFUSED_LOCK,             // exit 1 before the image is read
    REFUSED_RESUME,           // exit 1 before the bus
    IMAGE_UNREADABLE,         // "Init HDD BP file Err"
    IMAGE_MISSING,            // "Cannot execute ..."
    FLASHED,                  // an ordinary update
};

const char *ErrorText(Entry entry) {
    switch (entry) {
    case SYMLINK:
    case DANGLING_SYMLINK:
        return strerror(ELOOP);
    case HARD_LINK:
        return strerror(EMLINK);
    case DIRECTORY:
        return strerror(EISDIR);
    default:
        return strerror(EINVAL);
    }
}

const char *Problem(Entry entry) {
    switch (entry) {
    case SYMLINK:
    case DANGLING_SYMLINK:
        return "it is a symbolic link";
    case HARD_LINK:
        return "it has more than one name (a hard link)";
    case DIRECTORY:
        return "it is a directory";
    default:
        return "it is not a regular file";
    }
}

TEST(HostileVar, NothingIsWrittenThroughWhatStandsAtAPath) {
    const std::vector<e2e::Row> rows = e2e::FourRowsInTwoArrays();
    const std::string image = e2e::Image(rows);
    const std::string dots(rows.size(), '.');
    struct Case {
        const char *path;
        Entry entry;
        Outcome outcome;
    };
    std::vector<Case> cases;
    for (Entry entry : {SYMLINK, DANGLING_SYMLINK, HARD_LINK, FIFO, DIRECTORY}) {
        cases.push_back({PROGRESS, entry, FLASHED_WITHOUT_PROGRESS});
        cases.push_back({LOCK, entry, REFUSED_LOCK});
        cases.push_back({RESUME, entry, REFUSED_RESUME});
    }
    cases.push_back({IMAGE, FIFO, IMAGE_UNREADABLE});
    cases.push_back({IMAGE, DIRECTORY, IMAGE_UNREADABLE});
    cases.push_back({IMAGE, ZERO_DEVICE, IMAGE_UNREADABLE});
    cases.push_back({IMAGE, DANGLING_SYMLINK, IMAGE_MISSING});
    cases.push_back({IMAGE, IMAGE_SYMLINK, FLASHED});

    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(EntryName(c.entry)) + " at " + c.path);
        CleanVar();
        if (c.path != IMAGE) {
            ASSERT_TRUE(e2e::WriteImage(image));
        }
        if (c.path != PROGRESS) {
            ASSERT_TRUE(testproc::WriteFile(PROGRESS, "earlier record"));
        }
        Place(c.path, c.entry, image);
        std::map<std::string, std::string> before;
        for (const char *path : OUR_PATHS)
            before[path] = Describe(path);

        e2e::Run run = e2e::Tolvane({"a0"});
        const std::string &out = run.process.out;
        const std::string &err = run.process.err;

        // Whatever a link named is as it was, and no missing target was made.
        EXPECT_EQ(Describe(VICTIM), std::string("file 0600 links ") +
                                        (c.entry == HARD_LINK ? "2" : "1") + ": " + VICTIM_TEXT);
        EXPECT_EQ(Describe(MISSING_TARGET), "(none)");
        EXPECT_EQ(Describe("/dev/zero"), "character device");

        switch (c.outcome) {
        case FLASHED_WITHOUT_PROGRESS: {
            EXPECT_EQ(run.process.exit_status, 0);
            const std::string failure =
                std::string("Error opening status file:") + ErrorText(c.entry);
            std::string expected;
            for (char dot : dots)
                expected += dot + failure;
            expected += failure + "success\n";
            EXPECT_EQ(out, expected);
            EXPECT_EQ(err, "");
            EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(rows));
            EXPECT_EQ(Describe(PROGRESS), before[PROGRESS]);
            EXPECT_EQ(Describe(LOCK), "file 0600 links 1: ");
            EXPECT_EQ(Describe(RESUME), "(none)");
            break;
        }
        case REFUSED_LOCK:
            EXPECT_EQ(run.process.exit_status, 1);
            EXPECT_EQ(out, "");
            EXPECT_EQ(err,
                      std::string("tolvane: cannot use the update lock /var/lib/tolvane/lock: ") +
                          Problem(c.entry) +
                          "; not starting, since a second update could run at the same "
                          "time (make /var writable, or remove what stands at that path)\n");
            EXPECT_TRUE(run.events.empty());
            for (const char *path : OUR_PATHS)
                EXPECT_EQ(Describe(path), before[path]) << path;
            break;
        case REFUSED_RESUME:
            EXPECT_EQ(run.process.exit_status, 1);
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, std::string("tolvane: cannot record the update in "
                                       "/var/lib/tolvane/resume: ") +
                               Problem(c.entry) +
                               "; not waking the backplane, since an interrupted update could "
                               "not be resumed (free space in /var, make it writable, or remove "
                               "what stands at that path)\n");
            // Only the probe, which no bootloader acknowledged: nothing woken.
            ASSERT_EQ(run.events.size(), 1u);
            EXPECT_EQ(run.events[0].line, e2e::UNANSWERED_PROBE);
            EXPECT_EQ(Describe(IMAGE), before[IMAGE]);
            EXPECT_EQ(Describe(PROGRESS), before[PROGRESS]);
            EXPECT_EQ(Describe(RESUME), before[RESUME]);
            EXPECT_EQ(Describe(LOCK), "file 0600 links 1: ");
            break;
        case IMAGE_UNREADABLE:
            EXPECT_EQ(run.process.exit_status, 0);
            EXPECT_EQ(out, "Init HDD BP file Err\n");
            EXPECT_EQ(err, "");
            EXPECT_TRUE(run.events.empty());
            // What stood there is removed as the image, but never a directory,
            // and never what a symlink named.
            EXPECT_EQ(Describe(IMAGE), c.entry == DIRECTORY ? before[IMAGE] : "(none)");
            EXPECT_EQ(Describe(PROGRESS), "(none)");
            break;
        case IMAGE_MISSING:
            EXPECT_EQ(run.process.exit_status, 1);
            EXPECT_EQ(out, "Cannot execute BP update due to the image file loss\n");
            EXPECT_TRUE(run.events.empty());
            for (const char *path : OUR_PATHS)
                EXPECT_EQ(Describe(path), before[path]) << path;
            break;
        case FLASHED:
            EXPECT_EQ(run.process.exit_status, 0);
            EXPECT_EQ(out, dots + "success\n");
            EXPECT_EQ(err, "");
            EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(rows));
            EXPECT_EQ(Describe(IMAGE), before[IMAGE]);
            EXPECT_EQ(testproc::ReadFile(REAL_IMAGE), image);
            break;
        }
    }
    CleanVar();
}

// The program's files are 0644 whatever the umask: readable by every user
// (tolvane-status runs as anyone), writable by root alone; the lock is
// 0600, so no other user can hold it.
TEST(HostileVar, FilesAreMadeReadableByEveryoneAndWritableByNoOneElse) {
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        CleanVar();
        ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
        mode_t saved = umask(mask);
        // A chip whose application never turns whole, or never answers,
        // keeps the resume list.
        e2e::Run run = e2e::Tolvane({"a0"}, "app_checksum_verdict=0\napp_start_ms=never\n");
        umask(saved);
        EXPECT_EQ(run.process.out, "....Bootload Err : 0x08");
        for (const char *path : {PROGRESS, LOCK, RESUME}) {
            struct stat info {};
            ASSERT_EQ(lstat(path, &info), 0) << path;
            EXPECT_EQ(info.st_mode & 07777, path == LOCK ? 0600u : 0644u) << path;
        }
    }
    CleanVar();
}

// With standard output or standard error closed at start, the console's
// text goes nowhere: it never lands in the first file the program opens
// (the lock, the history, the progress file).
TEST(HostileVar, ClosedConsoleDescriptorsTakeNoFile) {
    const std::vector<e2e::Row> rows = e2e::FourRowsInTwoArrays();
    std::string damaged = e2e::Image(rows);
    damaged[20] = '\0'; // the reader's line on stderr, "Init HDD BP file Err" on stdout
    struct {
        const char *name;
        bool outClosed, errClosed;
        bool damagedImage;
    } const cases[] = {
        {"standard output", true, false, false},
        {"standard error", false, true, false},
        {"standard error, with a line for it", false, true, true},
        {"both, with lines for both", true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CleanVar();
        unlink("/var/lib/tolvane/history");
        ASSERT_TRUE(e2e::WriteImage(c.damagedImage ? damaged : e2e::Image(rows)));
        const std::string log = "/var/tmp/closed.log";
        const std::string flash = "/var/tmp/closed.flash";
        const std::string outPath = "/var/tmp/closed.out";
        const std::string errPath = "/var/tmp/closed.err";
        unlink(flash.c_str());
        ASSERT_TRUE(testproc::WriteFile("/var/tmp/closed.scenario", ""));
        int pid = testproc::Start({e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"},
                                  e2e::SimulatorEnv(log, "/var/tmp/closed.scenario", flash),
                                  c.outClosed ? testproc::CLOSED : outPath,
                                  c.errClosed ? testproc::CLOSED : errPath);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(testproc::Wait(pid), 0);
        EXPECT_EQ(Describe(LOCK), "file 0600 links 1: ");
        std::vector<std::string> history =
            e2e::Lines(testproc::ReadFile("/var/lib/tolvane/history"));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].rfind("{\"time\":\"", 0), 0u) << history[0];
        if (c.damagedImage) {
            EXPECT_NE(history[0].find("\"reason\":\"image\""), std::string::npos);
            EXPECT_EQ(Describe(PROGRESS), "(none)");
            continue;
        }
        if (!c.outClosed) {
            EXPECT_EQ(testproc::ReadFile(outPath), "....success\n");
        }
        e2e::Record record;
        ASSERT_TRUE(e2e::DecodeRecord(testproc::ReadFile(PROGRESS), &record));
        EXPECT_EQ(record, e2e::Flashing(100));
        std::string dump = testproc::ReadFile(flash);
        EXPECT_EQ(e2e::FlashRows(dump), e2e::ExpectedFlash(rows));
        EXPECT_EQ(e2e::DumpValue(dump, "in_bootloader"), 0);
    }
    CleanVar();
}

} // namespace
