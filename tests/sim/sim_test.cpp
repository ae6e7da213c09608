// The installed simulators preloaded into a program that calls halvet and
// usleep as tolvane does: the log format, the scenario, the flash dump and
// pauses that are recorded, not slept.
#include "process.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kLog = "/var/tmp/sim.log";
const std::string kScenario = "/var/tmp/scenario.txt";
const std::string kFlash = "/var/tmp/flash.txt";

std::string SimLib(const char *name) {
    return testproc::StageDir() + "/" TOLV_SIM_INSTALL_DIR "/" + name;
}

std::string Errno(int value) {
    return " errno=" + std::to_string(value);
}

struct ProbeRun {
    testproc::Result result;
    std::string log;
};

// Runs the probe with both simulators preloaded and a fresh log.
ProbeRun Probe(const std::vector<std::string> &steps, const std::string &scenario = "",
               const std::vector<std::string> &extra_env = {}) {
    unlink(kLog.c_str());
    if (!scenario.empty()) {
        EXPECT_TRUE(testproc::WriteFile(kScenario, scenario));
    }
    std::vector<std::string> argv = {SIM_PROBE};
    argv.insert(argv.end(), steps.begin(), steps.end());
    // Later entries win, so the caller's come last.
    std::vector<std::string> env = {
        "LD_PRELOAD=" + SimLib("libhalvet-sim.so") + ":" + SimLib("libpause-recorder.so"),
        "HALVET_SIM_LOG=" + kLog,
        "HALVET_SIM_SCENARIO=" + (scenario.empty() ? std::string() : kScenario)};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    ProbeRun run;
    run.result = testproc::Run(argv, env);
    run.log = testproc::ReadFile(kLog);
    return run;
}

TEST(SimulatedBus, WakeUpAndEnterAreLoggedInOrderWithThePauses) {
    ProbeRun run = Probe({"w:/dev/i2c5:0x50:0101", "p:1000000", "w:/dev/i2c5:0x08:01380000c7ff17",
                          "p:25000", "r:/dev/i2c5:0x08:15"});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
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
    const Case cases[] = {
        {"bootloader asleep, write", "w:/dev/i2c5:0x08:01380000c7ff17", "w -> -1" + Errno(ENXIO),
         "write /dev/i2c5 0x08 01380000c7ff17 -> -1" + Errno(ENXIO)},
        {"bootloader asleep, read", "r:/dev/i2c5:0x08:7", "r -> -1" + Errno(ENXIO),
         "read /dev/i2c5 0x08 7 -> -1" + Errno(ENXIO)},
        {"no device at the address", "w:/dev/i2c5:0x51:0101", "w -> -1" + Errno(ENXIO),
         "write /dev/i2c5 0x51 0101 -> -1" + Errno(ENXIO)},
        {"bus name never filled in", "w:/dev/i2c#:0x50:0101", "w -> -2" + Errno(EINVAL),
         "write /dev/i2c# 0x50 0101 -> -2" + Errno(EINVAL)},
        {"another bus", "r:/dev/i2c4:0x50:2", "r -> -2" + Errno(ENOENT),
         "read /dev/i2c4 0x50 2 -> -2" + Errno(ENOENT)},
        {"empty write", "w:/dev/i2c5:0x50:", "w -> 0", "write /dev/i2c5 0x50 - -> 0"},
    };
    for (const Case &c : cases) {
        ProbeRun run = Probe({c.step});
        EXPECT_EQ(run.result.exit_status, 0) << c.name << ": " << run.result.err;
        EXPECT_EQ(run.result.out, c.out + "\n") << c.name;
        EXPECT_EQ(run.log, c.log + "\n") << c.name;
    }
}

TEST(SimulatedBus, ScenarioSetsTheChipAndTheFaults) {
    ProbeRun run = Probe({"w:/dev/i2c7:0x51:0101", "w:/dev/i2c7:0x08:01380000a00917",
                          "r:/dev/i2c7:0x08:15", "w:/dev/i2c7:0x08:01380000a00917"},
                         "bus_name=/dev/i2c7\napp_address=0x51\nchecksum_type=crc\n"
                         "silicon_id=0x2E123069\nsilicon_revision=0\n"
                         "bus_call=4\nbus_result=-5\nbus_errno=EIO\n");
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    // The CRC itself is checked by the model's tests; here: frame taken, chip as set.
    const std::string enter_answer = "r -> 15 010008006930122e00050001";
    const std::string out = run.result.out;
    EXPECT_EQ(out.substr(0, 14), "w -> 2\nw -> 7\n");
    ASSERT_GE(out.size(), 14 + enter_answer.size());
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
        unlink(kScenario.c_str());
        ProbeRun run = c.scenario == nullptr
                           ? Probe({"p:1"}, "", {"HALVET_SIM_SCENARIO=" + kScenario})
                           : Probe({"p:1"}, c.scenario);
        EXPECT_EQ(run.result.exit_status, 125) << c.name;
        EXPECT_EQ(run.result.out, "") << c.name;
        EXPECT_EQ(run.result.err.rfind(c.message, 0), 0u) << c.name << ": " << run.result.err;
    }
}

TEST(SimulatedBus, FlashAndCountersAreDumpedAtExit) {
    unlink(kFlash.c_str());
    ProbeRun run = Probe({"w:/dev/i2c5:0x50:0101", "w:/dev/i2c5:0x08:01380000c8ff17",
                          "r:/dev/i2c5:0x08:7", "w:/dev/i2c5:0x08:01390500010501aabb55fe17",
                          "r:/dev/i2c5:0x08:7", "w:/dev/i2c5:0x08:013b010000c3ff17"},
                         "range1=0,0x1FF\n", {"HALVET_SIM_FLASH_OUT=" + kFlash});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "w -> 2\nw -> 7\nr -> 7 01080000f7ff17\nw -> 12\n"
                              "r -> 7 01000000ffff17\nw -> 8\n");
    EXPECT_EQ(testproc::ReadFile(kFlash), "exit_count 1\n"
                                          "in_bootloader 0\n"
                                          "requests 3\n"
                                          "bad_requests 1\n"
                                          "row 01 0105 aabb\n");

    // A process that never touches the bus (a shell, say) leaves the file alone.
    ASSERT_TRUE(testproc::WriteFile(kFlash, "kept\n"));
    run = Probe({"p:1"}, "", {"HALVET_SIM_FLASH_OUT=" + kFlash});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(testproc::ReadFile(kFlash), "kept\n");
}

TEST(PauseRecorder, LogsEachPauseWithTheProgressRecordWithoutSleeping) {
    std::string record(100, '\0');
    record[0] = 4;
    record[1] = 8;
    record[2] = 50;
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
        unlink("/var/tolvane.progress");
        if (c.content != nullptr) {
            ASSERT_TRUE(
                testproc::WriteFile("/var/tolvane.progress", std::string(c.content, c.size)));
        }
        // Slept for real, this pause would outlast the probe's alarm.
        ProbeRun run = Probe({"p:4000000000"});
        EXPECT_EQ(run.result.exit_status, 0) << c.name << ": " << run.result.err;
        EXPECT_EQ(run.result.out, "p -> 0\n") << c.name;
        EXPECT_EQ(run.log, "pause 4000000000 progress=" + c.progress + "\n") << c.name;
    }
    unlink("/var/tolvane.progress");
}

TEST(PauseRecorder, SleepsForRealWhenAsked) {
    ProbeRun run = Probe({"p:1000"}, "", {"PAUSE_RECORDER_REAL=1"});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.out, "p -> 0\n");
    EXPECT_EQ(run.log, "pause 1000 progress=none\n");
}

} // namespace
