// The program's files are replaced whole by a rename while other processes
// read them. A reader that opens a name just as it is replaced holds a file
// with no name left: it must open the name again and get the new file, and
// give up with ESTALE, without a leaked descriptor, if that never ends.
#include "records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// This program is linked with -Wl,--wrap=fstat,--wrap=fstat64: between an
// open and its fstat, the next replaceBeforeFstat calls put a new file at
// replacedPath (or remove it, with removeInstead), as a rename or unlink by
// another process would at that moment.
static int replaceBeforeFstat = 0;
static bool removeInstead = false;
static std::string replacedPath;

static void ActBeforeFstat() {
    if (replaceBeforeFstat <= 0)
        return;
    --replaceBeforeFstat;
    if (removeInstead) {
        unlink(replacedPath.c_str());
        return;
    }
    std::string next = replacedPath + ".new";
    int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
        rename(next.c_str(), replacedPath.c_str());
    }
}

extern "C" int __real_fstat(int fd, struct stat *info);
extern "C" int __wrap_fstat(int fd, struct stat *info) {
    ActBeforeFstat();
    return __real_fstat(fd, info);
}
extern "C" int __real_fstat64(int fd, struct stat64 *info);
extern "C" int __wrap_fstat64(int fd, struct stat64 *info) {
    ActBeforeFstat();
    return __real_fstat64(fd, info);
}

namespace {

ino_t InodeOf(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

ino_t InodeOfFd(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// The lowest free descriptor: the same before and after when none leaked.
int NextFreeDescriptor() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

TEST(OwnFiles, ANameReplacedOrRemovedWhileItIsOpened) {
    char directory[] = "/tmp/own-files-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    replacedPath = std::string(directory) + "/record";
    struct Case {
        const char *name;
        int replacements;
        bool remove;
        bool create;
        int error; // 0: opened, and it is the file now at the name
    };
    const Case cases[] = {
        {"replaced once", 1, false, false, 0},
        {"replaced three times in a row", 3, false, false, 0},
        {"replaced on every try", 1000, false, false, ESTALE},
        {"replaced on every try, to create", 1000, false, true, ESTALE},
        {"removed", 1, true, false, ENOENT},
        {"removed, to create", 1, true, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open(replacedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        int freeBefore = NextFreeDescriptor();
        replaceBeforeFstat = c.replacements;
        removeInstead = c.remove;
        fd = OpenOwnFile(replacedPath.c_str(), O_RDONLY, c.create);
        int error = errno;
        replaceBeforeFstat = 0;
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << strerror(error);
            EXPECT_EQ(InodeOfFd(fd), InodeOf(replacedPath));
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(error, c.error) << strerror(error);
        }
        EXPECT_EQ(NextFreeDescriptor(), freeBefore);
    }
    unlink(replacedPath.c_str());
    unlink((replacedPath + ".new").c_str());
    rmdir(directory);
}

} // namespace
