// The line-driven bootload over the process's link, against the model.
#include "model_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using modellink::Commands;
using modellink::CountCommand;
using modellink::Pattern;
using modellink::RowLine;

// One row of an image before it becomes text. The tests build the line from it and later use the
// same values as the expected flash contents.
struct ImageRowText {
    uint8_t arrayId;
    uint16_t row;
    // May be empty: a row of zero bytes still makes a line, and is expected in the flash and in
    // the count of verified rows like the others.
    Bytes data;
};

// Rows over every array and the sizes where the packet split changes.
std::vector<ImageRowText> SampleRows() {
    // The rows stand in ascending order of array, then row. The tests compare them with
    // backplane::Flash() index by index, so a row added here has to stand at the position where
    // the flash lists it. The longest, 288 bytes, is the most a row may hold.
    return {
        {0, 0x0000, Pattern(288, 0x01)}, {0, 0x0001, Pattern(288, 0x02)},
        {1, 0x0010, Pattern(53, 0x03)},  {1, 0x0011, Pattern(54, 0x04)},
        {2, 0x00FF, Pattern(0, 0x05)},   {3, 0x0080, Pattern(1, 0x06)},
        {3, 0x0081, Pattern(200, 0x07)},
    };
}

// Puts the header first and then one line per row in the given order, the layout RunLineImage
// reads. Rows are not checked here, so a test can hand in ones that must be refused.
std::vector<std::string> ImageLines(const std::string &header,
                                    const std::vector<ImageRowText> &rows) {
    std::vector<std::string> lines = {header};
    for (const ImageRowText &row : rows)
        lines.push_back(RowLine(row.arrayId, row.row, row.data));
    return lines;
}

// Hands the lines over as an array of C strings. The pointers borrow the strings' own buffers, so
// they hold only while lines is alive and unchanged, which covers the whole call.
int32_t RunLines(const std::vector<std::string> &lines) {
    std::vector<const char *> pointers;
    for (const std::string &line : lines)
        pointers.push_back(line.c_str());
    return RunLineImage(pointers.data(), static_cast<uint32_t>(pointers.size()));
}

// The link and the checksum choice are globals shared by the whole process. Each test therefore
// starts from a freshly reset model and leaves the globals cleared, so that no test depends on
// which one ran before it.
class LineImage : public testing::Test {
  protected:
    void SetUp() override { Use(backplane::Config()); }
    void TearDown() override {
        ActiveLink = nullptr;
        ProcessLink = {};
        SelectChecksum(CHECKSUM_SUM);
    }
    // Starts the model anew under the given configuration and copies its link into ProcessLink.
    // Tests with several cases call it again for each case, so that flash, request log and bus log
    // hold that case alone.
    void Use(const backplane::Config &config) {
        ProcessLink = *modellink::Reset(config);
        ActiveLink = nullptr;
    }
};

TEST_F(LineImage, FullImageLeavesTheFlashEqualToIt) {
    struct TypeCase {
        const char *name;
        const char *header;
        // Used both as the model's checksum_type and as the value expected in ChecksumType after
        // the run: 0 for the summation, 1 for the CRC.
        int modelChecksum;
    };
    static const TypeCase kCases[] = {
        {"summation", "1E0950690300", 0},
        {"CRC", "1E0950690301", 1},
        {"no type byte: summation", "1E09506903", 0},
    };
    for (const TypeCase &c : kCases) {
        SCOPED_TRACE(c.name);
        backplane::Config config;
        config.checksum_type = c.modelChecksum;
        Use(config);
        // Selects the opposite of what the header asks for. If the run failed to take the type
        // from the header, its packets would carry the checksum the model does not expect, and the
        // case would fail.
        SelectChecksum(c.modelChecksum == 0 ? CHECKSUM_CRC16 : CHECKSUM_SUM);
        const std::vector<ImageRowText> rows = SampleRows();
        EXPECT_EQ(RunLines(ImageLines(c.header, rows)), RESULT_OK);
        EXPECT_EQ(ChecksumType, c.modelChecksum);

        const std::vector<backplane::StoredRow> flash = backplane::Flash();
        // An assertion, not an expectation: the loop below indexes flash by the row count and
        // would read past its end if rows were missing.
        ASSERT_EQ(flash.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(flash[i].array, rows[i].arrayId);
            EXPECT_EQ(flash[i].row, rows[i].row);
            EXPECT_EQ(flash[i].data, rows[i].data);
        }
        for (const backplane::Request &request : backplane::Requests())
            EXPECT_EQ(request.status, 0);
        // Every row verified, each array's range asked once, the bootload ended.
        EXPECT_EQ(CountCommand(BLCMD_ROW_CHECKSUM), static_cast<int>(rows.size()));
        EXPECT_EQ(CountCommand(BLCMD_ROW_RANGE), 4);
        // Enter must come before every other command and exit after them all, whatever lies
        // between.
        EXPECT_EQ(Commands().front(), BLCMD_ENTER);
        EXPECT_EQ(Commands().back(), BLCMD_EXIT);
        EXPECT_FALSE(backplane::InBootloader());
        EXPECT_EQ(ActiveLink, nullptr);
    }
}

// One run with its input lines, the fault to inject and what must be left behind. A zero in
// statusCode, status or failWriteCode and false in wrongChecksumRow3 mean that no such fault is
// set.
struct FailureCase {
    const char *name;
    std::vector<std::string> lines;
    // Faults: a status for one command code, a wrong checksum for one row, or
    // a failing bus write of the nth request with this code.
    uint8_t statusCode;
    uint8_t status;
    bool wrongChecksumRow3;
    // Does not pick the call that fails: the test sets a fixed call number and afterwards checks
    // that the failed call carried this code. A new case needs the same traffic before its first
    // data chunk.
    uint8_t failWriteCode;
    // A status from the device comes back added to a base: status 3 is expected as 0x4003 and
    // status 0x0D as 0x400D.
    int32_t result;
    bool started;                      // the bootload was started (and so ended)
    std::vector<uint16_t> rowsWritten; // rows of array 0 in the flash afterwards
};

// Silicon ID 1E095069, revision 03, checksum type 00. These strings must stay above kFailureCases,
// because objects at namespace scope in one source file are initialised in the order of their
// definitions and the table copies them.
const std::string kHeader = "1E0950690300";
const std::string kRow1 = RowLine(0, 1, Pattern(60, 0x10));
const std::string kRow2 = RowLine(0, 2, Pattern(10, 0x20));
const std::string kRow3 = RowLine(0, 3, Pattern(100, 0x30));

// Where the second row line is bad, a good kRow3 follows it. A run that went on after the failure
// would leave row 3 in the flash, so the expected {1} also shows that it stopped. Two lengths are
// told apart: 289 data bytes still decode but exceed a row, giving RESULT_BAD_DATA, while 763 make
// 6 + 763 = 769 bytes, one over the decode limit of 768, giving RESULT_BAD_LENGTH. A row whose
// checksum fails stays in the flash, hence {1, 2, 3}.
static const FailureCase kFailureCases[] = {
    {"header of four bytes", {"1E095069", kRow1}, 0, 0, false, 0, RESULT_BAD_LENGTH, false, {}},
    {"header of odd length", {"1E0950690", kRow1}, 0, 0, false, 0, RESULT_BAD_LENGTH, false, {}},
    {"header only", {kHeader}, 0, 0, false, 0, RESULT_OK, true, {}},
    {"header only, wrong chip", {"2E1230690000"}, 0, 0, false, 0, RESULT_WRONG_DEVICE, true, {}},
    {"enter answered with status 3", {kHeader, kRow1}, BLCMD_ENTER, 3, false, 0, 0x4003, true, {}},
    {"second row line without colon",
     {kHeader, kRow1, kRow2.substr(1), kRow3},
     0,
     0,
     false,
     0,
     RESULT_NOT_ROW_LINE,
     true,
     {1}},
    {"second row line shorter than 7",
     {kHeader, kRow1, ":0000", kRow3},
     0,
     0,
     false,
     0,
     RESULT_BAD_LENGTH,
     true,
     {1}},
    {"second row line odd",
     {kHeader, kRow1, kRow2 + "0", kRow3},
     0,
     0,
     false,
     0,
     RESULT_BAD_LENGTH,
     true,
     {1}},
    {"second row line size mismatch",
     {kHeader, kRow1, ":000002000BAABB00", kRow3},
     0,
     0,
     false,
     0,
     RESULT_BAD_DATA,
     true,
     {1}},
    {"second row size above a row",
     {kHeader, kRow1, RowLine(0, 2, Pattern(289, 1)), kRow3},
     0,
     0,
     false,
     0,
     RESULT_BAD_DATA,
     true,
     {1}},
    {"second row line beyond the decode buffer",
     {kHeader, kRow1, RowLine(0, 2, Pattern(763, 1)), kRow3},
     0,
     0,
     false,
     0,
     RESULT_BAD_LENGTH,
     true,
     {1}},
    {"second row outside the range",
     {kHeader, kRow1, RowLine(0, 0x0100, Pattern(4, 1)), kRow3},
     0,
     0,
     false,
     0,
     RESULT_BAD_ROW,
     true,
     {1}},
    {"second row in array 4",
     {kHeader, kRow1, RowLine(4, 2, Pattern(4, 1)), kRow3},
     0,
     0,
     false,
     0,
     RESULT_BAD_ARRAY,
     true,
     {1}},
    {"third row checksum mismatch",
     {kHeader, kRow1, kRow2, kRow3, RowLine(0, 4, Pattern(4, 1))},
     0,
     0,
     true,
     0,
     RESULT_CHECKSUM_MISMATCH,
     true,
     {1, 2, 3}},
    {"transport failure in a row",
     {kHeader, kRow1, kRow2, kRow3},
     0,
     0,
     false,
     BLCMD_DATA_CHUNK,
     RESULT_LINK_FAILURE,
     true,
     {}},
    {"row write answered with status 0x0D",
     {kHeader, kRow1, kRow2},
     BLCMD_ROW_WRITE,
     0x0D,
     false,
     0,
     0x400D,
     true,
     {}},
};

TEST_F(LineImage, FirstFailureEndsTheBootloadWithItsCode) {
    for (const FailureCase &c : kFailureCases) {
        SCOPED_TRACE(c.name);
        Use(backplane::Config());
        backplane::Faults faults;
        faults.status_on_code = c.statusCode;
        faults.status = c.status;
        if (c.wrongChecksumRow3) {
            faults.wrong_row_checksum = true;
            faults.wrong_checksum_array = 0;
            faults.wrong_checksum_row = 3;
        }
        if (c.failWriteCode != 0) {
            // The first data chunk of the image is the fifth bus call: wake-up,
            // enter write and read, row-range write and read.
            faults.bus_call = 6;
            // The same result and errno for any failed call would do; the run must report
            // RESULT_LINK_FAILURE and not pass -5 on.
            faults.bus_result = -5;
            faults.bus_errno = 5;
        }
        backplane::InjectFaults(faults);
        EXPECT_EQ(RunLines(c.lines), c.result);
        EXPECT_EQ(ActiveLink, nullptr);
        if (!c.started) {
            EXPECT_TRUE(backplane::BusLog().empty());
            // A header that cannot be parsed is refused before any bus traffic, so there is no
            // first or last command to look at.
            continue;
        }
        EXPECT_EQ(Commands().front(), BLCMD_ENTER);
        EXPECT_EQ(Commands().back(), BLCMD_EXIT);
        // Even a failed enter or a wrong chip is followed by exactly one exit request that reaches
        // the model.
        EXPECT_EQ(backplane::ExitCount(), 1);
        std::vector<uint16_t> written;
        for (const backplane::StoredRow &row : backplane::Flash())
            written.push_back(row.row);
        // Only row numbers are compared, without the array, which is enough because the good rows
        // in the table all belong to array 0.
        EXPECT_EQ(written, c.rowsWritten);
        if (c.wrongChecksumRow3) {
            // Rows 1 and 2 verified, row 3 programmed and its check failed.
            EXPECT_EQ(CountCommand(BLCMD_ROW_CHECKSUM), 3);
        }
        if (c.failWriteCode != 0) {
            // Bus calls are numbered from 1 and the log is indexed from 0, so call 6 is entry 5.
            // Byte 1 of a request is its command code.
            EXPECT_EQ(backplane::BusLog()[5].result, -5);
            EXPECT_EQ(backplane::BusLog()[5].bytes[1], c.failWriteCode);
        }
    }
}

// The exit request failing does not change what the rows gave.
TEST_F(LineImage, EndBootloadResultIsNotUsed) {
    struct Case {
        const char *name;
        bool wrongChecksumRow3;
        int32_t result;
    };
    static const Case kCases[] = {
        {"every row passes", false, RESULT_OK},
        {"third row mismatches", true, RESULT_CHECKSUM_MISMATCH},
    };
    const std::vector<std::string> lines = {kHeader, kRow1, kRow2, kRow3};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        backplane::Faults faults;
        if (c.wrongChecksumRow3) {
            faults.wrong_row_checksum = true;
            faults.wrong_checksum_array = 0;
            faults.wrong_checksum_row = 3;
        }
        // A run without the bus fault finds the exit request's bus call.
        Use(backplane::Config());
        backplane::InjectFaults(faults);
        ASSERT_EQ(RunLines(lines), c.result);
        // The exit request is the last bus call of a run, so the size of the log is its number.
        // Measuring it keeps the test right when the count of packets changes.
        faults.bus_call = static_cast<int>(backplane::BusLog().size());
        faults.bus_result = -5;
        faults.bus_errno = 5;

        // Resetting starts the call count again at 1, so the number measured in the first run hits
        // the same call in the second.
        Use(backplane::Config());
        backplane::InjectFaults(faults);
        EXPECT_EQ(RunLines(lines), c.result);
        // An equal count shows that the failed exit request is neither repeated nor followed by
        // other traffic.
        ASSERT_EQ(static_cast<int>(backplane::BusLog().size()), faults.bus_call);
        const backplane::BusCall &exit = backplane::BusLog().back();
        EXPECT_EQ(exit.result, -5);
        EXPECT_EQ(exit.bytes[1], BLCMD_EXIT);
        // The request never reached the model, yet the link is released all the same.
        EXPECT_EQ(backplane::ExitCount(), 0);
        EXPECT_EQ(ActiveLink, nullptr);
    }
}

// What the sample image lacks: row numbers above one byte, whose high byte
// the row's checksum counts too, and an application that the bootloader,
// asked after the last row, does not find whole.
TEST_F(LineImage, HighRowNumbersVerifyAndAnUnwholeApplicationFails) {
    struct Case {
        const char *name;
        std::vector<ImageRowText> rows;
        uint8_t verdict; // the model's answer to the application checksum
        int32_t result;
    };
    const Case cases[] = {
        {"rows from 0x0100",
         {{0, 0x0100, Pattern(20, 0x11)}, {0, 0x01FF, Pattern(1, 0x12)}, {1, 0x0123, {}}},
         1,
         RESULT_OK},
        {"an application checksum that fails", SampleRows(), 0, RESULT_CHECKSUM_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backplane::Config config;
        // Widened for the first case, whose rows reach 0x01FF in array 0 and 0x0123 in array 1.
        // Arrays 2 and 3 keep their default ranges, which the sample rows fit.
        config.ranges[0] = {0, 0x01FF};
        config.ranges[1] = {0, 0x01FF};
        config.app_checksum_verdict = c.verdict;
        Use(config);
        EXPECT_EQ(RunLines(ImageLines(kHeader, c.rows)), c.result);
        const std::vector<backplane::StoredRow> flash = backplane::Flash();
        ASSERT_EQ(flash.size(), c.rows.size());
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(flash[i].row, c.rows[i].row);
            EXPECT_EQ(flash[i].data, c.rows[i].data);
        }
        EXPECT_EQ(CountCommand(BLCMD_ROW_CHECKSUM), static_cast<int>(c.rows.size()));
        // Asked once for the whole image and not per row. With verdict 0 the rows are already
        // written and verified, so the flash is complete although the run reports a mismatch.
        EXPECT_EQ(CountCommand(BLCMD_APP_CHECKSUM), 1);
        EXPECT_EQ(Commands().back(), BLCMD_EXIT);
        EXPECT_EQ(ActiveLink, nullptr);
    }
}

TEST_F(LineImage, HeaderWithoutTypeSelectsTheSummation) {
    backplane::Config config;
    config.checksum_type = 1;
    Use(config);
    // The CRC is what this model accepts. Were the earlier choice kept when the header has no type
    // byte, the enter request would pass and the test would fail.
    SelectChecksum(CHECKSUM_CRC16);
    // The CRC bootloader refuses the summed enter request.
    EXPECT_EQ(RunLines({"1E09506903"}), RESULT_DEVICE_STATUS + backplane::kStatusBadChecksum);
    EXPECT_EQ(ChecksumType, CHECKSUM_SUM);
}

TEST_F(LineImage, MissingLinesAreRefused) {
    EXPECT_EQ(RunLineImage(nullptr, 1), RESULT_BAD_LENGTH);
    const char *none[] = {nullptr};
    EXPECT_EQ(RunLineImage(none, 0), RESULT_BAD_LENGTH);
    EXPECT_EQ(RunLineImage(none, 1), RESULT_BAD_LENGTH);
    // A missing list, a count of zero and a missing header are all noticed before the link is
    // used.
    EXPECT_TRUE(backplane::BusLog().empty());

    const std::string header = kHeader;
    const char *rowMissing[] = {header.c_str(), nullptr};
    EXPECT_EQ(RunLineImage(rowMissing, 2), RESULT_BAD_LENGTH);
    // A missing row line is noticed only when its turn comes, after the bootload has started, so
    // the exit request still has to follow. No range is asked for, since no array is known yet.
    EXPECT_EQ(Commands(), Bytes({BLCMD_ENTER, BLCMD_EXIT}));
    EXPECT_EQ(ActiveLink, nullptr);
}

// Before the flasher's entry fills it, the process's link has no callbacks.
TEST_F(LineImage, EmptyProcessLinkIsRefused) {
    // Undoes what SetUp filled in.
    ProcessLink = {};
    EXPECT_EQ(RunLines({kHeader, kRow1}), RESULT_LINK_FAILURE);
    EXPECT_EQ(ActiveLink, nullptr);
    EXPECT_TRUE(backplane::BusLog().empty());
}

} // namespace
