// Checks on paths that only read: the image, which may be a symlink but
// must name a regular file, and the words for what stands at a path of the
// program's own. Kept apart from own_files.cpp so that a reader such as
// tolvane-check links nothing that writes or removes.
#include "flasher.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int NotRegularFileError(unsigned mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

int CloseWithError(int fd, int error) {
    close(fd);
    errno = error;
    return -1;
}

int ClearNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return CloseWithError(fd, errno);
    return fd;
}

size_t ReadAllFrom(int fd, void *buffer, size_t size, int *error) {
    uint8_t *at = static_cast<uint8_t *>(buffer);
    size_t length = 0;
    *error = 0;
    while (length < size) {
        ssize_t got = read(fd, at + length, size - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            *error = errno;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    return length;
}

int OpenImageFile(const char *path) {
    // Looked at before it is opened, so a device named by a symlink is not
    // even opened; and again after, in case the name was swapped between.
    struct stat info;
    if (stat(path, &info) != 0)
        return -1;
    if (!S_ISREG(info.st_mode)) {
        errno = NotRegularFileError(info.st_mode);
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &info) != 0)
        return CloseWithError(fd, errno);
    if (!S_ISREG(info.st_mode))
        return CloseWithError(fd, NotRegularFileError(info.st_mode));
    return ClearNonBlocking(fd);
}

bool OpenErrorMayPass(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR ||
           error == EAGAIN;
}

const char *OwnFileProblem(int error) {
    switch (error) {
    case ELOOP:
        return "it is a symbolic link";
    case EISDIR:
        return "it is a directory";
    case EINVAL:
        return "it is not a regular file";
    case EMLINK:
        return "it has more than one name (a hard link)";
    case ESTALE:
        return "it was replaced again each time it was opened";
    case EFBIG:
        return "it is too large to be a list of the program's";
    case EPERM:
        return "it belongs to another user";
    default:
        return strerror(error);
    }
}
