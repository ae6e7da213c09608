// SHA-256 as FIPS 180-4 defines it (sections 4.1.2, 4.2.2, 5.1.1, 6.2):
// the image's identity, the value sha256sum prints, without a library.
#include "image.h"

#include <string.h>

namespace {

// Computes a SHA-256 digest piece by piece. Sha256Start loads the initial state, Sha256Add gathers
// input into 64-byte blocks and folds each full one into the state, and Sha256Finish pads the
// message through that same Sha256Add before writing the state out big-endian. All progress lives
// in the caller's context, so the calls must come in that order on the same context, and separate
// contexts do not disturb one another.
constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t INITIAL_HASH[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31, since at 0 or 32 one of the shifts would be by the full width, which is
// undefined. The calls below use 2 to 25.
uint32_t RotateRight(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

void CompressBlock(uint32_t state[8], const uint8_t block[SHA256_BLOCK_SIZE]) {
    uint32_t w[64];
    // Words are big-endian whatever the host: bytes 61 62 63 80 give 0x61626380. The casts come
    // before the shifts because a bare byte promotes to a signed int, which 0x80 << 24 would
    // overflow.
    for (int t = 0; t < 16; ++t)
        w[t] = static_cast<uint32_t>(block[4 * t]) << 24 |
               static_cast<uint32_t>(block[4 * t + 1]) << 16 |
               static_cast<uint32_t>(block[4 * t + 2]) << 8 | block[4 * t + 3];
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        uint32_t choose = (e & f) ^ (~e & g);
        uint32_t t1 = h + sum1 + choose + ROUND_CONSTANTS[t] + w[t];
        uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = sum0 + majority;
        // Shifted from h down to a, so each variable takes its neighbour's old value; e must be
        // set from d before d is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Added to the state the block began with, not put in its place: this chains the blocks.
    // Overflow wraps modulo 2^32, as the algorithm requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

void Sha256Start(Sha256 *context) {
    memset(context, 0, sizeof *context);
    memcpy(context->State, INITIAL_HASH, sizeof INITIAL_HASH);
}

void Sha256Add(Sha256 *context, const void *bytes, size_t count) {
    const uint8_t *at = static_cast<const uint8_t *>(bytes);
    // Padding passes through here too and raises Length, so Sha256Finish takes the bit count
    // before it adds any.
    context->Length += count;
    while (count > 0) {
        size_t room = SHA256_BLOCK_SIZE - context->Buffered;
        size_t take = count < room ? count : room;
        memcpy(context->Buffer + context->Buffered, at, take);
        context->Buffered += take;
        at += take;
        count -= take;
        // A full block is compressed at once, so Buffered is below 64 on return and room is never
        // 0 in the loop.
        if (context->Buffered == SHA256_BLOCK_SIZE) {
            CompressBlock(context->State, context->Buffer);
            context->Buffered = 0;
        }
    }
}

void Sha256Finish(Sha256 *context, uint8_t digest[SHA256_DIGEST_SIZE]) {
    // The message, a 1 bit, zeros up to 448 bits mod 512, then its length in
    // bits as a 64-bit big-endian number.
    uint64_t bits = context->Length * 8;
    static const uint8_t one = 0x80;
    static const uint8_t zeros[SHA256_BLOCK_SIZE] = {};
    Sha256Add(context, &one, 1);
    // Zeros up to byte 56 of a block. For a 3-byte message Buffered is 4 here, giving 52; at 60 it
    // gives 60, running into one more block. The extra 64 keeps the subtraction from going below
    // zero.
    size_t padding = (SHA256_BLOCK_SIZE + 56 - context->Buffered) % SHA256_BLOCK_SIZE;
    Sha256Add(context, zeros, padding);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // These 8 bytes fill the block exactly, so this call compresses it and State is final before
    // it is read below.
    Sha256Add(context, length, sizeof length);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = static_cast<uint8_t>(context->State[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(context->State[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(context->State[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(context->State[i]);
    }
}

void Sha256Hex(const uint8_t digest[SHA256_DIGEST_SIZE], char text[SHA256_HEX_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    text[2 * SHA256_DIGEST_SIZE] = '\0';
}
