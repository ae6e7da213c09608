// Checks on paths that only read: the image, which may be a symlink but
// must reach a regular file of a real file system that its uploader could
// read, and the words for what stands at a path of the program's own. Kept apart from own_files.cpp
// so that a reader such as tolvane-check links nothing that writes or removes.
#include "records.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

namespace {

// File systems whose files are no uploaded image, whatever they claim to be:
// reading them acts on the kernel or tells about it.
bool PseudoFileSystem(uint32_t type) {
    // 32-bit magics; the kernel reports them in an f_type of its own width.
    static const uint32_t pseudo[] = {
        0x9fa0,     // proc
        0x62656572, // sysfs
        0x64626720, // debugfs
        0x74726163, // tracefs
        0x73636673, // securityfs
        0x27e0eb,   // cgroup
        0x63677270, // cgroup2
        0xcafe4a11, // bpf
        0x6e736673, // nsfs
        0x1cd1,     // devpts
        0x42494e4d, // binfmt_misc
        0x50495045, // pipefs
        0x534f434b, // sockfs
        0x9fa2,     // usbdevfs
        0xde5e81e4, // efivarfs
        0x67596969, // rpc_pipefs
        0xf97cff8c, // selinuxfs
        0x5a3c69f0, // smackfs
        0x6165676c, // pstore
        0x73717368, // configfs
    };
    for (uint32_t magic : pseudo) {
        if (type == magic)
            return true;
    }
    return false;
}

// The file system identity of whoever owns the image's name (the link's
// owner where it is one), so the kernel decides through every link,
// directory and access list what that user could read. Root's own names
// are read as root.
struct Identity {
    bool switched;
    gid_t groups[NGROUPS_MAX];
    int groupCount;
};

bool TakeOwnersIdentity(uid_t uid, gid_t gid, Identity *saved) {
    saved->switched = false;
    // Only root reads for someone else; any other user reads as itself.
    if (uid == 0 || geteuid() != 0)
        return true;
    saved->groupCount = getgroups(NGROUPS_MAX, saved->groups);
    if (saved->groupCount < 0)
        return false;
    gid_t groups[NGROUPS_MAX];
    int count = NGROUPS_MAX;
    struct passwd *owner = getpwuid(uid);
    if (owner == nullptr || getgrouplist(owner->pw_name, gid, groups, &count) < 0) {
        groups[0] = gid;
        count = 1;
    }
    saved->switched = true;
    if (setgroups(static_cast<size_t>(count), groups) != 0)
        return false;
    setfsgid(gid);
    setfsuid(uid);
    // setfsuid tells nothing of failure; asking again returns the one in force.
    return static_cast<uid_t>(setfsuid(uid)) == uid && static_cast<gid_t>(setfsgid(gid)) == gid;
}

void RestoreIdentity(const Identity &saved) {
    if (!saved.switched)
        return;
    int error = errno;
    setfsuid(geteuid());
    setfsgid(getegid());
    if (saved.groupCount >= 0)
        setgroups(static_cast<size_t>(saved.groupCount), saved.groups);
    errno = error;
}

// The located file (O_PATH) checked, then that same file opened for reading
// through /proc with the identity in force, so the kernel asks the file's
// own permissions of whoever the reader stands for. Closes located.
int OpenLocated(int located) {
    struct stat info;
    struct statfs where;
    if (fstat(located, &info) != 0 || fstatfs(located, &where) != 0)
        return CloseWithError(located, errno);
    if (!S_ISREG(info.st_mode))
        return CloseWithError(located, NotRegularFileError(info.st_mode));
    if (PseudoFileSystem(static_cast<uint32_t>(where.f_type)))
        return CloseWithError(located, EINVAL);
    char reopen[40];
    snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", located);
    int fd = open(reopen, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No /proc: the file cannot be opened without its name again.
        int error = errno == ENOENT ? ENOSYS : errno;
        return CloseWithError(located, error);
    }
    struct stat opened;
    bool same = fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev &&
                opened.st_ino == info.st_ino && S_ISREG(opened.st_mode);
    close(located);
    if (!same)
        return CloseWithError(fd, EINVAL);
    return ClearNonBlocking(fd);
}

// A directory that no one but root may change: a name looked up in it stays
// what root put there.
bool OnlyRootMayWrite(int directory) {
    struct stat info;
    return fstat(directory, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Links of root's followed within one such target, at most: a loop ends.
constexpr int ROOTS_LINKS_MAX = 8;

// The target of a link of root's, from the link's directory: every
// directory on the way must be one that only root may write, or another
// user could put there what root then reads, and a link on the way (as
// /proc/self) is followed by the same rule only where it is root's. The
// target located (O_PATH), or -1 with errno (ENOENT: a target not to be
// trusted is no image).
int LocateRootsTarget(int linkDirectory, const char *target, int linksLeft) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", target);
    int at = path[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : openat(linkDirectory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0)
        return -1;
    char *save = nullptr;
    char *name = strtok_r(path, "/", &save);
    while (name != nullptr) {
        char *next = strtok_r(nullptr, "/", &save);
        struct stat info;
        if (!OnlyRootMayWrite(at))
            return CloseWithError(at, ENOENT);
        if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return CloseWithError(at, errno);
        int fd = -1;
        if (!S_ISLNK(info.st_mode)) {
            fd = openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        } else if (info.st_uid != 0 || linksLeft == 0) {
            errno = info.st_uid != 0 ? ENOENT : ELOOP;
        } else {
            // Read from a directory that only root may change: the link read
            // is the link looked at.
            char inner[PATH_MAX];
            ssize_t length = readlinkat(at, name, inner, sizeof inner - 1);
            if (length > 0) {
                inner[length] = '\0';
                fd = LocateRootsTarget(at, inner, linksLeft - 1);
            } else if (length == 0) {
                errno = ENOENT;
            }
        }
        int error = errno;
        close(at);
        if (fd < 0) {
            errno = error;
            return -1;
        }
        at = fd;
        if (next != nullptr && (fstat(at, &info) != 0 || !S_ISDIR(info.st_mode)))
            return CloseWithError(at, ENOTDIR);
        name = next;
    }
    return at;
}

} // namespace

int OpenImageFile(const char *path) {
    // One lookup of the name, without following it: what the name is, who
    // owns it and what a link names are all answered from that descriptor,
    // so no rename between a check and an open can change whose rights
    // apply. Never a FIFO, device or pseudo file: nothing is opened for
    // reading before the file reached has been looked at.
    char directoryPath[PATH_MAX];
    const char *slash = strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    if (slash == path)
        snprintf(directoryPath, sizeof directoryPath, "/");
    else if (slash != nullptr)
        snprintf(directoryPath, sizeof directoryPath, "%.*s", static_cast<int>(slash - path), path);
    else
        snprintf(directoryPath, sizeof directoryPath, ".");
    if (*base == '\0') {
        errno = EISDIR;
        return -1;
    }
    int directory = open(directoryPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return -1;
    int name = openat(directory, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (name < 0 || fstat(name, &info) != 0) {
        int error = errno;
        if (name >= 0)
            close(name);
        return CloseWithError(directory, error);
    }
    char target[PATH_MAX];
    ssize_t targetLength = 0;
    if (S_ISLNK(info.st_mode)) {
        // The link's own text, read from the descriptor of the link.
        targetLength = readlinkat(name, "", target, sizeof target - 1);
        if (targetLength <= 0) {
            int error = targetLength == 0 ? ENOENT : errno;
            close(name);
            return CloseWithError(directory, error);
        }
        target[targetLength] = '\0';
    }
    Identity saved;
    if (!TakeOwnersIdentity(info.st_uid, info.st_gid, &saved)) {
        // Reading as root would read for the owner what the owner may not;
        // the image may be fine, and stays.
        RestoreIdentity(saved);
        close(name);
        return CloseWithError(directory, EPERM);
    }
    int located = name;
    if (S_ISLNK(info.st_mode)) {
        close(name);
        // A user's link is followed as that user (the kernel's rules for
        // links in a shared directory are the user's then, too); root's
        // only through directories that only root may write.
        located = info.st_uid == 0 ? LocateRootsTarget(directory, target, ROOTS_LINKS_MAX)
                                   : openat(directory, target, O_PATH | O_CLOEXEC);
    }
    int fd = located < 0 ? -1 : OpenLocated(located);
    int error = errno;
    RestoreIdentity(saved);
    close(directory);
    errno = error;
    return fd;
}

bool ImageFileMissing(const char *path) {
    int fd = OpenImageFile(path);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return errno == ENOENT;
}

const char *ImageOpenProblem(int error) {
    if (error == EPERM)
        return "this process cannot take the identity of the file's owner to read it as the "
               "owner could (it lacks CAP_SETUID or CAP_SETGID)";
    return OwnFileProblem(error);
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
