// The transport callbacks against the backplane model: what reaches the bus,
// the pauses, and the lines printed for every kind of failure.
#include "capture.h"
#include "model_support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using flashtest::PrepareRun;

enum Callback { OPEN, WRITE, READ };

int32_t Call(Callback callback) {
    // A whole enter packet: start byte, command, length 0, checksum, end byte. The checksum is the
    // two's complement of the sum of the bytes before it, low byte first: 0x01 + 0x38 = 0x39, and
    // 0x10000 - 0x39 = 0xFFC7, sent as C7 FF.
    static uint8_t packet[7] = {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17};
    uint8_t response[32];
    switch (callback) {
    case OPEN:
        return OpenConnection();
    case WRITE:
        return WriteData(packet, sizeof packet);
    default:
        return ReadResponse(response, 15);
    }
}

TEST(Transport, FailuresPrintTheirLines) {
    // The system's wording differs between platforms and locales, so the expected text is built
    // with strerror.
    const std::string eio = strerror(EIO);
    const std::string enxio = strerror(ENXIO);
    struct Case {
        const char *name;
        Callback callback;
        int32_t busResult;
        int busErrno;
        const char *out;
        std::string err;
    };
    // A result of -2 prints one line without errno and leaves the error stream empty. The other
    // negative results print the number and errno, and the system's text goes to the error stream.
    // The read rows have no line naming the function.
    const Case cases[] = {
        {"open, bus unusable", OPEN, -2, 0,
         "in OpenConnection():\nHealth monitoring is suspended\n", ""},
        {"open, I/O error", OPEN, -5, EIO, "in OpenConnection():\nFAILED Write: -5\nerrno is 5\n",
         "Failure on single write: " + eio + "\n"},
        {"write, bus unusable", WRITE, -2, 0, "in WriteData():\nHealth monitoring is suspended\n",
         ""},
        {"write, I/O error", WRITE, -5, EIO, "in WriteData():\nFAILED Write: -5\nerrno is 5\n",
         "Failure on single write: " + eio + "\n"},
        {"write, no device", WRITE, -1, ENXIO, "in WriteData():\nFAILED Write: -1\nerrno is 6\n",
         "Failure on single write: " + enxio + "\n"},
        {"read, bus unusable", READ, -2, 0, "Health monitoring is suspended\n", ""},
        {"read, I/O error", READ, -5, EIO, "FAILED Read: -5\nerrno is 5\n",
         "Failure on single read: " + eio + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backplane::Faults faults;
        faults.bus_call = 1;
        faults.bus_result = c.busResult;
        faults.bus_errno = c.busErrno;
        PrepareRun(backplane::Config(), faults);
        int32_t result = 0;
        capture::Output output = capture::Run([&] { result = Call(c.callback); });
        // The returned code is the same for -1, -2 and -5; the printed lines tell them apart.
        EXPECT_EQ(result, 0x2000);
        EXPECT_EQ(output.out, c.out);
        EXPECT_EQ(output.err, c.err);
        // One entry shows that a failed call is not tried again.
        EXPECT_EQ(backplane::BusLog().size(), 1u);
        EXPECT_TRUE(modelbus::Pauses().empty()); // a failed call returns at once
    }
}

TEST(Transport, OpenConnectionWakesTheApplication) {
    struct Case {
        const char *name;
        // The 8-bit form of the address, shifted right by one for the bus: 0xA0 and 0xA1 both give
        // 0x50.
        uint8_t slaveAddress;
        uint8_t address; // 7-bit address of the wake-up request
        int32_t result;
    };
    static const Case cases[] = {
        {"a0", 0xA0, 0x50, 0},
        {"a1 drops the lowest bit", 0xA1, 0x50, 0},
        {"0 addresses 7-bit 0, where nothing answers", 0x00, 0x00, 0x2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrepareRun();
        SlaveAddress = c.slaveAddress;
        int32_t result = 0;
        capture::Run([&] { result = OpenConnection(); });
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(backplane::BusLog().size(), 1u);
        const backplane::BusCall &call = backplane::BusLog()[0];
        EXPECT_TRUE(call.write);
        EXPECT_EQ(call.address, c.address);
        EXPECT_EQ(call.bytes, (std::vector<uint8_t>{0x01, 0x01}));
        EXPECT_EQ(call.count, 2);
        // A result of 0 must mean that the model really entered its bootloader. The unanswered
        // wake-up leaves it where it was and adds no pause.
        EXPECT_EQ(backplane::InBootloader(), c.result == 0);
        EXPECT_EQ(modelbus::Pauses(),
                  c.result == 0 ? std::vector<uint32_t>{1000000} : std::vector<uint32_t>{});
        EXPECT_EQ(modelbus::BusNames(), std::vector<std::string>{"/dev/i2c5"});
    }
}

// Runs open, write and read in the order of a bootload. The wake-up has to come first, because the
// packets go to BootloaderAddress and need a running bootloader to answer them.
TEST(Transport, PacketsGoToTheBootloaderWithTheirPause) {
    PrepareRun();
    ASSERT_EQ(OpenConnection(), 0);
    uint8_t enter[7] = {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17};
    uint8_t response[15] = {};
    EXPECT_EQ(WriteData(enter, sizeof enter), 0);
    EXPECT_EQ(ReadResponse(response, sizeof response), 0);
    // Three calls leave two pauses: the long one of the wake-up and a single shorter one for the
    // write and read together.
    EXPECT_EQ(modelbus::Pauses(), (std::vector<uint32_t>{1000000, 25000}));
    const std::vector<backplane::BusCall> &log = backplane::BusLog();
    // Entry 0 is the wake-up, 1 the write and 2 the read; the indexing below relies on this size.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].address, BootloaderAddress);
    EXPECT_EQ(log[1].bytes, std::vector<uint8_t>(enter, enter + 7));
    EXPECT_FALSE(log[2].write);
    EXPECT_EQ(log[2].address, BootloaderAddress);
    EXPECT_EQ(log[2].count, 15);
    // What the read handed back is the model's answer to the enter command.
    EXPECT_EQ(std::vector<uint8_t>(response, response + 15), log[2].bytes);
    ASSERT_EQ(backplane::Requests().size(), 1u);
    EXPECT_EQ(backplane::Requests()[0].command, BLCMD_ENTER);
}

// Success does not depend on the full count: with 1 of 2 bytes taken, OpenConnection still returns
// 0, prints nothing and makes the whole wake-up pause.
TEST(Transport, ShortPositiveCountIsSuccess) {
    backplane::Faults faults;
    faults.bus_call = 1;
    faults.bus_result = 1; // one byte of the two taken
    PrepareRun(backplane::Config(), faults);
    capture::Output output = capture::Run([] { EXPECT_EQ(OpenConnection(), 0); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(modelbus::Pauses(), std::vector<uint32_t>{1000000});
}

TEST(Transport, EndConnectionAlwaysSucceeds) {
    backplane::Faults faults;
    // Armed for the first bus call, which must not come: the empty log shows that EndConnection
    // leaves the bus alone.
    faults.bus_call = 1;
    PrepareRun(backplane::Config(), faults);
    EXPECT_EQ(EndConnection(), 0);
    EXPECT_TRUE(backplane::BusLog().empty());
    EXPECT_TRUE(modelbus::Pauses().empty());
}

// The probe before the wake-up takes for a bootloader only a whole enter
// answer (or a status alone) of the summation's frame: start byte, length,
// checksum and end byte. Anything else is some other device at address 8.
TEST(Transport, TheProbeTakesOnlyAWholeFrameForABootloader) {
    struct Case {
        const char *name;
        std::vector<uint8_t> answer;
        int32_t outcome;
    };
    // The length 0x0008 in bytes 2 and 3 counts the eight data bytes from index 4. Bytes 0 to 11
    // add up to 0xF2, and 0x10000 - 0xF2 = 0xFF0E gives 0E FF at 12 and 13.
    const std::vector<uint8_t> enter = {0x01, 0x00, 0x08, 0x00, 0x69, 0x50, 0x09, 0x1E,
                                        0x03, 0x05, 0x00, 0x01, 0x0E, 0xFF, 0x17};
    auto with = [&](size_t at, uint8_t byte) {
        std::vector<uint8_t> changed = enter;
        changed[at] = byte;
        return changed;
    };
    // The end byte lies outside the sum, so those rows differ in it alone and keep a valid
    // checksum. Changing the start byte or the length also upsets the sum: with length 7 it is
    // 0xF1, which would need 0F FF.
    const Case cases[] = {
        {"the enter answer", enter, PROBE_BOOTLOADER},
        {"a status alone", {0x01, 0x05, 0x00, 0x00, 0xFA, 0xFF, 0x17}, PROBE_BOOTLOADER},
        {"another end byte", with(14, 0x18), PROBE_FOREIGN},
        {"no end byte: the bus idles high", with(14, 0xFF), PROBE_FOREIGN},
        {"a status alone, another end byte",
         {0x01, 0x05, 0x00, 0x00, 0xFA, 0xFF, 0x00},
         PROBE_FOREIGN},
        {"another start byte", with(0, 0x02), PROBE_FOREIGN},
        {"a checksum off by one", with(12, 0x0F), PROBE_FOREIGN},
        {"another length", with(2, 0x07), PROBE_FOREIGN},
        {"nothing driven", {0xFF}, PROBE_FOREIGN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrepareRun();
        // The bootloader runs, so the probe's request is taken.
        const uint8_t wake[] = {0x01, 0x01};
        ASSERT_EQ(backplane::BusWrite(0x50, wake, 2), 2);
        modelbus::PlantedAnswer() = c.answer;
        BusProbe probe;
        ProbeBootloaders(&probe);
        EXPECT_EQ(probe.Outcome, c.outcome);
    }
}

// The probe and its exit speak the summation even after a bootload that
// selected the CRC: a waiting bootloader of this program's updates takes
// nothing else, so another checksum would make it look foreign.
TEST(Transport, TheProbeSelectsTheSummation) {
    struct Case {
        const char *name;
        int32_t selectedBefore;
    };
    static const Case cases[] = {
        {"after the summation", CHECKSUM_SUM},
        {"after the CRC", CHECKSUM_CRC16},
    };
    const std::vector<uint8_t> enter = {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17};
    // The exit packet carries one data byte, 0x00, so its length is 1. Its sum is 0x01 + 0x3B +
    // 0x01 = 0x3D, and 0x10000 - 0x3D = 0xFFC3.
    const std::vector<uint8_t> exit = {0x01, 0x3B, 0x01, 0x00, 0x00, 0xC3, 0xFF, 0x17};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrepareRun();
        const uint8_t wake[] = {0x01, 0x01};
        ASSERT_EQ(backplane::BusWrite(0x50, wake, 2), 2);
        SelectChecksum(c.selectedBefore);
        BusProbe probe;
        ProbeBootloaders(&probe);
        EndProbedBootload();
        EXPECT_EQ(probe.Outcome, PROBE_BOOTLOADER);
        EXPECT_EQ(ChecksumType, CHECKSUM_SUM);
        std::vector<std::vector<uint8_t>> written;
        for (const backplane::BusCall &call : backplane::BusLog()) {
            // Leaves out the wake-up, which went to 0x50, and the reads, so that the enter and
            // exit packets remain in the order sent.
            if (call.write && call.address == BootloaderAddress)
                written.push_back(call.bytes);
        }
        EXPECT_EQ(written, (std::vector<std::vector<uint8_t>>{enter, exit}));
    }
    // The selection outlives this test, so the summation is put back for those that follow.
    SelectChecksum(CHECKSUM_SUM);
}

} // namespace
