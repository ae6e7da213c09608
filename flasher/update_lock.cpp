// Whole-file advisory locks, and the one that lets a single update run at a
// time on this controller: every backplane's bootloader answers at the same
// address on the one bus, so two updates at once would interleave their
// packets and corrupt both.
#include "flasher.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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

bool WholeFileLockHeldElsewhere(int fd, short type) {
    struct flock lock = WholeFileLock(type);
    return fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

int32_t TakeUpdateLock(void) {
    if (heldLockFd >= 0)
        return UPDATE_LOCK_HELD;
    int fd = OpenOwnFile(UPDATE_LOCK_PATH, O_RDWR, true);
    if (fd < 0)
        return UPDATE_LOCK_UNAVAILABLE;
    if (SetWholeFileLock(fd, F_WRLCK, F_SETLK) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        if (error == EACCES || error == EAGAIN)
            return UPDATE_LOCK_BUSY;
        // A file system without record locks: no second update can be kept
        // out, but refusing would leave such a controller without updates.
        if (error == ENOLCK || error == EINVAL)
            return UPDATE_LOCK_UNSUPPORTED;
        return UPDATE_LOCK_UNAVAILABLE;
    }
    // The file's time tells readers when the running update started: a
    // progress record older than it is the previous run's.
    futimens(fd, nullptr);
    heldLockFd = fd;
    return UPDATE_LOCK_HELD;
}

bool UpdateRunning(struct timespec *started) {
    int fd = OpenOwnFile(UPDATE_LOCK_PATH, O_RDONLY, false);
    if (fd < 0)
        return false;
    bool running = WholeFileLockHeldElsewhere(fd, F_WRLCK);
    struct stat info;
    if (started != nullptr)
        *started = running && fstat(fd, &info) == 0 ? info.st_mtim : timespec{};
    close(fd);
    return running;
}
