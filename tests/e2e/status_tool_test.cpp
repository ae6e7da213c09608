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

testproc::Result Status(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::Run(argv);
}

// No update runs and no backplane waits: what every record's JSON ends with.
#define NOTHING_WAITING ",\"update_running\":false,\"waiting\":[]}\n"

TEST(TolvaneStatus, PrintsTheRecord) {
    const std::string sixty(60, 'M');
    struct Case {
        const char *name;
        std::string bytes;
        std::string line;
        std::string json;
    };
    const Case cases[] = {
        {"flashing", RecordBytes(8, 42, "Flashing...", "42% done         ", 0),
         "flashing 42% Flashing... 42% done\n",
         "{\"status\":\"flashing\",\"state\":8,\"percent\":42,\"message\":\"Flashing...\","
         "\"detail\":\"42% done         \",\"error_code\":0" NOTHING_WAITING},
        {"done", RecordBytes(8, 100, "Flashing...", "100% done         ", 0), "done 100%\n",
         "{\"status\":\"done\",\"state\":8,\"percent\":100,\"message\":\"Flashing...\","
         "\"detail\":\"100% done         \",\"error_code\":0" NOTHING_WAITING},
        {"failed", RecordBytes(10, 255, "DoFullFlash failed", "Error...", 4),
         "failed (error 4): DoFullFlash failed Error...\n",
         "{\"status\":\"failed\",\"state\":10,\"percent\":255,\"message\":\"DoFullFlash failed\","
         "\"detail\":\"Error...\",\"error_code\":4" NOTHING_WAITING},
        {"full unterminated message", RecordBytes(8, 1, sixty, std::string(30, 'D'), 0),
         "flashing 1% " + sixty + " " + std::string(30, 'D') + "\n",
         "{\"status\":\"flashing\",\"state\":8,\"percent\":1,\"message\":\"" + sixty +
             "\",\"detail\":\"" + std::string(30, 'D') + "\",\"error_code\":0" NOTHING_WAITING},
        {"unknown state, odd bytes", RecordBytes(3, 7, "a\"b\\c\x01", "", 0xFFFFFFFE),
         "state 3, 7%: a\"b\\c?\n",
         "{\"status\":\"unknown\",\"state\":3,\"percent\":7,\"message\":\"a\\\"b\\\\c\\u0001\","
         "\"detail\":\"\",\"error_code\":-2" NOTHING_WAITING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testproc::WriteFile(PROGRESS, c.bytes));
        testproc::Result line = Status({});
        EXPECT_EQ(line.exit_status, 0);
        EXPECT_EQ(line.out, c.line);
        EXPECT_EQ(line.err, "");
        testproc::Result json = Status({"--json"});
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
                Status(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
            EXPECT_EQ(result.exit_status, c.status);
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        }
    }
    rmdir(PROGRESS);
}

TEST(TolvaneStatus, CommandLine) {
    testproc::Result help = Status({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    for (const char *code : {"  2  ", "  3  ", "  4  ", "  5  ", "  6  "})
        EXPECT_NE(help.out.find(code), std::string::npos) << code;
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--bogus"},
                                               {"--json", "--watch"},
                                               {"--interval", "5"},
                                               {"--watch", "--interval"},
                                               {"--watch", "--interval", "0"}}) {
        testproc::Result result = Status(args);
        EXPECT_EQ(result.exit_status, 1) << args[0];
        EXPECT_EQ(result.out, "");
    }
}

TEST(TolvaneStatus, WatchEndsWithTheUpdate) {
    struct Case {
        const char *name;
        std::string bytes;
        int status;
        std::string end;
    };
    const Case cases[] = {
        {"succeeded", RecordBytes(8, 100, "Flashing...", "100% done         ", 0), 0,
         std::string("[").append(40, '#') + "] done 100%"},
        {"failed", RecordBytes(10, 255, "DoFullFlash failed", "Error...", 4), 6,
         std::string("[").append(40, '.') + "] failed (error 4): DoFullFlash failed Error..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testproc::WriteFile(PROGRESS, c.bytes));
        testproc::Result result = Status({"--watch"});
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out.substr(0, 1 + c.end.size()), "\r" + c.end);
        EXPECT_EQ(result.out.back(), '\n');
    }
}

TEST(TolvaneStatus, WatchFollowsARunningUpdate) {
    unlink(PROGRESS);
    int pid = testproc::Start(
        {e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"), "--watch", "--interval", "2"}, {},
        "/var/tmp/watch.out", "/var/tmp/watch.err");
    ASSERT_GT(pid, 0);
    // The watcher waits for the file, then follows it until the update ends.
    const int percents[] = {0, 25, 50, 75};
    for (int percent : percents) {
        char detail[32];
        snprintf(detail, sizeof detail, "%d%% done         ", percent);
        ASSERT_TRUE(testproc::WriteFile(
            PROGRESS + std::string(".new"),
            RecordBytes(8, static_cast<uint8_t>(percent), "Flashing...", detail, 0)));
        rename((PROGRESS + std::string(".new")).c_str(), PROGRESS);
        // Each record is drawn before the next replaces it.
        std::string drawn = "flashing " + std::to_string(percent) + "% ";
        for (int i = 0; i < 20000; ++i) {
            if (testproc::ReadFile("/var/tmp/watch.out").find(drawn) != std::string::npos)
                break;
            usleep(500);
        }
    }
    ASSERT_TRUE(testproc::WriteFile(PROGRESS + std::string(".new"),
                                    RecordBytes(8, 100, "Flashing...", "100% done         ", 0)));
    rename((PROGRESS + std::string(".new")).c_str(), PROGRESS);
    EXPECT_EQ(testproc::Wait(pid), 0);
    std::string out = testproc::ReadFile("/var/tmp/watch.out");
    EXPECT_NE(out.find("flashing 75% Flashing... 75% done"), std::string::npos) << out;
    // What a terminal shows once the line ends: each carriage return draws
    // over the line before, so the last drawing must cover what longer ones left.
    std::string screen;
    size_t column = 0;
    for (char c : out.substr(0, out.size() - 1)) {
        if (c == '\r') {
            column = 0;
            continue;
        }
        if (column < screen.size())
            screen[column] = c;
        else
            screen += c;
        ++column;
    }
    std::string bar = std::string("[").append(40, '#') + "] done 100%";
    EXPECT_EQ(screen.substr(0, bar.size()), bar);
    EXPECT_EQ(screen.find_first_not_of(' ', bar.size()), std::string::npos) << screen;
    EXPECT_EQ(out.back(), '\n');
}

TEST(TolvaneStatus, ReadsUnderTheLock) {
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
    while (!testproc::IsBlockedOnALock(pid))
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

} // namespace
