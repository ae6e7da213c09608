// bpimage, the image generator: header, row layout, row checksums, spread
// over arrays, and the same bytes for the same seed.
#include "process.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// TOLV_SIM_INSTALL_DIR has to be a string literal, because it is joined at compile time to the
// literals on either side of it.
std::string Tool() {
    return testproc::StageDir() + "/" TOLV_SIM_INSTALL_DIR "/bpimage";
}

testproc::Result Generate(const std::vector<std::string> &options) {
    std::vector<std::string> argv = {Tool()};
    argv.insert(argv.end(), options.begin(), options.end());
    return testproc::Run(argv);
}

// The newline that ends the text adds no empty line: "a\nb\n" gives two lines. An empty line in
// the middle is kept, so it would show up in the line counts checked below.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A row token taken apart independently of the tool.
struct Row {
    // The -1 defaults match no expected array, row or size, so a token that cannot be taken apart
    // fails the comparisons in the test.
    int array = -1;
    int row = -1;
    int size = -1;
    unsigned sum = 0; // of every byte, checksum included
    bool upper_hex = true;
};

Row TakeApart(const std::string &token) {
    Row row;
    // One colon and two digits per byte make the length of a whole token odd.
    if (token.empty() || token[0] != ':' || token.size() % 2 != 1)
        return row;
    std::vector<unsigned> bytes;
    for (size_t i = 1; i + 1 < token.size(); i += 2) {
        std::string pair = token.substr(i, 2);
        // Lower-case digits only clear the flag. They are still decoded, so the numeric fields get
        // compared as well.
        if (pair.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            row.upper_hex = false;
        bytes.push_back(static_cast<unsigned>(std::stoul(pair, nullptr, 16)));
    }
    // The shortest row has no data: one byte for the array, two for the row number, two for the
    // size and one for the checksum.
    if (bytes.size() < 6)
        return row;
    row.array = static_cast<int>(bytes[0]);
    // Both 16-bit fields hold the high byte first: 00 10 is row 0x10, and 01 20 is size 288.
    row.row = static_cast<int>(bytes[1] << 8 | bytes[2]);
    row.size = static_cast<int>(bytes[3] << 8 | bytes[4]);
    // A right checksum brings this total to a multiple of 256. The bytes 00 00 05 00 02 AA BB 94,
    // for example, add up to 512.
    for (unsigned byte : bytes)
        row.sum += byte;
    // The size field counts data bytes alone, so the token must hold six more. A mismatch is
    // reported as size -1, while array and row stay readable.
    if (bytes.size() != static_cast<size_t>(row.size) + 6)
        row.size = -1;
    return row;
}

TEST(Bpimage, WritesHeaderAndRowsWithRightChecksums) {
    struct Expected {
        int array;
        int row;
    };
    struct Case {
        const char *name;
        std::vector<std::string> options;
        const char *header;
        int size;
        std::vector<Expected> rows;
        int bad_row; // index of the row whose checksum is meant to be wrong, -1 for none
    };
    // With two arrays, five rows split into three and two, and the row numbers start again at 0x10
    // in the second array.
    const Case cases[] = {
        {"defaults: the model's chip, four full rows",
         {},
         "1E0950690300",
         288,
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}},
         -1},
        {"rows spread over two arrays",
         {"--rows", "5", "--arrays", "2", "--size", "3", "--first-row", "0x10", "--silicon-id",
          "0x2E123069", "--revision", "0"},
         "2E1230690000",
         3,
         {{0, 0x10}, {0, 0x11}, {0, 0x12}, {1, 0x10}, {1, 0x11}},
         -1},
        {"empty rows, one per array",
         {"--rows", "4", "--arrays", "4", "--size", "0"},
         "1E0950690300",
         0,
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
         -1},
        {"one wrong checksum",
         {"--rows", "3", "--size", "53", "--bad-checksum", "1"},
         "1E0950690300",
         53,
         {{0, 0}, {0, 1}, {0, 2}},
         1},
        {"header only", {"--rows", "0"}, "1E0950690300", 0, {}, -1},
    };
    for (const Case &c : cases) {
        testproc::Result result = Generate(c.options);
        ASSERT_EQ(result.exit_status, 0) << c.name << ": " << result.err;
        std::vector<std::string> lines = Lines(result.out);
        ASSERT_EQ(lines.size(), c.rows.size() + 1) << c.name;
        EXPECT_EQ(lines[0], c.header) << c.name;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const std::string &token = lines[i + 1];
            // The colon and the six bytes around the data take 13 characters, and each data byte
            // two more: 589 for 288 bytes, 13 for an empty row.
            EXPECT_EQ(token.size(), static_cast<size_t>(2 * c.size + 13)) << c.name << " row " << i;
            Row row = TakeApart(token);
            EXPECT_TRUE(row.upper_hex) << c.name << " row " << i;
            EXPECT_EQ(row.array, c.rows[i].array) << c.name << " row " << i;
            EXPECT_EQ(row.row, c.rows[i].row) << c.name << " row " << i;
            EXPECT_EQ(row.size, c.size) << c.name << " row " << i;
            // The deliberately wrong checksum is one too high, which leaves a remainder of 1. A
            // bad_row of -1 matches no index, so every row must then add up to 0.
            EXPECT_EQ(row.sum % 256, static_cast<int>(i) == c.bad_row ? 1u : 0u)
                << c.name << " row " << i;
        }
    }
}

TEST(Bpimage, SameSeedSameImage) {
    testproc::Result first = Generate({"--rows", "3", "--seed", "7"});
    testproc::Result again = Generate({"--rows", "3", "--seed", "7"});
    testproc::Result other = Generate({"--rows", "3", "--seed", "8"});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, again.out);
    EXPECT_NE(first.out, other.out);
    std::vector<std::string> rows = Lines(first.out);
    ASSERT_EQ(rows.size(), 4u);
    // Only the data is compared, since the row numbers would make whole lines differ anyway. It
    // starts after the colon and ten digits of array, row and size, and 288 bytes take 576 digits.
    EXPECT_NE(rows[1].substr(11, 576), rows[2].substr(11, 576)) << "rows differ from each other";
}

TEST(Bpimage, RefusesBadOptions) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        const char *message;
    };
    // The numeric cases sit just past a limit: 0x10000 is the first size that needs more than 16
    // bits, and two rows from 0xFFFF would end at 0x10000.
    const Case cases[] = {
        {"no arrays", {"--arrays", "0"}, "bpimage: --arrays must be at least 1\n"},
        {"size beyond the field",
         {"--size", "0x10000"},
         "bpimage: bad value for --size: 0x10000\n"},
        {"row numbers beyond 16 bits",
         {"--rows", "2", "--first-row", "0xFFFF"},
         "bpimage: row numbers would exceed 0xFFFF\n"},
        {"unknown option", {"--colour", "red"}, "bpimage: unknown option --colour\n"},
        {"missing value", {"--rows"}, "bpimage: missing value after --rows\n"},
        {"negative number", {"--seed", "-1"}, "bpimage: bad value for --seed: -1\n"},
    };
    for (const Case &c : cases) {
        testproc::Result result = Generate(c.options);
        EXPECT_EQ(result.exit_status, 2) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test and more text may follow the message.
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << c.name << ": " << result.err;
    }
}

} // namespace
