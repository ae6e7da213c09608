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

// Every line of out parses as a JSON object (Python's parser, which takes
// no leading zero and no raw control byte); the events are start, rows
// (their index counting up), then one verdict, which ends the output. The
// verdict's outcome and exit_status in *outcome and *exitStatus, and its
// next, waiting and application_answers as one JSON array in *named.
void ExpectEvents(const std::string &out, int rows, std::string *outcome, int *exitStatus,
                  std::string *named = nullptr) {
    // The script gets the output as a file named in sys.argv[1], so quotes or line breaks in it
    // never pass through the shell. A failed ASSERT in here returns from this helper only, and the
    // calling test goes on.
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/events.json", out));
    std::string said;
    // The script stands in single quotes for the shell, so its Python uses double quotes only; a
    // single quote would end the argument early. Empty output fails the verdict count before
    // kinds[-1] is evaluated. Indexes start at 0, so three row events must give [0, 1, 2], while
    // their "rows" field holds the image's total (4 here) even when the run stops after one row. A
    // start event may be absent, as when a run is refused early, but if present it comes first.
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
        "print(json.dumps([v[\"next\"], v[\"waiting\"], v[\"application_answers\"]]))\n"
        "assert (v[\"meaning\"] is not None) == (v[\"outcome\"] in (\"bootloader_failure\", "
        "\"wrong_chip\", \"unsupported_bootloader\")), v\n"
        "' /var/tmp/events.json " +
            std::to_string(rows),
        &said);
    // The status is checked before the text is used: the script's last assertion, on "meaning",
    // runs after both prints, so a failure there still leaves two well-formed lines in said.
    ASSERT_EQ(status, 0) << said << "\n" << out;
    char name[64] = {};
    int rowEvents = -1;
    // %63s leaves one byte of name for the terminating zero and stops at white space, so an
    // outcome has to be a single word such as wrong_chip.
    ASSERT_EQ(sscanf(said.c_str(), "%63s %d %d", name, exitStatus, &rowEvents), 3) << said;
    *outcome = name;
    if (named != nullptr) {
        // The script's second line is the JSON array. With any other number of lines the whole
        // text is handed back, so that the caller's comparison shows what was printed.
        std::vector<std::string> lines = e2e::Lines(said);
        *named = lines.size() == 2 ? lines[1] : said;
    }
}

const char *const STATE = "/var/tmp/json.state";
// Passed to the simulator in each run below, so a chip state written to STATE beforehand is what
// tolvane meets on the bus.
const std::string STATE_ENV = std::string("HALVET_SIM_STATE=") + STATE;
// a0's chip waiting in its bootloader with a row missing (as a killed
// update leaves it), and a2 beside it in its application.
const std::string A0_WAITS = "backplane 0x50\nprogram bootloader\nmodified 1\nrow 00 0010 aa\n";
// Bus addresses here have seven bits, while the command line takes them shifted left by one: 0x51
// is a2, and 0x50 is a0.
const std::string TWO_CHIPS = "backplane=0x51\n";
const std::string A0_LISTED = "tolvane-resume 1\n/dev/i2c5 0x50\nend\n";

// Each case puts the fixed paths under /var into a known state, runs tolvane once, and compares
// the process, its events and its console with the table. The paths are shared by all cases, so
// they can only run one after another.
TEST(JsonOutcome, EveryVerdictIsOneObjectAndItsExitStatus) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    std::string damaged = e2e::Image(rows);
    // Only this byte differs from the good image, so it alone causes the refusal. The image
    // travels as a std::string, which keeps the text behind the zero; a C string would end there.
    damaged[20] = '\0';
    struct Case {
        const char *name;
        std::string image; // "": none
        // Lines of key=value for the simulator. With bus_call=9 the ninth bus call fails, when one
        // row event is already out; with bus_call=1 the very first question to the bus fails.
        std::string scenario;
        // 1: the update lock held; 2: a directory at the progress path;
        // 3: a0 listed; 4: a0 listed and waiting; 5: a0 waiting, unlisted
        int setup;
        std::vector<std::string> args;
        std::string outcome;
        // Expected both from the process and in the verdict. 0 is done, 1 refused or not listed, 2
        // an image refused, 3 a transport failure, 4 a bootloader failure, 5 an image or
        // bootloader that does not fit, and 128 plus the signal's number a stop: 143 for SIGTERM.
        int exitStatus;
        int rowEvents;
        // Searched for as a part of standard error, so other console lines may surround it.
        std::string errHas;     // on stderr
        // Compared as exact text in the form json.dumps gives, with a space after each comma and
        // null for None.
        std::string named = ""; // [next, waiting, application_answers]; "": not checked
    };
    const std::string image = e2e::Image(rows);
    // The initializers follow the order of Case's members. Setups 4 and 5 give the chip the same
    // state and differ only in the list: with a0 listed, the refusal of a2 names "tolvane a0" as
    // next, without it next is null and waiting is empty.
    const Case cases[] = {
        {"success", image, "", 0, {"a0"}, "success", 0, 4, "", "[null, [], true]"},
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
        // Another image is needed: a retry can only fail alike.
        {"an image for another chip revision",
         e2e::Image(rows, "1E0950690400"),
         "",
         0,
         {"a0"},
         "wrong_chip",
         5,
         0,
         "Bootload Err : 0x06: the chip is not the one the image was built for (silicon id or "
         "revision); do not retry with this image\n",
         "[null, [], true]"},
        {"a bootloader this tolvane cannot drive",
         image,
         "version=05 00 02\n",
         0,
         {"a0"},
         "unsupported_bootloader",
         5,
         0,
         "Bootload Err : 0x07: the chip's bootloader is of a version this tolvane cannot drive",
         "[null, [], true]"},
        {"--json alone", image, "", 0, {}, "refused", 1, 0, "usage: ", "[null, [], null]"},
        {"--recover without an address", image, "", 0, {"--recover"}, "refused", 1, 0, "usage: "},
        {"--forget without an address", image, "", 0, {"--forget"}, "refused", 1, 0, "usage: "},
        {"forget a listed backplane",
         image,
         "",
         3,
         {"--forget", "a0"},
         "forgotten",
         0,
         0,
         "backplane a0 on /dev/i2c5 is no longer listed as waiting in its bootloader\n",
         "[null, [], null]"},
        {"forget an unlisted backplane",
         image,
         "",
         0,
         {"--forget", "a0"},
         "not_listed",
         1,
         0,
         "nothing to forget"},
        {"forget while another update runs",
         image,
         "",
         1,
         {"--forget", "a0"},
         "refused",
         1,
         0,
         "another update is already running"},
        {"waiting: another backplane waits",
         image,
         TWO_CHIPS,
         4,
         {"a2"},
         "refused",
         1,
         0,
         "run tolvane a0 to finish it first",
         "[\"tolvane a0\", [\"a0\"], true]"},
        {"a listed backplane answers neither way",
         image,
         "app_address=0x51\n",
         3,
         {"a0"},
         "refused",
         1,
         0,
         "answers neither as an application nor as a bootloader",
         "[\"tolvane --forget a0\", [], null]"},
        {"waiting without a record",
         image,
         TWO_CHIPS,
         5,
         {"a2"},
         "refused",
         1,
         0,
         "with no record of which one",
         "[null, [], true]"},
        {"recover: its application answers",
         image,
         TWO_CHIPS,
         5,
         {"--recover", "a2"},
         "refused",
         1,
         0,
         "it is not the one waiting",
         "[null, [], true]"},
        {"recover: the bus cannot be asked",
         image,
         "bus_call=1\nbus_result=-2\n",
         0,
         {"--recover", "a0"},
         "refused",
         1,
         0,
         "cannot ask /dev/i2c5 whether a bootloader waits",
         "[null, [], null]"},
        {"recover: a waiting bootloader finished",
         image,
         "",
         5,
         {"--recover", "a0"},
         "success",
         0,
         4,
         "without a record; recovering it",
         "[null, [], true]"},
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
         "there is nothing to recover",
         "[\"tolvane a0\", [], null]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/var/bpfw.hex");
        // An earlier run may leave a file at this path and setup 2 a directory. unlink does not
        // remove a directory nor rmdir a file, so both are tried and the failure of one is
        // ignored.
        unlink("/var/tolvane.progress");
        rmdir("/var/tolvane.progress");
        unlink("/var/lib/tolvane/resume");
        unlink("/var/lib/tolvane/history");
        unlink(STATE);
        if (c.setup == 3 || c.setup == 4) {
            ASSERT_TRUE(testproc::WriteFile("/var/lib/tolvane/resume", A0_LISTED));
        }
        if (c.setup == 4 || c.setup == 5) {
            ASSERT_TRUE(testproc::WriteFile(STATE, A0_WAITS));
        }
        if (!c.image.empty()) {
            ASSERT_TRUE(e2e::WriteImage(c.image));
        }
        // Declared in the loop's body, so that in setup 1 the lock is still held while tolvane
        // runs. The other cases release it before the run, or they would be refused as a second
        // update.
        e2e::HeldUpdateLock lock;
        if (c.setup != 1)
            lock.Release();
        // A directory cannot be opened for writing, so the progress file fails with "Is a
        // directory"; the update is still expected to write all four rows and succeed.
        if (c.setup == 2) {
            ASSERT_EQ(mkdir("/var/tolvane.progress", 0755), 0);
        }
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        e2e::Run run = e2e::Tolvane(args, c.scenario, {STATE_ENV});
        EXPECT_EQ(run.process.exit_status, c.exitStatus) << run.process.out << run.process.err;
        std::string outcome, named;
        // Stays -1 if ExpectEvents gives up early, which matches no case's expected status.
        int exitStatus = -1;
        ExpectEvents(run.process.out, static_cast<int>(rows.size()), &outcome, &exitStatus, &named);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(exitStatus, c.exitStatus);
        if (!c.named.empty()) {
            EXPECT_EQ(named, c.named) << run.process.out;
        }
        // One event is one line, so the newlines less the verdict, and less the start event if
        // there is one, are the row events: a success has 6 - 2 = 4, a plain refusal 1 - 1 = 0.
        // This also notices a missing last newline, which Python's splitlines would accept.
        EXPECT_EQ(
            static_cast<int>(std::count(run.process.out.begin(), run.process.out.end(), '\n')) -
                (run.process.out.find("\"event\":\"start\"") != std::string::npos ? 2 : 1),
            c.rowEvents)
            << run.process.out;
        EXPECT_NE(run.process.err.find(c.errHas), std::string::npos) << run.process.err;
        if (c.outcome == "success") {
            EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(rows));
            // Compared as text, so the order of the fields counts too, and the closing newline
            // shows that nothing follows them. Among the successful cases only setup 5 starts from
            // a waiting bootloader, hence resumed and recovery are true there alone.
            EXPECT_NE(
                run.process.out.find("{\"event\":\"start\",\"bus\":\"/dev/i2c5\",\"address\":"
                                     "\"a0\",\"sha256\":\"" +
                                     e2e::Sha256Sum("/var/bpfw.hex") +
                                     "\",\"rows\":4,\"signer\":\"unsigned\"," +
                                     (c.setup == 5 ? "\"resumed\":true,\"recovery\":true}\n"
                                                   : "\"resumed\":false,\"recovery\":false}\n")),
                std::string::npos)
                << run.process.out;
        }
        // Keeps setup 2's directory from outliving the test when its case is the last to run; on a
        // regular file or a missing name the call merely fails.
        rmdir("/var/tolvane.progress");
    }
}

} // namespace
