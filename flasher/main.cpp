#include "flasher.h"

int main(int argc, char **argv) {
    return TolvaneMain(argc, argv);
}
