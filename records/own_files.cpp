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

int CreateOwnFile(const char *path, int access, unsigned mode) {
    // O_EXCL alone would refuse a symlink too; O_NOFOLLOW says so outright.
    int fd = open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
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

int OpenOwnFileOnce(const char *path, int access, bool create, unsigned mode) {
    int fd = open(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        fd = CreateOwnFile(path, access, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Made by someone else in between: take it as it is, by the rule.
        fd = open(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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

// One directory of the records: made if missing, then checked as it stands.
int PrepareDirectory(const char *path) {
    if (mkdir(path, 0755) == 0) {
        // Past the umask, and the new name on disk before anything is in it.
        if (chmod(path, 0755) != 0 || SyncDirectoryOf(path) != 0)
            return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    struct stat info;
    if (lstat(path, &info) != 0)
        return -1;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (info.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

} // namespace

int PrepareRecordsDirectory(const char **problem) {
    static char text[160];
    *problem = nullptr;
    static const char *const directories[] = {RECORDS_PARENT, RECORDS_DIRECTORY};
    for (const char *path : directories) {
        if (PrepareDirectory(path) == 0)
            continue;
        int error = errno;
        const char *what = error == ENOTDIR  ? "it is not a directory (or a symbolic link)"
                           : error == EPERM  ? "it belongs to another user"
                           : error == EACCES ? "other users may write it"
                                             : strerror(error);
        snprintf(text, sizeof text, "%s: %s", path, what);
        *problem = text;
        errno = error;
        return -1;
    }
    return 0;
}

int OpenOwnFile(const char *path, int access, bool create, unsigned mode) {
    int fd = -1;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
        fd = OpenOwnFileOnce(path, access, create, mode);
        if (fd >= 0 || errno != ESTALE)
            return fd;
    }
    return fd;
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

namespace {

// The directory that holds path: what stands before its last slash, "/" for
// a name at the root, "." for a bare name. False when it does not fit.
bool DirectoryOf(const char *path, char *directory, size_t size) {
    const char *slash = strrchr(path, '/');
    size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
    if (length == 0) {
        snprintf(directory, size, "%s", slash != nullptr ? "/" : ".");
        return true;
    }
    if (length >= size)
        return false;
    memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

} // namespace

int SyncDirectoryOf(const char *path) {
    char directory[128];
    if (!DirectoryOf(path, directory, sizeof directory)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = fsync(fd);
    int error = errno;
    close(fd);
    errno = error;
    return result == 0 ? 0 : -1;
}

int StartReplacement(const char *path, Replacement *replacement) {
    replacement->Path = path;
    snprintf(replacement->Temporary, sizeof replacement->Temporary, "%s.new-%d", path,
             static_cast<int>(getpid()));
    // Left by an earlier process of the same number that was killed.
    unlink(replacement->Temporary);
    replacement->Fd = CreateOwnFile(replacement->Temporary, O_WRONLY);
    return replacement->Fd;
}

int FinishReplacement(Replacement *replacement, int written) {
    int result = written;
    if (result == 0 && fsync(replacement->Fd) != 0)
        result = -1;
    int error = errno;
    close(replacement->Fd);
    replacement->Fd = -1;
    if (result == 0 && rename(replacement->Temporary, replacement->Path) != 0) {
        error = errno;
        result = -1;
    }
    if (result != 0)
        unlink(replacement->Temporary);
    errno = error;
    return result;
}

int RemoveOwnFile(const char *path) {
    // unlink removes a name, never what a symlink names, and never a
    // directory.
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

void RemoveReplacementsLeft(const char *path) {
    char directory[96];
    if (!DirectoryOf(path, directory, sizeof directory))
        return;
    const char *slash = strrchr(path, '/');
    char prefix[64];
    int prefixLength =
        snprintf(prefix, sizeof prefix, "%s.new-", slash != nullptr ? slash + 1 : path);
    if (prefixLength <= 0 || static_cast<size_t>(prefixLength) >= sizeof prefix)
        return;
    DIR *listing = opendir(directory);
    if (listing == nullptr)
        return;
    for (struct dirent *entry; (entry = readdir(listing)) != nullptr;) {
        if (strncmp(entry->d_name, prefix, static_cast<size_t>(prefixLength)) != 0)
            continue;
        char name[160];
        int written = snprintf(name, sizeof name, "%s/%s", directory, entry->d_name);
        if (written > 0 && static_cast<size_t>(written) < sizeof name)
            RemoveOwnFile(name);
    }
    closedir(listing);
}
