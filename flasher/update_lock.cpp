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

constexpr mode_t LOCK_FILE_MODE = 0644;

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
    int fd = open(UPDATE_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  LOCK_FILE_MODE);
    if (fd < 0)
        return UPDATE_LOCK_UNAVAILABLE;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return UPDATE_LOCK_UNAVAILABLE;
    }
    // Readable by everyone whatever the umask, so that readers of other users
    // can tell that an update runs; the file holds nothing.
    fchmod(fd, LOCK_FILE_MODE);
    if (SetWholeFileLock(fd, F_WRLCK, F_SETLK) != 0) {
        int error = errno;
        close(fd);
        return error == EACCES || error == EAGAIN ? UPDATE_LOCK_BUSY : UPDATE_LOCK_UNAVAILABLE;
    }
    heldLockFd = fd;
    return UPDATE_LOCK_HELD;
}

bool UpdateRunning(void) {
    int fd = open(UPDATE_LOCK_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool running = WholeFileLockHeldElsewhere(fd, F_WRLCK);
    close(fd);
    return running;
}
