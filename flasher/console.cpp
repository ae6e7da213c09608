// Where the console's specified lines go: standard output, or standard
// error while tolvane --json keeps standard output for its JSON events.
// Apart from the entry, so the progress writer and the full flash sequence
// need nothing more.
#include "flasher.h"

#include "bootloader.h"

#include <stdio.h>

bool JsonOutput = false;

FILE *Console(void) {
    return JsonOutput ? stderr : stdout;
}

void ReportRowHandled(uint32_t index, uint32_t rowCount, uint32_t percent, int32_t result) {
    if (!JsonOutput) {
        putchar('.');
        fflush(stdout);
        return;
    }
    printf("{\"event\":\"row\",\"index\":%u,\"rows\":%u,\"percent\":%u,\"verified\":%s}\n",
           static_cast<unsigned>(index), static_cast<unsigned>(rowCount),
           static_cast<unsigned>(percent), result == RESULT_OK ? "true" : "false");
    fflush(stdout);
}
