// The records as the kernel may serve them: a read that returns less than
// asked before the end (a signal, a pipe, a network file system), and the
// order of the resume list's new name and its directory's sync, which
// decides whether a controller that loses power right after the wake-up
// still finds the entry.
#include "process.h"
#include "records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Linked with --wrap=read,fsync,rename,renameat,unlink,unlinkat: reads give
// at most shortReads bytes while it is set, and every change of a name and
// every sync is logged in order, names by their last component.
static size_t shortReads = 0;
static std::vector<std::string> *calls = nullptr;

namespace {

std::string LastComponent(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void Log(const std::string &call) {
    if (calls != nullptr)
        calls->push_back(call);
}

} // namespace

extern "C" ssize_t __real_read(int fd, void *buffer, size_t count);
extern "C" ssize_t __wrap_read(int fd, void *buffer, size_t count) {
    if (shortReads != 0 && count > shortReads)
        count = shortReads;
    return __real_read(fd, buffer, count);
}

extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        char link[64];
        char target[256] = {};
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t length = readlink(link, target, sizeof target - 1);
        Log("sync directory " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0));
    } else {
        Log("sync file");
    }
    return __real_fsync(fd);
}

extern "C" int __real_rename(const char *from, const char *to);
extern "C" int __wrap_rename(const char *from, const char *to) {
    int result = __real_rename(from, to);
    Log("name " + LastComponent(to));
    return result;
}

extern "C" int __real_renameat(int fromDirectory, const char *from, int toDirectory,
                               const char *to);
extern "C" int __wrap_renameat(int fromDirectory, const char *from, int toDirectory,
                               const char *to) {
    int result = __real_renameat(fromDirectory, from, toDirectory, to);
    Log("name " + LastComponent(to));
    return result;
}

extern "C" int __real_unlink(const char *path);
extern "C" int __wrap_unlink(const char *path) {
    int result = __real_unlink(path);
    Log("remove " + LastComponent(path));
    return result;
}

extern "C" int __real_unlinkat(int directory, const char *path, int flags);
extern "C" int __wrap_unlinkat(int directory, const char *path, int flags) {
    int result = __real_unlinkat(directory, path, flags);
    Log("remove " + LastComponent(path));
    return result;
}

namespace {

const char *const LIST = "tolvane-resume 1\n/dev/i2c5 0x50\n/dev/i2c6 0x51\nend\n";

// Reads that come back short, however short, still read the whole file:
// ReadAllFrom itself, and the resume list and the history that use it.
TEST(Durability, ShortReadsStillReadTheWholeFile) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/whole.txt", text));
    for (size_t most : {static_cast<size_t>(1), static_cast<size_t>(7), text.size() - 1}) {
        SCOPED_TRACE("reads of at most " + std::to_string(most) + " bytes");
        int fd = open("/var/tmp/whole.txt", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<char> buffer(text.size() + 10);
        int error = -1;
        shortReads = most;
        size_t got = ReadAllFrom(fd, buffer.data(), buffer.size(), &error);
        shortReads = 0;
        close(fd);
        EXPECT_EQ(error, 0);
        ASSERT_EQ(got, text.size());
        EXPECT_EQ(std::string(buffer.data(), got), text);

        const char *problem = nullptr;
        ASSERT_EQ(PrepareRecordsDirectory(&problem), 0) << problem;
        ASSERT_TRUE(testproc::WriteFile(RESUME_FILE_PATH, LIST));
        ResumeList list{};
        shortReads = most;
        ReadResumeList(&list);
        shortReads = 0;
        EXPECT_EQ(list.Count, 2);
    }
}

// Every change of the resume list's name is followed by a sync of its
// directory before the caller goes on: the note before a wake-up, a list
// rewritten or emptied, and a list put back as the run found it.
TEST(Durability, TheResumeListsDirectoryIsSyncedAfterEachChange) {
    struct Case {
        const char *name;
        const char *before; // the list before; null: none
        void (*change)();
    };
    static const Case cases[] = {
        {"noted before a wake-up", nullptr,
         [] {
             const char *problem = nullptr;
             ResumeSnapshot before;
             EXPECT_EQ(NoteBackplaneWaking("/dev/i2c5", 0x50, &before, &problem), RESUME_RECORDED);
         }},
        {"rewritten without a backplane", LIST, [] { ForgetBackplane("/dev/i2c5", 0x50); }},
        {"emptied", "tolvane-resume 1\n/dev/i2c5 0x50\nend\n",
         [] { ForgetBackplane("/dev/i2c5", 0x50); }},
        {"put back as it was", "tolvane-resume 2\nof a newer version\n",
         [] {
             const char *problem = nullptr;
             ResumeSnapshot before;
             EXPECT_EQ(NoteBackplaneWaking("/dev/i2c5", 0x50, &before, &problem), RESUME_RECORDED);
             RestoreResumeFile(&before);
         }},
    };
    const std::string list = LastComponent(RESUME_FILE_PATH);
    const std::string directory = "sync directory " + std::string(RECORDS_DIRECTORY);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *problem = nullptr;
        ASSERT_EQ(PrepareRecordsDirectory(&problem), 0) << problem;
        unlink(RESUME_FILE_PATH);
        if (c.before != nullptr) {
            ASSERT_TRUE(testproc::WriteFile(RESUME_FILE_PATH, c.before));
        }
        std::vector<std::string> log;
        calls = &log;
        c.change();
        calls = nullptr;
        // The last change of the list's name, and a sync of the directory
        // after it.
        int changed = -1;
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i] == "name " + list || log[i] == "remove " + list)
                changed = static_cast<int>(i);
        }
        ASSERT_GE(changed, 0) << testing::PrintToString(log);
        bool synced = false;
        for (size_t i = static_cast<size_t>(changed) + 1; i < log.size(); ++i)
            synced = synced || log[i] == directory;
        EXPECT_TRUE(synced) << testing::PrintToString(log);
    }
}

} // namespace
