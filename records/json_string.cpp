// The one JSON string escaper of the programs: tolvane's events, the
// history's lines and every tool's output write their texts through it.
#include "records.h"

#include <stdio.h>
#include <string.h>

namespace {

// One byte of a text as it stands in a JSON string: its length.
size_t EscapeByte(unsigned char c, unsigned mode, char piece[8]) {
    if (c == '"' || c == '\\') {
        piece[0] = '\\';
        piece[1] = static_cast<char>(c);
        return 2;
    }
    if (c >= 0x7F && (mode & JSON_STRING_ASCII) != 0) {
        piece[0] = '?';
        return 1;
    }
    if (c < 0x20 || c >= 0x7F)
        return static_cast<size_t>(snprintf(piece, 8, "\\u%04x", c));
    piece[0] = static_cast<char>(c);
    return 1;
}

} // namespace

size_t FormatJsonString(char *out, size_t size, const char *text, size_t share, unsigned mode) {
    size_t length = 0;
    auto put = [&](const char *bytes, size_t count) {
        for (size_t i = 0; i < count; ++i, ++length) {
            if (length + 1 < size)
                out[length] = bytes[i];
        }
    };
    put("\"", 1);
    size_t used = 0;
    for (const char *at = text; at != nullptr && *at != '\0'; ++at) {
        char piece[8];
        size_t pieceLength = EscapeByte(static_cast<unsigned char>(*at), mode, piece);
        if (share != 0 && used + pieceLength > share)
            break; // cut before an escape, never through it
        put(piece, pieceLength);
        used += pieceLength;
    }
    put("\"", 1);
    if (size > 0)
        out[length < size ? length : size - 1] = '\0';
    return length;
}

void PrintJsonString(FILE *stream, const char *text) {
    putc('"', stream);
    for (const char *at = text; at != nullptr && *at != '\0'; ++at) {
        char piece[8];
        fwrite(piece, 1, EscapeByte(static_cast<unsigned char>(*at), 0, piece), stream);
    }
    putc('"', stream);
}
