// The image reader: header and row position rules, the table's limits.
#include "failing_stream.h"
#include "image.h"
#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks how the image reader turns text into a chip id and a table of rows, and which images it
// refuses. Most tests build a text, pass it to ReadText, which reads it from memory into a zeroed
// table, and compare the fields of a Reading with values worked out by hand. Other tests use a
// failing stream or real files, and these zero the table themselves where they look at its rows.
// The last tests take a table read this way and ask which row's checksum cannot match the data
// that would be sent.
struct Reading {
    uint8_t result = 0xEE;
    uint32_t siliconId = 0xDEADBEEF; // presets that show whether they were written
    uint8_t siliconRevision = 0x77;
    int32_t rowCount = 12345;
    // Has no initial value, unlike the other members, so it must be zeroed before a test can tell
    // bytes the reader wrote from bytes it left alone.
    ImageTable rows;
};

void ReadText(const std::string &text, Reading *reading) {
    memset(reading->rows, 0, sizeof reading->rows);
    // The length ends the stream, not a terminator, so a NUL inside the text reaches the reader.
    // If the stream cannot be made, the assertion leaves ReadText only, and the calling test
    // continues with the presets.
    FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(stream, nullptr);
    reading->result = ReadImageStream(stream, reading->rows, &reading->siliconId,
                                      &reading->siliconRevision, &reading->rowCount);
    fclose(stream);
}

// Copies the first count bytes of Data, whatever the row's Size says. The caller keeps count
// within IMAGE_ROW_DATA_MAX, as nothing is checked here.
std::vector<uint8_t> DataOf(const ImageRow &row, size_t count) {
    return std::vector<uint8_t>(row.Data, row.Data + count);
}

// True for a count of 0, which is what a row with all of its data expected would ask for.
bool AllZero(const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// 2 hex digits of every byte of a row; the row's checksum is the caller's.
std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string text;
    // Two digits and the terminator that snprintf writes.
    char pair[3];
    for (uint8_t byte : bytes) {
        snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

TEST(ImageHeader, FieldsFromTheirPositions) {
    struct Case {
        const char *name;
        const char *header;
        uint32_t siliconId;
        uint8_t siliconRevision;
    };
    // The id is characters 1 to 8 and the revision characters 9 and 10; what follows does not
    // matter. Each group converts separately: in 12G45678Z1 the id stops at G and gives 0x12,
    // while the revision begins with Z and gives 0. A row taken as header starts with a colon, so
    // its id is 0 as well, and the read still succeeds.
    static const Case cases[] = {
        {"revision 0, checksum type 0", "2E1230690000", 0x2E123069, 0},
        {"revision 3, checksum type 0", "1E0280690300", 0x1E028069, 3},
        {"checksum type makes no difference", "1E0280690301", 0x1E028069, 3},
        {"ten digits", "1E02806903", 0x1E028069, 3},
        {"eight digits give revision 0", "1E028069", 0x1E028069, 0},
        {"nine digits take the single digit", "1E0280697", 0x1E028069, 7},
        {"all 32 bits of the silicon id", "FFFFFFFFFF00", 0xFFFFFFFF, 0xFF},
        {"top bit of the silicon id", "80000001AB", 0x80000001, 0xAB},
        {"lower case digits", "2e123069ab00", 0x2E123069, 0xAB},
        {"conversion stops at a non-digit", "12G45678Z1", 0x12, 0},
        {"a row taken as header", ":0100050002AABB93", 0, 0},
        {"short header", "1E", 0x1E, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        ReadText(std::string(c.header) + "\n", &reading);
        EXPECT_EQ(reading.result, IMAGE_READ_OK);
        EXPECT_EQ(reading.siliconId, c.siliconId);
        EXPECT_EQ(reading.siliconRevision, c.siliconRevision);
        EXPECT_EQ(reading.rowCount, 0);
        // Looks at the first record, where a header stored as a row would land.
        EXPECT_TRUE(AllZero(reinterpret_cast<const uint8_t *>(reading.rows), sizeof(ImageRow)));
    }
}

TEST(ImageRows, FieldsFromTheirPositions) {
    struct Case {
        const char *name;
        const char *row;
        uint8_t arrayId;
        uint16_t rowNumber;
        uint16_t size;
        std::vector<uint8_t> data; // bytes expected from Data[0] on; the rest stays 0
        uint8_t rowChecksum;
    };
    // Counting the colon as position 0, the array is at 1-2, the row number at 3-6, Size at 7-10
    // and the data from 11 on, with the last group as checksum. So :0100050002AABB93 splits into
    // 01, 0005, 0002, AA, BB and 93. With an odd number of characters after Size the last one
    // stands alone: AABB9 gives AA, BB and 0x09. A field the token does not reach is 0. Neither a
    // wrong checksum nor a Size that differs from the data fails the read.
    static const Case cases[] = {
        {"the worked example", ":0100050002AABB93", 1, 5, 2, {0xAA, 0xBB}, 0x93},
        {"lower case digits", ":0100050002aabb93", 1, 5, 2, {0xAA, 0xBB}, 0x93},
        {"odd count: last single digit is the checksum",
         ":0100050002AABB9",
         1,
         5,
         2,
         {0xAA, 0xBB},
         0x09},
        {"odd count after one pair", ":0100050002AAB", 1, 5, 2, {0xAA}, 0x0B},
        {"11 characters: no data, checksum 0", ":0100050002", 1, 5, 2, {}, 0},
        {"13 characters: the pair is the checksum", ":0100050002AA", 1, 5, 2, {}, 0xAA},
        {"ends inside the size", ":0100050", 1, 5, 0, {}, 0},
        {"ends inside the row number", ":01001", 1, 1, 0, {}, 0},
        {"colon only", ":", 0, 0, 0, {}, 0},
        {"fewer pairs than the size", ":0100050004AABB93", 1, 5, 4, {0xAA, 0xBB, 0, 0}, 0x93},
        {"more pairs than the size", ":0100050001AABBCC11", 1, 5, 1, {0xAA, 0xBB, 0xCC}, 0x11},
        {"a group beginning with a non-digit reads 0",
         ":0100050002ZZBB93",
         1,
         5,
         2,
         {0, 0xBB},
         0x93},
        {"a group stops at a non-digit", ":0100050002AG1B93", 1, 5, 2, {0x0A, 0x1B}, 0x93},
        {"the colon is not examined", "X0100050002AABB93", 1, 5, 2, {0xAA, 0xBB}, 0x93},
        {"row number and size take four digits", ":03ABCD0120", 3, 0xABCD, 0x120, {}, 0},
        {"the largest row number", ":00FFFF0000FF", 0, 0xFFFF, 0, {}, 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        ReadText(std::string("1E0950690300\n") + c.row + "\n", &reading);
        ASSERT_EQ(reading.result, IMAGE_READ_OK);
        ASSERT_EQ(reading.rowCount, 1);
        const ImageRow &row = reading.rows[0];
        EXPECT_EQ(row.ArrayId, c.arrayId);
        EXPECT_EQ(row.RowNumber, c.rowNumber);
        EXPECT_EQ(row.Size, c.size);
        EXPECT_EQ(row.RowChecksum, c.rowChecksum);
        EXPECT_EQ(DataOf(row, c.data.size()), c.data);
        // Bytes past the expected data must still be 0, even where Size is larger than the number
        // of pairs.
        EXPECT_TRUE(AllZero(row.Data + c.data.size(), IMAGE_ROW_DATA_MAX - c.data.size()));
        // One row token may touch one record only, so all records after the first must be
        // untouched.
        EXPECT_TRUE(AllZero(reinterpret_cast<const uint8_t *>(&reading.rows[1]),
                            sizeof(ImageRow) * (IMAGE_TABLE_ROWS - 1)));
    }
}

// A digit group converts on its own as the C library's strtoul does with
// base 16, without calling it: up to its first character that is no digit,
// with the sign and the 0x that strtoul takes.
TEST(ImageDigits, GroupsConvertAsStrtoulDoes) {
    // Tells where in the image a group is placed. The fields are 8, 2, 4 and 2 characters wide,
    // and each group in the table fills its field exactly; a shorter one would pull the characters
    // behind it into the field.
    enum Field { SILICON_ID, REVISION, ROW_NUMBER, DATA_PAIR };
    struct Case {
        const char *name;
        Field field;
        const char *group;
        uint32_t value;
    };
    // A minus negates modulo 2^32 and the field keeps the low bits: -1 is 0xFF in a data pair,
    // -001 is 0xFFFF in a row number, and -FFFFFFF is 0x100000000 - 0x0FFFFFFF = 0xF0000001. A
    // second sign is no digit, so +-12 is 0. The x counts only straight after a leading 0: 0x1F is
    // 0x1F, 10x23456 stops at 0x10, and 0xG1 yields just its 0.
    static const Case cases[] = {
        {"a digit, then a non-digit", REVISION, "1G", 0x01},
        {"a non-digit first", REVISION, "G1", 0x00},
        {"a non-digit first, in a data pair", DATA_PAIR, "G1", 0x00},
        {"a digit, then a non-digit, in a data pair", DATA_PAIR, "1G", 0x01},
        {"lower case", DATA_PAIR, "ab", 0xAB},
        {"a minus negates", DATA_PAIR, "-1", 0xFF},
        {"a plus", DATA_PAIR, "+F", 0x0F},
        {"a prefix without digits", DATA_PAIR, "0x", 0x00},
        {"a colon", DATA_PAIR, ":1", 0x00},
        {"stops inside the row number", ROW_NUMBER, "12G4", 0x0012},
        {"a minus in the row number", ROW_NUMBER, "-001", 0xFFFF},
        {"a prefix in the row number", ROW_NUMBER, "0x1F", 0x001F},
        {"upper-case prefix", ROW_NUMBER, "0XaB", 0x00AB},
        {"a prefix followed by no digit", ROW_NUMBER, "0xG1", 0x0000},
        {"two signs", ROW_NUMBER, "+-12", 0x0000},
        {"a sign, then a prefix", SILICON_ID, "+0x1FFFF", 0x1FFFF},
        {"a minus over 32 bits", SILICON_ID, "-1000000", 0xFF000000},
        {"a minus, seven digits", SILICON_ID, "-FFFFFFF", 0xF0000001},
        {"all eight digits", SILICON_ID, "FFFFFFFF", 0xFFFFFFFF},
        {"a prefix in the silicon id", SILICON_ID, "0x123456", 0x123456},
        {"an x past the first digit stops it", SILICON_ID, "10x23456", 0x10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // The characters around the group are plain digits that put it at its field's position and
        // complete the token.
        switch (c.field) {
        case SILICON_ID:
            text = std::string(c.group) + "03\n";
            break;
        case REVISION:
            text = std::string("1E095069") + c.group + "\n";
            break;
        case ROW_NUMBER:
            text = std::string("1E09506903\n:00") + c.group + "000000\n";
            break;
        case DATA_PAIR:
            text = std::string("1E09506903\n:0000000001") + c.group + "00\n";
            break;
        }
        Reading reading;
        ReadText(text, &reading);
        ASSERT_EQ(reading.result, IMAGE_READ_OK);
        // Each field is widened from its own type, so the expected value is the one left after
        // narrowing to that field.
        uint32_t value = c.field == SILICON_ID   ? reading.siliconId
                         : c.field == REVISION   ? reading.siliconRevision
                         : c.field == ROW_NUMBER ? reading.rows[0].RowNumber
                                                 : reading.rows[0].Data[0];
        EXPECT_EQ(value, c.value);
    }
}

// Every pair of printable characters a token can hold, against the C
// library's own conversion of the pair.
TEST(ImageDigits, EveryPrintablePairAsStrtoulReadsIt) {
    std::vector<std::string> pairs;
    // 0x21 to 0x7E are 94 characters, which makes 8836 pairs. The space is left out because white
    // space would split the token.
    for (int first = 0x21; first < 0x7F; ++first) {
        for (int second = 0x21; second < 0x7F; ++second)
            pairs.push_back(std::string{static_cast<char>(first), static_cast<char>(second)});
    }
    std::string text = "1E09506903\n";
    // The pairs go in as data, 288 to a row, which takes 31 rows. The last row is filled up with
    // 00 so that it too matches its Size of 0120.
    for (size_t i = 0; i < pairs.size(); i += IMAGE_ROW_DATA_MAX) {
        text += ":0000000120";
        for (size_t j = i; j < i + IMAGE_ROW_DATA_MAX; ++j)
            text += j < pairs.size() ? pairs[j] : "00";
        text += "00\n";
    }
    Reading reading;
    ReadText(text, &reading);
    ASSERT_EQ(reading.result, IMAGE_READ_OK);
    for (size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(pairs[i]);
        // Undoes the packing above: the last pair, number 8835, is in row 30 at byte 195, as 30 *
        // 288 is 8640.
        const ImageRow &row = reading.rows[i / IMAGE_ROW_DATA_MAX];
        // strtoul returns a wider value, and for a pair such as -1 a huge one; the cast keeps the
        // low byte, which is what Data can hold.
        EXPECT_EQ(row.Data[i % IMAGE_ROW_DATA_MAX],
                  static_cast<uint8_t>(strtoul(pairs[i].c_str(), nullptr, 16)));
    }
}

TEST(ImageRows, FullRowOf288Bytes) {
    std::vector<uint8_t> data(IMAGE_ROW_DATA_MAX);
    // Neighbouring bytes differ by 7 modulo 256, so a byte that is shifted, lost or doubled
    // changes the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    std::string row = ":020010"
                      "0120" +
                      Hex(data) + "5C";
    // 11 characters up to Size, 576 data digits and 2 for the checksum. A mistake in building the
    // row is caught here and not blamed on the reader.
    ASSERT_EQ(row.size(), 589u);
    Reading reading;
    ReadText("1E0950690300\n" + row + "\n", &reading);
    ASSERT_EQ(reading.result, IMAGE_READ_OK);
    ASSERT_EQ(reading.rowCount, 1);
    EXPECT_EQ(reading.rows[0].ArrayId, 2);
    EXPECT_EQ(reading.rows[0].RowNumber, 0x10);
    EXPECT_EQ(reading.rows[0].Size, 288);
    EXPECT_EQ(DataOf(reading.rows[0], 288), data);
    EXPECT_EQ(reading.rows[0].RowChecksum, 0x5C);
}

TEST(ImageRows, TokensInFileOrder) {
    struct Case {
        const char *name;
        const char *text;
        int32_t rowCount;
        uint8_t firstArray, lastArray;
    };
    // Any run of white space separates tokens, and the end of the text ends the last one. Lines
    // mean nothing: :0300 and 030000F7 become two rows, the second without a colon. Its first
    // character is skipped all the same, so its array reads 30, not 03.
    static const Case cases[] = {
        {"one token per line", "1E0950690300\n:0100010000FE\n:0200020000FC\n", 2, 1, 2},
        {"blank lines and extra white space",
         "\n\n  1E0950690300 \t\n\n\t:0100010000FE   \n\n"
         "\v\f:0200020000FC",
         2, 1, 2},
        {"CR LF line ends", "1E0950690300\r\n:0100010000FE\r\n:0200020000FC\r\n", 2, 1, 2},
        {"a row on two lines becomes two tokens", "1E0950690300\n:0100010000FE\n:0300\n030000F7\n",
         3, 1, 0x30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        ReadText(c.text, &reading);
        ASSERT_EQ(reading.result, IMAGE_READ_OK);
        EXPECT_EQ(reading.siliconId, 0x1E095069u);
        EXPECT_EQ(reading.siliconRevision, 3);
        // Has to stop the test on a mismatch, since rowCount is used as an index below.
        ASSERT_EQ(reading.rowCount, c.rowCount);
        EXPECT_EQ(reading.rows[0].ArrayId, c.firstArray);
        EXPECT_EQ(reading.rows[0].RowNumber, 1);
        EXPECT_EQ(reading.rows[0].RowChecksum, 0xFE);
        EXPECT_EQ(reading.rows[c.rowCount - 1].ArrayId, c.lastArray);
    }
}

TEST(ImageRows, SecondLineOfASplitRowIsReadByPosition) {
    Reading reading;
    ReadText("1E0950690300\n:0300\n030000F7\n", &reading);
    ASSERT_EQ(reading.rowCount, 2);
    // "030000F7": positions 1-2 "30", 3-6 "000F", 7-10 "7".
    EXPECT_EQ(reading.rows[1].ArrayId, 0x30);
    EXPECT_EQ(reading.rows[1].RowNumber, 0x000F);
    EXPECT_EQ(reading.rows[1].Size, 7);
    // The token ends inside Size, so nothing is left for data or a checksum.
    EXPECT_EQ(reading.rows[1].RowChecksum, 0);
}

// Row i carries its own index as row number and, cut to 8 bits, as its one data byte, so a
// misplaced row can be recognized. Row 253 is :0000FD0001FD00. The checksum is a constant 00,
// which the reader accepts.
std::string ImageOfRows(int rows) {
    std::string text = "1E0950690300\n";
    for (int i = 0; i < rows; ++i) {
        char row[32];
        snprintf(row, sizeof row, ":00%04X0001%02X00\n", i, i & 0xFF);
        text += row;
    }
    return text;
}

// Images the row table cannot hold are refused rather than overrunning it.
TEST(ImageLimits, BeyondTheTableIsRefused) {
    // The longest token that is accepted. Its surplus digits lie behind the revision and are
    // ignored, so the image still reads as a header without rows.
    std::string longHeader = "1E0950690300" + std::string(IMAGE_TOKEN_MAX - 12, '0');
    std::string tooLongHeader = longHeader + "0";
    std::string pairs289 = ":0000000120" + std::string(289 * 2, 'A') + "00";
    std::string pairs288 = ":0000000120" + std::string(288 * 2, 'A') + "00";
    struct Case {
        const char *name;
        std::string text;
        uint8_t result;
        int32_t rowCount;
    };
    // rowCount tells how far the reader came. It is -1 without an accepted header. A row that is
    // one too many or too long a token is left out, so the 5000-character row gives 0, while a row
    // refused for its pairs or its Size is included and gives 1. Size 0121 is refused although
    // only one pair follows.
    const Case cases[] = {
        {"empty file", "", IMAGE_BEYOND_LIMITS, -1},
        {"white space only", " \n\r\n\t", IMAGE_BEYOND_LIMITS, -1},
        {"254 rows", ImageOfRows(254), IMAGE_READ_OK, 254},
        {"255 rows", ImageOfRows(255), IMAGE_BEYOND_LIMITS, 254},
        {"300 rows", ImageOfRows(300), IMAGE_BEYOND_LIMITS, 254},
        {"1023-character token", longHeader, IMAGE_READ_OK, 0},
        {"1024-character token", tooLongHeader, IMAGE_BEYOND_LIMITS, -1},
        {"row token of 5000 characters", "1E0950690300\n:" + std::string(4999, '1'),
         IMAGE_BEYOND_LIMITS, 0},
        {"Size 0120 with 288 pairs", "1E0950690300\n" + pairs288, IMAGE_READ_OK, 1},
        {"289 data pairs", "1E0950690300\n" + pairs289, IMAGE_BEYOND_LIMITS, 1},
        {"Size 0121", "1E0950690300\n:0000000121AA00", IMAGE_BEYOND_LIMITS, 1},
        {"Size FFFF", "1E0950690300\n:000000FFFFAA00", IMAGE_BEYOND_LIMITS, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        ReadText(c.text, &reading);
        EXPECT_EQ(reading.result, c.result);
        EXPECT_EQ(reading.rowCount, c.rowCount);
        // The table's last record is never reached: an image holds at most 254 rows.
        EXPECT_TRUE(AllZero(reinterpret_cast<const uint8_t *>(&reading.rows[IMAGE_MAX_ROWS]),
                            sizeof(ImageRow)));
    }
}

TEST(ImageLimits, NoTokenLeavesTheChipAsPreset) {
    Reading reading;
    // White space alone has no header token, so there is nothing to write an id or a revision
    // from.
    ReadText("\n\n", &reading);
    EXPECT_EQ(reading.result, IMAGE_BEYOND_LIMITS);
    EXPECT_EQ(reading.siliconId, 0xDEADBEEFu);
    EXPECT_EQ(reading.siliconRevision, 0x77);
}

TEST(ImageLimits, LastOf254RowsIsStored) {
    Reading reading;
    ReadText(ImageOfRows(254), &reading);
    ASSERT_EQ(reading.result, IMAGE_READ_OK);
    // Index 253 is the last place a row may take. The index also fits in a byte, so row number and
    // data must agree.
    EXPECT_EQ(reading.rows[253].RowNumber, 253);
    EXPECT_EQ(reading.rows[253].Data[0], 253);
}

// A stream that fails part way: the rows before the failure stand.
TEST(ImageRead, ReadErrorEndsTheImage) {
    // The text breaks off within the second row, before any white space has ended it.
    FILE *stream = flashtest::StreamFailingAfter("1E0950690300\n:0100050002AABB93\n:02", EIO);
    ASSERT_NE(stream, nullptr);
    Reading reading;
    memset(reading.rows, 0, sizeof reading.rows);
    uint8_t result = ReadImageStream(stream, reading.rows, &reading.siliconId,
                                     &reading.siliconRevision, &reading.rowCount);
    // The error flag belongs to the stream, so it has to be asked for before fclose. That this
    // works also shows that the reader leaves closing to its caller.
    EXPECT_TRUE(ferror(stream));
    fclose(stream);
    EXPECT_EQ(result, IMAGE_READ_OK);
    // The token cut by the failure counts, as the end of the file would cut it.
    EXPECT_EQ(reading.rowCount, 2);
    EXPECT_EQ(reading.rows[0].RowChecksum, 0x93);
    EXPECT_EQ(reading.rows[1].ArrayId, 2);
}

// A byte that no text holds makes the whole image unreadable, wherever it
// stands: a damaged download is refused before any row is erased. The
// white space of the C locale and printable ASCII stay allowed.
TEST(ImageRead, ABinaryByteMakesTheImageUnreadable) {
    const std::string row = ":0100050002AABB93";
    // Offsets count bytes from 0 over the whole image. The header and its newline take 13, so a
    // NUL after three characters of the row is at 16; the 17-character row ends before offset 30,
    // where DEL stands, and a NUL behind its newline is at 31. The last one follows a complete row
    // and still refuses the image. In the readable case with zz, 93 becomes a third data byte and
    // zz a checksum of 0.
    static const struct {
        const char *name;
        std::string text;
        bool readable;
        uint32_t offset;
        uint8_t byte;
    } cases[] = {
        {"NUL in a row",
         "1E0950690300\n" + row.substr(0, 3) + std::string(1, '\0') + row.substr(3) + "\n", false,
         16, 0x00},
        {"NUL at a row's start", "1E0950690300\n" + std::string(1, '\0') + row + "\n", false, 13,
         0x00},
        {"NUL between tokens", "1E0950690300\n" + row + "\n" + std::string(1, '\0'), false, 31, 0},
        {"DEL", "1E0950690300\n" + row + "\x7f\n", false, 30, 0x7F},
        {"a byte beyond ASCII", "1E0950690300\xff\n" + row + "\n", false, 12, 0xFF},
        {"escape", "\x1b[2J1E0950690300\n" + row + "\n", false, 0, 0x1B},
        {"tabs, CR LF, vertical tab and form feed", "1E0950690300\t\r\n\v\f" + row + " \r\n", true,
         0, 0},
        {"printable non-digits keep their meaning", "1E0950690300\n" + row + "zz\n", true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        ReadText(c.text, &reading);
        ImageReadDetail detail;
        // ReadText has already filled this table, so it is cleared before the second read of the
        // same content.
        memset(reading.rows, 0, sizeof reading.rows);
        ASSERT_TRUE(testproc::WriteFile("/var/tmp/binary.hex", c.text));
        uint8_t byPath = ReadImagePath("/var/tmp/binary.hex", reading.rows, &reading.siliconId,
                                       &reading.siliconRevision, &reading.rowCount, &detail);
        EXPECT_EQ(reading.result, c.readable ? IMAGE_READ_OK : IMAGE_BEYOND_LIMITS);
        EXPECT_EQ(byPath, reading.result) << "a stream and a path read alike";
        // The offset and the byte have a meaning only when a bad byte was found, so the readable
        // cases do not look at them.
        if (!c.readable) {
            EXPECT_EQ(detail.Limit, IMAGE_LIMIT_BAD_BYTE);
            EXPECT_EQ(detail.BadOffset, c.offset);
            EXPECT_EQ(detail.BadByte, c.byte);
        }
    }
}

TEST(ImageFile, MissingFileWritesNothing) {
    // The result is ignored because the file may well be absent already.
    unlink(IMAGE_FILE_PATH);
    Reading reading;
    memset(reading.rows, 0, sizeof reading.rows);
    EXPECT_EQ(ReadImageFile(reading.rows, &reading.siliconId, &reading.siliconRevision,
                            &reading.rowCount),
              IMAGE_CANNOT_OPEN);
    EXPECT_EQ(reading.siliconId, 0xDEADBEEFu);
    EXPECT_EQ(reading.siliconRevision, 0x77);
    EXPECT_EQ(reading.rowCount, 12345);
}

TEST(ImageFile, ReadsTheFixedPath) {
    // Writes the real fixed path, which other tests remove or replace, so they cannot run at the
    // same time.
    FILE *file = fopen(IMAGE_FILE_PATH, "w");
    ASSERT_NE(file, nullptr);
    fputs("2E1230690000\n:0100050002AABB93\n", file);
    fclose(file);
    Reading reading;
    memset(reading.rows, 0, sizeof reading.rows);
    EXPECT_EQ(ReadImageFile(reading.rows, &reading.siliconId, &reading.siliconRevision,
                            &reading.rowCount),
              IMAGE_READ_OK);
    EXPECT_EQ(reading.siliconId, 0x2E123069u);
    EXPECT_EQ(reading.siliconRevision, 0);
    EXPECT_EQ(reading.rowCount, 1);
    EXPECT_EQ(reading.rows[0].RowChecksum, 0x93);
    unlink(IMAGE_FILE_PATH);
}

// A file of exactly the size limit is read; one byte more is no image.
TEST(ImageRead, AFileOfExactlyTheSizeLimitIsRead) {
    const std::string rows = "1E0950690300\n:0100050002AABB93\n";
    for (size_t size : {IMAGE_FILE_MAX, IMAGE_FILE_MAX + 1}) {
        SCOPED_TRACE(size);
        // The filler is white space, which adds no token, so the image keeps its one row at either
        // length. One byte is held back for the final newline.
        std::string text = rows + std::string(size - rows.size() - 1, ' ') + "\n";
        ASSERT_EQ(text.size(), size);
        ASSERT_TRUE(testproc::WriteFile("/var/tmp/limit.hex", text));
        // Being static, the table keeps the rows of the first pass; the second pass checks only
        // the result and the limit.
        static ImageTable table;
        uint32_t siliconId = 0;
        uint8_t revision = 0;
        int32_t rowCount = 0;
        ImageReadDetail detail;
        uint8_t result =
            ReadImagePath("/var/tmp/limit.hex", table, &siliconId, &revision, &rowCount, &detail);
        if (size == IMAGE_FILE_MAX) {
            EXPECT_EQ(result, IMAGE_READ_OK);
            EXPECT_EQ(rowCount, 1);
            // Size is the length of the whole file, filler included, not of the part that holds
            // tokens.
            EXPECT_EQ(detail.Size, size);
        } else {
            EXPECT_EQ(result, IMAGE_BEYOND_LIMITS);
            EXPECT_EQ(detail.Limit, IMAGE_LIMIT_FILE_SIZE);
        }
    }
}

} // namespace

// Rows whose verification must fail are found before anything is sent: the
// checksum the chip reports for the Size bytes sent against the one the
// image implies.
TEST(ImageVerification, FirstRowThatCannotPass) {
    struct Case {
        const char *name;
        std::string rows; // row tokens after the header
        int32_t firstBad;
    };
    // firstBad is an index from 0, or -1 when every row can pass. Both bytes of the row number
    // count: for row 0100 with Size 1, FF + 01 + 00 + 01 leaves 01, the negated sum of its data
    // byte FF. Size decides how many bytes are summed, so with Size 1 only AA is sent, giving 56
    // against 93 + 01 + 05 + 01 = 9A. A lost digit moves Size to 002A and the data to AB and B9,
    // which no longer fit the checksum.
    const Case cases[] = {
        {"consistent rows", ":0100050002AABB93\n:000010000401020304E2\n", -1},
        {"no rows", "", -1},
        {"empty row", ":0000130000ED\n", -1},
        {"row number above 0xFF", ":0001000001FFFF\n", -1},
        {"wrong checksum", ":0100050002AABB94\n", 0},
        {"a data byte changed", ":0100050002AABB93\n:0100060002ABBB92\n", 1},
        {"Size above the data pairs", ":0000100120AABB00\n", 0},
        {"Size below the data pairs", ":0100050001AABB93\n", 0},
        {"a lost digit", ":010005002AABB93\n", 0},
        {"a bad row after a bad one", ":00000000007F\n:00000000007F\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading;
        ReadText("1E0950690300\n" + c.rows, &reading);
        // These rows are all readable, including the bad ones: a wrong checksum is found by
        // FirstUnverifiableRow, not by the reader.
        ASSERT_EQ(reading.result, IMAGE_READ_OK);
        EXPECT_EQ(FirstUnverifiableRow(reading.rows, reading.rowCount), c.firstBad);
    }
}

TEST(ImageVerification, ChecksumsOfTheSpecifiedRow) {
    Reading reading;
    ReadText("1E0950690300\n:0100050002AABB93\n", &reading);
    // The image's side: its checksum plus array, row number and Size, 93 + 01 + 05 + 02 = 9B.
    EXPECT_EQ(ExpectedRowChecksum(&reading.rows[0]), 0x9B);
    // The chip's side: AA + BB is 165, its low byte is 65, and negated that is 9B. The two values
    // are equal, so the row can pass.
    EXPECT_EQ(SentRowChecksum(&reading.rows[0]), 0x9B);
}
