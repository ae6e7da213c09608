// morrit: the platform's checksum library (our stand-in).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CRC-8 as PECI defines it for its frame check sequences: polynomial
// x^8 + x^2 + x + 1 (0x07), initial value 0, no reflection, no final XOR.
// The result is in the low 8 bits. A null pointer or a length below 1 gives 0.
int32_t CalculateCRC8(const uint8_t *data, int32_t length);

#ifdef __cplusplus
}
#endif
