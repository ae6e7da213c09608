// The row checksum the bootloader reports for a programmed row, as the
// image's fields imply it. An object of its own: the image's row check uses
// it without the bootload operations.
#include "bootloader.h"

uint8_t ExpectedRowChecksum(uint8_t arrayId, uint16_t rowNumber, uint16_t size,
                            uint8_t rowChecksum) {
    return static_cast<uint8_t>(rowChecksum + arrayId + rowNumber + (rowNumber >> 8) + size +
                                (size >> 8));
}
