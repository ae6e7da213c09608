// The sandbox itself: every test program relies on a private, empty /var.
#include "sandbox.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <string>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(Sandbox, VarIsAFreshTmpfs) {
    struct statfs info {};
    ASSERT_EQ(statfs("/var", &info), 0);
    // The type of f_type differs between architectures, so the constant is cast to match it.
    EXPECT_EQ(info.f_type, static_cast<decltype(info.f_type)>(TMPFS_MAGIC));

    DIR *dir = opendir("/var");
    ASSERT_NE(dir, nullptr);
    std::string unexpected;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Apart from the two dot entries, these are the directories Enter makes; any other name
        // fails the test.
        if (name != "." && name != ".." && name != "tmp" && name != "run" && name != "lock" &&
            name != "lib")
            unexpected += name + " ";
    }
    closedir(dir);
    EXPECT_EQ(unexpected, "");
    EXPECT_STREQ(getenv("TOLV_SANDBOX"), "1");
}

TEST(Sandbox, ChildrenShareTheSandbox) {
    FILE *marker = fopen("/var/sandbox-marker", "w");
    ASSERT_NE(marker, nullptr);
    fclose(marker);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child answers through its exit status and leaves by _exit, so it never runs on into
    // GoogleTest's remaining tests.
    if (child == 0)
        _exit(access("/var/sandbox-marker", F_OK) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Removed so that VarIsAFreshTmpfs finds no extra entry when it runs later in the same
    // process.
    unlink("/var/sandbox-marker");
}
