// What the tools around tolvane share to write JSON for management pages.
#pragma once

// Writes text to standard output as one JSON string, as every program of
// the project writes one (records.h): bytes beyond ASCII as \u escapes,
// taken as Latin-1, since the texts come from fixed-width record fields,
// not UTF-8.
void PrintJsonString(const char *text);
