// Whole-file advisory locks, and the one that lets a single update run at a
// time on this controller: every backplane's bootloader answers at the same
// address on the one bus, so two updates at once would interleave their
// packets and corrupt both.
#include "records.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

// Kept open for the life of the process: the kernel drops the lock when the
// holder exits or dies, so a crash never leaves a stale guard behind. It is
// never closed, since closing any descriptor of the file would drop it.
int heldLockFd = -1;

struct flock WholeFileLock(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end of the file, however far it grows
    return lock;
}

} // namespace

int SetWholeFileLock(int fd, short type, int command) {
    struct flock lock = WholeFileLock(type);
    return fcntl(fd, command, &lock);
}

namespace {

constexpr long LOCK_RETRY_NS = 5000000;

int64_t MonotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

int SetWholeFileLockWithin(int fd, short type, int64_t *budgetLeftNs, bool (*stopPending)(void)) {
    int64_t started = MonotonicNs();
    int result = 0;
    // Slept with nanosleep: the pause recorder in the tests shortens usleep.
    while (SetWholeFileLock(fd, type, F_SETLK) != 0) {
        result = -1;
        if (errno != EAGAIN && errno != EACCES)
            break;
        if (MonotonicNs() - started >= *budgetLeftNs || (stopPending != nullptr && stopPending())) {
            errno = EAGAIN;
            break;
        }
        struct timespec retry = {0, LOCK_RETRY_NS};
        nanosleep(&retry, nullptr);
        result = 0;
    }
    int savedErrno = errno;
    *budgetLeftNs -= MonotonicNs() - started;
    errno = savedErrno;
    return result;
}

bool WholeFileLockHeldElsewhere(int fd, short type, pid_t *holder) {
    struct flock lock = WholeFileLock(type);
    bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    if (holder != nullptr)
        *holder = held ? lock.l_pid : 0;
    return held;
}

namespace {

// The lock an earlier tolvane took in /var, kept while that file exists: an
// older tolvane still running holds it. That tolvane ran as root, made the
// file its own and holds a write lock, which only a process that may open
// the file for writing can take; a read lock, which any user may take on a
// world-readable file, is no update, and neither is any lock on a file of
// another user's.
int oldLockFd = -1;

bool OlderUpdateRunning() {
    if (oldLockFd >= 0)
        return false;
    int var = VarDirectory();
    int fd = var < 0 ? -1 : OpenOwnFileAt(var, OLD_UPDATE_LOCK_NAME, O_RDWR, false);
    if (fd < 0)
        return false;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_uid != 0) {
        close(fd);
        return false;
    }
    if (SetWholeFileLock(fd, F_WRLCK, F_SETLK) == 0) {
        oldLockFd = fd;
        return false;
    }
    struct flock lock = WholeFileLock(F_WRLCK);
    bool running = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
    close(fd);
    return running;
}

// "MAJ:MIN:INODE" as /proc/locks names a file.
bool LockedInProcLocks(const struct stat &file) {
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr)
        return false;
    char wanted[64];
    snprintf(wanted, sizeof wanted, " %02x:%02x:%llu ", major(file.st_dev), minor(file.st_dev),
             static_cast<unsigned long long>(file.st_ino));
    char line[256];
    bool locked = false;
    while (!locked && fgets(line, sizeof line, locks) != nullptr)
        locked = strstr(line, "POSIX") != nullptr && strstr(line, "WRITE") != nullptr &&
                 strstr(line, "->") == nullptr && strstr(line, wanted) != nullptr;
    fclose(locks);
    return locked;
}

} // namespace

int32_t TakeUpdateLock(void) {
    if (heldLockFd >= 0)
        return UPDATE_LOCK_HELD;
    const char *problem = nullptr;
    if (PrepareRecordsDirectory(&problem) != 0)
        return UPDATE_LOCK_UNAVAILABLE;
    // Made 0600 in a directory only root may write: no other user can open
    // it, so none can hold it.
    int fd = OpenRecordFile(UPDATE_LOCK_NAME, O_RDWR, true, PRIVATE_FILE_MODE);
    if (fd < 0)
        return UPDATE_LOCK_UNAVAILABLE;
    // The file's time tells readers when the running update started (a
    // progress record older than it is the previous run's), so it is set
    // before the lock makes the update visible. When another run takes the
    // lock in between, it started after this time too.
    if (!WholeFileLockHeldElsewhere(fd, F_WRLCK))
        futimens(fd, nullptr);
    if (SetWholeFileLock(fd, F_WRLCK, F_SETLK) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        if (error == EACCES || error == EAGAIN)
            return UPDATE_LOCK_BUSY;
        if (error == ENOLCK || error == EINVAL)
            return UPDATE_LOCK_UNSUPPORTED;
        return UPDATE_LOCK_UNAVAILABLE;
    }
    if (OlderUpdateRunning()) {
        close(fd);
        errno = EAGAIN;
        return UPDATE_LOCK_BUSY;
    }
    heldLockFd = fd;
    return UPDATE_LOCK_HELD;
}

bool UpdateRunning(struct timespec *started) {
    if (started != nullptr)
        *started = timespec{};
    // Any user may look; only root may open the file. The kernel's list of
    // locks tells who holds it without a lock of the reader's own.
    int directory = RecordsDirectory();
    struct stat file;
    if (directory < 0 || fstatat(directory, UPDATE_LOCK_NAME, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(file.st_mode))
        return false;
    bool running = LockedInProcLocks(file);
    if (!running) {
        int fd = OpenOwnFileAt(directory, UPDATE_LOCK_NAME, O_RDONLY, false);
        if (fd >= 0) {
            running = WholeFileLockHeldElsewhere(fd, F_WRLCK);
            close(fd);
        }
    }
    // The holder sets the time before it locks, so the time read after the
    // lock was seen is the running update's.
    struct stat now;
    if (running && started != nullptr &&
        fstatat(directory, UPDATE_LOCK_NAME, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_ino == file.st_ino && now.st_dev == file.st_dev)
        *started = now.st_mtim;
    return running;
}
