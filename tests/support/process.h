// Starting the programs under test from a test, natively or through the
// target's emulator in a cross build.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace testproc {

struct Result {
    int exit_status = -1; // exit code, or 128 + signal number
    std::string out;      // everything written to standard output
    std::string err;      // everything written to standard error
};

// Runs argv[0] with the given arguments and extra environment entries
// ("NAME=value"), standard input closed, and waits for it. A program built
// for the target is started through sandbox::TargetLauncher().
Result Run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

// An output path that starts the program with that descriptor closed.
constexpr const char *CLOSED = "(closed)";

// Starts the program without waiting; returns its pid, or -1. Its output
// goes to the given files (empty: inherited; CLOSED: closed).
int Start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &out_path, const std::string &err_path);

// Run and Start for a program of the host (a shell, setpriv, python3),
// never through the target's emulator.
Result RunOnHost(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
int StartOnHost(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &out_path, const std::string &err_path);

// Waits for a started program; returns its exit status as in Result.
int Wait(int pid);

// Waits, for as long as it takes, until ready() holds or the started
// program pid has ended (pid 0: ready() alone); returns ready() as it then
// stands. The program is not reaped: Wait still tells how it ended. A busy
// machine only makes the wait longer, never its outcome different.
bool WaitUntil(const std::function<bool()> &ready, int pid);

// True once path exists (as a test's signal file does).
bool Exists(const std::string &path);

// The folder the build stages `cmake --install` into for end-to-end tests.
std::string StageDir();

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string &path);

// Writes a whole file; returns false on failure.
bool WriteFile(const std::string &path, const std::string &content);

// Runs a command of the host (a compiler, nm, readelf, pkg-config) through
// the shell, never through the target's emulator, with standard error mixed
// into *output. Returns the shell's wait status, or -1 if it cannot start.
int RunHost(const std::string &command, std::string *output = nullptr);

// Names of an ELF file's defined dynamic symbols whose nm type letter is one
// of types ("T", "TtWi", ...), as the given nm lists them.
std::set<std::string> DefinedDynamicSymbols(const std::string &nm, const std::string &path,
                                            const std::string &types);

// An ELF file's NEEDED entries in the order the given readelf lists them,
// less the dynamic loader (ld-*.so*): it comes with the C library, and a
// 32-bit ARM build with the stack protector names it for the guard variable.
std::vector<std::string> NeededLibraries(const std::string &readelf, const std::string &path);

// True once the kernel lists a blocked lock request of the process.
bool IsBlockedOnALock(int pid);

// True while the process sleeps in nanosleep, as a lock's bounded wait does
// between tries. False too where the kernel does not tell.
bool IsInNanosleep(int pid);

// Waits until the running program pid has made count more read calls than
// it had made when called (the kernel's syscr): a polling reader has looked
// at its input again, however long that takes. Returns at once where the
// kernel does not tell, or once the program has ended.
void WaitForMoreReads(int pid, long count);

} // namespace testproc
