// The installed programs on a controller where other users run: an
// unprivileged user (nobody, through setpriv) takes read locks on every
// file of the program's it can open, plays with what /var holds, and
// uploads images that are links to what only root may read, to FIFOs,
// devices and pseudo files. No such user can stall, block or mislead an
// update run by root, and root reads nothing for them. Each case asserts
// the bus, the console, the exit status, that the run ended while the
// user's lock was still held (no wait on it), and the files afterwards.
#include "e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using e2e::Row;

using e2e::NOBODY;
const char *const IMAGE = "/var/bpfw.hex";
const char *const HISTORY = "/var/lib/tolvane/history";
const char *const RESUME = "/var/lib/tolvane/resume";
const char *const PROGRESS = "/var/tolvane.progress";
const char *const STATE = "/var/tmp/users.state";
const std::string STATE_ENV = std::string("HALVET_SIM_STATE=") + STATE;

// argv run as nobody; the test fails when the installed tree cannot be
// made reachable for it (the copy's failure is reported already).
std::vector<std::string> AsNobody(const std::vector<std::string> &argv) {
    std::vector<std::string> all = e2e::AsNobody(argv);
    EXPECT_FALSE(all.empty());
    return all.empty() ? std::vector<std::string>{"false"} : all;
}

// A read lock that nobody takes on path and holds until Release: the
// child says "locked" once it holds it.
class ReadLockOfNobody {
  public:
    explicit ReadLockOfNobody(const std::string &path) {
        const std::string said = "/var/tmp/locker.said";
        unlink(said.c_str());
        pid_ = testproc::StartOnHost(AsNobody({"/usr/bin/python3", "-c",
                                               "import fcntl, sys, time\n"
                                               "f = open(sys.argv[1])\n"
                                               "fcntl.lockf(f, fcntl.LOCK_SH)\n"
                                               "print('locked', flush=True)\n"
                                               "while True:\n"
                                               "    time.sleep(3600)\n",
                                               path}),
                                     {}, said, "/var/tmp/locker.err");
        held_ = testproc::WaitUntil([&] { return testproc::ReadFile(said) == "locked\n"; }, pid_);
    }
    ~ReadLockOfNobody() { Release(); }
    ReadLockOfNobody(const ReadLockOfNobody &) = delete;
    ReadLockOfNobody &operator=(const ReadLockOfNobody &) = delete;
    bool held() const { return held_; }
    void Release() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            testproc::Wait(pid_);
            pid_ = -1;
        }
    }

  private:
    int pid_ = -1;
    bool held_ = false;
};

// Another user's lock is held until the test releases it: a run that
// waited for it without bound would never end, and the test's time limit
// would tell, however slow the machine. No run is timed here.
e2e::Run Tolvane(const std::vector<std::string> &args, const std::string &scenario = "") {
    return e2e::Tolvane(args, scenario, {STATE_ENV});
}

// A started writer of a FIFO blocks in its open until something opens the
// FIFO for reading; the kernel shows that wait as the task's wchan, and a
// woken task shows none at once. Waits until the writer is in that wait or
// has ended: true while it still waits (also where the kernel names no
// wait, so nothing is claimed that cannot be seen).
bool StillWaitsForAReader(int writer) {
    const std::string wchan = "/proc/" + std::to_string(writer) + "/wchan";
    return testproc::WaitUntil(
        [&] {
            std::string where = testproc::ReadFile(wchan);
            return where == "wait_for_partner" || where.empty() || where == "0";
        },
        writer);
}

std::vector<std::string> HistoryLines() {
    return e2e::Lines(testproc::ReadFile(HISTORY));
}

void Fresh() {
    for (const char *path :
         {IMAGE, HISTORY, RESUME, PROGRESS, STATE, "/var/tolvane.lock", "/var/tolvane.resume"})
        unlink(path);
    chmod("/var", 0755);
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
}

const std::string SUCCESS = "....success\n";

// Read locks of another user on every file of the program's it can open:
// the update goes on, and ends within the bound.
TEST(OtherUsers, ReadLocksNeverHoldAnUpdate) {
    NEED_ANOTHER_USER();
    struct Case {
        const char *name;
        const char *path;
        bool recordsWithoutLock; // the progress record's writer gave up waiting
    };
    static const Case cases[] = {
        {"the history", HISTORY, false},
        {"the resume list", RESUME, false},
        {"the progress file", PROGRESS, true},
        {"the old lock in /var", "/var/tolvane.lock", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Each file as an earlier run left it, readable by every user.
        if (std::string(c.path) == RESUME) {
            ASSERT_TRUE(testproc::WriteFile(RESUME, "tolvane-resume 1\nend\n"));
        } else {
            ASSERT_TRUE(testproc::WriteFile(
                c.path, std::string(c.path) == PROGRESS ? std::string(100, '\0') : std::string()));
        }
        if (std::string(c.path) == HISTORY) {
            ASSERT_EQ(Tolvane({"a0"}).process.out, SUCCESS);
        }
        chmod(c.path, 0644);
        ReadLockOfNobody lock(c.path);
        ASSERT_TRUE(lock.held());
        e2e::Run update = Tolvane({"a0"});
        EXPECT_EQ(update.process.exit_status, 0);
        const std::string &out = update.process.out;
        if (c.recordsWithoutLock) {
            // Part of the console: the records go on without the lock.
            EXPECT_NE(out.find("Could not obtain lock\n"), std::string::npos) << out;
            EXPECT_TRUE(out.ends_with("success\n")) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '.'), 4) << out;
        } else {
            EXPECT_EQ(out, SUCCESS);
        }
        EXPECT_EQ(update.process.err, "");
        e2e::Record record;
        ASSERT_TRUE(e2e::DecodeRecord(update.progress, &record));
        EXPECT_EQ(record, e2e::Flashing(100)) << "the final record is never lost";
        ASSERT_FALSE(HistoryLines().empty());
        EXPECT_NE(HistoryLines().back().find("\"outcome\":\"success\""), std::string::npos);
    }
}

// A stop signal ends the progress writer's wait for another user's lock at
// once: the update stops between exchanges, resumable.
TEST(OtherUsers, AStopSignalEndsTheWaitForAReadersLock) {
    NEED_ANOTHER_USER();
    Fresh();
    ASSERT_TRUE(testproc::WriteFile(PROGRESS, std::string(100, '\0')));
    chmod(PROGRESS, 0644);
    ReadLockOfNobody lock(PROGRESS);
    ASSERT_TRUE(lock.held());
    // The signal comes with the first row's first packet; the row's record
    // then meets the reader's lock with the stop pending.
    // An application that stays silent after the exit keeps the list.
    e2e::Run update = Tolvane({"a0"}, "signal_after_call=8\nsignal=SIGTERM\napp_start_ms=never\n");
    EXPECT_EQ(update.process.exit_status, 128 + SIGTERM);
    EXPECT_EQ(update.process.out.find("success"), std::string::npos);
    EXPECT_NE(update.process.err.find("stopped by SIGTERM"), std::string::npos)
        << update.process.err;
    EXPECT_NE(testproc::ReadFile(RESUME).find("/dev/i2c5 0x50"), std::string::npos);
}

// The old lock in a /var that the user may write: removed or replaced
// mid-update, it keeps no second update from being refused, since the lock
// that counts is root's alone in a directory only root may write (and a
// /var that the user may write without the sticky bit refuses the run).
TEST(OtherUsers, TheOldLockInVarGuardsNothingAUserCanTouch) {
    NEED_ANOTHER_USER();
    struct Case {
        const char *deed;
        mode_t var;
        const char *refusal; // of the second run
    };
    const std::string varRefusal =
        "tolvane: cannot keep the update's records in /var/lib/tolvane: /var may be written by "
        "others without the sticky bit (mode 0777), so they could rename root's records away: "
        "make it sticky (chmod +t /var), or writable by root alone (chmod go-w /var); not "
        "starting\n";
    const Case cases[] = {
        {"rm -f /var/tolvane.lock", 0777, varRefusal.c_str()},
        {"rm -f /var/tolvane.lock && : > /var/tolvane.lock", 0777, varRefusal.c_str()},
        {"! rm -f /var/tolvane.lock 2>/dev/null", 01777, e2e::ALREADY_RUNNING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.deed);
        Fresh();
        ASSERT_TRUE(testproc::WriteFile("/var/tolvane.lock", ""));
        // The first update stands still at its first bus call, the lock
        // taken, until the second has been refused.
        const std::string go = "/var/tmp/first.go";
        unlink(go.c_str());
        unlink((go + ".held").c_str());
        ASSERT_TRUE(testproc::WriteFile("/var/tmp/first.scenario",
                                        "hold_after_call=1\nhold_file=" + go + "\n"));
        std::vector<std::string> env =
            e2e::SimulatorEnv("/var/tmp/first.log", "/var/tmp/first.scenario", "");
        int first = testproc::Start({e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"}, env,
                                    "/var/tmp/first.out", "/var/tmp/first.err");
        ASSERT_GT(first, 0);
        ASSERT_TRUE(testproc::WaitUntil([&] { return testproc::Exists(go + ".held"); }, first))
            << testproc::ReadFile("/var/tmp/first.err");
        // Then /var becomes one the uploader may write, and remove root's
        // names in where it is not sticky.
        chmod("/var", c.var);
        testproc::Result act = testproc::RunOnHost(AsNobody({"sh", "-c", c.deed}));
        EXPECT_EQ(act.exit_status, 0) << act.err;
        e2e::Run second = Tolvane({"a2"});
        EXPECT_EQ(second.process.exit_status, 1);
        EXPECT_EQ(second.process.err, c.refusal);
        EXPECT_EQ(e2e::BusCalls(second), 0);
        ASSERT_TRUE(testproc::WriteFile(go, ""));
        EXPECT_EQ(testproc::Wait(first), 0);
        EXPECT_EQ(testproc::ReadFile("/var/tmp/first.out"), SUCCESS);
        chmod("/var", 0755);
    }
}

// A list that an earlier tolvane kept in /var names a backplane that waits:
// the first run takes it over and resumes it.
TEST(OtherUsers, AnOldListInVarIsTakenOverAndResumed) {
    NEED_ANOTHER_USER();
    Fresh();
    ASSERT_TRUE(testproc::WriteFile(STATE, "program bootloader\n"));
    ASSERT_TRUE(
        testproc::WriteFile("/var/tolvane.resume", "tolvane-resume 1\n/dev/i2c5 0x50\nend\n"));
    e2e::Run run = Tolvane({"a0"});
    EXPECT_EQ(run.process.out, SUCCESS);
    EXPECT_EQ(run.process.err, "tolvane: backplane a0 on /dev/i2c5 is waiting in its "
                               "bootloader from an unfinished update; resuming it\n");
    EXPECT_NE(access("/var/tolvane.resume", F_OK), 0) << "the old list is gone";
    EXPECT_NE(access(RESUME, F_OK), 0) << "and the new one too, once the update succeeded";

    // One that another user put there is no list of ours: left alone.
    Fresh();
    ASSERT_TRUE(testproc::WriteFile(STATE, "program bootloader\n"));
    ASSERT_TRUE(
        testproc::WriteFile("/var/tolvane.resume", "tolvane-resume 1\n/dev/i2c5 0x51\nend\n"));
    ASSERT_EQ(chown("/var/tolvane.resume", NOBODY, NOBODY), 0);
    e2e::Run refused = Tolvane({"a2"});
    EXPECT_EQ(refused.process.exit_status, 1);
    EXPECT_NE(refused.process.err.find("with no record of which one"), std::string::npos)
        << refused.process.err;
    EXPECT_EQ(testproc::ReadFile("/var/tolvane.resume"), "tolvane-resume 1\n/dev/i2c5 0x51\nend\n");
}

// A history that another user made, and lines that are not the program's:
// tolvane replaces a foreign file rather than adopting its lines, and
// tolvane-status skips every line that is not its own, counts them, and
// never writes a control byte or invalid JSON.
TEST(OtherUsers, PlantedHistoryLinesAreNeitherAdoptedNorShownRaw) {
    NEED_ANOTHER_USER();
    Fresh();
    const std::string planted =
        "{\"time\":\"2026-01-01T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
        "\"outcome\":\"success\",\"text\":\"\x1b]0;owned\x07\x1b[2J\"}\n"
        "{\"time\":\"2026-01-01T00:00:01Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a4\","
        "\"outcome\":\"success\",\"sha256\":\"forged\"\n" // not a whole object
        "{\"time\":\"2026-01-01T00:00:02Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a2\",\"outcome\":"
        "\"success\",\"sha256\":\"" +
        std::string(1, '\0') +
        "\"}\n"
        "{\"time\":\"2026-01-01T00:00:03Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a6\","
        "\"outcome\":\"success\",\"text\":\"" +
        std::string(2000, 'x') + "\"}\n" +
        "{\"time\":\"2026-01-01T00:00:04Z\",\"bus\":\"/dev/i2c5\",\"outcome\":\"success\"}\n";
    ASSERT_TRUE(testproc::WriteFile(HISTORY, planted));
    ASSERT_EQ(chown(HISTORY, NOBODY, NOBODY), 0);
    testproc::Result foreign =
        testproc::Run({e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"), "--history"});
    EXPECT_EQ(foreign.exit_status, 2) << "another user's file is no history of root's";
    EXPECT_EQ(Tolvane({"a0"}).process.out, SUCCESS);
    std::vector<std::string> lines = HistoryLines();
    ASSERT_EQ(lines.size(), 1u) << "the planted lines were not adopted";
    struct stat info {};
    ASSERT_EQ(stat(HISTORY, &info), 0);
    EXPECT_EQ(info.st_uid, 0u);

    // Root's own history with such lines among its own (as a damaged disk
    // might leave it): shown as lines and JSON by another user.
    ASSERT_TRUE(testproc::WriteFile(HISTORY, planted + lines[0] + "\n"));
    for (const char *form : {"--history", "--json"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> argv = {e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"),
                                         "--history"};
        if (std::string(form) == "--json")
            argv.push_back("--json");
        testproc::Result shown = testproc::RunOnHost(AsNobody(argv));
        EXPECT_EQ(shown.exit_status, 0);
        for (char c : shown.out)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c);
        EXPECT_EQ(shown.err, "tolvane-status: 5 lines of " + std::string(HISTORY) +
                                 " are not the program's own and were skipped\n");
        if (std::string(form) == "--json") {
            ASSERT_TRUE(testproc::WriteFile("/var/tmp/history.json", shown.out));
            EXPECT_EQ(testproc::RunHost("/usr/bin/python3 -c 'import json,sys; "
                                        "assert len(json.load(open(sys.argv[1]))) == 1' "
                                        "/var/tmp/history.json"),
                      0)
                << shown.out;
        } else {
            EXPECT_EQ(e2e::Lines(shown.out).size(), 1u) << shown.out;
        }
    }
    // The plain status names no forged success.
    testproc::Result plain =
        testproc::RunOnHost(AsNobody({e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status")}));
    EXPECT_EQ(plain.out.find("2026-01-01"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find(" a4 "), std::string::npos) << plain.out;
}

// What the uploader may place at /var/bpfw.hex: root opens it only as that
// user could, never a FIFO, device or pseudo file, and records no identity
// of what it refused.
TEST(OtherUsers, TheImageIsReadOnlyAsItsUploaderCould) {
    NEED_ANOTHER_USER();
    const std::string secret = "/var/tmp/root-only/pin";
    struct Case {
        const char *name;
        std::string target; // what the uploader's symlink names; "" the image itself
        std::string setUp;  // a shell command run as root first
    };
    const Case cases[] = {
        // A whole image, which root could flash, but its uploader not read.
        {"a file only root may read", secret,
         "mkdir -p -m 0700 /var/tmp/root-only && cp /var/bpfw.hex " + secret + " && chmod 0600 " +
             secret},
        {"a FIFO", "/var/tmp/image.fifo",
         "rm -f /var/tmp/image.fifo && mkfifo -m 0666 /var/tmp/image.fifo"},
        {"/dev/zero", "/dev/zero", ""},
        {"a /proc file", "/proc/self/environ", ""},
        {"a /sys file", "/sys/kernel/uevent_seqnum", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (!c.setUp.empty()) {
            ASSERT_EQ(testproc::RunHost(c.setUp), 0);
        }
        unlink(IMAGE);
        ASSERT_EQ(symlink(c.target.c_str(), IMAGE), 0);
        ASSERT_EQ(lchown(IMAGE, NOBODY, NOBODY), 0);
        // A writer waiting on the FIFO finishes only if something opens it
        // for reading.
        int writer = -1;
        if (c.target.ends_with(".fifo")) {
            writer = testproc::StartOnHost({"sh", "-c", "echo opened >" + c.target}, {}, "", "");
            ASSERT_TRUE(StillWaitsForAReader(writer)) << "the writer waits before tolvane runs";
        }
        e2e::Run run = Tolvane({"a0"});
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_EQ(run.process.out, "Init HDD BP file Err\n");
        EXPECT_EQ(e2e::BusCalls(run), 0);
        struct stat info {};
        EXPECT_NE(lstat(IMAGE, &info), 0) << "the name goes";
        if (c.target == secret) {
            EXPECT_EQ(testproc::ReadFile(secret), e2e::Image(e2e::FourRowsInTwoArrays()))
                << "what it named stays";
        }
        ASSERT_FALSE(HistoryLines().empty());
        const std::string entry = HistoryLines().back();
        EXPECT_NE(entry.find("\"sha256\":null,\"size\":null"), std::string::npos) << entry;
        if (writer > 0) {
            EXPECT_TRUE(StillWaitsForAReader(writer)) << "root opened the FIFO";
            kill(writer, SIGKILL);
            testproc::Wait(writer);
        }
    }
}

// An image whose name is flipped between a regular file and a FIFO while
// root reads it: the FIFO is never opened (a blocked writer would tell).
TEST(OtherUsers, AFlippingNameNeverMakesRootOpenAFifo) {
    NEED_ANOTHER_USER();
    Fresh();
    const std::string real = "/var/tmp/flip.hex";
    const std::string fifo = "/var/tmp/flip.fifo";
    ASSERT_TRUE(testproc::WriteFile(real, e2e::Image(e2e::FourRowsInTwoArrays())));
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    int writer = testproc::StartOnHost({"sh", "-c", "echo opened >" + fifo}, {}, "", "");
    unlink(IMAGE);
    chmod("/var", 01777);
    const std::string own = "/var/tmp/flipper";
    mkdir(own.c_str(), 0755);
    ASSERT_EQ(chown(own.c_str(), NOBODY, NOBODY), 0);
    // The flipper renames a prepared link over the image's name, as fast
    // as it can, until it is killed.
    int flipper = testproc::StartOnHost(
        AsNobody({"/usr/bin/python3", "-c",
                  "import os, sys\n"
                  "os.chdir('/var/tmp/flipper')\n"
                  "while True:\n"
                  "    for target, name in ((sys.argv[1], 'a'), (sys.argv[2], 'b')):\n"
                  "        try:\n"
                  "            os.unlink(name)\n"
                  "        except FileNotFoundError:\n"
                  "            pass\n"
                  "        os.symlink(target, name)\n"
                  "        os.rename(name, '/var/bpfw.hex')\n",
                  real, fifo}),
        {}, "", "/var/tmp/flipper.err");
    ASSERT_GT(flipper, 0);
    const int runs = TOLV_CROSS ? 150 : 2000;
    int opened = 0, flashable = 0, refused = 0;
    const std::string checker = e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check");
    for (int i = 0; i < runs; ++i) {
        int verdict = testproc::Run({checker, IMAGE}).exit_status;
        flashable += verdict == 0;
        refused += verdict == 1;
        int status = 0;
        if (waitpid(writer, &status, WNOHANG) == writer) {
            ++opened;
            writer = testproc::StartOnHost({"sh", "-c", "echo opened >" + fifo}, {}, "", "");
        }
    }
    int status = 0;
    EXPECT_EQ(waitpid(flipper, &status, WNOHANG), 0)
        << "the flipper ran to the end: " << testproc::ReadFile("/var/tmp/flipper.err");
    kill(flipper, SIGKILL);
    testproc::Wait(flipper);
    opened += StillWaitsForAReader(writer) ? 0 : 1;
    kill(writer, SIGKILL);
    testproc::Wait(writer);
    chmod("/var", 0755);
    printf("the image's name flipped under %d reads as root (%d found the image, %d the FIFO): "
           "the FIFO was opened %d times\n",
           runs, flashable, refused, opened);
    RecordProperty("fifo_opened", opened);
    EXPECT_GT(flashable, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(opened, 0);
}

// tolvane-status, run by any user, tells that an update runs although it
// cannot open the lock (only root can).
TEST(OtherUsers, AnyUserSeesThatAnUpdateRuns) {
    NEED_ANOTHER_USER();
    Fresh();
    e2e::HeldUpdateLock lock;
    ASSERT_TRUE(lock.held());
    testproc::Result status = testproc::RunOnHost(
        AsNobody({e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"), "--json"}));
    EXPECT_NE(status.out.find("\"update_running\":true"), std::string::npos) << status.out;
    lock.Release();
    status = testproc::RunOnHost(
        AsNobody({e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"), "--json"}));
    EXPECT_NE(status.out.find("\"update_running\":false"), std::string::npos) << status.out;
}

} // namespace
