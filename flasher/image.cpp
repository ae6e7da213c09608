// Reader of the text image: a header token, then one token per flash row.
#include "flasher.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr int32_t TOKEN_BUFFER_SIZE = IMAGE_TOKEN_MAX + 1;
constexpr int32_t GROUP_MAX_DIGITS = 8;

enum TokenResult { TOKEN_READ, TOKEN_NONE, TOKEN_TOO_LONG };

// Reads the next white-space separated token into token (cleared first),
// never more than IMAGE_TOKEN_MAX characters. A read error ends the input
// as the end of the file does.
TokenResult ReadToken(FILE *stream, char token[TOKEN_BUFFER_SIZE]) {
    memset(token, 0, TOKEN_BUFFER_SIZE);
    int c = getc(stream);
    while (c != EOF && isspace(c))
        c = getc(stream);
    if (c == EOF)
        return TOKEN_NONE;
    int32_t length = 0;
    while (c != EOF && !isspace(c)) {
        if (length == IMAGE_TOKEN_MAX)
            return TOKEN_TOO_LONG;
        token[length++] = static_cast<char>(c);
        c = getc(stream);
    }
    return TOKEN_READ;
}

// The digit group of up to `digits` characters at `position`, as far as the
// token has them, converted on its own as strtol does with base 16. The
// unsigned conversion keeps all 32 bits of an 8-digit group also where long
// is 32 bits wide.
uint32_t DigitGroup(const char *token, size_t tokenLength, size_t position, size_t digits) {
    char scratch[GROUP_MAX_DIGITS + 1] = {};
    if (position < tokenLength) {
        size_t available = tokenLength - position;
        memcpy(scratch, token + position, available < digits ? available : digits);
    }
    return static_cast<uint32_t>(strtoul(scratch, nullptr, 16));
}

// Fills one row record from a row token. False when the row does not fit
// the record: more data pairs or a larger Size than a row holds.
bool ReadRow(const char *token, ImageRow *row) {
    size_t length = strnlen(token, TOKEN_BUFFER_SIZE);
    // Position 0 holds the colon, which is not examined.
    row->ArrayId = static_cast<uint8_t>(DigitGroup(token, length, 1, 2));
    row->RowNumber = static_cast<uint16_t>(DigitGroup(token, length, 3, 4));
    row->Size = static_cast<uint16_t>(DigitGroup(token, length, 7, 4));
    if (row->Size > IMAGE_ROW_DATA_MAX)
        return false;
    // The last pair of the token is the row checksum; every pair before it,
    // from position 11 on, is data.
    size_t position = 11;
    uint16_t count = 0;
    while (length > position + 2) {
        if (count == IMAGE_ROW_DATA_MAX)
            return false;
        row->Data[count++] = static_cast<uint8_t>(DigitGroup(token, length, position, 2));
        position += 2;
    }
    row->RowChecksum = static_cast<uint8_t>(DigitGroup(token, length, position, 2));
    return true;
}

} // namespace

uint8_t ReadImageStream(FILE *stream, ImageRow *rows, uint32_t *siliconId, uint8_t *siliconRevision,
                        int32_t *rowCount) {
    char token[TOKEN_BUFFER_SIZE];
    int32_t tokens = 0;
    uint8_t result = IMAGE_READ_OK;
    for (;;) {
        TokenResult read = ReadToken(stream, token);
        if (read == TOKEN_NONE)
            break;
        if (read == TOKEN_TOO_LONG) {
            result = IMAGE_BEYOND_LIMITS;
            break;
        }
        if (tokens == 0) {
            size_t length = strnlen(token, TOKEN_BUFFER_SIZE);
            *siliconId = DigitGroup(token, length, 0, 8);
            *siliconRevision = static_cast<uint8_t>(DigitGroup(token, length, 8, 2));
        } else {
            if (tokens > IMAGE_MAX_ROWS) {
                result = IMAGE_BEYOND_LIMITS;
                break;
            }
            if (!ReadRow(token, &rows[tokens - 1])) {
                ++tokens;
                result = IMAGE_BEYOND_LIMITS;
                break;
            }
        }
        ++tokens;
    }
    *rowCount = tokens - 1;
    // An image without even a header names no chip and no rows.
    if (tokens == 0)
        result = IMAGE_BEYOND_LIMITS;
    return result;
}

uint8_t ReadImageFile(ImageRow *rows, uint32_t *siliconId, uint8_t *siliconRevision,
                      int32_t *rowCount) {
    FILE *stream = fopen(IMAGE_FILE_PATH, "r");
    if (stream == nullptr)
        return IMAGE_CANNOT_OPEN;
    uint8_t result = ReadImageStream(stream, rows, siliconId, siliconRevision, rowCount);
    fclose(stream);
    return result;
}

uint8_t ExpectedRowChecksum(const ImageRow *row) {
    return static_cast<uint8_t>(row->RowChecksum + row->ArrayId + row->RowNumber + row->Size +
                                (row->RowNumber >> 8) + (row->Size >> 8));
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
