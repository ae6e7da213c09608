// The one JSON string escaper: what each mode makes of every kind of byte,
// a share that cuts before an escape and never through it, a buffer too
// small, and the stream form, which writes what the buffer form writes.
#include "records.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(JsonString, EveryByteAsEachModeWritesIt) {
    const std::string odd =
        std::string("a\"b\\c") + '\x01' + '\x1f' + " ~" + '\x7f' + '\x80' + '\xff' + "\n\r\tz";
    struct {
        const char *name;
        const char *text;
        size_t share;
        unsigned mode;
        std::string expected;
    } const cases[] = {
        {"plain text", "success", 0, 0, "\"success\""},
        {"no text", nullptr, 0, 0, "\"\""},
        {"every kind of byte, as Latin-1", odd.c_str(), 0, 0,
         "\"a\\\"b\\\\c\\u0001\\u001f ~\\u007f\\u0080\\u00ff\\u000a\\u000d\\u0009z\""},
        {"every kind of byte, in ASCII", odd.c_str(), 0, JSON_STRING_ASCII,
         "\"a\\\"b\\\\c\\u0001\\u001f ~???\\u000a\\u000d\\u0009z\""},
        {"a share that ends in plain text", "abcdef", 4, 0, "\"abcd\""},
        {"a share that would end in an escape", "ab\"cd", 3, 0, "\"ab\""},
        {"a share that holds the escape", "ab\"cd", 4, 0, "\"ab\\\"\""},
        {"a share that would end in a \\u escape", "a\x01", 6, 0, "\"a\""},
        {"a share wider than the text", "abc", 40, JSON_STRING_ASCII, "\"abc\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[128];
        size_t length = FormatJsonString(out, sizeof out, c.text, c.share, c.mode);
        EXPECT_EQ(length, c.expected.size());
        EXPECT_EQ(std::string(out), c.expected);
        if (c.share != 0 || c.mode != 0)
            continue;
        FILE *stream = tmpfile();
        ASSERT_NE(stream, nullptr);
        PrintJsonString(stream, c.text);
        std::string printed(static_cast<size_t>(ftell(stream)), '\0');
        rewind(stream);
        ASSERT_EQ(fread(printed.data(), 1, printed.size(), stream), printed.size());
        fclose(stream);
        EXPECT_EQ(printed, c.expected);
    }
}

// Into too small a buffer: cut to fit with its NUL, and the length of the
// whole string returned, so the caller sees it was cut.
TEST(JsonString, ABufferTooSmallIsFilledAndTheWholeLengthReturned) {
    for (size_t size : {static_cast<size_t>(1), static_cast<size_t>(2), static_cast<size_t>(5)}) {
        SCOPED_TRACE(size);
        char out[8];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(FormatJsonString(out, size, "a\"b", 0, 0), 6u);
        EXPECT_EQ(std::string(out), std::string("\"a\\\"b\"").substr(0, size - 1));
        EXPECT_EQ(out[size], 'x') << "nothing written past the buffer";
    }
}

} // namespace
