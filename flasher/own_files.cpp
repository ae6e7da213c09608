// Opening the program's own files in /var. /var is writable by whoever
// uploads the image, and tolvane runs as root, so whatever stands at one of
// its paths may have been put there to make root write somewhere else: a
// symlink, a hard link to another file, a FIFO that never answers, a device.
// Every file of the program goes through these functions, so the rule is the
// same for all of them.
#include "flasher.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int OWN_FILE_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

} // namespace

int CreateOwnFile(const char *path, int access) {
    int fd = open(path, access | O_CREAT | O_EXCL | OWN_FILE_FLAGS, OWN_FILE_MODE);
    if (fd < 0)
        return -1;
    // The umask may have taken bits away; the program's files are readable
    // by every user whatever it was, and writable by no one else.
    if (fchmod(fd, OWN_FILE_MODE) != 0)
        return CloseWithError(fd, errno);
    return ClearNonBlocking(fd);
}

int OpenOwnFile(const char *path, int access, bool create) {
    int fd = open(path, access | OWN_FILE_FLAGS);
    if (fd < 0 && errno == ENOENT && create) {
        fd = CreateOwnFile(path, access);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Made by someone else in between: take it as it is, by the rule.
        fd = open(path, access | OWN_FILE_FLAGS);
    }
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0)
        return CloseWithError(fd, errno);
    if (!S_ISREG(info.st_mode))
        return CloseWithError(fd, NotRegularFileError(info.st_mode));
    // A second name could be another file of the system's, linked here.
    if (info.st_nlink != 1)
        return CloseWithError(fd, EMLINK);
    return ClearNonBlocking(fd);
}

int RemoveOwnFile(const char *path) {
    // unlink removes a name, never what a symlink names, and never a
    // directory.
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return 0;
}
