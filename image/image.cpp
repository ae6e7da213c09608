// Reader of the text image: a header token, then one token per flash row.
#include "image.h"
#include "records.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int32_t TOKEN_BUFFER_SIZE = IMAGE_TOKEN_MAX + 1;

enum TokenResult { TOKEN_READ, TOKEN_NONE, TOKEN_TOO_LONG, TOKEN_BAD_BYTE };

// Where the characters come from: a stream, or the bytes of a file read
// whole into memory.
struct ImageSource {
    FILE *stream;
    const uint8_t *bytes;
    size_t length;
    size_t at; // characters taken so far, from either
};

int NextCharacter(ImageSource *source) {
    if (source->stream != nullptr) {
        int c = getc(source->stream);
        source->at += c != EOF ? 1 : 0;
        return c;
    }
    return source->at < source->length ? source->bytes[source->at++] : EOF;
}

// Printable ASCII and the white space of the C locale (blank, tab, line
// ends, vertical tab, form feed): everything a text image is made of.
bool TextCharacter(int c) {
    return (c >= 0x20 && c < 0x7F) || (c >= '\t' && c <= '\r');
}

// Reads the next white-space separated token into token (cleared first),
// never more than IMAGE_TOKEN_MAX characters. A read error ends the input
// as the end of the file does.
TokenResult ReadToken(ImageSource *source, char token[TOKEN_BUFFER_SIZE], int *badByte) {
    memset(token, 0, TOKEN_BUFFER_SIZE);
    int c = NextCharacter(source);
    while (c != EOF && TextCharacter(c) && isspace(c))
        c = NextCharacter(source);
    if (c == EOF)
        return TOKEN_NONE;
    int32_t length = 0;
    while (c != EOF && !isspace(c)) {
        if (!TextCharacter(c)) {
            *badByte = c;
            return TOKEN_BAD_BYTE;
        }
        if (length == IMAGE_TOKEN_MAX)
            return TOKEN_TOO_LONG;
        token[length++] = static_cast<char>(c);
        c = NextCharacter(source);
    }
    return TOKEN_READ;
}

// The file as read, for the one reading of a path: what is hashed is what
// is parsed, and what a signature covers.
uint8_t imageBytes[IMAGE_FILE_MAX + 1];

// Values of the characters as hexadecimal digits, NOT_A_DIGIT for every
// other: a look-up per character instead of a C library call per group,
// whose cost was a large share of a whole update's.
constexpr uint8_t NOT_A_DIGIT = 0xFF;

struct DigitTable {
    uint8_t value[256];
};

constexpr DigitTable MakeDigitTable() {
    DigitTable table{};
    for (uint32_t c = 0; c < 256; ++c)
        table.value[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
                         : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                         : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
                                                : NOT_A_DIGIT;
    return table;
}

constexpr DigitTable kDigits = MakeDigitTable();

uint8_t DigitValue(unsigned char c) {
    return kDigits.value[c];
}

// The digit group of up to `digits` characters at `position`, as far as the
// token has them, converted on its own as strtoul does with base 16: an
// optional sign, an optional 0x or 0X, then digits up to the first
// character that is none (no digit at all gives 0), negated modulo 2^32
// after a minus. Tokens hold no white space, so none is skipped. The group
// has at most 8 characters, so the value never overflows 32 bits.
uint32_t DigitGroup(const char *token, size_t tokenLength, size_t position, size_t digits) {
    if (position >= tokenLength)
        return 0;
    const unsigned char *at = reinterpret_cast<const unsigned char *>(token) + position;
    const unsigned char *end =
        at + (tokenLength - position < digits ? tokenLength - position : digits);
    bool negative = false;
    if (at < end && (*at == '+' || *at == '-')) {
        negative = *at == '-';
        ++at;
    }
    if (end - at >= 2 && at[0] == '0' && (at[1] == 'x' || at[1] == 'X'))
        at += 2;
    uint32_t value = 0;
    for (; at < end && DigitValue(*at) != NOT_A_DIGIT; ++at)
        value = (value << 4) | DigitValue(*at);
    return negative ? 0u - value : value;
}

// A data pair, whose two characters the token has: nearly always two
// digits, which need none of a group's rules.
uint8_t DataPair(const char *token, size_t tokenLength, size_t position) {
    uint8_t high = DigitValue(static_cast<unsigned char>(token[position]));
    uint8_t low = DigitValue(static_cast<unsigned char>(token[position + 1]));
    if ((high | low) < 16)
        return static_cast<uint8_t>(high << 4 | low);
    return static_cast<uint8_t>(DigitGroup(token, tokenLength, position, 2));
}

// Fills one row record from a row token and counts its data pairs. Returns
// IMAGE_LIMIT_NONE, or the limit of the record that the row goes beyond.
uint8_t ReadRow(const char *token, ImageRow *row, uint16_t *dataPairs) {
    size_t length = strnlen(token, TOKEN_BUFFER_SIZE);
    // Position 0 holds the colon, which is not examined.
    row->ArrayId = static_cast<uint8_t>(DigitGroup(token, length, 1, 2));
    row->RowNumber = static_cast<uint16_t>(DigitGroup(token, length, 3, 4));
    row->Size = static_cast<uint16_t>(DigitGroup(token, length, 7, 4));
    if (row->Size > IMAGE_ROW_DATA_MAX)
        return IMAGE_LIMIT_ROW_SIZE;
    // The last pair of the token is the row checksum; every pair before it,
    // from position 11 on, is data.
    size_t position = 11;
    uint16_t count = 0;
    while (length > position + 2) {
        if (count == IMAGE_ROW_DATA_MAX)
            return IMAGE_LIMIT_ROW_DATA;
        row->Data[count++] = DataPair(token, length, position);
        position += 2;
    }
    row->RowChecksum = static_cast<uint8_t>(DigitGroup(token, length, position, 2));
    *dataPairs = count;
    return IMAGE_LIMIT_NONE;
}

// The token rules over a source; detail was cleared by the caller.
uint8_t ReadImageSource(ImageSource *source, ImageRow *rows, uint32_t *siliconId,
                        uint8_t *siliconRevision, int32_t *rowCount, ImageReadDetail *detail) {
    char token[TOKEN_BUFFER_SIZE];
    int32_t tokens = 0;
    for (;;) {
        int badByte = 0;
        TokenResult read = ReadToken(source, token, &badByte);
        if (read == TOKEN_NONE)
            break;
        if (read == TOKEN_BAD_BYTE) {
            // A damaged download: refused whole, before any row is erased.
            detail->Limit = IMAGE_LIMIT_BAD_BYTE;
            detail->Token = tokens;
            detail->BadByte = static_cast<uint8_t>(badByte);
            detail->BadOffset = static_cast<uint32_t>(source->at - 1);
            break;
        }
        if (read == TOKEN_TOO_LONG) {
            detail->Limit = IMAGE_LIMIT_LONG_TOKEN;
            detail->Token = tokens;
            break;
        }
        if (tokens == 0) {
            size_t length = strnlen(token, TOKEN_BUFFER_SIZE);
            *siliconId = DigitGroup(token, length, 0, 8);
            *siliconRevision = static_cast<uint8_t>(DigitGroup(token, length, 8, 2));
        } else {
            if (tokens > IMAGE_MAX_ROWS) {
                detail->Limit = IMAGE_LIMIT_TOO_MANY_ROWS;
                detail->Token = tokens;
                break;
            }
            detail->Limit = ReadRow(token, &rows[tokens - 1], &detail->DataPairs[tokens - 1]);
            if (detail->Limit != IMAGE_LIMIT_NONE) {
                // The row counts: the table holds what was read of it.
                detail->Token = tokens++;
                break;
            }
        }
        ++tokens;
    }
    if (source->stream != nullptr && ferror(source->stream))
        detail->ReadError = errno != 0 ? errno : EIO;
    *rowCount = tokens - 1;
    // An image without even a header names no chip and no rows.
    if (tokens == 0 && detail->Limit == IMAGE_LIMIT_NONE)
        detail->Limit = IMAGE_LIMIT_NO_TOKEN;
    return detail->Limit == IMAGE_LIMIT_NONE ? IMAGE_READ_OK : IMAGE_BEYOND_LIMITS;
}

} // namespace

uint8_t ReadImageStreamDetail(FILE *stream, ImageRow *rows, uint32_t *siliconId,
                              uint8_t *siliconRevision, int32_t *rowCount,
                              ImageReadDetail *detail) {
    memset(detail, 0, sizeof *detail);
    ImageSource source = {stream, nullptr, 0, 0};
    return ReadImageSource(&source, rows, siliconId, siliconRevision, rowCount, detail);
}

uint8_t ReadImageStream(FILE *stream, ImageRow *rows, uint32_t *siliconId, uint8_t *siliconRevision,
                        int32_t *rowCount) {
    ImageReadDetail detail;
    return ReadImageStreamDetail(stream, rows, siliconId, siliconRevision, rowCount, &detail);
}

uint8_t ReadImagePath(const char *path, ImageRow *rows, uint32_t *siliconId,
                      uint8_t *siliconRevision, int32_t *rowCount, ImageReadDetail *detail) {
    memset(detail, 0, sizeof *detail);
    int fd = OpenImageFile(path);
    if (fd < 0) {
        detail->OpenError = errno;
        return IMAGE_CANNOT_OPEN;
    }
    // Read once, whole: a file still growing is taken as it stood, and one
    // larger than any image the limits allow is not parsed at all.
    size_t length = ReadAllFrom(fd, imageBytes, sizeof imageBytes, &detail->ReadError);
    close(fd);
    detail->Size = static_cast<uint32_t>(length);
    if (length > IMAGE_FILE_MAX) {
        detail->Limit = IMAGE_LIMIT_FILE_SIZE;
        return IMAGE_BEYOND_LIMITS;
    }
    Sha256 hash;
    Sha256Start(&hash);
    Sha256Add(&hash, imageBytes, length);
    Sha256Finish(&hash, detail->Digest);
    detail->Bytes = imageBytes;
    ImageSource source = {nullptr, imageBytes, length, 0};
    return ReadImageSource(&source, rows, siliconId, siliconRevision, rowCount, detail);
}

uint8_t ReadImageFile(ImageRow *rows, uint32_t *siliconId, uint8_t *siliconRevision,
                      int32_t *rowCount) {
    ImageReadDetail detail;
    return ReadImagePath(IMAGE_FILE_PATH, rows, siliconId, siliconRevision, rowCount, &detail);
}

uint8_t ExpectedRowChecksum(const ImageRow *row) {
    return ExpectedRowChecksum(row->ArrayId, row->RowNumber, row->Size, row->RowChecksum);
}

uint8_t SentRowChecksum(const ImageRow *row) {
    uint8_t sum = 0;
    for (uint16_t i = 0; i < row->Size && i < IMAGE_ROW_DATA_MAX; ++i)
        sum = static_cast<uint8_t>(sum + row->Data[i]);
    return static_cast<uint8_t>(0x100 - sum);
}

int32_t FirstUnverifiableRow(const ImageRow *rows, int32_t rowCount) {
    for (int32_t i = 0; i < rowCount && i < IMAGE_MAX_ROWS; ++i) {
        if (ExpectedRowChecksum(&rows[i]) != SentRowChecksum(&rows[i]))
            return i;
    }
    return -1;
}

uint8_t NeededRowChecksum(const ImageRow *row) {
    return static_cast<uint8_t>(row->RowChecksum + SentRowChecksum(row) - ExpectedRowChecksum(row));
}
