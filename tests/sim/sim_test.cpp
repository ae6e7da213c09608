// The installed simulators preloaded into a program that calls halvet and
// usleep as tolvane does: the log format, the scenario, the flash dump,
// pauses that are recorded, not slept, and one chip shared by processes
// through a state file.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// These paths are reused from test to test, so a test removes or rewrites the files its result
// depends on before it starts a probe.
const std::string kLog = "/var/tmp/sim.log";
const std::string kScenario = "/var/tmp/scenario.txt";
const std::string kFlash = "/var/tmp/flash.txt";
const std::string kState = "/var/tmp/state.txt";
const std::string kReference = "/var/tmp/reference.hex";

std::string SimLib(const char *name) {
    return testproc::StageDir() + "/" TOLV_SIM_INSTALL_DIR "/" + name;
}

// The probe's output and the simulator's log end a failed call with the same suffix, so one helper
// serves both expectations.
std::string Errno(int value) {
    return " errno=" + std::to_string(value);
}

// Both libraries go into one LD_PRELOAD value, separated by a colon. The log path is a parameter
// because processes that run at the same time need separate logs.
std::vector<std::string> PreloadEnv(const std::string &log) {
    return {"LD_PRELOAD=" + SimLib("libhalvet-sim.so") + ":" + SimLib("libpause-recorder.so"),
            "HALVET_SIM_LOG=" + log};
}

struct ProbeRun {
    testproc::Result result;
    std::string log;
};

// Runs the probe with both simulators preloaded and a fresh log.
ProbeRun Probe(const std::vector<std::string> &steps, const std::string &scenario = "",
               const std::vector<std::string> &extra_env = {}) {
    // Without this, a run that logs nothing could be judged by the lines of the run before it.
    unlink(kLog.c_str());
    if (!scenario.empty()) {
        EXPECT_TRUE(testproc::WriteFile(kScenario, scenario));
    }
    std::vector<std::string> argv = {SIM_PROBE};
    argv.insert(argv.end(), steps.begin(), steps.end());
    // Later entries win, so the caller's come last.
    std::vector<std::string> env = PreloadEnv(kLog);
    // The variable is set to an empty value when there is no scenario. A caller can still replace
    // it through extra_env, as the missing-file case does.
    env.push_back("HALVET_SIM_SCENARIO=" + (scenario.empty() ? std::string() : kScenario));
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    ProbeRun run;
    run.result = testproc::Run(argv, env);
    // The log is read only after the probe has ended, so it also holds what was written on the way
    // out.
    run.log = testproc::ReadFile(kLog);
    return run;
}

TEST(SimulatedBus, WakeUpAndEnterAreLoggedInOrderWithThePauses) {
    // The second write is a complete request: 01, command 38, a zero length, the checksum, then
    // 17. The bytes before the checksum add up to 0x39, and 0x10000 - 0x39 is 0xFFC7, sent low
    // byte first as c7 ff.
    ProbeRun run = Probe({"w:/dev/i2c5:0x50:0101", "p:1000000", "w:/dev/i2c5:0x08:01380000c7ff17",
                          "p:25000", "r:/dev/i2c5:0x08:15"});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    // The answer carries eight data bytes, beginning with the silicon ID low byte first: 69 50 09
    // 1e is 0x1E095069, followed by revision 03.
    EXPECT_EQ(run.result.out, "w -> 2\n"
                              "p -> 0\n"
                              "w -> 7\n"
                              "p -> 0\n"
                              "r -> 15 010008006950091e030500010eff17\n");
    EXPECT_EQ(run.log, "write /dev/i2c5 0x50 0101 -> 2\n"
                       "pause 1000000 progress=none\n"
                       "write /dev/i2c5 0x08 01380000c7ff17 -> 7\n"
                       "pause 25000 progress=none\n"
                       "read /dev/i2c5 0x08 15 -> 15 010008006950091e030500010eff17\n");
}

TEST(SimulatedBus, CallsThatReachNoDeviceFail) {
    struct Case {
        const char *name;
        const char *step;
        std::string out;
        std::string log;
    };
    // Each case runs in a process of its own without a state file, so no earlier wake-up carries
    // over and the bootloader is asleep at the start. The unfilled bus name has its own result, -2
    // with EINVAL, apart from the -1 with ENXIO of an address that nobody answers. An empty write
    // is no failure: it returns 0 and is logged with "-" in place of bytes.
    const Case cases[] = {
        {"bootloader asleep, write", "w:/dev/i2c5:0x08:01380000c7ff17", "w -> -1" + Errno(ENXIO),
         "write /dev/i2c5 0x08 01380000c7ff17 -> -1" + Errno(ENXIO)},
        {"bootloader asleep, read", "r:/dev/i2c5:0x08:7", "r -> -1" + Errno(ENXIO),
         "read /dev/i2c5 0x08 7 -> -1" + Errno(ENXIO)},
        {"no device at the address", "w:/dev/i2c5:0x51:0101", "w -> -1" + Errno(ENXIO),
         "write /dev/i2c5 0x51 0101 -> -1" + Errno(ENXIO)},
        {"bus name never filled in", "w:/dev/i2c#:0x50:0101", "w -> -2" + Errno(EINVAL),
         "write /dev/i2c# 0x50 0101 -> -2" + Errno(EINVAL)},
        {"a bus no backplane sits on", "r:/dev/i2c4:0x50:2", "r -> -1" + Errno(ENXIO),
         "read /dev/i2c4 0x50 2 -> -1" + Errno(ENXIO)},
        {"empty write", "w:/dev/i2c5:0x50:", "w -> 0", "write /dev/i2c5 0x50 - -> 0"},
    };
    for (const Case &c : cases) {
        ProbeRun run = Probe({c.step});
        // The probe prints a failed bus call and carries on, so its exit status stays 0 even when
        // the step fails.
        EXPECT_EQ(run.result.exit_status, 0) << c.name << ": " << run.result.err;
        EXPECT_EQ(run.result.out, c.out + "\n") << c.name;
        EXPECT_EQ(run.log, c.log + "\n") << c.name;
    }
}

TEST(SimulatedBus, ScenarioSetsTheChipAndTheFaults) {
    // The first three calls work normally and the fourth gets the injected result and errno. It
    // repeats the second call byte for byte, so the different outcome comes from the call number
    // and not from the frame.
    ProbeRun run = Probe({"w:/dev/i2c7:0x51:0101", "w:/dev/i2c7:0x08:01380000a00917",
                          "r:/dev/i2c7:0x08:15", "w:/dev/i2c7:0x08:01380000a00917"},
                         "bus_name=/dev/i2c7\napp_address=0x51\nchecksum_type=crc\n"
                         "silicon_id=0x2E123069\nsilicon_revision=0\n"
                         "bus_call=4\nbus_result=-5\nbus_errno=EIO\n");
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    // The CRC itself is checked by the model's tests; here: frame taken, chip as set.
    const std::string enter_answer = "r -> 15 010008006930122e00050001";
    const std::string out = run.result.out;
    // Each of the two result lines is seven characters long with its newline, so the answer to the
    // read starts at offset 14.
    EXPECT_EQ(out.substr(0, 14), "w -> 2\nw -> 7\n");
    // substr throws when the offset lies beyond the end, so the length has to be established
    // first.
    ASSERT_GE(out.size(), 14 + enter_answer.size());
    // The expected text stops after twelve of the fifteen bytes, leaving out the two CRC bytes and
    // the closing 17. The ID 0x2E123069 shows up low byte first as 69 30 12 2e.
    EXPECT_EQ(out.substr(14, enter_answer.size()), enter_answer) << out;
    EXPECT_NE(out.find("\nw -> -5" + Errno(EIO) + "\n"), std::string::npos) << out;
    EXPECT_NE(run.log.find("write /dev/i2c7 0x08 01380000a00917 -> -5" + Errno(EIO) + "\n"),
              std::string::npos)
        << run.log;
}

TEST(SimulatedBus, UnusableScenarioStopsTheProcessBeforeMain) {
    struct Case {
        const char *name;
        const char *scenario; // null: the file is missing
        std::string message;
    };
    const Case cases[] = {
        {"unknown key", "silicon=1\n",
         "halvet-sim: " + kScenario + ": line 1: unknown key 'silicon'"},
        {"missing file", nullptr, "halvet-sim: cannot read scenario " + kScenario + ": "},
    };
    for (const Case &c : cases) {
        // Probe writes the scenario file only for a non-empty scenario. After this removal the
        // null case therefore names a file that really is absent.
        unlink(kScenario.c_str());
        ProbeRun run = c.scenario == nullptr
                           ? Probe({"p:1"}, "", {"HALVET_SIM_SCENARIO=" + kScenario})
                           : Probe({"p:1"}, c.scenario);
        EXPECT_EQ(run.result.exit_status, 125) << c.name;
        // Had main been reached, the step would have printed "p -> 0", so empty output shows that
        // the process stopped earlier.
        EXPECT_EQ(run.result.out, "") << c.name;
        EXPECT_EQ(run.result.err.rfind(c.message, 0), 0u) << c.name << ": " << run.result.err;
    }
}

TEST(SimulatedBus, FlashAndCountersAreDumpedAtExit) {
    unlink(kFlash.c_str());
    // The first request is spoiled on purpose: its checksum starts with c8 where c7 would be
    // right, and the answer carries status 08. The row write that follows has five data bytes:
    // array 01, row 05 01 (0x0105, low byte first) and the contents aa bb. The last write, command
    // 3b, leaves the bootloader and has no answer to read.
    ProbeRun run = Probe({"w:/dev/i2c5:0x50:0101", "w:/dev/i2c5:0x08:01380000c8ff17",
                          "r:/dev/i2c5:0x08:7", "w:/dev/i2c5:0x08:01390500010501aabb55fe17",
                          "r:/dev/i2c5:0x08:7", "w:/dev/i2c5:0x08:013b010000c3ff17"},
                         "range1=0,0x1FF\n", {"HALVET_SIM_FLASH_OUT=" + kFlash});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "w -> 2\nw -> 7\nr -> 7 01080000f7ff17\nw -> 12\n"
                              "r -> 7 01000000ffff17\nw -> 8\n");
    // Three requests are counted, the spoiled one included, while the wake-up write to 0x50 is
    // not. Leaving by command 3b gives exit_count 1 and in_bootloader 0.
    EXPECT_EQ(testproc::ReadFile(kFlash), "exit_count 1\n"
                                          "in_bootloader 0\n"
                                          "app_whole 1\n"
                                          "requests 3\n"
                                          "bad_requests 1\n"
                                          "row 01 0105 aabb\n");

    // A process that never touches the bus (a shell, say) leaves the file alone.
    ASSERT_TRUE(testproc::WriteFile(kFlash, "kept\n"));
    // The dump path is set here too, so the file is spared because no bus call was made and not
    // because the dump was switched off.
    run = Probe({"p:1"}, "", {"HALVET_SIM_FLASH_OUT=" + kFlash});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(testproc::ReadFile(kFlash), "kept\n");
}

TEST(PauseRecorder, LogsEachPauseWithTheProgressRecordWithoutSleeping) {
    // The record is mostly zero bytes, so its length has to travel beside the pointer. Built from
    // the pointer alone, the string would end at the first zero, after three bytes.
    std::string record(100, '\0');
    record[0] = 4;
    record[1] = 8;
    record[2] = 50;
    // 50 is 0x32, so the three set bytes read 040832. The loop adds two digits for each of the 97
    // zero bytes.
    std::string record_hex = "040832";
    for (int i = 3; i < 100; ++i)
        record_hex += "00";
    struct Case {
        const char *name;
        const char *content; // null: no progress file
        size_t size;
        std::string progress;
    };
    const Case cases[] = {
        {"no progress file", nullptr, 0, "none"},
        {"empty progress file", "", 0, "empty"},
        {"a progress record", record.data(), record.size(), record_hex},
    };
    for (const Case &c : cases) {
        // A missing file and an empty one are logged differently, so a file left by the previous
        // case would spoil the "none" case.
        unlink("/var/tolvane.progress");
        if (c.content != nullptr) {
            ASSERT_TRUE(
                testproc::WriteFile("/var/tolvane.progress", std::string(c.content, c.size)));
        }
        // Slept for real, this pause would outlast the probe's alarm.
        ProbeRun run = Probe({"p:4000000000"});
        // 4000000000 microseconds are 4000 seconds, far beyond the probe's 120-second alarm, yet
        // the number still fits an unsigned 32-bit argument. A real sleep would end in SIGALRM and
        // not in status 0.
        EXPECT_EQ(run.result.exit_status, 0) << c.name << ": " << run.result.err;
        EXPECT_EQ(run.result.out, "p -> 0\n") << c.name;
        EXPECT_EQ(run.log, "pause 4000000000 progress=" + c.progress + "\n") << c.name;
    }
    // Other tests expect progress=none in their logs, so the file must not outlive this one.
    unlink("/var/tolvane.progress");
}

TEST(PauseRecorder, SleepsForRealWhenAsked) {
    ProbeRun run = Probe({"p:1000"}, "", {"PAUSE_RECORDER_REAL=1"});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "p -> 0\n");
    // Sleeping for real changes nothing in the log: the pause is recorded in the same form.
    EXPECT_EQ(run.log, "pause 1000 progress=none\n");
}

TEST(PauseRecorder, DividesRealSleepsByTheDivisor) {
    // Slept undivided, this pause would outlast the probe's alarm.
    ProbeRun run =
        Probe({"p:4000000000"}, "", {"PAUSE_RECORDER_REAL=1", "PAUSE_RECORDER_DIVISOR=1000000"});
    // Divided by 1000000, the pause takes 4000 microseconds, so the probe finishes long before its
    // alarm.
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "p -> 0\n");
    EXPECT_EQ(run.log, "pause 4000000000 progress=none\n") << "the log keeps the argument";

    // Unusable divisors count as 1 (and a 0 divides nothing by zero).
    static const char *const kUnusable[] = {"0", "-5", "1000001", "12x", ""};
    for (const char *divisor : kUnusable) {
        // The pause is short here because it is slept at full length when the divisor is not
        // usable.
        run = Probe({"p:1000"}, "",
                    {"PAUSE_RECORDER_REAL=1", std::string("PAUSE_RECORDER_DIVISOR=") + divisor});
        EXPECT_EQ(run.result.exit_status, 0) << divisor << ": " << run.result.err;
        EXPECT_EQ(run.result.out, "p -> 0\n") << divisor;
        EXPECT_EQ(run.log, "pause 1000 progress=none\n") << divisor;
    }
}

// Lower case, high digit first, the form used in the simulator's log, dump and state file, so the
// results can be compared as plain text.
std::string HexOf(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// A request to the bootloader with the summation checksum, as a probe step.
std::string ToBoot(uint8_t command, const std::vector<uint8_t> &data) {
    // The length field counts the data alone, low byte first. Four bytes stand before the data and
    // three after it, so a request with n data bytes makes a write of n + 7.
    std::vector<uint8_t> frame = {0x01, command, static_cast<uint8_t>(data.size()),
                                  static_cast<uint8_t>(data.size() >> 8)};
    frame.insert(frame.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t byte : frame)
        sum += byte;
    // The checksum is the negated 16-bit sum of everything before it. For row 5 of array 0 with AA
    // BB the sum is 0x1A9, which gives 0xFE57, sent as 57 fe. The outer mask turns 0x10000 into 0
    // when the low 16 bits of the sum are zero.
    unsigned checksum = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
    frame.push_back(static_cast<uint8_t>(checksum));
    frame.push_back(static_cast<uint8_t>(checksum >> 8));
    frame.push_back(0x17);
    return "w:/dev/i2c5:0x08:" + HexOf(frame);
}

// The row number goes low byte first here, the reverse of its order in an image file. Two data
// bytes make a body of five and a frame of twelve, hence the "w -> 12" in the tests below.
std::string RowWrite(uint8_t array, uint16_t row, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> body = {array, static_cast<uint8_t>(row), static_cast<uint8_t>(row >> 8)};
    body.insert(body.end(), data.begin(), data.end());
    return ToBoot(0x39, body);
}

std::string ReadBoot(int count) {
    return "r:/dev/i2c5:0x08:" + std::to_string(count);
}

// A write of 01 01 to the application's address starts the bootloader, which then answers at 0x08.
// Without it, calls to 0x08 fail with ENXIO.
const std::string kWake = "w:/dev/i2c5:0x50:0101";
// Strings at namespace scope are initialized in the order they stand in the file, so this has to
// come after kState.
const std::string kStateEnv = "HALVET_SIM_STATE=" + kState;

// Counts newlines, so a last line that was cut off is left out.
size_t LineCount(const std::string &text) {
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    return lines;
}

TEST(SharedChip, SuccessiveProcessesSeeOneChip) {
    unlink(kState.c_str());
    // The answer to the row write is deliberately left unread, so that the state file has a
    // pending response to hand to the next process.
    ProbeRun first = Probe({kWake, RowWrite(0, 5, {0xAA, 0xBB})}, "", {kStateEnv});
    EXPECT_EQ(first.result.exit_status, 0) << first.result.err;
    EXPECT_EQ(first.result.out, "w -> 2\nw -> 12\n");
    EXPECT_EQ(testproc::ReadFile(kState), "program bootloader\n"
                                          "modified 1\n"
                                          "active_app -1\n"
                                          "pending_row -\n"
                                          "response 01000000ffff17\n"
                                          "row 00 0005 aabb\n");

    // The next process finds the bootloader running and the answer pending;
    // its dump shows the shared chip and its own counts.
    unlink(kFlash.c_str());
    ProbeRun second = Probe({ReadBoot(7), ToBoot(0x38, {}), ReadBoot(15)}, "",
                            {kStateEnv, "HALVET_SIM_FLASH_OUT=" + kFlash});
    EXPECT_EQ(second.result.exit_status, 0) << second.result.err;
    EXPECT_EQ(second.result.out, "r -> 7 01000000ffff17\n"
                                 "w -> 7\n"
                                 "r -> 15 010008006950091e030500010eff17\n");
    // The row was written by the first process, but the single request is the second one's own:
    // counters are kept per process and are not part of the state file. The reads do not count as
    // requests.
    EXPECT_EQ(testproc::ReadFile(kFlash), "exit_count 0\n"
                                          "in_bootloader 1\n"
                                          "app_whole 1\n"
                                          "requests 1\n"
                                          "bad_requests 0\n"
                                          "row 00 0005 aabb\n");
    const std::string shared = testproc::ReadFile(kState);

    // Without the variable a process has a chip of its own, as made.
    ProbeRun alone = Probe({ReadBoot(7)});
    EXPECT_EQ(alone.result.out, "r -> -1" + Errno(ENXIO) + "\n");
    EXPECT_EQ(testproc::ReadFile(kState), shared);
}

TEST(SharedChip, KillAfterTheNthCallKeepsThatCallsEffect) {
    struct Case {
        const char *name;
        int call;
        bool row_stored;
        std::string next_read; // what the next process reads at the bootloader
    };
    // Calls: 1 wake-up, 2 row write, 3 the read of its answer, 4 enter.
    const Case cases[] = {
        {"after the wake-up", 1, false, "r -> 7 ffffffffffffff"},
        {"after the row write", 2, true, "r -> 7 01000000ffff17"},
        {"after the read of the answer", 3, true, "r -> 7 ffffffffffffff"},
    };
    for (const Case &c : cases) {
        unlink(kState.c_str());
        // The check below relies on the dump being absent, so one from an earlier test has to go
        // first.
        unlink(kFlash.c_str());
        ProbeRun run = Probe({kWake, RowWrite(0, 5, {0xAA, 0xBB}), ReadBoot(7), ToBoot(0x38, {})},
                             "kill_after_call=" + std::to_string(c.call),
                             {kStateEnv, "HALVET_SIM_FLASH_OUT=" + kFlash});
        // A process ended by a signal is reported as 128 plus the signal number, 137 for SIGKILL.
        EXPECT_EQ(run.result.exit_status, 128 + SIGKILL) << c.name;
        // As many log lines as calls means that the fatal call was logged before the kill and that
        // no later one was made.
        EXPECT_EQ(LineCount(run.log), static_cast<size_t>(c.call)) << c.name << ": " << run.log;
        // The dump is written at a normal exit, which SIGKILL does not allow.
        EXPECT_EQ(access(kFlash.c_str(), F_OK), -1) << c.name << ": no destructor ran";
        std::string state = testproc::ReadFile(kState);
        EXPECT_NE(state.find("program bootloader\n"), std::string::npos) << c.name;
        // Both sides are truth values, so this also fails when the row is there too early, after
        // the wake-up alone.
        EXPECT_EQ(state.find("row 00 0005 aabb\n") != std::string::npos, c.row_stored)
            << c.name << ": " << state;
        // No scenario is passed, so this process is not killed in turn. It reads the waiting
        // answer if the killed run left one, and ff bytes when the bootloader has nothing to say.
        ProbeRun next = Probe({ReadBoot(7)}, "", {kStateEnv});
        EXPECT_EQ(next.result.out, c.next_read + "\n") << c.name;
    }
}

// A run held right after the Nth call stands still there, and says so,
// until the test lets it go: another process meanwhile finds the chip as
// that call left it, and the held run then carries on from there.
TEST(SharedChip, HoldAfterTheNthCallWaitsForTheTestsWord) {
    const std::string hold = "/var/tmp/hold";
    struct Case {
        const char *name;
        int call;
        std::string meanwhile; // what another process reads at the bootloader while held
    };
    // Calls: 1 wake-up, 2 row write, 3 the read of its answer, 4 enter.
    const Case cases[] = {
        {"after the wake-up", 1, "r -> 7 ffffffffffffff"},
        {"after the row write", 2, "r -> 7 01000000ffff17"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Probe removes and rewrites kLog for the other process while the held run is still alive,
        // so the held run needs a log of its own.
        const std::string log = "/var/tmp/held.log";
        unlink(kState.c_str());
        unlink(log.c_str());
        // The file at this path is the signal to go on and the one ending in .held is the
        // simulator's sign that it has stopped. A leftover of the first would release the run at
        // once, and one of the second would end the wait below too early.
        unlink(hold.c_str());
        unlink((hold + ".held").c_str());
        // The scenario is written here because Probe waits for its process to end, while this run
        // has to stay alive in the background. The Probe call further down passes no scenario and
        // so leaves this file alone.
        ASSERT_TRUE(testproc::WriteFile(kScenario, "hold_after_call=" + std::to_string(c.call) +
                                                       "\nhold_file=" + hold + "\n"));
        std::vector<std::string> env = PreloadEnv(log);
        env.push_back("HALVET_SIM_SCENARIO=" + kScenario);
        env.push_back(kStateEnv);
        int pid = testproc::Start(
            {SIM_PROBE, kWake, RowWrite(0, 5, {0xAA, 0xBB}), ReadBoot(7), ToBoot(0x38, {})}, env,
            "/var/tmp/held.out", "/var/tmp/held.err");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(testproc::WaitUntil([&] { return testproc::Exists(hold + ".held"); }, pid))
            << testproc::ReadFile("/var/tmp/held.err");
        // The mark appears after the call has been logged, so the count is already exact while the
        // run stands still.
        EXPECT_EQ(LineCount(testproc::ReadFile(log)), static_cast<size_t>(c.call));
        siginfo_t info{};
        // WNOHANG returns at once and leaves si_pid at 0 if the child has not ended. WNOWAIT keeps
        // an ended child waitable, so that the later Wait can still collect its status.
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        EXPECT_EQ(info.si_pid, 0) << "the held run is still there";
        // This read changes the shared chip: held after the row write, the first run loses its
        // answer to this process. Held after the wake-up, there is no answer to take yet.
        ProbeRun other = Probe({ReadBoot(7)}, "", {kStateEnv});
        EXPECT_EQ(other.result.out, c.meanwhile + "\n");

        // The file's existence is the signal, so empty contents are enough.
        ASSERT_TRUE(testproc::WriteFile(hold, ""));
        EXPECT_EQ(testproc::Wait(pid), 0) << testproc::ReadFile("/var/tmp/held.err");
        // The other process took the pending answer after the row write.
        EXPECT_EQ(testproc::ReadFile("/var/tmp/held.out"),
                  std::string("w -> 2\nw -> 12\nr -> 7 ") +
                      (c.call == 2 ? "ffffffffffffff" : "01000000ffff17") + "\nw -> 7\n");
        // Row 5 must be stored in both cases, whether it was written before the hold or after it.
        EXPECT_NE(testproc::ReadFile(kState).find("row 00 0005 aabb\n"), std::string::npos);
    }
}

TEST(SharedChip, PowerCycleAfterTheNthCallStartsWhatIsWhole) {
    // One row: array 0, row 5, AA BB.
    ASSERT_TRUE(testproc::WriteFile(kReference, "1E0950690300\n:0000050002AABB94\n"));
    struct Case {
        const char *name;
        std::string scenario;
        std::string row_write; // of two bytes
        bool bootloader_after;
    };
    // The reference is the row that counts as the whole application. The chip restarts into it if
    // row 5 holds AA BB. Writing only row 6 leaves row 5 without its contents, so the bootloader
    // stays. With no reference there is nothing to compare, and the application starts.
    const std::string reference = "reference_image=" + kReference + "\n";
    const Case cases[] = {
        {"no reference image", "", RowWrite(0, 6, {0xCC, 0xDD}), false},
        {"application whole", reference, RowWrite(0, 5, {0xAA, 0xBB}), false},
        {"application not whole", reference, RowWrite(0, 6, {0xCC, 0xDD}), true},
    };
    for (const Case &c : cases) {
        unlink(kState.c_str());
        unlink(kFlash.c_str());
        // Calls: 1 wake-up, 2 row write, 3 a data chunk, then the restart.
        ProbeRun run = Probe({kWake, c.row_write, ToBoot(0x37, {0xDD}), ReadBoot(7)},
                             c.scenario + "power_cycle_after_call=3\n",
                             {kStateEnv, "HALVET_SIM_FLASH_OUT=" + kFlash});
        EXPECT_EQ(run.result.exit_status, 0) << c.name << ": " << run.result.err;
        // The final read tells the two outcomes apart: a running bootloader with nothing pending
        // gives ff bytes, while a running application leaves nobody at 0x08.
        EXPECT_EQ(run.result.out, "w -> 2\nw -> 12\nw -> 8\n" +
                                      (c.bootloader_after ? "r -> 7 ffffffffffffff\n"
                                                          : "r -> -1" + Errno(ENXIO) + "\n"))
            << c.name << ": the chip restarted, nothing pending";
        std::string state = testproc::ReadFile(kState);
        // The running program is on the first line of the state file, so a prefix test is enough.
        EXPECT_EQ(
            state.rfind(c.bootloader_after ? "program bootloader\n" : "program application\n", 0),
            0u)
            << c.name << ": " << state;
        EXPECT_NE(state.find("pending_row -\nresponse -\n"), std::string::npos) << c.name;
        std::string dump = testproc::ReadFile(kFlash);
        EXPECT_NE(dump.find(c.bootloader_after ? "app_whole 0\n" : "app_whole 1\n"),
                  std::string::npos)
            << c.name << ": " << dump;
    }
}

TEST(SharedChip, ConcurrentProcessesLoseNoUpdate) {
    constexpr int kRows = 100;
    // One line is a usable state file. It starts with the bootloader running, so neither writer
    // has to send a wake-up.
    ASSERT_TRUE(testproc::WriteFile(kState, "program bootloader\n"));
    std::string expected;
    std::vector<int> pids;
    for (uint8_t array = 0; array < 2; ++array) {
        std::vector<std::string> argv = {SIM_PROBE};
        for (int row = 0; row < kRows; ++row) {
            auto number = static_cast<uint16_t>(row);
            // The contents repeat the array and row number, so a lost, swapped or mixed row shows
            // in the final comparison. Array 1, row 10 becomes "row 01 000a 010a".
            argv.push_back(RowWrite(array, number, {array, static_cast<uint8_t>(row)}));
            // With real sleeping switched on below, each writer steps aside for 300 microseconds
            // after a row, which gives the other a chance to write in between.
            argv.push_back("p:300");
            char line[32];
            snprintf(line, sizeof line, "row %02x %04x %02x%02x\n", array, row, array, row);
            // Rows are collected by array and then by number. The state file has to list them in
            // that order however the two writers took turns.
            expected += line;
        }
        std::string tag = "/var/tmp/writer" + std::to_string(array);
        // Each writer has its own log and output files. The state file is the one thing they
        // share.
        std::vector<std::string> env = PreloadEnv(tag + ".log");
        env.push_back(kStateEnv);
        env.push_back("PAUSE_RECORDER_REAL=1");
        pids.push_back(testproc::Start(argv, env, tag + ".out", tag + ".err"));
        ASSERT_GT(pids.back(), 0);
    }
    std::string answers;
    for (int i = 0; i < kRows; ++i)
        answers += "w -> 12\np -> 0\n";
    // Both writers must have ended before the state is read, or it could still lack rows.
    for (size_t i = 0; i < pids.size(); ++i) {
        std::string tag = "/var/tmp/writer" + std::to_string(i);
        EXPECT_EQ(testproc::Wait(pids[i]), 0) << testproc::ReadFile(tag + ".err");
        EXPECT_EQ(testproc::ReadFile(tag + ".out"), answers) << "writer " << i;
    }
    std::string state = testproc::ReadFile(kState);
    // The match begins at the newline before the first row, hence the + 1 below. Comparing from
    // there to the end of the file also catches surplus rows.
    size_t rows = state.find("\nrow ");
    ASSERT_NE(rows, std::string::npos) << state;
    EXPECT_EQ(state.substr(rows + 1), expected) << "every row of both writers, each whole";
}

TEST(SharedChip, UnusableStateFileStopsTheProcess) {
    struct Case {
        const char *name;
        std::string path;
        const char *content; // null: nothing written
        std::string message;
    };
    const Case cases[] = {
        {"unknown key", kState, "colour red\n",
         "halvet-sim: " + kState + ": line 1: unknown key 'colour'\n"},
        {"row cut short", kState, "program bootloader\nrow 00 0005 aab",
         "halvet-sim: " + kState + ": line 2: bad row '00 0005 aab'\n"},
        {"folder missing", "/var/tmp/none/state.txt", nullptr,
         "halvet-sim: cannot open state /var/tmp/none/state.txt: No such file or directory\n"},
    };
    // The message must match in full and name the file, plus the line where contents are at fault.
    // The cut-off row has three hex digits, which cannot be whole bytes.
    for (const Case &c : cases) {
        if (c.content != nullptr) {
            ASSERT_TRUE(testproc::WriteFile(c.path, c.content));
        }
        ProbeRun run = Probe({kWake}, "", {"HALVET_SIM_STATE=" + c.path});
        EXPECT_EQ(run.result.exit_status, 125) << c.name;
        EXPECT_EQ(run.result.out, "") << c.name;
        EXPECT_EQ(run.result.err, c.message) << c.name;
        EXPECT_EQ(run.log, "") << c.name << ": the call never happened";
        if (c.content != nullptr) {
            // A file that cannot be used must not be replaced by a fresh state, which would
            // destroy what it held.
            EXPECT_EQ(testproc::ReadFile(c.path), c.content) << c.name << ": file untouched";
        }
    }
}

// Several backplanes on the shared bus: each process sees every chip, a
// transfer that two bootloaders hear is marked in the log, the dump shows
// every chip, and a bootloader that is still starting after a wake-up made
// by another process answers only once this process's clock has passed it
// (a recorded pause counts as time). The start delay is the longest the
// model takes, so that no loaded machine outlasts it between two processes.
TEST(SharedChip, SeveralBackplanesShareTheBusAndCollideAtEight) {
    unlink(kState.c_str());
    // The start delay of 60000 ms equals the pause of 60000000 microseconds in the second process,
    // so that single pause is enough to bring the second bootloader up.
    const std::string scenario = "backplane=0x51\nbootloader_start_ms=60000\n";
    const std::string wakeSecond = "w:/dev/i2c5:0x51:0101";
    // Both wake-ups are accepted, but the read carries no collision yet. The state file has to
    // pass on that the second chip is still starting.
    ProbeRun wake = Probe({kWake, wakeSecond, ReadBoot(7)}, scenario, {kStateEnv});
    EXPECT_EQ(wake.result.out, "w -> 2\nw -> 2\nr -> 7 ffffffffffffff\n")
        << "only the first bootloader listens yet";
    EXPECT_NE(testproc::ReadFile(kState).find("backplane 0x51\nprogram bootloader\n"),
              std::string::npos);

    unlink(kFlash.c_str());
    // The same request is sent before and after the pause. The first reaches one bootloader, the
    // second reaches both, and so does the read.
    ProbeRun later = Probe({ToBoot(0x38, {}), "p:60000000", ToBoot(0x38, {}), ReadBoot(15)},
                           scenario, {kStateEnv, "HALVET_SIM_FLASH_OUT=" + kFlash});
    EXPECT_EQ(later.result.exit_status, 0) << later.result.err;
    std::vector<std::string> lines;
    // Only lines that end in a newline are taken. The second of the four is the pause, which is
    // not compared.
    for (size_t at = 0, end; (end = later.log.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(later.log.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << later.log;
    EXPECT_EQ(lines[0], "write /dev/i2c5 0x08 01380000c7ff17 -> 7");
    EXPECT_EQ(lines[2], "write /dev/i2c5 0x08 01380000c7ff17 -> 7 collision=2");
    EXPECT_EQ(lines[3], "read /dev/i2c5 0x08 15 -> 15 010008006950091e030500010eff17 collision=2");
    // The collisions are the second request and the read. The first chip heard both requests and
    // the second only the later one, hence the counts 2 and 1.
    EXPECT_EQ(testproc::ReadFile(kFlash), "collisions 2\n"
                                          "backplane 0x50\n"
                                          "exit_count 0\nin_bootloader 1\napp_whole 1\n"
                                          "requests 2\nbad_requests 0\n"
                                          "backplane 0x51\n"
                                          "exit_count 0\nin_bootloader 1\napp_whole 1\n"
                                          "requests 1\nbad_requests 0\n");
}

} // namespace
