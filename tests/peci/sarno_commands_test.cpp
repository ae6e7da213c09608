// The exports of libsarno.so.1 against the PECI driver stand-in: the exact
// record the driver receives, what the caller gets back, and every failure.
#include "peci_test_util.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace pecitest;

// Runs the library's exports against the simulator, mostly from tables whose rows hold one call
// and its expected effect. A row resets the simulator, goes through Invoke(), and is then judged
// by three things: the result, the caller's buffers and the simulator's log of opens and records.
// Accepted calls must produce the exact record, while refused ones must not even open a node. The
// marker file named here makes the generic command refuse to run, so the fixture removes it around
// every test.
constexpr char kMarker[] = "/var/stop_peci_sensor";

class SarnoCommands : public testing::Test {
  protected:
    void SetUp() override {
        peci_sim_reset();
        // A marker left by an aborted run would make every generic command in these tests return
        // -1.
        unlink(kMarker);
    }
    void TearDown() override { unlink(kMarker); }
};

// ASSERT_GE returns from the function it stands in and so needs a void one. A failure here ends
// this helper and not the calling test.
void CreateMarker() {
    int fd = open(kMarker, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
}

// One request and what must come of it. `write` is the whole write sequence
// as the driver must see it: command code with its domain bit, parameters,
// data and the Assured Write FCS (hand-checked CRC-8 values, bit 7 inverted).
// `answer` is what the simulated processor returns for it.
struct RecordCase {
    const char *name;
    Call call;
    Bytes write;
    // The count the library asks for, as logged in byte 36. The answer may be shorter: the unknown
    // code 0x50 asks for 4 bytes and gets one.
    uint8_t read_len;
    // Its size is also the expected out_len and the number of bytes that may be copied.
    Bytes answer;
};

// Simulated processors answer GetTemp 60 fd, GetDIB 01 00 00 00 00 00 10
// <client>, and reads of unwritten locations k0 k1 k2 k3 ~k0 ~k1 ~k2 ~k3.
// Each call is named Call{...}: with bare braces GCC 12 at -O3 takes the
// table's clean-up after a failed row for a read of unset members.
const RecordCase kRecordCases[] = {
    {"ping", Call{Export::Ping, 0, 0x30, 0, 0, 0, {}, 0, 0}, {}, 0, {}},
    {"ping on node 255 of client 0x31",
     Call{Export::Ping, 255, 0x31, 0, 0, 0, {}, 0, 0},
     {},
     0,
     {}},
    {"GetTemp, domain 0",
     Call{Export::ReadTemp, 0, 0x30, 0, 0, 0, {}, 0, 0},
     {0x01},
     2,
     {0x60, 0xFD}},
    {"GetTemp, domain 1",
     Call{Export::ReadTemp, 1, 0x30, 1, 0x5C, 1, {}, 0, 0},
     {0x02},
     2,
     {0x60, 0xFD}},
    {"GetTemp, domain 7",
     Call{Export::ReadTemp, 0, 0x31, 7, 0, 0, {}, 0, 0},
     {0x80},
     2,
     {0x60, 0xFD}},
    {"GetTemp, domain 8 sends no domain bit",
     Call{Export::ReadTemp, 0, 0x30, 8, 0, 0, {}, 0, 0},
     {0x00},
     2,
     {0x60, 0xFD}},
    {"GetTemp, domain 255",
     Call{Export::ReadTemp, 0, 0x30, 255, 0xFF, 0xFF, {}, 0, 0},
     {0x00},
     2,
     {0x60, 0xFD}},
    {"GetDIB, domain 0",
     Call{Export::GetDib, 0, 0x30, 0, 0, 0, {}, 0, 0},
     {0xF7},
     8,
     {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x30}},
    {"GetDIB, domain 1 still sends 0xF7",
     Call{Export::GetDib, 2, 0x31, 1, 0x01, 0x02, {}, 0, 0},
     {0xF7},
     8,
     {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x31}},
    {"RdPkgConfig, d 4",
     Call{Export::RdPkgConfig, 0, 0x30, 0, 0, 0, {4, 0x00, 0x02, 0x00, 0x00}, 0, 0},
     {0xA1, 0x00, 0x02, 0x00, 0x00},
     5,
     {0x40, 0x02, 0x00, 0x00, 0x30}},
    {"RdPkgConfig, d 1, domain 1",
     Call{Export::RdPkgConfig, 0, 0x31, 1, 0x10, 1, {1, 0x00, 0x10, 0x34, 0x12}, 0, 0},
     {0xA2, 0x00, 0x10, 0x34, 0x12},
     2,
     {0x40, 0x10}},
    {"RdPkgConfig, d 2, domain 8, retry bit passed on",
     Call{Export::RdPkgConfig, 0, 0x30, 8, 0, 0, {2, 0x01, 0x10, 0x34, 0x12}, 0, 0},
     {0xA0, 0x01, 0x10, 0x34, 0x12},
     3,
     {0x40, 0x10, 0x34}},
    {"RdIAMSR, d 8 asks for 9 bytes",
     Call{Export::RdIaMsr, 0, 0x30, 0, 0, 0, {8, 0x00, 0x03, 0x9C, 0x01}, 0, 0},
     {0xB1, 0x00, 0x03, 0x9C, 0x01},
     9,
     {0x40, 0x03, 0x9C, 0x01, 0x30, 0xFC, 0x63, 0xFE, 0xCF}},
    {"RdIAMSR, d 1, domain 7 bit already in the code",
     Call{Export::RdIaMsr, 0, 0x31, 7, 0, 0, {1, 0x00, 0x05, 0x10, 0x00}, 0, 0},
     {0xB0, 0x00, 0x05, 0x10, 0x00},
     2,
     {0x40, 0x05}},
    {"RdPCIConfig, d 4",
     Call{Export::RdPciConfig, 0, 0x30, 0, 0, 0, {4, 0x00, 0x10, 0x20, 0x30, 0x40}, 0, 0},
     {0x61, 0x00, 0x10, 0x20, 0x30, 0x40},
     5,
     {0x40, 0x10, 0x20, 0x30, 0x40}},
    {"RdPCIConfig, d 8, domain 1",
     Call{Export::RdPciConfig, 0, 0x30, 1, 0, 0, {8, 0x00, 0x00, 0xF8, 0x00, 0x00}, 0, 0},
     {0x62, 0x00, 0x00, 0xF8, 0x00, 0x00},
     9,
     {0x40, 0x00, 0xF8, 0x00, 0x00, 0xFF, 0x07, 0xFF, 0xFF}},
    {"RdPCIConfigLocal, d 2, sends three address bytes",
     Call{Export::RdPciConfigLocal, 0, 0x30, 0, 0, 0, {2, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}, 0, 0},
     {0xE1, 0x00, 0xAA, 0xBB, 0xCC},
     3,
     {0x40, 0xAA, 0xBB}},
    {"RdPCIConfigLocal, d 8",
     Call{Export::RdPciConfigLocal, 0, 0x31, 0, 0, 0, {8, 0x00, 0x01, 0x02, 0x03, 0xFF}, 0, 0},
     {0xE1, 0x00, 0x01, 0x02, 0x03},
     9,
     {0x40, 0x01, 0x02, 0x03, 0x31, 0xFE, 0xFD, 0xFC, 0xCE}},
    {"WrPkgConfig, d 4",
     Call{Export::WrPkgConfig,
          0,
          0x30,
          0,
          0,
          1,
          {4, 0x00, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44},
          0,
          0},
     {0xA5, 0x00, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x04},
     1,
     {0x40}},
    {"WrPkgConfig, d 1, domain 1",
     Call{Export::WrPkgConfig, 0, 0x30, 1, 0x33, 0, {1, 0x00, 0x1F, 0x00, 0x00, 0x5A}, 0, 0},
     {0xA6, 0x00, 0x1F, 0x00, 0x00, 0x5A, 0xBB},
     1,
     {0x40}},
    {"WrPkgConfig, d 2, domain 7",
     Call{Export::WrPkgConfig, 0, 0x30, 7, 0, 0, {2, 0x00, 0x1F, 0x00, 0x00, 0x34, 0x12}, 0, 0},
     {0xA4, 0x00, 0x1F, 0x00, 0x00, 0x34, 0x12, 0x6C},
     1,
     {0x40}},
    {"WrIAMSR, d 2",
     Call{Export::WrIaMsr, 0, 0x31, 0, 0, 0, {2, 0x00, 0x01, 0x9C, 0x01, 0x34, 0x12}, 0, 0},
     {0xB5, 0x00, 0x01, 0x9C, 0x01, 0x34, 0x12, 0xBD},
     1,
     {0x40}},
    {"WrIAMSR, d 4, domain 255",
     Call{Export::WrIaMsr,
          0,
          0x30,
          255,
          0,
          0,
          {4, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD},
          0,
          0},
     {0xB4, 0x00, 0x00, 0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xDC},
     1,
     {0x40}},
    {"WrPCIConfig, d 4 sends 11 bytes, FCS at index 10",
     Call{Export::WrPciConfig,
          0,
          0x30,
          0,
          0,
          0,
          {4, 0x00, 0x10, 0x20, 0x30, 0x40, 0xEF, 0xBE, 0xAD, 0xDE},
          0,
          0},
     {0x65, 0x00, 0x10, 0x20, 0x30, 0x40, 0xEF, 0xBE, 0xAD, 0xDE, 0xDB},
     1,
     {0x40}},
    {"WrPCIConfigLocal, d 1 skips params byte 5",
     Call{
         Export::WrPciConfigLocal, 0, 0x30, 0, 0, 0, {1, 0x00, 0x0C, 0x00, 0x02, 0xEE, 0x5A}, 0, 0},
     {0xE5, 0x00, 0x0C, 0x00, 0x02, 0x5A, 0xC1},
     1,
     {0x40}},
    {"WrPCIConfigLocal, d 4, domain 1",
     Call{Export::WrPciConfigLocal,
          0,
          0x31,
          1,
          0,
          0,
          {4, 0x00, 0x0C, 0x00, 0x02, 0xEE, 0x01, 0x02, 0x03, 0x04},
          0,
          0},
     {0xE6, 0x00, 0x0C, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0xA3},
     1,
     {0x40}},
    {"generic, domain 1 on 0xA0",
     Call{Export::Generic, 0, 0x30, 1, 0x07, 1, {0xA0, 0x00, 0x02, 0x00, 0x00}, 5, 5},
     {0xA2, 0x00, 0x02, 0x00, 0x00},
     5,
     {0x40, 0x02, 0x00, 0x00, 0x30}},
    {"generic, domain 8 GetDIB",
     Call{Export::Generic, 0, 0x31, 8, 0, 0, {0xF7}, 1, 8},
     {0xF7},
     8,
     {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x31}},
    {"generic write with the caller's FCS, none added",
     Call{Export::Generic,
          0,
          0x30,
          0,
          0,
          0,
          {0xA5, 0x00, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x04},
          10,
          1},
     {0xA5, 0x00, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x04},
     1,
     {0x40}},
    {"generic sends write_len bytes, not the caller's whole buffer",
     Call{Export::Generic, 0, 0x30, 0, 0, 0, {0xF7, 0xEE, 0xEE, 0xEE}, 1, 8},
     {0xF7},
     8,
     {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x30}},
    {"generic, unknown code: the driver lowers read_len",
     Call{Export::Generic, 3, 0x30, 2, 0, 0, {0x50, 0x01}, 2, 4},
     {0x54, 0x01},
     4,
     {0x90}},
};

TEST_F(SarnoCommands, SendsTheExactRecordAndCopiesTheAnswer) {
    for (const RecordCase &c : kRecordCases) {
        SCOPED_TRACE(c.name);
        // Without a reset per row the log and open counts would add up, and index 0 would still be
        // the first row's record.
        peci_sim_reset();
        Outcome o = Invoke(c.call);
        EXPECT_EQ(o.result, 0);
        ASSERT_EQ(peci_sim_log_count(), 1);
        // The expected write bytes come from the row and are not computed from params, so an error
        // in the library's encoding cannot repeat itself here. WrPkgConfig with d 4 has 9 params
        // bytes but sends 10: the length byte is dropped, the code goes in front and the FCS at
        // the end.
        Bytes expected = Record(c.call.client_addr, c.call.dev_index, c.call.domain, c.write,
                                c.read_len, c.call.awfcs_enable, c.call.driver_option);
        EXPECT_EQ(Hex(LoggedRecord(0)), Hex(expected));

        char path[32] = {};
        EXPECT_EQ(peci_sim_open_count(), 1);
        // The simulator returns the flags of the open and fills in the path, so one call checks
        // both.
        EXPECT_EQ(peci_sim_open_path(0, path, sizeof path), O_RDWR);
        EXPECT_EQ(std::string(path), "/dev/peci" + std::to_string(c.call.dev_index));
        EXPECT_EQ(peci_sim_log_node(0), c.call.dev_index);
        EXPECT_EQ(peci_sim_open_fds(), 0) << "descriptor left open";

        // Ping and the generic command have no out_len argument, so their count must still hold
        // the marker value.
        bool counts = c.call.fn != Export::Ping && c.call.fn != Export::Generic;
        EXPECT_EQ(o.out_len, counts ? static_cast<int32_t>(c.answer.size()) : OUT_LEN_UNSET);
        EXPECT_EQ(Hex(Out(o, static_cast<int>(c.answer.size()))), Hex(c.answer));
        // The first byte after the answer. The longest answer here has 9 bytes, so the index stays
        // well inside the 40.
        EXPECT_EQ(o.out[c.answer.size()], OUT_UNSET) << "copied past the answer";
    }
}

// Every export with its own value in each of the five leading arguments: each
// lands in its own record byte (driver_option, the 4th, in byte 70;
// awfcs_enable, the 5th, in byte 69), and domain 3 puts bit 3 in the code.
TEST_F(SarnoCommands, LeadingArgumentsLandInTheirOwnBytes) {
    struct Placement {
        Export fn;
        Bytes params;
        // Domain 3 sets bit 1 << 3 = 0x08, so 0xA0 becomes 0xA8 and 0xB4 becomes 0xBC. GetDIB
        // takes no domain bit: with it 0xF7 would turn into 0xFF.
        uint8_t code; // the first write byte the driver must see
    };
    static const Placement kPlacements[] = {
        {Export::ReadTemp, {}, 0x08},
        {Export::GetDib, {}, 0xF7},
        {Export::RdPkgConfig, {4, 0, 2, 0, 0}, 0xA8},
        {Export::WrPkgConfig, {4, 0, 2, 0, 0, 1, 2, 3, 4}, 0xAC},
        {Export::RdIaMsr, {8, 0, 1, 2, 3}, 0xB8},
        {Export::WrIaMsr, {4, 0, 1, 2, 3, 1, 2, 3, 4}, 0xBC},
        {Export::RdPciConfig, {4, 0, 1, 2, 3, 4}, 0x68},
        {Export::WrPciConfig, {4, 0, 1, 2, 3, 4, 1, 2, 3, 4}, 0x6C},
        {Export::RdPciConfigLocal, {4, 0, 1, 2, 3, 4}, 0xE8},
        {Export::WrPciConfigLocal, {4, 0, 1, 2, 3, 4, 1, 2, 3, 4}, 0xEC},
        {Export::Generic, {0xA0, 0x00, 0x02, 0x00, 0x00}, 0xA8},
    };
    for (const Placement &c : kPlacements) {
        SCOPED_TRACE(ExportName(c.fn));
        peci_sim_reset();
        // The five leading values all differ, so two swapped arguments cannot pass unseen. The
        // final 5, 5 are write_len and read_len, which Invoke() uses for the generic command
        // alone.
        Outcome o = Invoke(Call{c.fn, 5, 0x31, 3, 0x5C, 0xA7, c.params, 5, 5});
        EXPECT_EQ(o.result, 0);
        Bytes record = LoggedRecord(0);
        // LoggedRecord() returns an empty vector if nothing was logged, and the indexing below
        // would then run out of bounds.
        ASSERT_EQ(record.size(), 75u);
        EXPECT_EQ(record[0], 0x31) << "client_addr";
        EXPECT_EQ(record[1], 5) << "dev_index";
        EXPECT_EQ(record[2], 3) << "domain";
        EXPECT_EQ(record[4], c.code) << "command code";
        EXPECT_EQ(record[69], 0xA7) << "awfcs_enable";
        EXPECT_EQ(record[70], 0x5C) << "driver_option";
        EXPECT_EQ(peci_sim_log_node(0), 5);
    }
}

// Lengths d that each export refuses, and the boundary it accepts.
struct LengthCase {
    const char *name;
    Export fn;
    // The number of data bytes, passed to the library as params[0].
    uint8_t d;
};

// The limit depends on the command. Reads of MSRs and PCI configuration take 1, 2, 4 or 8, while
// RdPkgConfig and the writes stop at 4, so d 8 is listed as refused for those only.
const LengthCase kRefusedLengths[] = {
    {"RdPkgConfig d 0", Export::RdPkgConfig, 0},
    {"RdPkgConfig d 3", Export::RdPkgConfig, 3},
    {"RdPkgConfig d 8", Export::RdPkgConfig, 8},
    {"RdPkgConfig d 255", Export::RdPkgConfig, 255},
    {"WrPkgConfig d 0", Export::WrPkgConfig, 0},
    {"WrPkgConfig d 8", Export::WrPkgConfig, 8},
    {"RdIAMSR d 3", Export::RdIaMsr, 3},
    {"RdIAMSR d 16", Export::RdIaMsr, 16},
    {"WrIAMSR d 8", Export::WrIaMsr, 8},
    {"WrIAMSR d 5", Export::WrIaMsr, 5},
    {"RdPCIConfig d 0", Export::RdPciConfig, 0},
    {"RdPCIConfig d 9", Export::RdPciConfig, 9},
    {"WrPCIConfig d 8", Export::WrPciConfig, 8},
    {"WrPCIConfig d 6", Export::WrPciConfig, 6},
    {"RdPCIConfigLocal d 7", Export::RdPciConfigLocal, 7},
    {"RdPCIConfigLocal d 32", Export::RdPciConfigLocal, 32},
    {"WrPCIConfigLocal d 8", Export::WrPciConfigLocal, 8},
    {"WrPCIConfigLocal d 0", Export::WrPciConfigLocal, 0},
};

TEST_F(SarnoCommands, RefusedLengthsSendNothing) {
    for (const LengthCase &c : kRefusedLengths) {
        SCOPED_TRACE(c.name);
        peci_sim_reset();
        // Filled well past what an accepted call would read, so the length in byte 0 is the only
        // thing wrong with the request.
        Bytes params(16, 0x11);
        params[0] = c.d;
        Outcome o = Invoke(Call{c.fn, 0, 0x30, 0, 0, 0, params, 0, 0});
        EXPECT_EQ(o.result, -1);
        // The length must be checked before the node is opened. A log count of 0 alone would also
        // fit a library that opened the node and then gave up.
        EXPECT_EQ(peci_sim_open_count(), 0);
        EXPECT_EQ(peci_sim_log_count(), 0);
        EXPECT_EQ(o.out_len, OUT_LEN_UNSET);
        EXPECT_EQ(o.out[0], OUT_UNSET);
    }
}

TEST_F(SarnoCommands, EveryAcceptedLengthSetsTheLengths) {
    struct Accepted {
        Export fn;
        uint8_t d;
        // Counts the whole sequence, with the command code and, for writes, the FCS.
        uint8_t write_len;
        uint8_t read_len;
    };
    // The lengths follow from d. Reads send the code and four params bytes, five for RdPciConfig,
    // and ask for d + 1 bytes because the completion code comes first. Writes add d data bytes and
    // the FCS and ask for 1 byte: WrPkgConfig with d 4 sends 1 + 4 + 4 + 1 = 10, and WrPciConfig 1
    // + 5 + 4 + 1 = 11.
    static const Accepted kAccepted[] = {
        {Export::RdPkgConfig, 1, 5, 2},       {Export::RdPkgConfig, 2, 5, 3},
        {Export::RdPkgConfig, 4, 5, 5},       {Export::WrPkgConfig, 1, 7, 1},
        {Export::WrPkgConfig, 2, 8, 1},       {Export::WrPkgConfig, 4, 10, 1},
        {Export::RdIaMsr, 1, 5, 2},           {Export::RdIaMsr, 2, 5, 3},
        {Export::RdIaMsr, 4, 5, 5},           {Export::RdIaMsr, 8, 5, 9},
        {Export::WrIaMsr, 1, 7, 1},           {Export::WrIaMsr, 2, 8, 1},
        {Export::WrIaMsr, 4, 10, 1},          {Export::RdPciConfig, 1, 6, 2},
        {Export::RdPciConfig, 2, 6, 3},       {Export::RdPciConfig, 4, 6, 5},
        {Export::RdPciConfig, 8, 6, 9},       {Export::WrPciConfig, 1, 8, 1},
        {Export::WrPciConfig, 2, 9, 1},       {Export::WrPciConfig, 4, 11, 1},
        {Export::RdPciConfigLocal, 1, 5, 2},  {Export::RdPciConfigLocal, 2, 5, 3},
        {Export::RdPciConfigLocal, 4, 5, 5},  {Export::RdPciConfigLocal, 8, 5, 9},
        {Export::WrPciConfigLocal, 1, 7, 1},  {Export::WrPciConfigLocal, 2, 8, 1},
        {Export::WrPciConfigLocal, 4, 10, 1},
    };
    for (const Accepted &c : kAccepted) {
        SCOPED_TRACE(std::string(ExportName(c.fn)) + " d " + std::to_string(c.d));
        peci_sim_reset();
        Bytes params(16, 0x00);
        params[0] = c.d;
        Outcome o = Invoke(Call{c.fn, 0, 0x30, 0, 0, 0, params, 0, 0});
        EXPECT_EQ(o.result, 0);
        Bytes record = LoggedRecord(0);
        ASSERT_EQ(record.size(), 75u);
        EXPECT_EQ(record[3], c.write_len);
        EXPECT_EQ(record[36], c.read_len);
        // The simulated processor checks the FCS of every write: 0x40 means it held.
        EXPECT_EQ(o.out[0], 0x40);
        // For these exports out_len counts the completion code too, so RdIaMsr with d 8 reports 9.
        EXPECT_EQ(o.out_len, c.read_len);
    }
}

struct NullCase {
    const char *name;
    Export fn;
    // One NullArg bit per row, so each refusal can be put down to a single pointer.
    unsigned nulls;
};

// Ping is absent because it takes no pointers, and the generic command has no out_len row because
// it has no such argument.
const NullCase kNullCases[] = {
    {"read_temp, null out_data", Export::ReadTemp, NULL_OUT_DATA},
    {"read_temp, null out_len", Export::ReadTemp, NULL_OUT_LEN},
    {"get_dib, null out_data", Export::GetDib, NULL_OUT_DATA},
    {"get_dib, null out_len", Export::GetDib, NULL_OUT_LEN},
    {"rdpkgconfig, null params", Export::RdPkgConfig, NULL_PARAMS},
    {"rdpkgconfig, null out_data", Export::RdPkgConfig, NULL_OUT_DATA},
    {"rdpkgconfig, null out_len", Export::RdPkgConfig, NULL_OUT_LEN},
    {"wrpkgconfig, null params", Export::WrPkgConfig, NULL_PARAMS},
    {"wrpkgconfig, null out_data", Export::WrPkgConfig, NULL_OUT_DATA},
    {"wrpkgconfig, null out_len", Export::WrPkgConfig, NULL_OUT_LEN},
    {"rdiamsr, null params", Export::RdIaMsr, NULL_PARAMS},
    {"rdiamsr, null out_len", Export::RdIaMsr, NULL_OUT_LEN},
    {"wriamsr, null out_data", Export::WrIaMsr, NULL_OUT_DATA},
    {"wriamsr, null out_len", Export::WrIaMsr, NULL_OUT_LEN},
    {"rdpciconfig, null params", Export::RdPciConfig, NULL_PARAMS},
    {"rdpciconfig, null out_len", Export::RdPciConfig, NULL_OUT_LEN},
    {"wrpciconfig, null out_data", Export::WrPciConfig, NULL_OUT_DATA},
    {"wrpciconfig, null out_len", Export::WrPciConfig, NULL_OUT_LEN},
    {"rdpciconfiglocal, null params", Export::RdPciConfigLocal, NULL_PARAMS},
    {"rdpciconfiglocal, null out_len", Export::RdPciConfigLocal, NULL_OUT_LEN},
    {"wrpciconfiglocal, null out_data", Export::WrPciConfigLocal, NULL_OUT_DATA},
    {"wrpciconfiglocal, null out_len", Export::WrPciConfigLocal, NULL_OUT_LEN},
    {"generic, null write_data", Export::Generic, NULL_PARAMS},
    {"generic, null out_data", Export::Generic, NULL_OUT_DATA},
};

TEST_F(SarnoCommands, NullPointersSendNothing) {
    for (const NullCase &c : kNullCases) {
        SCOPED_TRACE(c.name);
        peci_sim_reset();
        // d 4 is accepted by every export that takes params, and the ten bytes suffice even for
        // WrPciConfig: the length, five address bytes and four of data. The null pointer is thus
        // the only reason to refuse. Domain 1 would turn the generic command's 0xA0 into 0xA2 if
        // the library touched the buffer too early.
        Call call{c.fn, 0, 0x30, 1, 0, 0, {4, 0x00, 0x02, 0x00, 0x00, 1, 2, 3, 4, 5}, 5, 5};
        // The generic command takes raw write bytes, so its buffer starts with a command code
        // where the others have the length d.
        if (c.fn == Export::Generic)
            call.params = {0xA0, 0x00, 0x02, 0x00, 0x00};
        call.nulls = c.nulls;
        Outcome o = Invoke(call);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(peci_sim_open_count(), 0);
        // Holds for WrPkgConfig as well. It stores its count before the transfer, but only after
        // the pointers have passed their check.
        EXPECT_EQ(o.out_len, OUT_LEN_UNSET);
        EXPECT_EQ(o.out[0], OUT_UNSET);
        // With a null write_data the library never sees the buffer, so its first byte would prove
        // nothing.
        if (c.fn == Export::Generic && (c.nulls & NULL_PARAMS) == 0) {
            EXPECT_EQ(o.write_after[0], 0xA0) << "caller's first byte changed";
        }
    }
}

// The record has room for 32 bytes in each direction, write bytes at 4 to 35 and answer bytes at
// 37 to 68. 33 is therefore the first length refused and 32 the last accepted.
TEST_F(SarnoCommands, GenericRefusesLengthsTheRecordCannotHold) {
    struct GenericLengths {
        const char *name;
        uint8_t write_len;
        uint8_t read_len;
        int32_t result;
    };
    static const GenericLengths kCases[] = {
        {"write_len 0", 0, 1, -1},  {"write_len 33", 33, 1, -1},  {"write_len 255", 255, 1, -1},
        {"read_len 33", 5, 33, -1}, {"read_len 255", 5, 255, -1}, {"both 32", 32, 32, 0},
    };
    for (const GenericLengths &c : kCases) {
        SCOPED_TRACE(c.name);
        peci_sim_reset();
        Bytes write(40, 0x00);
        write[0] = 0xA0;
        Outcome o = Invoke(Call{Export::Generic, 0, 0x30, 1, 0, 0, write, c.write_len, c.read_len});
        EXPECT_EQ(o.result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(peci_sim_open_count(), 0);
            // The lengths must be checked before the domain bit is put in, or a refused call would
            // leave 0xA2 behind.
            EXPECT_EQ(o.write_after[0], 0xA0) << "caller's first byte changed";
            EXPECT_EQ(o.out[0], OUT_UNSET);
        } else {
            Bytes record = LoggedRecord(0);
            ASSERT_EQ(record.size(), 75u);
            EXPECT_EQ(record[3], 32);
            EXPECT_EQ(record[36], 32);
            // Domain 1 sets bit 0x02: 0xA0 | 0x02 = 0xA2. This row is the only one that gets as
            // far as changing the caller's buffer.
            EXPECT_EQ(o.write_after[0], 0xA2);
            EXPECT_EQ(o.out[0], 0x90) << "a 32-byte RdPkgConfig is no request the processor knows";
            // The driver lowers the read length from 32 to the one byte it answers, and the
            // library must copy no more than that.
            EXPECT_EQ(o.out[1], OUT_UNSET);
        }
    }
}

// Ways a transfer fails. The stand-in still writes an answer into the record
// when it sets bit 7, so a library that copied it would show.
struct FaultCase {
    const char *name;
    int fault; // 0: none injected
    // Its meaning depends on the fault: an errno for the ioctl error, the status byte for the
    // status fault.
    int value;
    bool node_missing;
    uint8_t client_addr;
    // Tells whether a record is logged. The node is opened, or at least tried, in either case.
    bool reaches_driver;
};

// The last row injects nothing: no simulated processor answers at 0x55, so the failure comes from
// the simulator's ordinary handling of the address.
const FaultCase kFaults[] = {
    {"missing node", 0, 0, true, 0x30, false},
    {"ioctl -1 with EIO", PECI_SIM_FAULT_IOCTL_ERRNO, EIO, false, 0x30, true},
    {"ioctl -1 with ETIMEDOUT", PECI_SIM_FAULT_IOCTL_ERRNO, ETIMEDOUT, false, 0x30, true},
    {"status bit 7 with the ioctl returning 0", PECI_SIM_FAULT_STATUS, 0x80, false, 0x30, true},
    {"status 0xFF", PECI_SIM_FAULT_STATUS, 0xFF, false, 0x30, true},
    {"absent client", 0, 0, false, 0x55, true},
};

// One valid call per export, used both where every transfer must fail and where all but the
// generic one must succeed. The generic row uses domain 1 so that the change from 0xA0 to 0xA2 can
// be seen.
const Call kEveryExport[] = {
    {Export::Ping, 0, 0x30, 0, 0, 0, {}, 0, 0},
    {Export::ReadTemp, 0, 0x30, 0, 0, 0, {}, 0, 0},
    {Export::GetDib, 0, 0x30, 0, 0, 0, {}, 0, 0},
    {Export::RdPkgConfig, 0, 0x30, 0, 0, 0, {4, 0, 2, 0, 0}, 0, 0},
    {Export::WrPkgConfig, 0, 0x30, 0, 0, 0, {4, 0, 2, 0, 0, 1, 2, 3, 4}, 0, 0},
    {Export::RdIaMsr, 0, 0x30, 0, 0, 0, {8, 0, 1, 2, 3}, 0, 0},
    {Export::WrIaMsr, 0, 0x30, 0, 0, 0, {4, 0, 1, 2, 3, 1, 2, 3, 4}, 0, 0},
    {Export::RdPciConfig, 0, 0x30, 0, 0, 0, {4, 0, 1, 2, 3, 4}, 0, 0},
    {Export::WrPciConfig, 0, 0x30, 0, 0, 0, {4, 0, 1, 2, 3, 4, 1, 2, 3, 4}, 0, 0},
    {Export::RdPciConfigLocal, 0, 0x30, 0, 0, 0, {4, 0, 1, 2, 3, 4}, 0, 0},
    {Export::WrPciConfigLocal, 0, 0x30, 0, 0, 0, {4, 0, 1, 2, 3, 4, 1, 2, 3, 4}, 0, 0},
    {Export::Generic, 0, 0x30, 1, 0, 0, {0xA0, 0x00, 0x02, 0x00, 0x00}, 5, 5},
};

TEST_F(SarnoCommands, FailedTransfersLeaveTheOutputs) {
    for (const FaultCase &f : kFaults) {
        for (const Call &base : kEveryExport) {
            SCOPED_TRACE(std::string(f.name) + ", " + ExportName(base.fn));
            peci_sim_reset();
            // The table is shared by two tests, so the node and client are changed in a copy.
            Call call = base;
            // Must match the node that is taken away below, or the missing-node row would open a
            // node that exists.
            call.dev_index = 4;
            call.client_addr = f.client_addr;
            if (f.node_missing)
                peci_sim_set_node_present(4, 0);
            if (f.fault != 0)
                peci_sim_inject(f.fault, f.value, 1);
            Outcome o = Invoke(call);
            EXPECT_EQ(o.result, -1);
            // A failed open counts as an attempt, so the missing node gives 1 here too, while a
            // call refused for its arguments gives 0.
            EXPECT_EQ(peci_sim_open_count(), 1);
            EXPECT_EQ(peci_sim_log_count(), f.reaches_driver ? 1 : 0);
            // The descriptor has to be closed on the error paths as well as after a good transfer.
            EXPECT_EQ(peci_sim_open_fds(), 0) << "descriptor left open";
            // WrPkgConfig stores its count of 1 before it opens the node, so the count survives
            // each of these failures. The other exports set out_len only after a good transfer.
            int32_t expected_len = call.fn == Export::WrPkgConfig ? 1 : OUT_LEN_UNSET;
            EXPECT_EQ(o.out_len, expected_len);
            // The simulator puts an answer into the record even when it sets status bit 7, so the
            // library must test the status before it copies.
            EXPECT_EQ(o.out[0], OUT_UNSET);
            if (call.fn == Export::Generic) {
                EXPECT_EQ(o.write_after[0], 0xA2) << "the domain bit is in before the transfer";
            }
        }
    }
}

TEST_F(SarnoCommands, DriverResultsThatAreNoFailure) {
    struct Quirk {
        const char *name;
        int fault;
        int value;
    };
    // Only bit 7 of the status means failure, and 0x7F has every other bit set. Of the ioctl
    // results only -1 is a failure, so neither 5 nor -2 may be treated as one, which rules out a
    // test for "not 0" or "below 0".
    static const Quirk kQuirks[] = {
        {"status 0x7F", PECI_SIM_FAULT_STATUS, 0x7F},
        {"ioctl returns 5", PECI_SIM_FAULT_IOCTL_RESULT, 5},
        {"ioctl returns -2", PECI_SIM_FAULT_IOCTL_RESULT, -2},
    };
    for (const Quirk &q : kQuirks) {
        SCOPED_TRACE(q.name);
        peci_sim_reset();
        // A count of 1 covers the single call of this row.
        peci_sim_inject(q.fault, q.value, 1);
        Outcome o = Invoke(Call{Export::ReadTemp, 0, 0x30, 0, 0, 0, {}, 0, 0});
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out_len, 2);
        EXPECT_EQ(Hex(Out(o, 2)), Hex({0x60, 0xFD}));
    }
}

// The library copies the smaller of the count it asked for and the count the driver leaves.
// RdIaMsr with d 8 asks for 9 and copies 1 if the driver leaves 1, while RdPkgConfig with d 1 asks
// for 2 and copies 2 even if the driver leaves 32. out_len reports the same number, except that
// WrPkgConfig always reports 1.
TEST_F(SarnoCommands, CountsFollowTheReadLengthTheDriverLeaves) {
    struct Lowered {
        const char *name;
        Call call;
        int read_len; // what the driver leaves
        int32_t out_len;
        // Kept apart from out_len because the two can differ: WrPkgConfig lowered to 0 reports 1
        // but copies nothing, and the generic command copies without reporting.
        int copied;
    };
    static const Lowered kCases[] = {
        {"RdPkgConfig lowered to 0",
         {Export::RdPkgConfig, 0, 0x30, 0, 0, 0, {4, 0, 2, 0, 0}, 0, 0},
         0,
         0,
         0},
        {"RdIAMSR d 8 lowered to 1",
         {Export::RdIaMsr, 0, 0x30, 0, 0, 0, {8, 0, 1, 2, 3}, 0, 0},
         1,
         1,
         1},
        {"GetDIB lowered to 3", {Export::GetDib, 0, 0x30, 0, 0, 0, {}, 0, 0}, 3, 3, 3},
        {"GetTemp lowered to 0", {Export::ReadTemp, 0, 0x30, 0, 0, 0, {}, 0, 0}, 0, 0, 0},
        {"WrIAMSR lowered to 0",
         {Export::WrIaMsr, 0, 0x30, 0, 0, 0, {1, 0, 1, 2, 3, 9}, 0, 0},
         0,
         0,
         0},
        {"WrPkgConfig lowered to 0 keeps its count of 1",
         {Export::WrPkgConfig, 0, 0x30, 0, 0, 0, {1, 0, 2, 0, 0, 9}, 0, 0},
         0,
         1,
         0},
        {"generic lowered to 2",
         {Export::Generic, 0, 0x30, 0, 0, 0, {0xF7}, 1, 8},
         2,
         OUT_LEN_UNSET,
         2},
        // A driver must never raise the count; if it does, the request still bounds the copy.
        {"GetTemp raised to 32", {Export::ReadTemp, 0, 0x30, 0, 0, 0, {}, 0, 0}, 32, 2, 2},
        {"RdPkgConfig d 1 raised to 32",
         {Export::RdPkgConfig, 0, 0x30, 0, 0, 0, {1, 0, 2, 0, 0}, 0, 0},
         32,
         2,
         2},
        {"WrPkgConfig raised to 32",
         {Export::WrPkgConfig, 0, 0x30, 0, 0, 0, {1, 0, 2, 0, 0, 9}, 0, 0},
         32,
         1,
         1},
        {"generic raised to 32",
         {Export::Generic, 0, 0x30, 0, 0, 0, {0xF7}, 1, 4},
         32,
         OUT_LEN_UNSET,
         4},
    };
    for (const Lowered &c : kCases) {
        SCOPED_TRACE(c.name);
        peci_sim_reset();
        peci_sim_inject(PECI_SIM_FAULT_READ_LEN, c.read_len, 1);
        Outcome o = Invoke(c.call);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out_len, c.out_len);
        // Goes through the whole buffer, so a copy that is too short shows as well as one that is
        // too long.
        for (int i = 0; i < OUT_SIZE; ++i) {
            if (i < c.copied) {
                // This works because none of the answers in the table contains 0xCC among the
                // bytes copied. A new row has to keep to that.
                EXPECT_NE(o.out[i], OUT_UNSET) << "byte " << i;
            } else {
                EXPECT_EQ(o.out[i], OUT_UNSET) << "byte " << i;
            }
        }
    }
}

TEST_F(SarnoCommands, CompletionCodesPassThrough) {
    static const uint8_t kCodes[] = {0x80, 0x81, 0x82, 0x90, 0x91, 0x94};
    for (uint8_t code : kCodes) {
        SCOPED_TRACE(code);
        peci_sim_reset();
        peci_sim_inject(PECI_SIM_FAULT_COMPLETION, code, 1);
        Outcome o = Invoke(Call{Export::RdPkgConfig, 0, 0x30, 0, 0, 0, {4, 0, 2, 0, 0}, 0, 0});
        // The result speaks for the transfer alone. Callers must look at out[0] themselves, where
        // 0x40 means that the processor carried out the request.
        EXPECT_EQ(o.result, 0);
        // The count stays at the completion code plus four data bytes, whatever the code says.
        EXPECT_EQ(o.out_len, 5);
        EXPECT_EQ(o.out[0], code);
    }
}

TEST_F(SarnoCommands, MarkerFileStopsOnlyTheGenericCommand) {
    CreateMarker();
    // Valid arguments, and lengths the generic command would refuse: the
    // marker is tested first, and the caller's byte stays as it was.
    static const Call kGeneric[] = {
        {Export::Generic, 0, 0x30, 1, 0, 0, {0xA0, 0x00, 0x02, 0x00, 0x00}, 5, 5},
        {Export::Generic, 0, 0x30, 1, 0, 0, {0xA0}, 40, 40},
    };
    for (const Call &call : kGeneric) {
        Outcome o = Invoke(call);
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.write_after[0], 0xA0);
        EXPECT_EQ(o.out[0], OUT_UNSET);
    }
    // There is no reset between the two calls, so this one check covers both: with the marker
    // present no node is opened.
    EXPECT_EQ(peci_sim_open_count(), 0);

    // The marker is still in place here, and every other export has to work in spite of it.
    for (const Call &call : kEveryExport) {
        if (call.fn == Export::Generic)
            continue;
        SCOPED_TRACE(ExportName(call.fn));
        EXPECT_EQ(Invoke(call).result, 0);
    }

    // The next call must succeed at once, so the library has to look for the file on every call
    // and may not remember an earlier answer.
    ASSERT_EQ(unlink(kMarker), 0);
    EXPECT_EQ(Invoke(kGeneric[0]).result, 0);
}

TEST_F(SarnoCommands, GenericKeepsTheDomainBitInTheCallersBuffer) {
    uint8_t write[5] = {0xA0, 0x00, 0x02, 0x00, 0x00};
    uint8_t out[5] = {};
    // The second round passes in the 0xA2 that the first one left. The bit must be set with OR,
    // which keeps 0xA2, whereas adding 0x02 again would send 0xA4.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        peci_sim_reset();
        ASSERT_EQ(peci_generic_cmd(0, 0x30, 1, 0, 0, write, 5, out, 5), 0);
        EXPECT_EQ(write[0], 0xA2);
        Bytes record = LoggedRecord(0);
        ASSERT_EQ(record.size(), 75u);
        EXPECT_EQ(record[4], 0xA2);
    }
    // Domains 8 and up leave it alone.
    uint8_t plain[1] = {0xF7};
    // Also shows that a read_len of 0 is accepted, unlike a write_len of 0.
    ASSERT_EQ(peci_generic_cmd(0, 0x30, 200, 0, 0, plain, 1, out, 0), 0);
    EXPECT_EQ(plain[0], 0xF7);
}

TEST_F(SarnoCommands, WrPkgConfigCountStandsBeforeTheTransfer) {
    // The count is there even when the node cannot be opened.
    peci_sim_set_node_present(0, 0);
    Outcome pkg = Invoke(Call{Export::WrPkgConfig, 0, 0x30, 0, 0, 0, {1, 0, 2, 0, 0, 9}, 0, 0});
    // WrIaMsr gets the same arguments for contrast: it too answers with one byte, but sets its
    // count only after a good transfer.
    Outcome msr = Invoke(Call{Export::WrIaMsr, 0, 0x30, 0, 0, 0, {1, 0, 2, 0, 0, 9}, 0, 0});
    EXPECT_EQ(pkg.result, -1);
    EXPECT_EQ(pkg.out_len, 1);
    EXPECT_EQ(msr.result, -1);
    EXPECT_EQ(msr.out_len, OUT_LEN_UNSET);
}

TEST_F(SarnoCommands, WritesReadBack) {
    // The layout is the length d, one byte passed on as it is, three address bytes and then the
    // data. The read below uses the same address without the data.
    static const uint8_t kWrite[] = {4, 0x00, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
    static const uint8_t kRead[] = {4, 0x00, 0x1F, 0x00, 0x00};
    int32_t len = 0;
    uint8_t out[8] = {};
    ASSERT_EQ(peci_cmd_wrpkgconfig(0, 0x31, 0, 0, 0, &len, kWrite, out), 0);
    EXPECT_EQ(out[0], 0x40);
    ASSERT_EQ(peci_cmd_rdpkgconfig(0, 0x31, 0, 0, 0, &len, kRead, out), 0);
    // The completion code and the four data bytes. The write before it used the same variable, so
    // the 5 also shows that the read stored its own count.
    EXPECT_EQ(len, 5);
    EXPECT_EQ(Hex(Bytes(out, out + 5)), Hex({0x40, 0x11, 0x22, 0x33, 0x44}));
    // The other client never saw the write.
    ASSERT_EQ(peci_cmd_rdpkgconfig(0, 0x30, 0, 0, 0, &len, kRead, out), 0);
    // An unwritten location answers with its three address bytes and the client address, here 1F
    // 00 00 and 30. The last byte keeps the two clients' default answers apart.
    EXPECT_EQ(Hex(Bytes(out, out + 5)), Hex({0x40, 0x1F, 0x00, 0x00, 0x30}));
}

} // namespace
