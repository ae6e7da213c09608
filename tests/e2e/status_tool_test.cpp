// The installed tolvane-status: what it prints for each record, its exit
// statuses for files that are not a record, and that it reads under the lock.
#include "e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const PROGRESS = "/var/tolvane.progress";

std::string RecordBytes(uint8_t state, uint8_t percent, const std::string &message,
                        const std::string &detail, uint32_t errorCode, uint8_t kind = 4) {
    std::string bytes(100, '\0');
    bytes[0] = static_cast<char>(kind);
    bytes[1] = static_cast<char>(state);
    bytes[2] = static_cast<char>(percent);
    bytes.replace(3, std::min<size_t>(message.size(), 60), message.substr(0, 60));
    bytes.replace(63, std::min<size_t>(detail.size(), 30), detail.substr(0, 30));
    for (int i = 0; i < 4; ++i)
        bytes[96 + i] = static_cast<char>(errorCode >> (8 * i));
    return bytes;
}

// No update runs and no backplane waits: what every record's JSON ends with.
// (There is no history in these tests: no last successful update.)
#define NOTHING_WAITING                                                                            \
    ",\"update_running\":false,\"waiting\":[],\"last_success\":null,\"backplanes\":[]}\n"

// The record's fields as read, with no update running: a record that says
// flashing is one an interrupted update left.
TEST(TolvaneStatus, PrintsTheRecord) {
    const std::string sixty(60, 'M');
    struct Case {
        const char *name;
        std::string bytes;
        std::string line;
        std::string json;
    };
    const Case cases[] = {
        {"interrupted", RecordBytes(8, 42, "Flashing...", "42% done         ", 0),
         "interrupted at 42%: no update is running; Flashing... 42% done\n",
         "{\"status\":\"interrupted\",\"state\":8,\"percent\":42,\"message\":\"Flashing...\","
         "\"detail\":\"42% done         \",\"error_code\":0" NOTHING_WAITING},
        {"done", RecordBytes(8, 100, "Flashing...", "100% done         ", 0), "done 100%\n",
         "{\"status\":\"done\",\"state\":8,\"percent\":100,\"message\":\"Flashing...\","
         "\"detail\":\"100% done         \",\"error_code\":0" NOTHING_WAITING},
        {"failed", RecordBytes(10, 255, "DoFullFlash failed", "Error...", 4),
         "failed (error 4): DoFullFlash failed Error...\n",
         "{\"status\":\"failed\",\"state\":10,\"percent\":255,\"message\":\"DoFullFlash failed\","
         "\"detail\":\"Error...\",\"error_code\":4" NOTHING_WAITING},
        {"full unterminated message", RecordBytes(8, 1, sixty, std::string(30, 'D'), 0),
         "interrupted at 1%: no update is running; " + sixty + " " + std::string(30, 'D') + "\n",
         "{\"status\":\"interrupted\",\"state\":8,\"percent\":1,\"message\":\"" + sixty +
             "\",\"detail\":\"" + std::string(30, 'D') + "\",\"error_code\":0" NOTHING_WAITING},
        {"unknown state, odd bytes", RecordBytes(3, 7, "a\"b\\c\x01", "", 0xFFFFFFFE),
         "state 3, 7%: a\"b\\c?\n",
         "{\"status\":\"unknown\",\"state\":3,\"percent\":7,\"message\":\"a\\\"b\\\\c\\u0001\","
         "\"detail\":\"\",\"error_code\":-2" NOTHING_WAITING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testproc::WriteFile(PROGRESS, c.bytes));
        testproc::Result line = e2e::Status({});
        EXPECT_EQ(line.exit_status, 0);
        EXPECT_EQ(line.out, c.line);
        EXPECT_EQ(line.err, "");
        testproc::Result json = e2e::Status({"--json"});
        EXPECT_EQ(json.exit_status, 0);
        EXPECT_EQ(json.out, c.json);
    }
}

TEST(TolvaneStatus, NotARecordHasItsOwnStatus) {
    struct Case {
        const char *name;
        const char *content; // null: no file; "/" a directory; "|" a FIFO; "@" links
        std::string bytes;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"no file", nullptr, "", 2, "no progress file"},
        {"a directory", "/", "", 3, "cannot read /var/tolvane.progress: it is a directory"},
        // Never waited on: no writer would ever come.
        {"a FIFO", "|", "", 3, "cannot read /var/tolvane.progress: it is not a regular file"},
        {"a symlink to a record", "@", RecordBytes(8, 50, "m", "d", 0), 3,
         "cannot read /var/tolvane.progress: it is a symbolic link"},
        {"empty file", "", "", 4, "not 100 bytes"},
        {"99 bytes", "", RecordBytes(8, 0, "m", "d", 0).substr(0, 99), 4, "not 100 bytes"},
        {"101 bytes", "", RecordBytes(8, 0, "m", "d", 0) + "x", 4, "not 100 bytes"},
        {"another kind", "", RecordBytes(8, 0, "m", "d", 0, 5), 5, "of another kind"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(PROGRESS);
        rmdir(PROGRESS);
        const std::string content = c.content != nullptr ? c.content : "";
        if (content == "/") {
            ASSERT_EQ(mkdir(PROGRESS, 0755), 0);
        } else if (content == "|") {
            ASSERT_EQ(mkfifo(PROGRESS, 0644), 0);
        } else if (content == "@") {
            ASSERT_TRUE(testproc::WriteFile("/var/tmp/record", c.bytes));
            ASSERT_EQ(symlink("/var/tmp/record", PROGRESS), 0);
        } else if (c.content != nullptr) {
            ASSERT_TRUE(testproc::WriteFile(PROGRESS, c.bytes));
        }
        for (const char *mode : {"", "--json", "--watch"}) {
            SCOPED_TRACE(mode);
            if (c.content == nullptr && std::string(mode) == "--watch")
                continue; // watching waits for the file to appear
            testproc::Result result =
                e2e::Status(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
            EXPECT_EQ(result.exit_status, c.status);
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        }
    }
    rmdir(PROGRESS);
}

TEST(TolvaneStatus, CommandLine) {
    testproc::Result help = e2e::Status({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char *code : {"  2  ", "  3  ", "  4  ", "  5  ", "  6  "})
        EXPECT_NE(help.out.find(code), std::string::npos) << code;
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--bogus"},
                                               {"--watch", "--watch"},
                                               {"--json", "--json"},
                                               {"--interval", "5"},
                                               {"--watch", "--interval"},
                                               {"--watch", "--interval", "0"}}) {
        testproc::Result result = e2e::Status(args);
        EXPECT_EQ(result.exit_status, 1) << args[0];
        EXPECT_EQ(result.out, "");
    }
}

// With no update running, --watch ends once the record stayed the same
// for one interval, with the outcome's exit status; away from a terminal it
// prints one line per change.
TEST(TolvaneStatus, WatchEndsWithTheUpdate) {
    struct Case {
        const char *name;
        std::string bytes; // empty: no file
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"succeeded", RecordBytes(8, 100, "Flashing...", "100% done         ", 0), 0,
         "done 100%\n"},
        {"failed", RecordBytes(10, 255, "DoFullFlash failed", "Error...", 4), 6,
         "failed (error 4): DoFullFlash failed Error...\n"},
        {"interrupted", RecordBytes(8, 50, "Flashing...", "50% done         ", 0), 7,
         "interrupted at 50%: no update is running; Flashing... 50% done\n"},
        // A refused image leaves no record: nothing to wait for.
        {"no record", "", 2, "no update is running and none has reported\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(PROGRESS);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(testproc::WriteFile(PROGRESS, c.bytes));
        }
        testproc::Result result = e2e::Status({"--watch", "--interval", "5"});
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out, c.out);
    }
}

// Writes a record as tolvane does: whole, in one rename.
void PutRecord(const std::string &bytes) {
    ASSERT_TRUE(testproc::WriteFile(PROGRESS + std::string(".new"), bytes));
    ASSERT_EQ(rename((PROGRESS + std::string(".new")).c_str(), PROGRESS), 0);
}

// Until the text is in the file, or the program that writes it has ended.
// Read calls after which a watching tolvane-status has read the record
// again a few times: what it shows must stay as it is meanwhile.
constexpr long WATCHED_READS = 20;

bool WaitForText(const std::string &path, const std::string &text, int pid) {
    return testproc::WaitUntil(
        [&] { return testproc::ReadFile(path).find(text) != std::string::npos; }, pid);
}

// While an update holds the lock, --watch follows every record, one line or
// JSON object per change and none while nothing changes; once the holder
// is gone and the record stays, it ends.
TEST(TolvaneStatus, WatchFollowsARunningUpdate) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json --watch" : "--watch");
        unlink(PROGRESS);
        unlink("/var/tmp/watch.out");
        e2e::HeldUpdateLock lock;
        ASSERT_TRUE(lock.held());
        std::vector<std::string> argv = {e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"),
                                         "--watch", "--interval", "2"};
        if (json)
            argv.push_back("--json");
        int pid = testproc::Start(argv, {}, "/var/tmp/watch.out", "/var/tmp/watch.err");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitForText("/var/tmp/watch.out", json ? "starting" : "starting: ", pid));
        const int percents[] = {0, 25, 50, 75};
        for (int percent : percents) {
            char detail[32];
            snprintf(detail, sizeof detail, "%d%% done         ", percent);
            PutRecord(RecordBytes(8, static_cast<uint8_t>(percent), "Flashing...", detail, 0));
            // Each record is shown before the next replaces it, and stays
            // for a few intervals.
            std::string shown = json ? "\"percent\":" + std::to_string(percent) + ","
                                     : "flashing " + std::to_string(percent) + "% ";
            ASSERT_TRUE(WaitForText("/var/tmp/watch.out", shown, pid))
                << testproc::ReadFile("/var/tmp/watch.out")
                << testproc::ReadFile("/var/tmp/watch.err");
            testproc::WaitForMoreReads(pid, WATCHED_READS);
        }
        PutRecord(RecordBytes(8, 100, "Flashing...", "100% done         ", 0));
        ASSERT_TRUE(WaitForText("/var/tmp/watch.out", json ? "\"done\"" : "done 100%", pid));
        testproc::WaitForMoreReads(pid, WATCHED_READS);
        lock.Release();
        EXPECT_EQ(testproc::Wait(pid), 0);
        std::string out = testproc::ReadFile("/var/tmp/watch.out");
        std::vector<std::string> lines = e2e::Lines(out);
        if (!json) {
            EXPECT_EQ(lines,
                      (std::vector<std::string>{
                          "starting: an update is running and has not reported yet",
                          "flashing 0% Flashing... 0% done", "flashing 25% Flashing... 25% done",
                          "flashing 50% Flashing... 50% done", "flashing 75% Flashing... 75% done",
                          "done 100%"}))
                << out;
        } else {
            ASSERT_EQ(lines.size(), 7u) << out;
            EXPECT_EQ(lines[0], "{\"status\":\"starting\",\"update_running\":true,\"waiting\":[]}");
            EXPECT_EQ(lines[4].rfind("{\"status\":\"flashing\",\"state\":8,\"percent\":75,", 0),
                      0u);
            // The update's end and the lock's release are two changes.
            EXPECT_EQ(lines[5].rfind("{\"status\":\"done\"", 0), 0u);
            EXPECT_NE(lines[5].find("\"update_running\":true"), std::string::npos);
            EXPECT_NE(lines[6].find("\"update_running\":false"), std::string::npos);
        }
    }
}

TEST(TolvaneStatus, ReadsUnderTheLock) {
    e2e::HeldUpdateLock update;
    ASSERT_TRUE(update.held());
    ASSERT_TRUE(testproc::WriteFile(PROGRESS, RecordBytes(8, 10, "Flashing...", "10%", 0)));
    int fd = open(PROGRESS, O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLKW, &lock), 0);
    int pid = testproc::Start({e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status")}, {},
                              "/var/tmp/locked.out", "/var/tmp/locked.err");
    ASSERT_GT(pid, 0);
    // Until its first try has failed; bounded, since not every kernel says
    // where a process sleeps.
    for (int i = 0; i < 1000 && !testproc::IsInNanosleep(pid); ++i)
        usleep(1000);
    // Rewritten while the reader waits: it must see only the new record.
    std::string next = RecordBytes(8, 20, "Flashing...", "20%", 0);
    ASSERT_EQ(pwrite(fd, next.data(), next.size(), 0), 100);
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
    close(fd);
    EXPECT_EQ(testproc::Wait(pid), 0);
    EXPECT_EQ(testproc::ReadFile("/var/tmp/locked.out"), "flashing 20% Flashing... 20%\n");
}

// Any user may hold the record's lock; the reader gives up after a while
// instead of waiting on it for good.
TEST(TolvaneStatus, ALockHeldForGoodIsNotWaitedOnForGood) {
    e2e::HeldUpdateLock update;
    ASSERT_TRUE(update.held());
    ASSERT_TRUE(testproc::WriteFile(PROGRESS, RecordBytes(8, 10, "Flashing...", "10%", 0)));
    int fd = open(PROGRESS, O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    testproc::Result lines = e2e::Status({});
    close(fd);
    EXPECT_EQ(lines.exit_status, 3);
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err, "tolvane-status: cannot read /var/tolvane.progress: another "
                         "process holds its lock\n");
}

// Without a history, --history says so: exit status 2, and an empty array
// as JSON; -n goes with --history only.
TEST(TolvaneStatus, HistoryWithoutAHistory) {
    unlink("/var/lib/tolvane/history");
    testproc::Result lines = e2e::Status({"--history"});
    EXPECT_EQ(lines.exit_status, 2);
    EXPECT_EQ(lines.out, "");
    EXPECT_EQ(lines.err, "tolvane-status: no history /var/lib/tolvane/history: no update has run "
                         "yet\n");
    testproc::Result json = e2e::Status({"--history", "--json"});
    EXPECT_EQ(json.exit_status, 2);
    EXPECT_EQ(json.out, "[]\n");
    testproc::Result alone = e2e::Status({"-n", "3"});
    EXPECT_EQ(alone.exit_status, 1);
    EXPECT_EQ(alone.out, "");
}

// A last history line without its line end was never written whole by
// tolvane (which replaces the file by a rename): it is skipped and counted
// like any line that is not the program's own, whatever it holds.
TEST(TolvaneStatus, AHistoryCutShortLosesOnlyItsLastLine) {
    const std::string history = "/var/lib/tolvane/history";
    unlink(history.c_str());
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(e2e::FourRowsInTwoArrays())));
    for (int run = 0; run < 2; ++run)
        ASSERT_EQ(e2e::Tolvane({"a0"}).process.exit_status, 0);
    std::string text = testproc::ReadFile(history);
    ASSERT_EQ(e2e::Lines(text).size(), 2u);
    ASSERT_TRUE(text.ends_with("}\n"));
    text.pop_back();
    ASSERT_TRUE(testproc::WriteFile(history, text));
    const std::string skipped =
        "tolvane-status: 1 line of " + history + " is not the program's own and was skipped\n";
    testproc::Result lines = e2e::Status({"--history"});
    EXPECT_EQ(lines.exit_status, 0);
    EXPECT_EQ(e2e::Lines(lines.out).size(), 1u) << lines.out;
    EXPECT_EQ(lines.err, skipped);
    testproc::Result json = e2e::Status({"--history", "--json"});
    EXPECT_EQ(json.exit_status, 0);
    EXPECT_EQ(json.out.rfind("[{\"time\":", 0), 0u) << json.out;
    EXPECT_EQ(json.out.find("},{"), std::string::npos) << "one entry only: " << json.out;
    EXPECT_EQ(json.err, skipped);
}

// A record whose file time lies before 1970 (written while the clock was
// not yet set) is older than the lock of an update running now: that
// update has not reported yet. Once it is gone the record is shown.
TEST(TolvaneStatus, ARecordFromBefore1970IsOlderThanTheRunningUpdate) {
    PutRecord(RecordBytes(8, 25, "Flashing...", "25% done         ", 0));
    const struct timespec times[2] = {{-1, 500000000}, {-1, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, PROGRESS, times, 0), 0);
    e2e::HeldUpdateLock lock;
    ASSERT_TRUE(lock.held());
    testproc::Result line = e2e::Status({});
    EXPECT_EQ(line.exit_status, 0);
    EXPECT_EQ(line.out, "starting: an update is running and has not reported yet\n");
    testproc::Result json = e2e::Status({"--json"});
    EXPECT_EQ(json.out.rfind("{\"status\":\"starting\",\"update_running\":true,", 0), 0u)
        << json.out;
    lock.Release();
    line = e2e::Status({});
    EXPECT_EQ(line.out.rfind("interrupted at 25%: no update is running; Flashing... 25% done", 0),
              0u)
        << line.out;
}

// Records as a damaged disk or a planted file may leave them: bus names
// with ESC, CR and the C1 byte 0x9b in the resume list, history lines with
// control bytes in their texts or numbers with leading zeros, escapes that
// a terminal would act on if unescaped, and running entries of runs that
// are gone. In every form no raw control byte reaches standard output, every
// JSON output is strict JSON (Python's parser), only the newest running
// entry could be live (and is not: no update holds the lock), and the
// waiting backplanes are named with their bus shown as text.
TEST(TolvaneStatus, HostileRecordsReachNoTerminalRawAndStayStrictJson) {
    unlink(PROGRESS);
    const std::string resume = "tolvane-resume 1\n/dev/i2c\x1b 0x50\n/dev/i2c\r 0x51\n"
                               "/dev/i2c\x9b 0x52\nend\n";
    ASSERT_TRUE(testproc::WriteFile("/var/lib/tolvane/resume", resume));
    auto entry = [](const char *time, const char *address, const std::string &rest) {
        return std::string("{\"time\":\"") + time + "\",\"bus\":\"/dev/i2c5\",\"address\":\"" +
               address + "\"," + rest + "}\n";
    };
    const std::string history =
        entry("2026-01-01T00:00:00Z", "a0",
              "\"outcome\":\"running\",\"code\":null,\"text\":\"running\",\"reason\":null") +
        entry("2026-01-01T00:00:01Z", "a2",
              "\"outcome\":\"failure\",\"code\":8,\"text\":\"\\u001b]0;owned\\u0007\\u009b2J\","
              "\"reason\":null,\"size\":351") +
        entry("2026-01-01T00:00:02Z", "a4",
              "\"outcome\":\"success\",\"code\":null,\"text\":\"\x1b[2J\",\"size\":351") +
        entry("2026-01-01T00:00:03Z", "a6",
              "\"outcome\":\"success\",\"code\":null,\"text\":\"success\",\"size\":0351") +
        entry("2026-01-01T00:00:04Z", "a0",
              "\"outcome\":\"running\",\"code\":null,\"text\":\"running\",\"reason\":null");
    ASSERT_TRUE(testproc::WriteFile("/var/lib/tolvane/history", history));
    struct Form {
        std::vector<std::string> args;
        bool json;
    };
    const Form forms[] = {
        {{}, false},
        {{"--json"}, true},
        {{"--watch", "--interval", "1"}, false},
        {{"--watch", "--json", "--interval", "1"}, true},
        {{"--history"}, false},
        {{"--history", "--json"}, true},
    };
    for (const Form &form : forms) {
        std::string name;
        for (const std::string &arg : form.args)
            name += arg + " ";
        SCOPED_TRACE(name);
        testproc::Result shown = e2e::Status(form.args);
        for (char c : shown.out) {
            unsigned char byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << int(byte);
        }
        if (form.json) {
            ASSERT_TRUE(testproc::WriteFile("/var/tmp/status.json", shown.out));
            std::string said;
            EXPECT_EQ(testproc::RunHost("/usr/bin/python3 -c 'import json,sys\n"
                                        "for line in open(sys.argv[1]).read().splitlines():\n"
                                        "  json.loads(line)\n' /var/tmp/status.json",
                                        &said),
                      0)
                << said << shown.out;
        }
        bool historyForm = !form.args.empty() && form.args[0] == "--history";
        if (historyForm) {
            // Two lines are not the program's own: a raw ESC, a leading zero.
            EXPECT_EQ(shown.err, "tolvane-status: 2 lines of /var/lib/tolvane/history are not "
                                 "the program's own and were skipped\n");
            EXPECT_EQ(shown.out.find("\"outcome\":\"running\""), std::string::npos) << shown.out;
            EXPECT_EQ(shown.out.find(": running,"), std::string::npos) << shown.out;
            size_t interrupted = 0;
            for (size_t at = shown.out.find("ended without a verdict"); at != std::string::npos;
                 at = shown.out.find("ended without a verdict", at + 1))
                ++interrupted;
            EXPECT_EQ(interrupted, 2u) << shown.out;
        } else if (!form.json) {
            for (const char *line : {"backplane a0 on /dev/i2c? ", "backplane a2 on /dev/i2c? ",
                                     "backplane a4 on /dev/i2c? "})
                EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
        }
    }
    unlink("/var/lib/tolvane/resume");
    unlink("/var/lib/tolvane/history");
}

// A history text that holds quotes and backslashes (a key's path, a name
// a refusal quotes) reads whole, and so do the members after it: the
// words tolvane said are shown for the failed record, for the waiting
// backplane and by --history, and its JSON is the line tolvane wrote.
TEST(TolvaneStatus, AQuoteInAHistoryTextEndsNothing) {
    PutRecord(RecordBytes(10, 255, "DoFullFlash failed", "Error...", 4));
    ASSERT_TRUE(
        testproc::WriteFile("/var/lib/tolvane/resume", "tolvane-resume 1\n/dev/i2c5 0x50\nend\n"));
    const std::string entry =
        "{\"time\":\"2026-01-01T00:00:00Z\",\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
        "\"outcome\":\"failure\",\"code\":6,\"text\":\"chip \\\"b\\\\c\\\" is not the image's\","
        "\"reason\":null,\"rows_flashed\":0,\"rows\":null,\"sha256\":null,\"size\":null,"
        "\"signer\":\"unsigned\",\"resumed\":false,\"recovery\":false,\"probe\":\"silent\","
        "\"duration_ms\":9,\"pid\":3,\"chip\":null,\"boot\":null,\"run\":\"1-3\","
        "\"woken_ns\":null,\"application_answers\":false,\"next\":\"tolvane a0\"}";
    ASSERT_TRUE(testproc::WriteFile("/var/lib/tolvane/history", entry + "\n"));
    const std::string text = "chip \"b\\c\" is not the image's";

    testproc::Result status = e2e::Status({});
    EXPECT_EQ(status.out, "failed (error 4): backplane a0 on /dev/i2c5: " + text +
                              "\nbackplane a0 on /dev/i2c5 may be waiting in its bootloader, but "
                              "the image is not for it (" +
                              text +
                              "): run 'tolvane a0' once an image built for it is in place\n");
    testproc::Result lines = e2e::Status({"--history"});
    EXPECT_EQ(lines.out, "2026-01-01T00:00:00Z a0 on /dev/i2c5: " + text +
                             ", 0 of null rows, image sha256 null\n");
    testproc::Result json = e2e::Status({"--history", "--json"});
    EXPECT_EQ(json.out, "[" + entry + "]\n");
    EXPECT_EQ(json.err, "");
    unlink("/var/lib/tolvane/resume");
    unlink("/var/lib/tolvane/history");
}

} // namespace
