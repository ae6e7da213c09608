// The PECI driver stand-in itself: it must leave every other path to the C
// library, behave like the driver where sarno's tests rely on it, and work
// preloaded into an unmodified program.
#include "peci_test_util.h"
#include "process.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace pecitest;

class PeciSim : public testing::Test {
  protected:
    void SetUp() override { peci_sim_reset(); }
};

TEST_F(PeciSim, OtherPathsGoToTheCLibrary) {
    const char *path = "/var/tmp/sim-plain";
    // open() is variadic, so an interposer has to fetch the mode and hand it on. The usual umask
    // 022 takes nothing away from 0640, which lets the test compare the exact bits.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "mode argument lost";
    EXPECT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(close(fd), 0);

    int dir = open("/var/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    int at = openat(dir, "sim-plain", O_RDONLY);
    EXPECT_GE(at, 0);
    int pending = -1;
    EXPECT_EQ(ioctl(at, FIONREAD, &pending), 0);
    // FIONREAD on a regular file gives the bytes left after the read position, here the one byte
    // written above.
    EXPECT_EQ(pending, 1);
    close(at);
    close(dir);
    unlink(path);

    static const char *const kNotNodes[] = {"/dev/peci", "/dev/peciX", "/dev/peci1a"};
    for (const char *other : kNotNodes) {
        errno = 0;
        EXPECT_EQ(open(other, O_RDWR), -1) << other;
        EXPECT_EQ(errno, ENOENT) << other;
    }
    // The count includes failed attempts on names the simulator takes for nodes, so 0 shows that
    // these three names were passed over and not merely refused.
    EXPECT_EQ(peci_sim_open_count(), 0);
}

TEST_F(PeciSim, NodesAreRealDescriptors) {
    int fd = open("/dev/peci3", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peci_sim_open_fds(), 1);
    errno = 0;
    EXPECT_EQ(ioctl(fd, 0x1234UL, nullptr), -1) << "unknown request";
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(peci_sim_open_fds(), 0);
    // A second close fails only if the first one released the descriptor in the kernel too.
    EXPECT_EQ(close(fd), -1) << "closed for real";

    errno = 0;
    // Node numbers end at 255, the largest value of the one-byte dev_index.
    EXPECT_EQ(open("/dev/peci256", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    peci_sim_set_node_present(3, 0);
    errno = 0;
    EXPECT_EQ(open("/dev/peci3", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PeciSim, WrongAssuredWriteFcsFailsTheTransfer) {
    // A correct WrPkgConfig sequence, then the same with its FCS off by one bit.
    uint8_t good[10] = {0xA5, 0x00, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x04};
    // The FCS carries its bit 7 inverted, so 0x84 is the plain CRC-8 and 0x04 the right FCS: 0x84
    // ^ 0x80 = 0x04.
    uint8_t bad[10] = {0xA5, 0x00, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x84};
    uint8_t out[1] = {};
    EXPECT_EQ(peci_generic_cmd(0, 0x30, 0, 0, 0, good, 10, out, 1), 0);
    EXPECT_EQ(out[0], 0x40);
    EXPECT_EQ(peci_generic_cmd(0, 0x30, 0, 0, 0, bad, 10, out, 1), -1);
    // The failed write stored nothing.
    static const uint8_t kRead[] = {4, 0x00, 0x1F, 0x00, 0x00};
    uint8_t answer[5] = {};
    int32_t length = 0;
    ASSERT_EQ(peci_cmd_rdpkgconfig(0, 0x30, 0, 0, 0, &length, kRead, answer), 0);
    EXPECT_EQ(Hex(Bytes(answer, answer + 5)), Hex({0x40, 0x11, 0x22, 0x33, 0x44}));
}

TEST_F(PeciSim, FaultsLastTheirCount) {
    peci_sim_inject(PECI_SIM_FAULT_COMPLETION, 0x80, 2);
    static const uint8_t kRead[] = {1, 0x00, 0x00, 0x00, 0x00};
    uint8_t answer[2] = {};
    int32_t length = 0;
    static const uint8_t kExpected[] = {0x80, 0x80, 0x40};
    for (uint8_t code : kExpected) {
        // The call returns 0 for 0x80 as well, since a completion code is data for the caller and
        // no transfer failure.
        ASSERT_EQ(peci_cmd_rdpkgconfig(0, 0x30, 0, 0, 0, &length, kRead, answer), 0);
        EXPECT_EQ(answer[0], code);
    }
    EXPECT_EQ(peci_sim_inject(99, 0, 1), -1);
}

// Splits text at newlines. A final newline adds no empty entry, so the size equals the number of
// logged records.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

TEST(PeciSimPreloaded, ServesAnUnmodifiedProgram) {
    const std::string log = "/var/tmp/peci-preload.log";
    const std::string config = "/var/tmp/peci-preload.conf";
    // Records of an earlier run could upset the count of three below.
    unlink(log.c_str());
    ASSERT_TRUE(testproc::WriteFile(config, "# a board with one processor\n"
                                            "clients = 0x30\n"
                                            "temp.0x30 = 0x11, 0x22\n"
                                            "missing = 1\n"
                                            "fault.completion = 0x81 1\n"));
    testproc::Result run =
        testproc::Run({SARNO_C_CLIENT}, {std::string("LD_PRELOAD=") + PECI_SIM_LIBRARY,
                                         "PECI_SIM_LOG=" + log, "PECI_SIM_CONFIG=" + config});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // Each line traces back to the config: temp.0x30 gives 1122, and the single completion fault
    // turns 0x40 into 81 in the first answer that has a completion code. GetTemp has none and does
    // not use the fault up.
    EXPECT_EQ(run.out, "awfcs=1 size=75\n"
                       "ping=0\n"
                       "temp=0 len=2 1122\n"
                       "rdpkgconfig=0 len=5 8100000000\n"
                       "dib=-1 len=0 \n");

    // Node 1 is missing, so the GetDIB record never reached the driver.
    std::vector<std::string> records = Lines(testproc::ReadFile(log));
    ASSERT_EQ(records.size(), 3u);
    Bytes ping = Record(0x30, 0, 0, {}, 0, 0, 0);
    Bytes temp = Record(0x30, 0, 0, {0x01}, 2, 0, 0);
    Bytes pkg = Record(0x30, 0, 0, {0xA1, 0x00, 0x02, 0x00, 0x00}, 5, 0, 0);
    // The log holds bare digits, 150 for 75 bytes, so the separators that Hex() adds must go
    // before comparing.
    auto flat = [](const Bytes &b) {
        std::string text = Hex(b);
        std::string digits;
        for (char c : text)
            if (c != ' ' && c != '|')
                digits += c;
        return digits;
    };
    EXPECT_EQ(records[0], flat(ping));
    EXPECT_EQ(records[1], flat(temp));
    EXPECT_EQ(records[2], flat(pkg));
    unlink(log.c_str());
    unlink(config.c_str());
}

} // namespace
