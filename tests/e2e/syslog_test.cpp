// What the installed tolvane tells the system log, caught on a datagram
// socket bound at /dev/log. /dev is replaced, in this test's private mount
// namespace only, by a tmpfs that holds the devices programs need and the
// socket.
#include "e2e.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Runs the installed program three times and compares each run's log messages with the expected
// ones. PrivateDev must come first because the socket's path lies in the new /dev, and the socket
// must be bound before the first run. One socket serves all cases, so each case empties it with
// Messages after its run; Shown then strips the parts that vary before the comparison.
const char *const HOST_DEV = "/var/tmp/host-dev";

// A /dev of the test's own, with the host's devices bound into it.
bool PrivateDev() {
    mkdir(HOST_DEV, 0755);
    // The old tree must be reachable elsewhere before the tmpfs covers it. MS_REC takes the mounts
    // below /dev along, which the bind of pts needs further down.
    if (mount("/dev", HOST_DEV, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return false;
    for (const char *name : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
        std::string target = std::string("/dev/") + name;
        std::string source = std::string(HOST_DEV) + "/" + name;
        // A bind mount needs an existing file to land on, so an empty one is made for each device.
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0)
            close(fd);
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    mkdir("/dev/pts", 0755);
    mount((std::string(HOST_DEV) + "/pts").c_str(), "/dev/pts", nullptr, MS_BIND, nullptr);
    mkdir("/dev/shm", 01777);
    // These go through /proc/self, so a process that opens one gets its own descriptors.
    const char *const links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                    {"/proc/self/fd/0", "/dev/stdin"},
                                    {"/proc/self/fd/1", "/dev/stdout"},
                                    {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto &link : links) {
        if (symlink(link[0], link[1]) != 0)
            return false;
    }
    return true;
}

// Every message the socket holds, without waiting.
std::vector<std::string> Messages(int log) {
    std::vector<std::string> messages;
    char buffer[2048];
    ssize_t got;
    // One recv returns one datagram, cut at 2048 bytes if longer. On an empty queue it returns -1
    // at once, which ends the loop.
    while ((got = recv(log, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        messages.emplace_back(buffer, static_cast<size_t>(got));
    return messages;
}

// "<PRI>" and the text after "tolvane[pid]: ".
std::string Shown(const std::string &message) {
    // "<29>Jan  1 00:00:00 tolvane[42]: text" becomes "<29> text": close + 1 keeps the bracket and
    // text + 3 skips "]: ". Time and process number differ between runs, so they are dropped. A
    // message of another form comes back marked, so that the failed comparison shows it.
    size_t close = message.find('>');
    size_t text = message.find("]: ");
    if (close == std::string::npos || text == std::string::npos ||
        message.find("tolvane[") == std::string::npos)
        return "unparsed: " + message;
    return message.substr(0, close + 1) + " " + message.substr(text + 3);
}

TEST(SystemLog, StartEndAndRefusalReachTheLog) {
    ASSERT_TRUE(PrivateDev()) << strerror(errno);
    int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(log, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    ASSERT_EQ(bind(log, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << strerror(errno);

    const std::string image = e2e::Image(e2e::FourRowsInTwoArrays());
    ASSERT_TRUE(e2e::WriteImage(image));
    std::string sum;
    ASSERT_EQ(testproc::RunHost("sha256sum /var/bpfw.hex", &sum), 0);
    const std::string digest = sum.substr(0, 64);
    // daemon (3) times 8, plus notice 5, error 3, warning 4.
    const std::string started = "<29> update of backplane a0 on /dev/i2c5 starting: image sha256 " +
                                digest + ", 4 rows, unsigned, not resuming";
    // The size of starts is also the number of messages a case must produce. The last message is
    // checked at its end too; what lies between its start and the facts is left open.
    struct Case {
        const char *name;
        const char *scenario;
        bool lockHeld;
        std::vector<std::string> starts; // what each message starts with
        std::string facts;               // what the last message ends with
    };
    const Case cases[] = {
        {"success",
         "",
         false,
         {started, "<29> update of backplane a0 on /dev/i2c5 succeeded: 4 of 4 rows, "},
         " [backplane=a0 bus=/dev/i2c5 outcome=success code=0 sha256=" + digest +
             " application_answers=yes]"},
        {"failure",
         "wrong_checksum=1,0x20\n",
         false,
         {started, "<27> update of backplane a0 on /dev/i2c5 failed: Bootload Err : 0x08 (code 8), "
                   "2 of 4 rows, "},
         " [backplane=a0 bus=/dev/i2c5 outcome=bootloader_failure code=8 sha256=" + digest +
             " application_answers=yes]"},
        {"refusal",
         "",
         true,
         {"<28> update of backplane a0 on /dev/i2c5 refused (busy): another update is already "
          "running"},
         " [backplane=a0 bus=/dev/i2c5 outcome=refused code=0 sha256=- "
         "application_answers=-]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A list left by an earlier case could make this run resume, while the expected start says
        // "not resuming".
        unlink("/var/lib/tolvane/resume");
        // Every case begins with the lock held and gives it up before the run unless it tests the
        // refusal.
        e2e::HeldUpdateLock lock;
        if (!c.lockHeld)
            lock.Release();
        e2e::Run run = e2e::Tolvane({"a0"}, c.scenario);
        lock.Release();
        std::vector<std::string> messages = Messages(log);
        ASSERT_EQ(messages.size(), c.starts.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            std::string shown = Shown(messages[i]);
            EXPECT_EQ(shown.rfind(c.starts[i], 0), 0u) << shown;
        }
        // The facts, in a fixed form for a log collector.
        EXPECT_TRUE(Shown(messages.back()).ends_with(c.facts)) << Shown(messages.back());
    }
    close(log);
}

} // namespace
