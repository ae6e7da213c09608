// tolvane: updates the backplane microcontroller's firmware over I2C from
// the text image /var/bpfw.hex, and publishes progress in
// /var/tolvane.progress.
//
// This header is the face of everything but main(): the image reader, the
// progress file, the full flash sequence, the I2C transport callbacks and
// the entry itself (TolvaneMain), so tests can drive each piece.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "bootloader.h"

// ---------------------------------------------------------------------------
// Fixed paths of the system.
constexpr const char *IMAGE_FILE_PATH = "/var/bpfw.hex";
constexpr const char *PROGRESS_FILE_PATH = "/var/tolvane.progress";

// The program's own records, where only root may write: whoever can write
// /var could also remove or rename what root keeps there (the lock
// mid-update, the list of waiting backplanes).
constexpr const char *RECORDS_PARENT = "/var/lib";
constexpr const char *RECORDS_DIRECTORY = "/var/lib/tolvane";
constexpr const char *UPDATE_LOCK_PATH = "/var/lib/tolvane/lock";
constexpr const char *RESUME_FILE_PATH = "/var/lib/tolvane/resume";
// Where an earlier tolvane kept its lock and list: the list is taken over
// on the first run, and the lock kept while it exists, so that an older
// tolvane still running is kept out.
constexpr const char *OLD_UPDATE_LOCK_PATH = "/var/tolvane.lock";
constexpr const char *OLD_RESUME_FILE_PATH = "/var/tolvane.resume";

// ---------------------------------------------------------------------------
// The program's own files (progress, resume list, locks, history). /var is
// writable by whoever uploads the image, so nothing that stands at one of
// these paths is trusted: a file is the program's only when it is a regular
// file with one link, reached without a symlink, and owned by the effective
// user or by root.

constexpr unsigned OWN_FILE_MODE = 0644;     // whatever the umask
constexpr unsigned PRIVATE_FILE_MODE = 0600; // the locks: no other user may open them

// Makes RECORDS_PARENT and RECORDS_DIRECTORY (0755) where they are missing
// and checks both: a directory, reached without a symlink, owned by the
// effective user, that no one else may write. 0, or -1 with errno (ENOTDIR,
// EPERM for another owner, EACCES for one that others may write) and
// *problem naming the directory and what is wrong.
int PrepareRecordsDirectory(const char **problem);

// Opens path with access (O_RDONLY, O_WRONLY or O_RDWR) without following a
// symlink and without blocking on a FIFO or device; with create, a missing
// file is made with OWN_FILE_MODE. Returns a descriptor that blocks as
// usual, or -1 with errno: ELOOP for a symlink, EISDIR for a directory,
// EINVAL for anything else that is not a regular file, EMLINK for a file
// with more than one link, EPERM for a file of another user, or what open
// said. A file replaced by a rename as it is opened is opened again under
// its name; ESTALE if that kept happening.
int OpenOwnFile(const char *path, int access, bool create, unsigned mode = OWN_FILE_MODE);

// Makes path anew (it must not exist, not even as a dangling symlink) with
// mode. A descriptor, or -1 with errno.
int CreateOwnFile(const char *path, int access, unsigned mode = OWN_FILE_MODE);

// Replacing one of the program's files whole: written under a temporary
// name of this process (made as CreateOwnFile makes files), synced, then
// renamed into place, so a kill at any moment leaves the old file or the
// new one. StartReplacement returns the descriptor to write to, or -1 with
// errno. FinishReplacement takes the writer's result (0 or -1) and returns
// 0 once the new file stands at the path, or -1 with errno and the old file
// untouched; syncing /var is the caller's (SyncVarDirectory).
struct Replacement {
    int Fd;
    char Temporary[64];
    const char *Path;
};
int StartReplacement(const char *path, Replacement *replacement);
int FinishReplacement(Replacement *replacement, int written);

// Removes the name path, never what a symlink names and never a directory.
// 0 also when there is nothing to remove; -1 with errno otherwise.
int RemoveOwnFile(const char *path);

// Removes the temporaries that replacements of path left (killed during a
// rename). Only for a caller that holds the lock under which path is
// replaced, so that no other process is writing one now.
void RemoveReplacementsLeft(const char *path);

// Opens the image for reading: it may be a symlink (an uploader may place
// it so), but what it names must be a regular file. A descriptor, or -1
// with errno (EISDIR, EINVAL for a FIFO, device or socket).
int OpenImageFile(const char *path);

// An open that failed for a reason that may pass by itself (no descriptor
// or memory to spare, a signal): nothing is wrong with the file.
bool OpenErrorMayPass(int error);

// Reads from fd until size bytes, the end or an error (retrying EINTR):
// the count read; *error is the read's errno, or 0.
size_t ReadAllFrom(int fd, void *buffer, size_t size, int *error);
// Writes all length bytes (retrying EINTR): 0, or -1 with errno set.
int WriteAllTo(int fd, const void *bytes, size_t length);
// Syncs the directory that holds path, so a name just renamed into place
// outlives a power loss: 0, or -1 with errno set.
int SyncDirectoryOf(const char *path);

// Helpers of the two above: the errno for a file type that is not a regular
// file (EISDIR or EINVAL); closing fd and leaving error in errno (returns
// -1); making reads and writes on fd block again (fd, or -1 with it closed).
int NotRegularFileError(unsigned mode);
int CloseWithError(int fd, int error);
int ClearNonBlocking(int fd);

// What is wrong with a path, from the errno that OpenOwnFile set: "it is a
// symbolic link", "it has more than one name", ... or the system's text.
const char *OwnFileProblem(int error);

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

constexpr uint16_t IMAGE_ROW_DATA_MAX = 288; // data bytes of one row
constexpr int32_t IMAGE_TABLE_ROWS = 255;    // records of the row table
constexpr int32_t IMAGE_MAX_ROWS = 254;      // rows an image may hold
constexpr int32_t IMAGE_TOKEN_MAX = 1023;    // characters of one token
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

// What the bootloader must report for the programmed row: the image's row
// checksum plus the row's address and size bytes, modulo 256.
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

constexpr const char *SIGNATURE_FILE_PATH = "/var/bpfw.hex.sig";
constexpr size_t SIGNATURE_MAX = 1024; // an RSA signature of 8192 bits
// Key files (*.pem) a key directory may hold; more refuses the run.
constexpr int32_t TRUSTED_KEYS_MAX = 256;

constexpr int32_t SIGNATURE_GOOD = 0;       // verifies under a trusted key (or not required)
constexpr int32_t SIGNATURE_MISSING = 1;    // no signature file
constexpr int32_t SIGNATURE_MALFORMED = 2;  // empty, too long or unreadable
constexpr int32_t SIGNATURE_UNTRUSTED = 3;  // verifies under no trusted key
constexpr int32_t SIGNATURE_NO_KEYS = 4;    // no key directory, or no key in it
constexpr int32_t SIGNATURE_LOOSE_KEYS = 5; // a key or the directory writable by others
constexpr int32_t SIGNATURE_BAD_KEY = 6;    // a key file that is no allowed key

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
// key directory is not as it must be; the others, the image.
void CheckImageSignature(const uint8_t *bytes, size_t length, const char *signaturePath,
                         const char *keyDirectory, SignatureCheck *check);

// ---------------------------------------------------------------------------
// Progress status file: one 100-byte record, little-endian.

constexpr int32_t PROGRESS_RECORD_SIZE = 100;
constexpr int32_t PROGRESS_MESSAGE_SIZE = 60;
constexpr int32_t PROGRESS_DETAIL_SIZE = 30;
constexpr uint8_t PROGRESS_KIND = 4;

constexpr int32_t PROGRESS_STATE_FLASHING = 8;
constexpr int32_t PROGRESS_STATE_FAILED = 10;

struct ProgressRecord {
    uint8_t Kind;                        // always 4
    uint8_t State;                       // 8 flashing, 10 failed
    uint8_t Percent;                     // 0 to 100, 255 after a failure
    char Message[PROGRESS_MESSAGE_SIZE]; // NUL-padded, unterminated when full
    char Detail[PROGRESS_DETAIL_SIZE];   // likewise
    uint8_t Reserved[3];
    uint8_t ErrorCode[4]; // signed 32-bit, little-endian
};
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
// Returns 0 or the first failing bootloader result code unchanged.
int32_t DoFullFlash(ImageRow *rows, uint32_t siliconId, uint8_t siliconRevision,
                    uint8_t checksumType, uint32_t rowCount);

// Rows that the last DoFullFlash programmed and verified.
extern uint32_t RowsVerified;

// ---------------------------------------------------------------------------
// I2C transport link. Each callback returns 0 or 0x2000.

constexpr uint8_t BootloaderAddress = 8; // 7-bit address of the bootloader
constexpr int32_t BUS_NAME_SIZE = 10;
constexpr uint32_t FLASHER_MAX_PACKET_SIZE = 64;

extern char BusName[BUS_NAME_SIZE]; // "/dev/i2c#" until the entry sets "/dev/i2c5"
extern uint8_t SlaveAddress;        // application's 8-bit address from the command line

// Whether the last OpenConnection resumed a backplane that an earlier update
// left waiting in its bootloader.
extern bool WakeUpResumed;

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

// Sends the enter request to address 8; if a device acknowledges, pauses
// as WriteData does and reads the 15-byte answer. An answer is a
// bootloader's when its frame passes the response checks and its checksum
// (the summation) is right, whatever its status byte: 8 data bytes, or
// none with a non-zero status.
void ProbeBootloaders(BusProbe *probe);

constexpr int32_t APP_SILENT = 0;
constexpr int32_t APP_ANSWERS = 1;
constexpr int32_t APP_BUS_FAILURE = 2; // errno set

// A one-byte read at the application's 7-bit address, which changes
// nothing in it: acknowledged means the application runs.
int32_t ApplicationAnswers(uint8_t address);

// After a probe that found a bootloader and a run that does not go on: the
// exit request, so a bootloader whose application is whole returns to it.
void EndProbedBootload(void);

constexpr int32_t OPEN_WAKE = 0;    // the wake-up request, as always
constexpr int32_t OPEN_RESUME = 1;  // the probe found this backplane waiting
constexpr int32_t OPEN_RECOVER = 2; // waiting, with its record lost (tolvane --recover)

// How the next OpenConnection starts; it goes back to OPEN_WAKE after it.
extern int32_t NextOpening;

// ---------------------------------------------------------------------------
// Advisory record locks over a whole file, from offset 0 to its end however
// far it grows: the progress file's, its readers' and the update lock.

// Sets a lock of the given type (F_RDLCK, F_WRLCK, F_UNLCK) with the fcntl
// command (F_SETLK, F_SETLKW). The system call's result: 0, or -1 with errno.
int SetWholeFileLock(int fd, short type, int command);

// True when another process holds a lock on the file that a lock of the
// given type would conflict with.
bool WholeFileLockHeldElsewhere(int fd, short type);

// One update at a time: an advisory write lock on UPDATE_LOCK_PATH, held
// from before the image is read until the process exits or dies.

constexpr int32_t UPDATE_LOCK_HELD = 0;        // this process holds it
constexpr int32_t UPDATE_LOCK_BUSY = 1;        // another process is updating
constexpr int32_t UPDATE_LOCK_UNAVAILABLE = 2; // the lock file cannot be opened or made
constexpr int32_t UPDATE_LOCK_UNSUPPORTED = 3; // the file system has no record locks

// Takes the lock without waiting. A process that holds it already gets
// UPDATE_LOCK_HELD again. On UPDATE_LOCK_UNAVAILABLE errno says why (as
// OpenOwnFile sets it for a path that is not a file of the program's).
int32_t TakeUpdateLock(void);

// For other processes: true while some process holds the update lock; then
// *started (when not null) receives when that update took the lock (the
// lock file's time, which the holder sets), else zero. A process that holds
// the lock itself must not call it (closing the file would drop its lock).
bool UpdateRunning(struct timespec *started);

// ---------------------------------------------------------------------------
// Resuming an interrupted update. The resume file lists the backplanes
// (bus, 7-bit address of the application) that tolvane has put into their
// bootloader and whose update has not yet ended in success.

constexpr int32_t RESUME_MAX_BACKPLANES = 128; // every 7-bit address of one bus

struct WaitingBackplane {
    char Bus[BUS_NAME_SIZE]; // NUL-terminated bus name
    uint8_t Address;         // 7-bit address of the application
};

struct ResumeList {
    int32_t Count;
    WaitingBackplane Backplanes[RESUME_MAX_BACKPLANES];
};

// A missing, unreadable, truncated or foreign file reads as an empty list.
void ReadResumeList(ResumeList *list);
// Replaces the file whole (a kill leaves the old list or the new one) and
// syncs it to disk; an empty list removes the file. 0, or -1 with errno set.
int32_t WriteResumeList(const ResumeList *list);
bool ResumeListHas(const ResumeList *list, const char *bus, uint8_t address);

constexpr int32_t RESUME_NOT_NOTED = -1;    // no note for this backplane
constexpr int32_t RESUME_RECORDED = 0;      // listed now, and on disk
constexpr int32_t RESUME_LISTED_BEFORE = 1; // an earlier run listed it
constexpr int32_t RESUME_NOT_RECORDED = 2;  // the list cannot name it

// Under the update lock: a list that an earlier tolvane left at
// OLD_RESUME_FILE_PATH (a file of ours that reads as a list) is added to
// the list and then removed; a backplane it names may be waiting. 0, or -1
// with errno when the list could not be written (the old file then stays).
int32_t AdoptOldResumeList(void);

// Before the wake-up is written: lists the backplane in the file, durably,
// so a run killed the moment the chip leaves its application can still be
// resumed. On RESUME_NOT_RECORDED *problem says why (the file is not one of
// the program's, cannot be read whole, is full, or cannot be written), and
// the backplane must not be woken: nothing could resume it.
int32_t NoteBackplaneWaking(const char *bus, uint8_t address, const char **problem);
// For the wake-up: what the last note said of this backplane, once; later
// calls, and calls for another backplane, get RESUME_NOT_NOTED.
int32_t TakeNotedWaking(const char *bus, uint8_t address);
// After a wake-up that failed without resuming, or a note that did not
// reach the disk: the file exactly as the run found it.
void RestoreResumeFile(void);
// After an update that ended in success.
void ForgetBackplane(const char *bus, uint8_t address);
// Removes every listed backplane of the bus among addresses (7-bit) in one
// rewrite: 0 (also when none was listed), or -1 with errno set.
int32_t ForgetBackplanes(const char *bus, const uint8_t *addresses, int32_t count);

// ---------------------------------------------------------------------------
// The history of updates: every run that got past the usage and
// missing-image checks adds one entry, a JSON object on a line of its own,
// newest last; the file keeps the newest HISTORY_MAX_ENTRIES.

constexpr const char *HISTORY_FILE_PATH = "/var/lib/tolvane/history";
// What the history's writers serialise on: only root can open it, so no
// other user can make a run wait (the history itself is readable by all).
constexpr const char *HISTORY_LOCK_PATH = "/var/lib/tolvane/history.lock";
constexpr int32_t HISTORY_MAX_ENTRIES = 300;
constexpr int32_t HISTORY_LINE_MAX = 1024; // with its line end

constexpr int32_t HISTORY_SUCCESS = 0;
constexpr int32_t HISTORY_FAILURE = 1;     // an update that did not succeed
constexpr int32_t HISTORY_REFUSED = 2;     // a run refused before the bus
constexpr int32_t HISTORY_RUNNING = 3;     // written by StartHistory
constexpr int32_t HISTORY_INTERRUPTED = 4; // a running entry whose run is gone

struct HistoryEntry {
    int64_t Time; // seconds since the epoch (UTC)
    char Bus[BUS_NAME_SIZE];
    uint8_t Address;    // 8-bit, as tolvane's argument
    int32_t Outcome;    // HISTORY_*
    int32_t Code;       // the result code of a failure
    const char *Text;   // the verdict, or what refused the run
    const char *Reason; // a refusal's kind: busy, lock, resume_list, image, signal, bus,
                        // waiting, recover
    bool HasImage;      // the image was read: rows, size and digest stand
    int32_t RowsFlashed;
    int32_t Rows;
    uint32_t Size;
    uint8_t Digest[SHA256_DIGEST_SIZE];
    const char *Signer; // the key file that verified the image; null: unsigned
    bool Resumed;       // the update resumed a backplane waiting in its bootloader
    bool Recovery;      // tolvane --recover: a waiting backplane without a record
    const char *Probe;  // what the bus said before the wake-up; null: not asked
    int64_t DurationMs;
    EnterReport Chip; // what the chip reported at the start, if it got that far
};

// Adds the entry, or replaces this process's running entry with it,
// rewriting the file whole. 0, or -1 with errno set.
int32_t AppendHistory(const HistoryEntry *entry);
// For the holder of the update lock, before it wakes anything: adds the
// entry as running (a killed run leaves it), and marks every other running
// entry interrupted, since its run is gone. 0, or -1 with errno set.
int32_t StartHistory(const HistoryEntry *entry);
// Whether a line (without its line end) is one of the program's own: a
// JSON object of printable ASCII, the form the program writes, with its
// time, bus, address and outcome.
bool HistoryLineIsOurs(const char *line, size_t length);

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
// The command line.

// Converts tolvane's argument: the whole text must be one or two
// hexadecimal digits, with an optional 0x, naming an 8-bit address whose
// 7-bit address (shifted right by one) is neither reserved (0x00 to 0x07,
// 0x78 to 0x7F) nor the bootloaders' own (0x08). Returns true and sets
// *address, or false with *problem naming what is wrong.
bool ParseSlaveAddress(const char *text, uint8_t *address, const char **problem);

// ---------------------------------------------------------------------------
// Asking the bus before the wake-up (the resume list names the backplanes
// that may be waiting).

constexpr int32_t BUS_CHECK_WAKE = 0;    // nothing waits elsewhere: wake as always
constexpr int32_t BUS_CHECK_RESUME = 1;  // the requested backplane waits: no wake-up
constexpr int32_t BUS_CHECK_RECOVER = 2; // it waits without its record: note it, no wake-up
constexpr int32_t BUS_CHECK_REFUSED = 3; // said on stderr; the bootload asked is ended

struct BusCheck {
    const char *Probe;  // silent, bootloader, bus_failure or foreign
    const char *Reason; // of a refusal, for the history: bus, waiting, recover
    const char *Text;
};

// Probes address 8, asks the listed backplanes' applications, drops the
// entries of those that answer, and tells what the run may do for the
// backplane at the 7-bit address (recover: tolvane --recover).
int32_t CheckBusBeforeWaking(uint8_t address, bool recover, BusCheck *check);

// ---------------------------------------------------------------------------
// The program's entry: main() calls it with its own arguments.
int TolvaneMain(int argc, char **argv);
