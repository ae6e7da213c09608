// The installed programs where another user may rename what /var holds:
// the records directory reached once from "/" and used by descriptor, the
// image looked up once and read only as its owner could, the old lock in
// /var counted only as root's write lock, and a killed run's history entry
// told apart from the next run's with the same pid. Each case asserts the
// bus, the console, the exit status and the files afterwards.
#include "e2e.h"
#include "sandbox.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t NOBODY = 65534;
const char *const IMAGE = "/var/bpfw.hex";
const char *const RECORDS = "/var/lib/tolvane";
const char *const HISTORY = "/var/lib/tolvane/history";
const char *const HOLD = "/var/tmp/hold";
const std::string SUCCESS = "....success\n";

// argv started by the host programs of prefix (setpriv, unshare); a program
// of the build goes through the target's emulator.
std::vector<std::string> Through(const std::vector<std::string> &prefix,
                                 const std::vector<std::string> &argv) {
    std::vector<std::string> all = prefix;
    if (!argv.empty() && argv[0].rfind(testproc::StageDir(), 0) == 0) {
        for (const char *const *part = sandbox::TargetLauncher(); *part != nullptr; ++part)
            all.push_back(*part);
    }
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::vector<std::string> AsNobody(const std::vector<std::string> &argv) {
    return Through({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, argv);
}

int Nobody(const std::string &command) {
    return testproc::RunOnHost(AsNobody({"sh", "-c", command})).exit_status;
}

const std::string TOLVANE = e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane");
const std::string CHECK = e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-check");

// tolvane a0 on the simulated bus, started through prefix.
e2e::Run Wrapped(const std::vector<std::string> &prefix, const std::string &scenario = "") {
    return e2e::Tolvane({"a0"}, scenario, {}, prefix);
}

void Fresh() {
    testproc::RunHost("rm -rf /var/lib /var/lib.x /var/tolvane.lock /var/tolvane.progress " +
                      std::string(HOLD) + " " + HOLD + ".held; mkdir -m 0755 /var/lib");
    unlink(IMAGE);
    chmod("/var", 0755);
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
}

std::string RecordsRefusal(const std::string &problem) {
    return "tolvane: cannot keep the update's records in /var/lib/tolvane: " + problem +
           "; not starting\n";
}

std::string VarModeRefusal(const char *mode) {
    return RecordsRefusal(std::string("/var may be written by others without the sticky bit "
                                      "(mode ") +
                          mode +
                          "), so they could rename root's records away: make it sticky (chmod "
                          "+t /var), or writable by root alone (chmod go-w /var)");
}

// What /var and the records directory are, as set up by a shell command
// run as root and then one run as nobody: tolvane a0's verdict, and what
// tolvane-status says of the records.
TEST(RenamedNames, TheRecordsDirectoryIsCheckedFromTheRoot) {
    NEED_ANOTHER_USER();
    struct Case {
        const char *name;
        const char *asRoot;
        const char *asNobody;
        int status;
        std::string out;
        std::string err;
        const char *mend; // run as root afterwards: the next run succeeds
    };
    const std::string owned = "belongs to another user (uid 65534), who may have made it first: "
                              "remove it (rm -r ";
    const Case cases[] = {
        {"/var writable by all", "chmod 0777 /var", "", 1, "", VarModeRefusal("0777"),
         "chmod +t /var"},
        {"/var writable by a group", "chgrp 65534 /var && chmod 0775 /var", "", 1, "",
         VarModeRefusal("0775"), "chmod go-w /var"},
        {"/var sticky and writable by all", "chmod 01777 /var", "", 0, SUCCESS, "", nullptr},
        {"/var/lib made by the user first", "rmdir /var/lib && chmod 01777 /var", "mkdir /var/lib",
         1, "", RecordsRefusal("/var/lib " + owned + "/var/lib) and run tolvane again"),
         "rm -r /var/lib"},
        {"/var/lib/tolvane made by the user first", "rmdir /var/lib && chmod 01777 /var",
         "mkdir -p /var/lib/tolvane", 1, "",
         RecordsRefusal("/var/lib " + owned + "/var/lib) and run tolvane again"), "rm -r /var/lib"},
        {"/var/lib/tolvane of the user's under root's /var/lib",
         "chmod 01777 /var && mkdir /var/lib/tolvane && chown 65534 /var/lib/tolvane", "", 1, "",
         RecordsRefusal("/var/lib/tolvane " + owned + "/var/lib/tolvane) and run tolvane again"),
         "rm -r /var/lib/tolvane"},
        {"/var/lib/tolvane writable by its group", "mkdir -m 0775 /var/lib/tolvane", "", 1, "",
         RecordsRefusal(
             "other users may write /var/lib/tolvane (mode 0775): chmod go-w /var/lib/tolvane"),
         "chmod go-w /var/lib/tolvane"},
        {"/var/lib/tolvane writable by others", "mkdir -m 0757 /var/lib/tolvane", "", 1, "",
         RecordsRefusal(
             "other users may write /var/lib/tolvane (mode 0757): chmod go-w /var/lib/tolvane"),
         "chmod go-w /var/lib/tolvane"},
        {"/var/lib a symlink", "mv /var/lib /var/lib.x && ln -s lib.x /var/lib", "", 1, "",
         RecordsRefusal("/var/lib: it is not a directory (or a symbolic link)"), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_EQ(testproc::RunHost(c.asRoot), 0);
        if (*c.asNobody != '\0') {
            ASSERT_EQ(Nobody(c.asNobody), 0);
        }
        e2e::Run run = e2e::Tolvane({"a0"});
        EXPECT_EQ(run.process.exit_status, c.status);
        EXPECT_EQ(run.process.out, c.out);
        EXPECT_EQ(run.process.err, c.err);
        EXPECT_TRUE(run.imageExists);
        if (c.status != 0) {
            EXPECT_EQ(e2e::BusCalls(run), 0);
            EXPECT_FALSE(testproc::Exists(HISTORY)) << "nothing written in there";
            // The status tells the same, and shows none of those records.
            testproc::Result status =
                testproc::Run({e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"), "--json"});
            EXPECT_NE(status.err.find("tolvane-status: not reading the records in "
                                      "/var/lib/tolvane: "),
                      std::string::npos)
                << status.err;
        } else {
            EXPECT_GT(e2e::BusCalls(run), 0);
            EXPECT_NE(testproc::ReadFile(HISTORY).find("\"outcome\":\"success\""),
                      std::string::npos);
        }
        if (c.mend != nullptr) {
            ASSERT_EQ(testproc::RunHost(c.mend), 0);
            e2e::Run mended = e2e::Tolvane({"a0"});
            EXPECT_EQ(mended.process.out, SUCCESS) << "after " << c.mend;
            EXPECT_EQ(mended.process.err, "");
        }
    }
    chmod("/var", 0755);
}

// /var a symlink, as on a read-only root file system: a root without one is
// made for the run (a mount namespace of its own), with the host's programs
// bound in.
TEST(RenamedNames, AVarSymlinkIsFollowedOnlyAsRoots) {
    NEED_ANOTHER_USER();
    if (testproc::RunHost("command -v unshare >/dev/null && command -v chroot >/dev/null") != 0)
        GTEST_SKIP() << "needs unshare and chroot";
    const std::string root = "/var/tmp/newroot";
    const std::string build = testproc::StageDir();
    struct Case {
        const char *name;
        const char *link; // made in the new root, as root
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"root's link", "ln -s data/var var", 0, SUCCESS, ""},
        {"another user's link", "ln -s data/var var && chown -h 65534 var", 1, "",
         RecordsRefusal("/var is a symbolic link of another user's (uid 65534), not root's")},
        {"root's link to a directory others may write", "ln -s data/var var && chmod 0777 data", 1,
         "", RecordsRefusal("other users may write /data (mode 0777): chmod go-w /data")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        testproc::RunHost("rm -rf " + root);
        // The new root: the host's system bound in, /var a link to /data/var,
        // the build where it was.
        std::string script =
            "set -e; mkdir -p " + root + "; mount -t tmpfs -o mode=0755 tmpfs " + root + "; cd " +
            root + "; for d in usr etc dev proc sys; do mkdir $d; mount --rbind /$d $d; done; " +
            "for l in bin sbin lib lib32 lib64 libx32; do if [ -L /$l ]; then cp -a /$l .; " +
            "elif [ -d /$l ]; then mkdir $l; mount --rbind /$l $l; fi; done; " +
            "mkdir -p data/var/lib data/var/tmp ." + build + "; chmod 1777 data/var/tmp; " +
            ": >data/var/tmp/chroot.scenario; " + "mount --rbind " + build + " ." + build + "; " +
            c.link + "; cp " + IMAGE + " data/var/bpfw.hex; exec chroot " + root + " \"$@\"";
        std::vector<std::string> prefix = {"unshare", "--mount", "--propagation", "private",
                                           "sh",      "-c",      script,          "sh"};
        e2e::Run run;
        run.process = testproc::RunOnHost(e2e::ThroughWrapper(
            prefix, e2e::SimulatorEnv("/var/tmp/chroot.log", "/var/tmp/chroot.scenario", ""),
            {TOLVANE, "a0"}));
        EXPECT_EQ(run.process.exit_status, c.status) << run.process.err;
        EXPECT_EQ(run.process.out, c.out);
        EXPECT_EQ(run.process.err, c.err);
    }
    testproc::RunHost("rm -rf " + root);
}

// While an update runs, held at a bus call after its records were started:
// under a sticky /var the user cannot move /var/lib; where /var is made
// writable by all meanwhile the user can, and the running update keeps its
// records where it found them, while the next run is refused for the mode.
TEST(RenamedNames, ARenameDuringAnUpdateChangesNothingOfIt) {
    NEED_ANOTHER_USER();
    struct Case {
        const char *name;
        const char *during; // as root, while the update is held
        bool moved;         // the user's mv succeeds
        int next;           // the next run's exit status
    };
    static const Case cases[] = {
        {"a sticky /var", "chmod 01777 /var", false, 0},
        {"/var made writable by all", "chmod 0777 /var", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_TRUE(testproc::WriteFile(
            "/var/tmp/held.scenario", "hold_after_call=4\nhold_file=" + std::string(HOLD) + "\n"));
        int first = testproc::Start(
            {TOLVANE, "a0"}, e2e::SimulatorEnv("/var/tmp/held.log", "/var/tmp/held.scenario", ""),
            "/var/tmp/held.out", "/var/tmp/held.err");
        ASSERT_GT(first, 0);
        ASSERT_TRUE(testproc::WaitUntil(
            [] { return testproc::Exists(std::string(HOLD) + ".held"); }, first));
        ASSERT_EQ(testproc::RunHost(c.during), 0);
        EXPECT_EQ(Nobody("mv /var/lib /var/lib.x 2>/dev/null") == 0, c.moved);
        ASSERT_TRUE(testproc::WriteFile(HOLD, ""));
        EXPECT_EQ(testproc::Wait(first), 0);
        EXPECT_EQ(testproc::ReadFile("/var/tmp/held.out"), SUCCESS);
        EXPECT_EQ(testproc::ReadFile("/var/tmp/held.err"), "");
        // Its records where it started them: the lock, the entry made
        // before the wake-up and replaced by the outcome, no list left.
        const std::string records = c.moved ? "/var/lib.x/tolvane" : RECORDS;
        std::vector<std::string> lines = e2e::Lines(testproc::ReadFile(records + "/history"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("\"outcome\":\"success\""), std::string::npos) << lines[0];
        EXPECT_TRUE(testproc::Exists(records + "/lock"));
        EXPECT_FALSE(testproc::Exists(records + "/resume"));
        if (c.moved) {
            EXPECT_FALSE(testproc::Exists("/var/lib/tolvane")) << "nothing made in the user's tree";
        }
        e2e::Run next = e2e::Tolvane({"a0"});
        EXPECT_EQ(next.process.exit_status, c.next);
        EXPECT_EQ(next.process.err, c.next == 0 ? "" : VarModeRefusal("0777"));
        EXPECT_EQ(e2e::BusCalls(next) > 0, c.next == 0);
        unlink(HOLD);
        unlink((std::string(HOLD) + ".held").c_str());
    }
    chmod("/var", 0755);
}

// The old lock in /var, as an earlier tolvane leaves it: only root's write
// lock on root's file is an older update. A user's read lock kept across a
// setuid program (its /proc entry then root's), and a write lock on a file
// of the user's own, refuse nothing.
TEST(RenamedNames, OnlyRootsWriteLockOnTheOldLockCounts) {
    NEED_ANOTHER_USER();
    struct Case {
        const char *name;
        const char *asRoot; // made first
        const char *mode;   // the lock nobody takes: "r" or "w"
        bool setuid;        // then nobody runs a setuid program, holding it
    };
    static const Case cases[] = {
        {"root's, read-locked across a setuid program",
         "touch /var/tolvane.lock && chmod 0644 /var/tolvane.lock", "r", true},
        {"the user's own, write-locked", "chmod 01777 /var", "w", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_EQ(testproc::RunHost(c.asRoot), 0);
        // A setuid program of root's that simply waits, holding what it got.
        ASSERT_EQ(testproc::RunHost("cp /bin/sleep /var/tmp/suid-sleep && chmod 4755 "
                                    "/var/tmp/suid-sleep"),
                  0);
        const std::string said = "/var/tmp/locker.said";
        unlink(said.c_str());
        const std::string script =
            std::string("import fcntl, os, sys\n"
                        "f = open('/var/tolvane.lock', 'a+' if sys.argv[1] == 'w' else 'r')\n"
                        "fcntl.lockf(f, fcntl.LOCK_EX if sys.argv[1] == 'w' else fcntl.LOCK_SH)\n"
                        "os.set_inheritable(f.fileno(), True)\n"
                        "print('locked', flush=True)\n") +
            (c.setuid ? "os.execv('/var/tmp/suid-sleep', ['sleep', 'infinity'])\n"
                      : "while True:\n    os.pause()\n");
        int locker = testproc::StartOnHost(AsNobody({"/usr/bin/python3", "-c", script, c.mode}), {},
                                           said, "/var/tmp/locker.err");
        ASSERT_GT(locker, 0);
        ASSERT_TRUE(
            testproc::WaitUntil([&] { return testproc::ReadFile(said) == "locked\n"; }, locker));
        if (c.setuid) {
            // Its /proc entry is root's once the setuid program runs.
            ASSERT_TRUE(testproc::WaitUntil(
                [&] {
                    struct stat info {};
                    return stat(("/proc/" + std::to_string(locker)).c_str(), &info) == 0 &&
                           info.st_uid == 0;
                },
                locker));
        }
        e2e::Run run = e2e::Tolvane({"a0"});
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_EQ(run.process.out, SUCCESS);
        EXPECT_EQ(run.process.err, "");
        kill(locker, SIGKILL);
        testproc::Wait(locker);
    }
    chmod("/var", 0755);
}

// A run killed after its entry was started, and the next run with the very
// same pid (each the second process of a pid namespace of its own, as in
// containers): the killed run's entry ends interrupted, not taken over.
TEST(RenamedNames, AKilledRunsEntryIsNotTheNextRunsWithItsPid) {
    if (geteuid() != 0 || testproc::RunHost("command -v unshare >/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare, for a pid namespace";
    Fresh();
    unlink(HISTORY);
    // The update is the shell's child: pid 2 in the namespace.
    const std::vector<std::string> prefix = {
        "unshare", "--pid", "--fork", "sh", "-c", "\"$@\"; status=$?; exit $status", "sh"};
    e2e::Run killed = Wrapped(prefix, "kill_after_call=17\n");
    EXPECT_EQ(killed.process.exit_status, 128 + SIGKILL) << killed.process.err;
    std::vector<std::string> lines = e2e::Lines(testproc::ReadFile(HISTORY));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"outcome\":\"running\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"pid\":2,"), std::string::npos) << lines[0];

    e2e::Run next = Wrapped(prefix);
    EXPECT_EQ(next.process.exit_status, 0);
    EXPECT_TRUE(next.process.out.ends_with("success\n")) << next.process.out;
    lines = e2e::Lines(testproc::ReadFile(HISTORY));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"outcome\":\"interrupted\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"outcome\":\"success\""), std::string::npos) << lines[1];
    for (const std::string &line : lines)
        EXPECT_NE(line.find("\"pid\":2,"), std::string::npos) << line;
}

// The image's name swapped, as fast as the user can, with renameat2 between
// an image of the user's own and a link into a directory the user cannot
// search (where root keeps an image of its own): a link of the user's in a
// sticky /var, or one of root's in a /var that the user may write (where
// tolvane itself refuses to run, and tolvane-check still reads). Neither
// program ever reads for the user what lies there, and its digest never
// shows.
TEST(RenamedNames, ASwappedImageNameNeverMakesRootReadForTheUser) {
    NEED_ANOTHER_USER();
    struct Case {
        const char *name;
        mode_t var;
        bool rootsLink; // the other name is root's
        int updates;    // tolvane runs beside the checks
    };
    static const Case cases[] = {
        {"the user's link, sticky /var", 01777, false, TOLV_CROSS ? 15 : 200},
        {"root's link, /var writable by all", 0777, true, 0},
    };
    const std::string secret = "/var/tmp/root-only/pin.hex";
    std::vector<e2e::Row> rows = e2e::FourRowsInTwoArrays();
    rows[0].data[0] ^= 0x5A; // another image, with a digest of its own
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        unlink(IMAGE);
        testproc::RunHost("rm -rf /var/tmp/own /var/tmp/root-only /var/bpfw.swap");
        ASSERT_EQ(testproc::RunHost("mkdir -p -m 0700 /var/tmp/root-only"), 0);
        ASSERT_TRUE(testproc::WriteFile(secret, e2e::Image(rows)));
        chmod(secret.c_str(), 0644);
        const std::string secretDigest = e2e::Sha256Sum(secret);
        ASSERT_EQ(Nobody("cat " + secret + " >/dev/null 2>&1"), 1) << "the user cannot read it";
        ASSERT_EQ(testproc::RunHost("mkdir -m 0755 /var/tmp/own && chown 65534 /var/tmp/own"), 0);
        ASSERT_TRUE(
            testproc::WriteFile("/var/tmp/own/image.hex", e2e::Image(e2e::FourRowsInTwoArrays())));
        ASSERT_EQ(chown("/var/tmp/own/image.hex", NOBODY, NOBODY), 0);
        chmod("/var", c.var);
        if (c.rootsLink) {
            ASSERT_EQ(symlink(secret.c_str(), "/var/bpfw.swap"), 0);
        } else {
            ASSERT_EQ(Nobody("ln -s " + secret + " /var/bpfw.swap"), 0);
        }
        ASSERT_EQ(Nobody("cp /var/tmp/own/image.hex /var/bpfw.hex"), 0);
        int swapper = testproc::StartOnHost(
            AsNobody({"/usr/bin/python3", "-c",
                      "import ctypes, os, shutil, sys\n"
                      "libc = ctypes.CDLL(None, use_errno=True)\n"
                      "AT_FDCWD, RENAME_EXCHANGE = -100, 2\n"
                      "while True:\n"
                      "    if libc.renameat2(AT_FDCWD, b'/var/bpfw.hex', AT_FDCWD,\n"
                      "                      b'/var/bpfw.swap', RENAME_EXCHANGE) == 0:\n"
                      "        continue\n"
                      "    # tolvane removes an image it cannot read: both names again.\n"
                      "    if not os.path.lexists('/var/bpfw.hex'):\n"
                      "        shutil.copy(sys.argv[1], '/var/bpfw.hex')\n"
                      "    if not os.path.lexists('/var/bpfw.swap'):\n"
                      "        os.symlink(sys.argv[2], '/var/bpfw.swap')\n",
                      "/var/tmp/own/image.hex", secret}),
            {}, "", "/var/tmp/swapper.err");
        ASSERT_GT(swapper, 0);
        const int checks = TOLV_CROSS ? 150 : 2000;
        int flashable = 0, secretShown = 0;
        for (int i = 0; i < checks; ++i) {
            testproc::Result check = testproc::Run({CHECK, IMAGE});
            flashable += check.exit_status == 0;
            secretShown += check.out.find(secretDigest) != std::string::npos;
        }
        int updated = 0;
        for (int i = 0; i < c.updates; ++i)
            updated += e2e::Tolvane({"a0"}).process.out == SUCCESS;
        int status = 0;
        EXPECT_EQ(waitpid(swapper, &status, WNOHANG), 0)
            << "the swapper ran to the end: " << testproc::ReadFile("/var/tmp/swapper.err");
        kill(swapper, SIGKILL);
        testproc::Wait(swapper);
        const std::string history = testproc::ReadFile(HISTORY);
        printf("%s: the image's name swapped under %d checks (%d flashable) and %d updates (%d "
               "succeeded) as root: the digest of what only root may read shown %d times, in the "
               "history %s\n",
               c.name, checks, flashable, c.updates, updated, secretShown,
               history.find(secretDigest) == std::string::npos ? "never" : "too");
        EXPECT_EQ(secretShown, 0);
        EXPECT_EQ(history.find(secretDigest), std::string::npos);
        EXPECT_GT(flashable, 0);
    }
    chmod("/var", 0755);
}

// Links of root's, and what the owner's identity cannot be taken for.
TEST(RenamedNames, TheImageIsReadOnlyWithItsOwnersRights) {
    NEED_ANOTHER_USER();
    struct Case {
        const char *name;
        const char *setUp; // as root, the image at /var/tmp/image.hex
        std::vector<std::string> prefix;
        int status;
        std::string out;
        std::string errStart;
        bool imageKept;
    };
    const std::string lost = "Cannot execute BP update due to the image file loss\n";
    const std::vector<std::string> noSetuid = {"setpriv", "--bounding-set=-setuid,-setgid",
                                               "--inh-caps=-setuid,-setgid"};
    const std::string identity = "tolvane: cannot read /var/bpfw.hex as its owner: this process "
                                 "cannot take the identity";
    const Case cases[] = {
        {"root's link into a directory the user may write",
         "chmod 0755 /var && mkdir -m 0777 /var/drop && mv /var/tmp/image.hex /var/drop/ && ln -s "
         "/var/drop/image.hex /var/bpfw.hex",
         {},
         1,
         lost,
         "",
         true},
        {"root's link into root's directory",
         "chmod 0755 /var && mkdir -m 0755 /var/firmware && mv /var/tmp/image.hex /var/firmware/ "
         "&& "
         "ln -s /var/firmware/image.hex /var/bpfw.hex",
         {},
         0,
         SUCCESS,
         "",
         true},
        {"root's link through a link of the user's",
         "chmod 0755 /var && mkdir -m 0755 /var/firmware && mv /var/tmp/image.hex /var/firmware/ "
         "&& "
         "ln -s firmware /var/fw && chown -h 65534 /var/fw && ln -s /var/fw/image.hex "
         "/var/bpfw.hex",
         {},
         1,
         lost,
         "",
         true},
        {"root's link through a link of root's",
         "chmod 0755 /var && mkdir -m 0755 /var/firmware && mv /var/tmp/image.hex /var/firmware/ "
         "&& "
         "ln -s firmware /var/fw && ln -s /var/fw/image.hex /var/bpfw.hex",
         {},
         0,
         SUCCESS,
         "",
         true},
        {"the uploader's image without CAP_SETUID",
         "mv /var/tmp/image.hex /var/bpfw.hex && chown 65534:65534 /var/bpfw.hex", noSetuid, 1, "",
         identity, true},
        {"the uploader's link to it without CAP_SETUID",
         "chown 65534:65534 /var/tmp/image.hex && ln -s /var/tmp/image.hex /var/bpfw.hex && chown "
         "-h 65534:65534 /var/bpfw.hex",
         noSetuid, 1, "", identity, true},
        {"the uploader's link to it",
         "chown 65534:65534 /var/tmp/image.hex && ln -s /var/tmp/image.hex /var/bpfw.hex && chown "
         "-h 65534:65534 /var/bpfw.hex",
         {},
         0,
         SUCCESS,
         "",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        unlink(IMAGE);
        chmod("/var", 01777);
        ASSERT_TRUE(
            testproc::WriteFile("/var/tmp/image.hex", e2e::Image(e2e::FourRowsInTwoArrays())));
        testproc::RunHost("rm -rf /var/drop /var/firmware /var/fw");
        ASSERT_EQ(testproc::RunHost(c.setUp), 0);
        e2e::Run run = c.prefix.empty() ? e2e::Tolvane({"a0"}) : Wrapped(c.prefix);
        EXPECT_EQ(run.process.exit_status, c.status);
        EXPECT_EQ(run.process.out, c.out);
        EXPECT_EQ(run.process.err.rfind(c.errStart, 0), 0u) << run.process.err;
        EXPECT_EQ(e2e::BusCalls(run) > 0, c.status == 0);
        struct stat info {};
        EXPECT_EQ(lstat(IMAGE, &info) == 0, c.imageKept);
        if (c.status != 0) {
            EXPECT_EQ(testproc::ReadFile(HISTORY).find("\"sha256\":\""), std::string::npos)
                << "no digest of what was not read";
        }
    }
    chmod("/var", 0755);
}

// Under strace, neither program follows the image's name or its
// signature's by path: each is looked up once, relative to /var, without
// following it.
TEST(RenamedNames, NoCallFollowsTheImagesNameByPath) {
    if (TOLV_CROSS || TOLV_SANITIZE || geteuid() != 0)
        GTEST_SKIP() << "strace would follow the emulator or the sanitizer runtime";
    struct Case {
        const char *name;
        const char *setUp;
        bool tolvane;
    };
    static const Case cases[] = {
        {"tolvane-check, a file", "", false},
        {"tolvane-check, the uploader's link",
         "mv /var/bpfw.hex /var/tmp/up.hex && chown 65534 /var/tmp/up.hex && ln -s "
         "/var/tmp/up.hex /var/bpfw.hex && chown -h 65534 /var/bpfw.hex",
         false},
        {"tolvane, a file", "", true},
        {"tolvane, the uploader's link",
         "mv /var/bpfw.hex /var/tmp/up.hex && chown 65534 /var/tmp/up.hex && ln -s "
         "/var/tmp/up.hex /var/bpfw.hex && chown -h 65534 /var/bpfw.hex",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        unlink("/var/tmp/up.hex");
        ASSERT_EQ(testproc::RunHost(std::string("true ") + (*c.setUp ? "&& " : "") + c.setUp), 0);
        const std::string trace = "/var/tmp/names.strace";
        std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", trace};
        if (c.tolvane)
            argv.insert(argv.end(), {TOLVANE, "a0"});
        else
            argv.insert(argv.end(), {CHECK, IMAGE});
        std::vector<std::string> env =
            c.tolvane ? e2e::SimulatorEnv("/var/tmp/names.log", "/var/tmp/names.scenario", "")
                      : std::vector<std::string>{};
        testproc::WriteFile("/var/tmp/names.scenario", "");
        testproc::Result run = testproc::RunOnHost(argv, env);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        std::istringstream lines(testproc::ReadFile(trace));
        std::string line;
        int lookups = 0;
        while (std::getline(lines, line)) {
            SCOPED_TRACE(line);
            if (line.find(" execve(") != std::string::npos)
                continue; // the argument that names it
            EXPECT_EQ(line.find("\"/var/bpfw.hex"), std::string::npos) << "named by path";
            if (line.find("\"bpfw.hex") != std::string::npos) {
                ++lookups;
                EXPECT_NE(line.find("O_NOFOLLOW|O_CLOEXEC|O_PATH"), std::string::npos);
            }
        }
        EXPECT_GE(lookups, 1);
    }
}

} // namespace
