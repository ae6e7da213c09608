/*
 * Prepares the process first, then returns TolvaneMain's result as the exit status.
 */
#include "flasher.h"

int main(int argc, char **argv) {
    PrepareUpdateProcess();
    return TolvaneMain(argc, argv);
}
