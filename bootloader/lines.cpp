// Text image lines: strict parsers for the header and row lines, and the
// bootload driven by them.
#include "bootloader.h"

#include <string.h>

namespace {

constexpr uint32_t HEADER_MIN_BYTES = 5;   // silicon id and revision
constexpr uint32_t HEADER_TYPE_BYTE = 5;   // optional checksum type
constexpr uint32_t ROW_LINE_MIN_CHARS = 7; // ':' and three bytes
constexpr uint32_t ROW_FIXED_BYTES = 6;    // array id, row, size, checksum
constexpr uint32_t ROW_DATA_OFFSET = 5;

uint32_t LineLength(const char *line) {
    return line == nullptr ? 0 : strlen(line);
}

} // namespace

uint8_t HexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9')
        return static_cast<uint8_t>(digit - '0');
    if (digit >= 'a' && digit <= 'f')
        return static_cast<uint8_t>(digit - 'a' + 10);
    if (digit >= 'A' && digit <= 'F')
        return static_cast<uint8_t>(digit - 'A' + 10);
    return 0;
}

int32_t HexToBytes(uint32_t length, const char *text, uint16_t *count, uint8_t *bytes) {
    // A byte count that the 16-bit count cannot hold is refused like an odd
    // one, rather than reported short.
    if (length % 2 != 0 || length / 2 > 0xFFFFu)
        return RESULT_BAD_LENGTH;
    const uint32_t n = length / 2;
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>((HexDigitValue(text[2 * i]) << 4) |
                                        HexDigitValue(text[2 * i + 1]));
    *count = static_cast<uint16_t>(n);
    return RESULT_OK;
}

int32_t ParseHeaderLine(uint32_t length, const char *text, uint32_t *siliconId,
                        uint8_t *siliconRevision, uint8_t *checksumType) {
    if (length % 2 != 0 || length / 2 > LINE_DECODE_BUFFER)
        return RESULT_BAD_LENGTH;
    uint8_t bytes[LINE_DECODE_BUFFER];
    uint16_t count = 0;
    const int32_t r = HexToBytes(length, text, &count, bytes);
    if (r != RESULT_OK)
        return r;
    if (count < HEADER_MIN_BYTES)
        return RESULT_BAD_LENGTH;
    // A header without the type byte selects the summation, the type every
    // image without one was built for.
    *checksumType =
        count > HEADER_TYPE_BYTE ? bytes[HEADER_TYPE_BYTE] : static_cast<uint8_t>(CHECKSUM_SUM);
    *siliconId = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                 (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    *siliconRevision = bytes[4];
    return RESULT_OK;
}

int32_t ParseRowLine(uint32_t length, const char *text, uint8_t *arrayId, uint16_t *rowNumber,
                     uint8_t *data, uint16_t *size, uint8_t *rowChecksum) {
    if (length < ROW_LINE_MIN_CHARS)
        return RESULT_BAD_LENGTH;
    if (text[0] != ':')
        return RESULT_NOT_ROW_LINE;
    const uint32_t digits = length - 1;
    if (digits % 2 != 0 || digits / 2 > LINE_DECODE_BUFFER)
        return RESULT_BAD_LENGTH;
    uint8_t bytes[LINE_DECODE_BUFFER];
    uint16_t count = 0;
    const int32_t r = HexToBytes(digits, text + 1, &count, bytes);
    if (r != RESULT_OK)
        return r;
    if (count < ROW_FIXED_BYTES)
        return RESULT_BAD_DATA;
    const uint16_t rowSize = static_cast<uint16_t>((bytes[3] << 8) | bytes[4]);
    // The caller's buffer holds the largest row of the image format.
    if (rowSize > ROW_DATA_MAX || count != rowSize + ROW_FIXED_BYTES)
        return RESULT_BAD_DATA;
    memcpy(data, bytes + ROW_DATA_OFFSET, rowSize);
    *arrayId = bytes[0];
    *rowNumber = static_cast<uint16_t>((bytes[1] << 8) | bytes[2]);
    *size = rowSize;
    *rowChecksum = bytes[count - 1];
    return RESULT_OK;
}

int32_t RunLineImage(const char *const *lines, uint32_t lineCount) {
    // Without lines there is no header: refused as an empty one would be.
    if (lines == nullptr || lineCount == 0)
        return RESULT_BAD_LENGTH;
    uint32_t siliconId = 0;
    uint8_t siliconRevision = 0;
    uint8_t checksumType = 0;
    int32_t result = ParseHeaderLine(LineLength(lines[0]), lines[0] == nullptr ? "" : lines[0],
                                     &siliconId, &siliconRevision, &checksumType);
    if (result != RESULT_OK)
        return result;
    SelectChecksum(checksumType);

    uint32_t version = 0;
    result = StartBootload(&ProcessLink, siliconId, siliconRevision, &version);
    for (uint32_t i = 1; result == RESULT_OK && i < lineCount; ++i) {
        uint8_t data[ROW_DATA_MAX];
        uint8_t arrayId = 0;
        uint16_t rowNumber = 0;
        uint16_t size = 0;
        uint8_t rowChecksum = 0;
        result = ParseRowLine(LineLength(lines[i]), lines[i] == nullptr ? "" : lines[i], &arrayId,
                              &rowNumber, data, &size, &rowChecksum);
        if (result == RESULT_OK)
            result = FlashRow(arrayId, rowNumber, data, size);
        if (result == RESULT_OK)
            result = CompareRowChecksum(arrayId, rowNumber,
                                        ExpectedRowChecksum(arrayId, rowNumber, size, rowChecksum));
    }
    // Rows that verified say nothing of rows the lines lack: only the
    // bootloader can tell that the application it would start is whole.
    if (result == RESULT_OK)
        result = VerifyAppChecksum();
    // Every attempt that reached StartBootload is ended; the first failure
    // is what the caller hears.
    EndBootload();
    return result;
}
