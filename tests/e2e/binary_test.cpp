// The shipped binaries as installed: tolvane offers only the two lock
// functions to code loaded into it, and both binaries need nothing at run
// time beyond libc (and halvet).
#include "e2e.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

// Defined dynamic symbols that are functions (types T, t, W, i).
std::set<std::string> ExportedFunctions(const std::string &path) {
    return testproc::DefinedDynamicSymbols(TOLV_NM, path, "TtWi");
}

std::set<std::string> Needed(const std::string &path) {
    std::vector<std::string> needed = testproc::NeededLibraries(TOLV_READELF, path);
    return std::set<std::string>(needed.begin(), needed.end());
}

const std::set<std::string> START_UP = {"_start", "_init", "_fini"};

std::set<std::string> WithoutStartUp(std::set<std::string> names) {
    for (const std::string &name : START_UP)
        names.erase(name);
    return names;
}

TEST(ShippedBinaries, TolvaneExportsOnlyTheLockFunctions) {
    EXPECT_EQ(WithoutStartUp(ExportedFunctions(e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"))),
              (std::set<std::string>{"file_lock_write", "file_unlock"}));
}

TEST(ShippedBinaries, HalvetExportsItsTwoFunctions) {
    EXPECT_EQ(WithoutStartUp(ExportedFunctions(e2e::Stage(TOLV_INSTALL_LIBDIR "/libhalvet.so"))),
              (std::set<std::string>{"i2c_master_read", "i2c_master_write"}));
}

TEST(ShippedBinaries, RunTimeNeedsOnlyLibcAndHalvet) {
    if (TOLV_SANITIZE)
        GTEST_SKIP() << "the sanitizer runtimes are linked in";
    EXPECT_EQ(Needed(e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane")),
              (std::set<std::string>{"libc.so.6", "libhalvet.so"}));
    EXPECT_EQ(Needed(e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status")),
              std::set<std::string>{"libc.so.6"});
    EXPECT_EQ(Needed(e2e::Stage(TOLV_INSTALL_LIBDIR "/libhalvet.so")),
              std::set<std::string>{"libc.so.6"});
}

// An install carries no run path: the programs find their libraries where
// the system's loader looks, wherever the tree was installed.
TEST(ShippedBinaries, CarryNoRunPath) {
    static const char *const binaries[] = {
        TOLV_INSTALL_SBINDIR "/tolvane",      TOLV_INSTALL_BINDIR "/tolvane-status",
        TOLV_INSTALL_BINDIR "/tolvane-check", TOLV_INSTALL_BINDIR "/peci",
        TOLV_INSTALL_LIBDIR "/libsarno.so.1", TOLV_INSTALL_LIBDIR "/libhalvet.so",
        TOLV_INSTALL_LIBDIR "/libmorrit.so",
    };
    for (const char *binary : binaries) {
        SCOPED_TRACE(binary);
        std::string dynamic;
        ASSERT_EQ(
            testproc::RunHost(std::string(TOLV_READELF) + " -d " + e2e::Stage(binary), &dynamic), 0)
            << dynamic;
        ASSERT_NE(dynamic.find("Dynamic section"), std::string::npos) << dynamic;
        EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
        EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
    }
}

} // namespace

namespace {

// Every command answers --version with its name and the project's one
// version, and --help with its usage, exit status 0 and nothing on stderr.
TEST(ShippedBinaries, EveryCommandTellsItsVersionAndUsage) {
    struct Program {
        const char *name;
        const char *path;
    };
    static const Program programs[] = {
        {"tolvane", TOLV_INSTALL_SBINDIR "/tolvane"},
        {"tolvane-status", TOLV_INSTALL_BINDIR "/tolvane-status"},
        {"tolvane-check", TOLV_INSTALL_BINDIR "/tolvane-check"},
        {"peci", TOLV_INSTALL_BINDIR "/peci"},
        {"bpimage", TOLV_SIM_INSTALL_DIR "/bpimage"},
    };
    for (const Program &program : programs) {
        SCOPED_TRACE(program.name);
        const std::string path = e2e::Stage(program.path);
        testproc::Result version = testproc::Run({path, "--version"});
        EXPECT_EQ(version.exit_status, 0);
        EXPECT_EQ(version.out, std::string(program.name) + " " TOLV_PROJECT_VERSION "\n");
        EXPECT_EQ(version.err, "");
        testproc::Result help = testproc::Run({path, "--help"});
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_NE(help.out.find("usage"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
}

} // namespace
