// The full flash sequence against the backplane model, through the real
// transport callbacks: dots, progress records, the flash the model ends up
// with, and the first failing step's code.
#include "capture.h"
#include "model_support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using flashtest::FailureRecord;
using flashtest::Flashing;
using flashtest::MakeRow;
using flashtest::Pattern;
using flashtest::PrepareRun;
using flashtest::Record;

// What one run leaves for the checks: the code DoFullFlash returned, and the text it printed to
// stdout and stderr, kept apart.
struct FlashRun {
    int32_t result;
    capture::Output output;
};

// The lambda stores the result through a reference to run, so the return value survives while the
// output is being captured. The 0 passed to DoFullFlash is the checksum type, so a test that needs
// the other type has to call DoFullFlash itself.
FlashRun Flash(ImageRow *rows, uint32_t rowCount, uint32_t siliconId = 0x1E095069,
               uint8_t siliconRevision = 3) {
    FlashRun run = {};
    run.output = capture::Run(
        [&] { run.result = DoFullFlash(rows, siliconId, siliconRevision, 0, rowCount); });
    return run;
}

// A record goes out before each row with the share of rows already done, rounded down, and one
// more at the end. With three rows that gives 0, 100/3 = 33, 200/3 = 66 and then 100. With no rows
// only the closing 100% record is written.
TEST(FullFlash, EveryRowProgrammedAndReported) {
    struct Case {
        const char *name;
        int rows;
        uint16_t size;
        // One dot for each row, however many chunks the row takes: the 288-byte rows print as many
        // as the 16-byte ones.
        const char *dots;
        std::vector<Record> records;
    };
    const Case cases[] = {
        {"no rows", 0, 0, "", {Flashing(100, "100% done         ")}},
        {"three rows",
         3,
         16,
         "...",
         {Flashing(0, "0% done         "), Flashing(33, "33% done         "),
          Flashing(66, "66% done         "), Flashing(100, "100% done         ")}},
        {"four rows",
         4,
         16,
         "....",
         {Flashing(0, "0% done         "), Flashing(25, "25% done         "),
          Flashing(50, "50% done         "), Flashing(75, "75% done         "),
          Flashing(100, "100% done         ")}},
        {"four full rows in chunks",
         4,
         288,
         "....",
         {Flashing(0, "0% done         "), Flashing(25, "25% done         "),
          Flashing(50, "50% done         "), Flashing(75, "75% done         "),
          Flashing(100, "100% done         ")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrepareRun();
        // The table is static and so shared by all cases; without the memset, rows of the previous
        // case would still be in it.
        static ImageTable rows;
        memset(rows, 0, sizeof rows);
        // Each row gets its own array, row number and content, so a row stored in the wrong place
        // or with another row's data shows up. Row 2, for example, goes to array 2, row 12, with a
        // pattern seeded by 2.
        for (int i = 0; i < c.rows; ++i)
            rows[i] = MakeRow(static_cast<uint8_t>(i % 4), static_cast<uint16_t>(10 + i),
                              Pattern(c.size, static_cast<uint8_t>(i)), c.size);
        FlashRun run = Flash(rows, static_cast<uint32_t>(c.rows));
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.output.out, c.dots);
        EXPECT_EQ(run.output.err, "");
        // Compares the whole sequence, so a missing, repeated or reordered record fails as well as
        // a wrong one.
        EXPECT_EQ(flashtest::RecordsWritten(), c.records);
        for (int i = 0; i < c.rows; ++i)
            EXPECT_EQ(backplane::RowData(rows[i].ArrayId, rows[i].RowNumber),
                      Pattern(c.size, static_cast<uint8_t>(i)))
                << "row " << i;
        // Exactly one exit request, after which the model has left its bootloader and the process
        // no longer holds a link.
        EXPECT_EQ(backplane::ExitCount(), 1);
        EXPECT_FALSE(backplane::InBootloader());
        EXPECT_EQ(ActiveLink, nullptr);
        // The last record stays in the file.
        EXPECT_EQ(flashtest::Decode(modelbus::Records().back()), c.records.back());
    }
}

// Two rows of 288 bytes; the bus calls of a run, counted from 1:
//   1 wake-up, 2-3 enter, 4-5 row range,
//   6-7 ... 14-15 five data chunks of row 0, 16-17 row write, 18-19 checksum,
//   20-33 row 1 likewise (its array's range is known), 34 exit.
TEST(FullFlash, FirstFailureDecides) {
    // The system's own text for the error is used instead of a literal, since its wording belongs
    // to the C library. The numbers in the expected stdout, 5 for EIO and 6 for ENXIO, are the
    // Linux values.
    const std::string eio = strerror(EIO);
    struct Case {
        const char *name;
        backplane::Config config;
        backplane::Faults faults;
        // A failed bus call gives 0x2000, whatever the call returned. A status answered by the
        // bootloader is added to 0x4000, so status 0x0A comes back as 0x400A. The small codes are
        // refusals by comparison: 6 for the chip or its revision, 7 for the bootloader version, 8
        // for a checksum.
        int32_t result;
        const char *out;
        std::string err;
        std::vector<Record> records;
        // Rows the model's flash holds afterwards. A row is stored before its checksum is asked
        // for, so one that fails verification still counts.
        int rowsStored;
    };
    // Builds a chip that departs from the expected one in a single value per case; versionTop
    // lands in the last of the version bytes set here, and 1 is the value that passes.
    auto config = [](uint32_t siliconId, uint8_t revision, uint8_t versionTop) {
        backplane::Config c;
        c.silicon_id = siliconId;
        c.silicon_revision = revision;
        c.version[2] = versionTop;
        return c;
    };
    // The call number counts single bus transfers, writes and reads alike, as listed above the
    // test. Call 10 is the write of row 0's third chunk, and call 21 the read that answers row 1's
    // first chunk.
    auto busFault = [](int call, int32_t result, int error) {
        backplane::Faults f;
        f.bus_call = call;
        f.bus_result = result;
        f.bus_errno = error;
        return f;
    };
    // Counts commands, not bus calls; a command is a write and its read, and the wake-up is not
    // one. Enter is 1, the row range 2, row 0's chunks 3 to 7, its row write 8 and its checksum 9,
    // so 4 hits the second chunk.
    auto statusFault = [](int command, uint8_t status) {
        backplane::Faults f;
        f.status_on_command = command;
        f.status = status;
        return f;
    };
    // Array 1, row 11 is the second row flashed in the loop below, so row 10 verifies first and
    // the run stops with both rows stored.
    backplane::Faults wrongChecksum;
    wrongChecksum.wrong_row_checksum = true;
    wrongChecksum.wrong_checksum_array = 1;
    wrongChecksum.wrong_checksum_row = 11;
    // An earlier failure is what the caller hears, also when the exit
    // request fails after it.
    backplane::Faults wrongChecksumThenExit = wrongChecksum;
    // The answer with row 1's checksum is call 33, so a run that stops there sends its exit
    // request as call 34. When both rows verify, calls 34 and 35 carry the application checksum
    // and the exit request is call 36.
    wrongChecksumThenExit.bus_call = 34;
    wrongChecksumThenExit.bus_result = -5;
    wrongChecksumThenExit.bus_errno = EIO;
    backplane::Faults statusOnEnterThenExit = statusFault(1, 0x03);
    statusOnEnterThenExit.bus_call = 4; // wake-up, enter write and read, exit
    statusOnEnterThenExit.bus_result = -5;
    statusOnEnterThenExit.bus_errno = EIO;
    // The chip the image was built for.
    const backplane::Config imageChip;
    // The bootloader answers this command without an error status but with a verdict of 0, which
    // must end in code 8, the same as a row checksum that differs.
    backplane::Config notWhole;
    notWhole.app_checksum_verdict = 0;
    // Picks the command by its code instead of its position, so the fault stays on the application
    // checksum if the number of commands before it changes.
    backplane::Faults statusOnAppChecksum;
    statusOnAppChecksum.status_on_code = BLCMD_APP_CHECKSUM;
    statusOnAppChecksum.status = 0x05;
    // A failure before the first row leaves only the failure record. Later ones follow the
    // Flashing record of the row being worked on, and that row's dot is printed even if its
    // transfer failed, after any message about the failure. A failed exit write after all rows
    // verified changes the result to 0x2000 but adds no failure record, because the 100% record is
    // already out.
    const Case cases[] = {
        {"start: another chip", config(0x1E095068, 3, 1), {}, 6, "", "", {FailureRecord()}, 0},
        {"start: another revision", config(0x1E095069, 2, 1), {}, 6, "", "", {FailureRecord()}, 0},
        {"start: another bootloader version",
         config(0x1E095069, 3, 2),
         {},
         7,
         "",
         "",
         {FailureRecord()},
         0},
        {"start: status on enter",
         imageChip,
         statusFault(1, 0x03),
         0x4003,
         "",
         "",
         {FailureRecord()},
         0},
        {"start: wake-up fails",
         imageChip,
         busFault(1, -5, EIO),
         0x2000,
         "in OpenConnection():\nFAILED Write: -5\nerrno is 5\n"
         // the exit request still goes out; no bootloader listens
         "in WriteData():\nFAILED Write: -1\nerrno is 6\n",
         "Failure on single write: " + eio + "\nFailure on single write: " + strerror(ENXIO) + "\n",
         {FailureRecord()},
         0},
        {"chunk: status on the second chunk",
         imageChip,
         statusFault(4, 0x0A),
         0x400A,
         ".",
         "",
         {Flashing(0, "0% done         "), FailureRecord()},
         0},
        {"chunk: bus unusable in the third chunk write",
         imageChip,
         busFault(10, -2, 0),
         0x2000,
         "in WriteData():\nHealth monitoring is suspended\n.",
         "",
         {Flashing(0, "0% done         "), FailureRecord()},
         0},
        {"chunk: read of row 1's first chunk fails",
         imageChip,
         busFault(21, -5, EIO),
         0x2000,
         ".FAILED Read: -5\nerrno is 5\n.",
         "Failure on single read: " + eio + "\n",
         {Flashing(0, "0% done         "), Flashing(50, "50% done         "), FailureRecord()},
         1},
        {"verification: row 1's checksum differs",
         imageChip,
         wrongChecksum,
         8,
         "..",
         "",
         {Flashing(0, "0% done         "), Flashing(50, "50% done         "), FailureRecord()},
         2},
        {"verification: status on row 0's checksum",
         imageChip,
         statusFault(9, 0x04),
         0x4004,
         ".",
         "",
         {Flashing(0, "0% done         "), FailureRecord()},
         1},
        {"start: status on enter, then the exit write fails",
         imageChip,
         statusOnEnterThenExit,
         0x4003,
         "in WriteData():\nFAILED Write: -5\nerrno is 5\n",
         "Failure on single write: " + eio + "\n",
         {FailureRecord()},
         0},
        {"verification: row 1's checksum differs, then the exit write fails",
         imageChip,
         wrongChecksumThenExit,
         8,
         "..in WriteData():\nFAILED Write: -5\nerrno is 5\n",
         "Failure on single write: " + eio + "\n",
         {Flashing(0, "0% done         "), Flashing(50, "50% done         "), FailureRecord()},
         2},
        // Every row verified, but the bootloader finds the application not
        // whole: no success, and the failure record.
        {"application checksum: not whole",
         notWhole,
         {},
         8,
         "..",
         "",
         {Flashing(0, "0% done         "), Flashing(50, "50% done         "), FailureRecord()},
         2},
        {"application checksum: status",
         imageChip,
         statusOnAppChecksum,
         0x4005,
         "..",
         "",
         {Flashing(0, "0% done         "), Flashing(50, "50% done         "), FailureRecord()},
         2},
        {"application checksum: read fails",
         imageChip,
         busFault(35, -5, EIO),
         0x2000,
         "..FAILED Read: -5\nerrno is 5\n",
         "Failure on single read: " + eio + "\n",
         {Flashing(0, "0% done         "), Flashing(50, "50% done         "), FailureRecord()},
         2},
        {"end: exit write fails after all rows",
         imageChip,
         busFault(36, -5, EIO),
         0x2000,
         "..in WriteData():\nFAILED Write: -5\nerrno is 5\n",
         "Failure on single write: " + eio + "\n",
         {Flashing(0, "0% done         "), Flashing(50, "50% done         "),
          Flashing(100, "100% done         ")},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a reset model and empty logs; otherwise stored rows and call
        // counts would carry over from the case before.
        PrepareRun(c.config, c.faults);
        static ImageTable rows;
        memset(rows, 0, sizeof rows);
        // Both rows lie in array 1, so the row range is requested once, and 288 bytes make five
        // chunks each. The call and command numbers used in the faults depend on this layout.
        rows[0] = MakeRow(1, 10, Pattern(288, 1), 288);
        rows[1] = MakeRow(1, 11, Pattern(288, 2), 288);
        FlashRun run = Flash(rows, 2);
        // The first failure's code is expected even where the exit request fails after it, as in
        // the two cases that combine faults.
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.output.out, c.out);
        EXPECT_EQ(run.output.err, c.err);
        EXPECT_EQ(flashtest::RecordsWritten(), c.records);
        EXPECT_EQ(static_cast<int>(backplane::Flash().size()), c.rowsStored);
        // The exit request is the last thing written, on every path.
        ASSERT_FALSE(modelbus::Events().empty());
        // Writes are logged before the model answers them, so an exit request that fails on the
        // bus is found here too.
        std::string lastWrite;
        for (const std::string &event : modelbus::Events())
            if (event.rfind("write ", 0) == 0)
                lastWrite = event;
        // Compares the bus address and the first two bytes of the packet, which are enough to
        // recognise the exit request; the bytes after them are left open.
        EXPECT_EQ(lastWrite.substr(0, 13), "write 08 013b");
        EXPECT_EQ(ActiveLink, nullptr);
    }
}

// The sequence selects the checksum it is given, whatever an earlier
// bootload of the process left selected.
TEST(FullFlash, SelectsTheChecksumItIsGiven) {
    struct Case {
        const char *name;
        // The selection in force before the run, chosen opposite to the one passed in, so the case
        // passes only if DoFullFlash switches it.
        int32_t before;
        uint8_t checksumType;
    };
    static const Case cases[] = {
        {"summation after a CRC bootload", CHECKSUM_CRC16, 0},
        {"CRC after a summation bootload", CHECKSUM_SUM, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backplane::Config config;
        // The model has to expect the same checksum type as the run sends.
        config.checksum_type = c.checksumType;
        PrepareRun(config);
        SelectChecksum(c.before);
        static ImageTable rows;
        memset(rows, 0, sizeof rows);
        rows[0] = MakeRow(1, 10, Pattern(100, 1), 100);
        FlashRun run = {};
        // Calls DoFullFlash directly because the Flash helper fixes the checksum type at 0.
        run.output =
            capture::Run([&] { run.result = DoFullFlash(rows, 0x1E095069, 3, c.checksumType, 1); });
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(ChecksumType, c.checksumType);
        // The model must have accepted every packet, not just the last ones, so the switch has to
        // happen before the first request.
        for (const backplane::Request &request : backplane::Requests())
            EXPECT_EQ(request.fault_status, 0);
        EXPECT_EQ(backplane::RowData(1, 10), Pattern(100, 1));
        // The selection outlives the run, so summation is put back for the tests that run later in
        // this process.
        SelectChecksum(CHECKSUM_SUM);
    }
}

TEST(FullFlash, ExpectedChecksumTakesAddressAndSizeBytes) {
    struct Case {
        const char *name;
        ImageRow row;
        int32_t result;
    };
    // The row checksum covers address, size and data, while the value verified on the chip leaves
    // out address and size. Adding those bytes bridges the two: 0x93 + 1 + 0 + 5 + 0 + 2 = 0x9B.
    // With 0x94 the sum is 0x9C, and the run ends with 8.
    ImageRow example;
    memset(&example, 0, sizeof example);
    example.ArrayId = 1;
    example.RowNumber = 5;
    example.Size = 2;
    example.RowChecksum = 0x93;
    example.Data[0] = 0xAA;
    example.Data[1] = 0xBB;
    ImageRow offByOne = example;
    offByOne.RowChecksum = 0x94;
    // The last two rows have a nonzero high byte in the row number or the size. If only the low
    // bytes were added, row 0x0100 would come out one too small and verification would fail.
    const Case cases[] = {
        {"the worked example verifies against 0x9B", example, 0},
        {"a row checksum one off", offByOne, 8},
        {"row number 0x0100", MakeRow(2, 0x0100, Pattern(20, 7), 20), 0},
        {"size 0x0120", MakeRow(3, 0x01FF, Pattern(288, 9), 0x0120), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backplane::Config config;
        // Widens every array's range so that the highest row used here, 0x01FF, is inside it.
        for (backplane::RowRange &range : config.ranges)
            range = {0, 0x1FF};
        PrepareRun(config);
        static ImageTable rows;
        memset(rows, 0, sizeof rows);
        rows[0] = c.row;
        FlashRun run = Flash(rows, 1);
        EXPECT_EQ(run.result, c.result);
        // Holds for the mismatching row too, since programming comes before verification.
        EXPECT_TRUE(backplane::RowWritten(c.row.ArrayId, c.row.RowNumber));
    }
}

TEST(FullFlash, PausesFollowEveryWriteAndNoRead) {
    PrepareRun();
    static ImageTable rows;
    memset(rows, 0, sizeof rows);
    // The rows are chosen for their command count: 100 bytes need one chunk ahead of the row
    // write, 10 bytes fit in the row write alone, and the change from array 0 to array 2 makes the
    // row range be requested again.
    rows[0] = MakeRow(0, 3, Pattern(100, 3), 100);
    rows[1] = MakeRow(2, 4, Pattern(10, 4), 10);
    FlashRun run = Flash(rows, 2);
    ASSERT_EQ(run.result, 0);
    const std::vector<std::string> &events = modelbus::Events();
    ASSERT_GE(events.size(), 3u);
    // The wake-up goes to another address than the bootloader's and is followed by a full second's
    // pause, so both are checked here and the loop starts after them.
    EXPECT_EQ(events[0], "write 50 0101");
    EXPECT_EQ(events[1], "pause 1000000");
    int writes = 0;
    for (size_t i = 2; i < events.size(); ++i) {
        if (events[i].rfind("write ", 0) == 0) {
            ++writes;
            EXPECT_EQ(events[i].substr(0, 9), "write 08 ") << i;
            // Asserted, not expected, because the next line reads the following event; a write at
            // the very end of the log would have no pause after it.
            ASSERT_LT(i + 1, events.size());
            EXPECT_EQ(events[i + 1], "pause 25000") << i;
        } else if (events[i].rfind("read ", 0) == 0) {
            EXPECT_EQ(events[i].substr(0, 8), "read 08 ") << i;
            // A read must be followed directly by the next write, which rules out a pause between
            // them.
            if (i + 1 < events.size()) {
                EXPECT_EQ(events[i + 1].rfind("write ", 0), 0u) << i;
            }
        }
    }
    // enter, range, chunk + row write, checksum, range, row write, checksum,
    // application checksum, exit
    EXPECT_EQ(writes, 10);
    // The extra one is the pause after the wake-up, which the loop did not count: 1 + 10 = 11.
    EXPECT_EQ(static_cast<int>(modelbus::Pauses().size()), 1 + writes);
    for (const std::string &name : modelbus::BusNames())
        EXPECT_EQ(name, "/dev/i2c5");
}

} // namespace
