// The header and row line parsers and HexToBytes over arbitrary text.
#include "bootloader.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Hands the same input to three parsers in turn and aborts when a result contradicts the input's
// length or the outputs; the decoded bytes themselves are not compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size > 0xFFFFFFFFu)
        return 0;
    const char *text = reinterpret_cast<const char *>(input);
    const uint32_t length = static_cast<uint32_t>(size);

    uint32_t siliconId = 0;
    uint8_t revision = 0;
    uint8_t checksumType = 0xA5;
    const int32_t header = ParseHeaderLine(length, text, &siliconId, &revision, &checksumType);
    if (header != RESULT_OK && header != RESULT_BAD_LENGTH)
        abort();
    if (header == RESULT_OK && (length % 2 != 0 || length < 10 || length > 2 * LINE_DECODE_BUFFER))
        abort();
    // Ten digits hold only the silicon ID and revision, so the parser must set the checksum type
    // itself; the 0xA5 start value exposes one left unwritten.
    if (header == RESULT_OK && length == 10 && checksumType != CHECKSUM_SUM)
        abort();

    // Exactly the row buffer, so that any write past it is caught.
    uint8_t *data = static_cast<uint8_t *>(malloc(ROW_DATA_MAX));
    uint8_t arrayId = 0;
    uint16_t rowNumber = 0;
    uint16_t rowSize = 0;
    uint8_t rowChecksum = 0;
    const int32_t row =
        ParseRowLine(length, text, &arrayId, &rowNumber, data, &rowSize, &rowChecksum);
    if (row != RESULT_OK && row != RESULT_BAD_LENGTH && row != RESULT_BAD_DATA &&
        row != RESULT_NOT_ROW_LINE)
        abort();
    // The 13 are the colon, 2 array, 4 row number, 4 size and 2 checksum digits, so two data bytes
    // take 17 characters. Testing the length first keeps text[0] from being read on empty input.
    if (row == RESULT_OK &&
        (rowSize > ROW_DATA_MAX || length != 2u * rowSize + 13u || text[0] != ':'))
        abort();
    free(data);

    // The decoder writes exactly half the length.
    const size_t half = size / 2;
    uint8_t *bytes = static_cast<uint8_t *>(malloc(half == 0 ? 1 : half));
    uint16_t count = 0xBEEF;
    const int32_t hex = HexToBytes(length, text, &count, bytes);
    // A refusal must leave count untouched at 0xBEEF. As count has 16 bits, success on 131072 or
    // more characters also aborts.
    if (hex == RESULT_OK ? count != half : (hex != RESULT_BAD_LENGTH || count != 0xBEEF))
        abort();
    free(bytes);
    return 0;
}
