// The installed tree as a user of sarno meets it: the files, the pkg-config
// file and the CMake package, each used to build and run a C program against
// the preloaded driver stand-in.
#include "process.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stages two ways of consuming the installed library and requires the same text from both. One
// test checks that the files are laid out. The other two compile the same CLIENT_SOURCE, once with
// flags from pkg-config and once through a small generated CMake project, and hand the program to
// RunWithStandIn. Its output must equal this string byte for byte, so a change to what the client
// prints must be made here too.
const std::string kExpectedOutput = "awfcs=1 size=75\n"
                                    "ping=0\n"
                                    "temp=0 len=2 60fd\n"
                                    "rdpkgconfig=0 len=5 4002000030\n"
                                    "dib=0 len=8 0100000000001030\n";

// The preloaded library comes before libc in symbol lookup, so its definitions win. The staged
// library directory has to be named because the loader does not search it by default.
testproc::Result RunWithStandIn(const std::string &program) {
    std::string stage = testproc::StageDir();
    return testproc::Run({program},
                         {"LD_PRELOAD=" + stage + "/" TOLV_SIM_INSTALL_DIR "/libpeci-sim.so",
                          "LD_LIBRARY_PATH=" + stage + "/" TOLV_INSTALL_LIBDIR});
}

TEST(SarnoInstall, LaysOutTheLibraryForUsers) {
    static const char *const kFiles[] = {
        TOLV_INSTALL_LIBDIR "/libsarno.so.1.0.0",
        TOLV_INSTALL_LIBDIR "/libsarno.so.1",
        TOLV_INSTALL_LIBDIR "/libsarno.so",
        TOLV_INSTALL_LIBDIR "/libmorrit.so",
        TOLV_INSTALL_INCLUDEDIR "/sarno/peci.h",
        TOLV_INSTALL_LIBDIR "/pkgconfig/sarno.pc",
        TOLV_INSTALL_LIBDIR "/cmake/sarno/sarnoConfig.cmake",
        TOLV_INSTALL_LIBDIR "/cmake/sarno/sarnoConfigVersion.cmake",
        TOLV_SIM_INSTALL_DIR "/libpeci-sim.so",
    };
    // stat follows symbolic links, so a libsarno.so link whose target is absent fails just as a
    // missing file does.
    for (const char *file : kFiles) {
        struct stat info {};
        EXPECT_EQ(stat((testproc::StageDir() + "/" + file).c_str(), &info), 0) << file;
    }
    // Private headers stay in the source tree.
    struct stat info {};
    // Any stat failure satisfies this check; finding peci.h in the same directory above shows that
    // the directory itself is right.
    EXPECT_NE(
        stat((testproc::StageDir() + "/" TOLV_INSTALL_INCLUDEDIR "/sarno/peci_driver.h").c_str(),
             &info),
        0);
}

TEST(SarnoInstall, BuildsWithPkgConfig) {
    std::string stage = testproc::StageDir();
    std::string flags;
    // --define-prefix derives the prefix from where sarno.pc lies, so the flags point into the
    // stage and not at the configured prefix.
    ASSERT_EQ(testproc::RunHost("PKG_CONFIG_PATH=" + stage +
                                    "/" TOLV_INSTALL_LIBDIR
                                    "/pkgconfig pkg-config --define-prefix --cflags --libs sarno",
                                &flags),
              0)
        << flags;
    // empty() must be tested first, since back() on an empty string is undefined.
    while (!flags.empty() && flags.back() == '\n')
        flags.pop_back();
    std::string program = "/var/tmp/sarno-pc-client";
    std::string log;
    // The flags follow the source because a linker may drop a library named before the object that
    // needs it.
    ASSERT_EQ(testproc::RunHost(std::string(C_COMPILER) + " " + C_FLAGS +
                                    " -std=c11 -Wall -Wextra " WARNINGS_AS_ERRORS " " +
                                    CLIENT_SOURCE + " -o " + program + " " + flags,
                                &log),
              0)
        << log;
    testproc::Result run = RunWithStandIn(program);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, kExpectedOutput);
    unlink(program.c_str());
}

TEST(SarnoInstall, BuildsWithFindPackage) {
    std::string stage = testproc::StageDir();
    std::string project = "/var/tmp/sarno-find-package";
    ASSERT_EQ(testproc::RunHost("mkdir -p " + project), 0);
    // Asking for version 1 makes CMake consult sarnoConfigVersion.cmake as well. A relative
    // CLIENT_SOURCE would be looked up inside the generated project.
    ASSERT_TRUE(testproc::WriteFile(project + "/CMakeLists.txt",
                                    "cmake_minimum_required(VERSION 3.25)\n"
                                    "project(user C)\n"
                                    "find_package(sarno 1 REQUIRED)\n"
                                    "add_executable(client " CLIENT_SOURCE ")\n"
                                    "target_link_libraries(client PRIVATE sarno::sarno)\n"));
    std::string toolchain = TOOLCHAIN_FILE;
    // The single quotes keep several C flags together as one shell argument.
    std::string configure =
        std::string(CMAKE_COMMAND) + " -S " + project + " -B " + project +
        "/build -DCMAKE_PREFIX_PATH=" + stage +
        // A cross build searches packages in its sysroot only; a user
        // names the staged package outright.
        (toolchain.empty() ? ""
                           : " -Dsarno_DIR=" + stage + "/" TOLV_INSTALL_LIBDIR "/cmake/sarno") +
        " -DCMAKE_C_FLAGS='" + C_FLAGS + "'" +
        (toolchain.empty() ? "" : " -DCMAKE_TOOLCHAIN_FILE=" + toolchain);
    std::string log;
    ASSERT_EQ(testproc::RunHost(configure, &log), 0) << log;
    ASSERT_EQ(
        testproc::RunHost(std::string(CMAKE_COMMAND) + " --build " + project + "/build", &log), 0)
        << log;
    testproc::Result run = RunWithStandIn(project + "/build/client");
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, kExpectedOutput);
    testproc::RunHost("rm -rf " + project);
}

} // namespace
