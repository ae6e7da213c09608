// The installed tolvane on one bus of three simulated backplanes, a0, a2
// and a4 (applications at 7-bit 0x50, 0x51, 0x52), whose bootloaders all
// answer at address 8 and which outlive every process (a state file). Two
// bootloaders listening at once would corrupt both flashes, so no run may
// ever make a second one: each case asserts the bus (no collision, no write
// to an application that must stay untouched), the console, the exit
// status, the resume list and every chip's flash.
#include "e2e.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

using e2e::Row;

const char *const STATE = "/var/tmp/bus.state";
const char *const REFERENCE = "/var/tmp/reference.hex";
const char *const RESUME = "/var/lib/tolvane/resume";
const std::string STATE_ENV = std::string("HALVET_SIM_STATE=") + STATE;

constexpr int A0 = 0x50, A2 = 0x51, A4 = 0x52;

const std::vector<Row> &Rows() {
    static const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    return rows;
}

std::string Finished() {
    return std::string(Rows().size(), '.') + "success\n";
}

// Each chip is whole with the image (a chip as made is whole too), so an
// exit leaves a bootloader only where rows are missing.
std::string Bus(const std::string &faults = "", const std::string &second = "") {
    std::string chip = std::string("reference_image=") + REFERENCE + "\n";
    return faults + chip + "backplane=0x51\n" + chip + second + "backplane=0x52\n" + chip;
}

// A fresh bus and /var: chips as made, the image in place, nothing listed.
void FreshBus(const std::string &image = e2e::Image(Rows())) {
    unlink(STATE);
    for (const char *path : {"/var/tolvane.progress", RESUME, "/var/lib/tolvane/history"})
        unlink(path);
    ASSERT_TRUE(e2e::WriteImage(image));
    ASSERT_TRUE(testproc::WriteFile(REFERENCE, e2e::Image(Rows())));
}

e2e::Run Tolvane(const std::vector<std::string> &args, const std::string &scenario = Bus()) {
    return e2e::Tolvane(args, scenario, {STATE_ENV});
}

// One chip's lines of the state file.
std::vector<std::string> Chip(int address) {
    char head[24];
    snprintf(head, sizeof head, "backplane 0x%02x", address);
    return e2e::StateChip(STATE, head);
}

bool InBootloader(int address) {
    for (const std::string &line : Chip(address))
        if (line == "program bootloader")
            return true;
    return false;
}

std::vector<std::string> Flash(int address) {
    std::vector<std::string> rows;
    for (const std::string &line : Chip(address))
        if (line.rfind("row ", 0) == 0)
            rows.push_back(line);
    return rows;
}

// The chip runs its application with the image flashed, or untouched.
void ExpectUpdated(int address) {
    SCOPED_TRACE("chip at " + std::to_string(address));
    EXPECT_FALSE(InBootloader(address));
    EXPECT_EQ(Flash(address), e2e::ExpectedFlash(Rows()));
}
void ExpectUntouched(int address) {
    SCOPED_TRACE("chip at " + std::to_string(address));
    EXPECT_FALSE(InBootloader(address));
    EXPECT_TRUE(Flash(address).empty());
}

int Collisions(const e2e::Run &run) {
    int collisions = 0;
    for (const e2e::Event &event : run.events)
        collisions += event.collision > 1 ? 1 : 0;
    return collisions;
}

int WritesTo(const e2e::Run &run, int address) {
    int writes = 0;
    for (const e2e::Event &event : run.events)
        writes += event.kind == e2e::Event::WRITE && event.address == address ? 1 : 0;
    return writes;
}

std::string List(const std::vector<int> &addresses) {
    std::string text = "tolvane-resume 1\n";
    for (int address : addresses) {
        char entry[32];
        snprintf(entry, sizeof entry, "/dev/i2c5 0x%02x\n", address);
        text += entry;
    }
    return text + "end\n";
}

std::string Resume() {
    return access(RESUME, F_OK) == 0 ? testproc::ReadFile(RESUME) : "(none)";
}

// A refused run: nothing on stdout, exit status 1, the line that says why,
// no collision and no write to any application.
void ExpectRefused(const e2e::Run &run, const std::string &err) {
    EXPECT_EQ(run.process.exit_status, 1);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, err);
    EXPECT_EQ(Collisions(run), 0);
    for (int address : {A0, A2, A4})
        EXPECT_EQ(WritesTo(run, address), 0) << address;
}

void ExpectSucceeded(const e2e::Run &run, int address, const std::string &err = "") {
    EXPECT_EQ(run.process.exit_status, 0);
    EXPECT_EQ(run.process.out, Finished());
    EXPECT_EQ(run.process.err, err);
    EXPECT_EQ(Collisions(run), 0);
    for (int other : {A0, A2, A4})
        if (other != address) {
            EXPECT_EQ(WritesTo(run, other), 0) << other;
        }
    ExpectUpdated(address);
}

const std::string RESUMING_A0 = "tolvane: backplane a0 on /dev/i2c5 is waiting in its bootloader "
                                "from an unfinished update; resuming it\n";
const std::string RECOVERING_A0 = "tolvane: backplane a0 on /dev/i2c5 is waiting in its "
                                  "bootloader without a record; recovering it\n";
const std::string A0_WAITS = "tolvane: backplane a0 on /dev/i2c5 waits in its bootloader from "
                             "an unfinished update; not waking a2, since two bootloaders at once "
                             "corrupt both: run tolvane a0 to finish it first\n";
// The advice names the silent backplane: the requested one, else the one
// whose last update the history shows unfinished, else ADDR.
std::string NoRecord(const char *requested, const char *silent = "ADDR") {
    return std::string("tolvane: a backplane waits in its bootloader on /dev/i2c5 with no record "
                       "of which one; not waking ") +
           requested + ", since two bootloaders at once corrupt both: run tolvane --recover " +
           silent + " for the backplane whose application no longer answers\n";
}
const std::string NOTHING_TO_RECOVER = "tolvane: no bootloader answers at address 0x08 on "
                                       "/dev/i2c5: there is nothing to recover; run tolvane a0\n";

std::string LastHistoryLine() {
    std::vector<std::string> lines = e2e::Lines(testproc::ReadFile("/var/lib/tolvane/history"));
    return lines.empty() ? "" : lines.back();
}

// a0's update killed after its second row: its bootloader waits with rows
// missing, and the list names it. The number of bus calls of a clean run.
int CleanCalls() {
    FreshBus();
    e2e::Run clean = Tolvane({"a0"});
    EXPECT_EQ(clean.process.out, Finished());
    return e2e::BusCalls(clean);
}
constexpr int MID_UPDATE = 17; // after the second row's verification

void KillA0MidUpdate() {
    FreshBus();
    e2e::Run killed = Tolvane({"a0"}, Bus("kill_after_call=" + std::to_string(MID_UPDATE) + "\n"));
    ASSERT_EQ(killed.process.exit_status, 128 + 9);
    ASSERT_EQ(killed.process.out, "..");
    ASSERT_TRUE(InBootloader(A0));
    ASSERT_EQ(Resume(), List({A0}));
}

TEST(SeveralBackplanes, NothingWaitingEachIsUpdatedInTurn) {
    FreshBus();
    for (int address : {A0, A2, A4}) {
        char argument[8];
        snprintf(argument, sizeof argument, "%02x", address << 1);
        SCOPED_TRACE(argument);
        e2e::Run run = Tolvane({argument});
        ExpectSucceeded(run, address);
        // The probe went unanswered first; nothing else was asked.
        EXPECT_EQ(run.events.front().line, e2e::UNANSWERED_PROBE);
        EXPECT_EQ(Resume(), "(none)");
    }
}

TEST(SeveralBackplanes, AWaitingBackplaneIsFinishedBeforeAnotherIsWoken) {
    KillA0MidUpdate();
    e2e::Run refused = Tolvane({"a2"});
    ExpectRefused(refused, A0_WAITS);
    EXPECT_TRUE(InBootloader(A0)) << "rows are missing: the exit keeps its bootloader";
    ExpectUntouched(A2);
    EXPECT_EQ(Resume(), List({A0}));

    ExpectSucceeded(Tolvane({"a0"}), A0, RESUMING_A0);
    EXPECT_EQ(Resume(), "(none)");
    EXPECT_NE(LastHistoryLine().find("\"outcome\":\"success\""), std::string::npos);
    EXPECT_NE(LastHistoryLine().find("\"resumed\":true,\"recovery\":false,\"probe\":"
                                     "\"bootloader\""),
              std::string::npos)
        << LastHistoryLine();
    ExpectSucceeded(Tolvane({"a2"}), A2);
    EXPECT_NE(LastHistoryLine().find("\"resumed\":false,\"recovery\":false,\"probe\":\"silent\""),
              std::string::npos)
        << LastHistoryLine();
    ExpectUntouched(A4);
}

TEST(SeveralBackplanes, ALostRecordIsRecoveredOnlyForTheSilentBackplane) {
    KillA0MidUpdate();
    unlink(RESUME);
    ExpectRefused(Tolvane({"a2"}), NoRecord("a2", "a0"));
    ExpectRefused(Tolvane({"a0"}), NoRecord("a0", "a0"));
    // a2 is identical to a0, but its application answers.
    ExpectRefused(Tolvane({"--recover", "a2"}),
                  "tolvane: a bootloader waits on /dev/i2c5, but backplane a2's application "
                  "answers: it is not the one waiting; not starting: run tolvane --recover a0 "
                  "for the backplane whose application no longer answers\n");
    EXPECT_EQ(Resume(), "(none)");
    ExpectUntouched(A2);

    ExpectSucceeded(Tolvane({"--recover", "a0"}), A0, RECOVERING_A0);
    EXPECT_EQ(Resume(), "(none)");
    EXPECT_NE(LastHistoryLine().find("\"resumed\":true,\"recovery\":true,\"probe\":\"bootloader\""),
              std::string::npos)
        << LastHistoryLine();
    ExpectRefused(Tolvane({"--recover", "a0"}), NOTHING_TO_RECOVER);
    ExpectSucceeded(Tolvane({"a2"}), A2);
}

// --recover of a backplane that the list names and that waits: its record
// is not lost, so the run is an ordinary resume, and the history says so.
TEST(SeveralBackplanes, RecoveringAListedWaitingBackplaneResumesIt) {
    KillA0MidUpdate();
    ExpectSucceeded(Tolvane({"--recover", "a0"}), A0, RESUMING_A0);
    EXPECT_EQ(Resume(), "(none)");
    EXPECT_NE(LastHistoryLine().find("\"resumed\":true,\"recovery\":false,\"probe\":"
                                     "\"bootloader\""),
              std::string::npos)
        << LastHistoryLine();
    ExpectUntouched(A2);
}

TEST(SeveralBackplanes, RecoveringWithAnImageForAnotherChipLeavesTheListAsItWas) {
    KillA0MidUpdate();
    unlink(RESUME);
    ASSERT_TRUE(e2e::WriteImage(e2e::Image(Rows(), "1E0950690400")));
    e2e::Run run = Tolvane({"--recover", "a0"});
    EXPECT_EQ(run.process.exit_status, 0);
    EXPECT_EQ(run.process.out, "Bootload Err : 0x06");
    EXPECT_EQ(run.process.err, RECOVERING_A0 +
                                   "\ntolvane: Bootload Err : 0x06: the chip is not the one the "
                                   "image was built for (silicon id or revision); do not retry "
                                   "with this image\n");
    EXPECT_EQ(Collisions(run), 0);
    EXPECT_TRUE(InBootloader(A0));
    EXPECT_EQ(Flash(A0).size(), 2u) << "the rows before the kill, nothing more";
    EXPECT_EQ(Resume(), "(none)");
    ExpectUntouched(A2);
}

TEST(SeveralBackplanes, ListedBackplanesAreDroppedOnlyOnProof) {
    // Listed, but every application answers: the entry is stale.
    FreshBus();
    ASSERT_TRUE(testproc::WriteFile(RESUME, List({A0})));
    e2e::Run stale = Tolvane({"a2"});
    ExpectSucceeded(stale, A2);
    EXPECT_EQ(Resume(), "(none)");
    ExpectUntouched(A0);

    // Listed and absent from the bus (powered off): it may come back in its
    // bootloader, so nothing else is woken until it is forgotten.
    FreshBus();
    const std::string withoutA0 = std::string("app_address=0x51\nreference_image=") + REFERENCE +
                                  "\nbackplane=0x52\nreference_image=" + REFERENCE + "\n";
    ASSERT_TRUE(testproc::WriteFile(RESUME, List({A0, A4})));
    e2e::Run absent = Tolvane({"a2"}, withoutA0);
    ExpectRefused(absent, "tolvane: backplane a0 on /dev/i2c5 is listed as waiting in its "
                          "bootloader but answers nowhere (powered off, restarting, or still "
                          "starting its bootloader); not waking a2, since two bootloaders at "
                          "once corrupt both: run tolvane a0 once it answers, or tolvane "
                          "--forget a0 for a backplane that is gone\n");
    EXPECT_EQ(Resume(), List({A0})) << "a4 answers: its entry went";

    e2e::Run forget = Tolvane({"--forget", "a0"}, withoutA0);
    EXPECT_EQ(forget.process.exit_status, 0);
    EXPECT_EQ(forget.process.out,
              "backplane a0 on /dev/i2c5 is no longer listed as waiting in its bootloader\n");
    EXPECT_TRUE(forget.events.empty()) << "no bus traffic";
    EXPECT_EQ(Resume(), "(none)");
    e2e::Run again = Tolvane({"--forget", "a0"}, withoutA0);
    EXPECT_EQ(again.process.exit_status, 1);
    EXPECT_EQ(again.process.err, "tolvane: backplane a0 on /dev/i2c5 is not listed in "
                                 "/var/lib/tolvane/resume: nothing to forget\n");
    ExpectSucceeded(Tolvane({"a2"}, withoutA0), A2);
}

TEST(SeveralBackplanes, ABusThatCannotBeAskedRefusesWithTheListUntouched) {
    FreshBus();
    ASSERT_TRUE(testproc::WriteFile(RESUME, List({A0})));
    e2e::Run run = Tolvane({"a2"}, Bus("bus_call=1\nbus_result=-2\nbus_errno=EIO\n"));
    ExpectRefused(run, "tolvane: cannot ask /dev/i2c5 whether a bootloader waits: the bus is "
                       "unusable (health monitoring is suspended); not starting\n");
    EXPECT_EQ(e2e::BusCalls(run), 1);
    EXPECT_EQ(Resume(), List({A0}));
    ExpectUntouched(A0);
    ExpectUntouched(A2);
}

// Two bootloaders already listen (as a tolvane of before the probe could
// leave them), each with a row missing so that an exit keeps them there.
TEST(SeveralBackplanes, TwoListeningBootloadersAreNeverJoinedByAThird) {
    const std::string waiting = "program bootloader\nmodified 1\nrow 00 0010 aa\n";
    struct Case {
        const char *name;
        std::string second; // a2's chip keys
        std::vector<int> listed;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string foreign = "tolvane: something answers at the bootloaders' address 0x08 on "
                                "/dev/i2c5 that is not one bootloader (another device, or several "
                                "bootloaders at once); not waking anything, since the bootload "
                                "cannot work on that bus\n";
    auto tell = [](const char *requested) {
        return std::string("tolvane: a bootloader waits on /dev/i2c5, and backplanes a0 and a2 "
                           "are listed and do not answer: the bus cannot tell which of them "
                           "waits, or whether several do; not waking ") +
               requested +
               " (power off all but one of them, then run tolvane a0 or tolvane a2 for the one "
               "left)\n";
    };
    const Case cases[] = {
        // Their answers collide into a frame whose checksum is wrong.
        {"different chips: a0", "silicon_id=0x1E095000\n", {A0, A2}, {"a0"}, foreign},
        {"different chips: a4", "silicon_id=0x1E095000\n", {A0, A2}, {"a4"}, foreign},
        {"different chips: recover", "silicon_id=0x1E095000\n", {}, {"--recover", "a0"}, foreign},
        // Identical chips answer as one: the program knows a bootloader
        // waits, and that neither listed application answers.
        {"identical chips: a0", "", {A0, A2}, {"a0"}, tell("a0")},
        {"identical chips: a2", "", {A0, A2}, {"a2"}, tell("a2")},
        {"identical chips: a4", "", {A0, A2}, {"a4"}, tell("a4")},
        {"identical chips, no list: recover",
         "",
         {},
         {"--recover", "a4"},
         "tolvane: a bootloader waits on /dev/i2c5, but backplane a4's application answers: it "
         "is not the one waiting; not starting: run tolvane --recover ADDR for the backplane "
         "whose application no longer answers\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreshBus();
        ASSERT_TRUE(testproc::WriteFile(STATE, "backplane 0x50\n" + waiting + "backplane 0x51\n" +
                                                   waiting));
        if (!c.listed.empty()) {
            ASSERT_TRUE(testproc::WriteFile(RESUME, List(c.listed)));
        }
        const std::string before = Resume();
        e2e::Run run = Tolvane(c.args, Bus("", c.second));
        EXPECT_EQ(run.process.exit_status, 1);
        EXPECT_EQ(run.process.out, "");
        EXPECT_EQ(run.process.err, c.err);
        for (int address : {A0, A2, A4})
            EXPECT_EQ(WritesTo(run, address), 0) << address;
        EXPECT_EQ(Resume(), before);
        EXPECT_TRUE(InBootloader(A0));
        EXPECT_TRUE(InBootloader(A2));
        ExpectUntouched(A4);
        EXPECT_EQ(Flash(A0), std::vector<std::string>{"row 00 0010 aa"});
        EXPECT_EQ(Flash(A2), std::vector<std::string>{"row 00 0010 aa"});
    }
}

// The second after a wake-up: a0's bootloader is starting, its application
// has stopped and address 8 is still silent. A run then never wakes
// another backplane; a0's own run resumes it once it answers.
TEST(SeveralBackplanes, ARunInTheSecondAfterAWakeUpWakesNoOtherBackplane) {
    const std::string slow =
        std::string("reference_image=") + REFERENCE +
        "\nbootloader_start_ms=1000\nbackplane=0x51\nreference_image=" + REFERENCE +
        "\nbackplane=0x52\n";
    FreshBus();
    e2e::Run killed = Tolvane({"a0"}, "kill_after_call=2\n" + slow);
    ASSERT_EQ(killed.process.exit_status, 128 + 9);
    ASSERT_TRUE(InBootloader(A0));
    ASSERT_EQ(Resume(), List({A0}));

    e2e::Run other = Tolvane({"a2"}, slow);
    EXPECT_EQ(other.process.exit_status, 1);
    EXPECT_EQ(other.process.out, "");
    EXPECT_EQ(WritesTo(other, A2), 0);
    EXPECT_EQ(Collisions(other), 0);
    bool startingSeen =
        other.process.err.find("still starting its bootloader") != std::string::npos;
    bool waitingSeen = other.process.err == A0_WAITS;
    EXPECT_TRUE(startingSeen || waitingSeen) << other.process.err;
    printf("a run in the second after a wake-up found a0 %s\n",
           startingSeen ? "silent (starting)" : "waiting");

    e2e::Run own = Tolvane({"a0"}, slow);
    EXPECT_EQ(own.process.out, Finished());
    EXPECT_EQ(Collisions(own), 0);
    EXPECT_FALSE(InBootloader(A0));
    ExpectSucceeded(Tolvane({"a2"}, slow), A2);
}

// The operator's stories, each followed mechanically: the given commands
// first, then the first command that the last run's refusal names (on
// either stream), or else the first that tolvane-status names, until every
// chip runs its application (the simulator's own state, not the list) and
// nothing is listed, or five steps have been taken.
struct Story {
    std::vector<std::string> steps; // each command as typed
    bool ended = false;
    int collisions = 0;
    std::string stuck; // why no command could be taken
};

// The first "tolvane [--recover |--forget ]XX" that text names.
bool FirstCommand(const std::string &text, std::vector<std::string> *args) {
    static const std::regex command("tolvane (--recover |--forget )?([0-9a-f]{2})\\b");
    std::smatch found;
    if (!std::regex_search(text, found, command))
        return false;
    args->clear();
    if (found[1].matched)
        args->push_back(found[1].str().substr(0, found[1].str().size() - 1));
    args->push_back(found[2].str());
    return true;
}

bool EveryChipInItsApplication(const std::vector<int> &chips) {
    for (int address : chips)
        if (InBootloader(address))
            return false;
    return true;
}

Story Follow(std::vector<std::vector<std::string>> given, const std::string &scenario,
             const std::vector<int> &chips) {
    Story story;
    std::vector<std::string> args;
    for (size_t step = 0; step < 5; ++step) {
        if (step < given.size()) {
            args = given[step];
        } else if (EveryChipInItsApplication(chips) && Resume() == "(none)") {
            story.ended = true;
            return story;
        }
        std::string typed = "tolvane";
        for (const std::string &arg : args)
            typed += " " + arg;
        story.steps.push_back(typed);
        e2e::Run run = Tolvane(args, scenario);
        story.collisions += Collisions(run);
        if (step + 1 < given.size())
            continue;
        if (EveryChipInItsApplication(chips) && Resume() == "(none)") {
            story.ended = true;
            return story;
        }
        if (!FirstCommand(run.process.err + run.process.out, &args)) {
            testproc::Result status = e2e::Status({});
            if (!FirstCommand(status.out, &args)) {
                story.stuck = "nothing to run after '" + typed + "': " + run.process.err +
                              "tolvane-status: " + status.out;
                return story;
            }
        }
    }
    story.stuck = "not ended after 5 steps";
    return story;
}

std::string Steps(const Story &story) {
    std::string text;
    for (const std::string &step : story.steps)
        text += (text.empty() ? "" : "; ") + step;
    return text;
}

// The history names as updated (a success whose application answered) only
// chips that run the image now, and (unless the history was wiped) every
// chip whose flash the stories changed has an entry of a run that reached
// it.
void ExpectHistoryNamesTheUpdated(const std::vector<int> &chips, bool wiped) {
    std::vector<std::string> lines = e2e::Lines(testproc::ReadFile("/var/lib/tolvane/history"));
    for (int address : chips) {
        char member[32];
        snprintf(member, sizeof member, "\"address\":\"%02x\"", address << 1);
        bool confirmed = false, reached = false;
        for (const std::string &line : lines) {
            if (line.find(member) == std::string::npos)
                continue;
            bool success = line.find("\"outcome\":\"success\"") != std::string::npos;
            confirmed = confirmed ||
                        (success && line.find("\"application_answers\":true") != std::string::npos);
            reached = reached || success ||
                      line.find("\"outcome\":\"interrupted\"") != std::string::npos ||
                      line.find("\"outcome\":\"running\"") != std::string::npos;
        }
        bool updated = Flash(address) == e2e::ExpectedFlash(Rows());
        SCOPED_TRACE("chip at " + std::to_string(address));
        if (confirmed) {
            EXPECT_TRUE(updated) << "the history says updated";
        }
        if (updated && !wiped) {
            EXPECT_TRUE(reached) << "updated without an entry";
        }
    }
}

// Every story ends: every chip in its application, nothing listed, no
// collision, in few steps; the history tells no lie about who was updated.
void ExpectEnded(const Story &story, const std::vector<int> &chips, size_t maxSteps,
                 bool wiped = false) {
    EXPECT_TRUE(story.ended) << story.stuck << " after: " << Steps(story);
    EXPECT_LE(story.steps.size(), maxSteps) << Steps(story);
    EXPECT_EQ(story.collisions, 0) << Steps(story);
    EXPECT_TRUE(EveryChipInItsApplication(chips));
    EXPECT_EQ(Resume(), "(none)");
    ExpectHistoryNamesTheUpdated(chips, wiped);
}

// a0's update killed after each of its bus calls, then tolvane a2 (or,
// with /var wiped after the kill, tolvane a0), and what the messages say.
TEST(OperatorStories, AKilledUpdateThenAnotherBackplaneOrItsOwn) {
    const int calls = CleanCalls();
    ASSERT_GT(calls, 20);
    for (bool wiped : {false, true}) {
        int ended = 0, collisions = 0, longest = 0, cases = 0;
        std::map<std::string, int> paths;
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::string(wiped ? "wiped /var, " : "") + "killed after bus call " +
                         std::to_string(n));
            FreshBus();
            e2e::Run killed = Tolvane({"a0"}, Bus("kill_after_call=" + std::to_string(n) + "\n"));
            ASSERT_EQ(killed.process.exit_status, 128 + 9);
            if (wiped) {
                for (const char *path : {RESUME, "/var/tolvane.progress", "/var/lib/tolvane/lock",
                                         "/var/lib/tolvane/history"})
                    unlink(path);
            }
            Story story = Follow({{wiped ? "a0" : "a2"}}, Bus(), {A0, A2, A4});
            ExpectEnded(story, {A0, A2, A4}, 3, wiped);
            ++cases;
            ended += story.ended;
            collisions += story.collisions;
            longest = std::max(longest, static_cast<int>(story.steps.size()));
            ++paths[Steps(story)];
            ExpectUntouched(A4);
        }
        printf("%s: a0 killed after each of %d bus calls: %d of %d stories ended (every chip in "
               "its application, nothing listed), %d collisions, at most %d steps; paths:\n",
               wiped ? "/var wiped after the kill, then tolvane a0" : "then tolvane a2", calls,
               ended, cases, collisions, longest);
        for (const auto &[path, count] : paths)
            printf("  %2d x %s\n", count, path.c_str());
        RecordProperty(wiped ? "ended_wiped" : "ended_kept", ended);
        EXPECT_EQ(ended, cases);
        EXPECT_GT(paths.size(), 1u) << "the kill points lead to different stories";
    }
}

// The stories of one situation each, with the steps they must take.
TEST(OperatorStories, EachSituationEndsByTheAdviceGiven) {
    const std::string reference = std::string("reference_image=") + REFERENCE + "\n";
    const std::string withoutA2 = reference + "backplane=0x52\n" + reference;
    const std::string slowA0 = reference + "bootloader_start_ms=1000\nbackplane=0x51\n" +
                               reference + "backplane=0x52\n" + reference;
    auto lateA0 = [&](const char *start) {
        return reference + "app_start_ms=" + start + "\nbackplane=0x51\n" + reference +
               "backplane=0x52\n" + reference;
    };
    struct Case {
        const char *name;
        int setup; // 0 fresh; 1 a2 listed; 2 a0 waits, its record lost; 3 another revision's
                   // image; 4 a0 killed right after its wake-up
        std::string scenario;
        std::vector<std::vector<std::string>> given;
        std::vector<int> chips;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"a2 listed and removed from the bus",
         1,
         withoutA2,
         {{"a2"}},
         {A0, A4},
         {"tolvane a2", "tolvane --forget a2"}},
        {"a0 waits with its record lost, --recover a6 asked first",
         2,
         Bus(),
         {{"--recover", "a6"}},
         {A0, A2, A4},
         {"tolvane --recover a6"}},
        {"an image for another revision", 3, Bus(), {{"a0"}}, {A0, A2, A4}, {"tolvane a0"}},
        {"--forget a0 within the second after its wake-up, then a2",
         4,
         slowA0,
         {{"--forget", "a0"}, {"a2"}},
         {A0, A2, A4},
         // a2's refusal ends the bootload: a0's chip, untouched, is whole.
         {"tolvane --forget a0", "tolvane a2"}},
        {"an application that starts late, within the bound",
         0,
         lateA0("500"),
         {{"a0"}},
         {A0, A2, A4},
         {"tolvane a0"}},
        {"an application that starts late, beyond the bound",
         0,
         lateA0("5000"),
         {{"a0"}},
         {A0, A2, A4},
         {"tolvane a0", "tolvane a0", "tolvane --forget a0"}},
        {"an application that never answers",
         0,
         lateA0("never"),
         {{"a0"}},
         {A0, A2, A4},
         {"tolvane a0", "tolvane a0", "tolvane --forget a0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FreshBus();
        if (c.setup == 1) {
            ASSERT_TRUE(testproc::WriteFile(RESUME, List({A2})));
        } else if (c.setup == 2) {
            KillA0MidUpdate();
            unlink(RESUME);
        } else if (c.setup == 3) {
            ASSERT_TRUE(e2e::WriteImage(e2e::Image(Rows(), "1E0950690400")));
        } else if (c.setup == 4) {
            e2e::Run killed = Tolvane({"a0"}, "kill_after_call=2\n" + c.scenario);
            ASSERT_EQ(killed.process.exit_status, 128 + 9);
        }
        Story story = Follow(c.given, c.scenario, c.chips);
        ExpectEnded(story, c.chips, 5);
        EXPECT_EQ(story.steps, c.steps) << Steps(story);
        printf("%s: %s (%s, %d collisions)\n", c.name, Steps(story).c_str(),
               story.ended ? "ended" : "not ended", story.collisions);
        std::string history = testproc::ReadFile("/var/lib/tolvane/history");
        if (c.setup == 2) {
            // a0's chip was finished; a6 names no backplane, and the
            // history says so rather than that a6 was updated.
            ExpectUpdated(A0);
            EXPECT_NE(history.find("\"address\":\"a6\",\"outcome\":\"success\",\"code\":null,"
                                   "\"text\":\"finished a chip whose application did not "
                                   "answer at a6\""),
                      std::string::npos)
                << history;
            testproc::Result status = e2e::Status({});
            EXPECT_EQ(status.out.find("last successful update of a6"), std::string::npos)
                << status.out;
        }
        if (c.setup == 4) {
            ExpectUntouched(A0);
            ExpectUntouched(A2);
        }
        if (c.setup == 3) {
            ExpectUntouched(A0);
            EXPECT_EQ(history.find("\"outcome\":\"success\""), std::string::npos) << history;
        }
    }
}

// From the moment a new update holds the lock until its first record, the
// status is "starting", never the previous run's record. The bus is held
// (the simulated chips' state file locked), so the new update waits at its
// first bus call with the lock taken and no record of its own.
TEST(SeveralBackplanes, StatusSaysStartingUntilTheNewUpdateReports) {
    FreshBus();
    ExpectSucceeded(Tolvane({"a0"}), A0);
    // A new lock time, not the same clock tick as the last record: until a
    // file written now has a later time than the record.
    struct stat record {};
    ASSERT_EQ(stat("/var/tolvane.progress", &record), 0);
    testproc::WaitUntil(
        [&] {
            struct stat tick {};
            return testproc::WriteFile("/var/tmp/tick", "") && stat("/var/tmp/tick", &tick) == 0 &&
                   (tick.st_mtim.tv_sec != record.st_mtim.tv_sec ||
                    tick.st_mtim.tv_nsec != record.st_mtim.tv_nsec);
        },
        0);
    int bus = open(STATE, O_RDWR | O_CLOEXEC);
    ASSERT_GE(bus, 0);
    ASSERT_EQ(flock(bus, LOCK_EX), 0);
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/starting.scenario", Bus()));
    std::vector<std::string> env =
        e2e::SimulatorEnv("/var/tmp/starting.log", "/var/tmp/starting.scenario", "");
    env.push_back(STATE_ENV);
    int update = testproc::Start({e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a2"}, env,
                                 "/var/tmp/starting.out", "/var/tmp/starting.err");
    ASSERT_GT(update, 0);
    testproc::Result json;
    testproc::WaitUntil(
        [&] {
            json = e2e::Status({"--json"});
            return json.out.find("\"update_running\":true") != std::string::npos;
        },
        update);
    EXPECT_EQ(json.out.rfind("{\"status\":\"starting\",\"update_running\":true,", 0), 0u)
        << json.out;
    testproc::Result line = e2e::Status({});
    EXPECT_EQ(line.exit_status, 0);
    EXPECT_EQ(line.out.rfind("starting: an update is running and has not reported yet\n", 0), 0u)
        << line.out;
    const std::string watchOut = "/var/tmp/starting-watch.out";
    int watch = testproc::Start(
        {e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status"), "--watch", "--interval", "2"}, {},
        watchOut, "/var/tmp/starting-watch.err");
    ASSERT_GT(watch, 0);
    testproc::WaitUntil(
        [&] { return testproc::ReadFile(watchOut).find('\n') != std::string::npos; }, watch);
    EXPECT_EQ(testproc::ReadFile(watchOut),
              "starting: an update is running and has not reported yet\n");

    flock(bus, LOCK_UN);
    close(bus);
    EXPECT_EQ(testproc::Wait(update), 0);
    EXPECT_EQ(testproc::ReadFile("/var/tmp/starting.out"), Finished());
    EXPECT_EQ(testproc::Wait(watch), 0);
    std::vector<std::string> shown = e2e::Lines(testproc::ReadFile(watchOut));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "done 100%");
    ExpectUpdated(A2);
}

// Every backplane the history or the list names appears with its last
// success; the newest success of any backplane is the last one.
TEST(SeveralBackplanes, StatusShowsEveryBackplaneWithItsLastSuccess) {
    FreshBus();
    ExpectSucceeded(Tolvane({"a0"}), A0);
    ExpectSucceeded(Tolvane({"a2"}), A2);
    KillA0MidUpdate(); // a fresh bus and /var: the history starts again
    ExpectSucceeded(Tolvane({"a0"}), A0, RESUMING_A0);
    ExpectSucceeded(Tolvane({"a4"}), A4);
    // A refused run is the newest entry; a2 is listed without a history.
    {
        e2e::HeldUpdateLock busy;
        ASSERT_TRUE(busy.held());
        e2e::Run refused = Tolvane({"a0"});
        EXPECT_EQ(refused.process.exit_status, 1);
        EXPECT_EQ(refused.process.err, e2e::ALREADY_RUNNING);
    }
    ASSERT_TRUE(testproc::WriteFile(RESUME, List({A2})));

    testproc::Result line = e2e::Status({});
    std::vector<std::string> lines = e2e::Lines(line.out);
    ASSERT_EQ(lines.size(), 4u) << line.out;
    EXPECT_EQ(lines[0], "done 100%");
    EXPECT_EQ(lines[1], "backplane a2 on /dev/i2c5 did not finish its update and may be waiting "
                        "in its bootloader: run 'tolvane a2' again to resume it");
    EXPECT_EQ(lines[2].rfind("last successful update of a0 on /dev/i2c5: 20", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("last successful update of a4 on /dev/i2c5: 20", 0), 0u) << lines[3];
    for (size_t i = 2; i < 4; ++i)
        EXPECT_NE(lines[i].find(", image sha256 " + e2e::Sha256Sum("/var/bpfw.hex") +
                                ", bootloader 0x010005"),
                  std::string::npos)
            << lines[i];

    testproc::Result json = e2e::Status({"--json"});
    const std::string a4Success = "\"last_success\":{\"bus\":\"/dev/i2c5\",\"address\":\"a4\",";
    EXPECT_NE(
        json.out.find(",\"waiting\":[{\"bus\":\"/dev/i2c5\",\"address\":\"a2\"}]," + a4Success),
        std::string::npos)
        << "the newest success of any backplane: " << json.out;
    size_t backplanes = json.out.find(",\"backplanes\":[");
    ASSERT_NE(backplanes, std::string::npos) << json.out;
    const std::string array = json.out.substr(backplanes);
    size_t a0 = array.find("{\"bus\":\"/dev/i2c5\",\"address\":\"a0\",\"may_be_waiting\":false,"
                           "\"last_success\":{\"bus\":\"/dev/i2c5\",\"address\":\"a0\",");
    size_t a2 = array.find("{\"bus\":\"/dev/i2c5\",\"address\":\"a2\",\"may_be_waiting\":true,"
                           "\"last_success\":null}");
    size_t a4 = array.find("{\"bus\":\"/dev/i2c5\",\"address\":\"a4\",\"may_be_waiting\":false," +
                           a4Success);
    EXPECT_NE(a0, std::string::npos) << array;
    EXPECT_NE(a2, std::string::npos) << array;
    EXPECT_NE(a4, std::string::npos) << array;
    EXPECT_TRUE(a0 < a2 && a2 < a4) << "ordered by address: " << array;
    EXPECT_TRUE(array.ends_with("}]}\n")) << array;
    unlink(RESUME);
}

// a1 is a0's chip too: updated as a1, then killed as a0, it is one
// backplane to the status, waiting, with its last success; also where an
// earlier tolvane wrote the a1 of the command line into the history.
TEST(SeveralBackplanes, EitherFormOfAnAddressIsOneBackplane) {
    FreshBus();
    ExpectSucceeded(Tolvane({"a1"}), A0);
    e2e::Run killed = Tolvane({"a0"}, Bus("kill_after_call=" + std::to_string(MID_UPDATE) + "\n"));
    ASSERT_EQ(killed.process.exit_status, 128 + 9);
    ASSERT_EQ(Resume(), List({A0}));
    const char *const HISTORY = "/var/lib/tolvane/history";
    const std::string written = testproc::ReadFile(HISTORY);
    const std::string asA1 =
        std::regex_replace(written, std::regex("\"address\":\"a0\""), "\"address\":\"a1\"",
                           std::regex_constants::format_first_only);
    ASSERT_NE(asA1, written);

    for (const std::string &history : {written, asA1}) {
        SCOPED_TRACE(history);
        ASSERT_TRUE(testproc::WriteFile(HISTORY, history));
        testproc::Result json = e2e::Status({"--json"});
        size_t backplanes = json.out.find(",\"backplanes\":[");
        ASSERT_NE(backplanes, std::string::npos) << json.out;
        const std::string array = json.out.substr(backplanes);
        const std::string one = ",\"backplanes\":[{\"bus\":\"/dev/i2c5\",\"address\":\"a0\","
                                "\"may_be_waiting\":true,\"last_success\":{\"bus\":"
                                "\"/dev/i2c5\",\"address\":\"a0\",\"time\":\"20";
        EXPECT_EQ(array.rfind(one, 0), 0u) << array;
        EXPECT_TRUE(array.ends_with("\"bootloader_version\":\"0x010005\"}}]}\n")) << array;

        std::vector<std::string> lines = e2e::Lines(e2e::Status({}).out);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], "backplane a0 on /dev/i2c5 did not finish its update and may be "
                            "waiting in its bootloader: run 'tolvane a0' again to resume it");
        EXPECT_EQ(lines[2].rfind("last successful update of a0 on /dev/i2c5: 20", 0), 0u)
            << lines[2];
        for (const std::string &entry : e2e::Lines(e2e::Status({"--history"}).out))
            EXPECT_EQ(entry.find(" a0 on /dev/i2c5: "), 20u) << entry;
    }
    unlink(RESUME);
}

} // namespace
