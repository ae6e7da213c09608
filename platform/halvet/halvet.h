// halvet: the platform's I2C bus access library (our stand-in over Linux
// i2c-dev). A bus is named "/dev/i2cN" with N its decimal number and reached
// through the device node "/dev/i2c-N"; each call is one transfer of one
// message, with the node opened and closed around it.
//
// Results of both functions:
//   count (0 or more)  the transfer was done; count is what was asked for.
//   -2                 the bus cannot be used at all: the name is not
//                      "/dev/i2c" followed by 1 to 9 decimal digits (errno
//                      EINVAL), or its node does not exist or has no device
//                      behind it (errno ENOENT, ENODEV or ENXIO from open).
//   -1                 anything else, with errno set: an address above 127,
//                      a count below 0 or above HALVET_TRANSFER_MAX, or a
//                      null buffer with a count (EINVAL); the node cannot be
//                      opened for another reason (e.g. EACCES); the transfer
//                      failed (errno of the I2C_RDWR ioctl, e.g. ENXIO or
//                      EREMOTEIO when no device acknowledges, ETIMEDOUT).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The largest message i2c-dev takes in one I2C_RDWR transfer.
#define HALVET_TRANSFER_MAX 8192

// The distinguished failure of both functions: the bus cannot be used at
// all, whatever the device at the address would say.
#define HALVET_BUS_UNUSABLE (-2)

// Writes count bytes to the device at the 7-bit address on the named bus as
// one write transfer.
__attribute__((visibility("default"))) int32_t
i2c_master_write(const char *bus_name, uint8_t address, const uint8_t *data, int32_t count);

// Reads count bytes from the device at the 7-bit address on the named bus
// into buffer as one read transfer.
__attribute__((visibility("default"))) int32_t
i2c_master_read(const char *bus_name, uint8_t address, uint8_t *buffer, int32_t count);

#ifdef __cplusplus
}
#endif
