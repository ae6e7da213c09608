// The shipped binaries as installed: tolvane offers only the two lock
// functions to code loaded into it, and both binaries need nothing at run
// time beyond libc (and halvet).
#include "e2e.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace {

// Runs a host tool (not through the target's emulator) and returns its output.
std::string Host(const std::string &command) {
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    pclose(pipe);
    return output;
}

// Defined dynamic symbols that are functions (types T, t, W, i).
std::set<std::string> ExportedFunctions(const std::string &path) {
    std::set<std::string> names;
    std::istringstream lines(Host(std::string(TOLV_NM) + " -D --defined-only " + path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string address, type, name;
        if (!(words >> address >> type >> name))
            continue;
        if (type == "T" || type == "t" || type == "W" || type == "i")
            names.insert(name);
    }
    return names;
}

std::set<std::string> Needed(const std::string &path) {
    std::set<std::string> needed;
    std::istringstream lines(Host(std::string(TOLV_READELF) + " -d " + path));
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find("(NEEDED)");
        if (at == std::string::npos)
            continue;
        size_t open = line.find('[', at), close = line.find(']', at);
        needed.insert(line.substr(open + 1, close - open - 1));
    }
    return needed;
}

const std::set<std::string> START_UP = {"_start", "_init", "_fini"};

std::set<std::string> WithoutStartUp(std::set<std::string> names) {
    for (const std::string &name : START_UP)
        names.erase(name);
    return names;
}

TEST(ShippedBinaries, TolvaneExportsOnlyTheLockFunctions) {
    EXPECT_EQ(WithoutStartUp(ExportedFunctions(e2e::Stage("bin/tolvane"))),
              (std::set<std::string>{"file_lock_write", "file_unlock"}));
}

TEST(ShippedBinaries, HalvetExportsItsTwoFunctions) {
    EXPECT_EQ(WithoutStartUp(ExportedFunctions(e2e::Stage("lib/libhalvet.so"))),
              (std::set<std::string>{"i2c_master_read", "i2c_master_write"}));
}

TEST(ShippedBinaries, RunTimeNeedsOnlyLibcAndHalvet) {
    if (TOLV_SANITIZE)
        GTEST_SKIP() << "the sanitizer runtimes are linked in";
    EXPECT_EQ(Needed(e2e::Stage("bin/tolvane")),
              (std::set<std::string>{"libc.so.6", "libhalvet.so"}));
    EXPECT_EQ(Needed(e2e::Stage("bin/tolvane-status")), std::set<std::string>{"libc.so.6"});
    EXPECT_EQ(Needed(e2e::Stage("lib/libhalvet.so")), std::set<std::string>{"libc.so.6"});
}

} // namespace
