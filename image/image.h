// The firmware image: the reader of the text image and its row table, the
// image's identity (SHA-256) and, in the builds that ask for them, its
// signature. tolvane and tolvane-check read an image with these alone, so
// both judge it by the same rules; nothing here touches the bus or writes
// a file.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "bootloader.h"

// ---------------------------------------------------------------------------
// Fixed paths of the system.
constexpr const char *IMAGE_FILE_PATH = "/var/bpfw.hex";

// ---------------------------------------------------------------------------
// SHA-256 (FIPS 180-4): the image's identity, as sha256sum prints it.

constexpr int32_t SHA256_DIGEST_SIZE = 32;
constexpr int32_t SHA256_BLOCK_SIZE = 64;
constexpr int32_t SHA256_HEX_SIZE = 2 * SHA256_DIGEST_SIZE + 1; // with the NUL

struct Sha256 {
    uint32_t State[8];
    uint64_t Length; // bytes added so far
    uint8_t Buffer[SHA256_BLOCK_SIZE];
    size_t Buffered;
};

void Sha256Start(Sha256 *context);
void Sha256Add(Sha256 *context, const void *bytes, size_t count);
// The digest of everything added; the context must be started anew after.
void Sha256Finish(Sha256 *context, uint8_t digest[SHA256_DIGEST_SIZE]);
// 64 lower-case hexadecimal digits and a NUL.
void Sha256Hex(const uint8_t digest[SHA256_DIGEST_SIZE], char text[SHA256_HEX_SIZE]);

// ---------------------------------------------------------------------------
// Image file and row table.

// Data bytes of one row: the format's limit, which the line parsers share.
constexpr uint16_t IMAGE_ROW_DATA_MAX = ROW_DATA_MAX;
constexpr int32_t IMAGE_TABLE_ROWS = 255; // records of the row table
constexpr int32_t IMAGE_MAX_ROWS = 254;   // rows an image may hold
constexpr int32_t IMAGE_TOKEN_MAX = 1023; // characters of one token
// Bytes of an image file: every token at its longest on a line of its own
// with a CR LF, and room to spare; a larger file is no image.
constexpr size_t IMAGE_FILE_MAX = 320 * 1024;

struct ImageRow {
    uint8_t ArrayId;
    uint16_t RowNumber;
    uint16_t Size; // bytes of Data the row programs
    uint8_t RowChecksum;
    uint8_t Data[IMAGE_ROW_DATA_MAX];
};

using ImageTable = ImageRow[IMAGE_TABLE_ROWS];

// Results of the image reader.
constexpr uint8_t IMAGE_READ_OK = 0;
constexpr uint8_t IMAGE_CANNOT_OPEN = 1;   // the file cannot be opened for reading
constexpr uint8_t IMAGE_BEYOND_LIMITS = 2; // no token, too many rows, a token or row too large

// Which limit an image went beyond, when the result is IMAGE_BEYOND_LIMITS.
constexpr uint8_t IMAGE_LIMIT_NONE = 0;          // the image was read to its end
constexpr uint8_t IMAGE_LIMIT_NO_TOKEN = 1;      // not even a header
constexpr uint8_t IMAGE_LIMIT_TOO_MANY_ROWS = 2; // a row token after the 254th
constexpr uint8_t IMAGE_LIMIT_LONG_TOKEN = 3;    // a token of more than 1023 characters
constexpr uint8_t IMAGE_LIMIT_ROW_SIZE = 4;      // a row whose Size is above 288
constexpr uint8_t IMAGE_LIMIT_ROW_DATA = 5;      // a row with more than 288 data pairs
constexpr uint8_t IMAGE_LIMIT_FILE_SIZE = 6;     // a file of more than IMAGE_FILE_MAX bytes
// A byte that is neither printable ASCII nor white space of the C locale (a
// NUL of a damaged download, a control byte): no text image holds one.
constexpr uint8_t IMAGE_LIMIT_BAD_BYTE = 7;

// What a reading found beyond its result, for tools that explain a refusal.
// The reader clears it first.
struct ImageReadDetail {
    uint8_t Limit; // IMAGE_LIMIT_*
    // The token the limit was met at: 0 the header, N the N-th row token.
    // For the row limits, record N - 1 of the table holds what was read of it.
    int32_t Token;
    // IMAGE_LIMIT_BAD_BYTE: the byte and its offset from the file's start.
    uint8_t BadByte;
    uint32_t BadOffset;
    int32_t OpenError; // errno of the failed open (IMAGE_CANNOT_OPEN)
    int32_t ReadError; // errno of a read error that ended the input, 0 at its end
    // Data pairs each row token held, whatever its Size says (at most 288).
    uint16_t DataPairs[IMAGE_MAX_ROWS];
    // A file read by path: its size (past IMAGE_FILE_MAX: what was read
    // before giving up), its SHA-256 and its bytes as read and parsed, which
    // stay valid until the next reading by path. Zero and null for a stream.
    uint32_t Size;
    uint8_t Digest[SHA256_DIGEST_SIZE];
    const uint8_t *Bytes;
};

// Reads /var/bpfw.hex into rows (cleared by the caller). siliconId and
// siliconRevision come from the header token, rowCount is the number of row
// tokens. Returns IMAGE_READ_OK, IMAGE_CANNOT_OPEN (nothing written) or
// IMAGE_BEYOND_LIMITS (the image must not be flashed).
uint8_t ReadImageFile(ImageRow *rows, uint32_t *siliconId, uint8_t *siliconRevision,
                      int32_t *rowCount);

// The same for the image at path, opened as ReadImageFile opens its own,
// also filling detail. The file is read whole into memory once (at most
// IMAGE_FILE_MAX bytes, else IMAGE_BEYOND_LIMITS), hashed, and parsed from
// there.
uint8_t ReadImagePath(const char *path, ImageRow *rows, uint32_t *siliconId,
                      uint8_t *siliconRevision, int32_t *rowCount, ImageReadDetail *detail);

// The same token rules over an open stream, which the caller closes.
uint8_t ReadImageStream(FILE *stream, ImageRow *rows, uint32_t *siliconId, uint8_t *siliconRevision,
                        int32_t *rowCount);

// ReadImageStream, also filling detail; every reader above is this one.
uint8_t ReadImageStreamDetail(FILE *stream, ImageRow *rows, uint32_t *siliconId,
                              uint8_t *siliconRevision, int32_t *rowCount, ImageReadDetail *detail);

// ExpectedRowChecksum of the row's fields.
uint8_t ExpectedRowChecksum(const ImageRow *row);

// What the bootloader reports for the Size bytes of Data that FlashRow
// sends: the two's complement of their 8-bit sum. Size is at most
// IMAGE_ROW_DATA_MAX, as the reader guarantees.
uint8_t SentRowChecksum(const ImageRow *row);

// Index of the first of the rowCount rows whose verification must fail
// (ExpectedRowChecksum differs from SentRowChecksum), or -1 when every row
// can pass. Checked before the bus is touched, so a damaged image never
// gets as far as erasing the chip's rows.
int32_t FirstUnverifiableRow(const ImageRow *rows, int32_t rowCount);

// The value that the row's checksum pair would have to hold for the row to
// pass verification: what the bootloader reports for the bytes sent, less
// what the address and size add to the expected value.
uint8_t NeededRowChecksum(const ImageRow *row);

// ---------------------------------------------------------------------------
// Signed images (the build option TOLV_SIGNED_IMAGES): the detached
// signature of the whole image file, under one of the trusted PEM public
// keys (*.pem) of the key directory. The default build verifies nothing.

constexpr size_t SIGNATURE_MAX = 1024; // an RSA signature of 8192 bits

constexpr int32_t SIGNATURE_GOOD = 0;           // verifies under a trusted key (or not required)
constexpr int32_t SIGNATURE_MISSING = 1;        // no signature file
constexpr int32_t SIGNATURE_MALFORMED = 2;      // empty, too long or unreadable
constexpr int32_t SIGNATURE_UNTRUSTED = 3;      // verifies under no trusted key
constexpr int32_t SIGNATURE_NO_KEYS = 4;        // no key directory, or no key in it
constexpr int32_t SIGNATURE_LOOSE_KEYS = 5;     // a key or the directory writable by others
constexpr int32_t SIGNATURE_BAD_KEY = 6;        // a key file that is no allowed key
constexpr int32_t SIGNATURE_UNREADABLE_NOW = 7; // cannot be read as its owner, or for now

struct SignatureCheck {
    int32_t Result; // SIGNATURE_*
    bool Present;   // a signature file was there
    bool Good;      // it verified
    char KeyFile[512];
    char KeyType[16]; // rsa, ecdsa-p256, ecdsa-p384, ed25519
    char Problem[640];
};

// The key directory this build trusts (a CMake cache variable sets it).
extern const char *const TRUSTED_KEY_DIRECTORY;

bool ImagesMustBeSigned(void);
// Checks the signature at signaturePath over the length bytes against the
// keys of keyDirectory. SIGNATURE_LOOSE_KEYS and SIGNATURE_BAD_KEY say the
// key directory is not as it must be, SIGNATURE_UNREADABLE_NOW that this
// process cannot read the signature now (nothing is wrong with it); the
// others, the image.
void CheckImageSignature(const uint8_t *bytes, size_t length, const char *signaturePath,
                         const char *keyDirectory, SignatureCheck *check);

// The detached signature of the image at imagePath: the image's name
// followed by ".sig" (/var/bpfw.hex.sig for tolvane's). False, with path
// empty, where that name does not fit.
constexpr size_t SIGNATURE_PATH_SIZE = 4096;
bool SignaturePathOf(const char *imagePath, char path[SIGNATURE_PATH_SIZE]);

// ---------------------------------------------------------------------------
// The verdict on an image: whether tolvane may flash it, and why not.
// tolvane and tolvane-check judge and word it by these alone, so they
// always agree.

// Why an image must not be flashed: IMAGE_REFUSAL_NONE when it may be, the
// IMAGE_LIMIT_* that the reader met (the same values), or one of these.
constexpr uint8_t IMAGE_REFUSAL_NONE = IMAGE_LIMIT_NONE;
constexpr uint8_t IMAGE_REFUSAL_CANNOT_OPEN = 8;
// A header without rows would write nothing and still end in success.
constexpr uint8_t IMAGE_REFUSAL_NO_ROWS = 9;
// A row that cannot verify would fail only after the chip's rows were
// erased.
constexpr uint8_t IMAGE_REFUSAL_UNVERIFIABLE_ROW = 10;
constexpr uint8_t IMAGE_REFUSAL_SIGNATURE = 11;
static_assert(IMAGE_REFUSAL_CANNOT_OPEN > IMAGE_LIMIT_BAD_BYTE,
              "a refusal beyond the reader's limits is none of them");

struct ImageVerdict {
    uint8_t Refusal; // IMAGE_REFUSAL_*, or the IMAGE_LIMIT_* met
    // The row the refusal names (a row limit, an unverifiable row): its
    // index into the table, or -1.
    int32_t Row;
    // The refusal is the image's own: no run could flash it. False where
    // it says nothing against the image: it cannot be opened safely, as
    // its owner or for now, or its signature cannot be read now or checked
    // against keys as they must be.
    bool ImageAtFault;
};

// Judges the image that ReadImagePath read from path: read is its result,
// detail, rows and rowCount as it left them. An image that passes the
// reader, holds rows and no row that cannot pass verification has, in a
// build with signed images, its signature (SignaturePathOf(path)) checked
// over the bytes read against the keys of keyDirectory. *signature is
// cleared first, and holds that check where it was made.
void JudgeImage(const char *path, uint8_t read, const ImageReadDetail *detail, const ImageRow *rows,
                int32_t rowCount, const char *keyDirectory, SignatureCheck *signature,
                ImageVerdict *verdict);

// Why the judged image must not be flashed, in the words tolvane and
// tolvane-check print (no line end); empty when it may be flashed.
constexpr size_t IMAGE_REFUSAL_TEXT_SIZE = 768;
void DescribeImageRefusal(const ImageVerdict *verdict, const ImageReadDetail *detail,
                          const ImageRow *rows, const SignatureCheck *signature,
                          char text[IMAGE_REFUSAL_TEXT_SIZE]);

// The refusal's name for machines (tolvane-check --json): "no_rows",
// "unverifiable_row", ...; "" for IMAGE_REFUSAL_NONE.
const char *ImageRefusalName(uint8_t refusal);
