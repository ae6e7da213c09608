/*
 * Starts programs for the tests, collects their exit status and output, and offers the waits and
 * file helpers that go with them. Start and Run put the launcher prefix before the command, the
 * OnHost pair leaves it out, and all four meet in StartWith, where environment and descriptors are
 * set up around fork and exec. Run and RunOnHost add RunToEnd, which sends the output to files,
 * waits and reads them back. Questions about ELF files go through RunHost and a shell, while those
 * about a running process parse text from /proc.
 */
#include "process.h"

#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace testproc {
namespace {

std::vector<std::string> WithLauncher(const std::vector<std::string> &argv) {
    std::vector<std::string> full;
    for (const char *const *part = sandbox::TargetLauncher(); *part != nullptr; ++part)
        full.emplace_back(*part);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Runs in the forked child: a file that cannot be opened ends the child with 126 through _exit,
// which leaves alone the exit handlers and stdio buffers copied from the test.
void RedirectTo(const std::string &path, int target_fd) {
    if (path.empty())
        return;
    if (path == CLOSED) {
        close(target_fd);
        return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        _exit(126);
    dup2(fd, target_fd);
    close(fd);
}

// The installed programs carry no run path: a program of the staged tree
// finds the tree's libraries through the loader's search path, also when
// it is started through setpriv or the target's emulator, which pass the
// environment on to it.
bool StartsStagedProgram(const std::vector<std::string> &full) {
    // The trailing slash keeps a sibling folder from matching: /stage/ is no prefix of
    // /stage2/bin/tool.
    const std::string stage = StageDir() + "/";
    return std::any_of(full.begin(), full.end(),
                       [&](const std::string &part) { return part.rfind(stage, 0) == 0; });
}

int StartWith(std::vector<std::string> full, const std::vector<std::string> &env,
              const std::string &out_path, const std::string &err_path) {
    // exec wants mutable, null-terminated pointer arrays. These point into full, which is taken by
    // value and outlives the exec.
    std::vector<char *> args;
    for (std::string &part : full)
        args.push_back(part.data());
    args.push_back(nullptr);

    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    // The staged library path goes first, so an LD_LIBRARY_PATH entry given by the caller comes
    // later and replaces it in the loop below.
    std::vector<std::string> extras = env;
    if (StartsStagedProgram(full))
        extras.insert(extras.begin(), "LD_LIBRARY_PATH=" + StageDir() + "/" TOLV_INSTALL_LIBDIR);
    for (const std::string &extra : extras) {
        // The name keeps its '=', so PATH=/x removes PATH=... but leaves PATHEXT=... alone.
        // Without the removal the program would get two entries of one name.
        std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
        environment.push_back(extra);
    }
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Emptied before the fork, so the child holds no copy of pending text and the test's earlier
    // output comes before the child's on an inherited descriptor.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // A program that reads standard input meets end of file at once instead of taking the test's
    // input.
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) {
        dup2(null_in, 0);
        close(null_in);
    }
    RedirectTo(out_path, 1);
    RedirectTo(err_path, 2);
    // exec returns only on failure. The first call takes args[0] as a path; the second looks a
    // bare name such as python3 up along the PATH of the test process, not the one in envp.
    execve(args[0], args.data(), envp.data());
    execvpe(args[0], args.data(), envp.data());
    // Descriptor 2 is already redirected, so this message lands in err_path, and the test sees
    // status 127, as from a shell.
    fprintf(stderr, "cannot start %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

} // namespace

int Start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &out_path, const std::string &err_path) {
    return StartWith(WithLauncher(argv), env, out_path, err_path);
}

int StartOnHost(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &out_path, const std::string &err_path) {
    return StartWith(argv, env, out_path, err_path);
}

// Reaps the child, retrying when a signal interrupts the wait. A program killed by signal 9 gives
// 128 + 9 = 137; a pid that is not a waitable child gives -1.
int Wait(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

bool WaitUntil(const std::function<bool()> &ready, int pid) {
    while (!ready()) {
        if (pid > 0) {
            // Must start zeroed: with WNOHANG and a program still running, waitid succeeds and
            // si_pid stays 0, which tells it from an ended one.
            siginfo_t info{};
            // WNOWAIT leaves the status for Wait to collect. ready() is asked once more because
            // the program may have met the condition just before it ended.
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == pid)
                return ready();
        }
        struct timespec tick = {0, 1000000};
        nanosleep(&tick, nullptr);
    }
    return true;
}

bool Exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

namespace {

// Runs the command as given (launcher included, when there is one) to its
// end, with its output kept.
Result RunToEnd(std::vector<std::string> full, const std::vector<std::string> &env) {
    // The pid keeps parallel test programs apart and the serial keeps apart the runs within one.
    // The counter has no lock, so runs belong on one thread.
    static int serial = 0;
    char out_path[64];
    char err_path[64];
    snprintf(out_path, sizeof out_path, "/var/tmp/run-%d-%d.out", getpid(), serial);
    snprintf(err_path, sizeof err_path, "/var/tmp/run-%d-%d.err", getpid(), serial);
    ++serial;

    Result result;
    int pid = StartWith(std::move(full), env, out_path, err_path);
    if (pid < 0)
        return result;
    // The files are read only after the program has ended. Unlike a pipe, they cannot fill up and
    // stall it while the test just waits.
    result.exit_status = Wait(pid);
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    unlink(out_path);
    unlink(err_path);
    return result;
}

} // namespace

Result Run(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    return RunToEnd(WithLauncher(argv), env);
}

Result RunOnHost(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    return RunToEnd(argv, env);
}

std::string StageDir() {
#ifdef TOLV_STAGE_DIR
    return TOLV_STAGE_DIR;
#else
    return {};
#endif
}

std::string ReadFile(const std::string &path) {
    std::string content;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return content;
    char buffer[4096];
    size_t got;
    // Reading until nothing more comes needs no file size, which files under /proc report as 0.
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    fclose(file);
    return content;
}

bool WriteFile(const std::string &path, const std::string &content) {
    // Directories the path needs are made (0755), as a test's set-up would.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    bool ok = fwrite(content.data(), 1, content.size(), file) == content.size();
    // fclose comes first in the expression, so the file is closed after a short write too, and an
    // error that shows only on flushing still counts.
    return fclose(file) == 0 && ok;
}

int RunHost(const std::string &command, std::string *output) {
    // The redirection is appended to the text, so in a list such as "a; b" it covers b alone.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, got);
    // The output is read to its end first, so the command never blocks on a full pipe. The status
    // is in wait form: exit code 1 arrives as 256.
    int status = pclose(pipe);
    if (output != nullptr)
        *output = text;
    return status;
}

std::set<std::string> DefinedDynamicSymbols(const std::string &nm, const std::string &path,
                                            const std::string &types) {
    std::string listing;
    RunHost(nm + " -D --defined-only " + path, &listing);
    std::set<std::string> names;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line reads like "0000000000001139 T name". Lines with fewer fields or a longer second
        // word are passed over, so a failing nm shows only as missing names.
        if (fields >> address >> type >> name && type.size() == 1 &&
            types.find(type) != std::string::npos)
            names.insert(name);
    }
    return names;
}

std::vector<std::string> NeededLibraries(const std::string &readelf, const std::string &path) {
    std::string listing;
    RunHost(readelf + " -d " + path, &listing);
    std::vector<std::string> needed;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find("(NEEDED)");
        if (at == std::string::npos)
            continue;
        size_t open = line.find('[', at);
        size_t close = line.find(']', at);
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // From "(NEEDED) Shared library: [libc.so.6]" this takes libc.so.6.
        std::string name = line.substr(open + 1, close - open - 1);
        if (name.rfind("ld-", 0) != 0)
            needed.push_back(name);
    }
    return needed;
}

bool IsBlockedOnALock(int pid) {
    std::string locks = ReadFile("/proc/locks");
    // The spaces on both sides keep pid 12 from matching 123.
    std::string needle = " ";
    needle += std::to_string(pid);
    needle += ' ';
    size_t at = 0;
    while ((at = locks.find("->", at)) != std::string::npos) {
        size_t end = locks.find('\n', at);
        if (locks.substr(at, end - at).find(needle) != std::string::npos)
            return true;
        // On a last line without a newline end is npos, and the next find from there ends the
        // loop.
        at = end;
    }
    return false;
}

bool IsInNanosleep(int pid) {
    return ReadFile("/proc/" + std::to_string(pid) + "/wchan").find("nanosleep") !=
           std::string::npos;
}

namespace {

// The read calls of the process so far, or -1 where the kernel does not say.
long ReadCalls(int pid) {
    std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("syscr: ");
    // Skips the seven characters of the label; strtol stops at the line's end.
    return at == std::string::npos ? -1 : strtol(io.c_str() + at + 7, nullptr, 10);
}

} // namespace

void WaitForMoreReads(int pid, long count) {
    long start = ReadCalls(pid);
    if (start < 0)
        return;
    // With 40 calls at the start and count 2, this waits for 42. If the process ends, ReadCalls
    // may give -1, and the pid check in WaitUntil ends the wait.
    WaitUntil([&] { return ReadCalls(pid) >= start + count; }, pid);
}

} // namespace testproc
