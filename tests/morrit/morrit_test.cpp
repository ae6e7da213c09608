// CalculateCRC8 against published CRC-8 (poly 0x07, init 0) check values.
#include "morrit.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

struct Crc8Case {
    const char *name;
    const uint8_t *data;
    int32_t length;
    int32_t expected;
};

const uint8_t kCheckString[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
const uint8_t kZero[] = {0x00};
const uint8_t kOne[] = {0x01};
const uint8_t kAllOnes[] = {0xFF};
// The polynomial itself comes back as the remainder of a single 0x01.
const uint8_t kTwoBytes[] = {0x01, 0x07};

const Crc8Case kCases[] = {
    {"check value of \"123456789\"", kCheckString, 9, 0xF4},
    {"empty input", kCheckString, 0, 0x00},
    {"negative length", kCheckString, -1, 0x00},
    {"null pointer", nullptr, 4, 0x00},
    {"single zero byte", kZero, 1, 0x00},
    {"single 0x01", kOne, 1, 0x07},
    {"single 0xFF", kAllOnes, 1, 0xF3},
    {"message followed by its CRC leaves 0", kTwoBytes, 2, 0x00},
};

TEST(Morrit, PublishedCheckValues) {
    for (const Crc8Case &c : kCases)
        EXPECT_EQ(CalculateCRC8(c.data, c.length), c.expected) << c.name;
}

// A message followed by its own CRC (no reflection, no final XOR) leaves a
// remainder of 0, whatever the message.
TEST(Morrit, MessageWithItsCrcLeavesZero) {
    uint8_t data[35];
    for (int i = 0; i < 34; ++i)
        data[i] = static_cast<uint8_t>(0xA5 ^ (i * 37));
    for (int32_t length = 1; length <= 34; ++length) {
        uint8_t message[35];
        for (int32_t i = 0; i < length; ++i)
            message[i] = data[i];
        message[length] = static_cast<uint8_t>(CalculateCRC8(message, length));
        EXPECT_EQ(CalculateCRC8(message, length + 1), 0) << "length " << length;
    }
}

} // namespace
