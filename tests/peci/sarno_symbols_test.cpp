// The binary interface of libsarno.so.1 as the dynamic linker sees it.
#include "process.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Capture(const std::string &command) {
    std::string output;
    testproc::RunHost(command, &output);
    return output;
}

// name@@VERSION of every defined dynamic symbol, by nm's type letter.
std::set<std::string> DefinedSymbols(const char *library, const char *type) {
    return testproc::DefinedDynamicSymbols(TOOL_NM, library, type);
}

std::set<std::string> Needed(const char *library) {
    std::vector<std::string> needed = testproc::NeededLibraries(TOOL_READELF, library);
    return std::set<std::string>(needed.begin(), needed.end());
}

std::string Joined(const std::set<std::string> &names) {
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    return text;
}

TEST(SarnoBinary, ExportsExactlyTheThirteenFunctions) {
    static const char *const kExports[] = {
        "peci_cmd_enable_awfcs",     "peci_cmd_ping",
        "peci_cmd_read_temp",        "peci_cmd_get_dib",
        "peci_cmd_rdpkgconfig",      "peci_cmd_wrpkgconfig",
        "peci_cmd_rdiamsr",          "peci_cmd_wriamsr",
        "peci_cmd_rdpciconfig",      "peci_cmd_wrpciconfig",
        "peci_cmd_rdpciconfiglocal", "peci_cmd_wrpciconfiglocal",
        "peci_generic_cmd",
    };
    std::set<std::string> expected;
    for (const char *name : kExports)
        expected.insert(std::string(name) + "@@SARNO_1");
    EXPECT_EQ(Joined(DefinedSymbols(SARNO_LIBRARY, "T")), Joined(expected));
    // Nothing else is defined but the version node itself: no data, no
    // weak or C++ symbols, and the internal transfer and FCS stay hidden.
    for (const char *type : {"D", "B", "R", "W", "V", "u", "i"})
        EXPECT_EQ(Joined(DefinedSymbols(SARNO_LIBRARY, type)), "") << "type " << type;
    // The version node: GNU nm lists it as SARNO_1, llvm-nm as SARNO_1@@SARNO_1.
    std::string node = Joined(DefinedSymbols(SARNO_LIBRARY, "A"));
    EXPECT_TRUE(node == "SARNO_1\n" || node == "SARNO_1@@SARNO_1\n") << node;
}

// Base names (without @VERSION) of the dynamic symbols the library takes
// from elsewhere.
std::set<std::string> UndefinedSymbols(const char *library) {
    std::set<std::string> names;
    std::istringstream lines(Capture(std::string(TOOL_NM) + " -D --undefined-only " + library));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string letter, name;
        if (fields >> letter >> name)
            names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

// The library prints nothing and keeps nothing: it must not reach for an
// output stream, a log, or the heap.
TEST(SarnoBinary, CallsNoOutputOrHeapFunction) {
    static const char *const kForbidden[] = {
        "printf",   "fprintf",      "vprintf",       "vfprintf",       "dprintf",
        "vdprintf", "__printf_chk", "__fprintf_chk", "__vfprintf_chk", "__dprintf_chk",
        "puts",     "fputs",        "putchar",       "putc",           "fputc",
        "fwrite",   "write",        "writev",        "perror",         "syslog",
        "vsyslog",  "openlog",      "err",           "errx",           "warn",
        "warnx",    "stdout",       "stderr",        "fopen",          "malloc",
        "calloc",   "realloc",      "free",          "strdup",         "_Znwm",
        "_Znwj",    "_Znam",        "_Znaj",         "__cxa_throw",    "__gxx_personality_v0",
    };
    std::set<std::string> used = UndefinedSymbols(SARNO_LIBRARY);
    ASSERT_TRUE(used.count("ioctl") == 1) << Joined(used);
    for (const char *name : kForbidden)
        EXPECT_EQ(used.count(name), 0u) << name;
}

TEST(SarnoBinary, NeedsOnlyLibcAndMorrit) {
#ifdef TOLV_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime is linked into every binary of this build";
#endif
    EXPECT_EQ(Joined(Needed(SARNO_LIBRARY)), "libc.so.6\nlibmorrit.so\n");
    for (const std::string &name : Needed(MORRIT_LIBRARY))
        EXPECT_EQ(name, "libc.so.6");
}

TEST(SarnoBinary, SonameCarriesTheInterfaceVersion) {
    std::string dynamic = Capture(std::string(TOOL_READELF) + " -d " + SARNO_LIBRARY);
    EXPECT_NE(dynamic.find("Library soname: [libsarno.so.1]"), std::string::npos) << dynamic;
    std::string morrit = Capture(std::string(TOOL_READELF) + " -d " + MORRIT_LIBRARY);
    EXPECT_NE(morrit.find("Library soname: [libmorrit.so]"), std::string::npos) << morrit;
    EXPECT_NE(Joined(DefinedSymbols(MORRIT_LIBRARY, "T")).find("CalculateCRC8"), std::string::npos);
}

} // namespace
