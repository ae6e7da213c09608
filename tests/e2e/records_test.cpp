// What the installed tolvane keeps in /var/lib/tolvane, where a run meets
// it half done: a wake-up that fails puts the resume list back exactly as
// it found it; what killed runs left of a replacement goes; the history,
// full to its bound, keeps every entry when another run adds one during an
// update; and without /proc the image is not opened at all.
#include "e2e.h"
#include "sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const RESUME = "/var/lib/tolvane/resume";
const char *const HISTORY = "/var/lib/tolvane/history";
const char *const PROGRESS = "/var/tolvane.progress";
const char *const IMAGE = "/var/bpfw.hex";

void Fresh() {
    for (const char *path : {PROGRESS, RESUME, HISTORY, IMAGE})
        unlink(path);
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
}

// The number of the bus call that wakes a0 up, counted from 1 as the
// simulator's fault keys count.
int WakeUpCall() {
    e2e::Run clean = e2e::Tolvane({"a0"});
    int call = 0;
    for (const e2e::Event &event : clean.events) {
        if (event.kind != e2e::Event::WRITE && event.kind != e2e::Event::READ)
            continue;
        ++call;
        if (event.kind == e2e::Event::WRITE && event.address == 0x50 && event.bytes == "0101")
            return call;
    }
    ADD_FAILURE() << "no wake-up in a clean run";
    return 0;
}

// A wake-up write that fails: the list is as the run found it, whatever it
// held, byte for byte (a list the run cannot read as one of its own, or
// one naming backplanes of other buses, is not the run's to drop).
TEST(Records, AFailedWakeUpLeavesTheResumeListAsItWas) {
    Fresh();
    const int wakeUp = WakeUpCall();
    ASSERT_GT(wakeUp, 0);
    struct Case {
        const char *name;
        const char *list; // null: none
    };
    static const Case cases[] = {
        {"no list", nullptr},
        {"a list of a newer version", "tolvane-resume 2\n/dev/i2c5 0x52 bus-id=7\nend\n"},
        {"a list of other buses", "tolvane-resume 1\n/dev/i2c6 0x50\n/dev/i2c7 0x51\nend\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.list != nullptr) {
            ASSERT_TRUE(testproc::WriteFile(RESUME, c.list));
        }
        e2e::Run run = e2e::Tolvane({"a0"}, "bus_call=" + std::to_string(wakeUp) +
                                                "\nbus_result=-1\nbus_errno=EIO\n");
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_TRUE(run.process.out.ends_with("Communication Err ")) << run.process.out;
        ASSERT_GE(e2e::BusCalls(run), wakeUp);
        struct stat info {};
        if (c.list == nullptr) {
            EXPECT_NE(lstat(RESUME, &info), 0) << testproc::ReadFile(RESUME);
        } else {
            EXPECT_EQ(testproc::ReadFile(RESUME), c.list);
        }
        std::vector<std::string> history = e2e::Lines(testproc::ReadFile(HISTORY));
        ASSERT_FALSE(history.empty());
        EXPECT_NE(history.back().find("\"outcome\":\"failure\""), std::string::npos)
            << history.back();
    }
}

// Temporaries of replacements that killed runs left beside the resume list
// and the progress record go with the next run that holds the lock, one of
// this very pid too; the files themselves are as the run leaves them.
TEST(Records, TemporariesThatKilledRunsLeftGo) {
    struct Case {
        const char *name;
        std::string path;
    };
    const Case cases[] = {
        {"the resume list's, of another pid", std::string(RESUME) + ".new-1"},
        {"the resume list's, of a pid as high as they go", std::string(RESUME) + ".new-4194304"},
        {"the progress record's", std::string(PROGRESS) + ".new-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_TRUE(testproc::WriteFile(c.path, "tolvane-resume 1\n/dev/i2c5 0x52\nend\n"));
        e2e::Run run = e2e::Tolvane({"a0"});
        EXPECT_EQ(run.process.out, "....success\n");
        struct stat info {};
        EXPECT_NE(lstat(c.path.c_str(), &info), 0) << "left in place";
        EXPECT_NE(lstat(RESUME, &info), 0) << testproc::ReadFile(RESUME);
    }
}

// A history at its bound of 300 entries, and a run refused while an update
// holds the lock: its entry comes after the update's running entry, which
// the update then replaces where it stands. Every entry but the oldest
// stays; the history holds 300.
TEST(Records, AFullHistoryKeepsEveryEntryOfARefusedRunDuringAnUpdate) {
    Fresh();
    const int wakeUp = WakeUpCall();
    ASSERT_GT(wakeUp, 0);
    std::vector<std::string> clean = e2e::Lines(testproc::ReadFile(HISTORY));
    ASSERT_EQ(clean.size(), 1u);
    // 299 earlier entries, each told apart by its pid.
    const std::string &model = clean[0];
    size_t pid = model.find(",\"pid\":");
    ASSERT_NE(pid, std::string::npos);
    size_t pidEnd = model.find(',', pid + 1);
    std::string earlier;
    for (int i = 0; i < 299; ++i)
        earlier += model.substr(0, pid) + ",\"pid\":" + std::to_string(1000000 + i) +
                   model.substr(pidEnd) + "\n";
    ASSERT_TRUE(testproc::WriteFile(HISTORY, earlier));

    // The update stands still once it has woken a0, its running entry
    // written.
    const std::string go = "/var/tmp/full-history.go";
    unlink(go.c_str());
    unlink((go + ".held").c_str());
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/full-history.scenario",
                                    "hold_after_call=" + std::to_string(wakeUp) +
                                        "\nhold_file=" + go + "\n"));
    int update = testproc::Start(
        {e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"},
        e2e::SimulatorEnv("/var/tmp/full-history.log", "/var/tmp/full-history.scenario", ""),
        "/var/tmp/full-history.out", "/var/tmp/full-history.err");
    ASSERT_GT(update, 0);
    ASSERT_TRUE(testproc::WaitUntil([&] { return testproc::Exists(go + ".held"); }, update))
        << testproc::ReadFile("/var/tmp/full-history.err");
    std::vector<std::string> during = e2e::Lines(testproc::ReadFile(HISTORY));
    ASSERT_EQ(during.size(), 300u);
    EXPECT_NE(during.back().find("\"outcome\":\"running\""), std::string::npos) << during.back();

    e2e::Run refused = e2e::Tolvane({"a2"});
    EXPECT_EQ(refused.process.err, e2e::ALREADY_RUNNING);
    ASSERT_TRUE(testproc::WriteFile(go, ""));
    EXPECT_EQ(testproc::Wait(update), 0);
    EXPECT_EQ(testproc::ReadFile("/var/tmp/full-history.out"), "....success\n");

    std::vector<std::string> after = e2e::Lines(testproc::ReadFile(HISTORY));
    ASSERT_EQ(after.size(), 300u);
    // The oldest went for the refused run's entry; the next oldest stays.
    std::vector<std::string> expected = e2e::Lines(earlier);
    expected.erase(expected.begin());
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 298), expected);
    const std::string updatePid = ",\"pid\":" + std::to_string(update) + ",";
    EXPECT_NE(after[298].find("\"outcome\":\"success\""), std::string::npos) << after[298];
    EXPECT_NE(after[298].find(updatePid), std::string::npos) << after[298];
    EXPECT_NE(after[299].find("\"outcome\":\"refused\""), std::string::npos) << after[299];
    EXPECT_NE(after[299].find("\"reason\":\"busy\""), std::string::npos) << after[299];
}

// Without /proc the image cannot be opened without its name again: the run
// is refused before the bus, and the image and the progress record stay.
TEST(Records, WithoutProcTheImageIsKept) {
    if (TOLV_SANITIZE)
        GTEST_SKIP() << "the sanitizers' runtime needs /proc/self/maps: no run without /proc";
    Fresh();
    ASSERT_TRUE(testproc::WriteFile(PROGRESS, "earlier record"));
    std::vector<std::string> env = e2e::SimulatorEnv("/var/tmp/no-proc.log", "", "");
    unlink("/var/tmp/no-proc.log");
    // The environment goes to tolvane alone, not to the host's programs
    // that start it (under emulation they could not load its preloads).
    std::vector<std::string> argv = {
        "unshare", "--mount", "sh", "-c", "mount -t tmpfs none /proc && exec env \"$@\"", "sh"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const char *const *part = sandbox::TargetLauncher(); *part != nullptr; ++part)
        argv.push_back(*part);
    argv.push_back(e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"));
    argv.push_back("a0");
    testproc::Result run = testproc::RunOnHost(argv);
    if (run.err.rfind("mount:", 0) == 0 || run.err.rfind("unshare:", 0) == 0)
        GTEST_SKIP() << "cannot run without /proc here: " << run.err;
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tolvane: cannot open /var/bpfw.hex safely without /proc mounted; "
                       "nothing was changed\n");
    EXPECT_EQ(testproc::ReadFile(IMAGE), e2e::Image(e2e::FourRowsInTwoArrays()));
    EXPECT_EQ(testproc::ReadFile(PROGRESS), "earlier record");
    EXPECT_EQ(testproc::ReadFile("/var/tmp/no-proc.log"), "") << "the bus was used";
    std::vector<std::string> history = e2e::Lines(testproc::ReadFile(HISTORY));
    ASSERT_FALSE(history.empty());
    EXPECT_NE(history.back().find("\"reason\":\"image\""), std::string::npos) << history.back();
}

} // namespace
