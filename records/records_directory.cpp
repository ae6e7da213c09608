// The records directory, looked up once per process. Another user who may
// write /var could otherwise rename /var/lib between two lookups of the same
// path, lock and all, and have root keep its records in a tree of the
// user's own, or follow a symlink from there into a directory that only
// root may enter. So the directory is opened from "/" one component at a
// time without following links, each component is checked as it was
// reached, and every record is opened relative to the descriptor that this
// lookup ended on.
#include "records.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int recordsFd = -1;
int varFd = -1;
// Whether the kept lookup made what was missing: a reader's lookup is done
// again by a writer, which may have to make the directories.
bool recordsMade = false;

char problemText[256];

// How a component may be writable: the records' own directories by root
// alone; /var also by others where the sticky bit keeps them from renaming
// root's names.
enum Rule { ROOTS_ALONE, STICKY_ALLOWED };

// The kernel shows the owner of a file from outside a user namespace (the
// root file system, to a test run by a normal user in a namespace of its
// own) as the overflow user; no process in the namespace can change such a
// directory, as none can be its owner.
bool OwnerOutsideNamespace(uid_t owner) {
    char map[64] = "";
    int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int error = 0;
    size_t length = ReadAllFrom(fd, map, sizeof map - 1, &error);
    close(fd);
    map[length] = '\0';
    unsigned inside = 0, outside = 0, count = 0;
    if (sscanf(map, "%u %u %u", &inside, &outside, &count) != 3 || count == 4294967295u)
        return false;
    char overflow[16] = "";
    fd = open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    length = ReadAllFrom(fd, overflow, sizeof overflow - 1, &error);
    close(fd);
    overflow[length] = '\0';
    unsigned overflowUid = 0;
    return sscanf(overflow, "%u", &overflowUid) == 1 && owner == overflowUid &&
           (owner < inside || owner - inside >= count);
}

int Problem(int error, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Problem(int error, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(problemText, sizeof problemText, format, arguments);
    va_end(arguments);
    errno = error;
    return -1;
}

// Checks a directory reached as fd, named path in the messages.
int CheckDirectory(int fd, const char *path, Rule rule, bool top) {
    struct stat info;
    if (fstat(fd, &info) != 0)
        return Problem(errno, "%s: %s", path, strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return Problem(ENOTDIR, "%s: it is not a directory", path);
    unsigned mode = info.st_mode & 07777;
    if (info.st_uid != 0 && !(top && OwnerOutsideNamespace(info.st_uid))) {
        if (rule == STICKY_ALLOWED)
            return Problem(EPERM, "%s belongs to another user (uid %u), not root", path,
                           static_cast<unsigned>(info.st_uid));
        // Made first by someone else (a /var on tmpfs, before the package
        // or the boot could make it): root's records must not live there.
        return Problem(EPERM,
                       "%s belongs to another user (uid %u), who may have made it first: remove "
                       "it (rm -r %s) and run tolvane again",
                       path, static_cast<unsigned>(info.st_uid), path);
    }
    bool writable = (mode & (S_IWGRP | S_IWOTH)) != 0;
    if (writable && !(rule == STICKY_ALLOWED && (mode & S_ISVTX) != 0)) {
        if (rule == STICKY_ALLOWED)
            return Problem(EACCES,
                           "%s may be written by others without the sticky bit (mode %04o), so "
                           "they could rename root's records away: make it sticky (chmod +t "
                           "%s), or writable by root alone (chmod go-w %s)",
                           path, mode, path, path);
        return Problem(EACCES, "other users may write %s (mode %04o): chmod go-w %s", path, mode,
                       path);
    }
    return 0;
}

// One component below parent, without following a link; made (0755) when
// missing and create is set. The descriptor (O_PATH), or -1.
int Step(int parent, const char *name, const char *path, bool create) {
    int fd = openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST)
            return Problem(errno, "%s: %s", path, strerror(errno));
        fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Past the umask, and the new name on disk before anything is in it.
        struct stat info;
        if (fd >= 0 && fstat(fd, &info) == 0 && info.st_uid == geteuid() &&
            (fchmod(fd, 0755) != 0 || SyncDirectory(parent) != 0)) {
            int error = errno;
            close(fd);
            return Problem(error, "%s: %s", path, strerror(error));
        }
    }
    if (fd >= 0)
        return fd;
    if (errno == ENOENT)
        return Problem(ENOENT, "%s does not exist", path);
    if (errno == ENOTDIR || errno == ELOOP)
        return Problem(ENOTDIR, "%s: it is not a directory (or a symbolic link)", path);
    return Problem(errno, "%s: %s", path, strerror(errno));
}

// A /var that is a symlink (a read-only root file system often has one):
// followed only as root's, in "/" (which only root may write), and only to
// a target whose every directory passes the checks, /var's own rule for
// the last. The target's directories are not followed if links themselves.
int FollowVar(int root, const char *path) {
    struct stat link;
    if (fstatat(root, "var", &link, AT_SYMLINK_NOFOLLOW) != 0)
        return Problem(errno, "%s: %s", path, strerror(errno));
    if (!S_ISLNK(link.st_mode))
        return Problem(ENOTDIR, "%s: it is not a directory", path);
    if (link.st_uid != 0)
        return Problem(EPERM, "%s is a symbolic link of another user's (uid %u), not root's", path,
                       static_cast<unsigned>(link.st_uid));
    char target[PATH_MAX];
    ssize_t length = readlinkat(root, "var", target, sizeof target - 1);
    if (length <= 0)
        return Problem(errno, "%s: %s", path, strerror(errno));
    target[length] = '\0';
    // Relative targets start where the link stands: "/".
    int at = openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0)
        return Problem(errno, "%s: %s", path, strerror(errno));
    char shown[PATH_MAX + 8];
    snprintf(shown, sizeof shown, "%s", target[0] == '/' ? "" : "/");
    size_t shownLength = strlen(shown);
    char *save = nullptr;
    char *name = strtok_r(target, "/", &save);
    if (name == nullptr) {
        close(at);
        return Problem(ENOTDIR, "%s: a symbolic link to \"/\"", path);
    }
    while (name != nullptr) {
        char *next = strtok_r(nullptr, "/", &save);
        shownLength += static_cast<size_t>(snprintf(shown + shownLength, sizeof shown - shownLength,
                                                    "%s%s", shownLength > 1 ? "/" : "", name));
        if (shownLength >= sizeof shown)
            shownLength = sizeof shown - 1;
        if (strcmp(name, "..") == 0 || strcmp(name, ".") == 0) {
            close(at);
            return Problem(ENOTDIR, "%s: its link's target names \"%s\"", path, name);
        }
        int fd = Step(at, name, shown, false);
        close(at);
        if (fd < 0)
            return -1;
        at = fd;
        if (CheckDirectory(at, shown, next == nullptr ? STICKY_ALLOWED : ROOTS_ALONE, false) != 0) {
            close(at);
            return -1;
        }
        name = next;
    }
    return at;
}

int LookUp(bool create) {
    int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return Problem(errno, "/: %s", strerror(errno));
    if (CheckDirectory(root, "/", ROOTS_ALONE, true) != 0)
        return CloseWithError(root, errno);
    int var = Step(root, "var", "/var", false);
    if (var < 0 && errno == ENOTDIR)
        var = FollowVar(root, "/var");
    else if (var >= 0 && CheckDirectory(var, "/var", STICKY_ALLOWED, false) != 0)
        var = CloseWithError(var, errno);
    close(root);
    if (var < 0)
        return -1;
    int lib = Step(var, "lib", RECORDS_PARENT, create);
    if (lib < 0 || CheckDirectory(lib, RECORDS_PARENT, ROOTS_ALONE, false) != 0) {
        int error = errno;
        if (lib >= 0)
            close(lib);
        return CloseWithError(var, error);
    }
    int records = Step(lib, "tolvane", RECORDS_DIRECTORY, create);
    int error = errno;
    close(lib);
    if (records < 0)
        return CloseWithError(var, error);
    if (CheckDirectory(records, RECORDS_DIRECTORY, ROOTS_ALONE, false) != 0) {
        error = errno;
        close(records);
        return CloseWithError(var, error);
    }
    if (recordsFd >= 0)
        close(recordsFd);
    if (varFd >= 0)
        close(varFd);
    recordsFd = records;
    varFd = var;
    recordsMade = create;
    return 0;
}

int Keep(bool create, const char **problem) {
    *problem = nullptr;
    if (recordsFd >= 0 && (recordsMade || !create))
        return 0;
    problemText[0] = '\0';
    if (LookUp(create) == 0)
        return 0;
    int error = errno;
    // A directory no run has made yet is no problem to a reader.
    if (create || error != ENOENT)
        *problem = problemText;
    errno = error;
    return -1;
}

} // namespace

int PrepareRecordsDirectory(const char **problem) {
    return Keep(true, problem);
}

int FindRecordsDirectory(const char **problem) {
    return Keep(false, problem);
}

int RecordsDirectory(void) {
    const char *problem = nullptr;
    if (recordsFd < 0 && FindRecordsDirectory(&problem) != 0)
        return -1;
    return recordsFd;
}

int VarDirectory(void) {
    return RecordsDirectory() >= 0 ? varFd : -1;
}
