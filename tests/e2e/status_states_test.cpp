// tolvane-status in every state of an update, in each of its forms: the
// records come from the installed tolvane on the persistent chip (a run
// killed part way, one that fails, one that succeeds), and the update lock
// is held by the test where a running update holds it.
#include "e2e.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const char *const STATE = "/var/tmp/status-chip.state";
const std::string STATE_ENV = std::string("HALVET_SIM_STATE=") + STATE;
const char *const REFERENCE = "/var/tmp/status-reference.hex";

void CleanVar() {
    unlink(STATE);
    unlink("/var/lib/tolvane/history");
    unlink("/var/tolvane.progress");
    unlink("/var/lib/tolvane/resume");
}

// The chip as made, the image in place, and a run of tolvane with extra
// scenario keys; returns its exit status.
int Update(const std::string &keys) {
    CleanVar();
    const std::string image = e2e::Image(e2e::FourRowsInTwoArrays());
    EXPECT_TRUE(e2e::WriteImage(image));
    EXPECT_TRUE(testproc::WriteFile(REFERENCE, image));
    return e2e::Tolvane({"a0"}, std::string("reference_image=") + REFERENCE + "\n" + keys,
                        {STATE_ENV})
        .process.exit_status;
}

std::string Sha256Of(const std::string &text) {
    EXPECT_TRUE(testproc::WriteFile("/var/tmp/status-hash", text));
    return e2e::Sha256Sum("/var/tmp/status-hash");
}

const std::string WAITING_LINE = "backplane a0 on /dev/i2c5 did not finish its update and may be "
                                 "waiting in its bootloader: run 'tolvane a0' again to resume it\n";
// a0, known from the resume list (and the history of a failed run).
std::string A0Known(bool mayBeWaiting) {
    return std::string("\"backplanes\":[{\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
                       "\"may_be_waiting\":") +
           (mayBeWaiting ? "true" : "false") + ",\"last_success\":null}]}\n";
}
const std::string WAITING_JSON = "\"waiting\":[{\"bus\":\"/dev/i2c5\",\"address\":\"a0\"}],"
                                 "\"last_success\":null," +
                                 A0Known(true);
const std::string NOTHING_WAITING = "\"waiting\":[],\"last_success\":null,\"backplanes\":[]}\n";

TEST(StatusStates, EveryStateInEveryForm) {
    const std::string interrupted =
        "interrupted at 25%: no update is running; Flashing... 25% done\n";
    struct Case {
        const char *name;
        std::string keys; // for the tolvane run; "-": no run, no record
        bool lockHeld;    // as by a running update
        int status;       // of the plain and JSON forms
        std::string line;
        std::string json; // what the JSON object starts with and ends with
        std::string jsonEnd;
        int watchStatus;
        std::string watch; // its output, the lock released after its first line
    };
    const Case cases[] = {
        {"no update", "-", false, 2, "", "{\"status\":\"none\",\"update_running\":false,",
         NOTHING_WAITING, 2, "no update is running and none has reported\n"},
        {"starting", "-", true, 0, "starting: an update is running and has not reported yet\n",
         "{\"status\":\"starting\",\"update_running\":true,", NOTHING_WAITING, 2,
         "starting: an update is running and has not reported yet\n"
         "no update is running and none has reported\n"},
        // Killed right after row 1's record (25 %), while the lock is held
        // for it as if it were still running.
        {"flashing", "kill_after_call=17\n", true, 0, "flashing 25% Flashing... 25% done\n",
         "{\"status\":\"flashing\",\"state\":8,\"percent\":25,",
         "\"update_running\":true,\"waiting\":[],\"last_success\":null," + A0Known(false), 7,
         "flashing 25% Flashing... 25% done\n" + interrupted + WAITING_LINE},
        {"interrupted", "kill_after_call=17\n", false, 0, interrupted + WAITING_LINE,
         "{\"status\":\"interrupted\",\"state\":8,\"percent\":25,",
         "\"update_running\":false," + WAITING_JSON, 7, interrupted + WAITING_LINE},
        // The reason is what tolvane said of that run, from the history.
        {"failed", "wrong_checksum=1,0x20\n", false, 0,
         "failed (error 4): backplane a0 on /dev/i2c5: Bootload Err : 0x08\n" + WAITING_LINE,
         "{\"status\":\"failed\",\"state\":10,\"percent\":255,",
         "\"update_running\":false," + WAITING_JSON, 6,
         "failed (error 4): backplane a0 on /dev/i2c5: Bootload Err : 0x08\n" + WAITING_LINE},
        // The history names the update just made as the last successful one.
        {"done", "", false, 0, "done 100%\nlast successful update of a0 on /dev/i2c5: ",
         "{\"status\":\"done\",\"state\":8,\"percent\":100,",
         "\"bootloader_version\":\"0x010005\"}}]}\n", 0, "done 100%\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keys == "-") {
            CleanVar();
        } else {
            int status = Update(c.keys);
            EXPECT_EQ(status, c.keys.rfind("kill_after_call", 0) == 0 ? 128 + 9 : 0);
        }
        e2e::HeldUpdateLock lock;
        if (!c.lockHeld)
            lock.Release();

        testproc::Result line = e2e::Status({});
        EXPECT_EQ(line.exit_status, c.status);
        if (std::string(c.name) == "done") {
            EXPECT_EQ(line.out.rfind(c.line, 0), 0u) << line.out;
            EXPECT_NE(line.out.find(", image sha256 " +
                                    Sha256Of(e2e::Image(e2e::FourRowsInTwoArrays())) +
                                    ", bootloader 0x010005\n"),
                      std::string::npos)
                << line.out;
        } else {
            EXPECT_EQ(line.out, c.line);
        }
        testproc::Result json = e2e::Status({"--json"});
        EXPECT_EQ(json.exit_status, c.status);
        EXPECT_EQ(json.out.rfind(c.json, 0), 0u) << json.out;
        EXPECT_TRUE(json.out.ends_with(c.jsonEnd)) << json.out;

        const std::string out = "/var/tmp/states-watch.out";
        unlink(out.c_str());
        int pid = testproc::Start(
            {e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"), "--watch", "--interval", "2"}, {},
            out, "/var/tmp/states-watch.err");
        ASSERT_GT(pid, 0);
        testproc::WaitUntil([&] { return testproc::ReadFile(out).find('\n') != std::string::npos; },
                            pid);
        if (c.lockHeld) {
            // Nothing new while the lock is held: no line more, and no end
            // (the whole output, checked below once the lock is gone, holds
            // every line the watch printed meanwhile).
            EXPECT_EQ(testproc::ReadFile(out), c.watch.substr(0, c.watch.find('\n') + 1));
        }
        lock.Release();
        EXPECT_EQ(testproc::Wait(pid), c.watchStatus);
        EXPECT_EQ(testproc::ReadFile(out), c.watch);
    }
    CleanVar();
}

// On a terminal --watch redraws one line in place, and only when the record
// changes; the line ends once the update has.
TEST(StatusStates, WatchRedrawsOneLineOnATerminal) {
    ASSERT_EQ(Update("kill_after_call=17\n"), 128 + 9);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Kept open here too, so the output stays readable after the watcher.
    int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    e2e::HeldUpdateLock lock;
    ASSERT_TRUE(lock.held());
    int pid = testproc::Start(
        {e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"), "--watch", "--interval", "2"}, {},
        terminal, "/var/tmp/tty-watch.err");
    ASSERT_GT(pid, 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string screen;
    auto drain = [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = read(master, buffer, sizeof buffer)) > 0)
            screen.append(buffer, static_cast<size_t>(got));
    };
    // The first drawing, while the lock is held; then the holder goes.
    testproc::WaitUntil(
        [&] {
            drain();
            return screen.find("done") != std::string::npos;
        },
        pid);
    // It reads the record again a few times with the lock still held, and
    // draws nothing new.
    testproc::WaitForMoreReads(pid, 20);
    lock.Release();
    EXPECT_EQ(testproc::Wait(pid), 7);
    drain();
    close(slave);
    close(master);
    // The terminal turns a line end into CR LF: each drawing starts with CR,
    // and the one line end comes last.
    const std::string bar = "[##########..............................] ";
    EXPECT_EQ(screen, "\r" + bar + "flashing 25% Flashing... 25% done" + "\r" + bar +
                          "interrupted at 25%: no update is running; Flashing... 25% done" +
                          "\r\n" +
                          "backplane a0 on /dev/i2c5 did not finish its update and "
                          "may be waiting in its bootloader: run 'tolvane a0' again to "
                          "resume it\r\n");
}

} // namespace
