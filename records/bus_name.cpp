// The bus a command is about, as the advice that names the command says it.
#include "records.h"

#include <stdio.h>
#include <string.h>

const char *BusOption(const char *bus) {
    static char text[sizeof "--bus " + BUS_NAME_SIZE];
    if (bus == nullptr || strcmp(bus, DEFAULT_BUS) == 0)
        return "";
    // A name that no run of tolvane takes (a list written by another hand)
    // is never printed raw, nor taken for the default bus.
    if (!BusNameIsValid(bus))
        return "--bus BUS ";
    snprintf(text, sizeof text, "--bus %.*s ", BUS_NAME_SIZE - 1, bus);
    return text;
}
