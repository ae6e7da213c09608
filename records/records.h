// records: what tolvane keeps beside the progress record, and the one way
// every file of the program's is opened. This header is the face of the
// safe open, create, replace and remove of the program's files (in a /var
// that others may write), the image file's opening rule, the whole-file
// locks and the update lock, the list of backplanes that may wait in their
// bootloader, and the history of updates. It depends on nothing of the
// flasher: tolvane and its tools (tolvane-status, tolvane-check) use it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

// A bus name as the transport names buses, "/dev/i2cN", and its NUL: room
// for the longest, "/dev/i2c255". Records written when only /dev/i2c5 was
// used hold shorter names and read as before.
constexpr int32_t BUS_NAME_SIZE = 12;

// Whether text is a bus name in its one spelling: "/dev/i2c" and a decimal
// number from 0 to 255 without a leading zero. One bus must be one name in
// every record (the resume list and the history tell backplanes apart by
// bus and address), so /dev/i2c07 or /dev/i2c-7 is refused, never taken
// for /dev/i2c7.
constexpr bool BusNameIsValid(const char *text) {
    constexpr char prefix[] = "/dev/i2c";
    if (text == nullptr)
        return false;
    for (size_t i = 0; i + 1 < sizeof prefix; ++i) {
        if (text[i] != prefix[i])
            return false;
    }
    const char *digits = text + sizeof prefix - 1;
    int32_t value = 0;
    size_t count = 0;
    for (; digits[count] != '\0'; ++count) {
        if (count == 3 || digits[count] < '0' || digits[count] > '9')
            return false;
        value = value * 10 + (digits[count] - '0');
    }
    return count >= 1 && (count == 1 || digits[0] != '0') && value <= 255;
}

// The bus of a run that names none: a build setting, so the plain
// "tolvane ADDR" keeps the platform's bus.
constexpr const char *DEFAULT_BUS = TOLV_DEFAULT_BUS;
static_assert(BusNameIsValid(DEFAULT_BUS), "TOLV_DEFAULT_BUS must be /dev/i2cN, N from 0 to 255");

// What a command for a backplane of bus puts before its address: nothing
// for DEFAULT_BUS, else "--bus BUS " with its blank (BUS itself for a name
// BusNameIsValid refuses), so that advice names the bus it is about. The
// text stays valid until the next call.
const char *BusOption(const char *bus);

// A backplane is its application's 7-bit address everywhere in the
// program; users write the 8-bit write address (a0 for 0x50), and every
// text for them prints it in that form, as "%02x" of this value.
constexpr unsigned AddressAsWritten(uint8_t address) {
    return static_cast<unsigned>(address) << 1;
}

// The records write their numbers in lower-case hexadecimal: a digit's
// value, or -1 for any other character.
constexpr int32_t LowerHexDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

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
constexpr const char *OLD_RESUME_FILE_PATH = "/var/tolvane.resume";
constexpr const char *OLD_UPDATE_LOCK_NAME = "tolvane.lock";   // in /var
constexpr const char *OLD_RESUME_FILE_NAME = "tolvane.resume"; // in /var

// ---------------------------------------------------------------------------
// The program's own files (progress, resume list, locks, history). /var is
// writable by whoever uploads the image, so nothing that stands at one of
// these paths is trusted: a file is the program's only when it is a regular
// file with one link, reached without a symlink, and owned by the effective
// user or by root.

constexpr unsigned OWN_FILE_MODE = 0644;     // whatever the umask
constexpr unsigned PRIVATE_FILE_MODE = 0600; // the locks: no other user may open them

// The records directory's names, relative to its descriptor.
constexpr const char *UPDATE_LOCK_NAME = "lock";
constexpr const char *RESUME_FILE_NAME = "resume";
constexpr const char *HISTORY_FILE_NAME = "history";
constexpr const char *HISTORY_LOCK_NAME = "history.lock";

// The records directory is looked up once per process, from "/" one
// component at a time without following a link, and every record is then
// reached relative to that descriptor: a name that someone renames later
// can no longer send root elsewhere. "/", /var, RECORDS_PARENT and
// RECORDS_DIRECTORY must each be root's and writable by no one else; /var
// may be writable by others with the sticky bit (no one may rename root's
// names in it then), and may be a symlink of root's (in "/") whose target
// passes the same checks.
//
// PrepareRecordsDirectory makes the two directories (0755) where they are
// missing and keeps the descriptor; later calls return at once. 0, or -1
// with errno (ENOTDIR, EPERM for another owner, EACCES for a directory that
// others may write, or what the lookup said) and *problem naming the
// directory, what is wrong and the command that mends it.
int PrepareRecordsDirectory(const char **problem);
// For readers: the same lookup and checks, making nothing. 0, or -1 with
// errno (ENOENT when no run has made the directory yet; *problem then null).
int FindRecordsDirectory(const char **problem);
// The descriptor kept by either of the two above, or -1 with errno when
// none was had (FindRecordsDirectory is tried first where none was asked).
int RecordsDirectory(void);
// /var as that lookup reached it (a descriptor for *at calls), or -1.
int VarDirectory(void);

// Opens path with access (O_RDONLY, O_WRONLY or O_RDWR) without following a
// symlink and without blocking on a FIFO or device; with create, a missing
// file is made with OWN_FILE_MODE. Returns a descriptor that blocks as
// usual, or -1 with errno: ELOOP for a symlink, EISDIR for a directory,
// EINVAL for anything else that is not a regular file, EMLINK for a file
// with more than one link, EPERM for a file of another user, or what open
// said. A file replaced by a rename as it is opened is opened again under
// its name; ESTALE if that kept happening. The *At forms take the name
// relative to a directory's descriptor (AT_FDCWD: as a path).
int OpenOwnFile(const char *path, int access, bool create, unsigned mode = OWN_FILE_MODE);
int OpenOwnFileAt(int directory, const char *name, int access, bool create,
                  unsigned mode = OWN_FILE_MODE);
// OpenOwnFileAt in the records directory; -1 with errno when it cannot be had.
int OpenRecordFile(const char *name, int access, bool create, unsigned mode = OWN_FILE_MODE);

// Makes name in directory anew (it must not exist, not even as a dangling
// symlink) with mode. A descriptor, or -1 with errno.
int CreateOwnFileAt(int directory, const char *name, int access, unsigned mode = OWN_FILE_MODE);

// Replacing one of the program's files whole: written under a temporary
// name of this process (made as CreateOwnFileAt makes files), synced, then
// renamed into place, so a kill at any moment leaves the old file or the
// new one. StartReplacement returns the descriptor to write to, or -1 with
// errno. FinishReplacement takes the writer's result (0 or -1) and returns
// 0 once the new file stands at the name, or -1 with errno and the old file
// untouched; syncing the directory is the caller's (SyncDirectory). The
// temporary and the name are both relative to Directory.
struct Replacement {
    int Fd;
    int Directory;
    char Temporary[64];
    const char *Path;
};
int StartReplacement(const char *path, Replacement *replacement);
int StartReplacementAt(int directory, const char *name, Replacement *replacement);
int FinishReplacement(Replacement *replacement, int written);

// Removes the name path, never what a symlink names and never a directory.
// 0 also when there is nothing to remove; -1 with errno otherwise.
int RemoveOwnFile(const char *path);
int RemoveOwnFileAt(int directory, const char *name);

// Removes the temporaries that replacements of name in directory left
// (killed during a rename). Only for a caller that holds the lock under
// which name is replaced, so that no other process is writing one now.
void RemoveReplacementsLeftAt(int directory, const char *name);

// Opens the image for reading: it may be a symlink (an uploader may place
// it so), but what it reaches must be a regular file of a real file system.
// The name is looked up once, without following it; a link's target, read
// from that lookup, is opened with the link owner's file system identity
// (a link of root's only through directories that only root may write),
// and a file with its owner's. A descriptor, or -1 with errno (ENOENT also
// for a link of root's through a directory others may write, EISDIR,
// EINVAL for a FIFO, device, socket or pseudo file, ENOSYS without /proc,
// EPERM when the owner's identity cannot be taken: the file may be fine).
int OpenImageFile(const char *path);
// The image's presence as the reader finds it (a link whose target its
// owner cannot reach is missing): true only for ENOENT.
bool ImageFileMissing(const char *path);
// OwnFileProblem for the image, with EPERM's own words.
const char *ImageOpenProblem(int error);

// An open that failed for a reason that may pass by itself (no descriptor
// or memory to spare, a signal): nothing is wrong with the file.
bool OpenErrorMayPass(int error);

// Reads from fd until size bytes, the end or an error (retrying EINTR):
// the count read; *error is the read's errno, or 0.
size_t ReadAllFrom(int fd, void *buffer, size_t size, int *error);
// Writes all length bytes (retrying EINTR): 0, or -1 with errno set.
int WriteAllTo(int fd, const void *bytes, size_t length);
// Syncs the directory of the descriptor, so a name just renamed into place
// outlives a power loss: 0, or -1 with errno set.
int SyncDirectory(int directory);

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
// Advisory record locks over a whole file, from offset 0 to its end however
// far it grows: the progress file's, its readers' and the update lock.

// Sets a lock of the given type (F_RDLCK, F_WRLCK, F_UNLCK) with the fcntl
// command (F_SETLK, F_SETLKW). The system call's result: 0, or -1 with errno.
int SetWholeFileLock(int fd, short type, int command);

// A lock that any user may hold against us is waited for only within a
// budget: F_SETLK is retried every few milliseconds on the monotonic clock
// until it is had, *budgetLeftNs is spent, or stopPending (may be null)
// says a stop was asked for. The time waited is taken off *budgetLeftNs, so
// one budget can span a whole run; with none left the lock is tried once.
// 0 when held; -1 with errno (EAGAIN when given up).
int SetWholeFileLockWithin(int fd, short type, int64_t *budgetLeftNs, bool (*stopPending)(void));

// True when another process holds a lock on the file that a lock of the
// given type would conflict with; *holder (when given) receives its pid, 0
// when the kernel cannot name it here.
bool WholeFileLockHeldElsewhere(int fd, short type, pid_t *holder = nullptr);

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

constexpr int32_t RESUME_RECORDED = 0;      // listed now, and on disk
constexpr int32_t RESUME_LISTED_BEFORE = 1; // an earlier run listed it
constexpr int32_t RESUME_NOT_RECORDED = 2;  // the list cannot name it

// Under the update lock: a list that an earlier tolvane left at
// OLD_RESUME_FILE_PATH (a file of ours that reads as a list) is added to
// the list and then removed; a backplane it names may be waiting. 0, or -1
// with errno when the list could not be written (the old file then stays).
int32_t AdoptOldResumeList(void);

// The file as a run found it before its note, byte for byte, so that a
// note taken back leaves it exactly as it was, whatever it held: the
// caller's, kept from the note to the end of the bootload.
constexpr size_t RESUME_SNAPSHOT_MAX = 8192; // far more than any list: a foreign file fits too
struct ResumeSnapshot {
    bool Exists;
    bool Whole; // read to its end, and all of it fitted in Text
    int Error;  // why not, when it exists and is not whole
    size_t Length;
    bool Rewritten; // the note changed the file: there is something to put back
    char Text[RESUME_SNAPSHOT_MAX];
};

// Before the wake-up is written: lists the backplane in the file, durably,
// so a run killed the moment the chip leaves its application can still be
// resumed; *before receives the file as it was. On RESUME_NOT_RECORDED
// *problem says why (the file is not one of the program's, cannot be read
// whole, is full, or cannot be written), and the backplane must not be
// woken: nothing could resume it.
int32_t NoteBackplaneWaking(const char *bus, uint8_t address, ResumeSnapshot *before,
                            const char **problem);
// After a wake-up that failed without resuming, or a note that did not
// reach the disk: the file exactly as *before found it, once (a second call
// does nothing). Says on stderr when it cannot.
void RestoreResumeFile(ResumeSnapshot *before);
// After an update that ended in success.
void ForgetBackplane(const char *bus, uint8_t address);
// Removes every listed backplane of the bus among addresses (7-bit) in one
// rewrite: 0 (also when none was listed), or -1 with errno set.
int32_t ForgetBackplanes(const char *bus, const uint8_t *addresses, int32_t count);

// ---------------------------------------------------------------------------
// JSON strings, as every program of the project writes them: the quotes
// around the text, quotes and backslashes escaped, control bytes as \u00XX,
// and bytes from 0x7F as \u00XX too (the texts come from fixed-width
// fields and paths, not UTF-8, so each byte stands for itself, as Latin-1)
// or, with JSON_STRING_ASCII, as a question mark, for records that keep
// printable ASCII only. A null text is the empty string.
constexpr unsigned JSON_STRING_ASCII = 1;

// Into out (size bytes, NUL-terminated, cut to fit): the length of the
// whole string. A share other than 0 bounds the escaped text, quotes not
// counted: it is cut before the escape that would pass the share, never
// through one.
size_t FormatJsonString(char *out, size_t size, const char *text, size_t share, unsigned mode);
// To stream, whole, bytes from 0x7F as \u00XX.
void PrintJsonString(FILE *stream, const char *text);

// ---------------------------------------------------------------------------
// The history of updates: every run that got past the usage and
// missing-image checks adds one entry, a JSON object on a line of its own,
// newest last; the file keeps the newest HISTORY_MAX_ENTRIES.

constexpr const char *HISTORY_FILE_PATH = "/var/lib/tolvane/history";
constexpr int32_t HISTORY_MAX_ENTRIES = 300;
constexpr int32_t HISTORY_LINE_MAX = 1024; // with its line end

constexpr int32_t HISTORY_SUCCESS = 0;
constexpr int32_t HISTORY_FAILURE = 1;     // an update that did not succeed
constexpr int32_t HISTORY_REFUSED = 2;     // a run refused before the bus
constexpr int32_t HISTORY_RUNNING = 3;     // written by StartHistory
constexpr int32_t HISTORY_INTERRUPTED = 4; // a running entry whose run is gone

// What the chip said of itself at the start of an update.
struct HistoryChip {
    bool Received; // false: the run did not get that far
    uint32_t SiliconId;
    uint8_t SiliconRevision;
    uint32_t BootloaderVersion;
};

// What a one-byte read at the requested backplane's application said after
// the bootload ended: not asked (or the bus failed), answered, or silent.
constexpr int32_t HISTORY_APP_NOT_ASKED = 0;
constexpr int32_t HISTORY_APP_ANSWERS = 1;
constexpr int32_t HISTORY_APP_SILENT = 2;

// The boot id of /proc/sys/kernel/random/boot_id: 36 characters and a NUL.
// Beside a CLOCK_BOOTTIME stamp it says which boot the stamp belongs to.
constexpr int32_t BOOT_ID_SIZE = 37;
// A run's id beside the boot id: "<CLOCK_BOOTTIME ns at its start>-<pid>",
// which no other run of the same boot shares, in any pid namespace.
constexpr int32_t RUN_ID_SIZE = 48;

constexpr int32_t HISTORY_DIGEST_SIZE = 32;                              // SHA-256
constexpr int32_t HISTORY_DIGEST_HEX_SIZE = 2 * HISTORY_DIGEST_SIZE + 1; // with the NUL

// The members a line read back had, in their order, and which of them were
// null: what writing it again byte for byte takes (lines of older tolvanes
// lack the newer members). All zero for an entry of this run, which is
// written whole, in today's order. The numbering is the history's own.
constexpr int32_t HISTORY_MEMBERS_MAX = 24;
constexpr int32_t HISTORY_CHIP_MEMBERS_MAX = 3;
struct HistoryMembers {
    uint8_t Count;
    uint8_t Order[HISTORY_MEMBERS_MAX];
    uint8_t ChipCount;
    uint8_t ChipOrder[HISTORY_CHIP_MEMBERS_MAX];
    uint32_t Null; // a bit for each member
};

// One entry. The writer's texts are its own (a run's strings); an entry
// read back has its texts in the storage its reader was given.
struct HistoryEntry {
    int64_t Time; // seconds since the epoch (UTC)
    char Bus[BUS_NAME_SIZE];
    uint8_t Address;    // 7-bit, of the application; lines say AddressAsWritten
    int32_t Outcome;    // HISTORY_*
    int32_t Code;       // the result code of a failure
    const char *Text;   // the verdict, or what refused the run
    const char *Reason; // a refusal's kind: busy, lock, resume_list, image, signal, bus,
                        // waiting, recover
    bool HasImage;      // the image was read: rows, size and digest stand
    int32_t RowsFlashed;
    int32_t Rows;
    uint32_t Size;
    uint8_t Digest[HISTORY_DIGEST_SIZE]; // the image's SHA-256
    const char *Signer;                  // the key file that verified the image; null: unsigned
    bool Resumed;                        // the update resumed a backplane waiting in its bootloader
    bool Recovery;                       // tolvane --recover: a waiting backplane without a record
    const char *Probe;                   // what the bus said before the wake-up; null: not asked
    int64_t DurationMs;
    int32_t Pid;             // the run's process: the writer's own
    HistoryChip Chip;        // what the chip reported at the start, if it got that far
    char Boot[BOOT_ID_SIZE]; // this boot's id; empty: unknown (written as null)
    char Run[RUN_ID_SIZE];   // this run's id (NewRunId); its running entry is matched by both
    // CLOCK_BOOTTIME in nanoseconds just before the wake-up write; 0: not woken.
    int64_t WokenNs;
    int32_t ApplicationAnswers; // HISTORY_APP_*
    const char *Next;           // the command the run advised; null: none
    HistoryMembers Members;     // as read back; zero when written by this run
};

// Adds the entry, or replaces the running entry of the same run (boot and
// run id) with it, rewriting the file whole. 0, or -1 with errno set.
int32_t AppendHistory(const HistoryEntry *entry);
// For the holder of the update lock, before it wakes anything: adds the
// entry as running (a killed run leaves it), and marks every other running
// entry interrupted, since its run is gone, whatever its pid was (a pid is
// used again, and every run in a container may have the same). 0, or -1
// with errno set.
int32_t StartHistory(const HistoryEntry *entry);

// The one reading of a line (without its line end), for every reader of
// the history: true, and entry filled, when the line is one of the
// program's own, a JSON object of printable ASCII as the program writes it
// (strict JSON, its own escapes only, each known member of its type, the
// members it does not know skipped) with its time, bus, address and
// outcome. An address written in its odd form (a1) reads as the even one,
// the same backplane (0x50). The entry's texts point into texts, which the
// caller owns: a line's texts together never outgrow the line.
bool ParseHistoryLine(const char *line, size_t length, HistoryEntry *entry,
                      char texts[HISTORY_LINE_MAX]);
bool HistoryLineIsOurs(const char *line, size_t length);

// The entry as a line, with its line end; its length (at most
// HISTORY_LINE_MAX). An entry of this run is written whole, each text
// within its share of the line and in printable ASCII; an entry read back
// is written as it was read, byte for byte, but for the members it did not
// know and the odd form of its address.
size_t FormatHistoryLine(const HistoryEntry *entry, char line[HISTORY_LINE_MAX + 1]);
// An entry's time as its line says it: "2026-12-18T00:00:00Z"; its digest
// as lower-case hex.
void FormatHistoryTime(int64_t seconds, char text[32]);
void FormatHistoryDigest(const uint8_t digest[HISTORY_DIGEST_SIZE],
                         char text[HISTORY_DIGEST_HEX_SIZE]);
// A running entry read back whose run is gone (only one update runs at a
// time, and it holds the update lock): interrupted, "ended without a
// verdict".
void MarkHistoryInterrupted(HistoryEntry *entry);

// Reading the history a line at a time, oldest first, through a buffer of
// the reader's: no reader holds the whole file.
struct HistoryReader {
    int Fd;
    int Error;         // the errno of a read that failed, else 0
    int32_t Foreign;   // lines skipped so far: cut short, too long, not the program's own
    const char *Line;  // the line of the entry last read, with its line end
    size_t Length;     // and its length
    size_t Start, End; // what Buffer holds unread
    bool AtEnd;
    bool Skipping; // within a line too long to be ours
    char Buffer[4 * HISTORY_LINE_MAX];
    char Texts[HISTORY_LINE_MAX]; // the texts of the entry last read
};
// 0, or -1 with errno: ENOENT when there is no history (or no records
// directory) yet, or what OpenRecordFile said of one that is not ours.
int32_t OpenHistory(HistoryReader *reader);
// The next entry of the program's own: true and entry filled (its texts
// valid until the next call), or false at the end and when a read failed
// (Error says so).
bool NextHistoryEntry(HistoryReader *reader, HistoryEntry *entry);
// Back to the first line, for another walk over the same file: 0, or -1.
int32_t RewindHistory(HistoryReader *reader);
void CloseHistory(HistoryReader *reader);

// Calls visit for each entry of the program's own in the history, oldest
// first; nothing when there is no history to read.
template <typename Visit>
void ForEachHistoryEntry(Visit visit) {
    HistoryReader reader;
    if (OpenHistory(&reader) != 0)
        return;
    HistoryEntry entry;
    while (NextHistoryEntry(&reader, &entry))
        visit(static_cast<const HistoryEntry &>(entry));
    CloseHistory(&reader);
}

// Reads the boot id (36 characters, NUL-terminated). False, and id empty,
// when it cannot be read.
bool ReadBootId(char id[BOOT_ID_SIZE]);

// CLOCK_BOOTTIME now, in nanoseconds.
int64_t BootTimeNs(void);

// The newest wake-up stamp (woken_ns) of a running or interrupted entry of
// this boot on the bus, for the 7-bit address (or any address when address
// is above 0x7f): 0 when the history holds none.
int64_t NewestWakeUp(const char *bus, uint8_t address, const char *boot);

// The 7-bit addresses of the bus whose newest entry is not a success, in
// the order the history first names them: their count (at most max).
int32_t UnfinishedBackplanes(const char *bus, uint8_t *addresses, int32_t max);

// This run's id, made from the time now and the pid: called once at the
// start of a run. It needs no entropy, so it is had at once at boot too.
void NewRunId(char id[RUN_ID_SIZE]);
