// Checksums, request builders, the response frame check and the response
// parsers against the protocol's worked examples.
#include "bootloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes &bytes) {
    std::string out;
    char pair[4];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof pair, "%02X ", b);
        out += pair;
    }
    return out;
}

// Restores the process-wide checksum type around every test.
class Vectors : public testing::Test {
  protected:
    void TearDown() override { SelectChecksum(CHECKSUM_SUM); }
};

struct ChecksumCase {
    const char *name;
    Bytes bytes;
    uint16_t sum;
    uint16_t crc;
};

static const ChecksumCase kChecksumCases[] = {
    {"enter bootloader", {0x01, 0x38, 0x00, 0x00}, 0xFFC7, 0x09A0},
    {"exit bootloader", {0x01, 0x3B, 0x01, 0x00, 0x00}, 0xFFC3, 0x0812},
    {"check string 123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xFE23, 0x6E90},
    {"bytes are unsigned", {0xFF, 0x80, 0x7F}, 0xFE02, 0x8307},
    {"no bytes", {}, 0x0000, 0x0000},
};

TEST_F(Vectors, PacketChecksumWorkedExamples) {
    for (const ChecksumCase &c : kChecksumCases) {
        SCOPED_TRACE(c.name);
        SelectChecksum(CHECKSUM_SUM);
        EXPECT_EQ(PacketChecksum(c.bytes.data(), c.bytes.size()), c.sum);
        SelectChecksum(CHECKSUM_CRC16);
        EXPECT_EQ(PacketChecksum(c.bytes.data(), c.bytes.size()), c.crc);
    }
}

TEST_F(Vectors, EveryTypeButOneSelectsTheSummation) {
    static const int32_t kTypes[] = {0, 2, 255, -1};
    const uint8_t enter[] = {0x01, 0x38, 0x00, 0x00};
    for (int32_t type : kTypes) {
        SCOPED_TRACE(type);
        SelectChecksum(type);
        EXPECT_EQ(ChecksumType, type);
        EXPECT_EQ(PacketChecksum(enter, sizeof enter), 0xFFC7);
    }
}

struct BuilderCase {
    const char *name;
    int32_t checksumType;
    std::function<int32_t(uint8_t *, int32_t *, int32_t *)> build;
    Bytes request;
    int32_t responseLength;
};

const uint8_t kAABB[] = {0xAA, 0xBB};
const uint8_t kAABBCC[] = {0xAA, 0xBB, 0xCC};

static const BuilderCase kBuilderCases[] = {
    {"enter", CHECKSUM_SUM, BuildEnterRequest, {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17}, 15},
    {"row range array 0",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) { return BuildRowRangeRequest(0, q, ql, rl); },
     {0x01, 0x32, 0x01, 0x00, 0x00, 0xCC, 0xFF, 0x17},
     11},
    {"row erase array 0 row 5",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) { return BuildRowEraseRequest(0, 5, q, ql, rl); },
     {0x01, 0x34, 0x03, 0x00, 0x00, 0x05, 0x00, 0xC3, 0xFF, 0x17},
     7},
    {"row checksum array 0 row 5",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) { return BuildRowChecksumRequest(0, 5, q, ql, rl); },
     {0x01, 0x3A, 0x03, 0x00, 0x00, 0x05, 0x00, 0xBD, 0xFF, 0x17},
     8},
    {"data chunk AA BB CC",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) {
         return BuildDataChunkRequest(kAABBCC, 3, q, ql, rl);
     },
     {0x01, 0x37, 0x03, 0x00, 0xAA, 0xBB, 0xCC, 0x94, 0xFD, 0x17},
     7},
    {"row write array 1 row 0105 AA BB",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) {
         return BuildRowWriteRequest(1, 0x0105, kAABB, 2, q, ql, rl);
     },
     {0x01, 0x39, 0x05, 0x00, 0x01, 0x05, 0x01, 0xAA, 0xBB, 0x55, 0xFE, 0x17},
     7},
    {"app checksum",
     CHECKSUM_SUM,
     BuildAppChecksumRequest,
     {0x01, 0x31, 0x00, 0x00, 0xCE, 0xFF, 0x17},
     8},
    {"app status 1",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) { return BuildAppStatusRequest(1, q, ql, rl); },
     {0x01, 0x33, 0x01, 0x00, 0x01, 0xCA, 0xFF, 0x17},
     9},
    {"active app 1",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) { return BuildActiveAppRequest(1, q, ql, rl); },
     {0x01, 0x36, 0x01, 0x00, 0x01, 0xC7, 0xFF, 0x17},
     7},
    {"bare", CHECKSUM_SUM, BuildBareRequest, {0x01, 0x35, 0x00, 0x00, 0xCA, 0xFF, 0x17}, 7},
    {"exit 0",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) { return BuildExitRequest(0, q, ql, rl); },
     {0x01, 0x3B, 0x01, 0x00, 0x00, 0xC3, 0xFF, 0x17},
     7},
    {"data chunk without data",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) {
         return BuildDataChunkRequest(kAABB, 0, q, ql, rl);
     },
     {0x01, 0x37, 0x00, 0x00, 0xC8, 0xFF, 0x17},
     7},
    {"row number 0100 goes low byte first",
     CHECKSUM_SUM,
     [](uint8_t *q, int32_t *ql, int32_t *rl) {
         return BuildRowChecksumRequest(0, 0x0100, q, ql, rl);
     },
     {0x01, 0x3A, 0x03, 0x00, 0x00, 0x00, 0x01, 0xC1, 0xFF, 0x17},
     8},
    {"row write with CRC",
     CHECKSUM_CRC16,
     [](uint8_t *q, int32_t *ql, int32_t *rl) {
         return BuildRowWriteRequest(1, 0x0105, kAABB, 2, q, ql, rl);
     },
     {0x01, 0x39, 0x05, 0x00, 0x01, 0x05, 0x01, 0xAA, 0xBB, 0x2B, 0x2A, 0x17},
     7},
    {"enter with CRC",
     CHECKSUM_CRC16,
     BuildEnterRequest,
     {0x01, 0x38, 0x00, 0x00, 0xA0, 0x09, 0x17},
     15},
    {"exit with CRC",
     CHECKSUM_CRC16,
     [](uint8_t *q, int32_t *ql, int32_t *rl) { return BuildExitRequest(0, q, ql, rl); },
     {0x01, 0x3B, 0x01, 0x00, 0x00, 0x12, 0x08, 0x17},
     7},
};

TEST_F(Vectors, BuildersWriteTheExampleRequests) {
    for (const BuilderCase &c : kBuilderCases) {
        SCOPED_TRACE(c.name);
        SelectChecksum(c.checksumType);
        // Bytes past the request must stay untouched.
        uint8_t request[PACKET_BUFFER_SIZE];
        memset(request, 0xEE, sizeof request);
        int32_t requestLength = -1;
        int32_t responseLength = -1;
        EXPECT_EQ(c.build(request, &requestLength, &responseLength), RESULT_OK);
        ASSERT_EQ(requestLength, static_cast<int32_t>(c.request.size()));
        EXPECT_EQ(Hex(Bytes(request, request + requestLength)), Hex(c.request));
        EXPECT_EQ(request[requestLength], 0xEE);
        EXPECT_EQ(responseLength, c.responseLength);
    }
}

// The largest requests FlashRow builds over a 64-byte link.
TEST_F(Vectors, FiftyThreeDataBytesFitTheFlasherLink) {
    uint8_t data[53];
    for (int i = 0; i < 53; ++i)
        data[i] = static_cast<uint8_t>(i);
    struct SizeCase {
        const char *name;
        bool rowWrite;
        uint16_t k;
        int32_t length;
        uint8_t lengthLow;
        int32_t dataOffset;
    };
    static const SizeCase kCases[] = {
        {"row write, 53 bytes", true, 53, 63, 0x38, 7},
        {"data chunk, 53 bytes", false, 53, 60, 53, 4},
        {"row write, no data", true, 0, 10, 3, 7},
    };
    for (const SizeCase &c : kCases) {
        SCOPED_TRACE(c.name);
        uint8_t request[PACKET_BUFFER_SIZE];
        int32_t requestLength = 0;
        int32_t responseLength = 0;
        if (c.rowWrite)
            BuildRowWriteRequest(2, 0x0304, data, c.k, request, &requestLength, &responseLength);
        else
            BuildDataChunkRequest(data, c.k, request, &requestLength, &responseLength);
        ASSERT_EQ(requestLength, c.length);
        EXPECT_EQ(request[2], c.lengthLow);
        EXPECT_EQ(request[3], 0);
        EXPECT_EQ(Bytes(request + c.dataOffset, request + c.dataOffset + c.k),
                  Bytes(data, data + c.k));
        EXPECT_EQ(request[requestLength - 1], PACKET_END_BYTE);
    }
}

struct FrameCase {
    const char *name;
    Bytes response;
    int32_t received; // -1: the size of response
    int32_t n;
    int32_t result;
    uint8_t status; // status out afterwards, preset to 0xA5
};

static const FrameCase kFrameCases[] = {
    {"data-less response passes", {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17}, -1, 0, 0, 0x00},
    {"checksum bytes are not examined", {0x01, 0x00, 0x00, 0x00, 0x12, 0x34, 0x17}, -1, 0, 0, 0x00},
    {"status before start byte", {0x00, 0x05, 0x00, 0x00, 0xFF, 0xFF, 0x17}, -1, 0, 0x4005, 0x05},
    {"status FF", {0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x17}, -1, 0, 0x40FF, 0xFF},
    {"wrong length before status", {0x01, 0x05, 0x00, 0x00, 0xFF, 0xFF, 0x17}, 6, 0, 3, 0xA5},
    {"too long", {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17, 0x00}, -1, 0, 3, 0xA5},
    {"bad start byte", {0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17}, -1, 0, 4, 0xA5},
    {"low length byte not n", {0x01, 0x00, 0x02, 0x00, 0xAA, 0xFF, 0xFF, 0x17}, -1, 1, 4, 0xA5},
    {"length high byte 1", {0x01, 0x00, 0x01, 0x01, 0xAA, 0xFF, 0xFF, 0x17}, -1, 1, 4, 0xA5},
    {"bad end byte", {0x01, 0x00, 0x01, 0x00, 0xAA, 0xFF, 0xFF, 0x18}, -1, 1, 4, 0xA5},
    {"one data byte", {0x01, 0x00, 0x01, 0x00, 0xAA, 0x00, 0x00, 0x17}, -1, 1, 0, 0x00},
    {"negative n", {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17}, 0, -7, 3, 0xA5},
};

TEST_F(Vectors, CheckResponseFrameTestsInOrder) {
    for (const FrameCase &c : kFrameCases) {
        SCOPED_TRACE(c.name);
        uint8_t status = 0xA5;
        const int32_t received =
            c.received < 0 ? static_cast<int32_t>(c.response.size()) : c.received;
        EXPECT_EQ(CheckResponseFrame(c.response.data(), received, c.n, &status), c.result);
        EXPECT_EQ(status, c.status);
    }
}

// The frame alone, whatever the status byte, and with its checksum under the
// type in force: a packet that passes the response checks can still carry a
// checksum that no bootloader of that type would send.
TEST_F(Vectors, CheckPacketFrameWithAndWithoutItsChecksum) {
    struct Case {
        const char *name;
        Bytes packet;
        int32_t n;
        int32_t type;
        int32_t withChecksum;
        int32_t withoutChecksum;
    };
    static const Case cases[] = {
        {"summation frame", {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17}, 0, CHECKSUM_SUM, 0, 0},
        {"CRC frame", {0x01, 0x38, 0x00, 0x00, 0xA0, 0x09, 0x17}, 0, CHECKSUM_CRC16, 0, 0},
        {"CRC frame under the summation",
         {0x01, 0x38, 0x00, 0x00, 0xA0, 0x09, 0x17},
         0,
         CHECKSUM_SUM,
         4,
         0},
        {"summation frame under the CRC",
         {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17},
         0,
         CHECKSUM_CRC16,
         4,
         0},
        {"status byte plays no part",
         {0x01, 0x05, 0x00, 0x00, 0xFA, 0xFF, 0x17},
         0,
         CHECKSUM_SUM,
         0,
         0},
        {"checksum off by one", {0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x17}, 0, CHECKSUM_SUM, 4, 0},
        {"enter answer, checksum bytes swapped",
         {0x01, 0x00, 0x08, 0x00, 0x69, 0x50, 0x09, 0x1E, 0x03, 0x05, 0x00, 0x01, 0xFF, 0x0E, 0x17},
         8,
         CHECKSUM_SUM,
         4,
         0},
        {"enter answer",
         {0x01, 0x00, 0x08, 0x00, 0x69, 0x50, 0x09, 0x1E, 0x03, 0x05, 0x00, 0x01, 0x0E, 0xFF, 0x17},
         8,
         CHECKSUM_SUM,
         0,
         0},
        {"bad start byte", {0x02, 0x38, 0x00, 0x00, 0xC6, 0xFF, 0x17}, 0, CHECKSUM_SUM, 4, 4},
        {"length not n", {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17}, 1, CHECKSUM_SUM, 4, 4},
        {"length high byte 1", {0x01, 0x00, 0x00, 0x01, 0xFE, 0xFF, 0x17}, 0, CHECKSUM_SUM, 4, 4},
        {"bad end byte", {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x18}, 0, CHECKSUM_SUM, 4, 4},
        {"negative n", {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17}, -1, CHECKSUM_SUM, 4, 4},
        {"n beyond the length byte",
         {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17},
         256,
         CHECKSUM_SUM,
         4,
         4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SelectChecksum(c.type);
        EXPECT_EQ(CheckPacketFrame(c.packet.data(), c.n, true), c.withChecksum);
        EXPECT_EQ(CheckPacketFrame(c.packet.data(), c.n, false), c.withoutChecksum);
    }
    SelectChecksum(CHECKSUM_SUM);
}

// The value CompareRowChecksum is given for an image row: its checksum plus
// both bytes of its number and size, modulo 256.
TEST_F(Vectors, ExpectedRowChecksumOfImageRows) {
    struct Case {
        const char *name;
        uint8_t arrayId;
        uint16_t rowNumber;
        uint16_t size;
        uint8_t rowChecksum;
        uint8_t expected;
    };
    static const Case cases[] = {
        {"the format's example row", 0x01, 0x0005, 0x0002, 0x93, 0x9B},
        {"high bytes of number and size", 0x03, 0x0105, 0x0120, 0xF0, 0x1A},
        {"all zero", 0x00, 0x0000, 0x0000, 0x00, 0x00},
        {"everything at its largest", 0xFF, 0xFFFF, 0xFFFF, 0xFF, 0xFA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExpectedRowChecksum(c.arrayId, c.rowNumber, c.size, c.rowChecksum), c.expected);
    }
}

// Every parser's outputs, flattened; preset to a marker so that unwritten
// outputs show.
enum class Parser { Empty, AppChecksum, RowRange, AppStatus, Enter, RowChecksum };

constexpr uint32_t kUnset = 0xA5A5A5A5;

struct ParserCase {
    const char *name;
    Parser parser;
    Bytes response;
    int32_t received; // -1: the size of response
    int32_t result;
    std::vector<uint32_t> outputs; // on result 0; otherwise all kUnset
    uint8_t status;                // 0xA5 when not written
};

static const Bytes kEnterExample = {0x01, 0x00, 0x08, 0x00, 0x69, 0x50, 0x09, 0x1E,
                                    0x03, 0x05, 0x00, 0x01, 0x0E, 0xFF, 0x17};
static const Bytes kEnterZeroChecksum = {0x01, 0x00, 0x08, 0x00, 0x69, 0x50, 0x09, 0x1E,
                                         0x03, 0x05, 0x00, 0x01, 0x00, 0x00, 0x17};
static const Bytes kRowRangeExample = {0x01, 0x00, 0x04, 0x00, 0x10, 0x00,
                                       0xFF, 0x00, 0xEC, 0xFE, 0x17};
static const Bytes kRowRangeBadEnd = {0x01, 0x00, 0x04, 0x00, 0x10, 0x00,
                                      0xFF, 0x00, 0xEC, 0xFE, 0x18};

static const ParserCase kParserCases[] = {
    {"enter example", Parser::Enter, kEnterExample, -1, 0, {0x1E095069, 3, 0x010005}, 0},
    {"enter, checksum bytes zero",
     Parser::Enter,
     kEnterZeroChecksum,
     -1,
     0,
     {0x1E095069, 3, 0x010005},
     0},
    {"enter, count one short", Parser::Enter, kEnterExample, 14, 3, {}, 0xA5},
    {"enter, status 3",
     Parser::Enter,
     {0x01, 0x03, 0x08, 0x00, 0x69, 0x50, 0x09, 0x1E, 0x03, 0x05, 0x00, 0x01, 0x0E, 0xFF, 0x17},
     -1,
     0x4003,
     {},
     0x03},
    {"row range example", Parser::RowRange, kRowRangeExample, -1, 0, {0x0010, 0x00FF}, 0},
    {"row range, end byte 18", Parser::RowRange, kRowRangeBadEnd, -1, 4, {}, 0xA5},
    {"row range, count one short", Parser::RowRange, kRowRangeExample, 10, 3, {}, 0xA5},
    {"empty, status 7",
     Parser::Empty,
     {0x01, 0x07, 0x00, 0x00, 0xFF, 0xFF, 0x17},
     -1,
     0x4007,
     {},
     0x07},
    {"empty, length field 1",
     Parser::Empty,
     {0x01, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x17},
     -1,
     4,
     {},
     0xA5},
    {"empty, count one short",
     Parser::Empty,
     {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17},
     6,
     3,
     {},
     0xA5},
    {"empty", Parser::Empty, {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17}, -1, 0, {}, 0},
    {"app checksum verdict 0",
     Parser::AppChecksum,
     {0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x17},
     -1,
     0,
     {0x00},
     0},
    {"app checksum verdict FF",
     Parser::AppChecksum,
     {0x01, 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x17},
     -1,
     0,
     {0xFF},
     0},
    {"app checksum, count one short",
     Parser::AppChecksum,
     {0x01, 0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0x17},
     7,
     3,
     {},
     0xA5},
    {"app status bytes in order",
     Parser::AppStatus,
     {0x01, 0x00, 0x02, 0x00, 0x12, 0x34, 0xFF, 0xFF, 0x17},
     -1,
     0,
     {0x12, 0x34},
     0},
    {"app status, bad start",
     Parser::AppStatus,
     {0x81, 0x00, 0x02, 0x00, 0x12, 0x34, 0xFF, 0xFF, 0x17},
     -1,
     4,
     {},
     0xA5},
    {"row checksum",
     Parser::RowChecksum,
     {0x01, 0x00, 0x01, 0x00, 0x5A, 0x12, 0x34, 0x17},
     -1,
     0,
     {0x5A},
     0},
    {"row checksum, status 0A",
     Parser::RowChecksum,
     {0x01, 0x0A, 0x01, 0x00, 0x5A, 0x12, 0x34, 0x17},
     -1,
     0x400A,
     {},
     0x0A},
};

int32_t RunParser(const ParserCase &c, std::vector<uint32_t> *outputs, uint8_t *status) {
    const uint8_t *r = c.response.data();
    const int32_t n = c.received < 0 ? static_cast<int32_t>(c.response.size()) : c.received;
    uint8_t a8 = 0xA5, b8 = 0xA5;
    uint16_t a16 = 0xA5A5, b16 = 0xA5A5;
    uint32_t a32 = kUnset, b32 = kUnset;
    int32_t result = 0;
    auto w8 = [](uint8_t v) { return v == 0xA5 ? kUnset : v; };
    auto w16 = [](uint16_t v) { return v == 0xA5A5 ? kUnset : v; };
    switch (c.parser) {
    case Parser::Empty:
        result = ParseEmptyResponse(r, n, status);
        *outputs = {};
        break;
    case Parser::AppChecksum:
        result = ParseAppChecksumResponse(r, n, &a8, status);
        *outputs = {w8(a8)};
        break;
    case Parser::RowRange:
        result = ParseRowRangeResponse(r, n, &a16, &b16, status);
        *outputs = {w16(a16), w16(b16)};
        break;
    case Parser::AppStatus:
        result = ParseAppStatusResponse(r, n, &a8, &b8, status);
        *outputs = {w8(a8), w8(b8)};
        break;
    case Parser::Enter:
        result = ParseEnterResponse(r, n, &a32, &a8, &b32, status);
        *outputs = {a32, w8(a8), b32};
        break;
    case Parser::RowChecksum:
        result = ParseRowChecksumResponse(r, n, &a8, status);
        *outputs = {w8(a8)};
        break;
    }
    return result;
}

TEST_F(Vectors, ParsersWriteOutputsOnlyOnSuccess) {
    for (const ParserCase &c : kParserCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> outputs;
        uint8_t status = 0xA5;
        EXPECT_EQ(RunParser(c, &outputs, &status), c.result);
        if (c.result == RESULT_OK)
            EXPECT_EQ(outputs, c.outputs);
        else
            EXPECT_EQ(outputs, std::vector<uint32_t>(outputs.size(), kUnset));
        EXPECT_EQ(status, c.status);
    }
}

} // namespace
