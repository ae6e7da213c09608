// tolvane --json, the outcome for machines (a service manager, a management
// daemon, a script): standard output carries only JSON, one object per
// line (a start event, a row event per row, exactly one verdict on every
// path), the specified console lines go to standard error, and the exit
// status tells what the caller must do.
#include "e2e.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using e2e::Row;

// Every line of out parses as a JSON object; the events are start, rows
// (their index counting up), then one verdict, which ends the output. The
// verdict's outcome and exit_status in *outcome and *exitStatus.
void ExpectEvents(const std::string &out, int rows, std::string *outcome, int *exitStatus) {
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/events.json", out));
    std::string said;
    int status = testproc::RunHost(
        "/usr/bin/python3 -c '\n"
        "import json, sys\n"
        "events = [json.loads(line) for line in open(sys.argv[1]).read().splitlines()]\n"
        "kinds = [e[\"event\"] for e in events]\n"
        "assert kinds.count(\"verdict\") == 1 and kinds[-1] == \"verdict\", kinds\n"
        "assert kinds.count(\"start\") <= 1 and (\"start\" not in kinds or kinds[0] == \"start\")\n"
        "indexes = [e[\"index\"] for e in events if e[\"event\"] == \"row\"]\n"
        "assert indexes == list(range(len(indexes))), indexes\n"
        "assert all(e[\"rows\"] == int(sys.argv[2]) for e in events if e[\"event\"] == \"row\")\n"
        "v = events[-1]\n"
        "print(v[\"outcome\"], v[\"exit_status\"], len(indexes))\n"
        "' /var/tmp/events.json " +
            std::to_string(rows),
        &said);
    ASSERT_EQ(status, 0) << said << "\n" << out;
    char name[64] = {};
    int rowEvents = -1;
    ASSERT_EQ(sscanf(said.c_str(), "%63s %d %d", name, exitStatus, &rowEvents), 3) << said;
    *outcome = name;
}

TEST(JsonOutcome, EveryVerdictIsOneObjectAndItsExitStatus) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    std::string damaged = e2e::Image(rows);
    damaged[20] = '\0';
    struct Case {
        const char *name;
        std::string image; // "": none
        std::string scenario;
        int setup; // 1: the update lock held; 2: a directory at the progress path
        std::vector<std::string> args;
        std::string outcome;
        int exitStatus;
        int rowEvents;
        std::string errHas; // on stderr
    };
    const std::string image = e2e::Image(rows);
    const Case cases[] = {
        {"success", image, "", 0, {"a0"}, "success", 0, 4, ""},
        {"a transport failure",
         image,
         "bus_call=9\nbus_result=-5\nbus_errno=EIO\n",
         0,
         {"a0"},
         "transport_failure",
         3,
         1,
         "in WriteData():\nFAILED Write: -5\nerrno is 5\n"},
        {"a bootloader failure",
         image,
         "wrong_checksum=1,0x20\n",
         0,
         {"a0"},
         "bootloader_failure",
         4,
         3,
         "Bootload Err : 0x08"},
        {"an image refused and deleted",
         damaged,
         "",
         0,
         {"a0"},
         "image_refused",
         2,
         0,
         "Init HDD BP file Err\n"},
        {"a stop signal",
         image,
         "signal_after_call=9\nsignal=SIGTERM\n",
         0,
         {"a0"},
         "stopped",
         128 + SIGTERM,
         1,
         "tolvane: stopped by SIGTERM"},
        {"another update runs",
         image,
         "",
         1,
         {"a0"},
         "refused",
         1,
         0,
         "another update is already running"},
        {"a bad address", image, "", 0, {"zz"}, "refused", 1, 0, "usage: "},
        {"no image",
         "",
         "",
         0,
         {"a0"},
         "refused",
         1,
         0,
         "Cannot execute BP update due to the image file loss\n"},
        {"a progress file that cannot be opened",
         image,
         "",
         2,
         {"a0"},
         "success",
         0,
         4,
         "Error opening status file:Is a directory"},
        {"recover with nothing waiting",
         image,
         "",
         0,
         {"--recover", "a0"},
         "refused",
         1,
         0,
         "there is nothing to recover"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/var/bpfw.hex");
        unlink("/var/tolvane.progress");
        rmdir("/var/tolvane.progress");
        unlink("/var/lib/tolvane/resume");
        if (!c.image.empty()) {
            ASSERT_TRUE(e2e::WriteImage(c.image));
        }
        e2e::HeldUpdateLock lock;
        if (c.setup != 1)
            lock.Release();
        if (c.setup == 2) {
            ASSERT_EQ(mkdir("/var/tolvane.progress", 0755), 0);
        }
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        e2e::Run run = e2e::Tolvane(args, c.scenario);
        EXPECT_EQ(run.process.exit_status, c.exitStatus) << run.process.out << run.process.err;
        std::string outcome;
        int exitStatus = -1;
        ExpectEvents(run.process.out, static_cast<int>(rows.size()), &outcome, &exitStatus);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(exitStatus, c.exitStatus);
        EXPECT_EQ(
            static_cast<int>(std::count(run.process.out.begin(), run.process.out.end(), '\n')) -
                (run.process.out.find("\"event\":\"start\"") != std::string::npos ? 2 : 1),
            c.rowEvents)
            << run.process.out;
        EXPECT_NE(run.process.err.find(c.errHas), std::string::npos) << run.process.err;
        if (c.outcome == "success") {
            EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(rows));
            EXPECT_NE(run.process.out.find("{\"event\":\"start\",\"bus\":\"/dev/i2c5\",\"address\":"
                                           "\"a0\",\"sha256\":\"" +
                                           e2e::Sha256Sum("/var/bpfw.hex") +
                                           "\",\"rows\":4,\"signer\":\"unsigned\","
                                           "\"resumed\":false,\"recovery\":false}\n"),
                      std::string::npos)
                << run.process.out;
        }
        rmdir("/var/tolvane.progress");
    }
}

} // namespace
