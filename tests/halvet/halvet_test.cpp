// halvet against an emulated /dev/i2c-N: the exact message handed to the
// kernel, and the result and errno of every way a call can fail.
#include "halvet.h"

#include "i2c_dev_emulator.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <vector>

namespace {

TEST(Halvet, WriteIsOneMessageToTheNode) {
    // A caller passes the bus name without a dash; node is the path that must be opened for it.
    struct Case {
        const char *name;
        const char *bus;
        const char *node;
        uint8_t address;
        std::vector<uint8_t> bytes;
    };
    // 0x00 and 0x7F are the ends of the 7-bit address range. The empty write still goes out as one
    // message, of length 0.
    static const Case cases[] = {
        {"wake-up request", "/dev/i2c5", "/dev/i2c-5", 0x50, {0x01, 0x01}},
        {"bootloader packet",
         "/dev/i2c5",
         "/dev/i2c-5",
         0x08,
         {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17}},
        {"two-digit bus", "/dev/i2c12", "/dev/i2c-12", 0x7F, {0xAA}},
        {"bus 0, address 0", "/dev/i2c0", "/dev/i2c-0", 0x00, {0x00, 0xFF}},
        {"empty write", "/dev/i2c5", "/dev/i2c-5", 0x08, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        i2cemu::Reset();
        i2cemu::AddBus(5);
        i2cemu::AddBus(12);
        i2cemu::AddBus(0);
        int32_t count = static_cast<int32_t>(c.bytes.size());
        // The data() of an empty vector may be null, so a null buffer has to be accepted when the
        // count is 0.
        EXPECT_EQ(i2c_master_write(c.bus, c.address, c.bytes.data(), count), count);
        const i2cemu::Log &log = i2cemu::Recorded();
        ASSERT_EQ(log.opened, std::vector<std::string>{c.node});
        // Only the access mode is compared, so other open flags may be added without failing here.
        EXPECT_EQ(log.open_flags[0] & O_ACCMODE, O_RDWR);
        ASSERT_EQ(log.requests, std::vector<unsigned long>{I2C_RDWR});
        EXPECT_EQ(log.message_counts, std::vector<uint32_t>{1});
        ASSERT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages[0].addr, c.address);
        EXPECT_EQ(log.messages[0].flags, 0);
        EXPECT_EQ(log.messages[0].len, c.bytes.size());
        EXPECT_EQ(log.messages[0].bytes, c.bytes);
        // The call closes the descriptor it opened; none is kept for the next call.
        EXPECT_EQ(log.closes, 1);
        EXPECT_EQ(log.open_nodes, 0);
    }
}

TEST(Halvet, ReadIsOneReadMessage) {
    i2cemu::Reset();
    i2cemu::AddBus(5);
    i2cemu::SetReadReply({0x01, 0x00, 0x02, 0x00, 0x10, 0xFF, 0x17});
    // The eighth byte lies past the count of 7 and must keep its 0xEE, which shows that the read
    // stops at the count.
    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(i2c_master_read("/dev/i2c5", 0x08, buffer, 7), 7);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8),
              (std::vector<uint8_t>{0x01, 0x00, 0x02, 0x00, 0x10, 0xFF, 0x17, 0xEE}));
    const i2cemu::Log &log = i2cemu::Recorded();
    ASSERT_EQ(log.opened, std::vector<std::string>{"/dev/i2c-5"});
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].addr, 0x08);
    EXPECT_EQ(log.messages[0].flags, I2C_M_RD);
    EXPECT_EQ(log.messages[0].len, 7);
    EXPECT_EQ(log.closes, 1);
}

TEST(Halvet, LargestTransfer) {
    i2cemu::Reset();
    i2cemu::AddBus(5);
    // The upper edge of the count: this many bytes still fit one message, while
    // FailuresAndTheirErrno has one more refused. The message length is a 16-bit field, so it is
    // compared as well, to catch a count cut short on the way.
    std::vector<uint8_t> bytes(HALVET_TRANSFER_MAX, 0x5A);
    EXPECT_EQ(i2c_master_write("/dev/i2c5", 0x08, bytes.data(), HALVET_TRANSFER_MAX),
              HALVET_TRANSFER_MAX);
    ASSERT_EQ(i2cemu::Recorded().messages.size(), 1u);
    EXPECT_EQ(i2cemu::Recorded().messages[0].len, HALVET_TRANSFER_MAX);
}

TEST(Halvet, FailuresAndTheirErrno) {
    // One byte longer than the limit, so the row with too high a count still points at memory of
    // that size.
    static uint8_t bytes[HALVET_TRANSFER_MAX + 1] = {1, 1};
    struct Case {
        const char *name;
        bool read;
        const char *bus;
        uint8_t address;
        // A read row uses this only to tell null from not null.
        const uint8_t *buffer;
        int32_t count;
        int openErrno;     // of /dev/i2c-5
        int transferErrno; // of every transfer
        // -2 means that the bus cannot be used: a malformed name, or a node whose open fails with
        // ENOENT, ENODEV or ENXIO. The other failures here give -1. The same ENXIO is therefore -2
        // from open but -1 from a transfer.
        int32_t result;
        int error;
        bool opened; // whether the node was asked for
    };
    // The emulator gets bus 5 alone, so /dev/i2c7 is the missing node. Rows whose last field is
    // false are turned down on their arguments, with EINVAL and before any open.
    static const Case cases[] = {
        {"missing node", false, "/dev/i2c7", 0x50, bytes, 2, 0, 0, -2, ENOENT, true},
        {"node without device", false, "/dev/i2c5", 0x50, bytes, 2, ENODEV, 0, -2, ENODEV, true},
        {"node without adapter", true, "/dev/i2c5", 0x08, bytes, 7, ENXIO, 0, -2, ENXIO, true},
        {"node not permitted", false, "/dev/i2c5", 0x50, bytes, 2, EACCES, 0, -1, EACCES, true},
        {"node busy", true, "/dev/i2c5", 0x08, bytes, 7, EBUSY, 0, -1, EBUSY, true},
        {"no acknowledge", false, "/dev/i2c5", 0x08, bytes, 2, 0, EREMOTEIO, -1, EREMOTEIO, true},
        {"device absent on read", true, "/dev/i2c5", 0x08, bytes, 7, 0, ENXIO, -1, ENXIO, true},
        {"bus timeout", true, "/dev/i2c5", 0x08, bytes, 7, 0, ETIMEDOUT, -1, ETIMEDOUT, true},
        {"name without number", false, "/dev/i2c#", 0x50, bytes, 2, 0, 0, -2, EINVAL, false},
        {"name of the node itself", false, "/dev/i2c-5", 0x50, bytes, 2, 0, 0, -2, EINVAL, false},
        {"bare prefix", false, "/dev/i2c", 0x50, bytes, 2, 0, 0, -2, EINVAL, false},
        {"trailing character", true, "/dev/i2c5x", 0x08, bytes, 7, 0, 0, -2, EINVAL, false},
        {"other device", false, "/dev/spi5", 0x50, bytes, 2, 0, 0, -2, EINVAL, false},
        {"empty name", false, "", 0x50, bytes, 2, 0, 0, -2, EINVAL, false},
        {"null name", true, nullptr, 0x08, bytes, 7, 0, 0, -2, EINVAL, false},
        {"ten-digit bus number", false, "/dev/i2c1234567890", 0x50, bytes, 2, 0, 0, -2, EINVAL,
         false},
        {"address above 7 bits", false, "/dev/i2c5", 0x80, bytes, 2, 0, 0, -1, EINVAL, false},
        {"negative count", true, "/dev/i2c5", 0x08, bytes, -1, 0, 0, -1, EINVAL, false},
        {"count beyond a message", false, "/dev/i2c5", 0x08, bytes, HALVET_TRANSFER_MAX + 1, 0, 0,
         -1, EINVAL, false},
        {"null buffer", true, "/dev/i2c5", 0x08, nullptr, 7, 0, 0, -1, EINVAL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        i2cemu::Reset();
        i2cemu::AddBus(5, c.openErrno);
        i2cemu::FailTransfers(c.transferErrno);
        // Cleared so that a value left by the case before cannot pass for this one's.
        errno = 0;
        uint8_t readBuffer[HALVET_TRANSFER_MAX + 1];
        // Reads fill a local buffer because the table's pointer is const; a null stays null.
        int32_t result =
            c.read ? i2c_master_read(c.bus, c.address, c.buffer ? readBuffer : nullptr, c.count)
                   : i2c_master_write(c.bus, c.address, c.buffer, c.count);
        EXPECT_EQ(result, c.result);
        // After a failed transfer the node is closed before the call returns, so errno has to
        // survive that close.
        EXPECT_EQ(errno, c.error);
        const i2cemu::Log &log = i2cemu::Recorded();
        EXPECT_EQ(log.opened.size(), c.opened ? 1u : 0u);
        // The node is closed on every path.
        EXPECT_EQ(log.open_nodes, 0);
    }
}

TEST(Halvet, ZeroCountReadSucceeds) {
    i2cemu::Reset();
    i2cemu::AddBus(5);
    uint8_t buffer[1] = {0xEE};
    EXPECT_EQ(i2c_master_read("/dev/i2c5", 0x08, buffer, 0), 0);
    // A count of 0 is not answered early: one message of length 0 still reaches the node, and the
    // buffer keeps its byte.
    ASSERT_EQ(i2cemu::Recorded().messages.size(), 1u);
    EXPECT_EQ(i2cemu::Recorded().messages[0].len, 0);
    EXPECT_EQ(buffer[0], 0xEE);
}

} // namespace
