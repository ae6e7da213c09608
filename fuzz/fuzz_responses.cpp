// Every response parser, and the frame check they share, over arbitrary
// bytes received.
#include "bootloader.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

// What a result says about the frame must hold of the bytes.
void CheckVerdict(const uint8_t *r, int32_t received, int32_t n, int32_t result, uint8_t status) {
    // A frame is n data bytes plus 7: start, status, two length bytes, two checksum bytes and the
    // end byte at 6 + n. The checksum is not recomputed here.
    if (result == RESULT_OK) {
        if (received != n + 7 || r[0] != 0x01 || r[1] != 0 || r[2] != n || r[3] != 0 ||
            r[6 + n] != 0x17 || status != 0)
            abort();
    } else if (result > RESULT_DEVICE_STATUS && result <= RESULT_DEVICE_STATUS + 0xFF) {
        // The device's status travels as an offset: status 4 must come back as
        // RESULT_DEVICE_STATUS + 4, and only from a frame of the full expected size.
        if (received != n + 7 || r[1] != result - RESULT_DEVICE_STATUS || status != r[1])
            abort();
    } else if (result == RESULT_BAD_LENGTH) {
        // A length refusal is legitimate only if the size differs or n is negative.
        if (received == n + 7 && n >= 0)
            abort();
    } else if (result != RESULT_BAD_DATA) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *r, size_t size) {
    if (size > 0x7FFFFFFF)
        return 0;
    const int32_t received = static_cast<int32_t>(size);

    uint8_t status = 0;
    // Taking n from the input makes the sizes always agree, so the frame check gets past its
    // length test. Inputs under 7 bytes give a negative n: 3 bytes give -4.
    int32_t n = received - 7;
    CheckVerdict(r, received, n, CheckResponseFrame(r, received, n, &status), status);

    status = 0;
    CheckVerdict(r, received, 0, ParseEmptyResponse(r, received, &status), status);

    uint8_t a = 0, b = 0;
    uint16_t first = 0, last = 0;
    uint32_t id = 0, version = 0;

    status = 0;
    CheckVerdict(r, received, 1, ParseAppChecksumResponse(r, received, &a, &status), status);
    status = 0;
    CheckVerdict(r, received, 4, ParseRowRangeResponse(r, received, &first, &last, &status),
                 status);
    status = 0;
    CheckVerdict(r, received, 2, ParseAppStatusResponse(r, received, &a, &b, &status), status);
    status = 0;
    CheckVerdict(r, received, 8, ParseEnterResponse(r, received, &id, &a, &version, &status),
                 status);
    // Of the 8 data bytes only three are the version, so it must fit 24 bits.
    if (version > 0xFFFFFF)
        abort();
    status = 0;
    CheckVerdict(r, received, 1, ParseRowChecksumResponse(r, received, &a, &status), status);
    return 0;
}
