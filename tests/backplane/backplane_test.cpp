// The backplane model itself, driven with hand-written frames from the
// protocol's worked examples, so host tests against it stand on firm ground.
#include "backplane.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The application address of a default Config. Tests that call Reset() without arguments and then
// write to kApp depend on the two being equal.
constexpr uint8_t kApp = 0x50;
constexpr uint8_t kBoot = backplane::kBootloaderAddress;

// Turns hex digit pairs into bytes, skipping blanks between pairs: "01 3B" gives {0x01, 0x3B} and
// an empty text gives no bytes. The digits must come in whole pairs, because the cursor moves two
// characters at a time and stops on the terminator.
Bytes Hex(const char *text) {
    Bytes bytes;
    for (const char *at = text; *at != '\0';) {
        if (*at == ' ') {
            ++at;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(at, 2), nullptr, 16)));
        at += 2;
    }
    return bytes;
}

// Hands back the bus result as it is: the byte count when a device took the write, a negative
// value when the call failed. errno stays readable for the caller.
int32_t Write(uint8_t address, const Bytes &bytes) {
    return backplane::BusWrite(address, bytes.data(), static_cast<int32_t>(bytes.size()));
}

Bytes Read(uint8_t address, int32_t count) {
    // The buffer starts as zeros, so the 0xFF filler that several tests expect must have been
    // written by the model and cannot be left over from here.
    Bytes bytes(static_cast<size_t>(count), 0x00);
    EXPECT_EQ(backplane::BusRead(address, bytes.data(), count), count);
    return bytes;
}

// Array 1 reaches row 0x0105 of the worked examples.
backplane::Config WideConfig() {
    backplane::Config config;
    // A default range ends at row 255, and 0x0105 is row 261, so without this the example row
    // write would be refused as a bad row.
    config.ranges[1] = {0x0000, 0x01FF};
    return config;
}

// Gives the calling test a new chip whose bootloader is listening: Reset drops the flash and the
// records of the previous case, then the two-byte wake-up goes to the application address. The
// wake-up counts as a bus call but not as a bootloader request. A failing ASSERT here ends this
// helper, not the test that called it.
void Wake(const backplane::Config &config = WideConfig()) {
    backplane::Reset(config);
    ASSERT_EQ(Write(config.app_address, Hex("01 01")), 2);
    ASSERT_TRUE(backplane::InBootloader());
}

// One request and the read of its response, as the host does it.
Bytes Exchange(const Bytes &request, int32_t response_length) {
    // Even a frame the bootloader refuses is taken in full on the bus. The refusal shows in the
    // status byte of the response, so this expectation holds for the bad-frame tests too.
    EXPECT_EQ(Write(kBoot, request), static_cast<int32_t>(request.size()));
    return Read(kBoot, response_length);
}

// The test's own summation framing, checked against the worked examples below.
Bytes SumFrame(uint8_t command, const Bytes &data) {
    // Layout: start 0x01, command, data length low byte first, data, checksum low byte first, end
    // 0x17. The reserve of 7 extra bytes counts the start, the command, two length, two checksum
    // and the end byte.
    Bytes frame;
    frame.reserve(data.size() + 7);
    frame.push_back(0x01);
    frame.push_back(command);
    frame.push_back(static_cast<uint8_t>(data.size()));
    frame.push_back(static_cast<uint8_t>(data.size() >> 8));
    frame.insert(frame.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t byte : frame)
        sum += byte;
    // Two's complement of the 16-bit sum of all bytes so far. For command 0x38 without data the
    // sum is 0x39, which gives 0xFFC7, sent as C7 FF. The outer mask brings 0x10000, the result
    // for a sum whose low 16 bits are zero, back to 0.
    unsigned checksum = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
    frame.push_back(static_cast<uint8_t>(checksum));
    frame.push_back(static_cast<uint8_t>(checksum >> 8));
    frame.push_back(0x17);
    return frame;
}

// A row write's data begins with three address bytes, the array and then the row low byte first,
// so the length field is three more than the row bytes: AA BB for row 0x0105 of array 1 is sent
// with length 5.
Bytes RowWriteFrame(uint8_t array, uint16_t row, const Bytes &data) {
    Bytes body = {array, static_cast<uint8_t>(row), static_cast<uint8_t>(row >> 8)};
    body.insert(body.end(), data.begin(), data.end());
    return SumFrame(0x39, body);
}

// The other tests build requests with these helpers, so a mistake here would show up there as a
// fault of the model. Traced for the row write: the bytes from 01 to BB add up to 0x01AB, and
// 0x10000 - 0x01AB is 0xFE55, sent as 55 FE.
TEST(BackplaneFraming, TestFramesMatchTheWorkedExamples) {
    EXPECT_EQ(SumFrame(0x38, {}), Hex("01 38 00 00 C7 FF 17"));
    EXPECT_EQ(RowWriteFrame(1, 0x0105, Hex("AA BB")), Hex("01 39 05 00 01 05 01 AA BB 55 FE 17"));
    EXPECT_EQ(SumFrame(0x37, Hex("AA BB CC")), Hex("01 37 03 00 AA BB CC 94 FD 17"));
}

// Pins FrameChecksum to fixed numbers for both kinds, type 0 the summation and type 1 the CRC.
// Later tests use the function to check CRC responses, which proves something only because of
// these constants.
TEST(BackplaneFraming, ChecksumsMatchTheWorkedExamples) {
    struct Case {
        const char *name;
        Bytes bytes;
        int type;
        uint16_t expected;
    };
    // The digits as characters, 0x31 to 0x39, not as numbers. They add up to 0x01DD, so the
    // summation is 0xFE23.
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The bytes FF 80 7F catch a sum over signed values: unsigned they add up to 0x01FE and give
    // 0xFE02, while signed they would be -1 - 128 + 127 = -2 and give 0x0002.
    const Case cases[] = {
        {"enter, summation", Hex("01 38 00 00"), 0, 0xFFC7},
        {"enter, CRC", Hex("01 38 00 00"), 1, 0x09A0},
        {"exit, summation", Hex("01 3B 01 00 00"), 0, 0xFFC3},
        {"exit, CRC", Hex("01 3B 01 00 00"), 1, 0x0812},
        {"check string, summation", digits, 0, 0xFE23},
        {"check string, CRC", digits, 1, 0x6E90},
        {"high bytes, summation", Hex("FF 80 7F"), 0, 0xFE02},
        {"high bytes, CRC", Hex("FF 80 7F"), 1, 0x8307},
        {"no bytes, summation", {}, 0, 0x0000},
        {"no bytes, CRC", {}, 1, 0x0000},
        {"type 2 is the summation", Hex("01 38 00 00"), 2, 0xFFC7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(backplane::FrameChecksum(c.type, c.bytes.data(), c.bytes.size()), c.expected)
            << c.name;
}

// Walks one chip through both modes. While the application runs, the bootloader address has no
// device; after the wake-up it is the application address that has none.
TEST(BackplaneWakeUp, BootloaderAnswersOnlyAfterTheWakeUpRequest) {
    backplane::Reset();
    // Cleared before each call that should fail, so that the ENXIO checked afterwards comes from
    // that call and not from an earlier one.
    errno = 0;
    EXPECT_EQ(Write(kBoot, Hex("01 38 00 00 C7 FF 17")), -1);
    EXPECT_EQ(errno, ENXIO);
    uint8_t buffer[15];
    errno = 0;
    EXPECT_EQ(backplane::BusRead(kBoot, buffer, 15), -1);
    EXPECT_EQ(errno, ENXIO);
    errno = 0;
    EXPECT_EQ(Write(kApp + 1, Hex("01 01")), -1) << "no device at another address";
    EXPECT_EQ(errno, ENXIO);

    EXPECT_EQ(Write(kApp, Hex("01 02")), 2) << "the application ignores other writes";
    // The wake-up must match exactly. A longer write that merely begins with 01 01 is acknowledged
    // like other application traffic and does not switch modes.
    EXPECT_EQ(Write(kApp, Hex("01 01 00")), 3);
    EXPECT_FALSE(backplane::InBootloader());
    EXPECT_EQ(Read(kApp, 2), Hex("FF FF"));

    EXPECT_EQ(Write(kApp, Hex("01 01")), 2);
    EXPECT_TRUE(backplane::InBootloader());
    errno = 0;
    EXPECT_EQ(Write(kApp, Hex("01 01")), -1) << "the application is not running now";
    EXPECT_EQ(errno, ENXIO);
    // Failed calls are logged as well: three without a device, two ignored writes, one read, the
    // wake-up and the second wake-up make eight. None of them reached a running bootloader, so no
    // request is recorded.
    EXPECT_EQ(backplane::BusLog().size(), 8u);
    EXPECT_TRUE(backplane::Requests().empty());
}

// The response carries eight data bytes: the silicon id low byte first (69 50 09 1E is
// 0x1E095069), the revision 03 and the version 05 00 01. With seven framing bytes that makes the
// 15 that are read. The bytes before the checksum add up to 0xF2, hence 0E FF.
TEST(BackplaneEnter, AnswersTheExampleResponse) {
    Wake();
    EXPECT_EQ(Exchange(Hex("01 38 00 00 C7 FF 17"), 15),
              Hex("01 00 08 00 69 50 09 1E 03 05 00 01 0E FF 17"));
    ASSERT_EQ(backplane::Requests().size(), 1u);
    EXPECT_EQ(backplane::Requests()[0].command, 0x38);
    // fault_status is the model's verdict on the request itself, and 0 means it found nothing
    // wrong. It is kept apart from the status that was answered, which a test can inject.
    EXPECT_EQ(backplane::Requests()[0].fault_status, 0);
    EXPECT_EQ(backplane::Requests()[0].frame, Hex("01 38 00 00 C7 FF 17"));
}

TEST(BackplaneEnter, CrcBootloaderTakesOnlyCrcFrames) {
    backplane::Config config;
    config.checksum_type = 1;
    Wake(config);
    // The CRC of 01 38 00 00 is 0x09A0 and travels low byte first, as the summation does.
    Bytes response = Exchange(Hex("01 38 00 00 A0 09 17"), 15);
    ASSERT_EQ(response.size(), 15u);
    // The first twelve bytes match the summation bootloader's answer, since the checksum type
    // changes nothing but the two bytes before the end byte.
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 12),
              Hex("01 00 08 00 69 50 09 1E 03 05 00 01"));
    uint16_t crc = backplane::FrameChecksum(1, response.data(), 12);
    EXPECT_EQ(response[12], crc & 0xFF);
    EXPECT_EQ(response[13], crc >> 8);
    EXPECT_EQ(response[14], 0x17);

    // The same enter command, correct under the summation, is refused here. Seven bytes are enough
    // to read, because an error answer has no data.
    EXPECT_EQ(Exchange(Hex("01 38 00 00 C7 FF 17"), 7)[1], backplane::kStatusBadChecksum);
    EXPECT_EQ(backplane::Requests().back().fault_status, backplane::kStatusBadChecksum);
}

// Each altered length or start byte comes with a checksum recomputed to match it, so the frame
// fails for the named reason alone. With length 6 instead of 5 the sum grows by one and the
// checksum drops from FE55 to FE54. Without that, a bad-checksum status could hide a missing
// length check.
TEST(BackplaneFrames, BadFramesAreAnsweredWithAStatusAndChangeNothing) {
    struct Case {
        const char *name;
        const char *frame;
        uint8_t status;
        const char *response;
    };
    // Variants of the row write 01 39 05 00 01 05 01 AA BB 55 FE 17.
    const Case cases[] = {
        {"wrong checksum", "01 39 05 00 01 05 01 AA BB 56 FE 17", 0x08, "01 08 00 00 F7 FF 17"},
        {"CRC under summation", "01 39 05 00 01 05 01 AA BB 2B 2A 17", 0x08,
         "01 08 00 00 F7 FF 17"},
        {"length field one more", "01 39 06 00 01 05 01 AA BB 54 FE 17", 0x03,
         "01 03 00 00 FC FF 17"},
        {"length field one less", "01 39 04 00 01 05 01 AA BB 56 FE 17", 0x03,
         "01 03 00 00 FC FF 17"},
        {"length high byte set", "01 39 05 01 01 05 01 AA BB 54 FE 17", 0x03,
         "01 03 00 00 FC FF 17"},
        {"wrong start byte", "02 39 05 00 01 05 01 AA BB 54 FE 17", 0x04, "01 04 00 00 FB FF 17"},
        {"wrong end byte", "01 39 05 00 01 05 01 AA BB 55 FE 18", 0x04, "01 04 00 00 FB FF 17"},
        {"cut short", "01 39 05", 0x03, "01 03 00 00 FC FF 17"},
        {"empty write", "", 0x03, "01 03 00 00 FC FF 17"},
    };
    for (const Case &c : cases) {
        // A new chip for each frame, so that exactly one request is on record and a row stored by
        // an earlier case cannot be mistaken for this one's.
        Wake();
        EXPECT_EQ(Exchange(Hex(c.frame), 7), Hex(c.response)) << c.name;
        // A frame that cannot be parsed still counts as a received request, even the empty write.
        ASSERT_EQ(backplane::Requests().size(), 1u) << c.name;
        EXPECT_EQ(backplane::Requests()[0].fault_status, c.status) << c.name;
        EXPECT_FALSE(backplane::RowWritten(1, 0x0105)) << c.name;
    }
}

// These frames are well formed with correct checksums, so they pass the framing checks and are
// refused for their content: command code, data length, array, row or amount of row data. Array 4
// is out of range because arrays run from 0 to 3.
TEST(BackplaneCommands, RequestsOutsideTheCommandSetAreRefused) {
    struct Case {
        const char *name;
        Bytes frame;
        uint8_t status;
    };
    // Row 256 is one past the default range of array 0, which WideConfig leaves alone. In the row
    // checksum request, 00 00 01 is array 0 and row 0x0100, the same row 256. The write of 289
    // bytes is one above the row size of 288.
    const Case cases[] = {
        {"unknown code", Hex("01 40 00 00 BF FF 17"), backplane::kStatusBadCommand},
        {"enter with data", SumFrame(0x38, Hex("00")), backplane::kStatusBadLength},
        {"row range without array", SumFrame(0x32, {}), backplane::kStatusBadLength},
        {"row range of array 4", Hex("01 32 01 00 04 C8 FF 17"), backplane::kStatusBadRow},
        {"row write without row", SumFrame(0x39, Hex("00 00")), backplane::kStatusBadLength},
        {"row write above the range", RowWriteFrame(0, 256, Hex("AA")), backplane::kStatusBadRow},
        {"row write of array 4", RowWriteFrame(4, 0, Hex("AA")), backplane::kStatusBadRow},
        {"row write of 289 bytes", RowWriteFrame(0, 0, Bytes(289, 0x5A)),
         backplane::kStatusBadData},
        {"row checksum above the range", SumFrame(0x3A, Hex("00 00 01")), backplane::kStatusBadRow},
        {"exit without data", SumFrame(0x3B, {}), backplane::kStatusBadLength},
    };
    for (const Case &c : cases) {
        Wake();
        Bytes response = Exchange(c.frame, 7);
        EXPECT_EQ(response[1], c.status) << c.name;
        EXPECT_EQ(response[2], 0x00) << c.name << ": error answers carry no data";
        EXPECT_EQ(backplane::Requests().back().fault_status, c.status) << c.name;
        EXPECT_TRUE(backplane::Flash().empty()) << c.name;
        // Matters most for the exit without data: a refused exit must not hand over to the
        // application.
        EXPECT_TRUE(backplane::InBootloader()) << c.name;
    }
}

// One accepted request per case, with the whole response compared. The row range answer holds
// first and last row, each low byte first: 0x0010 and 0x00FF become 10 00 FF 00. Commands without
// a result answer an empty frame with status 0.
TEST(BackplaneCommands, AnswersEveryCommandOfTheSet) {
    struct Case {
        const char *name;
        backplane::RowRange range0;
        const char *request;
        const char *response;
    };
    const Case cases[] = {
        {"row range of array 0",
         {0x0010, 0x00FF},
         "01 32 01 00 00 CC FF 17",
         "01 00 04 00 10 00 FF 00 EC FE 17"},
        {"app checksum", {0, 255}, "01 31 00 00 CE FF 17", "01 00 01 00 01 FD FF 17"},
        {"app status", {0, 255}, "01 33 01 00 01 CA FF 17", "01 00 02 00 12 34 B7 FF 17"},
        {"active app", {0, 255}, "01 36 01 00 01 C7 FF 17", "01 00 00 00 FF FF 17"},
        {"bare", {0, 255}, "01 35 00 00 CA FF 17", "01 00 00 00 FF FF 17"},
        {"data chunk", {0, 255}, "01 37 03 00 AA BB CC 94 FD 17", "01 00 00 00 FF FF 17"},
        {"row erase", {0, 255}, "01 34 03 00 00 05 00 C3 FF 17", "01 00 00 00 FF FF 17"},
    };
    for (const Case &c : cases) {
        backplane::Config config;
        config.ranges[0] = c.range0;
        // Two different values, neither of them zero, show that both status bytes reach the answer
        // and in this order.
        config.app_status[0] = 0x12;
        config.app_status[1] = 0x34;
        Wake(config);
        Bytes response = Hex(c.response);
        // The expected text also sets how many bytes are read, so a longer response would be cut
        // here and show up in the length field and checksum instead.
        EXPECT_EQ(Exchange(Hex(c.request), static_cast<int32_t>(response.size())), response)
            << c.name;
        EXPECT_EQ(backplane::Requests().back().fault_status, 0) << c.name;
    }
    // The active-app case set application 1, but the cases after it each reset the chip through
    // Wake.
    EXPECT_EQ(backplane::ActiveApp(), -1) << "Reset forgets the active application";
    Wake();
    Exchange(Hex("01 36 01 00 01 C7 FF 17"), 7);
    EXPECT_EQ(backplane::ActiveApp(), 1);
}

// Follows one row through write, checksum, erase and checksum again. AA + BB is 0x165; the low
// byte 0x65 negated is 0x9B, and that single data byte makes the checksum response eight bytes
// long.
TEST(BackplaneRows, StoresTheExampleRowAndReportsItsChecksum) {
    Wake();
    EXPECT_EQ(Exchange(Hex("01 39 05 00 01 05 01 AA BB 55 FE 17"), 7), Hex("01 00 00 00 FF FF 17"));
    EXPECT_EQ(backplane::RowData(1, 0x0105), Hex("AA BB"));
    // Two's complement of AA + BB: 0x9B.
    EXPECT_EQ(Exchange(Hex("01 3A 03 00 01 05 01 BB FF 17"), 8), Hex("01 00 01 00 9B 63 FF 17"));

    EXPECT_EQ(Exchange(Hex("01 34 03 00 01 05 01 C1 FF 17"), 7), Hex("01 00 00 00 FF FF 17"));
    // An erase removes the row from the store instead of filling it with a blank value. Its
    // checksum request still succeeds and answers 0.
    EXPECT_FALSE(backplane::RowWritten(1, 0x0105)) << "erased";
    EXPECT_EQ(Exchange(Hex("01 3A 03 00 01 05 01 BB FF 17"), 8), Hex("01 00 01 00 00 FE FF 17"))
        << "an absent row has no bytes to sum";
}

// Chunks collect in a row buffer, and the row write appends its own bytes to them before storing
// the row. The second half shows that a row that grows too long empties the buffer as well as
// being refused.
TEST(BackplaneRows, AssemblesA288ByteRowFromChunksAndTheRowWrite) {
    Bytes row(288);
    // Neighbouring bytes differ, and each chunk of 53 starts at another value (3, then 118), so
    // chunks stored in the wrong order or twice would change the row.
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<uint8_t>(i * 7 + 3);
    unsigned sum = 0;
    for (uint8_t byte : row)
        sum += byte;
    // The cast matters when the low byte of the sum is zero: 0x100 becomes 0, as an 8-bit two's
    // complement should.
    const uint8_t checksum = static_cast<uint8_t>(0x100 - (sum & 0xFF));

    Wake();
    // The host's split over a 64-byte link: five chunks of 53, then 23 bytes.
    for (size_t offset = 0; offset < 265; offset += 53) {
        // Five chunks cover offsets 0 to 264. A chunk frame is 53 + 7 = 60 bytes, and the final
        // row write is 23 + 3 + 7 = 33, so both fit into 64.
        Bytes chunk(row.begin() + static_cast<long>(offset),
                    row.begin() + static_cast<long>(offset) + 53);
        EXPECT_EQ(Exchange(SumFrame(0x37, chunk), 7), Hex("01 00 00 00 FF FF 17"));
    }
    EXPECT_FALSE(backplane::RowWritten(0, 7)) << "chunks only fill the row buffer";
    EXPECT_EQ(Exchange(RowWriteFrame(0, 7, Bytes(row.begin() + 265, row.end())), 7),
              Hex("01 00 00 00 FF FF 17"));
    EXPECT_EQ(backplane::RowData(0, 7), row);
    // Array 0 and row 7, low byte first. The answer's only data byte is at index 4, after start,
    // status and the two length bytes.
    Bytes response = Exchange(SumFrame(0x3A, Hex("00 07 00")), 8);
    EXPECT_EQ(response[1], 0x00);
    EXPECT_EQ(response[4], checksum);

    // One byte more than a row holds: refused, and nothing of it is kept.
    for (size_t offset = 0; offset < 265; offset += 53)
        Exchange(SumFrame(0x37, Bytes(53, 0x11)), 7);
    // 265 buffered bytes plus 24 make 289. The chunks themselves were within the limit, so the
    // refusal comes at the row write.
    EXPECT_EQ(Exchange(RowWriteFrame(0, 8, Bytes(24, 0x22)), 7)[1], backplane::kStatusBadData);
    EXPECT_FALSE(backplane::RowWritten(0, 8));
    // A single byte written to the same row must be stored alone. If the refused chunks were still
    // buffered, the row would be too long again, or hold 0x11 bytes in front.
    EXPECT_EQ(Exchange(RowWriteFrame(0, 8, Hex("33")), 7)[1], 0x00);
    EXPECT_EQ(backplane::RowData(0, 8), Hex("33")) << "the refused row's chunks were dropped";
}

// A response is 15 bytes long whatever the reader asks for. A read of 20 gets five 0xFF after it,
// and a read of 4 loses the remaining eleven, as the next read finds nothing pending.
TEST(BackplaneReads, ReadsGetThePendingResponseCutOrPadded) {
    struct Case {
        const char *name;
        int32_t count;
        const char *expected;
    };
    const Case cases[] = {
        {"longer read", 20, "01 00 08 00 69 50 09 1E 03 05 00 01 0E FF 17 FF FF FF FF FF"},
        {"shorter read", 4, "01 00 08 00"},
    };
    for (const Case &c : cases) {
        Wake();
        EXPECT_EQ(Exchange(Hex("01 38 00 00 C7 FF 17"), c.count), Hex(c.expected)) << c.name;
        // The log notes how many response bytes were waiting when the read began, not how many
        // were handed out, so it is 15 for the short and the long read alike.
        EXPECT_EQ(backplane::BusLog().back().pending_length, 15) << c.name;
        EXPECT_EQ(backplane::BusLog().back().count, c.count) << c.name;
        EXPECT_EQ(Read(kBoot, 3), Hex("FF FF FF")) << c.name << ": one read per response";
        EXPECT_EQ(backplane::BusLog().back().pending_length, 0) << c.name;
    }
}

// Exit is the one command here whose answer cannot be read: the bootloader stops at once, so a
// read at its address fails with ENXIO instead of returning filler. Waking the chip again proves
// that the application took over.
TEST(BackplaneExit, LeavesTheBootloaderWithoutAResponse) {
    struct Case {
        const char *name;
        int checksum_type;
        const char *request;
    };
    const Case cases[] = {
        {"summation", 0, "01 3B 01 00 00 C3 FF 17"},
        {"CRC", 1, "01 3B 01 00 00 12 08 17"},
    };
    for (const Case &c : cases) {
        backplane::Config config;
        config.checksum_type = c.checksum_type;
        Wake(config);
        EXPECT_EQ(Write(kBoot, Hex(c.request)), 8) << c.name;
        EXPECT_EQ(backplane::ExitCount(), 1) << c.name;
        EXPECT_FALSE(backplane::InBootloader()) << c.name;
        uint8_t buffer[7];
        errno = 0;
        EXPECT_EQ(backplane::BusRead(kBoot, buffer, 7), -1) << c.name;
        EXPECT_EQ(errno, ENXIO) << c.name;
        EXPECT_EQ(Write(kApp, Hex("01 01")), 2) << c.name << ": the application runs again";
        EXPECT_TRUE(backplane::InBootloader()) << c.name;
    }
}

// Makes the same four calls each time (wake-up, enter write, read, enter write) and lets one of
// them fail. Results and errno are collected first and checked afterwards, so the checks cannot
// disturb errno between calls.
TEST(BackplaneFaults, BusCallsFailAtTheNthCall) {
    struct Case {
        const char *name;
        int call;
        int32_t result;
        int error;
        int expected_errno; // errno is preset to 99
    };
    // An injected errno of 0 means that errno is left alone, which is why the first case expects
    // the preset 99.
    const Case cases[] = {
        {"health monitoring on the enter write", 2, -2, 0, 99},
        {"I/O error on the enter read", 3, -5, EIO, EIO},
        {"no acknowledge on the wake-up", 1, -1, EREMOTEIO, EREMOTEIO},
    };
    for (const Case &c : cases) {
        // Reset comes before the injection, so the wake-up is bus call 1.
        backplane::Reset();
        backplane::Faults faults;
        faults.bus_call = c.call;
        faults.bus_result = c.result;
        faults.bus_errno = c.error;
        backplane::InjectFaults(faults);
        const Bytes wake = Hex("01 01");
        const Bytes enter = Hex("01 38 00 00 C7 FF 17");
        uint8_t buffer[15];
        int32_t results[4];
        int errors[4];
        for (int call = 1; call <= 4; ++call) {
            errno = 99;
            if (call == 1)
                results[0] = backplane::BusWrite(kApp, wake.data(), 2);
            else if (call == 2 || call == 4)
                results[call - 1] = backplane::BusWrite(kBoot, enter.data(), 7);
            else
                results[2] = backplane::BusRead(kBoot, buffer, 15);
            errors[call - 1] = errno;
        }
        for (int call = 1; call <= 4; ++call) {
            if (call == c.call) {
                EXPECT_EQ(results[call - 1], c.result) << c.name;
                EXPECT_EQ(errors[call - 1], c.expected_errno) << c.name;
                EXPECT_EQ(backplane::BusLog()[call - 1].result, c.result) << c.name;
            } else if (!(c.call == 1 && call > 1)) {
                EXPECT_GE(results[call - 1], 0) << c.name << ": call " << call;
            }
        }
    }
    // A failed write is never received.
    backplane::Reset();
    backplane::Faults faults;
    // Only the call number is set, so the expected -2 is the default result of an injected bus
    // fault.
    faults.bus_call = 2;
    backplane::InjectFaults(faults);
    Write(kApp, Hex("01 01"));
    EXPECT_EQ(Write(kBoot, Hex("01 38 00 00 C7 FF 17")), -2);
    EXPECT_TRUE(backplane::Requests().empty());
}

// Covers faults that the bootloader reports itself, while the bus calls succeed: a status on the
// nth request, a status on a command code, and a wrong checksum for one row.
TEST(BackplaneFaults, InjectedStatusesAndWrongChecksums) {
    Wake();
    backplane::Faults faults;
    // Counts bootloader requests, not bus calls: the enter is the first and is answered normally,
    // the row write after it is the second.
    faults.status_on_command = 2;
    faults.status = 0x0B;
    backplane::InjectFaults(faults);
    EXPECT_EQ(Exchange(Hex("01 38 00 00 C7 FF 17"), 15)[1], 0x00);
    EXPECT_EQ(Exchange(Hex("01 39 05 00 01 05 01 AA BB 55 FE 17"), 7), Hex("01 0B 00 00 F4 FF 17"));
    EXPECT_FALSE(backplane::RowWritten(1, 0x0105)) << "a refused command is not carried out";
    // The answered and the detected status part ways here: the host saw 0x0B although the frame
    // had no error.
    EXPECT_EQ(backplane::Requests().back().status, 0x0B);
    EXPECT_EQ(backplane::Requests().back().fault_status, 0) << "the frame itself was good";
    // The count has been passed, so the same row write is now carried out. This stored row is also
    // what the checksum requests below refer to.
    EXPECT_EQ(Exchange(Hex("01 39 05 00 01 05 01 AA BB 55 FE 17"), 7)[1], 0x00);

    // Starting from fresh Faults drops the earlier trigger, since an injection takes the struct as
    // a whole.
    faults = backplane::Faults();
    // A trigger on a command code does not wear off, so both passes of the loop get status 0x07.
    // The refusal is seven bytes long, and reading eight adds one 0xFF.
    faults.status_on_code = 0x3A;
    faults.status = 0x07;
    backplane::InjectFaults(faults);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Exchange(Hex("01 3A 03 00 01 05 01 BB FF 17"), 8),
                  Hex("01 07 00 00 F8 FF 17 FF"));

    faults = backplane::Faults();
    faults.wrong_row_checksum = true;
    faults.wrong_checksum_array = 1;
    faults.wrong_checksum_row = 0x0105;
    backplane::InjectFaults(faults);
    // The right checksum of AA BB is 0x9B; the fault answers one more. Row 0x0106 gets the same
    // bytes next, so its correct 0x9B shows that the fault is tied to array and row, not to the
    // data.
    EXPECT_EQ(Exchange(Hex("01 3A 03 00 01 05 01 BB FF 17"), 8)[4], 0x9C);
    Exchange(RowWriteFrame(1, 0x0106, Hex("AA BB")), 7);
    EXPECT_EQ(Exchange(SumFrame(0x3A, Hex("01 06 01")), 8)[4], 0x9B) << "other rows are right";
}

TEST(BackplaneFaults, ConfiguredChipIsReported) {
    backplane::Config config;
    config.silicon_id = 0x2E123069;
    config.silicon_revision = 0;
    config.version[2] = 0x02;
    Wake(config);
    // The first 0x17 is the low byte of the checksum, not the end of the frame: the bytes before
    // it add up to 0xE9, and 0x10000 - 0xE9 is 0xFF17. A reader that stops at the first 0x17 would
    // cut this response short.
    EXPECT_EQ(Exchange(Hex("01 38 00 00 C7 FF 17"), 15),
              Hex("01 00 08 00 69 30 12 2E 00 05 00 02 17 FF 17"));
}

// Drives the chip through the callbacks a host program gets instead of the bus functions. They
// return 0 for success and 0x2000 when the bus call behind them fails; byte counts are not passed
// on.
TEST(BackplaneLink, CallbacksDriveTheModel) {
    backplane::Reset();
    BootloaderLink *link = backplane::Link(64);
    EXPECT_EQ(link->MaxPacketSize, 64u);
    ASSERT_EQ(link->OpenConnection(), 0);
    // Opening the connection is a single bus call, the wake-up at the application address. The
    // fault further down relies on that count.
    ASSERT_EQ(backplane::BusLog().size(), 1u);
    EXPECT_EQ(backplane::BusLog()[0].address, kApp);
    EXPECT_EQ(backplane::BusLog()[0].bytes, Hex("01 01"));
    Bytes enter = Hex("01 38 00 00 C7 FF 17");
    EXPECT_EQ(link->WriteData(enter.data(), 7), 0);
    uint8_t response[15];
    EXPECT_EQ(link->ReadResponse(response, 15), 0);
    EXPECT_EQ(Bytes(response, response + 15), Hex("01 00 08 00 69 50 09 1E 03 05 00 01 0E FF 17"));
    EXPECT_EQ(link->EndConnection(), 0);
    // Asks for another packet size without keeping the pointer. The pointer from the first call is
    // used again below, so it has to stay usable after this.
    EXPECT_EQ(backplane::Link(32)->MaxPacketSize, 32u);

    backplane::Reset();
    EXPECT_EQ(link->WriteData(enter.data(), 7), 0x2000) << "bootloader not woken";
    EXPECT_EQ(link->ReadResponse(response, 15), 0x2000);
    backplane::Faults faults;
    // Bus calls are counted from Reset, not from the injection. The failed write and the failed
    // read above were calls 1 and 2, so the wake-up is call 3.
    faults.bus_call = 3;
    backplane::InjectFaults(faults);
    EXPECT_EQ(link->OpenConnection(), 0x2000);
    EXPECT_FALSE(backplane::InBootloader());
    EXPECT_EQ(link->EndConnection(), 0);
}

// Sets each key to a value other than its default, so a key that is read but not stored would be
// noticed. The text also mixes the allowed forms: comments, blanks around values, an empty line, a
// CR before the line end, decimal and 0x numbers.
TEST(BackplaneScenario, KeysSetTheModel) {
    const char *text = "# a chip of another kind\n"
                       "silicon_id = 0x2E123069\n"
                       "silicon_revision=0\n"
                       "version=05 00 02   # as sent\n"
                       "range0=0x10,0xFF\n"
                       "range3=2, 9\r\n"
                       "\n"
                       "checksum_type=crc\n"
                       "app_address=0x51\n"
                       "app_checksum_verdict=0\n"
                       "app_status=12,34\n"
                       "bus_name=/dev/i2c7\n"
                       "bus_call=4\n"
                       "bus_result=-5\n"
                       "bus_errno=EIO\n"
                       "status_on_command=3\n"
                       "status_on_code=0x39\n"
                       "status=0x0B\n"
                       "wrong_checksum=1,0x105\n"
                       "power_cycle_after_call=7\n"
                       "kill_after_call=0x10\n"
                       "hold_after_call=5\n"
                       "hold_file=/var/tmp/go\n";
    backplane::Config config;
    backplane::Faults faults;
    std::string error;
    ASSERT_TRUE(backplane::ParseScenario(text, &config, &faults, &error)) << error;
    EXPECT_EQ(config.silicon_id, 0x2E123069u);
    EXPECT_EQ(config.silicon_revision, 0);
    // Version bytes are hex digits without 0x, separated by blanks. app_status below is read as
    // hex too, with a comma: 12,34 gives 0x12 and 0x34, not decimal twelve and thirty-four.
    EXPECT_EQ(Bytes(config.version, config.version + 3), Hex("05 00 02"));
    EXPECT_EQ(config.ranges[0].first, 0x10);
    EXPECT_EQ(config.ranges[0].last, 0xFF);
    EXPECT_EQ(config.ranges[1].last, 255) << "untouched keys keep their values";
    EXPECT_EQ(config.ranges[3].first, 2);
    EXPECT_EQ(config.ranges[3].last, 9);
    // The word crc stands for type 1, the number that FrameChecksum takes.
    EXPECT_EQ(config.checksum_type, 1);
    EXPECT_EQ(config.app_address, 0x51);
    EXPECT_EQ(config.app_checksum_verdict, 0);
    EXPECT_EQ(config.app_status[0], 0x12);
    EXPECT_EQ(config.app_status[1], 0x34);
    EXPECT_EQ(config.bus_name, "/dev/i2c7");
    EXPECT_EQ(faults.bus_call, 4);
    EXPECT_EQ(faults.bus_result, -5);
    // Errno values are given by name in the text and compared with the platform's constant here.
    EXPECT_EQ(faults.bus_errno, EIO);
    EXPECT_EQ(faults.status_on_command, 3);
    EXPECT_EQ(faults.status_on_code, 0x39);
    EXPECT_EQ(faults.status, 0x0B);
    EXPECT_TRUE(faults.wrong_row_checksum);
    EXPECT_EQ(faults.wrong_checksum_array, 1);
    EXPECT_EQ(faults.wrong_checksum_row, 0x105);
    EXPECT_EQ(faults.power_cycle_after_call, 7);
    EXPECT_EQ(faults.kill_after_call, 16);
    EXPECT_EQ(faults.hold_after_call, 5);
    EXPECT_STREQ(faults.hold_file, "/var/tmp/go");
    EXPECT_FALSE(config.has_reference_image);
}

// A scenario is applied completely or not at all. Each bad line follows a good one that sets
// silicon_revision to 9, and the revision must still be the default 3 after the refusal.
TEST(BackplaneScenario, BadTextIsRefusedAndChangesNothing) {
    struct Case {
        const char *name;
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"no equals sign", "silicon_id 5", "line 1: expected key=value, got 'silicon_id 5'"},
        {"unknown key", "\nsilicon=1", "line 2: unknown key 'silicon'"},
        {"not a number", "silicon_id=xyz", "line 1: bad value for silicon_id: 'xyz'"},
        {"0x without digits", "silicon_id=0x", "line 1: bad value for silicon_id: '0x'"},
        {"address above 127", "app_address=128", "line 1: bad value for app_address: '128'"},
        {"id above 32 bits", "silicon_id=0x100000000",
         "line 1: bad value for silicon_id: '0x100000000'"},
        {"two version bytes", "version=05 00", "line 1: bad value for version: '05 00'"},
        {"range without last row", "range0=5", "line 1: bad value for range0: '5'"},
        {"array 4 has no range", "range4=0,1", "line 1: unknown key 'range4'"},
        {"checksum type 2", "checksum_type=2", "line 1: bad value for checksum_type: '2'"},
        {"positive bus result", "bus_result=5", "line 1: bad value for bus_result: '5'"},
        {"unknown errno name", "bus_errno=EWHAT", "line 1: bad value for bus_errno: 'EWHAT'"},
        {"negative power cycle call", "power_cycle_after_call=-1",
         "line 1: bad value for power_cycle_after_call: '-1'"},
        {"kill call not a number", "kill_after_call=x",
         "line 1: bad value for kill_after_call: 'x'"},
        {"hold call not a number", "hold_after_call=x",
         "line 1: bad value for hold_after_call: 'x'"},
        {"hold file without a path", "hold_file=", "line 1: bad value for hold_file: ''"},
        {"a hold with nothing to wait for", "hold_after_call=3",
         "line 1: hold_after_call needs hold_file"},
        {"reference image missing", "reference_image=/var/none.hex",
         "line 1: bad value for reference_image: '/var/none.hex' (cannot read: No such file or "
         "directory)"},
        {"reference image without a path",
         "reference_image=", "line 1: bad value for reference_image: ''"},
    };
    for (const Case &c : cases) {
        backplane::Config config;
        backplane::Faults faults;
        std::string error;
        EXPECT_FALSE(backplane::ParseScenario(std::string("silicon_revision=9\n") + c.text, &config,
                                              &faults, &error))
            << c.name;
        // The extra first line shifts every line number by one.
        std::string expected = c.error;
        expected[5] = static_cast<char>(expected[5] + 1);
        EXPECT_EQ(error, expected) << c.name;
        EXPECT_EQ(config.silicon_revision, 3) << c.name << ": nothing applied";
    }
}

// The chip's state as text: the documented format, and everything a later
// process needs to carry on where this one stopped.
TEST(BackplaneState, SavedTextCarriesTheChipToAnotherModel) {
    // Prepares something in each part of the state: a stored row, an active application, two
    // buffered bytes and an unread response.
    Wake();
    Exchange(RowWriteFrame(1, 0x0105, Hex("AA BB")), 7);
    Exchange(SumFrame(0x36, Hex("01")), 7);
    Exchange(SumFrame(0x37, Hex("CC DD")), 7);
    // The row checksum's answer stays pending.
    ASSERT_EQ(Write(kBoot, SumFrame(0x3A, Hex("01 05 01"))), 10);
    const std::string text = backplane::SaveState();
    EXPECT_EQ(text, "program bootloader\n"
                    "modified 1\n"
                    "active_app 1\n"
                    "pending_row ccdd\n"
                    "response 010001009b63ff17\n"
                    "row 01 0105 aabb\n");

    // The text holds no configuration, so the receiving model gets the same Config through Reset
    // before the state is loaded.
    backplane::Reset(WideConfig());
    std::string error;
    ASSERT_TRUE(backplane::LoadState(text, &error)) << error;
    EXPECT_EQ(backplane::SaveState(), text);
    EXPECT_TRUE(backplane::BusLog().empty()) << "records stay with the process";
    EXPECT_TRUE(backplane::InBootloader());
    EXPECT_EQ(backplane::ActiveApp(), 1);
    // The first read after loading returns the answer to a request that was made before the state
    // was saved.
    EXPECT_EQ(Read(kBoot, 8), Hex("01 00 01 00 9B 63 FF 17"));
    Exchange(RowWriteFrame(1, 0x0106, Hex("EE")), 7);
    EXPECT_EQ(backplane::RowData(1, 0x0106), Hex("CC DD EE")) << "the row buffer came along";
    EXPECT_EQ(backplane::RowData(1, 0x0105), Hex("AA BB"));

    // By hand: any case, any blanks, keys left out keep a new chip's values.
    ASSERT_TRUE(backplane::LoadState("\n  row 03 00FF A0b1  \r\nprogram application\n", &error))
        << error;
    // Loading replaces the state and does not merge into it: rows 0x0105 and 0x0106 of array 1 are
    // gone, and the keys that were left out are back at the values of a new chip.
    EXPECT_EQ(backplane::SaveState(), "program application\n"
                                      "modified 0\n"
                                      "active_app -1\n"
                                      "pending_row -\n"
                                      "response -\n"
                                      "row 03 00ff a0b1\n");
    // A dash stands for no bytes. A row that was written empty is thus kept apart from a row that
    // was never written, which has no line at all.
    ASSERT_TRUE(backplane::LoadState("row 00 0000 -\n", &error)) << error;
    EXPECT_TRUE(backplane::RowWritten(0, 0));
    EXPECT_TRUE(backplane::RowData(0, 0).empty());

    ASSERT_TRUE(backplane::LoadState("", &error)) << error;
    EXPECT_EQ(backplane::SaveState(), "program application\n"
                                      "modified 0\n"
                                      "active_app -1\n"
                                      "pending_row -\n"
                                      "response -\n")
        << "an empty text is a chip as made";
}

// Each text is loaded over a chip that holds a row, and the saved state must be the same before
// and after, so a line that is accepted ahead of a bad one must not leave a trace.
TEST(BackplaneState, BadTextIsRefusedAndChangesNothing) {
    struct Case {
        const char *name;
        std::string text;
        std::string error;
    };
    // The long values are 578 digits, which is 289 bytes, one more than a row or the row buffer
    // may hold. An even count matters here, as an odd one would be refused for another reason.
    const Case cases[] = {
        {"unknown key", "colour red", "line 1: unknown key 'colour'"},
        {"unknown program", "program sleeping", "line 1: bad value for program: 'sleeping'"},
        {"modified neither 0 nor 1", "modified 2", "line 1: bad value for modified: '2'"},
        {"application above 255", "active_app 256", "line 1: bad value for active_app: '256'"},
        {"value missing", "\nresponse", "line 2: expected 'response VALUE'"},
        {"a word too many", "modified 1 1", "line 1: expected 'modified VALUE'"},
        {"key twice", "program bootloader\nprogram application", "line 2: program given twice"},
        {"odd count of digits", "response 01000", "line 1: bad value for response: '01000'"},
        {"row buffer above 288 bytes", "pending_row " + std::string(578, '0'),
         "line 1: bad value for pending_row: '" + std::string(578, '0') + "'"},
        {"row cut short", "row 00 0005 aab", "line 1: bad row '00 0005 aab'"},
        {"row of array 4", "row 04 0005 aa", "line 1: bad row '04 0005 aa'"},
        {"row number of three digits", "row 00 005 aa", "line 1: expected 'row AA RRRR BYTES'"},
        {"row without bytes field", "row 00 0005", "line 1: expected 'row AA RRRR BYTES'"},
        {"row above 288 bytes", "row 00 0005 " + std::string(578, 'a'),
         "line 1: bad row '00 0005 " + std::string(578, 'a') + "'"},
        {"row twice", "row 00 0005 aa\nrow 00 0005 bb", "line 2: row 00 0005 given twice"},
    };
    for (const Case &c : cases) {
        Wake();
        // Gives the chip a row and an unread-free, non-default state to lose. On a chip as made, a
        // refused load that cleared everything could pass unnoticed.
        Exchange(RowWriteFrame(0, 9, Hex("11")), 7);
        const std::string before = backplane::SaveState();
        std::string error;
        EXPECT_FALSE(backplane::LoadState(c.text, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(backplane::SaveState(), before) << c.name << ": nothing taken";
    }
}

// Rows of the reference image, and the same as text.
const char kReferenceText[] = "1E0950690300\n:0000010002AABB98\n:0000020001CC31\n";

// The same two rows as kReferenceText, built by hand, so the tests of the chip's behaviour do not
// depend on the image parser.
backplane::Config ReferenceConfig() {
    backplane::Config config;
    config.app_checksum_verdict = 7; // must not show while a reference image is set
    config.has_reference_image = true;
    config.reference_image = {{0, 1, Hex("AA BB")}, {0, 2, Hex("CC")}};
    return config;
}

// The application counts as whole when the chip was never changed, or when each row of the
// reference image is stored with exactly its bytes; extra rows do not matter. A whole application
// is started by an exit or a power cycle, otherwise the bootloader stays. Each case is run once
// with either ending.
TEST(BackplaneWhole, ExitPowerCycleAndAppChecksumFollowTheReferenceImage) {
    struct Case {
        const char *name;
        bool reference;
        std::vector<Bytes> requests; // sent in the bootloader before the checks
        bool whole;
        // Rows the reference image holds after its own, as an image that
        // programs a row twice does.
        std::vector<backplane::StoredRow> later_rows = {};
    };
    // Added behind the image's own rows, so row 1 of array 0 appears twice with different data.
    // The later entry decides: a chip holding DD is whole, one holding the earlier AA BB is not.
    const std::vector<backplane::StoredRow> rowOneAgain = {{0, 1, Hex("DD")}};
    // A chip as made is whole although its store is empty. Erasing a row that the image does not
    // even contain ends that: the chip now counts as modified, and the image's rows are missing. A
    // refused write does not count as a modification, so row 300 leaves the chip whole.
    const Case cases[] = {
        {"as made", true, {}, true},
        {"every row as in the image",
         true,
         {RowWriteFrame(0, 2, Hex("CC")), RowWriteFrame(0, 1, Hex("AA BB"))},
         true},
        {"a row more than the image",
         true,
         {RowWriteFrame(0, 1, Hex("AA BB")), RowWriteFrame(0, 2, Hex("CC")),
          RowWriteFrame(3, 9, Hex("EE"))},
         true},
        {"a row missing", true, {RowWriteFrame(0, 1, Hex("AA BB"))}, false},
        {"a byte differs",
         true,
         {RowWriteFrame(0, 1, Hex("AA BB")), RowWriteFrame(0, 2, Hex("CD"))},
         false},
        {"a row one byte longer",
         true,
         {RowWriteFrame(0, 1, Hex("AA BB 00")), RowWriteFrame(0, 2, Hex("CC"))},
         false},
        {"only an erase", true, {SumFrame(0x34, Hex("03 09 00"))}, false},
        {"written back after an erase",
         true,
         {RowWriteFrame(0, 1, Hex("AA BB")), RowWriteFrame(0, 2, Hex("CC")),
          SumFrame(0x34, Hex("00 02 00")), RowWriteFrame(0, 2, Hex("CC"))},
         true},
        {"a refused row write changes nothing", true, {RowWriteFrame(0, 300, Hex("EE"))}, true},
        {"no reference image, a row missing", false, {RowWriteFrame(0, 1, Hex("AA BB"))}, true},
        {"a row the image programs twice, as last programmed",
         true,
         {RowWriteFrame(0, 1, Hex("AA BB")), RowWriteFrame(0, 2, Hex("CC")),
          RowWriteFrame(0, 1, Hex("DD"))},
         true,
         rowOneAgain},
        {"a row the image programs twice, only its first data",
         true,
         {RowWriteFrame(0, 1, Hex("AA BB")), RowWriteFrame(0, 2, Hex("CC"))},
         false,
         rowOneAgain},
    };
    const Bytes enter = Hex("01 38 00 00 C7 FF 17");
    const Bytes exit = Hex("01 3B 01 00 00 C3 FF 17");
    for (const Case &c : cases) {
        backplane::Config config = c.reference ? ReferenceConfig() : backplane::Config();
        // The rows must be in the configuration before Wake, because Wake hands it to Reset.
        config.reference_image.insert(config.reference_image.end(), c.later_rows.begin(),
                                      c.later_rows.end());
        config.app_checksum_verdict = 7;
        // With a reference image the app checksum command answers 1 or 0 according to the
        // comparison. Without one it answers the configured verdict, here 7, a value that the
        // comparison cannot produce.
        uint8_t verdict = c.reference ? (c.whole ? 1 : 0) : 7;
        for (int power_cycle = 0; power_cycle < 2; ++power_cycle) {
            std::string name = std::string(c.name) + (power_cycle ? ", power cycle" : ", exit");
            Wake(config);
            for (const Bytes &request : c.requests)
                Exchange(request, 7);
            EXPECT_EQ(backplane::AppWhole(), c.whole) << name;
            EXPECT_EQ(Exchange(SumFrame(0x31, {}), 8)[4], verdict) << name;
            if (power_cycle) {
                // Leaves two things behind that a power cycle has to clear: two bytes in the row
                // buffer and a pending response. The checks after the restart look for both.
                Write(kBoot, SumFrame(0x37, Hex("11 22"))); // buffered, its answer left unread
                backplane::PowerCycle();
            } else {
                EXPECT_EQ(Write(kBoot, exit), 8) << name;
                EXPECT_EQ(backplane::ExitCount(), 1) << name;
            }
            // An exit with an application that is not whole ends up in the bootloader again,
            // although it was counted as an exit.
            EXPECT_EQ(backplane::InBootloader(), !c.whole) << name;
            if (c.whole) {
                EXPECT_EQ(Write(kApp, Hex("01 01")), 2) << name << ": the application runs";
                // The remaining checks talk to the bootloader, which no longer listens when the
                // application runs.
                continue;
            }
            errno = 0;
            EXPECT_EQ(Write(kApp, Hex("01 01")), -1) << name << ": no application";
            EXPECT_EQ(errno, ENXIO) << name;
            // Filler instead of an answer: the bootloader is there, but the response from before
            // the restart is gone.
            EXPECT_EQ(Read(kBoot, 7), Hex("FF FF FF FF FF FF FF")) << name << ": nothing pending";
            EXPECT_EQ(Exchange(enter, 15)[1], 0x00) << name << ": the bootloader answers";
            Exchange(RowWriteFrame(0, 7, Hex("33")), 7);
            // If the bytes 11 22 had survived the power cycle, the row would read 11 22 33.
            EXPECT_EQ(backplane::RowData(0, 7), Hex("33")) << name << ": row buffer empty";
        }
    }
}

// The power cycle comes after the nth call has been carried out, and its effect depends on the
// application: a whole one starts, otherwise the bootloader comes back without its pending
// response. Call number 0 switches the fault off.
TEST(BackplaneWhole, PowerCycleAfterTheNthCall) {
    struct Case {
        const char *name;
        bool reference;
        int call;
        bool in_bootloader_after;
    };
    // Calls: 1 wake-up, 2 row write, 3 its read, 4 a data chunk; then the checks.
    const Case cases[] = {
        {"after the wake-up", false, 1, false},
        {"after a read, whole application", false, 3, false},
        {"after a chunk, application not whole", true, 4, true},
        {"never", true, 0, true},
    };
    for (const Case &c : cases) {
        backplane::Reset(c.reference ? ReferenceConfig() : backplane::Config());
        backplane::Faults faults;
        faults.power_cycle_after_call = c.call;
        backplane::InjectFaults(faults);
        Write(kApp, Hex("01 01"));
        // After a power cycle on the wake-up the chip is back in its application, so the
        // bootloader calls are left out and one call is all that is counted.
        bool in_bootloader = c.call != 1;
        if (in_bootloader) {
            Exchange(RowWriteFrame(0, 5, Hex("AA")), 7);
            Write(kBoot, SumFrame(0x37, Hex("BB")));
        }
        // In the case with call 3 the chip has already left the bootloader when the chunk is
        // written. That call fails, but it is counted, so the total is still 4.
        EXPECT_EQ(backplane::BusCalls(), in_bootloader ? 4 : 1) << c.name;
        EXPECT_EQ(backplane::InBootloader(), c.in_bootloader_after) << c.name;
        if (c.in_bootloader_after) {
            Bytes after = Read(kBoot, 7);
            // The comparison is true when nothing was pending. With call 4 the chunk's answer was
            // lost in the restart; with call 0 it is still there, and the read must return
            // something other than filler.
            EXPECT_EQ(after == Hex("FF FF FF FF FF FF FF"), c.call != 0)
                << c.name << ": a restart loses the pending response";
        }
    }
}

// A row is a colon and hex pairs: array, row and size high byte first, data, checksum.
// ":0000010002AABB98" is array 0, row 1, two bytes. The order differs from bus frames, which send
// row and length low byte first. The checksum negates the low byte of the sum: 0x168 gives 0x98.
TEST(BackplaneImage, ParsesRowsAndRefusesMalformedImages) {
    std::vector<backplane::StoredRow> rows;
    std::string error;
    ASSERT_TRUE(
        backplane::ParseImage(std::string(kReferenceText) + "\r\n\t:0200030000FB", &rows, &error))
        << error;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].array, 0);
    EXPECT_EQ(rows[0].row, 1);
    EXPECT_EQ(rows[0].data, Hex("AA BB"));
    EXPECT_EQ(rows[1].row, 2);
    EXPECT_EQ(rows[1].data, Hex("CC"));
    EXPECT_EQ(rows[2].array, 2);
    EXPECT_EQ(rows[2].row, 3);
    EXPECT_TRUE(rows[2].data.empty());
    ASSERT_TRUE(backplane::ParseImage("1e09506903\n:0000010002aabb98", &rows, &error)) << error;
    // The vector held three rows before this call, so a size of 1 also shows that a successful
    // parse replaces the contents.
    EXPECT_EQ(rows.size(), 1u) << "a 10-digit header, lower case";

    // 289 data bytes of 0x01 with a right size field and checksum.
    std::string long_row = ":0000010121" + [] {
        std::string pairs;
        for (int i = 0; i < 289; ++i)
            pairs += "01";
        return pairs;
    }() + "BC";
    struct Case {
        const char *name;
        std::string text;
        const char *error;
    };
    // The header is token 1, so the first row is reported as token 2. In the case with size 3 the
    // checksum is adjusted to 97, which makes the size the only mismatch.
    const Case cases[] = {
        {"empty", " \n", "no header"},
        {"short header", "1E0950\n", "token 1: header '1E0950' is not 10 or 12 hexadecimal digits"},
        {"header not hex", "1E095069030X",
         "token 1: header '1E095069030X' is not 10 or 12 "
         "hexadecimal digits"},
        {"wrong checksum", "1E0950690300 :0000010002AABB99", "token 2: row checksum wrong"},
        {"size above its bytes", "1E0950690300 :0000010003AABB97",
         "token 2: size 3 but 2 data bytes"},
        {"no colon", "1E0950690300 0000010002AABB98",
         "token 2: not a row (':' and hexadecimal pairs, at least 6 bytes)"},
        {"too short", "1E0950690300 :000001",
         "token 2: not a row (':' and hexadecimal pairs, at least 6 bytes)"},
        {"not hex", "1E0950690300 :0000010002AABG98",
         "token 2: not a row (':' and hexadecimal pairs, at least 6 bytes)"},
        {"half a pair", "1E0950690300 :0000010002AABB9",
         "token 2: not a row (':' and hexadecimal pairs, at least 6 bytes)"},
        {"289 data bytes", "1E0950690300\n" + long_row, "token 2: more than 288 data bytes"},
    };
    for (const Case &c : cases) {
        // A marker row, so that a refused parse that cleared or filled the vector would be
        // noticed.
        rows = {{1, 1, {}}};
        EXPECT_FALSE(backplane::ParseImage(c.text, &rows, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(rows.size(), 1u) << c.name << ": rows untouched";
    }
}

// The image is read while the scenario is parsed, so the file has to be written and closed before
// the call. The second half checks that a parser error inside the file reaches the scenario's
// message.
TEST(BackplaneScenario, ReferenceImageKeyReadsTheFile) {
    const char *path = "/var/reference.hex";
    FILE *file = fopen(path, "w");
    ASSERT_NE(file, nullptr);
    fputs(kReferenceText, file);
    // Closing flushes the buffered text; until then the parser could find an empty file.
    fclose(file);
    backplane::Config config;
    backplane::Faults faults;
    std::string error;
    ASSERT_TRUE(backplane::ParseScenario("reference_image = /var/reference.hex\n", &config, &faults,
                                         &error))
        << error;
    ASSERT_TRUE(config.has_reference_image);
    ASSERT_EQ(config.reference_image.size(), 2u);
    EXPECT_EQ(config.reference_image[0].data, Hex("AA BB"));
    EXPECT_EQ(config.reference_image[1].row, 2);

    file = fopen(path, "w");
    ASSERT_NE(file, nullptr);
    fputs("1E0950690300\n:0000010002AABB99\n", file);
    fclose(file);
    // A fresh Config clears the flag that the first parse set, so the check that it is false says
    // something about the second parse.
    config = backplane::Config();
    EXPECT_FALSE(
        backplane::ParseScenario("reference_image=/var/reference.hex", &config, &faults, &error));
    EXPECT_EQ(error, "line 1: bad value for reference_image: '/var/reference.hex' (token 2: row "
                     "checksum wrong)");
    // The flag must stay off after a refusal, since it alone makes the chip compare itself with an
    // image.
    EXPECT_FALSE(config.has_reference_image);
    remove(path);
}

// ---------------------------------------------------------------------------
// Several backplanes on one bus.

constexpr uint8_t kSecondApp = 0x51;
// The enter request as raw bytes, for calls that are expected to fail and therefore cannot go
// through Exchange. Its answer is eight data bytes and seven of framing.
const Bytes kEnter = Hex("01 38 00 00 C7 FF 17");
constexpr int32_t kEnterResponse = 15;

// Two chips on one bus: their applications differ in address, but both bootloaders answer at
// kBoot. Passing the default id 0x1E095069 makes the chips identical apart from the application
// address.
std::vector<backplane::Config> TwoChips(uint32_t second_silicon_id) {
    backplane::Config first;
    backplane::Config second;
    second.app_address = kSecondApp;
    second.silicon_id = second_silicon_id;
    return {first, second};
}

// Wakes the second chip alone and checks that the first goes on as before. Functions that take a
// chip number count in the order of the configurations, so chip 1 is the one at 0x51.
TEST(SeveralBackplanes, EachApplicationAnswersAtItsOwnAddressAndOneBootloaderAtEight) {
    backplane::Reset(TwoChips(0x1E095069));
    ASSERT_EQ(backplane::Chips(), 2);
    Bytes one(1);
    // BusRead is called directly here and below because Read expects the full count, while some of
    // these reads have to fail.
    EXPECT_EQ(backplane::BusRead(kSecondApp, one.data(), 1), 1) << "a read at the application";
    EXPECT_EQ(backplane::BusWrite(kBoot, kEnter.data(), 7), -1) << "no bootloader runs";
    EXPECT_EQ(errno, ENXIO);

    ASSERT_EQ(Write(kSecondApp, Hex("01 01")), 2);
    EXPECT_FALSE(backplane::InBootloader(0));
    EXPECT_TRUE(backplane::InBootloader(1));
    EXPECT_EQ(backplane::BusRead(kSecondApp, one.data(), 1), -1) << "its application stopped";
    EXPECT_EQ(Read(kApp, 1), Hex("FF")) << "the other application still answers";
    EXPECT_EQ(Exchange(kEnter, kEnterResponse),
              Hex("01 00 08 00 69 50 09 1E 03 05 00 01 0E FF 17"));
    EXPECT_EQ(backplane::Requests(0).size(), 0u);
    EXPECT_EQ(backplane::Requests(1).size(), 1u);
    // One listener at the bootloader address means that its write and read were ordinary
    // transfers.
    EXPECT_EQ(backplane::Collisions(), 0);
}

// Open drain: both bootloaders act on every write, and a read returns the
// AND of both answers, which is a well-formed frame only when they agree.
TEST(SeveralBackplanes, TwoListeningBootloadersCollideOnEveryTransfer) {
    struct Case {
        const char *name;
        uint32_t second_silicon_id;
        bool same_answer;
    };
    // With id 0 the second chip's checksum is FFEE against the first one's FF0E. The AND keeps the
    // zero id bytes but yields FF0E, which does not fit them, so the combined frame is broken.
    static const Case cases[] = {
        {"identical chips", 0x1E095069, true},
        {"another silicon id", 0x00000000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // What each chip answers on a bus of its own.
        std::vector<Bytes> alone;
        // Taken from single-chip runs first, because on the shared bus the separate answers can no
        // longer be seen.
        for (const backplane::Config &chip : TwoChips(c.second_silicon_id)) {
            backplane::Reset(chip);
            ASSERT_EQ(Write(chip.app_address, Hex("01 01")), 2);
            alone.push_back(Exchange(kEnter, kEnterResponse));
        }
        EXPECT_EQ(alone[0] == alone[1], c.same_answer);

        backplane::Reset(TwoChips(c.second_silicon_id));
        ASSERT_EQ(Write(kApp, Hex("01 01")), 2);
        // The second wake-up still goes to an address of its own, so neither wake-up counts as a
        // collision.
        ASSERT_EQ(Write(kSecondApp, Hex("01 01")), 2);
        Bytes answer = Exchange(kEnter, kEnterResponse);
        for (size_t i = 0; i < answer.size(); ++i)
            EXPECT_EQ(answer[i], alone[0][i] & alone[1][i]) << "byte " << i;
        EXPECT_EQ(backplane::Collisions(), 2) << "the write and the read";
        EXPECT_EQ(backplane::Requests(0).size(), 1u);
        EXPECT_EQ(backplane::Requests(1).size(), 1u);
        ASSERT_FALSE(backplane::BusLog().empty());
        EXPECT_EQ(backplane::BusLog().back().listeners, 2);
        // The exit reaches both: each whole application starts again.
        EXPECT_EQ(Write(kBoot, Hex("01 3B 01 00 00 C3 FF 17")), 8);
        EXPECT_FALSE(backplane::InBootloader(0));
        EXPECT_FALSE(backplane::InBootloader(1));
    }
}

// After the wake-up the application stops at once, but the bootloader
// answers only once the bus clock has passed its start delay.
TEST(SeveralBackplanes, ABootloaderStartsAfterItsDelay) {
    backplane::Config config;
    // The delay is in microseconds, the unit of the bus clock: woken at 1000000, the bootloader
    // answers from 1400000 on. One microsecond earlier it does not, and at the exact moment it
    // does.
    config.bootloader_start_us = 400000;
    backplane::Reset(config);
    backplane::SetBusTime(1000000);
    ASSERT_EQ(Write(kApp, Hex("01 01")), 2);
    EXPECT_TRUE(backplane::BootloaderStarting());
    Bytes one(1);
    // During the delay neither address answers, as the application has stopped and the bootloader
    // has not started.
    EXPECT_EQ(backplane::BusRead(kApp, one.data(), 1), -1);
    EXPECT_EQ(backplane::BusWrite(kBoot, kEnter.data(), 7), -1);
    EXPECT_EQ(errno, ENXIO);
    backplane::SetBusTime(1399999);
    EXPECT_EQ(backplane::BusWrite(kBoot, kEnter.data(), 7), -1);
    backplane::SetBusTime(1400000);
    EXPECT_EQ(Exchange(kEnter, kEnterResponse).front(), 0x01);
    EXPECT_FALSE(backplane::BootloaderStarting());
}

// After the exit hands over, an application may take a while to answer,
// or never answer at all (a new firmware that does not start); the state
// file carries the moment across processes.
TEST(SeveralBackplanes, AnApplicationStartsAfterItsDelayOrNever) {
    const Bytes exitRequest = Hex("01 3B 01 00 00 C3 FF 17");
    struct Case {
        const char *name;
        const char *scenario;
        int64_t answersAt; // bus time from which a read at the application answers; -1 never
        const char *saved; // the state line while it does not answer yet
    };
    static const Case cases[] = {
        {"at once", "", 2000000, nullptr},
        {"after 300 ms", "app_start_ms=300\n", 2300000, "app_starting_until 2300000"},
        {"never", "app_start_ms=never\n", -1, "app_starting_until never"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backplane::Config config;
        backplane::Faults faults;
        std::string error;
        ASSERT_TRUE(backplane::ParseScenario(c.scenario, &config, &faults, &error)) << error;
        backplane::Reset(config);
        backplane::SetBusTime(1000000);
        ASSERT_EQ(Write(kApp, Hex("01 01")), 2);
        backplane::SetBusTime(2000000);
        ASSERT_EQ(backplane::BusWrite(kBoot, exitRequest.data(), 8), 8);
        EXPECT_FALSE(backplane::InBootloader());
        std::string state = backplane::SaveState();
        // Without a delay the plain key is searched for, and it must be absent. With one, the
        // whole line including its time must be there.
        EXPECT_EQ(state.find(c.saved != nullptr ? c.saved : "app_starting_until") !=
                      std::string::npos,
                  c.saved != nullptr)
            << state;
        // Another process goes on from the saved chip.
        backplane::Reset(config);
        ASSERT_TRUE(backplane::LoadState(state, &error)) << error;
        Bytes one(1);
        // The moment of the exit, one microsecond before the start, the start itself, and a time
        // long after it that an application set to never must not answer at either.
        for (int64_t at : {2000000, 2299999, 2300000, 60000000}) {
            backplane::SetBusTime(at);
            bool answers = c.answersAt >= 0 && at >= c.answersAt;
            EXPECT_EQ(backplane::BusRead(kApp, one.data(), 1), answers ? 1 : -1) << at;
        }
        // The clock still stands at the last time of the loop, so each application that is ever
        // going to start has started by now.
        EXPECT_EQ(backplane::BusWrite(kApp, Hex("01 01").data(), 2), c.answersAt >= 0 ? 2 : -1)
            << "the wake-up reaches only an application that answers";
    }
    backplane::Config config;
    backplane::Faults faults;
    std::string error;
    EXPECT_FALSE(backplane::ParseScenario("app_start_ms=60001\n", &config, &faults, &error));
    EXPECT_FALSE(backplane::ParseScenario("app_start_ms=sometimes\n", &config, &faults, &error));
}

// With several chips, a line "backplane 0x51" opens a section and the keys after it belong to that
// chip. A chip without a section is loaded as made, as 0x50 is here. A single chip is saved
// without such a line.
TEST(SeveralBackplanes, StateKeepsEveryChipUnderItsAddress) {
    backplane::Reset(TwoChips(0x1E095069));
    std::string error;
    ASSERT_TRUE(backplane::LoadState("backplane 0x51\nprogram bootloader\nrow 00 0001 aabb\n"
                                     "starting_until 77\n",
                                     &error))
        << error;
    EXPECT_FALSE(backplane::InBootloader(0));
    EXPECT_TRUE(backplane::InBootloader(1));
    // The arguments are array 0, row 1 and chip 1.
    EXPECT_EQ(backplane::RowData(0, 1, 1), Hex("AA BB"));
    std::string saved = backplane::SaveState();
    EXPECT_EQ(saved, "backplane 0x50\nprogram application\nmodified 0\nactive_app -1\n"
                     "pending_row -\nresponse -\n"
                     "backplane 0x51\nprogram bootloader\nmodified 0\nactive_app -1\n"
                     "pending_row -\nresponse -\nstarting_until 77\nrow 00 0001 aabb\n");
    backplane::Reset(TwoChips(0x1E095069));
    ASSERT_TRUE(backplane::LoadState(saved, &error)) << error;
    EXPECT_EQ(backplane::SaveState(), saved);

    // A section must name a chip that is on the bus, and the address needs its 0x form. A key may
    // appear again in another section, as in the saved text above, but not twice in the same one.
    static const char *const bad[] = {"backplane 0x52\nprogram bootloader\n", "backplane 51\n",
                                      "backplane 0x51\nprogram x\n",
                                      "backplane 0x51\nmodified 1\nmodified 1\n"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(backplane::LoadState(text, &error));
        EXPECT_EQ(backplane::SaveState(), saved) << "a refused text changes nothing";
    }
}

// Keys before the first backplane line set up the chip already in the vector, which is why it
// starts with one element. Each backplane line appends a chip, and the keys after it apply to that
// one. Faults such as bus_call are shared by the whole bus.
TEST(SeveralBackplanes, ScenarioDeclaresEachBackplaneAndItsChip) {
    std::vector<backplane::Config> chips(1);
    backplane::Faults faults;
    std::string error;
    ASSERT_TRUE(backplane::ParseBusScenario("silicon_revision=4\nbus_call=3\n"
                                            "backplane=0x51\nsilicon_id=0x11223344\n"
                                            "bootloader_start_ms=250\nbus_name=/dev/i2c3\n"
                                            "backplane=0x52\n",
                                            &chips, &faults, &error))
        << error;
    ASSERT_EQ(chips.size(), 3u);
    EXPECT_EQ(chips[0].silicon_revision, 4);
    EXPECT_EQ(chips[1].app_address, 0x51);
    EXPECT_EQ(chips[1].silicon_id, 0x11223344u);
    EXPECT_EQ(chips[1].silicon_revision, 3) << "a new chip starts as made";
    // Given in milliseconds and stored in microseconds: 250 becomes 250000.
    EXPECT_EQ(chips[1].bootloader_start_us, 250000);
    EXPECT_EQ(chips[2].app_address, 0x52);
    EXPECT_EQ(faults.bus_call, 3);
    // bus_name after a backplane line is that backplane's; the others stay
    // on the first chip's bus.
    EXPECT_EQ(chips[0].bus_name, "/dev/i2c5");
    EXPECT_EQ(chips[1].bus_name, "/dev/i2c3");
    EXPECT_EQ(chips[2].bus_name, "/dev/i2c5");

    struct Bad {
        const char *text;
        const char *error;
    };
    // The address check looks at the finished set of chips, so its message has no line number: in
    // the second case the clash arises from the later app_address key. In the third, 0x50 on
    // /dev/i2c7 is no clash, but the two chips on /dev/i2c3 are.
    static const Bad bad[] = {
        {"backplane=0x50\n", "two backplanes have their application at 0x50 on /dev/i2c5"},
        {"backplane=0x51\napp_address=0x50\n",
         "two backplanes have their application at 0x50 on /dev/i2c5"},
        {"bus_name=/dev/i2c7\nbackplane=0x50\nbus_name=/dev/i2c3\nbackplane=0x50\n"
         "bus_name=/dev/i2c3\n",
         "two backplanes have their application at 0x50 on /dev/i2c3"},
        {"backplane=0x80\n", "line 1: bad value for backplane: '0x80'"},
        {"bootloader_start_ms=60001\n", "line 1: bad value for bootloader_start_ms: '60001'"},
    };
    for (const Bad &b : bad) {
        std::vector<backplane::Config> untouched(1);
        EXPECT_FALSE(backplane::ParseBusScenario(b.text, &untouched, &faults, &error)) << b.text;
        EXPECT_EQ(error, b.error);
        // A refused scenario leaves the caller's vector at its one chip, even when the text had
        // valid backplane lines.
        EXPECT_EQ(untouched.size(), 1u);
    }
    backplane::Config one;
    // ParseScenario fills a single Config, so a text that declares a further chip is refused as a
    // whole instead of losing it silently.
    EXPECT_FALSE(backplane::ParseScenario("backplane=0x51\n", &one, &faults, &error));
    EXPECT_EQ(error, "the scenario declares several backplanes");
}

} // namespace
