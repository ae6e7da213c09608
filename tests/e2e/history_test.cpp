// The history of updates that the installed tolvane keeps, as
// tolvane-status shows it: an entry for every outcome, bounded, and JSON
// that python3 reads.
#include "e2e.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const BOOT_ID = "/proc/sys/kernel/random/boot_id";

const char *const HISTORY = "/var/lib/tolvane/history";

void CleanVar() {
    for (const char *path : {"/var/tolvane.progress", "/var/lib/tolvane/resume",
                             "/var/lib/tolvane/lock", HISTORY, "/var/bpfw.hex"}) {
        if (unlink(path) != 0)
            rmdir(path);
    }
}

TEST(History, EveryOutcomeLeavesItsEntry) {
    CleanVar();
    const std::vector<e2e::Row> rows = e2e::FourRowsInTwoArrays();
    const std::string image = e2e::Image(rows);
    struct Case {
        const char *name;
        const char *scenario;
        int setup; // 0 none, 1 lock held, 2 a directory at the resume list, 3 a damaged image
        std::string expected; // the entry's members, in the file's order
    };
    const std::string chip = ",\"chip\":{\"silicon_id\":\"0x1e095069\",\"silicon_revision\":3,"
                             "\"bootloader_version\":\"0x010005\"}";
    const Case cases[] = {
        {"success", "", 0,
         "\"outcome\":\"success\",\"code\":null,\"text\":\"success\",\"reason\":null,"
         "\"rows_flashed\":4,\"rows\":4"},
        {"failure", "wrong_checksum=1,0x20\n", 0,
         "\"outcome\":\"failure\",\"code\":8,\"text\":\"Bootload Err : 0x08\",\"reason\":null,"
         "\"rows_flashed\":2,\"rows\":4"},
        {"stopped by a signal", "signal_after_call=13\nsignal=SIGTERM\n", 0,
         "\"outcome\":\"failure\",\"code\":32768,\"text\":\"stopped by SIGTERM\",\"reason\":null,"
         "\"rows_flashed\":1,\"rows\":4"},
        {"refused: busy", "", 1,
         "\"outcome\":\"refused\",\"code\":null,\"text\":\"another update is already running\","
         "\"reason\":\"busy\",\"rows_flashed\":0,\"rows\":null"},
        {"refused: resume list", "", 2,
         "\"outcome\":\"refused\",\"code\":null,\"text\":\"the resume list cannot name the "
         "backplane\",\"reason\":\"resume_list\",\"rows_flashed\":0,\"rows\":4"},
        // A refused image has no identity in the history: its uploader may
        // not have been able to read it.
        {"refused: image", "", 3,
         "\"outcome\":\"refused\",\"code\":null,\"text\":\"Init HDD BP file Err\",\"reason\":"
         "\"image\",\"rows_flashed\":0,\"rows\":null,\"sha256\":null,\"size\":null"},
    };
    size_t entries = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/var/lib/tolvane/resume");
        rmdir("/var/lib/tolvane/resume");
        const std::string text = c.setup == 3 ? "1E0950690300\n:0100050002AABB94\n" : image;
        ASSERT_TRUE(e2e::WriteImage(text));
        const std::string digest = e2e::Sha256Sum("/var/bpfw.hex");
        e2e::HeldUpdateLock lock;
        if (c.setup != 1)
            lock.Release();
        if (c.setup == 2) {
            ASSERT_EQ(mkdir("/var/lib/tolvane/resume", 0755), 0);
        }
        e2e::Run run = e2e::Tolvane({"a0"}, c.scenario);
        lock.Release();
        std::vector<std::string> lines = e2e::Lines(testproc::ReadFile(HISTORY));
        ASSERT_EQ(lines.size(), ++entries);
        const std::string &entry = lines.back();
        EXPECT_EQ(entry.rfind("{\"time\":\"20", 0), 0u) << entry;
        EXPECT_EQ(entry.substr(28, 3), "Z\",") << entry;
        EXPECT_NE(entry.find(",\"bus\":\"/dev/i2c5\",\"address\":\"a0\"," + c.expected),
                  std::string::npos)
            << entry;
        bool imageRead = c.setup == 0 || c.setup == 2;
        EXPECT_EQ(entry.find(",\"sha256\":\"" + digest + "\",\"size\":" +
                             std::to_string(text.size()) + ",") != std::string::npos,
                  imageRead)
            << entry;
        // Runs that got past the image asked the bus before the wake-up.
        bool probed = c.setup == 0 || c.setup == 2;
        EXPECT_NE(entry.find(std::string(",\"signer\":\"unsigned\",\"resumed\":false,"
                                         "\"recovery\":false,\"probe\":") +
                             (probed ? "\"silent\"" : "null") + ",\"duration_ms\":"),
                  std::string::npos)
            << entry;
        bool started = c.setup == 0;
        // Every entry names its run: this boot, and the start and pid.
        const std::string naming =
            ",\"boot\":\"" + testproc::ReadFile(BOOT_ID).substr(0, 36) + "\",\"run\":\"";
        size_t named = entry.find(naming);
        ASSERT_NE(named, std::string::npos) << entry;
        const std::string id = entry.substr(named + naming.size());
        EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]*-[1-9][0-9]*\",.*\\}"))) << id;
        const std::string before = entry.substr(0, named);
        EXPECT_EQ(before.ends_with(chip), started) << entry;
        EXPECT_EQ(before.ends_with(",\"chip\":null"), !started) << entry;
        // The wake-up's moment, and what the application said after the
        // bootload, only where a run got that far.
        EXPECT_EQ(entry.find(",\"woken_ns\":null,\"application_answers\":null,") ==
                      std::string::npos,
                  started)
            << entry;
    }

    // As tolvane-status shows it: lines newest last, the last N, and JSON
    // that python3 reads.
    testproc::Result all = e2e::Status({"--history"});
    EXPECT_EQ(all.exit_status, 0);
    std::vector<std::string> shown = e2e::Lines(all.out);
    ASSERT_EQ(shown.size(), entries);
    EXPECT_NE(shown.front().find(" a0 on /dev/i2c5: success, 4 of 4 rows, image sha256 "),
              std::string::npos)
        << shown.front();
    EXPECT_NE(shown.back().find(" a0 on /dev/i2c5: refused (image): Init HDD BP file Err"),
              std::string::npos)
        << shown.back();
    testproc::Result last2 = e2e::Status({"--history", "-n", "2"});
    EXPECT_EQ(e2e::Lines(last2.out), std::vector<std::string>(shown.end() - 2, shown.end()));
    testproc::Result json = e2e::Status({"--history", "--json"});
    EXPECT_EQ(json.exit_status, 0);
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/history.json", json.out));
    std::string parsed;
    ASSERT_EQ(testproc::RunHost("python3 -c 'import json, sys; "
                                "h = json.load(open(\"/var/tmp/history.json\")); "
                                "print(len(h), h[0][\"outcome\"], h[-1][\"reason\"], "
                                "h[1][\"chip\"][\"bootloader_version\"])'",
                                &parsed),
              0)
        << parsed;
    EXPECT_EQ(parsed, std::to_string(entries) + " success image 0x010005\n");
    CleanVar();
}

// The history keeps the newest entries and drops the oldest: filled to its
// bound, every run adds one at the end and one goes at the start.
TEST(History, StaysAtItsBound) {
    CleanVar();
    std::string old;
    for (int i = 0; i < 300; ++i)
        old += "{\"time\":\"2026-01-01T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
               "\"outcome\":\"success\",\"entry\":" +
               std::to_string(i) + "}\n";
    ASSERT_TRUE(testproc::WriteFile(HISTORY, old));
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
    e2e::HeldUpdateLock lock;
    ASSERT_TRUE(lock.held());
    // Thousands of runs natively; under emulation, where a run takes far
    // longer, enough to turn the file over.
    const int runs = TOLV_CROSS ? 25 : 2000;
    for (int i = 0; i < runs; ++i) {
        e2e::Run run = e2e::Tolvane({"a0"});
        ASSERT_EQ(run.process.err, e2e::ALREADY_RUNNING);
    }
    std::vector<std::string> lines = e2e::Lines(testproc::ReadFile(HISTORY));
    ASSERT_EQ(lines.size(), 300u);
    if (runs < 300) {
        EXPECT_NE(lines.front().find("\"entry\":" + std::to_string(runs) + "}"), std::string::npos)
            << lines.front();
    }
    for (int i = 0; i < std::min(runs, 300); ++i)
        EXPECT_NE(lines[300 - std::min(runs, 300) + i].find("\"reason\":\"busy\""),
                  std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(HISTORY, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    CleanVar();
}

// Runs killed at any moment of writing the history leave it whole: every
// line an entry, never more than the bound, and no unfinished replacement
// that outlives the next run.
TEST(History, AKilledRunLeavesAWholeHistory) {
    CleanVar();
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
    e2e::HeldUpdateLock lock;
    ASSERT_TRUE(lock.held());
    const int rounds = TOLV_CROSS ? 40 : 300;
    const std::string log = "/var/tmp/killed.log";
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/killed.scenario", ""));
    for (int round = 0; round < rounds; ++round) {
        int pid = testproc::Start({e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"},
                                  e2e::SimulatorEnv(log, "/var/tmp/killed.scenario", ""),
                                  "/var/tmp/killed.out", "/var/tmp/killed.err");
        ASSERT_GT(pid, 0);
        // The pause picks the moment of the kill, and waits for nothing: each
        // round's checks hold whatever the run was doing when it died, and a
        // busy machine only moves the moments.
        usleep(static_cast<useconds_t>(round % 40) * (TOLV_CROSS ? 2000 : 100));
        kill(pid, SIGKILL);
        testproc::Wait(pid);
        std::vector<std::string> lines = e2e::Lines(testproc::ReadFile(HISTORY));
        ASSERT_LE(lines.size(), 300u);
        for (const std::string &line : lines) {
            ASSERT_TRUE(line.rfind("{\"time\":\"", 0) == 0 && line.back() == '}')
                << "round " << round << ": " << line;
        }
    }
    // The next run that gets to write removes what killed ones left.
    e2e::Run run = e2e::Tolvane({"a0"});
    EXPECT_EQ(run.process.err, e2e::ALREADY_RUNNING);
    std::string left;
    testproc::RunHost("ls /var/lib/tolvane | grep -c 'history.new' || true", &left);
    EXPECT_EQ(left, "0\n");
    CleanVar();
}

// Twenty runs at once, round after round, some killed at random moments:
// every run that finished has exactly one entry, none is lost, and the
// history stays whole lines within its bound. A killed update's running
// entry is marked interrupted by the next update.
TEST(History, ConcurrentRunsLoseNoEntry) {
    CleanVar();
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/crowd.scenario", ""));
    std::vector<std::string> env =
        e2e::SimulatorEnv("/var/tmp/crowd.log", "/var/tmp/crowd.scenario", "");
    // The update lasts long enough for the others to meet it.
    env.push_back("PAUSE_RECORDER_REAL=1");
    env.push_back("PAUSE_RECORDER_DIVISOR=20");
    const int rounds = TOLV_CROSS ? 3 : 8;
    const int crowd = 20;
    std::mt19937 random(20261219);
    std::map<int, int> finished; // pid, exit status
    int killed = 0, killedUpdates = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<int> pids;
        for (int i = 0; i < crowd; ++i)
            pids.push_back(testproc::Start({e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"}, env,
                                           "/dev/null", "/dev/null"));
        for (int k = 0; k < 5; ++k) {
            // A random moment to kill at, as above: nothing waits for it.
            usleep(static_cast<useconds_t>(random() % (TOLV_CROSS ? 100000 : 8000)));
            kill(pids[random() % crowd], SIGKILL);
        }
        for (int pid : pids) {
            ASSERT_GT(pid, 0);
            int status = testproc::Wait(pid);
            if (status == 128 + SIGKILL)
                ++killed;
            else
                finished[pid] = status;
        }
    }
    std::map<int, int> entries;
    std::vector<std::string> lines = e2e::Lines(testproc::ReadFile(HISTORY));
    int updates = 0, interrupted = 0, running = 0;
    for (const std::string &line : lines) {
        ASSERT_TRUE(line.rfind("{\"time\":\"", 0) == 0 && line.back() == '}') << line;
        size_t at = line.find(",\"pid\":");
        ASSERT_NE(at, std::string::npos) << line;
        ++entries[atoi(line.c_str() + at + 7)];
        updates += line.find("\"outcome\":\"success\"") != std::string::npos;
        interrupted += line.find("\"outcome\":\"interrupted\"") != std::string::npos;
        running += line.find("\"outcome\":\"running\"") != std::string::npos;
    }
    ASSERT_LE(lines.size(), 300u);
    int lost = 0, doubled = 0;
    for (const auto &[pid, status] : finished) {
        lost += entries[pid] == 0;
        doubled += entries[pid] > 1;
        EXPECT_TRUE(status == 0 || status == 1) << "pid " << pid << " exited " << status;
    }
    for (const auto &[pid, count] : entries)
        killedUpdates += finished.count(pid) == 0 ? count : 0;
    printf("%d runs in %d rounds of %d: %zu finished, %d killed; %zu entries, %d of them "
           "successful updates, %d interrupted, %d still running, %d left by killed runs; "
           "lost %d, doubled %d\n",
           rounds * crowd, rounds, crowd, finished.size(), killed, lines.size(), updates,
           interrupted, running, killedUpdates, lost, doubled);
    RecordProperty("entries_lost", lost);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_LE(running, 1) << "only the last killed update's entry can still be running";
    CleanVar();
}

} // namespace
