// tolvane: updates the backplane microcontroller's firmware over I2C from
// the text image /var/bpfw.hex, and publishes progress in
// /var/tolvane.progress.
//
// This header is the face of the update itself, everything but main(): the
// image reader and its row table, the image's identity (SHA-256, signed
// images), the progress record's writer, the full flash sequence, the I2C
// transport callbacks and the bus check before the wake-up, stopping an
// update, and the entry (TolvaneMain), so tests can drive each piece. What
// the program keeps in /var beside the progress record is records.h's.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "bootloader.h"
#include "progress_record.h"
#include "records.h"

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

// Whether rows read without fault may be flashed. A header without rows
// would write nothing and still end in success; a row that cannot verify
// would fail only after the chip's rows were erased. *badRow is that row's
// index, or -1.
constexpr int32_t IMAGE_FLASHABLE = 0;
constexpr int32_t IMAGE_NO_ROWS = 1;
constexpr int32_t IMAGE_UNVERIFIABLE_ROW = 2;
int32_t ImageFlashProblem(const ImageRow *rows, int32_t rowCount, int32_t *badRow);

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

// ---------------------------------------------------------------------------
// Progress status file: its record is progress_record.h's.

static_assert(sizeof(ProgressRecord) == PROGRESS_RECORD_SIZE, "the record is 100 bytes");

// Rewrites /var/tolvane.progress with one record under the whole-file write
// lock. Never fails to its caller; prints the specified lines on trouble.
void WriteProgress(int32_t state, int32_t percent, const char *message, const char *detail,
                   int32_t errorCode);

// Whole-file advisory write lock, waiting for it, and its release. Exported
// from the program so code loaded into its process can bind to them.
// Return 0, or -1 with errno set.
// Their visibility is default although everything else is hidden; the
// program's dynamic list (exports.list) names them.
extern "C" __attribute__((visibility("default"))) int file_lock_write(int fd);
extern "C" __attribute__((visibility("default"))) int file_unlock(int fd);

// ---------------------------------------------------------------------------
// Full flash sequence: start, every row programmed and verified with a dot
// and a progress record, the final record, EndBootload on every path.
// Returns 0 or the first failing bootloader result code unchanged; *report
// (when given) receives what the flash did beyond that code.

struct FlashReport {
    uint32_t RowsVerified; // rows programmed and verified
    EnterReport Chip;      // what the chip said of itself at the start
};

int32_t DoFullFlash(ImageRow *rows, uint32_t siliconId, uint8_t siliconRevision,
                    uint8_t checksumType, uint32_t rowCount, FlashReport *report = nullptr);

// ---------------------------------------------------------------------------
// I2C transport link. Each callback returns 0 or 0x2000.

constexpr uint8_t BootloaderAddress = 8; // 7-bit address of the bootloader
constexpr uint32_t FLASHER_MAX_PACKET_SIZE = 64;

// "/dev/i2c#" until the entry sets the run's bus: DEFAULT_BUS, or the one
// tolvane --bus names.
extern char BusName[BUS_NAME_SIZE];
extern uint8_t SlaveAddress; // application's 8-bit address from the command line

// Sets BusName to bus (a name BusNameIsValid accepts), the rest of the
// buffer zero.
void SetBusName(const char *bus);

constexpr int32_t OPEN_WAKE = 0;    // the wake-up request, as always
constexpr int32_t OPEN_RESUME = 1;  // the probe found this backplane waiting
constexpr int32_t OPEN_RECOVER = 2; // waiting, with its record lost (tolvane --recover)

// What the entry does at moments inside the bootload it asked for, in the
// link's way: a table of callbacks and the context they are given. Either
// callback may be null.
struct UpdateEvents {
    // Just before the wake-up request is written.
    void (*WakingUp)(void *context);
    // The wake-up request failed: nothing was woken. Before its failure is
    // reported.
    void (*WakeUpFailed)(void *context);
    // Once the bootloader listens (woken, or found waiting), before the first
    // packet.
    void (*BootloadOpened)(void *context);
    void *Context;
};

// One update's opening of the link: how OpenConnection begins (Mode), the
// events it reports, and what it did.
struct LinkOpening {
    int32_t Mode; // OPEN_*
    UpdateEvents Events;
    bool Resumed; // opened without a wake-up, on a backplane found waiting
    bool Opened;  // a bootload was opened (woken, or found waiting): only then
                  // is there a bootload to end and an application to ask after it
};

// The opening that OpenConnection serves, for the length of one update (null
// after it). The link's callbacks take no arguments, so this is the one way
// the update reaches them; without one OpenConnection wakes the backplane
// and reports nothing.
void UseLinkOpening(LinkOpening *opening);

int32_t OpenConnection(void);
int32_t EndConnection(void);
int32_t ReadResponse(uint8_t *buffer, int32_t count);
int32_t WriteData(uint8_t *bytes, int32_t count);

// Asking the bus before anything is woken. Every backplane's bootloader
// answers at address 8, and two listening at once corrupt both flashes, so
// the entry asks first whether one waits, and which backplane it may be.
// These calls print nothing and touch only BusName's bus.

constexpr int32_t PROBE_SILENT = 0;      // no device acknowledged at address 8
constexpr int32_t PROBE_BOOTLOADER = 1;  // a well-formed enter answer: a bootloader waits
constexpr int32_t PROBE_BUS_FAILURE = 2; // the bus failed; Result, Errno and Step say how
constexpr int32_t PROBE_FOREIGN = 3;     // an answer that is no bootloader's (or several's)

constexpr int32_t PROBE_ANSWER_SIZE = 15; // the enter command's response

struct BusProbe {
    int32_t Outcome;  // PROBE_*
    int32_t Result;   // of the failing bus call
    int Errno;        // of the failing bus call
    const char *Step; // "write" or "read": the failing call
    uint8_t Answer[PROBE_ANSWER_SIZE];
};

// Selects the summation checksum and sends the enter request to address 8;
// if a device acknowledges, pauses as WriteData does and reads the 15-byte
// answer. An answer is a bootloader's when its frame and its checksum are
// right (CheckPacketFrame), whatever its status byte: 8 data bytes, or none
// with a non-zero status.
void ProbeBootloaders(BusProbe *probe);

constexpr int32_t APP_SILENT = 0;
constexpr int32_t APP_ANSWERS = 1;
constexpr int32_t APP_BUS_FAILURE = 2; // errno set

// A one-byte read at the application's 7-bit address, which changes
// nothing in it: acknowledged means the application runs.
int32_t ApplicationAnswers(uint8_t address);

// After a probe that found a bootloader and a run that does not go on: the
// exit request under the probe's checksum, so a bootloader whose
// application is whole returns to it.
void EndProbedBootload(void);

// After a bootload was ended: the one-byte read at the application's 7-bit
// address, repeated with pauses (through usleep) for at most 0.9 s until it
// answers. APP_ANSWERS, APP_SILENT, or APP_BUS_FAILURE (errno set).
int32_t AskApplicationAfterExit(uint8_t address);

// ---------------------------------------------------------------------------
// Stopping an update. SIGINT, SIGTERM and SIGHUP stop an update only where
// the full flash sequence can stop between two exchanges: the failure
// record is written, the bootload ended and the backplane stays listed for
// resuming.

// A full flash sequence that stopped for one of those signals returns this
// code; it is no bootloader result code and never reaches the console.
constexpr int32_t RESULT_STOPPED = 0x8000;

// First thing in main(): opens /dev/null on any of descriptors 0 to 2 that
// is closed, ignores SIGPIPE and blocks the three stop signals.
void PrepareUpdateProcess(void);

// The stop signal that has arrived (and stays the answer from then on), or
// 0 while none has.
int UpdateStopSignal(void);

// ---------------------------------------------------------------------------
// Asking the bus before the wake-up (the resume list names the backplanes
// that may be waiting).

// What the run may do is how its link opens, or a refusal.
constexpr int32_t BUS_CHECK_WAKE = OPEN_WAKE;       // nothing waits elsewhere: wake as always
constexpr int32_t BUS_CHECK_RESUME = OPEN_RESUME;   // the requested backplane waits: no wake-up
constexpr int32_t BUS_CHECK_RECOVER = OPEN_RECOVER; // it waits without its record: no wake-up
constexpr int32_t BUS_CHECK_REFUSED = 3;            // said on stderr; the bootload asked is ended

constexpr int32_t COMMAND_TEXT_SIZE = 48;

struct BusCheck {
    const char *Probe;  // silent, bootloader, bus_failure or foreign
    const char *Reason; // of a refusal, for the history: bus, waiting, silent, recover
    const char *Text;
    // The command the refusal advises first ("tolvane --recover a0"), empty
    // where no command alone goes on.
    char Next[COMMAND_TEXT_SIZE];
    // The backplanes (7-bit) that the refusal names as maybe waiting.
    int32_t WaitingCount;
    uint8_t Waiting[RESUME_MAX_BACKPLANES];
    // The exit request was sent to a bootloader the probe heard.
    bool ExitSent;
};

// Probes address 8, asks the listed backplanes' applications, drops the
// entries of those that answer, and tells what the run may do for the
// backplane at the 7-bit address (recover: tolvane --recover).
int32_t CheckBusBeforeWaking(uint8_t address, bool recover, BusCheck *check);

// ---------------------------------------------------------------------------
// The console. With tolvane --json, standard output carries only JSON
// events, one object per line; the console's specified lines (the
// transport's failure lines, the progress file's, the verdict texts) go to
// standard error then.

extern bool JsonOutput;
// Where the specified console lines go: stdout, or stderr with --json.
FILE *Console(void);
// After a row was handled (whatever its verification gave): its dot, or
// with --json its event.
void ReportRowHandled(uint32_t index, uint32_t rowCount, uint32_t percent, int32_t result);

// ---------------------------------------------------------------------------
// The program's entry: main() calls it with its own arguments.
int TolvaneMain(int argc, char **argv);
