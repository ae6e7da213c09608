// libpause-recorder.so: preloaded beside libhalvet-sim.so, it takes tolvane's
// usleep calls, logs each one with the progress record of that moment into
// the HALVET_SIM_LOG file and returns at once, so a run with its one-second
// wake-up pause and a 25 ms pause per packet takes no time. With
// PAUSE_RECORDER_REAL=1 it really sleeps as well, each pause divided by
// PAUSE_RECORDER_DIVISOR (1 to 1000000; unset or anything else: 1), so a
// test can have an update last long enough to meet another process.
//
// Only usleep is taken: that is what tolvane calls, and glibc's usleep
// reaches nanosleep inside libc, where no preload can see it.
#include "simlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kProgressPath = "/var/tolvane.progress";
constexpr size_t kProgressMax = 4096; // far above the 100-byte record

// "none" when the file cannot be opened or is no regular file, "empty" when
// it has no bytes, else its content in hex. Never waits on a FIFO put at the
// path, nor reads what a symlink there names.
std::string ProgressNow() {
    int fd = open(kProgressPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "none";
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return "none";
    }
    uint8_t content[kProgressMax];
    size_t have = 0;
    while (have < sizeof content) {
        ssize_t got = read(fd, content + have, sizeof content - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    // tolvane is single-threaded and never pauses inside WriteProgress, so
    // closing this descriptor cannot drop a record lock it holds.
    close(fd);
    return have == 0 ? "empty" : simlog::Hex(content, have);
}

bool SleepForReal() {
    const char *real = getenv("PAUSE_RECORDER_REAL");
    return real != nullptr && strcmp(real, "1") == 0;
}

useconds_t Divisor() {
    constexpr unsigned long kDivisorMax = 1000000;
    const char *text = getenv("PAUSE_RECORDER_DIVISOR");
    if (text == nullptr || *text < '1' || *text > '9' || strlen(text) > 7)
        return 1;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9')
            return 1;
    }
    unsigned long divisor = strtoul(text, nullptr, 10);
    return divisor > kDivisorMax ? 1 : static_cast<useconds_t>(divisor);
}

// What the pauses asked for and were not slept: the simulated bus counts it
// as time that passed.
int64_t unsleptUs = 0;

} // namespace

extern "C" __attribute__((visibility("default"))) int64_t pause_recorder_unslept_us() {
    return unsleptUs;
}

extern "C" __attribute__((visibility("default"))) int usleep(useconds_t microseconds) {
    int saved = errno;
    simlog::Write("pause " + std::to_string(microseconds) + " progress=" + ProgressNow());
    errno = saved;
    if (!SleepForReal()) {
        unsleptUs += microseconds;
        return 0;
    }
    using UsleepFunction = int (*)(useconds_t);
    static UsleepFunction next = reinterpret_cast<UsleepFunction>(dlsym(RTLD_NEXT, "usleep"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    useconds_t slept = microseconds / Divisor();
    unsleptUs += microseconds - slept;
    return next(slept);
}
