// The installed tolvane against one simulated chip that outlives every
// process (a state file): an update cut short at any bus call, by a killed
// host, a power cycle of the backplane or a stop signal, is finished by the
// next run; a /var that is full or read-only keeps the backplane from being
// woken at all; an image cut short never reports success; two updates
// started together never both reach the bus; a damaged image is refused
// before the bus.
#include "e2e.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
    unlink("/var/lib/tolvane/resume");
    ASSERT_TRUE(e2e::WriteImage(image));
    ASSERT_TRUE(testproc::WriteFile(REFERENCE, image));
}

std::string Scenario(const std::string &extra = "") {
    return std::string("reference_image=") + REFERENCE + "\n" + extra;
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
    const int calls = e2e::BusCalls(clean);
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
                EXPECT_EQ(e2e::BusCalls(first), n);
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
// nothing. Each stands still after its first bus call until both have been
// seen, the one held there or ended; so the first is still running when the
// second tries, however slow the machine, and a second that reached the bus
// too would be seen held beside it.
TEST(Interruption, TwoUpdatesStartedTogetherNeverBothReachTheBus) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    const std::string image = e2e::Image(rows);
    const int rounds = 24;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        FreshChip(image);
        int pids[2];
        std::string logs[2], outs[2], errs[2], gos[2];
        for (int i = 0; i < 2; ++i) {
            std::string tag = "/var/tmp/both-" + std::to_string(i);
            logs[i] = tag + ".log";
            outs[i] = tag + ".out";
            errs[i] = tag + ".err";
            gos[i] = tag + ".go";
            unlink(logs[i].c_str());
            unlink(gos[i].c_str());
            unlink((gos[i] + ".held").c_str());
            ASSERT_TRUE(testproc::WriteFile(
                tag + ".scenario", Scenario("hold_after_call=1\nhold_file=" + gos[i] + "\n")));
            std::vector<std::string> env =
                e2e::SimulatorEnv(logs[i], tag + ".scenario", tag + ".flash");
            env.push_back(STATE_ENV);
            pids[i] = testproc::Start({e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"}, env,
                                      outs[i], errs[i]);
            ASSERT_GT(pids[i], 0);
        }
        for (int i = 0; i < 2; ++i)
            testproc::WaitUntil([&] { return testproc::Exists(gos[i] + ".held"); }, pids[i]);
        int held = testproc::Exists(gos[0] + ".held") + testproc::Exists(gos[1] + ".held");
        EXPECT_EQ(held, 1) << "updates that reached the bus";
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(testproc::WriteFile(gos[i], ""));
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
                unlink("/var/lib/tolvane/resume");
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

// A /var of the test's own, small enough to fill, with /var/tmp on a tmpfs
// apart so that the simulator's files and the chip's state always fit.
class SmallVar {
  public:
    SmallVar() {
        mounted_ = mount("tmpfs", "/var", "tmpfs", 0, "size=256k,mode=0755") == 0;
        if (mounted_) {
            mkdir("/var/tmp", 01777);
            tmpMounted_ = mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") == 0;
        }
    }
    ~SmallVar() {
        ReadOnly(false);
        if (tmpMounted_)
            umount("/var/tmp");
        if (mounted_)
            umount("/var");
    }
    bool ready() const { return mounted_ && tmpMounted_; }

    // Fills /var to its last block; only what is in it already fits.
    bool Fill() {
        int fd = open(FILLER, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        static const char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        bool full = errno == ENOSPC;
        // Partial pages too: a byte at a time until nothing more goes in.
        while (full && write(fd, block, 1) == 1) {
        }
        close(fd);
        return full;
    }
    void Mend() { unlink(FILLER); }
    bool ReadOnly(bool readOnly) {
        unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return mount("tmpfs", "/var", "tmpfs", flags, "size=256k,mode=0755") == 0;
    }

  private:
    static constexpr const char *FILLER = "/var/filler";
    bool mounted_ = false;
    bool tmpMounted_ = false;
};

// On a full or a read-only /var the resume list (or the lock) cannot be
// written, so no backplane is woken: a run killed at any bus call leaves
// nothing out of reach, and the run after /var is mended finishes.
TEST(Interruption, AFullOrReadOnlyVarWakesNothingThatCouldNotBeResumed) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    const std::string image = e2e::Image(rows);
    FreshChip(image);
    e2e::Run clean = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
    ExpectFinished(clean, rows);
    const int calls = e2e::BusCalls(clean);

    SmallVar var;
    ASSERT_TRUE(var.ready()) << strerror(errno);
    enum Kind { FULL, READ_ONLY };
    int outOfReach[2] = {0, 0};
    for (Kind kind : {FULL, READ_ONLY}) {
        const char *name = kind == FULL ? "full" : "read-only";
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::string(name) + " /var, killed after bus call " + std::to_string(n));
            FreshChip(image);
            ASSERT_TRUE(testproc::WriteFile("/var/tolvane.progress", "earlier record"));
            ASSERT_TRUE(kind == FULL ? var.Fill() : var.ReadOnly(true));
            std::string key = "kill_after_call=" + std::to_string(n) + "\n";
            e2e::Run first = e2e::Tolvane({"a0"}, Scenario(key), {STATE_ENV});
            // A full /var still takes the lock, so the bus is asked first:
            // one write that no bootloader acknowledges, which wakes nothing
            // (a kill right after it ends the run there). A read-only one
            // refuses at the lock, before the bus.
            const int probes = kind == FULL ? 1 : 0;
            const bool killedAtProbe = kind == FULL && n == 1;
            EXPECT_EQ(first.process.exit_status, killedAtProbe ? 128 + 9 : 1);
            EXPECT_EQ(first.process.out, "");
            if (!killedAtProbe) {
                EXPECT_NE(first.process.err.find(kind == FULL
                                                     ? "cannot record the update in "
                                                       "/var/lib/tolvane/resume: No space left"
                                                     : "cannot use the update lock"),
                          std::string::npos)
                    << first.process.err;
            }
            EXPECT_EQ(e2e::BusCalls(first), probes);
            if (probes == 1) {
                EXPECT_EQ(first.events.front().line, e2e::UNANSWERED_PROBE);
            }
            EXPECT_EQ(first.progress, "earlier record");
            EXPECT_EQ(testproc::ReadFile("/var/bpfw.hex"), image);

            kind == FULL ? var.Mend() : static_cast<void>(var.ReadOnly(false));
            e2e::Run second = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
            ExpectFinished(second, rows);
            outOfReach[kind] += second.process.out != std::string(rows.size(), '.') + "success\n";
        }
    }
    printf("interruption points on a full /var: %d, left out of reach: %d; on a read-only "
           "/var: %d, left out of reach: %d\n",
           calls, outOfReach[FULL], calls, outOfReach[READ_ONLY]);
    RecordProperty("out_of_reach_full_var", outOfReach[FULL]);
    RecordProperty("out_of_reach_read_only_var", outOfReach[READ_ONLY]);
    EXPECT_EQ(outOfReach[FULL], 0);
    EXPECT_EQ(outOfReach[READ_ONLY], 0);
}

std::vector<Row> EightRows() {
    std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    for (uint16_t i = 0; i < 4; ++i)
        rows.push_back({2, static_cast<uint16_t>(0x40 + i), e2e::Pattern(30, 10 + i)});
    return rows;
}

// Every row that an image cut short holds verifies, but the chip's
// application is not whole: no success, the backplane stays listed, and the
// next run with the whole image resumes and finishes.
TEST(Interruption, AnImageCutShortNeverSucceeds) {
    const std::vector<Row> rows = EightRows();
    const std::string whole = e2e::Image(rows);
    const std::string firstHalf = e2e::Image({rows.begin(), rows.begin() + 4});
    struct Case {
        const char *name;
        bool stillWritten; // the uploader holds the file open, half written
    };
    for (const Case c : {Case{"truncated at a row", false}, Case{"still being written", true}}) {
        SCOPED_TRACE(c.name);
        FreshChip(whole);
        int writer = -1;
        if (c.stillWritten) {
            writer = open("/var/bpfw.hex", O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, firstHalf.data(), firstHalf.size()),
                      static_cast<ssize_t>(firstHalf.size()));
        } else {
            ASSERT_TRUE(e2e::WriteImage(firstHalf));
        }
        e2e::Run first = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
        EXPECT_EQ(first.process.exit_status, 0);
        EXPECT_EQ(first.process.out, "....Bootload Err : 0x08");
        EXPECT_EQ(e2e::DumpValue(first.flashDump, "in_bootloader"), 1);
        e2e::Record record;
        ASSERT_TRUE(e2e::DecodeRecord(first.progress, &record));
        EXPECT_EQ(record, e2e::FailureRecord());
        EXPECT_EQ(testproc::ReadFile("/var/lib/tolvane/resume"),
                  "tolvane-resume 1\n/dev/i2c5 0x50\nend\n");
        EXPECT_TRUE(first.imageExists);

        if (c.stillWritten) {
            const std::string rest = whole.substr(firstHalf.size());
            ASSERT_EQ(write(writer, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
            close(writer);
        } else {
            ASSERT_TRUE(e2e::WriteImage(whole));
        }
        e2e::Run second = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
        EXPECT_NE(second.process.err.find("resuming it"), std::string::npos) << second.process.err;
        ExpectFinished(second, rows);
    }
}

// SIGINT, SIGTERM and SIGHUP stop an update between exchanges: the exchange
// in flight completes, the failure record is written, the bootload is ended
// and the backplane stays listed; the next run finishes. SIGPIPE stops
// nothing. Bus calls of the four-row image: 1 the wake-up, 6-9 row 0's
// chunk and write, 10-11 its checksum, 20-21 row 2's write, 26-27 row 3's
// checksum, 28-29 the application checksum, 30 the exit.
TEST(Interruption, StopSignalsEndTheUpdateBetweenExchanges) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    const std::string image = e2e::Image(rows);
    struct Case {
        const char *signal;
        int number;
        int afterCall;
        const char *dots; // "" and stopped, or the whole run
        bool stopped;
        // The exit hands the chip back to its application (no row written
        // yet, or every row): it answers, and nothing stays listed.
        bool back;
    };
    static const Case cases[] = {
        {"SIGTERM", SIGTERM, 2, "", true, true},
        {"SIGTERM", SIGTERM, 8, ".", true, false},
        {"SIGINT", SIGINT, 21, "...", true, false},
        {"SIGHUP", SIGHUP, 28, "....", true, true},
        {"SIGTERM", SIGTERM, 13, "..", true, false},
        // Once the application checksum is asked the update is as good as
        // done: it ends as it would have.
        {"SIGTERM", SIGTERM, 29, "....", false, true},
        {"SIGPIPE", SIGPIPE, 8, "....", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.signal) + " after bus call " + std::to_string(c.afterCall));
        FreshChip(image);
        std::string key =
            "signal_after_call=" + std::to_string(c.afterCall) + "\nsignal=" + c.signal + "\n";
        e2e::Run first = e2e::Tolvane({"a0"}, Scenario(key), {STATE_ENV});
        if (!c.stopped) {
            ExpectFinished(first, rows);
            EXPECT_EQ(first.process.err, "");
            continue;
        }
        const bool back = c.back;
        EXPECT_EQ(first.process.exit_status, 128 + c.number);
        EXPECT_EQ(first.process.out, c.dots);
        EXPECT_EQ(first.process.err,
                  std::string("tolvane: stopped by ") + c.signal +
                      (back ? "; backplane a0 on /dev/i2c5 is back in its application: run "
                              "tolvane a0 again to update it\n"
                            : "; backplane a0 on /dev/i2c5 waits in its bootloader: run tolvane "
                              "a0 again to finish the update\n"));
        e2e::Record record;
        ASSERT_TRUE(e2e::DecodeRecord(first.progress, &record));
        EXPECT_EQ(record, e2e::FailureRecord());
        if (back) {
            EXPECT_NE(access("/var/lib/tolvane/resume", F_OK), 0);
        } else {
            EXPECT_EQ(testproc::ReadFile("/var/lib/tolvane/resume"),
                      "tolvane-resume 1\n/dev/i2c5 0x50\nend\n");
        }
        // Every request got its answer read, the exit came next, and then
        // the application's reads: one where it answers, ten where not.
        std::vector<const e2e::Event *> calls;
        for (const e2e::Event &event : first.events)
            if (event.kind == e2e::Event::WRITE || event.kind == e2e::Event::READ)
                calls.push_back(&event);
        size_t asked = back ? 1 : 10;
        ASSERT_GE(calls.size(), 3u + asked);
        for (size_t i = calls.size() - asked; i < calls.size(); ++i)
            EXPECT_EQ(calls[i]->line.rfind("read /dev/i2c5 0x50 1 -> ", 0), 0u) << calls[i]->line;
        calls.resize(calls.size() - asked);
        // Calls 0 and 1 are the probe and the wake-up.
        EXPECT_EQ(calls.back()->bytes.substr(0, 4), "013b");
        for (size_t i = 2; i + 1 < calls.size(); i += 2) {
            EXPECT_EQ(calls[i]->kind, e2e::Event::WRITE) << calls[i]->line;
            EXPECT_EQ(calls[i + 1]->kind, e2e::Event::READ) << calls[i + 1]->line;
        }
        EXPECT_EQ(e2e::DumpValue(first.flashDump, "bad_requests"), 0);
        // tolvane-status shows a failed update and the backplane to resume.
        testproc::Result status =
            testproc::Run({e2e::Stage(TOLV_INSTALL_BINDIR "/tolvane-status")});
        EXPECT_EQ(status.out.rfind("failed (error 4)", 0), 0u) << status.out;
        EXPECT_EQ(status.out.find("run 'tolvane a0' again to resume it") != std::string::npos,
                  !back)
            << status.out;

        e2e::Run second = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
        ExpectFinished(second, rows);
    }
}

// A stop that comes while the bus is asked, before the wake-up: nothing is
// woken, nothing listed, and the history says so.
TEST(Interruption, AStopDuringTheProbeWakesNothing) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    FreshChip(e2e::Image(rows));
    unlink("/var/lib/tolvane/history");
    e2e::Run run =
        e2e::Tolvane({"a0"}, Scenario("signal_after_call=1\nsignal=SIGTERM\n"), {STATE_ENV});
    EXPECT_EQ(run.process.exit_status, 128 + SIGTERM);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, "tolvane: stopped by SIGTERM before the update started\n");
    EXPECT_EQ(e2e::BusCalls(run), 1) << "the probe alone";
    EXPECT_EQ(run.events.front().line, e2e::UNANSWERED_PROBE);
    EXPECT_NE(access("/var/lib/tolvane/resume", F_OK), 0);
    EXPECT_FALSE(run.progressExists);
    std::vector<std::string> history = e2e::Lines(testproc::ReadFile("/var/lib/tolvane/history"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].find("\"outcome\":\"refused\",\"code\":null,\"text\":\"SIGTERM\","
                              "\"reason\":\"signal\""),
              std::string::npos)
        << history[0];
    EXPECT_NE(history[0].find("\"probe\":\"silent\""), std::string::npos) << history[0];
    ExpectFinished(e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV}), rows);
}

// A stop that comes in the probe's pause while a0 waits in its bootloader
// (listed, rows missing): the probe's read still hears it, and the run
// ends the bootload it asked with the exit request before it stops, as
// every update does. The bootloader stays (rows are missing), so a0 stays
// listed, and the next run resumes it.
TEST(Interruption, AStopDuringTheProbesPauseEndsTheWaitingBootload) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    FreshChip(e2e::Image(rows));
    unlink("/var/lib/tolvane/history");
    ASSERT_TRUE(testproc::WriteFile(STATE, "program bootloader\nmodified 1\nrow 00 0010 aa\n"));
    ASSERT_TRUE(
        testproc::WriteFile("/var/lib/tolvane/resume", "tolvane-resume 1\n/dev/i2c5 0x50\nend\n"));
    e2e::Run run =
        e2e::Tolvane({"a0"}, Scenario("signal_after_call=1\nsignal=SIGTERM\n"), {STATE_ENV});
    EXPECT_EQ(run.process.exit_status, 128 + SIGTERM);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, "tolvane: stopped by SIGTERM before the update started\n");
    std::vector<std::string> calls;
    for (const e2e::Event &event : run.events)
        if (event.kind == e2e::Event::WRITE || event.kind == e2e::Event::READ)
            calls.push_back(event.line);
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "write /dev/i2c5 0x08 01380000c7ff17 -> 7");
    EXPECT_EQ(calls[1].rfind("read /dev/i2c5 0x08 15 -> 15 01", 0), 0u) << calls[1];
    EXPECT_EQ(calls[2], "read /dev/i2c5 0x50 1 -> -1 errno=6") << "the census";
    EXPECT_EQ(calls[3], "write /dev/i2c5 0x08 013b010000c3ff17 -> 8") << "the exit request";
    for (size_t i = 4; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], "read /dev/i2c5 0x50 1 -> -1 errno=6") << "the application asked";
    EXPECT_EQ(testproc::ReadFile("/var/lib/tolvane/resume"),
              "tolvane-resume 1\n/dev/i2c5 0x50\nend\n");
    std::vector<std::string> history = e2e::Lines(testproc::ReadFile("/var/lib/tolvane/history"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].find("\"text\":\"SIGTERM\",\"reason\":\"signal\""), std::string::npos)
        << history[0];
    EXPECT_NE(history[0].find("\"probe\":\"bootloader\""), std::string::npos) << history[0];
    EXPECT_NE(history[0].find("\"application_answers\":false,\"next\":\"tolvane a0\""),
              std::string::npos)
        << history[0];
    e2e::Run resumed = e2e::Tolvane({"a0"}, Scenario(), {STATE_ENV});
    EXPECT_NE(resumed.process.err.find("resuming it"), std::string::npos) << resumed.process.err;
    ExpectFinished(resumed, rows);
}

// tolvane | head -c1: the console goes away after the first dot, and the
// update goes on to its end. The pauses are slept (a quarter of their
// length), so the console is gone well before the second dot.
TEST(Interruption, AClosedConsoleNeverStopsTheUpdate) {
    const std::vector<Row> rows = e2e::FourRowsInTwoArrays();
    FreshChip(e2e::Image(rows));
    const std::string console = "/var/tmp/console.fifo";
    const std::string log = "/var/tmp/console.log";
    const std::string flash = "/var/tmp/console.flash";
    unlink(console.c_str());
    ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
    ASSERT_TRUE(testproc::WriteFile("/var/tmp/console.scenario", Scenario()));
    std::vector<std::string> env = e2e::SimulatorEnv(log, "/var/tmp/console.scenario", flash);
    env.push_back(STATE_ENV);
    env.push_back("PAUSE_RECORDER_REAL=1");
    env.push_back("PAUSE_RECORDER_DIVISOR=4");
    int pid = testproc::Start({e2e::Stage(TOLV_INSTALL_SBINDIR "/tolvane"), "a0"}, env, console,
                              "/var/tmp/console.err");
    ASSERT_GT(pid, 0);
    int reader = open(console.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char first = 0;
    EXPECT_EQ(read(reader, &first, 1), 1);
    close(reader);
    EXPECT_EQ(first, '.');
    EXPECT_EQ(testproc::Wait(pid), 0);
    EXPECT_EQ(testproc::ReadFile("/var/tmp/console.err"), "");
    std::string dump = testproc::ReadFile(flash);
    EXPECT_EQ(e2e::FlashRows(dump), e2e::ExpectedFlash(rows));
    EXPECT_EQ(e2e::DumpValue(dump, "in_bootloader"), 0);
    e2e::Record record;
    ASSERT_TRUE(e2e::DecodeRecord(testproc::ReadFile("/var/tolvane.progress"), &record));
    EXPECT_EQ(record, e2e::Flashing(100));
}

} // namespace
