// The history's one parser over arbitrary lines: what it takes is written
// again as printable ASCII within the line bound, and that line reads as
// the same entry and is written again as the very same bytes.
#include "records.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    // Exactly the line, so that any read past it is caught.
    char *line = static_cast<char *>(malloc(size == 0 ? 1 : size));
    memcpy(line, input, size);
    HistoryEntry entry;
    char texts[HISTORY_LINE_MAX];
    if (ParseHistoryLine(line, size, &entry, texts)) {
        if (size >= static_cast<size_t>(HISTORY_LINE_MAX) || entry.Address > 0x7F ||
            !BusNameIsValid(entry.Bus))
            abort();
        char again[HISTORY_LINE_MAX + 1];
        size_t length = FormatHistoryLine(&entry, again);
        if (length == 0 || length > size + 1 || again[length - 1] != '\n')
            abort();
        for (size_t i = 0; i + 1 < length; ++i) {
            if (again[i] < 0x20 || again[i] >= 0x7F)
                abort();
        }
        HistoryEntry reread;
        char rereadTexts[HISTORY_LINE_MAX];
        if (!ParseHistoryLine(again, length - 1, &reread, rereadTexts))
            abort();
        char third[HISTORY_LINE_MAX + 1];
        if (FormatHistoryLine(&reread, third) != length || memcmp(third, again, length) != 0)
            abort();
    }
    free(line);
    return 0;
}
