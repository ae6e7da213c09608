// Where the console's specified lines go: standard output, or standard
// error while tolvane --json keeps standard output for its JSON events.
// Apart from the entry, so the progress writer needs nothing more.
#include "flasher.h"

#include <stdio.h>

bool JsonOutput = false;

FILE *Console(void) {
    return JsonOutput ? stderr : stdout;
}
