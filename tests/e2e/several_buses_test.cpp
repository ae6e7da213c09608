// The installed tolvane with backplanes on more than one bus (tolvane --bus):
// a backplane is its bus and its address, every record names the bus, and
// what waits on one bus never refuses or delays an update on another.
// Bus names in any other spelling are refused before anything is touched.
#include "e2e.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const STATE = "/var/tmp/buses.state";
const char *const REFERENCE = "/var/tmp/reference.hex";
const char *const RESUME = "/var/lib/tolvane/resume";
const char *const HISTORY = "/var/lib/tolvane/history";
const std::string DEFAULT_BUS = "/dev/i2c5";
const std::string OTHER_BUS = "/dev/i2c7";

const std::vector<e2e::Row> &Rows() {
    static const std::vector<e2e::Row> rows = e2e::FourRowsInTwoArrays();
    return rows;
}

std::string Finished() {
    return std::string(Rows().size(), '.') + "success\n";
}

// The arguments for a backplane of bus: the plain form for the default bus.
std::vector<std::string> On(const std::string &bus, const std::vector<std::string> &rest) {
    std::vector<std::string> args;
    if (bus != DEFAULT_BUS)
        args = {"--bus", bus};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

// What advice puts before an address for a backplane of bus.
std::string Option(const std::string &bus) {
    return bus == DEFAULT_BUS ? "" : "--bus " + bus + " ";
}

void CleanVar() {
    unlink(STATE);
    for (const char *path : {"/var/tolvane.progress", RESUME, HISTORY})
        unlink(path);
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(Rows())));
    ASSERT_TRUE(testproc::WriteFile(REFERENCE, e2e::Image(Rows())));
}

// Backplanes a0 and a2 on each of the two buses, whole with the image, in
// one state file that outlives each process.
std::string TwoBuses(const std::string &faults = "") {
    std::string chip = std::string("reference_image=") + REFERENCE + "\n";
    return faults + chip + "backplane=0x51\n" + chip + "backplane=0x50\nbus_name=" + OTHER_BUS +
           "\n" + chip + "backplane=0x51\nbus_name=" + OTHER_BUS + "\n" + chip;
}

e2e::Run Tolvane(const std::vector<std::string> &args, const std::string &scenario = TwoBuses()) {
    return e2e::Tolvane(args, scenario, {std::string("HALVET_SIM_STATE=") + STATE});
}

// The state file's lines of the chip on bus whose application is at address.
std::vector<std::string> Chip(const std::string &bus, int address) {
    char head[24];
    snprintf(head, sizeof head, "backplane 0x%02x", address);
    return e2e::StateChip(STATE, bus == DEFAULT_BUS ? head : std::string(head) + " " + bus);
}

bool InBootloader(const std::string &bus, int address) {
    for (const std::string &line : Chip(bus, address))
        if (line == "program bootloader")
            return true;
    return false;
}

int RowsStored(const std::string &bus, int address) {
    int rows = 0;
    for (const std::string &line : Chip(bus, address))
        rows += line.rfind("row ", 0) == 0 ? 1 : 0;
    return rows;
}

std::string Resume() {
    return access(RESUME, F_OK) == 0 ? testproc::ReadFile(RESUME) : "(none)";
}

std::string Listed(const std::string &bus, const char *address) {
    return "tolvane-resume 1\n" + bus + " " + address + "\nend\n";
}

// How many calls of the run named a bus other than bus.
int CallsElsewhere(const e2e::Run &run, const std::string &bus) {
    int calls = 0;
    for (const e2e::Event &event : run.events)
        calls +=
            (event.kind == e2e::Event::WRITE || event.kind == e2e::Event::READ) && event.bus != bus
                ? 1
                : 0;
    return calls;
}

// The bus calls and pauses in order; what the progress file held at a
// pause is left out (the killed run left a record of its own).
std::vector<std::string> BusAndPauses(const e2e::Run &run) {
    std::vector<std::string> lines;
    for (const e2e::Event &event : run.events)
        lines.push_back(event.kind == e2e::Event::PAUSE ? "pause " + std::to_string(event.pause)
                                                        : event.line);
    return lines;
}

int HistoryLinesOn(const std::string &bus) {
    int count = 0;
    for (const std::string &line : e2e::Lines(testproc::ReadFile(HISTORY)))
        count += line.find("\"bus\":\"" + bus + "\",") != std::string::npos ? 1 : 0;
    return count;
}

// A backplane on a bus of its own is updated there, and only there; the
// default bus, which has none, is not acknowledged.
TEST(SeveralBuses, UpdatesABackplaneOnTheBusNamed) {
    for (const char *bus : {"/dev/i2c7", "/dev/i2c0", "/dev/i2c255"}) {
        SCOPED_TRACE(bus);
        CleanVar();
        const std::string scenario = std::string("bus_name=") + bus + "\n";
        e2e::Run run = e2e::Tolvane({"--bus", bus, "a0"}, scenario);
        EXPECT_EQ(run.process.exit_status, 0);
        EXPECT_EQ(run.process.out, Finished());
        EXPECT_EQ(run.process.err, "");
        EXPECT_GT(e2e::BusCalls(run), 0);
        EXPECT_EQ(CallsElsewhere(run, bus), 0);
        EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(Rows()));
        EXPECT_EQ(HistoryLinesOn(bus), 1);

        e2e::Run json = e2e::Tolvane({"--json", "--bus", bus, "a0"}, scenario);
        EXPECT_EQ(json.process.exit_status, 0);
        EXPECT_EQ(json.process.out.rfind(std::string("{\"event\":\"start\",\"bus\":\"") + bus +
                                             "\",\"address\":\"a0\",",
                                         0),
                  0u)
            << json.process.out;

        // The plain form keeps the default bus, where nothing answers.
        e2e::Run plain = e2e::Tolvane({"a0"}, scenario);
        EXPECT_EQ(plain.process.exit_status, 0);
        const std::string &out = plain.process.out;
        EXPECT_EQ(out.rfind("in OpenConnection():\nFAILED Write: -1\nerrno is 6\n", 0), 0u) << out;
        EXPECT_EQ(out.substr(out.size() - std::min<size_t>(out.size(), 18)), "Communication Err ")
            << out;
        EXPECT_GT(e2e::BusCalls(plain), 0);
        EXPECT_EQ(CallsElsewhere(plain, DEFAULT_BUS), 0);
        for (const e2e::Event &event : plain.events) {
            if (event.kind == e2e::Event::WRITE || event.kind == e2e::Event::READ) {
                EXPECT_EQ(event.error, 6) << event.line;
            }
        }
        EXPECT_EQ(HistoryLinesOn(bus), 2);
        EXPECT_EQ(HistoryLinesOn(DEFAULT_BUS), 1);
    }
}

// One backplane waits in its bootloader on one bus: an update on the other
// bus goes exactly as if nothing waited (same bus calls, same pauses, not
// one call on the waiting bus), the waiting one stays listed, and on its
// own bus every refusal names the command, with its bus, that finishes it.
TEST(SeveralBuses, AWaitingBackplaneNeverRefusesOrDelaysOneOnAnotherBus) {
    struct Case {
        std::string waiting; // the bus of the backplane left in its bootloader
        std::string other;
    };
    const Case cases[] = {
        {DEFAULT_BUS, OTHER_BUS},
        {OTHER_BUS, DEFAULT_BUS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("waiting on " + c.waiting);
        CleanVar();
        e2e::Run clean = Tolvane(On(c.other, {"a0"}));
        ASSERT_EQ(clean.process.out, Finished());
        ASSERT_EQ(CallsElsewhere(clean, c.other), 0);

        CleanVar();
        e2e::Run killed = Tolvane(On(c.waiting, {"a0"}), TwoBuses("kill_after_call=17\n"));
        ASSERT_EQ(killed.process.exit_status, 128 + 9);
        ASSERT_TRUE(InBootloader(c.waiting, 0x50));
        ASSERT_EQ(Resume(), Listed(c.waiting, "0x50"));

        e2e::Run other = Tolvane(On(c.other, {"a0"}));
        EXPECT_EQ(other.process.exit_status, 0);
        EXPECT_EQ(other.process.out, Finished());
        EXPECT_EQ(other.process.err, "");
        EXPECT_EQ(BusAndPauses(other), BusAndPauses(clean));
        EXPECT_FALSE(InBootloader(c.other, 0x50));
        EXPECT_EQ(RowsStored(c.other, 0x50), static_cast<int>(Rows().size()));
        EXPECT_TRUE(InBootloader(c.waiting, 0x50));
        EXPECT_EQ(Resume(), Listed(c.waiting, "0x50"));

        testproc::Result status = e2e::Status({});
        EXPECT_NE(status.out.find("backplane a0 on " + c.waiting +
                                  " did not finish its update and may be waiting in its "
                                  "bootloader: run 'tolvane " +
                                  Option(c.waiting) + "a0' again to resume it\n"),
                  std::string::npos)
            << status.out;

        // Its neighbour on the waiting bus is refused with the command that
        // goes on; that command, run as given, finishes the story.
        e2e::Run neighbour = Tolvane(On(c.waiting, {"a2"}));
        EXPECT_EQ(neighbour.process.exit_status, 1);
        const std::string advice = "run tolvane " + Option(c.waiting) + "a0 to finish it first";
        size_t at = neighbour.process.err.find(advice);
        ASSERT_NE(at, std::string::npos) << neighbour.process.err;
        EXPECT_EQ(CallsElsewhere(neighbour, c.waiting), 0);
        EXPECT_FALSE(InBootloader(c.waiting, 0x51));
        // For machines, the same command in the verdict.
        std::vector<std::string> jsonArgs = {"--json"};
        for (const std::string &word : On(c.waiting, {"a2"}))
            jsonArgs.push_back(word);
        e2e::Run machine = Tolvane(jsonArgs);
        EXPECT_EQ(machine.process.exit_status, 1);
        EXPECT_NE(machine.process.out.find("\"next\":\"tolvane " + Option(c.waiting) + "a0\""),
                  std::string::npos)
            << machine.process.out;

        e2e::Run resumed = Tolvane(On(c.waiting, {"a0"}));
        EXPECT_EQ(resumed.process.exit_status, 0);
        EXPECT_EQ(resumed.process.out, Finished());
        EXPECT_NE(resumed.process.err.find("waiting in its bootloader from an unfinished update; "
                                           "resuming it"),
                  std::string::npos)
            << resumed.process.err;
        EXPECT_EQ(CallsElsewhere(resumed, c.waiting), 0);
        EXPECT_FALSE(InBootloader(c.waiting, 0x50));
        EXPECT_EQ(Resume(), "(none)");

        // Every entry names its run's bus: the killed run, the two refusals
        // and the resume on one bus, the update on the other.
        EXPECT_EQ(HistoryLinesOn(c.waiting), 4);
        EXPECT_EQ(HistoryLinesOn(c.other), 1);

        // Each backplane is its bus and its address: two a0, each with its
        // own last success.
        testproc::Result json = e2e::Status({"--json"});
        for (const std::string &bus : {DEFAULT_BUS, OTHER_BUS}) {
            const std::string entry = "{\"bus\":\"" + bus +
                                      "\",\"address\":\"a0\",\"may_be_waiting\":false,"
                                      "\"last_success\":{\"bus\":\"" +
                                      bus + "\",\"address\":\"a0\",";
            EXPECT_NE(json.out.find(entry), std::string::npos) << bus << ": " << json.out;
        }
        EXPECT_NE(json.out.find("\"waiting\":[]"), std::string::npos) << json.out;
    }
}

// tolvane-status --json names the bus of each listed backplane too.
TEST(SeveralBuses, StatusNamesTheBusOfEachWaitingBackplane) {
    CleanVar();
    ASSERT_TRUE(testproc::WriteFile(
        RESUME, "tolvane-resume 1\n/dev/i2c5 0x50\n/dev/i2c7 0x50\n/dev/i2c255 0x51\nend\n"));
    testproc::Result json = e2e::Status({"--json"});
    EXPECT_NE(json.out.find("\"waiting\":[{\"bus\":\"/dev/i2c5\",\"address\":\"a0\"},"
                            "{\"bus\":\"/dev/i2c7\",\"address\":\"a0\"},"
                            "{\"bus\":\"/dev/i2c255\",\"address\":\"a2\"}]"),
              std::string::npos)
        << json.out;
    // By bus in the numbers' order, then address.
    size_t five = json.out.find("\"backplanes\":[{\"bus\":\"/dev/i2c5\",\"address\":\"a0\"");
    size_t seven = json.out.find("{\"bus\":\"/dev/i2c7\",\"address\":\"a0\",\"may_be_waiting\"");
    size_t last = json.out.find("{\"bus\":\"/dev/i2c255\",\"address\":\"a2\",\"may_be_waiting\"");
    EXPECT_NE(five, std::string::npos) << json.out;
    EXPECT_LT(five, seven) << json.out;
    EXPECT_LT(seven, last) << json.out;
    EXPECT_NE(last, std::string::npos) << json.out;

    // Each line's advice names its bus; a name tolvane takes in no form
    // (a list written by another hand) gets the placeholder, never the
    // default bus.
    ASSERT_TRUE(testproc::WriteFile(
        RESUME, "tolvane-resume 1\n/dev/i2c5 0x50\n/dev/i2c255 0x51\n/dev/i2c07 0x52\nend\n"));
    testproc::Result plain = e2e::Status({});
    for (const char *advice : {"run 'tolvane a0' again", "run 'tolvane --bus /dev/i2c255 a2' again",
                               "run 'tolvane --bus BUS a4' again"}) {
        EXPECT_NE(plain.out.find(advice), std::string::npos) << advice << ": " << plain.out;
    }
}

// A bus in any spelling but its one is refused before the lock, the image,
// the records or the bus are touched, in every form of the command line.
TEST(SeveralBuses, BadBusIsRefusedBeforeAnything) {
    static const char *const badBuses[] = {
        "/dev/i2c-7", "/dev/i2c07", "/dev/i2c256",  "/etc/passwd", "",     "/dev/i2c",
        "/dev/i2c5 ", " /dev/i2c5", "/dev/i2c1000", "/dev/i2c-1",  "i2c7", "/dev/i2cx",
    };
    struct Form {
        const char *name;
        std::vector<std::string> before; // then --bus BUS
        std::vector<std::string> after;
        bool json;
    };
    static const Form forms[] = {
        {"update", {}, {"a0"}, false},
        {"json update", {"--json"}, {"a0"}, true},
        {"recover", {}, {"--recover", "a0"}, false},
        {"forget", {}, {"--forget", "a0"}, false},
        {"json forget", {"--json"}, {"--forget", "a0"}, true},
    };
    const std::string list = Listed(DEFAULT_BUS, "0x50");
    for (const Form &form : forms) {
        for (const char *bus : badBuses) {
            SCOPED_TRACE(std::string(form.name) + " with '" + bus + "'");
            CleanVar();
            ASSERT_TRUE(testproc::WriteFile(RESUME, list));
            ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
            std::vector<std::string> args = form.before;
            args.insert(args.end(), {"--bus", bus});
            args.insert(args.end(), form.after.begin(), form.after.end());
            e2e::Run run = Tolvane(args);
            const std::string said = std::string("tolvane: bad bus '") + bus +
                                     "': a bus is /dev/i2cN, N from 0 to 255 without a leading "
                                     "zero\n";
            EXPECT_EQ(run.process.exit_status, 1);
            if (form.json) {
                EXPECT_EQ(run.process.err, e2e::Usage() + e2e::Forms() + said);
                EXPECT_EQ(run.process.out.rfind("{\"event\":\"verdict\",\"outcome\":\"refused\","
                                                "\"exit_status\":1,",
                                                0),
                          0u)
                    << run.process.out;
                EXPECT_NE(run.process.out.find("\"text\":\"bad bus name\""), std::string::npos);
            } else {
                EXPECT_EQ(run.process.out, e2e::Usage());
                EXPECT_EQ(run.process.err, e2e::Forms() + said);
            }
            EXPECT_TRUE(run.events.empty());
            EXPECT_TRUE(run.imageExists);
            EXPECT_EQ(run.progress, "earlier record");
            EXPECT_EQ(Resume(), list);
            EXPECT_NE(access(HISTORY, F_OK), 0);
            EXPECT_NE(access("/var/lib/tolvane/lock", F_OK), 0);
        }
    }
}

// --forget of a listed backplane forgets it on its own bus only.
TEST(SeveralBuses, ForgetTakesTheBackplaneOfItsBus) {
    CleanVar();
    ASSERT_TRUE(
        testproc::WriteFile(RESUME, "tolvane-resume 1\n/dev/i2c5 0x50\n/dev/i2c7 0x50\nend\n"));
    e2e::Run forgot = Tolvane({"--bus", OTHER_BUS, "--forget", "a0"});
    EXPECT_EQ(forgot.process.exit_status, 0);
    EXPECT_EQ(forgot.process.out,
              "backplane a0 on /dev/i2c7 is no longer listed as waiting in its bootloader\n");
    EXPECT_TRUE(forgot.events.empty());
    EXPECT_EQ(Resume(), Listed(DEFAULT_BUS, "0x50"));
    e2e::Run again = Tolvane({"--bus", OTHER_BUS, "--forget", "a0"});
    EXPECT_EQ(again.process.exit_status, 1);
    EXPECT_EQ(again.process.err, "tolvane: backplane a0 on /dev/i2c7 is not listed in " +
                                     std::string(RESUME) + ": nothing to forget\n");
}

} // namespace
