// The process around an update: standard descriptors that are always open,
// a console that may go away, and the signals that ask an update to stop.
//
// A backplane must never be left between two packets of one exchange, so
// SIGINT, SIGTERM and SIGHUP are blocked for the whole run and looked for
// only where the full flash sequence can stop cleanly. Blocked, they also
// never cut a pause short: the bootloader's 25 ms after a packet hold.
#include "flasher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

int stopSignal = 0;

// A descriptor 0, 1 or 2 that is closed at start would be taken by the next
// file the program opens, and the console's text would land in it.
void OpenNullOnClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

} // namespace

void PrepareUpdateProcess(void) {
    OpenNullOnClosedStandardDescriptors();
    // A console that closes (tolvane | head -c1) costs its text, never the
    // update.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop;
    sigemptyset(&stop);
    for (int number : STOP_SIGNALS)
        sigaddset(&stop, number);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
}

int UpdateStopSignal(void) {
    if (stopSignal != 0)
        return stopSignal;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return 0;
    for (int number : STOP_SIGNALS) {
        if (sigismember(&pending, number) == 1) {
            stopSignal = number;
            break;
        }
    }
    return stopSignal;
}
