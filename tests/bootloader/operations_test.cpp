// Bootload operations against the backplane model: what the model received,
// what it stored, and the result codes the host returned.
#include "model_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using modellink::Commands;
using modellink::CountCommand;
using modellink::Current;
using modellink::Frames;
using modellink::Pattern;

constexpr uint32_t kId = 0x1E095069;
constexpr uint8_t kRevision = 3;

// Gives each test a freshly reset model, the sum checksum and no active link. ActiveLink and the
// selected checksum are globals that outlive a test, so they are put back both before and after
// it.
class Operations : public testing::Test {
  protected:
    void SetUp() override {
        SelectChecksum(CHECKSUM_SUM);
        ActiveLink = nullptr;
        link_ = modellink::Reset();
    }
    void TearDown() override {
        ActiveLink = nullptr;
        SelectChecksum(CHECKSUM_SUM);
    }
    // Starts a bootload against the model as configured; asserts success.
    void Start(uint32_t maxPacketSize = 64) {
        // The limit is written into the link itself, which is why a test can change it again later
        // through link_. The assertion below leaves just this helper when it fails; the calling
        // test carries on.
        link_->MaxPacketSize = maxPacketSize;
        uint32_t version = 0;
        ASSERT_EQ(StartBootload(link_, kId, kRevision, &version), RESULT_OK);
    }
    BootloaderLink *link_ = nullptr;
};

// Number (from 1) of the bus call that carries the nth request with this
// command code, found by a run without faults.
int BusCallOfRequest(uint8_t code, int nth) {
    // Walks the log of writes and reads together. The size test guards the access to the second
    // byte, which holds the command code, and the counter comes last in the condition so that it
    // advances for matching requests alone.
    int seen = 0;
    const auto &log = backplane::BusLog();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].write && log[i].address == backplane::kBootloaderAddress &&
            log[i].bytes.size() > 1 && log[i].bytes[1] == code && ++seen == nth)
            return static_cast<int>(i) + 1;
    }
    // No call has the number 0, so callers can take it as "not found".
    return 0;
}

// One chip and version as the model reports them, with the outcome of StartBootload. The version
// bytes arrive lowest first, so {0x05, 0x00, 0x01} becomes 0x010005. The table also fixes two
// orders: a wrong device outranks a wrong version, and the version is handed out even when the
// chip or version is refused. It stays at its preset value when the enter command itself fails.
struct StartCase {
    const char *name;
    uint32_t siliconId;  // as configured in the model
    uint8_t revision;    // as configured in the model
    Bytes version;       // response offsets 9, 10, 11
    uint8_t enterStatus; // injected status on the enter command
    int32_t result;
    uint32_t versionOut; // the caller's variable afterwards (preset 0xDEADBEEF)
};

static const StartCase kStartCases[] = {
    {"expected chip", kId, kRevision, {0x05, 0x00, 0x01}, 0, RESULT_OK, 0x010005},
    {"bootloader 1.0.0 accepted", kId, kRevision, {0x00, 0x00, 0x01}, 0, RESULT_OK, 0x010000},
    {"bootloader major 2", kId, kRevision, {0x05, 0x00, 0x02}, 0, RESULT_WRONG_VERSION, 0x020005},
    {"another silicon id",
     0x1E095068,
     kRevision,
     {0x05, 0x00, 0x01},
     0,
     RESULT_WRONG_DEVICE,
     0x010005},
    {"another revision", kId, 2, {0x05, 0x00, 0x01}, 0, RESULT_WRONG_DEVICE, 0x010005},
    {"id differs in the top byte",
     0x9E095069,
     kRevision,
     {0x05, 0x00, 0x01},
     0,
     RESULT_WRONG_DEVICE,
     0x010005},
    {"wrong id and version give 6",
     0x2E123069,
     kRevision,
     {0x05, 0x00, 0x02},
     0,
     RESULT_WRONG_DEVICE,
     0x020005},
    {"status 3 on enter", kId, kRevision, {0x05, 0x00, 0x01}, 3, 0x4003, 0xDEADBEEF},
};

TEST_F(Operations, StartBootloadChecksTheChip) {
    for (const StartCase &c : kStartCases) {
        SCOPED_TRACE(c.name);
        backplane::Config config;
        config.silicon_id = c.siliconId;
        config.silicon_revision = c.revision;
        for (int i = 0; i < 3; ++i)
            config.version[i] = c.version[i];
        link_ = modellink::Reset(config);
        // Injected after the reset and before the start, so the enter request meets the fault.
        if (c.enterStatus != 0) {
            backplane::Faults faults;
            faults.status_on_code = BLCMD_ENTER;
            faults.status = c.enterStatus;
            backplane::InjectFaults(faults);
        }
        // A stale entry planted on purpose: the check for 0 below would prove nothing if the cache
        // were empty anyway. It has to be cleared on the refused starts too.
        RowRangeCache[2] = 0x00010002;
        uint32_t version = 0xDEADBEEF;
        EXPECT_EQ(StartBootload(link_, kId, kRevision, &version), c.result);
        EXPECT_EQ(version, c.versionOut);
        EXPECT_EQ(ActiveLink, link_);
        EXPECT_EQ(RowRangeCache[2], 0u);
        // The wake-up request to the application, then exactly one enter request.
        const auto &log = backplane::BusLog();
        ASSERT_GE(log.size(), 1u);
        EXPECT_TRUE(log[0].write);
        EXPECT_EQ(log[0].address, 0x50);
        EXPECT_EQ(log[0].bytes, Bytes({0x01, 0x01}));
        ASSERT_EQ(Commands(), Bytes{BLCMD_ENTER});
        // Start byte, command 0x38, a length of 0, the checksum and the end byte. The bytes before
        // the checksum add up to 0x39, and 0x10000 - 0x39 = 0xFFC7 is sent low byte first as C7
        // FF.
        EXPECT_EQ(backplane::Requests()[0].frame,
                  Bytes({0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17}));
        // Ending works after a refused start as well, because the link was made active before the
        // chip was judged.
        EXPECT_EQ(EndBootload(), RESULT_OK);
        EXPECT_EQ(backplane::ExitCount(), 1);
    }
}

TEST_F(Operations, FullRowOverTheFlasherLinkGoesInSixPackets) {
    // Both checksum types fill two bytes of the frame, so the split into packets must come out the
    // same for each.
    static const int32_t kTypes[] = {CHECKSUM_SUM, CHECKSUM_CRC16};
    for (int32_t type : kTypes) {
        SCOPED_TRACE(type);
        backplane::Config config;
        // The model and the host are set separately and have to agree, otherwise the model would
        // refuse the frames.
        config.checksum_type = type;
        link_ = modellink::Reset(config);
        SelectChecksum(type);
        Start();
        // With a limit of 64 a packet carries 64 - 11 = 53 data bytes. Five chunks take 265 of the
        // 288 bytes, and the row write carries the last 23.
        const Bytes row = Pattern(288, 0x11);
        ASSERT_EQ(FlashRow(1, 0x0042, row.data(), 288), RESULT_OK);

        EXPECT_EQ(Commands(),
                  Bytes({BLCMD_ENTER, BLCMD_ROW_RANGE, BLCMD_DATA_CHUNK, BLCMD_DATA_CHUNK,
                         BLCMD_DATA_CHUNK, BLCMD_DATA_CHUNK, BLCMD_DATA_CHUNK, BLCMD_ROW_WRITE}));
        const auto chunks = Frames(BLCMD_DATA_CHUNK);
        ASSERT_EQ(chunks.size(), 5u);
        for (size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(chunks[i].size(), 60u);
            // The two length bytes come low byte first and count the data alone: 53 of the 60
            // frame bytes, the other 7 being framing.
            EXPECT_EQ(chunks[i][2], 53);
            EXPECT_EQ(chunks[i][3], 0);
            EXPECT_EQ(Bytes(chunks[i].begin() + 4, chunks[i].begin() + 57),
                      Bytes(row.begin() + 53 * i, row.begin() + 53 * (i + 1)));
        }
        const auto writes = Frames(BLCMD_ROW_WRITE);
        ASSERT_EQ(writes.size(), 1u);
        ASSERT_EQ(writes[0].size(), 33u);
        // 26 is the 23 remaining data bytes plus three address bytes: the array, then the row
        // number low byte first, so 0x0042 is sent as 42 00.
        EXPECT_EQ(writes[0][2], 26);
        EXPECT_EQ(Bytes(writes[0].begin() + 4, writes[0].begin() + 7), Bytes({0x01, 0x42, 0x00}));
        EXPECT_EQ(Bytes(writes[0].begin() + 7, writes[0].begin() + 30),
                  Bytes(row.begin() + 265, row.end()));
        // The model accepted every frame, so every checksum was right.
        for (const backplane::Request &request : backplane::Requests())
            EXPECT_EQ(request.fault_status, 0);
        EXPECT_EQ(backplane::RowData(1, 0x0042), row);
        EXPECT_EQ(EndBootload(), RESULT_OK);
    }
}

// Expected frame sizes for one row and one link limit. A packet takes at most limit - 11 data
// bytes; a chunk frame adds 7 bytes to its data and a row write adds 10. With limit 12 each packet
// holds one byte, so 3 bytes travel as frames of 8, 8 and 11. With limit 513 a packet holds 502: a
// row of 502 fits one row write of 512, while 503 needs a chunk of 509 first, and the refusal of
// that chunk ends the row.
struct SplitCase {
    const char *name;
    uint32_t maxPacketSize;
    uint16_t size;
    std::vector<size_t> frameSizes; // data chunks, then the row write
    int32_t result;
};

static const SplitCase kSplitCases[] = {
    {"empty row", 64, 0, {10}, RESULT_OK},
    {"53 bytes fit one row write", 64, 53, {63}, RESULT_OK},
    {"54 bytes need a chunk", 64, 54, {60, 11}, RESULT_OK},
    {"smallest link", 12, 3, {8, 8, 11}, RESULT_OK},
    {"largest link carries a full row at once", 513, 288, {298}, RESULT_OK},
    // The model holds at most a full row and refuses what goes beyond it.
    {"largest link, longest row write", 513, 502, {512}, RESULT_DEVICE_STATUS + 4},
    {"largest link, longest chunk", 513, 503, {509}, RESULT_DEVICE_STATUS + 4},
};

TEST_F(Operations, FlashRowSplitsByTheLinkLimit) {
    for (const SplitCase &c : kSplitCases) {
        SCOPED_TRACE(c.name);
        backplane::Config config;
        link_ = modellink::Reset(config);
        Start(c.maxPacketSize);
        const Bytes row = Pattern(c.size, 0x5A);
        const int32_t expected = c.result;
        EXPECT_EQ(FlashRow(0, 7, row.data(), c.size), expected);
        // Enter and row-range requests are left out, since their size does not depend on the row.
        std::vector<size_t> sizes;
        for (const backplane::Request &request : backplane::Requests())
            if (request.command == BLCMD_DATA_CHUNK || request.command == BLCMD_ROW_WRITE)
                sizes.push_back(request.frame.size());
        EXPECT_EQ(sizes, c.frameSizes);
        // An empty row still needs its row write: the length is 3 because the array and row number
        // are sent without any data.
        if (c.size == 0) {
            const auto writes = Frames(BLCMD_ROW_WRITE);
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0][2], 3);
            EXPECT_EQ(writes[0][3], 0);
        }
        if (expected == RESULT_OK) {
            EXPECT_TRUE(backplane::RowWritten(0, 7));
            EXPECT_EQ(backplane::RowData(0, 7), row);
        }
        EndBootload();
    }
}

// The limit is read again before every packet.
TEST_F(Operations, FlashRowRereadsTheLinkLimit) {
    Start(64);
    // The hook runs after the model has accepted the first chunk, so that chunk still has the size
    // for limit 64 and the lower limit counts from the second packet on.
    Current().afterWrite = [this](int number) {
        // Writes 1 and 2 are the enter and row-range requests.
        if (number == 3)
            link_->MaxPacketSize = 32;
    };
    const Bytes row = Pattern(120, 3);
    ASSERT_EQ(FlashRow(0, 1, row.data(), 120), RESULT_OK);
    std::vector<size_t> sizes;
    for (const backplane::Request &request : backplane::Requests())
        if (request.command == BLCMD_DATA_CHUNK || request.command == BLCMD_ROW_WRITE)
            sizes.push_back(request.frame.size());
    // 53, then 21-byte chunks while more than 21 remain: 53 + 3 * 21 = 116, 4 left.
    EXPECT_EQ(sizes, std::vector<size_t>({60, 28, 28, 28, 14}));
    EXPECT_EQ(backplane::RowData(0, 1), row);
}

TEST_F(Operations, FlashRowRefusesALimitThatWouldWrap) {
    // Taking 11 away leaves nothing to send for a limit of 11 and wraps around in unsigned
    // arithmetic for 0, while 514 is one above the largest accepted limit.
    static const uint32_t kLimits[] = {11, 0, 514};
    for (uint32_t limit : kLimits) {
        SCOPED_TRACE(limit);
        link_ = modellink::Reset();
        Start(64);
        // StartBootload checks the limit too, so the bad value is set after the first chunk, when
        // the row is already under way. This shows that FlashRow makes its own check before each
        // further packet.
        Current().afterWrite = [this, limit](int number) {
            if (number == 3)
                link_->MaxPacketSize = limit;
        };
        const Bytes row = Pattern(200, 9);
        EXPECT_EQ(FlashRow(0, 1, row.data(), 200), RESULT_LINK_FAILURE);
        // One chunk got through before the limit changed. No row write may follow it, or the model
        // would store a partial row.
        EXPECT_EQ(Commands(), Bytes({BLCMD_ENTER, BLCMD_ROW_RANGE, BLCMD_DATA_CHUNK}));
        // The hook reacts to write 3 alone, so this valid limit stays in place for the exit
        // request, which is write 4.
        link_->MaxPacketSize = 64;
        EndBootload();
    }
}

// Two ways for the same chunk to fail: the request never arrives, or it arrives and is answered
// with an error status. The status is added to 0x4000, so 0x0B comes back as 0x400B.
struct ChunkFailureCase {
    const char *name;
    bool busFailure; // else a status byte in the response
    int32_t result;
};

static const ChunkFailureCase kChunkFailureCases[] = {
    {"bus write of the third chunk fails", true, RESULT_LINK_FAILURE},
    {"third chunk answered with status 0x0B", false, 0x400B},
};

TEST_F(Operations, FailingThirdChunkStopsTheRow) {
    const Bytes row = Pattern(288, 0x77);
    for (const ChunkFailureCase &c : kChunkFailureCases) {
        SCOPED_TRACE(c.name);
        // A run without faults finds the bus call and command number.
        link_ = modellink::Reset();
        Start();
        ASSERT_EQ(FlashRow(2, 9, row.data(), 288), RESULT_OK);
        // Bus calls include the wake-up and the reads of the responses, so the number is looked up
        // in the log of a clean run instead of being worked out by hand.
        const int busCall = BusCallOfRequest(BLCMD_DATA_CHUNK, 3);
        ASSERT_GT(busCall, 0);
        EndBootload();

        // The reset starts the log and the counters again. The second run makes the same calls as
        // the first up to the fault, which is what makes the number found above valid here.
        link_ = modellink::Reset();
        backplane::Faults faults;
        if (c.busFailure) {
            faults.bus_call = busCall;
            faults.bus_result = -5;
            faults.bus_errno = 5;
        } else {
            faults.status_on_command = 5; // enter, row range, chunks 1 to 3
            faults.status = 0x0B;
        }
        backplane::InjectFaults(faults);
        Start();
        EXPECT_EQ(FlashRow(2, 9, row.data(), 288), c.result);
        // A chunk whose bus write fails is not among the requests the model received, so two
        // chunks are listed; a chunk answered with a status was received and makes three.
        const Bytes expected =
            c.busFailure ? Bytes({BLCMD_ENTER, BLCMD_ROW_RANGE, BLCMD_DATA_CHUNK, BLCMD_DATA_CHUNK})
                         : Bytes({BLCMD_ENTER, BLCMD_ROW_RANGE, BLCMD_DATA_CHUNK, BLCMD_DATA_CHUNK,
                                  BLCMD_DATA_CHUNK});
        EXPECT_EQ(Commands(), expected);
        // After a failed write nothing is read.
        EXPECT_EQ(backplane::BusLog().back().write, c.busFailure);
        EXPECT_FALSE(backplane::RowWritten(2, 9));
        EndBootload();
    }
}

// The first operation on an array fetches its row range, and the later flash, checksum and erase
// calls on that array use the cached entry. Array 3 has an entry of its own, so it costs one more
// request.
TEST_F(Operations, RowRangeIsAskedOncePerArrayPerBootload) {
    Start();
    const Bytes a = Pattern(20, 1);
    const Bytes b = Pattern(30, 2);
    ASSERT_EQ(FlashRow(0, 1, a.data(), 20), RESULT_OK);
    ASSERT_EQ(CompareRowChecksum(0, 1, backplane::RowChecksum(a)), RESULT_OK);
    ASSERT_EQ(FlashRow(0, 2, b.data(), 30), RESULT_OK);
    ASSERT_EQ(CompareRowChecksum(0, 2, backplane::RowChecksum(b)), RESULT_OK);
    ASSERT_EQ(EraseFlashRow(0, 2), RESULT_OK);
    ASSERT_EQ(FlashRow(3, 5, a.data(), 20), RESULT_OK);
    EXPECT_EQ(Commands(), Bytes({BLCMD_ENTER, BLCMD_ROW_RANGE, BLCMD_ROW_WRITE, BLCMD_ROW_CHECKSUM,
                                 BLCMD_ROW_WRITE, BLCMD_ROW_CHECKSUM, BLCMD_ROW_ERASE,
                                 BLCMD_ROW_RANGE, BLCMD_ROW_WRITE}));
    const auto ranges = Frames(BLCMD_ROW_RANGE);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0][4], 0);
    EXPECT_EQ(ranges[1][4], 3);
    // An entry packs the first row into the upper half and the last row into the lower half, here
    // 0 and 0xFF. An entry of 0 means that the range has not been fetched.
    EXPECT_EQ(RowRangeCache[0], 0x000000FFu);
    EXPECT_EQ(RowRangeCache[1], 0u);
    // The erase came after the second flash of this row, so the model no longer holds it as
    // written.
    EXPECT_FALSE(backplane::RowWritten(0, 2));
    ASSERT_EQ(EndBootload(), RESULT_OK);
    // EndBootload keeps the cache; the next StartBootload clears it.
    EXPECT_EQ(RowRangeCache[0], 0x000000FFu);

    // The model is not reset here, so its request log goes on. The count of 3 below is the two
    // range requests from before plus one for the cleared entry.
    Start();
    EXPECT_EQ(RowRangeCache[0], 0u);
    ASSERT_EQ(FlashRow(0, 3, a.data(), 20), RESULT_OK);
    EXPECT_EQ(CountCommand(BLCMD_ROW_RANGE), 3);
    EXPECT_EQ(Commands().back(), BLCMD_ROW_WRITE);
}

// A status on the range request must not leave anything behind in the cache, or later calls would
// test rows against a range that was never received. The second call succeeds because it asks
// again.
TEST_F(Operations, FailedRowRangeLeavesTheEntryEmpty) {
    Start();
    backplane::Faults faults;
    faults.status_on_code = BLCMD_ROW_RANGE;
    faults.status = 0x0C;
    backplane::InjectFaults(faults);
    EXPECT_EQ(CheckRowRange(1, 4), 0x400C);
    EXPECT_EQ(RowRangeCache[1], 0u);
    // Default faults inject nothing, which lets the next range request through.
    backplane::InjectFaults(backplane::Faults());
    EXPECT_EQ(CheckRowRange(1, 4), RESULT_OK);
    EXPECT_EQ(RowRangeCache[1], 0x000000FFu);
    EXPECT_EQ(CountCommand(BLCMD_ROW_RANGE), 2);
}

// One row address and the number of range requests that checking it may cost. An array above 3 is
// refused without a request, while a bad row can be recognised only once the range is known.
struct RangeCase {
    const char *name;
    uint8_t arrayId;
    uint16_t row;
    int32_t result;
    int rangeRequests; // sent by this call
};

static const RangeCase kRangeCases[] = {
    {"first row", 0, 0x0010, RESULT_OK, 1},
    {"last row", 0, 0x00FF, RESULT_OK, 1},
    {"below the first row", 0, 0x000F, RESULT_BAD_ROW, 1},
    {"above the last row", 0, 0x0100, RESULT_BAD_ROW, 1},
    {"array 3 is the last", 3, 0x0010, RESULT_OK, 1},
    {"array 4", 4, 0x0010, RESULT_BAD_ARRAY, 0},
    {"array FF", 0xFF, 0x0010, RESULT_BAD_ARRAY, 0},
    {"first row above the last", 1, 0x0020, RESULT_BAD_ROW, 1},
    {"range 0..0 is asked again", 2, 0, RESULT_OK, 1},
};

TEST_F(Operations, CheckRowRangeBounds) {
    backplane::Config config;
    for (int a = 0; a < backplane::kArrays; ++a)
        config.ranges[a] = {0x0010, 0x00FF};
    // The first row lies above the last here, so no row can satisfy both bounds; row 0x20 is
    // refused although it lies between the two numbers.
    config.ranges[1] = {0x0030, 0x0010};
    // This valid range packs to 0, the same value as an empty cache entry.
    config.ranges[2] = {0, 0};
    for (const RangeCase &c : kRangeCases) {
        SCOPED_TRACE(c.name);
        link_ = modellink::Reset(config);
        Start();
        const size_t before = backplane::BusLog().size();
        EXPECT_EQ(CheckRowRange(c.arrayId, c.row), c.result);
        EXPECT_EQ(CountCommand(BLCMD_ROW_RANGE), c.rangeRequests);
        // The request count alone would miss other traffic; comparing the log size shows that the
        // bus was not used at all.
        if (c.rangeRequests == 0) {
            EXPECT_EQ(backplane::BusLog().size(), before);
        }
        // A second call is answered from the cache, except for an empty range.
        CheckRowRange(c.arrayId, c.row);
        // Array 2 is asked a second time because its stored range cannot be told from an empty
        // entry. The other arrays keep their count: 1 where the range was fetched, 0 where the
        // array was refused.
        const int again = c.arrayId == 2 ? 2 : c.rangeRequests;
        EXPECT_EQ(CountCommand(BLCMD_ROW_RANGE), again);
        EndBootload();
    }
}

// FlashRow and its peers test the row before they send anything for it.
TEST_F(Operations, BadRowAddressSendsNothingForTheRow) {
    Start();
    const Bytes row = Pattern(100, 4);
    EXPECT_EQ(FlashRow(4, 0, row.data(), 100), RESULT_BAD_ARRAY);
    EXPECT_EQ(EraseFlashRow(9, 0), RESULT_BAD_ARRAY);
    EXPECT_EQ(CompareRowChecksum(4, 0, 0), RESULT_BAD_ARRAY);
    // The array number is tested before the range is fetched, so the three refused calls add no
    // request.
    EXPECT_EQ(Commands(), Bytes{BLCMD_ENTER});
    backplane::Config config;
    config.ranges[0] = {0, 0x10};
    link_ = modellink::Reset(config);
    Start();
    EXPECT_EQ(FlashRow(0, 0x11, row.data(), 100), RESULT_BAD_ROW);
    // The range request has to go out, since the row cannot be judged without it. A row of 100
    // bytes would start with a chunk at this limit, and none is sent.
    EXPECT_EQ(Commands(), Bytes({BLCMD_ENTER, BLCMD_ROW_RANGE}));
}

// One way for a bootload to end. EndConnection is expected after an exit write that succeeded and
// is skipped after one that failed. Link codes come back combined with 0x2000 as by a bitwise OR:
// 0x0042 gives 0x2042, but 0x2000 stays 0x2000, where an addition would give 0x4000.
struct EndCase {
    const char *name;
    int failExitWrite;           // 0: no fault; else fail the exit write with this model result
    int32_t endConnectionResult; // returned by EndConnection
    bool openFails;              // the wake-up write fails first
    int32_t result;
    int endConnectionCalls;
    int exits; // exit commands the model received
};

static const EndCase kEndCases[] = {
    {"clean end", 0, 0, false, RESULT_OK, 1, 1},
    {"exit write fails", -5, 0, false, RESULT_LINK_FAILURE, 0, 0},
    {"EndConnection fails", 0, 0x2000, false, RESULT_LINK_FAILURE, 1, 1},
    {"EndConnection code kept at full width", 0, 0x0042, false, 0x2042, 1, 1},
    {"after a failed OpenConnection", 0, 0, true, RESULT_LINK_FAILURE, 0, 0},
};

TEST_F(Operations, EndBootloadOnEveryPath) {
    for (const EndCase &c : kEndCases) {
        SCOPED_TRACE(c.name);
        link_ = modellink::Reset();
        Current().endConnectionResult = c.endConnectionResult;
        uint32_t version = 0;
        if (c.openFails) {
            backplane::Faults faults;
            // Bus call 1 is the wake-up write, so the connection fails to open before any command
            // is sent. The link is active all the same and can be ended below.
            faults.bus_call = 1;
            faults.bus_result = -2;
            backplane::InjectFaults(faults);
            EXPECT_EQ(StartBootload(link_, kId, kRevision, &version), RESULT_LINK_FAILURE);
            EXPECT_EQ(ActiveLink, link_);
            EXPECT_TRUE(Commands().empty());
        } else {
            ASSERT_EQ(StartBootload(link_, kId, kRevision, &version), RESULT_OK);
        }
        if (c.failExitWrite != 0) {
            backplane::Faults faults;
            // The number of the next bus call. Set after the start, it can hit nothing but the
            // exit write.
            faults.bus_call = static_cast<int>(backplane::BusLog().size()) + 1;
            faults.bus_result = c.failExitWrite;
            backplane::InjectFaults(faults);
        }
        const size_t before = backplane::BusLog().size();
        EXPECT_EQ(EndBootload(), c.result);
        EXPECT_EQ(ActiveLink, nullptr);
        EXPECT_EQ(Current().endConnectionCalls, c.endConnectionCalls);
        EXPECT_EQ(backplane::ExitCount(), c.exits);
        // One exit write and nothing read, whatever happened.
        const auto &log = backplane::BusLog();
        // The exit write is tried even after a failed opening, and a failed one is logged but not
        // repeated.
        ASSERT_EQ(log.size(), before + 1);
        EXPECT_TRUE(log.back().write);
        EXPECT_EQ(log.back().address, backplane::kBootloaderAddress);
        // The exit request carries one data byte of 0. The bytes before the checksum add up to
        // 0x3D, and 0x10000 - 0x3D = 0xFFC3 is sent as C3 FF.
        EXPECT_EQ(log.back().bytes, Bytes({0x01, 0x3B, 0x01, 0x00, 0x00, 0xC3, 0xFF, 0x17}));
        // A failed exit write leaves the model in its bootloader. In the case with the failed
        // opening it never got there, so false is right for that one as well.
        EXPECT_EQ(backplane::InBootloader(), c.failExitWrite != 0);
    }
}

TEST_F(Operations, VerifyAppChecksumVerdict) {
    // The verdict byte is tested against 0 and not against 1: 0xFF counts as a good checksum too.
    struct VerdictCase {
        uint8_t verdict;
        int32_t result;
    };
    static const VerdictCase kCases[] = {
        {0x00, RESULT_CHECKSUM_MISMATCH}, {0x01, RESULT_OK}, {0xFF, RESULT_OK}};
    for (const VerdictCase &c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.verdict));
        backplane::Config config;
        config.app_checksum_verdict = c.verdict;
        link_ = modellink::Reset(config);
        Start();
        EXPECT_EQ(VerifyAppChecksum(), c.result);
        EXPECT_EQ(Frames(BLCMD_APP_CHECKSUM),
                  std::vector<Bytes>({{0x01, 0x31, 0x00, 0x00, 0xCE, 0xFF, 0x17}}));
        EndBootload();
    }
}

TEST_F(Operations, CompareRowChecksumIgnoresTheResponseChecksum) {
    Start();
    const Bytes row = Pattern(40, 8);
    ASSERT_EQ(FlashRow(0, 3, row.data(), 40), RESULT_OK);
    Current().afterRead = [](uint8_t *buffer, int32_t count) {
        // Picks the row checksum response by its length: 7 bytes of framing plus one data byte.
        // Bytes 5 and 6 are its checksum, and the data byte at offset 4 stays intact.
        if (count == 8) {
            buffer[5] ^= 0x5A;
            buffer[6] ^= 0xA5;
        }
    };
    EXPECT_EQ(CompareRowChecksum(0, 3, backplane::RowChecksum(row)), RESULT_OK);
    // Shows that the data byte is still compared while the frame checksum is ignored. The cast
    // lets a row checksum of 0xFF wrap to 0, which still differs.
    EXPECT_EQ(CompareRowChecksum(0, 3, static_cast<uint8_t>(backplane::RowChecksum(row) + 1)),
              RESULT_CHECKSUM_MISMATCH);
}

TEST_F(Operations, ApplicationStatusAndActiveApplication) {
    backplane::Config config;
    config.app_status[0] = 0x12;
    config.app_status[1] = 0x34;
    link_ = modellink::Reset(config);
    Start();
    uint8_t first = 0;
    uint8_t second = 0;
    EXPECT_EQ(GetAppStatus(1, &first, &second), RESULT_OK);
    EXPECT_EQ(first, 0x12);
    EXPECT_EQ(second, 0x34);
    EXPECT_EQ(Frames(BLCMD_APP_STATUS),
              std::vector<Bytes>({{0x01, 0x33, 0x01, 0x00, 0x01, 0xCA, 0xFF, 0x17}}));
    EXPECT_EQ(SetActiveApp(1), RESULT_OK);
    EXPECT_EQ(backplane::ActiveApp(), 1);

    backplane::Faults faults;
    faults.status_on_code = BLCMD_APP_STATUS;
    faults.status = 0x21;
    backplane::InjectFaults(faults);
    // Values that neither the model's configuration nor the earlier call would produce, so a write
    // to the outputs after a failed request would show up.
    first = 0xAA;
    second = 0xBB;
    EXPECT_EQ(GetAppStatus(1, &first, &second), 0x4021);
    EXPECT_EQ(first, 0xAA);
    EXPECT_EQ(second, 0xBB);
}

// Pairs a preparation with the one call whose result code is checked. The functions in the tables
// capture nothing and reach the model, the hooks and the checksum type through globals.
struct CodeCase {
    const char *name;
    std::function<void()> arrange; // after a successful start
    std::function<int32_t()> act;
    int32_t result;
};

// At namespace scope so that functions without captures can use it. Pattern depends on its
// arguments alone, so it can run during static initialisation whatever the order of the source
// files.
const Bytes kRow40 = Pattern(40, 0x40);

static const CodeCase kCodeCases[] = {
    {"4: response end byte wrong",
     [] { Current().afterRead = [](uint8_t *buffer, int32_t count) { buffer[count - 1] = 0x18; }; },
     [] { return EraseFlashRow(0, 1); }, RESULT_BAD_DATA},
    {"4: response start byte wrong",
     [] { Current().afterRead = [](uint8_t *buffer, int32_t) { buffer[0] = 0x02; }; },
     [] { return VerifyAppChecksum(); }, RESULT_BAD_DATA},
    {"8: row checksum mismatch",
     [] {
         backplane::Faults faults;
         // Affects the reported checksum of array 0, row 6, the row that is flashed below and then
         // compared. The flash itself goes through.
         faults.wrong_row_checksum = true;
         faults.wrong_checksum_array = 0;
         faults.wrong_checksum_row = 6;
         backplane::InjectFaults(faults);
         FlashRow(0, 6, kRow40.data(), 40);
     },
     [] { return CompareRowChecksum(0, 6, backplane::RowChecksum(kRow40)); },
     RESULT_CHECKSUM_MISMATCH},
    {"9: array above 3", [] {}, [] { return CheckRowRange(4, 0); }, RESULT_BAD_ARRAY},
    {"10: row outside the range", [] {}, [] { return EraseFlashRow(0, 0x0100); }, RESULT_BAD_ROW},
    {"0x2000: bus read fails",
     [] {
         backplane::Faults faults;
         // Adding 1 would hit the request's write; adding 2 hits the read of its response.
         faults.bus_call = static_cast<int>(backplane::BusLog().size()) + 2;
         faults.bus_result = -2;
         backplane::InjectFaults(faults);
     },
     [] { return SetActiveApp(2); }, RESULT_LINK_FAILURE},
    {"link code kept at full width",
     [] {
         // The hook's counter already includes the writes of the start, so the next write is one
         // above it. The code 0x1234 combined with 0x2000 gives 0x3234.
         Current().failWrite = Current().writes + 1;
         Current().writeResult = 0x1234;
     },
     [] { return VerifyAppChecksum(); }, 0x3234},
    {"read code kept at full width",
     [] {
         // Here the request reaches the model and the read of the answer fails; 0x0011 combined
         // with 0x2000 gives 0x2011.
         Current().failRead = Current().reads + 1;
         Current().readResult = 0x0011;
     },
     [] { return VerifyAppChecksum(); }, 0x2011},
    {"0x4000 + status from the bootloader",
     [] {
         backplane::Faults faults;
         faults.status_on_code = BLCMD_ROW_ERASE;
         // The largest status byte, to show that it is kept whole: 0x4000 + 0xFF = 0x40FF.
         faults.status = 0xFF;
         backplane::InjectFaults(faults);
     },
     [] { return EraseFlashRow(0, 1); }, 0x40FF},
    {"0x4000 + status: the model refuses a bad frame", [] { SelectChecksum(CHECKSUM_CRC16); },
     [] { return SetActiveApp(1); }, RESULT_DEVICE_STATUS + backplane::kStatusBadChecksum},
};

TEST_F(Operations, EveryResultCodeFromItsOperation) {
    for (const CodeCase &c : kCodeCases) {
        SCOPED_TRACE(c.name);
        link_ = modellink::Reset();
        SelectChecksum(CHECKSUM_SUM);
        Start();
        // Runs after the start, so that faults and hooks strike the operation under test and not
        // the enter request.
        c.arrange();
        EXPECT_EQ(c.act(), c.result);
        Current().afterRead = nullptr;
        // The last case switches the host to CRC16 while the model still expects the sum. Without
        // switching back, the exit request would go out with a checksum of the wrong type.
        SelectChecksum(CHECKSUM_SUM);
        EndBootload();
    }
}

// An operation without a link in use refuses with the link-failure code and
// touches nothing.
TEST_F(Operations, WithoutALinkNothingIsTouched) {
    // Calls every operation with ActiveLink null. The cached case would have its answer ready and
    // the bad array would normally give RESULT_BAD_ARRAY, yet both must report the link failure,
    // so the link is checked before either.
    static const CodeCase kIdle[] = {
        {"TransferPacket", [] {},
         [] {
             // A complete 7-byte frame with a matching checksum (0x01 + 0x35 = 0x36, and 0x10000 -
             // 0x36 = 0xFFCA), so the missing link is the one reason left to refuse it.
             uint8_t request[8] = {0x01, 0x35, 0x00, 0x00, 0xCA, 0xFF, 0x17};
             uint8_t response[8] = {};
             return TransferPacket(request, 7, response, 7);
         },
         RESULT_LINK_FAILURE},
        {"EndBootload", [] {}, [] { return EndBootload(); }, RESULT_LINK_FAILURE},
        {"CheckRowRange", [] {}, [] { return CheckRowRange(0, 1); }, RESULT_LINK_FAILURE},
        {"CheckRowRange, cached", [] { RowRangeCache[0] = 0x000000FF; },
         [] { return CheckRowRange(0, 1); }, RESULT_LINK_FAILURE},
        {"CheckRowRange, bad array", [] {}, [] { return CheckRowRange(4, 1); },
         RESULT_LINK_FAILURE},
        {"FlashRow", [] {}, [] { return FlashRow(0, 1, kRow40.data(), 40); }, RESULT_LINK_FAILURE},
        {"EraseFlashRow", [] {}, [] { return EraseFlashRow(0, 1); }, RESULT_LINK_FAILURE},
        {"CompareRowChecksum", [] {}, [] { return CompareRowChecksum(0, 1, 0); },
         RESULT_LINK_FAILURE},
        {"VerifyAppChecksum", [] {}, [] { return VerifyAppChecksum(); }, RESULT_LINK_FAILURE},
        {"GetAppStatus", [] {},
         [] {
             uint8_t a = 0, b = 0;
             return GetAppStatus(0, &a, &b);
         },
         RESULT_LINK_FAILURE},
        {"SetActiveApp", [] {}, [] { return SetActiveApp(0); }, RESULT_LINK_FAILURE},
    };
    for (const CodeCase &c : kIdle) {
        SCOPED_TRACE(c.name);
        modellink::Reset();
        // StartBootload would clear the cache, but it does not run here, so entries from earlier
        // tests are removed by hand.
        for (uint32_t &entry : RowRangeCache)
            entry = 0;
        ActiveLink = nullptr;
        c.arrange();
        // Taken after the preparation, because one case fills this entry and it has to survive the
        // call.
        const uint32_t cached = RowRangeCache[0];
        EXPECT_EQ(c.act(), c.result);
        EXPECT_TRUE(backplane::BusLog().empty());
        EXPECT_EQ(Current().writes, 0);
        EXPECT_EQ(RowRangeCache[0], cached);
        EXPECT_EQ(ActiveLink, nullptr);
    }
}

TEST_F(Operations, OpenConnectionCodeKeptAtFullWidth) {
    // The hook returns before the model's link is called, which is why the bus log stays empty.
    // The link becomes active even so, and the code comes back with 0x2000 added to 0x42.
    Current().openResult = 0x0042;
    uint32_t version = 0xDEADBEEF;
    EXPECT_EQ(StartBootload(link_, kId, kRevision, &version), 0x2042);
    EXPECT_EQ(ActiveLink, link_);
    EXPECT_TRUE(backplane::BusLog().empty());
    EXPECT_EQ(version, 0xDEADBEEFu);
    EndBootload();
}

// Every response is read with exactly its command's length, neither cut short
// nor read past.
TEST_F(Operations, EveryReadTakesTheWholeResponse) {
    Start();
    // 100 bytes at a limit of 64 are one chunk of 53 and a row write of 47, so both kinds of
    // response occur once in the list below.
    const Bytes row = Pattern(100, 6);
    ASSERT_EQ(FlashRow(1, 4, row.data(), 100), RESULT_OK);
    ASSERT_EQ(CompareRowChecksum(1, 4, backplane::RowChecksum(row)), RESULT_OK);
    ASSERT_EQ(EraseFlashRow(1, 4), RESULT_OK);
    ASSERT_EQ(VerifyAppChecksum(), RESULT_OK);
    uint8_t first = 0;
    uint8_t second = 0;
    ASSERT_EQ(GetAppStatus(0, &first, &second), RESULT_OK);
    ASSERT_EQ(SetActiveApp(0), RESULT_OK);
    ASSERT_EQ(EndBootload(), RESULT_OK);
    std::vector<int32_t> counts;
    for (const backplane::BusCall &call : backplane::BusLog()) {
        if (call.write)
            continue;
        // Compares the length the host asked for with the length of the response the model had
        // waiting.
        EXPECT_EQ(call.count, call.pending_length);
        counts.push_back(call.count);
    }
    // enter, row range, chunk, row write, row checksum, erase, app checksum,
    // app status, active app
    EXPECT_EQ(counts, std::vector<int32_t>({15, 11, 7, 7, 8, 7, 8, 9, 7}));
}

// A link that StartBootload has to judge before it uses the bus. Limits from 12 to 513 are
// accepted: 12 leaves one data byte per packet, and 11 would leave none.
struct LinkCase {
    const char *name;
    uint32_t maxPacketSize;
    bool zeroLink; // a link without callbacks, as ProcessLink before the entry fills it
    int32_t result;
};

static const LinkCase kLinkCases[] = {
    {"limit 11 would give empty chunks", 11, false, RESULT_LINK_FAILURE},
    {"limit 0 would wrap the chunk size", 0, false, RESULT_LINK_FAILURE},
    {"limit 514 outgrows the buffer", 514, false, RESULT_LINK_FAILURE},
    {"limit 12 is the smallest", 12, false, RESULT_OK},
    {"limit 513 is the largest", 513, false, RESULT_OK},
    {"link without callbacks", 64, true, RESULT_LINK_FAILURE},
};

TEST_F(Operations, StartBootloadRefusesAnUnusableLink) {
    for (const LinkCase &c : kLinkCases) {
        SCOPED_TRACE(c.name);
        link_ = modellink::Reset();
        // Value-initialised, so its four callbacks are null and calling one would crash; the valid
        // limit of 64 in its case leaves the callbacks as the reason for the refusal.
        BootloaderLink zero = {};
        zero.MaxPacketSize = c.maxPacketSize;
        BootloaderLink *link = c.zeroLink ? &zero : link_;
        link->MaxPacketSize = c.maxPacketSize;
        RowRangeCache[3] = 0x00050006;
        uint32_t version = 0xDEADBEEF;
        EXPECT_EQ(StartBootload(link, kId, kRevision, &version), c.result);
        // Taken even when refused, so EndBootload ends the attempt.
        EXPECT_EQ(ActiveLink, link);
        EXPECT_EQ(RowRangeCache[3], 0u);
        // A refusal has to come before the wake-up write and must leave the caller's version
        // alone.
        if (c.result != RESULT_OK) {
            EXPECT_TRUE(backplane::BusLog().empty());
            EXPECT_EQ(version, 0xDEADBEEFu);
        }
        const size_t before = backplane::BusLog().size();
        // Unopened, the bootloader is not listening for the exit request.
        EXPECT_EQ(EndBootload(), c.result == RESULT_OK ? RESULT_OK : RESULT_LINK_FAILURE);
        EXPECT_EQ(ActiveLink, nullptr);
        // A refused limit does not stop EndBootload from trying its exit write, which adds one bus
        // call. Without callbacks there is nothing to write through, so the log does not grow.
        EXPECT_EQ(backplane::BusLog().size(), before + (c.zeroLink ? 0 : 1));
    }
    // A null link leaves ActiveLink null, unlike the refused links above, so the EndBootload that
    // follows has no attempt to end and reports the link failure.
    EXPECT_EQ(StartBootload(nullptr, kId, kRevision, nullptr), RESULT_LINK_FAILURE);
    EXPECT_EQ(ActiveLink, nullptr);
    EXPECT_EQ(EndBootload(), RESULT_LINK_FAILURE);
}

} // namespace
