// tolvane: updates the backplane microcontroller's firmware over I2C from
// the text image /var/bpfw.hex, and publishes progress in
// /var/tolvane.progress.
//
// This header is the face of the update itself, everything but main(): the
// progress record's writer, the full flash sequence, the I2C transport
// callbacks and the bus check before the wake-up, stopping an update, the
// kinds of refusal, and the entry (TolvaneMain), so tests can drive each
// piece. One update's data is one record on the entry's stack, handed to
// what needs it; the events the entry wants inside the bootload reach it
// through a table of callbacks (UpdateEvents). The image and its
// row table are image.h's; what the program keeps in /var beside the
// progress record is records.h's.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "bootloader.h"
#include "image.h"
#include "progress_record.h"
#include "records.h"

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
// The application's address in the 8-bit form OpenConnection shifts: the
// entry sets it from the 7-bit address it parsed.
extern uint8_t SlaveAddress;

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
    bool Opened; // a bootload was opened (woken, or found waiting): only then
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
// A run that one of them ended exits with this plus the signal's number.
constexpr int EXIT_SIGNAL_BASE = 128;

// First thing in main(): opens /dev/null on any of descriptors 0 to 2 that
// is closed, ignores SIGPIPE and blocks the three stop signals.
void PrepareUpdateProcess(void);

// The stop signal that has arrived (and stays the answer from then on), or
// 0 while none has.
int UpdateStopSignal(void);

// ---------------------------------------------------------------------------
// Refusals: a run that goes no further says why in one line on standard
// error, and its kind decides what the records say, which outcome the JSON
// verdict names, the exit status of each mode and whether the image goes.

constexpr int32_t REFUSAL_NONE = 0;                // not refused
constexpr int32_t REFUSAL_USAGE = 1;               // a wrong command line
constexpr int32_t REFUSAL_BAD_BUS = 2;             // --bus or the instance names no bus
constexpr int32_t REFUSAL_BAD_ADDRESS = 3;         // the slave address
constexpr int32_t REFUSAL_NO_IMAGE = 4;            // there is no /var/bpfw.hex
constexpr int32_t REFUSAL_RECORDS = 5;             // the records directory cannot be used
constexpr int32_t REFUSAL_BUSY = 6;                // another update is running
constexpr int32_t REFUSAL_LOCK = 7;                // the update lock cannot be had
constexpr int32_t REFUSAL_OLD_RESUME_LIST = 8;     // an earlier tolvane's list cannot be taken over
constexpr int32_t REFUSAL_IMAGE_WITHOUT_PROC = 9;  // the image cannot be opened safely
constexpr int32_t REFUSAL_IMAGE_AS_OWNER = 10;     // nor read as its owner
constexpr int32_t REFUSAL_IMAGE_FOR_NOW = 11;      // nor opened for a moment
constexpr int32_t REFUSAL_IMAGE = 12;              // the image is deleted: Init HDD BP file Err
constexpr int32_t REFUSAL_KEYS = 13;               // the trusted keys are not as they must be
constexpr int32_t REFUSAL_SIGNATURE = 14;          // the image's signature: it is deleted
constexpr int32_t REFUSAL_STOPPED = 15;            // a stop signal before anything was woken
constexpr int32_t REFUSAL_BUS_FAILURE = 16;        // the bus could not be asked
constexpr int32_t REFUSAL_FOREIGN = 17;            // an unknown answer at address 8
constexpr int32_t REFUSAL_OTHER_WAITING = 18;      // another listed backplane may wait
constexpr int32_t REFUSAL_UNRECORDED_WAITING = 19; // a bootloader waits that no record names
constexpr int32_t REFUSAL_NOTHING_TO_RECOVER = 20; // --recover with no bootloader waiting
constexpr int32_t REFUSAL_NOT_THE_WAITING_ONE = 21; // --recover of a backplane that answers
constexpr int32_t REFUSAL_SILENT = 22;              // listed, and answering nowhere
constexpr int32_t REFUSAL_RESUME_LIST = 23;         // the list cannot name the backplane
constexpr int32_t REFUSAL_NOT_LISTED = 24;          // --forget of a backplane not listed
constexpr int32_t REFUSAL_FORGET_REWRITE = 25;      // --forget cannot rewrite the list
constexpr int32_t REFUSAL_KINDS = 26;

struct RefusalKind {
    int32_t Kind;        // REFUSAL_*, its index in the table
    const char *Reason;  // for the history and the verdict: usage, busy, image, ...
    const char *Text;    // what refused the run; null: the refusal's own (a signature's problem)
    int ExitStatus;      // without --json
    const char *Outcome; // the JSON verdict's: refused, image_refused, stopped, not_listed
    int JsonExitStatus;  // with --json
    // "Init HDD BP file Err" on the console, and the image, its signature
    // and the progress file removed.
    bool DeletesImage;
};

// The row of kind (REFUSAL_USAGE to REFUSAL_KINDS - 1).
const RefusalKind &RefusalKindOf(int32_t kind);

// What refused a run.
struct Refusal {
    int32_t Kind;     // REFUSAL_*
    const char *Text; // the kind's text, or the refusal's own
    int Signal;       // REFUSAL_STOPPED: the signal, whose number the exit status adds
};

// Refuses: the line "tolvane: " and format's text on standard error (none
// for a null format), what the kind's DeletesImage asks for, and the kind
// (with text where the kind has none of its own) in *refusal, for the
// caller to return.
void Refuse(Refusal *refusal, int32_t kind, const char *text, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The exit status a refusal gives, with --json (json) or without.
int RefusalExitStatus(const Refusal &refusal, bool json);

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
    const char *Probe; // silent, bootloader, bus_failure or foreign
    Refusal Refused;   // BUS_CHECK_REFUSED: why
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
