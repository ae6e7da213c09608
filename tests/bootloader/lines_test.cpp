// Hexadecimal text and the header and row line parsers.
#include "bootloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// For hexadecimal text, a piece of two digits is one decoded byte, so times is the number of bytes
// added.
std::string Repeat(const std::string &piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct DigitCase {
    char digit;
    uint8_t value;
};

// Includes the characters just outside each digit range: '/' and ':' around 0-9, '@' and 'G'
// around A-F, '`' and 'g' around a-f. They give 0, so a caller cannot tell them from the digit
// '0'.
static const DigitCase kDigitCases[] = {
    {'0', 0}, {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'G', 0},  {'g', 0},  {':', 0},
    {' ', 0}, {'\0', 0}, {'/', 0},  {'@', 0},  {'`', 0},  {'7', 7},  {'c', 12}, {'D', 13},
};

TEST(HexText, DigitValues) {
    for (const DigitCase &c : kDigitCases) {
        SCOPED_TRACE(std::string("digit ") + c.digit);
        EXPECT_EQ(HexDigitValue(c.digit), c.value);
    }
}

struct HexCase {
    const char *name;
    std::string text;
    int32_t result;
    Bytes bytes; // on result 0
};

// Digits are taken in pairs, high nibble first: in "G1zz" the pair G1 gives 0x01 and zz gives
// 0x00. Only an odd number of digits is an error here, never the characters themselves.
static const HexCase kHexCases[] = {
    {"empty", "", 0, {}},
    {"upper and lower case alike", "aBcD0f", 0, {0xAB, 0xCD, 0x0F}},
    {"first digit is the high nibble", "1E", 0, {0x1E}},
    {"non-digits decode as 0", "G1zz", 0, {0x01, 0x00}},
    {"odd length", "ABC", 3, {}},
    {"single digit", "A", 3, {}},
};

TEST(HexText, HexToBytes) {
    for (const HexCase &c : kHexCases) {
        SCOPED_TRACE(c.name);
        uint8_t bytes[8];
        // The fill and the odd start value of count are markers: on failure both must still be
        // there, which shows that the length is checked before anything is written.
        memset(bytes, 0xEE, sizeof bytes);
        uint16_t count = 0xBEEF;
        EXPECT_EQ(HexToBytes(c.text.size(), c.text.c_str(), &count, bytes), c.result);
        if (c.result == RESULT_OK) {
            EXPECT_EQ(count, c.bytes.size());
            EXPECT_EQ(Bytes(bytes, bytes + count), c.bytes);
        } else {
            EXPECT_EQ(count, 0xBEEF);
            EXPECT_EQ(bytes[0], 0xEE);
        }
    }
}

// The count is 16 bits wide: a text of 65536 bytes or more is refused, not
// reported short.
TEST(HexText, CountBeyondSixteenBitsIsRefused) {
    // These 131072 digits make 65536 bytes, a count that would wrap to 0 in 16 bits.
    const std::string text(2u * 65536u, '1');
    std::vector<uint8_t> bytes(65536, 0xEE);
    uint16_t count = 0xBEEF;
    EXPECT_EQ(HexToBytes(text.size(), text.c_str(), &count, bytes.data()), RESULT_BAD_LENGTH);
    EXPECT_EQ(count, 0xBEEF);
    EXPECT_EQ(bytes[0], 0xEE);

    // The largest count that fits: 131070 digits give 65535 bytes. The last one lands at index
    // 65534 and the byte after it keeps its fill.
    const std::string largest(2u * 65535u, '1');
    EXPECT_EQ(HexToBytes(largest.size(), largest.c_str(), &count, bytes.data()), RESULT_OK);
    EXPECT_EQ(count, 65535);
    EXPECT_EQ(bytes[65534], 0x11);
    EXPECT_EQ(bytes[65535], 0xEE);
}

struct HeaderCase {
    const char *name;
    std::string text;
    int32_t result;
    uint32_t siliconId;
    uint8_t revision;
    uint8_t checksumType;
};

// Four bytes of silicon ID, high byte first, then the revision and an optional checksum type:
// "1E0280690300" gives 0x1E028069, 3 and 0. At least five bytes are needed and at most 768 are
// taken, here 6 + 762. The type is not checked against known values, so 7 comes through.
static const HeaderCase kHeaderCases[] = {
    {"summation image", "2E1230690000", 0, 0x2E123069, 0x00, 0},
    {"revision 3", "1E0280690300", 0, 0x1E028069, 0x03, 0},
    {"CRC image", "0A0B0C0D0E01", 0, 0x0A0B0C0D, 0x0E, 1},
    {"seventh byte ignored", "0A0B0C0D0E0102", 0, 0x0A0B0C0D, 0x0E, 1},
    {"lower case", "0a0b0c0d0e01", 0, 0x0A0B0C0D, 0x0E, 1},
    {"without type byte selects summation", "0A0B0C0D0E", 0, 0x0A0B0C0D, 0x0E, 0},
    {"G decodes as 0", "1G0280690300", 0, 0x10028069, 0x03, 0},
    {"type byte passed through", "0A0B0C0D0E07", 0, 0x0A0B0C0D, 0x0E, 7},
    {"four bytes", "0A0B0C0D", 3, 0, 0, 0},
    {"odd length", "0A0B0C0D0E0", 3, 0, 0, 0},
    {"empty", "", 3, 0, 0, 0},
    {"768 bytes is the most", "0A0B0C0D0E01" + Repeat("00", 762), 0, 0x0A0B0C0D, 0x0E, 1},
    {"769 bytes is too long", "0A0B0C0D0E01" + Repeat("00", 763), 3, 0, 0, 0},
};

TEST(HeaderLine, Parses) {
    for (const HeaderCase &c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        uint32_t siliconId = 0xA5A5A5A5;
        uint8_t revision = 0xA5;
        // Starts at a value no case expects, so a header without a type byte passes only if the
        // parser itself stores 0.
        uint8_t checksumType = 0xA5;
        EXPECT_EQ(
            ParseHeaderLine(c.text.size(), c.text.c_str(), &siliconId, &revision, &checksumType),
            c.result);
        // Outputs after a refused line are left unspecified by this test, so callers should not
        // rely on them.
        if (c.result != RESULT_OK)
            continue;
        EXPECT_EQ(siliconId, c.siliconId);
        EXPECT_EQ(revision, c.revision);
        EXPECT_EQ(checksumType, c.checksumType);
    }
}

struct RowCase {
    const char *name;
    std::string text;
    int32_t result;
    uint8_t arrayId;
    uint16_t rowNumber;
    uint16_t size;
    uint8_t rowChecksum;
    Bytes data; // the first bytes of the data, when size is large
};

// Array 00, row 0007, size 0x0120 = 288, the data and the checksum C3: 294 bytes in all.
const std::string kFullRow = ":0000070120" + Repeat("5A", 288) + "C3";

// The results show the order of the checks. Fewer than seven characters give 3 even without a
// colon, then a missing colon gives 5, then undecodable lengths give 3, and last a size that does
// not match the data or exceeds 288 gives 4. The checksum is handed on without being compared with
// the row: AABB and GGBB both parse with 93.
static const RowCase kRowCases[] = {
    {"no data bytes", ":0A00010000F5", 0, 0x0A, 0x0001, 0, 0xF5, {}},
    {"two data bytes", ":0100050002AABB93", 0, 0x01, 0x0005, 2, 0x93, {0xAA, 0xBB}},
    {"lower case", ":0100050002aabb93", 0, 0x01, 0x0005, 2, 0x93, {0xAA, 0xBB}},
    {"G decodes as 0", ":0100050002GGBB93", 0, 0x01, 0x0005, 2, 0x93, {0x00, 0xBB}},
    {"row number high byte first", ":03ABCD0001EE00", 0, 0x03, 0xABCD, 1, 0x00, {0xEE}},
    {"full row of 288 bytes", kFullRow, 0, 0x00, 0x0007, 288, 0xC3, {0x5A, 0x5A, 0x5A}},
    {"seven characters", ":0A0001", 4, 0, 0, 0, 0, {}},
    {"six characters with colon", ":0A000", 3, 0, 0, 0, 0, {}},
    {"six characters without colon", "0A0001", 3, 0, 0, 0, 0, {}},
    {"seven characters without colon", "0A00010", 5, 0, 0, 0, 0, {}},
    {"not a row line", "0A00010000F5", 5, 0, 0, 0, 0, {}},
    {"odd digits after colon", ":0A00010000F", 3, 0, 0, 0, 0, {}},
    {"size larger than the data", ":0100050003AABB93", 4, 0, 0, 0, 0, {}},
    {"size smaller than the data", ":0100050001AABB93", 4, 0, 0, 0, 0, {}},
    {"five bytes", ":0A00010000", 4, 0, 0, 0, 0, {}},
    {"size 289 above the row buffer", ":0000070121" + Repeat("5A", 289) + "C3", 4, 0, 0, 0, 0, {}},
    {"size FFFF", ":000007FFFF" + Repeat("5A", 2) + "C3", 4, 0, 0, 0, 0, {}},
    {"769 bytes is too long", ":0000070120" + Repeat("5A", 763) + "C3", 3, 0, 0, 0, 0, {}},
};

TEST(RowLine, Parses) {
    for (const RowCase &c : kRowCases) {
        SCOPED_TRACE(c.name);
        // One byte longer than the largest row, as a guard that must keep its fill.
        uint8_t data[ROW_DATA_MAX + 1];
        memset(data, 0xEE, sizeof data);
        uint8_t arrayId = 0xA5;
        uint16_t rowNumber = 0xA5A5;
        uint16_t size = 0xA5A5;
        uint8_t rowChecksum = 0xA5;
        EXPECT_EQ(ParseRowLine(c.text.size(), c.text.c_str(), &arrayId, &rowNumber, data, &size,
                               &rowChecksum),
                  c.result);
        // Nothing lands past the row buffer, whatever the line says.
        EXPECT_EQ(data[ROW_DATA_MAX], 0xEE);
        if (c.result != RESULT_OK)
            continue;
        EXPECT_EQ(arrayId, c.arrayId);
        EXPECT_EQ(rowNumber, c.rowNumber);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(rowChecksum, c.rowChecksum);
        // Compares just as many bytes as the case lists, three of the 288 for the full row.
        EXPECT_EQ(Bytes(data, data + c.data.size()), c.data);
        // For a shorter row the byte after the data must be untouched, so the line's checksum is
        // not copied along with it. A full row has no such byte inside the buffer, so its last
        // data byte is checked instead.
        if (c.size < ROW_DATA_MAX)
            EXPECT_EQ(data[c.size], 0xEE);
        else
            EXPECT_EQ(data[ROW_DATA_MAX - 1], 0x5A);
    }
}

} // namespace
