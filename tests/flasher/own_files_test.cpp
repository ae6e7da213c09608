// The program's files are replaced whole by a rename while other processes
// read them: a reader that opens the name just as it is replaced must get
// the old file or the new one, never an error.
#include "flasher.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(OwnFiles, ANameReplacedWhileItIsOpenedIsOpenedAgain) {
    char directory[] = "/tmp/own-files-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/record";
    const std::string next = path + ".new";
    std::atomic<bool> stop{false};
    std::atomic<int> replacements{0};
    auto replace = [&] {
        int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        if (fd >= 0 && rename(next.c_str(), path.c_str()) == 0)
            ++replacements;
    };
    replace();
    std::thread replacer([&] {
        while (!stop) {
            replace();
            usleep(20);
        }
    });
    int failures = 0;
    int lastError = 0;
    for (int i = 0; i < 20000; ++i) {
        int fd = OpenOwnFile(path.c_str(), O_RDONLY, false);
        if (fd >= 0) {
            close(fd);
        } else {
            ++failures;
            lastError = errno;
        }
    }
    stop = true;
    replacer.join();
    EXPECT_EQ(failures, 0) << strerror(lastError);
    EXPECT_GT(replacements.load(), 1);
    unlink(path.c_str());
    unlink(next.c_str());
    rmdir(directory);
}

} // namespace
