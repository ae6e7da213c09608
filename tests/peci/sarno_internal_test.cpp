// The transfer to the driver and the Assured Write FCS, below the exports.
#include "peci_driver.h"
#include "peci_test_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

using namespace pecitest;

peci_request TempRequest(uint8_t dev_index) {
    peci_request request;
    memset(&request, 0, sizeof request);
    request.client_addr = 0x30;
    request.dev_index = dev_index;
    request.write_len = 1;
    request.write_data[0] = 0x01;
    request.read_len = 2;
    return request;
}

// Copies the whole object, reserved bytes included, so a comparison notices a change that no named
// field would show. The record must have been filled with memset beforehand.
Bytes BytesOf(const peci_request &request) {
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&request);
    return Bytes(raw, raw + sizeof request);
}

class SarnoTransfer : public testing::Test {
  protected:
    void SetUp() override { peci_sim_reset(); }
};

TEST_F(SarnoTransfer, NullRecordOpensNothing) {
    EXPECT_EQ(peci_transfer(nullptr), -1);
    EXPECT_EQ(peci_sim_open_count(), 0);
}

TEST_F(SarnoTransfer, OpensTheNodeOfDevIndexReadWrite) {
    // One, two and three digits are covered; 255 is the largest value a uint8_t index can hold.
    static const struct {
        uint8_t dev_index;
        const char *path;
    } kNodes[] = {{0, "/dev/peci0"}, {9, "/dev/peci9"}, {10, "/dev/peci10"}, {255, "/dev/peci255"}};
    for (const auto &node : kNodes) {
        SCOPED_TRACE(node.path);
        // Without this reset the open count would grow from row to row, and entry 0 would still
        // describe the first row.
        peci_sim_reset();
        peci_request request = TempRequest(node.dev_index);
        EXPECT_EQ(peci_transfer(&request), 0);
        char path[32] = {};
        ASSERT_EQ(peci_sim_open_count(), 1);
        EXPECT_EQ(peci_sim_open_path(0, path, sizeof path), O_RDWR);
        EXPECT_STREQ(path, node.path);
        EXPECT_EQ(peci_sim_log_node(0), node.dev_index);
        EXPECT_EQ(peci_sim_open_fds(), 0);
    }
}

TEST_F(SarnoTransfer, HandsTheRecordOverUnchangedAndTakesTheAnswerInPlace) {
    peci_request request = TempRequest(1);
    // Bytes the driver owns reach it as the caller left them.
    request.reserved[1] = 0x5A;
    request.driver_option = 0xC3;
    request.awfcs_enable = 0x01;
    // The copy has to be taken before the transfer, because the answer is written into the same
    // record.
    Bytes sent = BytesOf(request);
    ASSERT_EQ(peci_transfer(&request), 0);
    EXPECT_EQ(Hex(LoggedRecord(0)), Hex(sent));
    EXPECT_EQ(request.read_len, 2);
    EXPECT_EQ(request.read_data[0], 0x60);
    EXPECT_EQ(request.read_data[1], 0xFD);
}

// A transfer fails if the node cannot be opened, ioctl gives -1 or the status has bit 7 set. So
// 0x81 fails while 0x7F, though not zero, succeeds, and a positive ioctl result is no error. One
// record for EAGAIN means that the call is not retried.
TEST_F(SarnoTransfer, VerdictOfTheDriver) {
    struct Verdict {
        const char *name;
        int fault;
        int value;
        bool node_missing;
        int32_t result;
        int records;
    };
    static const Verdict kVerdicts[] = {
        {"plain answer", 0, 0, false, 0, 1},
        {"missing node, no ioctl", 0, 0, true, -1, 0},
        {"ioctl -1, EIO", PECI_SIM_FAULT_IOCTL_ERRNO, EIO, false, -1, 1},
        {"ioctl -1, EAGAIN", PECI_SIM_FAULT_IOCTL_ERRNO, EAGAIN, false, -1, 1},
        {"status bit 7, ioctl 0", PECI_SIM_FAULT_STATUS, 0x80, false, -1, 1},
        {"status 0x81", PECI_SIM_FAULT_STATUS, 0x81, false, -1, 1},
        {"status 0x7F", PECI_SIM_FAULT_STATUS, 0x7F, false, 0, 1},
        {"ioctl returns 1", PECI_SIM_FAULT_IOCTL_RESULT, 1, false, 0, 1},
    };
    for (const Verdict &v : kVerdicts) {
        SCOPED_TRACE(v.name);
        peci_sim_reset();
        if (v.node_missing)
            peci_sim_set_node_present(6, 0);
        if (v.fault != 0)
            peci_sim_inject(v.fault, v.value, 1);
        peci_request request = TempRequest(6);
        EXPECT_EQ(peci_transfer(&request), v.result);
        EXPECT_EQ(peci_sim_log_count(), v.records);
        EXPECT_EQ(peci_sim_open_count(), 1);
        EXPECT_EQ(peci_sim_open_fds(), 0);
    }
}

// For the first row the CRC runs over 0x30, 0x01, 0x02 and goes 0x90, 0xFE, 0xFA. With write_len
// 32 it covers 3 + 31 = 34 bytes.
TEST(SarnoAwfcs, CoversAddressLengthsAndAllButTheLastWriteByte) {
    struct FcsCase {
        const char *name;
        uint8_t client_addr;
        uint8_t read_len;
        Bytes write; // write_len is its size; its last byte is not covered
        int32_t crc;
    };
    // CRC-8 (poly 0x07) of client_addr, write_len, read_len, write bytes.
    static const FcsCase kCases[] = {
        {"write_len 1: three bytes only", 0x30, 2, {0xEE}, 0xFA},
        {"write_len 1, other client and read_len", 0x31, 8, {0x00}, 0xA7},
        {"WrPkgConfig d 4", 0x30, 1, {0xA5, 0, 0x1F, 0, 0, 0x11, 0x22, 0x33, 0x44, 0xEE}, 0x84},
        {"read_len is covered", 0x30, 2, {0xA5, 0, 0x1F, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x00}, 0x3C},
        {"write_len 32",
         0x30,
         0,
         {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 0xEE},
         0xA3},
    };
    for (const FcsCase &c : kCases) {
        SCOPED_TRACE(c.name);
        peci_request request;
        // Bytes not set below stay 0xEE, so covering one byte too many would change the result.
        memset(&request, 0xEE, sizeof request);
        request.client_addr = c.client_addr;
        request.read_len = c.read_len;
        request.write_len = static_cast<uint8_t>(c.write.size());
        memcpy(request.write_data, c.write.data(), c.write.size());
        EXPECT_EQ(peci_calc_awfcs(&request), c.crc);
    }
}

TEST(SarnoAwfcs, EnableSetsByte69Only) {
    peci_cmd_enable_awfcs(nullptr);

    peci_request request;
    memset(&request, 0xEE, sizeof request);
    Bytes before = BytesOf(request);
    peci_cmd_enable_awfcs(&request);
    Bytes after = BytesOf(request);
    // Patching the old copy turns it into the expected record. The raw offset, used in place of
    // the field name, also pins the record's layout.
    before[69] = 0x01;
    EXPECT_EQ(Hex(after), Hex(before));
}

} // namespace
