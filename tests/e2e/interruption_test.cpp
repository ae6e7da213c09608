// The installed tolvane against one simulated chip that outlives every
// process (a state file): an update cut short at any bus call, by a killed
// host or a power cycle of the backplane, is finished by the next run; two
// updates started together never both reach the bus; a damaged image is
// refused before the bus.
#include "e2e.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using e2e::Row;

const char *const STATE = "/var/tmp/chip.state";
const char *const REFERENCE = "/var/tmp/reference.hex";
const std::string STATE_ENV = std::string("HALVET_SIM_STATE=") + STATE;

// A chip as made, the image in place and as the chip's reference of a
// whole application, no earlier run's files.
void FreshChip(const std::string &image) {
    unlink(STATE);
    unlink("/var/tolvane.progress");
    unlink("/var/tolvane.resume");
    ASSERT_TRUE(e2e::WriteImage(image));
    ASSERT_TRUE(testproc::WriteFile(REFERENCE, image));
}

std::string Scenario(const std::string &extra = "") {
    return std::string("reference_image=") + REFERENCE + "\n" + extra;
}

int BusCalls(const e2e::Run &run) {
    int calls = 0;
    for (const e2e::Event &event : run.events)
        calls += event.kind == e2e::Event::WRITE || event.kind == e2e::Event::READ;
    return calls;
}

// The run left the chip as the image says, its application running and
// the progress file at 100 %.
void ExpectFinished(const e2e::Run &run, const std::vector<Row> &rows) {
    EXPECT_EQ(run.process.exit_status, 0);
    EXPECT_EQ(run.process.out, std::string(rows.size(), '.') + "success\n");
    EXPECT_EQ(e2e::FlashRows(run.flashDump), e2e::ExpectedFlash(rows));
    EXPECT_EQ(e2e::DumpValue(run.flashDump, "in_bootloader"), 0);
    EXPECT_EQ(e2e::DumpValue(run.flashDump, "app_whole"), 1);
    e2e::Record record;
    ASSERT_TRUE(e2e::DecodeRecord(run.progress, &record));
    EXPECT_EQ(record, e2e::Flashing(100));
}

TEST(Interruption, EveryBusCallCanBeFinishedByTheNextRun) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    const std::string image = e2e::Image(rows);
    FreshChip(image);
    e2e::Run clean = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
    ExpectFinished(clean, rows);
    const int calls = BusCalls(clean);
    ASSERT_GT(calls, 20);

    struct Kind {
        const char *name;
        const char *key;
        bool killed;
    };
    static const Kind kinds[] = {
        {"killed", "kill_after_call", true},
        {"power-cycled", "power_cycle_after_call", false},
    };
    int cases = 0, finished = 0, resumed = 0;
    for (const Kind &kind : kinds) {
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " after bus call " + std::to_string(n));
            FreshChip(image);
            std::string key = std::string(kind.key) + "=" + std::to_string(n) + "\n";
            e2e::Run first = e2e::Tolvane({"a0"}, Scenario(key), {STATE_ENV});
            if (kind.killed) {
                EXPECT_EQ(first.process.exit_status, 128 + 9);
                EXPECT_EQ(BusCalls(first), n);
            }
            e2e::Run second = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
            ++cases;
            resumed += second.process.err.find("resuming it") != std::string::npos;
            ExpectFinished(second, rows);
            finished += second.process.out == std::string(rows.size(), '.') + "success\n";
        }
    }
    printf("interruption points: %d bus calls, %d cases; the second run finished %d "
           "(%d of them by resuming)\n",
           calls, cases, finished, resumed);
    RecordProperty("interruption_cases", cases);
    RecordProperty("finished_by_second_run", finished);
    EXPECT_EQ(finished, cases);
    EXPECT_GT(resumed, 0);
}

TEST(Interruption, ARowThatFailsVerificationOnceIsFinishedByResuming) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    FreshChip(e2e::Image(rows));
    e2e::Run first = e2e::Tolvane({"a0"}, Scenario("wrong_checksum=1,0x20\n"), {STATE_ENV});
    EXPECT_EQ(first.process.out, "...Bootload Err : 0x08");
    // The exit was sent, but an application without its last rows is not
    // whole: the bootloader stays.
    EXPECT_EQ(e2e::DumpValue(first.flashDump, "in_bootloader"), 1);
    e2e::Run second = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
    EXPECT_EQ(second.process.err, "tolvane: backplane a0 on /dev/i2c5 is waiting in its "
                                  "bootloader from an unfinished update; resuming it\n");
    ExpectFinished(second, rows);
}

// Two updates started together on one chip: one updates, the other sends
// nothing. The pauses are slept (a quarter of their length), so the first
// update is still running when the second starts.
TEST(Interruption, TwoUpdatesStartedTogetherNeverBothReachTheBus) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    const std::string image = e2e::Image(rows);
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/both.scenario", Scenario()));
    const int rounds = 24;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        FreshChip(image);
        int pids[2];
        std::string logs[2], outs[2], errs[2];
        for (int i = 0; i < 2; ++i) {
            std::string tag = "/var/tmp/both-" + std::to_string(i);
            logs[i] = tag + ".log";
            outs[i] = tag + ".out";
            errs[i] = tag + ".err";
            unlink(logs[i].c_str());
            std::vector<std::string> env =
                e2e::SimulatorEnv(logs[i], "/var/tmp/both.scenario", tag + ".flash");
            env.push_back(STATE_ENV);
            env.push_back("PAUSE_RECORDER_REAL=1");
            env.push_back("PAUSE_RECORDER_DIVISOR=4");
            pids[i] = testproc::Start({e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane"), "a0"}, env,
                                      outs[i], errs[i]);
            ASSERT_GT(pids[i], 0);
            if (i == 0)
                usleep(static_cast<useconds_t>(round % 8) * 4000);
        }
        int status[2] = {testproc::Wait(pids[0]), testproc::Wait(pids[1])};
        int winner = status[0] == 0 ? 0 : 1;
        int loser = 1 - winner;
        EXPECT_EQ(status[winner], 0);
        EXPECT_EQ(testproc::ReadFile(outs[winner]), std::string(rows.size(), '.') + "success\n");
        EXPECT_EQ(status[loser], 1);
        EXPECT_EQ(testproc::ReadFile(outs[loser]), "");
        EXPECT_EQ(testproc::ReadFile(errs[loser]), e2e::ALREADY_RUNNING);
        std::vector<e2e::Event> loserEvents = e2e::ParseLog(testproc::ReadFile(logs[loser]));
        EXPECT_TRUE(loserEvents.empty()) << loserEvents.front().line;
        refused += status[loser] == 1 && loserEvents.empty();
        std::string dump = testproc::ReadFile("/var/tmp/both-" + std::to_string(winner) + ".flash");
        EXPECT_EQ(e2e::FlashRows(dump), e2e::ExpectedFlash(rows));
        EXPECT_EQ(e2e::DumpValue(dump, "in_bootloader"), 0);
    }
    printf("two updates at once: %d rounds, the second refused without a bus call in %d\n", rounds,
           refused);
    EXPECT_EQ(refused, rounds);
}

// The rule by which the chip verifies a row, applied to a token as the
// reader takes it apart: the checksum it reports for the Size bytes sent
// against the one the row's fields imply. False also for a row beyond the
// limits, which the reader refuses.
bool WouldVerify(const std::string &token) {
    auto group = [&](size_t at, size_t digits) -> unsigned {
        std::string text = at < token.size() ? token.substr(at, digits) : "";
        return static_cast<unsigned>(strtoul(text.c_str(), nullptr, 16));
    };
    unsigned array = group(1, 2), row = group(3, 4), size = group(7, 4);
    std::vector<unsigned> data;
    size_t at = 11;
    for (; token.size() > at + 2; at += 2)
        data.push_back(group(at, 2));
    unsigned checksum = group(at, 2);
    if (size > 288 || data.size() > 288)
        return false;
    unsigned sent = 0;
    for (unsigned i = 0; i < size; ++i)
        sent += i < data.size() ? data[i] : 0;
    unsigned expected = checksum + array + (row >> 8) + row + (size >> 8) + size;
    return (expected & 0xFF) == ((0x100 - (sent & 0xFF)) & 0xFF);
}

TEST(Interruption, EveryChangedDigitThatCannotVerifyIsRefusedBeforeTheBus) {
    // The first row's last byte is FF, so lowering its Size by one keeps the
    // row consistent; the second row carries a pair beyond its Size, which
    // is never sent: changes there stay consistent too.
    const std::string header = "1E0950690300";
    std::vector<std::string> tokens = {e2e::RowToken({0, 0x10, {0x12, 0x34, 0xFF}}), ""};
    {
        const unsigned sum = 0x01 + 0x00 + 0x21 + 0x00 + 0x02 + 0xAA + 0xBB;
        char checksum[3];
        snprintf(checksum, sizeof checksum, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        tokens[1] = std::string(":0100210002AABBCC") + checksum;
    }
    const char *const digits = "0123456789ABCDEF";
    int variants = 0, refused = 0, mustRefuse = 0, flashed = 0;
    for (size_t which = 0; which < tokens.size(); ++which) {
        for (size_t position = 1; position < tokens[which].size(); ++position) {
            for (int d = 0; d < 16; ++d) {
                std::vector<std::string> changed = tokens;
                if (changed[which][position] == digits[d])
                    continue;
                changed[which][position] = digits[d];
                SCOPED_TRACE(changed[which]);
                bool verifies = WouldVerify(changed[0]) && WouldVerify(changed[1]);
                ++variants;
                mustRefuse += !verifies;
                unlink("/var/tolvane.progress");
                unlink("/var/tolvane.resume");
                ASSERT_TRUE(e2e::WriteImage(header + "\n" + changed[0] + "\n" + changed[1] + "\n"));
                e2e::Run run = e2e::Tolvane({"a0"});
                if (!verifies) {
                    EXPECT_EQ(run.process.out, "Init HDD BP file Err\n");
                    EXPECT_TRUE(run.events.empty());
                    EXPECT_FALSE(run.imageExists);
                    refused += run.process.out == "Init HDD BP file Err\n" && run.events.empty();
                } else {
                    EXPECT_EQ(run.process.out, "..success\n");
                    EXPECT_EQ(run.process.err, "");
                    flashed += run.process.out == "..success\n";
                }
            }
        }
    }
    printf("changed digits: %d images, %d cannot verify, %d of them refused before the bus; "
           "%d consistent ones flashed\n",
           variants, mustRefuse, refused, flashed);
    RecordProperty("changed_digit_images", variants);
    RecordProperty("refused_before_the_bus", refused);
    EXPECT_EQ(refused, mustRefuse);
    EXPECT_EQ(flashed, variants - mustRefuse);
    EXPECT_GT(flashed, 0);
}

} // namespace
