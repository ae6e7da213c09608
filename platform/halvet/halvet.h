// halvet: the platform's I2C bus access library (our stand-in over Linux
// i2c-dev). A bus is named "/dev/i2cN"; each call is one transfer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes count bytes to the device at the 7-bit address on the named bus as
// one write transfer. Returns the count written (0 or more) on success, or a
// negative value with errno set; -2 when the bus cannot be used at all (see
// the library's documentation).
int32_t i2c_master_write(const char *bus_name, uint8_t address, const uint8_t *data,
                         int32_t count);

// Reads count bytes from the device at the 7-bit address on the named bus
// into buffer as one read transfer. Results as for i2c_master_write.
int32_t i2c_master_read(const char *bus_name, uint8_t address, uint8_t *buffer, int32_t count);

#ifdef __cplusplus
}
#endif
