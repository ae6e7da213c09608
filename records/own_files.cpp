// Opening the program's own files in /var. /var is writable by whoever
// uploads the image, and tolvane runs as root, so whatever stands at one of
// its paths may have been put there to make root write somewhere else: a
// symlink, a hard link to another file, a FIFO that never answers, a device.
// Every file of the program goes through these functions, so the rule is the
// same for all of them.
#include "records.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int CreateOwnFileAt(int directory, const char *name, int access, unsigned mode) {
    // O_EXCL alone would refuse a symlink too; O_NOFOLLOW says so outright.
    int fd = openat(directory, name,
                    access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    // The umask may have taken bits away; the program's files are readable
    // by every user whatever it was (the locks by none), and writable by no
    // one else.
    if (fchmod(fd, mode) != 0)
        return CloseWithError(fd, errno);
    return ClearNonBlocking(fd);
}

namespace {

// Each of the program's files is replaced whole by a rename, so a reader may
// open a name just as it is replaced: the file it got then has no name left.
// Opening the name again gets the new one; a few tries are plenty, as the
// program replaces a file a few times a second at most.
constexpr int OPEN_ATTEMPTS = 16;

// Root's files, and a reader's own: anything else another user put there.
bool OwnedByUs(const struct stat &info) {
    return info.st_uid == geteuid() || info.st_uid == 0;
}

int OpenOwnFileOnce(int directory, const char *name, int access, bool create, unsigned mode) {
    int fd = openat(directory, name, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        fd = CreateOwnFileAt(directory, name, access, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Made by someone else in between: take it as it is, by the rule.
        fd = openat(directory, name, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0)
        return CloseWithError(fd, errno);
    if (!S_ISREG(info.st_mode))
        return CloseWithError(fd, NotRegularFileError(info.st_mode));
    if (info.st_nlink == 0)
        return CloseWithError(fd, ESTALE);
    // A second name could be another file of the system's, linked here.
    if (info.st_nlink != 1)
        return CloseWithError(fd, EMLINK);
    if (!OwnedByUs(info))
        return CloseWithError(fd, EPERM);
    return ClearNonBlocking(fd);
}

} // namespace

int OpenOwnFileAt(int directory, const char *name, int access, bool create, unsigned mode) {
    int fd = -1;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        fd = OpenOwnFileOnce(directory, name, access, create, mode);
        if (fd >= 0 || errno != ESTALE)
            return fd;
    }
    return fd;
}

int OpenOwnFile(const char *path, int access, bool create, unsigned mode) {
    return OpenOwnFileAt(AT_FDCWD, path, access, create, mode);
}

int OpenRecordFile(const char *name, int access, bool create, unsigned mode) {
    int directory = RecordsDirectory();
    if (directory < 0)
        return -1;
    return OpenOwnFileAt(directory, name, access, create, mode);
}

int WriteAllTo(int fd, const void *bytes, size_t length) {
    const char *at = static_cast<const char *>(bytes);
    while (length > 0) {
        ssize_t written = write(fd, at, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        at += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

int SyncDirectory(int directory) {
    // The descriptor may be one that only locates (O_PATH); fsync needs one
    // that is open.
    int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = fsync(fd);
    int error = errno;
    close(fd);
    errno = error;
    return result == 0 ? 0 : -1;
}

int StartReplacementAt(int directory, const char *name, Replacement *replacement) {
    replacement->Directory = directory;
    replacement->Path = name;
    snprintf(replacement->Temporary, sizeof replacement->Temporary, "%s.new-%d", name,
             static_cast<int>(getpid()));
    // Left by an earlier process of the same number that was killed.
    unlinkat(directory, replacement->Temporary, 0);
    replacement->Fd = CreateOwnFileAt(directory, replacement->Temporary, O_WRONLY);
    return replacement->Fd;
}

int StartReplacement(const char *path, Replacement *replacement) {
    return StartReplacementAt(AT_FDCWD, path, replacement);
}

int FinishReplacement(Replacement *replacement, int written) {
    int result = written;
    if (result == 0 && fsync(replacement->Fd) != 0)
        result = -1;
    int error = errno;
    close(replacement->Fd);
    replacement->Fd = -1;
    if (result == 0 && renameat(replacement->Directory, replacement->Temporary,
                                replacement->Directory, replacement->Path) != 0) {
        error = errno;
        result = -1;
    }
    if (result != 0)
        unlinkat(replacement->Directory, replacement->Temporary, 0);
    errno = error;
    return result;
}

int RemoveOwnFileAt(int directory, const char *name) {
    // unlink removes a name, never what a symlink names, and never a
    // directory.
    if (unlinkat(directory, name, 0) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

int RemoveOwnFile(const char *path) {
    return RemoveOwnFileAt(AT_FDCWD, path);
}

void RemoveReplacementsLeftAt(int directory, const char *name) {
    char prefix[64];
    int prefixLength = snprintf(prefix, sizeof prefix, "%s.new-", name);
    if (prefixLength <= 0 || static_cast<size_t>(prefixLength) >= sizeof prefix)
        return;
    // A listing of its own: closedir closes the descriptor it reads.
    int listed = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return;
    DIR *listing = fdopendir(listed);
    if (listing == nullptr) {
        close(listed);
        return;
    }
    for (struct dirent *entry; (entry = readdir(listing)) != nullptr;) {
        if (strncmp(entry->d_name, prefix, static_cast<size_t>(prefixLength)) == 0)
            RemoveOwnFileAt(directory, entry->d_name);
    }
    closedir(listing);
}
