// The progress status file: record bytes, replacement under the lock, the
// exported lock functions and the lines printed on trouble.
#include "flasher.h"

#include "capture.h"
#include "process.h"
#include "wrapped_fcntl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Every fcntl call passes through here (wrapped_fcntl.h): the next
// failWriteLocks requests for a write lock (waiting or not) are refused
// with ENOLCK. While refuseTryErrno is not 0, every request to take a write
// lock without waiting fails with it.
// While refuseTriesUntilNs is not 0, a try for a write lock without waiting
// is refused (EAGAIN) until the monotonic clock reaches it, as a reader
// that lets go at that moment; grantedTries counts the tries let through.
int failWriteLocks = 0;
int refuseTryErrno = 0;
int refusedTries = 0; // write locks refused through refuseTryErrno or refuseTriesUntilNs
int64_t refuseTriesUntilNs = 0;
int grantedTries = 0;

int64_t MonotonicNs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int FcntlThroughTest(int (*real)(int, int, ...), int fd, int cmd, void *arg) {
    if (failWriteLocks > 0 && (cmd == F_SETLKW || cmd == F_SETLK) &&
        static_cast<flock *>(arg)->l_type == F_WRLCK) {
        --failWriteLocks;
        errno = ENOLCK;
        return -1;
    }
    if (refuseTryErrno != 0 && cmd == F_SETLK && static_cast<flock *>(arg)->l_type == F_WRLCK) {
        ++refusedTries;
        errno = refuseTryErrno;
        return -1;
    }
    if (refuseTriesUntilNs != 0 && cmd == F_SETLK && static_cast<flock *>(arg)->l_type == F_WRLCK) {
        if (MonotonicNs() < refuseTriesUntilNs) {
            ++refusedTries;
            errno = EAGAIN;
            return -1;
        }
        ++grantedTries;
    }
    return real(fd, cmd, arg);
}

namespace {

std::vector<uint8_t> ProgressBytes() {
    std::string content = testproc::ReadFile(PROGRESS_FILE_PATH);
    return std::vector<uint8_t>(content.begin(), content.end());
}

// The bytes a reader sees at the record's offsets, reserved bytes left out.
struct Expected {
    uint8_t state;
    uint8_t percent;
    std::string message; // the bytes of the field up to its first NUL, at most 60
    std::string detail;  // likewise, at most 30
    uint8_t errorCode[4];
};

void ExpectRecord(const std::vector<uint8_t> &bytes, const Expected &expected) {
    ASSERT_EQ(bytes.size(), 100u);
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[1], expected.state);
    EXPECT_EQ(bytes[2], expected.percent);
    std::string message(bytes.begin() + 3, bytes.begin() + 63);
    std::string detail(bytes.begin() + 63, bytes.begin() + 93);
    EXPECT_EQ(message.substr(0, message.find('\0')), expected.message);
    EXPECT_EQ(detail.substr(0, detail.find('\0')), expected.detail);
    // Padding after a short text is NUL up to the field's end.
    if (!expected.message.empty() && expected.message.size() < 60) {
        EXPECT_EQ(message.find_first_not_of('\0', expected.message.size()), std::string::npos);
    }
    if (!expected.detail.empty() && expected.detail.size() < 30) {
        EXPECT_EQ(detail.find_first_not_of('\0', expected.detail.size()), std::string::npos);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(bytes[96 + i], expected.errorCode[i]) << "error code byte " << i;
}

// What of tolvane stands in /var: a record made under another name and
// linked into place leaves nothing else behind.
std::vector<std::string> TolvaneFilesInVar() {
    std::vector<std::string> names;
    DIR *dir = opendir("/var");
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir))
        if (std::string(entry->d_name).rfind("tolvane", 0) == 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

TEST(ProgressRecord, BytesAtTheirOffsets) {
    const std::string sixty(60, 'M');
    const std::string sixtyOne = sixty + "X";
    const std::string fiftyNine(59, 'm');
    const std::string thirty(30, 'D');
    const std::string thirtyOne = thirty + "Y";
    struct Case {
        const char *name;
        int32_t state, percent;
        const char *message, *detail;
        int32_t errorCode;
        Expected expected;
    };
    const Case cases[] = {
        {"a flashing record",
         8,
         42,
         "Flashing...",
         "42% done         ",
         0,
         {8, 42, "Flashing...", "42% done         ", {0, 0, 0, 0}}},
        {"the failure record",
         10,
         255,
         "DoFullFlash failed",
         "Error...",
         4,
         {10, 255, "DoFullFlash failed", "Error...", {0x04, 0x00, 0x00, 0x00}}},
        {"60-byte message fills the field unterminated",
         8,
         0,
         sixty.c_str(),
         "d",
         0,
         {8, 0, sixty, "d", {0, 0, 0, 0}}},
        {"61-byte message is cut",
         8,
         0,
         sixtyOne.c_str(),
         "d",
         0,
         {8, 0, sixty, "d", {0, 0, 0, 0}}},
        {"59-byte message", 8, 0, fiftyNine.c_str(), "", 0, {8, 0, fiftyNine, "", {0, 0, 0, 0}}},
        {"30-byte detail fills its field",
         8,
         0,
         "m",
         thirty.c_str(),
         0,
         {8, 0, "m", thirty, {0, 0, 0, 0}}},
        {"31-byte detail is cut",
         8,
         0,
         "m",
         thirtyOne.c_str(),
         0,
         {8, 0, "m", thirty, {0, 0, 0, 0}}},
        {"null texts are stored empty", 8, 0, nullptr, nullptr, 0, {8, 0, "", "", {0, 0, 0, 0}}},
        {"low 8 bits of state and percent",
         266,
         356,
         "m",
         "d",
         0,
         {10, 100, "m", "d", {0, 0, 0, 0}}},
        {"negative error code little-endian",
         10,
         255,
         "m",
         "d",
         -2,
         {10, 255, "m", "d", {0xFE, 0xFF, 0xFF, 0xFF}}},
        {"wide error code little-endian",
         10,
         255,
         "m",
         "d",
         0x12344003,
         {10, 255, "m", "d", {0x03, 0x40, 0x34, 0x12}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(PROGRESS_FILE_PATH);
        capture::Output output = capture::Run(
            [&] { WriteProgress(c.state, c.percent, c.message, c.detail, c.errorCode); });
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, "");
        ExpectRecord(ProgressBytes(), c.expected);
    }
}

TEST(ProgressRecord, NullTextStoresZeroFirstByte) {
    WriteProgress(8, 1, "message", nullptr, 0);
    std::vector<uint8_t> bytes = ProgressBytes();
    ASSERT_EQ(bytes.size(), 100u);
    EXPECT_EQ(bytes[63], 0);
    WriteProgress(8, 1, nullptr, "detail", 0);
    bytes = ProgressBytes();
    ASSERT_EQ(bytes.size(), 100u);
    EXPECT_EQ(bytes[3], 0);
}

TEST(ProgressFile, EachCallLeavesOnlyItsRecord) {
    // An older, longer file: nothing of it survives the first report.
    ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, std::string(300, 'x')));
    WriteProgress(8, 0, "Flashing...", "0% done         ", 0);
    ExpectRecord(ProgressBytes(), {8, 0, "Flashing...", "0% done         ", {0, 0, 0, 0}});
    WriteProgress(10, 255, "DoFullFlash failed", "Error...", 4);
    ExpectRecord(ProgressBytes(), {10, 255, "DoFullFlash failed", "Error...", {4, 0, 0, 0}});
}

TEST(ProgressFile, CreatedWithTheDefaultPermissions) {
    unlink(PROGRESS_FILE_PATH);
    mode_t old = umask(022);
    WriteProgress(8, 0, "m", "d", 0);
    umask(old);
    struct stat info {};
    ASSERT_EQ(stat(PROGRESS_FILE_PATH, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // The file is made under another name and linked into place; nothing of
    // that stays behind.
    EXPECT_EQ(TolvaneFilesInVar(), std::vector<std::string>{"tolvane.progress"});
    ExpectRecord(ProgressBytes(), {8, 0, "m", "d", {0, 0, 0, 0}});
}

TEST(ProgressFile, UnopenableFileIsReportedWithoutLineEnd) {
    unlink(PROGRESS_FILE_PATH);
    ASSERT_EQ(mkdir(PROGRESS_FILE_PATH, 0755), 0);
    capture::Output output = capture::Run([] { WriteProgress(8, 0, "m", "d", 0); });
    rmdir(PROGRESS_FILE_PATH);
    EXPECT_EQ(output.out, std::string("Error opening status file:") + strerror(EISDIR));
    EXPECT_EQ(output.err, "");
}

// A write the system cuts short (here the file size limit) is reported, and
// the caller carries on.
TEST(ProgressFile, WriteErrorIsReported) {
    struct Case {
        const char *name;
        bool exists;
    };
    static const Case cases[] = {
        {"over an earlier record", true},
        {"into a new file", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(PROGRESS_FILE_PATH);
        if (c.exists) {
            ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, std::string(100, 'x')));
        }
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {50, 50};
            dup2(out[1], 1);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(2);
            WriteProgress(8, 0, "Flashing...", "0% done         ", 0);
            fflush(stdout);
            _exit(0);
        }
        close(out[1]);
        std::string printed;
        char buffer[256];
        ssize_t got;
        while ((got = read(out[0], buffer, sizeof buffer)) > 0)
            printed.append(buffer, static_cast<size_t>(got));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(printed, "Error while writing flash progress!!\n");
    }
}

// Another process holding the whole-file lock sees it as ours.
struct SeenLock {
    short type;
    off_t start, length;
    pid_t pid;
};

SeenLock LockSeenByAnotherProcess(const char *path) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path, O_RDWR);
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 0;
        SeenLock seen = {-1, 0, 0, 0};
        if (fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0)
            seen = {probe.l_type, probe.l_start, probe.l_len, probe.l_pid};
        ssize_t ignored = write(pipeFds[1], &seen, sizeof seen);
        (void)ignored;
        _exit(0);
    }
    SeenLock seen = {-1, 0, 0, 0};
    close(pipeFds[1]);
    ssize_t got = read(pipeFds[0], &seen, sizeof seen);
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof seen));
    return seen;
}

TEST(ProgressLock, ExportedFunctionsLockTheWholeFile) {
    ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, std::string(100, 'x')));
    int fd = open(PROGRESS_FILE_PATH, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock_write(fd), 0);
    SeenLock held = LockSeenByAnotherProcess(PROGRESS_FILE_PATH);
    EXPECT_EQ(held.type, F_WRLCK);
    EXPECT_EQ(held.start, 0);
    EXPECT_EQ(held.length, 0);
    EXPECT_EQ(held.pid, getpid());
    ASSERT_EQ(file_unlock(fd), 0);
    EXPECT_EQ(LockSeenByAnotherProcess(PROGRESS_FILE_PATH).type, F_UNLCK);
    close(fd);
}

TEST(ProgressLock, FailuresGiveMinusOneAndErrno) {
    ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, std::string(100, 'x')));
    int readOnly = open(PROGRESS_FILE_PATH, O_RDONLY);
    ASSERT_GE(readOnly, 0);
    struct Case {
        const char *name;
        int fd;
        int (*call)(int);
        int error;
    };
    const Case cases[] = {
        {"write lock on a read-only descriptor", readOnly, file_lock_write, EBADF},
        {"write lock on a closed descriptor", 987, file_lock_write, EBADF},
        {"unlock of a closed descriptor", 987, file_unlock, EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(c.fd), -1);
        EXPECT_EQ(errno, c.error);
    }
    close(readOnly);
}

// A lock that cannot be taken (here the kernel refuses it as a deadlock) is
// reported, and the record is written all the same.
TEST(ProgressLock, LockFailureStillWritesTheRecord) {
    const char *other = "/var/tmp/other.lock";
    ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, std::string(100, 'x')));
    ASSERT_TRUE(testproc::WriteFile(other, "x"));
    int otherFd = open(other, O_RDWR);
    ASSERT_GE(otherFd, 0);
    ASSERT_EQ(file_lock_write(otherFd), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // Holds the progress file, then waits for the file this process holds.
        int progressFd = open(PROGRESS_FILE_PATH, O_RDWR);
        int childOther = open(other, O_RDWR);
        if (progressFd < 0 || childOther < 0 || file_lock_write(progressFd) != 0)
            _exit(1);
        ssize_t ignored = write(ready[1], "r", 1);
        (void)ignored;
        _exit(file_lock_write(childOther) == 0 ? 0 : 2);
    }
    close(ready[1]);
    char flag = 0;
    ASSERT_EQ(read(ready[0], &flag, 1), 1);
    close(ready[0]);
    while (!testproc::IsBlockedOnALock(child))
        usleep(1000);

    capture::Output output =
        capture::Run([] { WriteProgress(10, 255, "DoFullFlash failed", "Error...", 4); });
    file_unlock(otherFd);
    close(otherFd);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(output.out, "Could not obtain lock\n");
    ExpectRecord(ProgressBytes(), {10, 255, "DoFullFlash failed", "Error...", {4, 0, 0, 0}});
}

// A refused lock is reported once for every record, also for the record that
// creates the file, and the record is written all the same.
TEST(ProgressLock, RefusedLockIsReportedForEveryRecord) {
    static const struct {
        const char *name;
        bool fileExists;
    } kCases[] = {
        {"the file exists", true},
        {"the record creates the file", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        unlink(PROGRESS_FILE_PATH);
        if (c.fileExists) {
            ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, std::string(100, 'x')));
        }
        failWriteLocks = 1;
        capture::Output output =
            capture::Run([] { WriteProgress(8, 50, "Flashing...", "50% done         ", 0); });
        EXPECT_EQ(failWriteLocks, 0) << "no write lock was asked for";
        failWriteLocks = 0;
        EXPECT_EQ(output.out, "Could not obtain lock\n");
        EXPECT_EQ(output.err, "");
        ExpectRecord(ProgressBytes(), {8, 50, "Flashing...", "50% done         ", {0, 0, 0, 0}});
        EXPECT_EQ(TolvaneFilesInVar(), std::vector<std::string>{"tolvane.progress"});
    }
}

// Runs body in a child prepared as an update process (the budget and the
// stop signals are the process's) and returns the numbers it said; empty
// when the child failed.
std::vector<int> SaidByAnUpdateProcess(size_t count,
                                       const std::function<std::vector<int>()> &body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        PrepareUpdateProcess();
        std::vector<int> said = body();
        said.resize(count);
        ssize_t bytes = static_cast<ssize_t>(count * sizeof(int));
        _exit(write(pipeFds[1], said.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 1);
    }
    close(pipeFds[1]);
    std::vector<int> said(count);
    ssize_t bytes = static_cast<ssize_t>(count * sizeof(int));
    bool read_whole =
        child > 0 && read(pipeFds[0], said.data(), static_cast<size_t>(bytes)) == bytes;
    close(pipeFds[0]);
    int status = -1;
    if (child > 0)
        waitpid(child, &status, 0);
    return read_whole && status == 0 ? said : std::vector<int>();
}

// Another holder refuses an update, and so does a lock that fails for a
// reason that a second update could slip through; only a file system
// without record locks lets it go on. The last case takes the lock for good.
// A reader of another user holds its lock for as long as it likes. The
// record's writer waits for it within a budget of about two seconds over
// the whole process, trying again every few milliseconds; once that is
// spent, a record tries once and is written without the lock; a pending
// stop signal ends the wait at once. In children, since the budget and a
// stop that was seen last for the process.
TEST(ProgressLock, AReadersLockIsWaitedForWithinABudgetAndNotPastAStop) {
    struct {
        const char *name;
        bool stopPending;
    } const cases[] = {{"no stop", false}, {"a stop pending", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(PROGRESS_FILE_PATH);
        ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, std::string(100, 'x')));
        std::vector<int> tries = SaidByAnUpdateProcess(2, [&] {
            if (c.stopPending)
                raise(SIGTERM); // blocked: pending
            refuseTryErrno = EAGAIN;
            std::vector<int> counts;
            for (int i = 0; i < 2; ++i) {
                refusedTries = 0;
                capture::Output output = capture::Run(
                    [] { WriteProgress(8, 50, "Flashing...", "50% done         ", 0); });
                counts.push_back(output.out == "Could not obtain lock\n" ? refusedTries : -1);
            }
            return counts;
        });
        ASSERT_EQ(tries.size(), 2u);
        if (c.stopPending) {
            EXPECT_EQ(tries[0], 1) << "the stop ends the wait at once";
        } else {
            // Every 5 ms for 2 s, give or take a busy machine's delays.
            EXPECT_GT(tries[0], 20);
            EXPECT_LE(tries[0], 401);
        }
        EXPECT_EQ(tries[1], 1) << "the budget is spent: one try, then the record";
        ExpectRecord(ProgressBytes(), {8, 50, "Flashing...", "50% done         ", {0, 0, 0, 0}});
    }
}

// A reader that lets go after a second, well within the budget: the
// writer waits for it and writes the record under the lock, saying
// nothing. The second is the writer's own clock, the one its budget runs
// on, so a busy machine cannot shorten it. In a child, for the budget.
TEST(ProgressLock, AReaderThatLetsGoWithinTheBudgetIsWaitedFor) {
    unlink(PROGRESS_FILE_PATH);
    ASSERT_TRUE(testproc::WriteFile(PROGRESS_FILE_PATH, std::string(100, 'x')));
    std::vector<int> said = SaidByAnUpdateProcess(3, [] {
        refuseTriesUntilNs = MonotonicNs() + 1000000000;
        capture::Output output =
            capture::Run([] { WriteProgress(8, 50, "Flashing...", "50% done         ", 0); });
        return std::vector<int>{output.out.empty() && output.err.empty() ? 1 : 0, refusedTries,
                                grantedTries};
    });
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[0], 1) << "the writer gave up on the lock";
    EXPECT_GT(said[1], 0) << "the reader's lock was met";
    EXPECT_EQ(said[2], 1) << "the record was written under the lock";
    ExpectRecord(ProgressBytes(), {8, 50, "Flashing...", "50% done         ", {0, 0, 0, 0}});
}

TEST(UpdateLock, OnlyAnotherHolderRefusesTheUpdate) {
    static const struct {
        const char *name;
        int error; // of the attempt to lock; 0: the real lock
        int32_t result;
    } kCases[] = {
        {"held elsewhere: EAGAIN", EAGAIN, UPDATE_LOCK_BUSY},
        {"held elsewhere: EACCES", EACCES, UPDATE_LOCK_BUSY},
        {"no lock support: ENOLCK", ENOLCK, UPDATE_LOCK_UNSUPPORTED},
        {"no lock support: EINVAL", EINVAL, UPDATE_LOCK_UNSUPPORTED},
        {"refused otherwise: EIO", EIO, UPDATE_LOCK_UNAVAILABLE},
        {"free", 0, UPDATE_LOCK_HELD},
    };
    unlink(UPDATE_LOCK_PATH);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        refuseTryErrno = c.error;
        EXPECT_EQ(TakeUpdateLock(), c.result);
        refuseTryErrno = 0;
    }
    EXPECT_EQ(TakeUpdateLock(), UPDATE_LOCK_HELD) << "kept for the life of the process";
}

} // namespace
