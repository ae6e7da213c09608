// What the image reader tells beyond its result: which limit an image went
// beyond and at which token, the data pairs of every row, and the system's
// reasons for a failed open or a read error.
#include "failing_stream.h"
#include "image.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Feeds images to the detailed reader from memory, from a failing stream and from paths, and
// checks the record it fills beside the result. A Reading collects the outputs of one read, preset
// to values that show whether they were written. Text cases go through ReadText, which zeroes the
// table, fills the record with junk and reads the same text again through ReadImageStream to
// compare. The tests of a failing stream and of paths call the reader directly and have to zero
// the table themselves, since rows has no initial value.
struct Reading {
    uint8_t result = 0xEE;
    uint32_t siliconId = 0xDEADBEEF;
    uint8_t siliconRevision = 0x77;
    int32_t rowCount = 12345;
    ImageReadDetail detail;
    ImageTable rows;
};

// Reads text through the detailed reader and, separately, through
// ReadImageStream; both must give the same table and outputs.
void ReadText(const std::string &text, Reading *reading) {
    // The rows start out indeterminate. Zeroing them lets the memcmp below cover unused rows and
    // padding too.
    memset(reading->rows, 0, sizeof reading->rows);
    // Whatever the record held before, the reader clears it.
    memset(&reading->detail, 0xAB, sizeof reading->detail);
    // Mode "r" only reads the buffer, which is what permits the const_cast. The empty-file case
    // needs an fmemopen that accepts length 0. A failed ASSERT_NE leaves ReadText but not the
    // calling test, which then goes on with the presets still in place.
    FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(stream, nullptr);
    reading->result =
        ReadImageStreamDetail(stream, reading->rows, &reading->siliconId, &reading->siliconRevision,
                              &reading->rowCount, &reading->detail);
    fclose(stream);

    // The plain reader gets its own presets, so a value written by the first read cannot hide an
    // output that the second one left alone.
    Reading plain;
    memset(plain.rows, 0, sizeof plain.rows);
    stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(stream, nullptr);
    plain.result = ReadImageStream(stream, plain.rows, &plain.siliconId, &plain.siliconRevision,
                                   &plain.rowCount);
    fclose(stream);
    EXPECT_EQ(plain.result, reading->result);
    EXPECT_EQ(plain.rowCount, reading->rowCount);
    EXPECT_EQ(plain.siliconId, reading->siliconId);
    EXPECT_EQ(memcmp(plain.rows, reading->rows, sizeof plain.rows), 0);
}

// A 12-digit header and count equal rows. Each row has array, row number and Size 0, and its one
// remaining pair, FF, is taken as the checksum, so it has no data pairs.
std::string Rows(int count) {
    std::string text = "1E0950690300\n";
    for (int i = 0; i < count; ++i)
        text += ":0000000000FF\n";
    return text;
}

// Token counts from 0 at the header, so the first row is token 1; it is also 0 when no limit was
// hit. rowCount is -1 when no header was accepted. A surplus row or an overlong token is not
// counted: a long second row gives token 2 and rowCount 1. A row beyond the data or Size limit is
// counted, so a bad third row gives 3 and 3, without the row that follows it.
TEST(ImageReadDetail, NamesTheLimitAndItsToken) {
    const std::string header1023 = "1E0950690300" + std::string(IMAGE_TOKEN_MAX - 12, '0');
    // 0120 is 288, the most data pairs a row may have. With the 11 characters before the data and
    // the checksum pair, 288 pairs make a token of 589 characters and 289 make 591. Both are below
    // the token limit, so only the pair limit decides.
    const std::string pairs288 = ":0000070120" + std::string(288 * 2, 'A') + "00";
    const std::string pairs289 = ":0000070120" + std::string(289 * 2, 'A') + "00";
    struct Case {
        const char *name;
        std::string text;
        uint8_t result;
        uint8_t limit;
        int32_t token;
        int32_t rowCount;
    };
    // The last case breaks two limits at once. Its data part is the whole 591-character pairs289
    // token, which gives 295 pairs and a single checksum digit, and its Size is FFFF; the Size is
    // the limit reported.
    const Case cases[] = {
        {"header only", "1E0950690300\n", IMAGE_READ_OK, IMAGE_LIMIT_NONE, 0, 0},
        {"254 rows", Rows(254), IMAGE_READ_OK, IMAGE_LIMIT_NONE, 0, 254},
        {"empty file", "", IMAGE_BEYOND_LIMITS, IMAGE_LIMIT_NO_TOKEN, 0, -1},
        {"white space only", "\n \r\n\t", IMAGE_BEYOND_LIMITS, IMAGE_LIMIT_NO_TOKEN, 0, -1},
        {"255 rows: the 255th is one too many", Rows(255), IMAGE_BEYOND_LIMITS,
         IMAGE_LIMIT_TOO_MANY_ROWS, 255, 254},
        {"300 rows stop at the 255th", Rows(300), IMAGE_BEYOND_LIMITS, IMAGE_LIMIT_TOO_MANY_ROWS,
         255, 254},
        {"1023-character header", header1023, IMAGE_READ_OK, IMAGE_LIMIT_NONE, 0, 0},
        {"1024-character header", header1023 + "0", IMAGE_BEYOND_LIMITS, IMAGE_LIMIT_LONG_TOKEN, 0,
         -1},
        {"second row of 2000 characters",
         "1E0950690300\n:0000000000FF\n:" + std::string(1999, '1') + "\n:0000000000FF\n",
         IMAGE_BEYOND_LIMITS, IMAGE_LIMIT_LONG_TOKEN, 2, 1},
        {"Size 0120 with 288 pairs", "1E0950690300\n" + pairs288, IMAGE_READ_OK, IMAGE_LIMIT_NONE,
         0, 1},
        {"289 data pairs in the second row", "1E0950690300\n:0000000000FF\n" + pairs289,
         IMAGE_BEYOND_LIMITS, IMAGE_LIMIT_ROW_DATA, 2, 2},
        {"Size 0121 in the third row",
         "1E0950690300\n:0000000000FF\n:0000010000FF\n:0200050121AA00\n:0000020000FF\n",
         IMAGE_BEYOND_LIMITS, IMAGE_LIMIT_ROW_SIZE, 3, 3},
        {"Size FFFF and 289 pairs: the size is named", "1E0950690300\n:000000FFFF" + pairs289,
         IMAGE_BEYOND_LIMITS, IMAGE_LIMIT_ROW_SIZE, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        ReadText(c.text, &reading);
        EXPECT_EQ(reading.result, c.result);
        EXPECT_EQ(reading.detail.Limit, c.limit);
        EXPECT_EQ(reading.detail.Token, c.token);
        EXPECT_EQ(reading.rowCount, c.rowCount);
        EXPECT_EQ(reading.detail.OpenError, 0);
        EXPECT_EQ(reading.detail.ReadError, 0);
    }
}

// The record of a row beyond a limit holds what was read of it, so a report
// can name the row's place and its Size.
TEST(ImageReadDetail, RowBeyondALimitKeepsItsPlace) {
    // 0121 is 289, one more than a row can hold. The Size alone is enough to refuse the row, which
    // brings just one data pair.
    Reading reading;
    ReadText("1E0950690300\n:0000000000FF\n:0312340121AA00\n", &reading);
    ASSERT_EQ(reading.detail.Limit, IMAGE_LIMIT_ROW_SIZE);
    // Must hold before the index below is formed: token n is rows[n - 1], and the header's token 0
    // would point before the table.
    ASSERT_EQ(reading.detail.Token, 2);
    const ImageRow &row = reading.rows[reading.detail.Token - 1];
    EXPECT_EQ(row.ArrayId, 3);
    EXPECT_EQ(row.RowNumber, 0x1234);
    EXPECT_EQ(row.Size, 0x121);
}

TEST(ImageReadDetail, CountsTheDataPairsOfEveryRow) {
    struct Case {
        const char *name;
        const char *row;
        uint16_t size;
        uint16_t pairs;
    };
    // Pairs are counted from the 11th character after the colon, and the last group is the
    // checksum, not data. AABB93 leaves 2 pairs, AABBCC11 leaves 3, AABB9 leaves 2 with the digit
    // 9 as checksum, and AA alone leaves 0. Size has no part in the count, and a mismatch does not
    // fail the read.
    static const Case cases[] = {
        {"as many pairs as the size", ":0100050002AABB93", 2, 2},
        {"fewer pairs than the size", ":0100050004AABB93", 4, 2},
        {"more pairs than the size", ":0100050001AABBCC11", 1, 3},
        {"odd count: the single digit is the checksum", ":0100050002AABB9", 2, 2},
        {"only a checksum", ":0100050002AA", 2, 0},
        {"ends inside the size", ":0100050", 0, 0},
    };
    // The cases share one image, so a count stored under the wrong row shows up as a wrong count.
    std::string text = "1E0950690300\n";
    for (const Case &c : cases)
        text += std::string(c.row) + "\n";
    Reading reading;
    ReadText(text, &reading);
    ASSERT_EQ(reading.result, IMAGE_READ_OK);
    ASSERT_EQ(reading.rowCount, static_cast<int32_t>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(reading.rows[i].Size, cases[i].size);
        EXPECT_EQ(reading.detail.DataPairs[i], cases[i].pairs);
    }
    // ReadText filled these entries with 0xAB bytes, so a 0 here was written by the reader.
    for (size_t i = std::size(cases); i < IMAGE_MAX_ROWS; ++i)
        ASSERT_EQ(reading.detail.DataPairs[i], 0) << "row " << i + 1;
}

TEST(ImageReadDetail, FullRowHas288Pairs) {
    Reading reading;
    // 253 empty rows put the full one at index 253, the last that an image can use. Its count
    // needs more than a byte: 288 cut to 8 bits would be 32.
    ReadText(Rows(253) + ":0000070120" + std::string(288 * 2, '1') + "00\n", &reading);
    ASSERT_EQ(reading.result, IMAGE_READ_OK);
    ASSERT_EQ(reading.rowCount, 254);
    EXPECT_EQ(reading.detail.DataPairs[0], 0);
    EXPECT_EQ(reading.detail.DataPairs[253], 288);
}

// A stream that fails part way: the rows before the failure stand and the
// failure's errno is kept.
TEST(ImageReadDetail, KeepsTheReadError) {
    // The text ends with a newline, so the failure falls between two tokens and cuts none.
    FILE *stream = flashtest::StreamFailingAfter("1E0950690300\n:0100050002AABB93\n", ENOSPC);
    ASSERT_NE(stream, nullptr);
    Reading reading;
    memset(reading.rows, 0, sizeof reading.rows);
    uint8_t result =
        ReadImageStreamDetail(stream, reading.rows, &reading.siliconId, &reading.siliconRevision,
                              &reading.rowCount, &reading.detail);
    fclose(stream);
    // The result does not reveal the failure; a caller learns of it from ReadError alone.
    EXPECT_EQ(result, IMAGE_READ_OK);
    EXPECT_EQ(reading.rowCount, 1);
    EXPECT_EQ(reading.detail.Limit, IMAGE_LIMIT_NONE);
    EXPECT_EQ(reading.detail.ReadError, ENOSPC);
    EXPECT_EQ(reading.detail.DataPairs[0], 2);
}

// ReadImagePath opens as ReadImageFile does: a file that cannot be opened
// writes nothing but its errno, and anything that is not a regular file
// (a socket, a directory, a FIFO, a device) is not even read.
TEST(ImageReadDetail, ReasonsFromThePath) {
    const char *const path = "/var/tmp/image-detail.hex";
    const char *const socketPath = "/var/tmp/image-detail.socket";
    mkdir("/var/tmp", 0755);
    unlink(path);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    // bind fails when the name already exists, for example after a run that ended before its own
    // unlink.
    unlink(socketPath);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    struct Case {
        const char *name;
        const char *path;
        uint8_t result;
        int openError;
        int readError;
        uint8_t limit;
    };
    // The error numbers are the reader's own verdict on the file type. Linux refuses to open a
    // socket with ENXIO, not EINVAL, and would open a directory or /dev/zero for reading without
    // an error.
    const Case cases[] = {
        {"missing file", path, IMAGE_CANNOT_OPEN, ENOENT, 0, IMAGE_LIMIT_NONE},
        {"a socket", socketPath, IMAGE_CANNOT_OPEN, EINVAL, 0, IMAGE_LIMIT_NONE},
        {"a directory", "/var/tmp", IMAGE_CANNOT_OPEN, EISDIR, 0, IMAGE_LIMIT_NONE},
        {"a device", "/dev/zero", IMAGE_CANNOT_OPEN, EINVAL, 0, IMAGE_LIMIT_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        memset(reading.rows, 0, sizeof reading.rows);
        // The junk makes sure that Limit and ReadError are cleared even when nothing could be
        // opened.
        memset(&reading.detail, 0xAB, sizeof reading.detail);
        EXPECT_EQ(ReadImagePath(c.path, reading.rows, &reading.siliconId, &reading.siliconRevision,
                                &reading.rowCount, &reading.detail),
                  c.result);
        EXPECT_EQ(reading.detail.OpenError, c.openError);
        EXPECT_EQ(reading.detail.ReadError, c.readError);
        EXPECT_EQ(reading.detail.Limit, c.limit);
        if (c.result == IMAGE_CANNOT_OPEN) {
            EXPECT_EQ(reading.siliconId, 0xDEADBEEFu);
            EXPECT_EQ(reading.rowCount, 12345);
        }
    }
    close(listener);
    // Closing the descriptor leaves the socket's name in the file system.
    unlink(socketPath);
}

TEST(ImageReadDetail, PathReadsAsTheFixedFile) {
    // The second row declares 4 bytes but carries 2, so its pair count below cannot be a copy of
    // Size.
    const char *const text = "2E1230690000\n:0100050002AABB93\n:0200060004AABB93\n";
    // The result of fclose counts as well, because buffered text may fail to reach the file only
    // then. Tests that write or remove IMAGE_FILE_PATH must not run at the same time.
    ASSERT_TRUE([&] {
        FILE *file = fopen(IMAGE_FILE_PATH, "w");
        if (file == nullptr)
            return false;
        fputs(text, file);
        return fclose(file) == 0;
    }());
    Reading fixed, byPath;
    memset(fixed.rows, 0, sizeof fixed.rows);
    memset(byPath.rows, 0, sizeof byPath.rows);
    fixed.result =
        ReadImageFile(fixed.rows, &fixed.siliconId, &fixed.siliconRevision, &fixed.rowCount);
    byPath.result = ReadImagePath(IMAGE_FILE_PATH, byPath.rows, &byPath.siliconId,
                                  &byPath.siliconRevision, &byPath.rowCount, &byPath.detail);
    EXPECT_EQ(fixed.result, IMAGE_READ_OK);
    EXPECT_EQ(byPath.result, fixed.result);
    // A fixed value beside the comparison, as two equally wrong reads would still match each
    // other.
    EXPECT_EQ(byPath.siliconId, 0x2E123069u);
    EXPECT_EQ(byPath.siliconId, fixed.siliconId);
    EXPECT_EQ(byPath.rowCount, 2);
    EXPECT_EQ(byPath.rowCount, fixed.rowCount);
    EXPECT_EQ(memcmp(byPath.rows, fixed.rows, sizeof fixed.rows), 0);
    EXPECT_EQ(byPath.detail.DataPairs[1], 2);
    unlink(IMAGE_FILE_PATH);
}

} // namespace
