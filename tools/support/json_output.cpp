/*
 * Passes the text on to the PrintJsonString that takes a stream.
 */
#include "json_output.h"

#include "records.h"

void PrintJsonString(const char *text) {
    PrintJsonString(stdout, text);
}
