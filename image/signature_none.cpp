// The default build: images are not signed, and nothing is verified. The
// signed build (TOLV_SIGNED_IMAGES) has signature.cpp in this file's place.
#include "image.h"

#include <string.h>

const char *const TRUSTED_KEY_DIRECTORY = TOLV_KEY_DIRECTORY;

bool ImagesMustBeSigned(void) {
    return false;
}

void CheckImageSignature(const uint8_t *, size_t, const char *, const char *,
                         SignatureCheck *check) {
    memset(check, 0, sizeof *check);
    check->Result = SIGNATURE_GOOD;
}
