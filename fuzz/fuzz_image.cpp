// The image reader over arbitrary file content.
#include "image.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size == 0)
        return 0;
    FILE *stream = fmemopen(const_cast<uint8_t *>(input), size, "r");
    if (stream == nullptr)
        return 0;
    // Exactly one table, so that a write past it is caught.
    ImageRow *rows = static_cast<ImageRow *>(calloc(IMAGE_TABLE_ROWS, sizeof(ImageRow)));
    uint32_t siliconId = 0;
    uint8_t revision = 0;
    int32_t rowCount = -7;
    ImageReadDetail detail;
    const uint8_t result =
        ReadImageStreamDetail(stream, rows, &siliconId, &revision, &rowCount, &detail);
    fclose(stream);
    if (result == IMAGE_READ_OK) {
        if (rowCount < 0 || rowCount > IMAGE_MAX_ROWS || detail.Limit != IMAGE_LIMIT_NONE)
            abort();
        for (int32_t i = 0; i < rowCount; ++i)
            if (rows[i].Size > IMAGE_ROW_DATA_MAX || detail.DataPairs[i] > IMAGE_ROW_DATA_MAX)
                abort();
    } else if (result == IMAGE_BEYOND_LIMITS) {
        // The limit names a token that was read: a row limit the last row.
        bool known = detail.Limit != IMAGE_LIMIT_NONE &&
                     (detail.Limit <= IMAGE_LIMIT_ROW_DATA || detail.Limit == IMAGE_LIMIT_BAD_BYTE);
        if (!known || detail.Token < 0 || detail.Token > IMAGE_MAX_ROWS + 1)
            abort();
        // A byte that is no text: the input's own, at the offset given.
        if (detail.Limit == IMAGE_LIMIT_BAD_BYTE) {
            uint8_t bad = detail.BadByte;
            bool text = (bad >= 0x20 && bad < 0x7F) || (bad >= '\t' && bad <= '\r');
            if (detail.BadOffset >= size || input[detail.BadOffset] != bad || text)
                abort();
        }
        if ((detail.Limit == IMAGE_LIMIT_ROW_SIZE || detail.Limit == IMAGE_LIMIT_ROW_DATA) &&
            (detail.Token < 1 || detail.Token != rowCount))
            abort();
    } else {
        abort();
    }
    free(rows);
    return 0;
}
