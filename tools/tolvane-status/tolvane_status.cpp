// tolvane-status: shows what /var/tolvane.progress says about the firmware
// update that tolvane runs, read under the same whole-file lock it writes
// under, once, as JSON, or live until the update ends.
#include "json_output.h"
#include "progress_record.h"
#include "records.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exit statuses, also listed by --help.
constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_MISSING = 2;
constexpr int EXIT_UNREADABLE = 3;
constexpr int EXIT_WRONG_SIZE = 4;
constexpr int EXIT_FOREIGN = 5;
constexpr int EXIT_UPDATE_FAILED = 6;
constexpr int EXIT_UPDATE_INTERRUPTED = 7;

constexpr int BAR_WIDTH = 40;
constexpr int DEFAULT_INTERVAL_MS = 200;
constexpr int MAX_INTERVAL_MS = 60000;

enum Mode { MODE_LINE, MODE_JSON };

// A decoded record: texts are NUL-terminated copies of at most their field.
struct Progress {
    uint8_t kind;
    uint8_t state;
    uint8_t percent;
    char message[PROGRESS_MESSAGE_SIZE + 1];
    char detail[PROGRESS_DETAIL_SIZE + 1];
    int32_t errorCode;
    struct timespec written; // the file's time: when the record was written
};

void PrintHelp(const char *name) {
    printf("usage: %s [--json] [--watch [--interval MS] | --history [-n N]]\n"
           "Shows the progress of the backplane firmware update from %s.\n"
           "  (none)         one line: starting, flashing N%%, interrupted at N%%, done 100%%\n"
           "                 or failed (error N)\n"
           "  --json         the same as one JSON object\n"
           "  --watch        follows the update until no update runs and the record stays:\n"
           "                 a line redrawn in place on a terminal, else a line (or with\n"
           "                 --json an object) for every change\n"
           "  --interval MS  how often --watch reads the file (default %d)\n"
           "  --history      the updates of this controller, newest last; with --json one\n"
           "                 array of them\n"
           "  -n N           with --history: only the newest N\n"
           "  --help         this help\n"
           "  --version      the program's version\n"
           "exit status:\n"
           "  0  the record was read (with --watch: the update succeeded)\n"
           "  1  wrong command line\n"
           "  2  there is no progress file (and no update is starting)\n"
           "  3  the progress file cannot be opened, locked or read\n"
           "  4  the file is not a progress record: its size is not %d bytes\n"
           "  5  the file is not a progress record: it is of another kind\n"
           "  6  (--watch) the update failed\n"
           "  7  (--watch) the update was interrupted: no update runs, the record says flashing\n"
           "When no update is running and an earlier one did not finish, it names each\n"
           "backplane that may be waiting in its bootloader (from %s).\n",
           name, PROGRESS_FILE_PATH, DEFAULT_INTERVAL_MS, PROGRESS_RECORD_SIZE, RESUME_FILE_PATH);
}

void CopyText(char *to, const char *field, int32_t width) {
    size_t length = strnlen(field, static_cast<size_t>(width));
    memcpy(to, field, length);
    to[length] = '\0';
}

// Reads the whole record under a shared lock. Returns EXIT_OK or the exit
// status that names the trouble; error receives errno where there is one.
int ReadProgress(Progress *progress, int *error) {
    *error = 0;
    // Never waiting on a FIFO or reading through a link put at the path.
    int fd = OpenOwnFile(PROGRESS_FILE_PATH, O_RDONLY, false);
    if (fd < 0) {
        *error = errno;
        return errno == ENOENT ? EXIT_MISSING : EXIT_UNREADABLE;
    }
    // Any user may hold a lock on the record, so one is waited for only a
    // while; an update's writer holds it for a single write.
    int64_t waitLeftNs = 2000000000;
    if (SetWholeFileLockWithin(fd, F_RDLCK, &waitLeftNs, nullptr) != 0) {
        *error = errno;
        close(fd);
        return EXIT_UNREADABLE;
    }
    // One byte more than a record, to tell a longer file from a record.
    uint8_t bytes[PROGRESS_RECORD_SIZE + 1];
    size_t total = ReadAllFrom(fd, bytes, sizeof bytes, error);
    int status = *error != 0 ? EXIT_UNREADABLE : EXIT_OK;
    struct stat info;
    progress->written = fstat(fd, &info) == 0 ? info.st_mtim : timespec{};
    SetWholeFileLock(fd, F_UNLCK, F_SETLK);
    close(fd);
    if (status != EXIT_OK)
        return status;
    if (total != PROGRESS_RECORD_SIZE)
        return EXIT_WRONG_SIZE;

    ProgressRecord record;
    memcpy(&record, bytes, sizeof record);
    progress->kind = record.Kind;
    if (record.Kind != PROGRESS_KIND)
        return EXIT_FOREIGN;
    progress->state = record.State;
    progress->percent = record.Percent;
    CopyText(progress->message, record.Message, PROGRESS_MESSAGE_SIZE);
    CopyText(progress->detail, record.Detail, PROGRESS_DETAIL_SIZE);
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i)
        code |= static_cast<uint32_t>(record.ErrorCode[i]) << (8 * i);
    progress->errorCode = static_cast<int32_t>(code);
    return EXIT_OK;
}

void ReportReadFailure(int status, int error) {
    switch (status) {
    case EXIT_MISSING:
        fprintf(stderr, "tolvane-status: no progress file %s: no update has reported yet\n",
                PROGRESS_FILE_PATH);
        break;
    case EXIT_UNREADABLE:
        fprintf(stderr, "tolvane-status: cannot read %s: %s\n", PROGRESS_FILE_PATH,
                error == EAGAIN ? "another process holds its lock" : OwnFileProblem(error));
        break;
    case EXIT_WRONG_SIZE:
        fprintf(stderr, "tolvane-status: %s is not a progress record (not %d bytes long)\n",
                PROGRESS_FILE_PATH, PROGRESS_RECORD_SIZE);
        break;
    default:
        fprintf(stderr, "tolvane-status: %s is not a progress record (of another kind)\n",
                PROGRESS_FILE_PATH);
        break;
    }
}

bool Succeeded(const Progress &p) {
    return p.state == PROGRESS_STATE_FLASHING && p.percent == 100;
}
bool Failed(const Progress &p) {
    return p.state == PROGRESS_STATE_FAILED;
}

// Text for a human: unprintable bytes shown as '?'; PrintText also drops
// trailing blanks. Each printer returns the number of characters it
// printed.
int PrintShown(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        putchar(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return static_cast<int>(length);
}

int PrintText(const char *text) {
    size_t length = text != nullptr ? strlen(text) : 0;
    while (length > 0 && text[length - 1] == ' ')
        --length;
    return PrintShown(text, length);
}

int PrintTexts(const Progress &p) {
    int printed = PrintText(p.message);
    if (p.detail[0] != '\0') {
        putchar(' ');
        printed += 1 + PrintText(p.detail);
    }
    return printed;
}

// The newest entry of the history that is no refusal (a refused run
// changes no chip), of one backplane or (bus null) of any: what tolvane
// said when that run ended.
struct LastRun {
    bool found;
    char bus[BUS_NAME_SIZE];
    uint8_t address; // 7-bit
    int32_t outcome;
    int32_t code;
    int32_t answers; // HISTORY_APP_*
    char text[HISTORY_LINE_MAX];
};
void FindLastRun(const char *bus, uint8_t address, LastRun *last);

// One line, without its line end.
int PrintSummary(const Progress &p) {
    if (Succeeded(p))
        return printf("done 100%%");
    if (p.state == PROGRESS_STATE_FLASHING)
        return printf("flashing %u%% ", p.percent) + PrintTexts(p);
    if (Failed(p)) {
        int printed = printf("failed (error %d): ", static_cast<int>(p.errorCode));
        // The words tolvane printed for that run, where the history has them.
        static LastRun last;
        FindLastRun(nullptr, 0, &last);
        if (!last.found || last.outcome != HISTORY_FAILURE)
            return printed + PrintTexts(p);
        printed +=
            printf("backplane %02x on ", AddressAsWritten(last.address)) + PrintText(last.bus);
        return printed + printf(": ") + PrintText(last.text);
    }
    return printf("state %u, %u%%: ", p.state, p.percent) + PrintTexts(p);
}

// The backplanes an unfinished update left, shown only while no update
// runs: a running one may be the resume itself.
struct Waiting {
    bool updateRunning;
    struct timespec updateStarted;
    ResumeList list;
};

void ReadWaiting(Waiting *waiting) {
    waiting->updateRunning = UpdateRunning(&waiting->updateStarted);
    if (waiting->updateRunning)
        waiting->list.Count = 0;
    else
        ReadResumeList(&waiting->list);
}

// The result codes of an image that is not for the chip (its silicon id or
// revision) or not for its bootloader (its version).
constexpr int32_t CODE_WRONG_DEVICE = 6;
constexpr int32_t CODE_WRONG_VERSION = 7;

void PrintWaiting(const Waiting &waiting) {
    for (int32_t i = 0; i < waiting.list.Count; ++i) {
        const WaitingBackplane &backplane = waiting.list.Backplanes[i];
        unsigned argument = AddressAsWritten(backplane.Address);
        // Every command names the bus, unless it is the default one.
        const char *option = BusOption(backplane.Bus);
        static LastRun last;
        FindLastRun(backplane.Bus, backplane.Address, &last);
        printf("backplane %02x on ", argument);
        PrintText(backplane.Bus);
        // Advice only where the records show it can help.
        if (last.found && last.answers == HISTORY_APP_ANSWERS) {
            printf(" is listed, but its application answered when its last update ended: it "
                   "does not wait in its bootloader; run 'tolvane %s--forget %02x'\n",
                   option, argument);
        } else if (last.found && last.outcome == HISTORY_SUCCESS) {
            printf(" was updated, but its application did not answer when the update ended "
                   "(it may still be starting): run 'tolvane %s%02x' once it answers, or "
                   "'tolvane %s--forget %02x' if it was removed\n",
                   option, argument, option, argument);
        } else if (last.found && last.outcome == HISTORY_FAILURE &&
                   (last.code == CODE_WRONG_DEVICE || last.code == CODE_WRONG_VERSION)) {
            printf(" may be waiting in its bootloader, but the image is not for it (");
            PrintShown(last.text, strlen(last.text));
            printf("): run 'tolvane %s%02x' once an image built for it is in place\n", option,
                   argument);
        } else {
            printf(" did not finish its update and may be waiting in its bootloader: run "
                   "'tolvane %s%02x' again to resume it\n",
                   option, argument);
        }
    }
}

void PrintWaitingJson(const Waiting &waiting) {
    printf(",\"update_running\":%s,\"waiting\":[", waiting.updateRunning ? "true" : "false");
    for (int32_t i = 0; i < waiting.list.Count; ++i) {
        const WaitingBackplane &backplane = waiting.list.Backplanes[i];
        printf("%s{\"bus\":", i == 0 ? "" : ",");
        PrintJsonString(backplane.Bus);
        printf(",\"address\":\"%02x\"}", AddressAsWritten(backplane.Address));
    }
    putchar(']');
}

// ---------------------------------------------------------------------------
// The history of updates that tolvane keeps, as records reads it.

void FindLastRun(const char *bus, uint8_t address, LastRun *last) {
    memset(last, 0, sizeof *last);
    ForEachHistoryEntry([&](const HistoryEntry &entry) {
        if (entry.Outcome == HISTORY_REFUSED ||
            (bus != nullptr && (strcmp(entry.Bus, bus) != 0 || entry.Address != address)))
            return;
        last->found = true;
        memcpy(last->bus, entry.Bus, sizeof last->bus);
        last->address = entry.Address;
        last->outcome = entry.Outcome;
        last->code = entry.Code;
        last->answers = entry.ApplicationAnswers;
        snprintf(last->text, sizeof last->text, "%s", entry.Text != nullptr ? entry.Text : "");
    });
}

void ReportForeignLines(int32_t foreign) {
    if (foreign > 0)
        fprintf(stderr, "tolvane-status: %d line%s of %s %s not the program's own and %s skipped\n",
                static_cast<int>(foreign), foreign == 1 ? "" : "s", HISTORY_FILE_PATH,
                foreign == 1 ? "is" : "are", foreign == 1 ? "was" : "were");
}

// A successful update as the history has it: when, the image, and the
// bootloader version the chip reported.
struct LastSuccess {
    bool found;
    char bus[BUS_NAME_SIZE];
    char address[8];
    char time[32];
    char sha256[HISTORY_DIGEST_HEX_SIZE];
    char bootloader[16];
};

// Every backplane that the history or the resume list names.
constexpr int32_t KNOWN_BACKPLANES_MAX = 128;

struct KnownBackplane {
    char bus[BUS_NAME_SIZE];
    uint8_t address; // 7-bit
    bool listed;     // in the resume list: it may be waiting in its bootloader
    LastSuccess last;
};

struct Backplanes {
    int32_t count;
    int32_t left_out; // beyond KNOWN_BACKPLANES_MAX
    KnownBackplane known[KNOWN_BACKPLANES_MAX];
    LastSuccess newest; // the newest success of any backplane
};

KnownBackplane *FindOrAdd(Backplanes *all, const char *bus, uint8_t address) {
    for (int32_t i = 0; i < all->count; ++i) {
        KnownBackplane &known = all->known[i];
        if (strcmp(known.bus, bus) == 0 && known.address == address)
            return &known;
    }
    if (all->count == KNOWN_BACKPLANES_MAX) {
        ++all->left_out;
        return nullptr;
    }
    KnownBackplane &added = all->known[all->count++];
    memset(&added, 0, sizeof added);
    snprintf(added.bus, sizeof added.bus, "%s", bus);
    added.address = address;
    return &added;
}

void ReadBackplanes(Backplanes *all) {
    memset(all, 0, sizeof *all);
    ForEachHistoryEntry([&](const HistoryEntry &entry) {
        KnownBackplane *known = FindOrAdd(all, entry.Bus, entry.Address);
        // A success whose application did not answer at the address is no
        // proof that this backplane runs the image (a recovery may have
        // finished another backplane's chip).
        if (known == nullptr || entry.Outcome != HISTORY_SUCCESS ||
            entry.ApplicationAnswers == HISTORY_APP_SILENT)
            return;
        LastSuccess &last = known->last;
        last.found = true;
        memcpy(last.bus, entry.Bus, sizeof last.bus);
        snprintf(last.address, sizeof last.address, "%02x", AddressAsWritten(entry.Address));
        FormatHistoryTime(entry.Time, last.time);
        if (entry.HasImage)
            FormatHistoryDigest(entry.Digest, last.sha256);
        else
            snprintf(last.sha256, sizeof last.sha256, "null");
        if (entry.Chip.Received)
            snprintf(last.bootloader, sizeof last.bootloader, "0x%06x",
                     static_cast<unsigned>(entry.Chip.BootloaderVersion & 0xFFFFFF));
        else
            snprintf(last.bootloader, sizeof last.bootloader, "unknown");
        all->newest = last;
    });
    static ResumeList list;
    ReadResumeList(&list);
    for (int32_t i = 0; i < list.Count; ++i) {
        KnownBackplane *known = FindOrAdd(all, list.Backplanes[i].Bus, list.Backplanes[i].Address);
        if (known != nullptr)
            known->listed = true;
    }
    // By bus, then address, whatever order the files name them in; a bus
    // of fewer digits is a lower bus (/dev/i2c5 before /dev/i2c10).
    for (int32_t i = 1; i < all->count; ++i) {
        for (int32_t j = i; j > 0; --j) {
            KnownBackplane &a = all->known[j - 1];
            KnownBackplane &b = all->known[j];
            size_t aLength = strlen(a.bus), bLength = strlen(b.bus);
            int order = aLength != bLength ? (aLength < bLength ? -1 : 1) : strcmp(a.bus, b.bus);
            if (order < 0 || (order == 0 && a.address <= b.address))
                break;
            KnownBackplane swapped = a;
            a = b;
            b = swapped;
        }
    }
}

void PrintSuccessLine(const LastSuccess &last) {
    printf("last successful update of %s on %s: %s, image sha256 %s, bootloader %s\n", last.address,
           last.bus, last.time, last.sha256, last.bootloader);
}

// After the waiting ones, a line for each backplane with a success.
void PrintBackplanes(const Backplanes &all) {
    for (int32_t i = 0; i < all.count; ++i) {
        if (all.known[i].last.found)
            PrintSuccessLine(all.known[i].last);
    }
    if (all.left_out > 0)
        printf("(%d more backplanes not shown)\n", static_cast<int>(all.left_out));
}

void PrintLastSuccessJson(const LastSuccess &last) {
    if (!last.found) {
        printf("null");
        return;
    }
    printf("{\"bus\":");
    PrintJsonString(last.bus);
    printf(",\"address\":");
    PrintJsonString(last.address);
    printf(",\"time\":");
    PrintJsonString(last.time);
    printf(",\"sha256\":");
    PrintJsonString(last.sha256);
    printf(",\"bootloader_version\":");
    PrintJsonString(last.bootloader);
    printf("}");
}

void PrintBackplanesJson(const Backplanes &all, const Waiting &waiting) {
    printf(",\"last_success\":");
    PrintLastSuccessJson(all.newest);
    printf(",\"backplanes\":[");
    for (int32_t i = 0; i < all.count; ++i) {
        const KnownBackplane &known = all.known[i];
        printf("%s{\"bus\":", i == 0 ? "" : ",");
        PrintJsonString(known.bus);
        printf(",\"address\":\"%02x\",\"may_be_waiting\":%s,\"last_success\":",
               AddressAsWritten(known.address),
               known.listed && !waiting.updateRunning ? "true" : "false");
        PrintLastSuccessJson(known.last);
        putchar('}');
    }
    putchar(']');
}

// One entry of --history as a line for a human.
void PrintHistoryLine(const HistoryEntry &entry) {
    char time[32];
    FormatHistoryTime(entry.Time, time);
    printf("%s %02x on %s: ", time, AddressAsWritten(entry.Address), entry.Bus);
    const char *text = entry.Text != nullptr ? entry.Text : "";
    // As much of a text as a line has room for.
    constexpr size_t TEXT_SHOWN = 79;
    constexpr size_t REASON_SHOWN = 23;
    if (entry.Outcome == HISTORY_REFUSED) {
        const char *reason = entry.Reason != nullptr ? entry.Reason : "null";
        printf("refused (");
        PrintShown(reason, strnlen(reason, REASON_SHOWN));
        printf("): ");
        PrintShown(text, strnlen(text, TEXT_SHOWN));
        putchar('\n');
        return;
    }
    PrintShown(text, strnlen(text, TEXT_SHOWN));
    char digest[HISTORY_DIGEST_HEX_SIZE] = "null";
    char rows[16] = "null";
    if (entry.HasImage) {
        FormatHistoryDigest(entry.Digest, digest);
        snprintf(rows, sizeof rows, "%d", static_cast<int>(entry.Rows));
    }
    printf(", %d of %s rows, image sha256 %s\n", static_cast<int>(entry.RowsFlashed), rows, digest);
}

// --history: the newest count entries (all when count is 0), newest last,
// as lines or as one JSON array of the entries.
int PrintHistory(Mode mode, int count) {
    HistoryReader reader;
    HistoryEntry entry;
    int total = 0, newestRunning = -1;
    bool read = OpenHistory(&reader) == 0;
    while (read && NextHistoryEntry(&reader, &entry)) {
        if (entry.Outcome == HISTORY_RUNNING)
            newestRunning = total;
        ++total;
    }
    if (!read || reader.Error != 0 || RewindHistory(&reader) != 0) {
        if (read)
            CloseHistory(&reader);
        fprintf(stderr, "tolvane-status: no history %s: no update has run yet\n",
                HISTORY_FILE_PATH);
        if (mode == MODE_JSON)
            printf("[]\n");
        return EXIT_MISSING;
    }
    // Only one update runs at a time: an older running entry, and the
    // newest one while no update holds the lock, belong to runs that are
    // gone.
    if (!UpdateRunning(nullptr))
        newestRunning = -1;
    int skip = count > 0 && total > count ? total - count : 0;
    if (mode == MODE_JSON)
        putchar('[');
    for (int index = 0; NextHistoryEntry(&reader, &entry); ++index) {
        if (index != newestRunning && entry.Outcome == HISTORY_RUNNING)
            MarkHistoryInterrupted(&entry);
        if (index < skip)
            continue;
        if (mode == MODE_LINE) {
            PrintHistoryLine(entry);
            continue;
        }
        char line[HISTORY_LINE_MAX + 1];
        size_t length = FormatHistoryLine(&entry, line);
        printf("%s%.*s", index > skip ? "," : "", static_cast<int>(length - 1), line);
    }
    CloseHistory(&reader);
    if (mode == MODE_JSON)
        printf("]\n");
    ReportForeignLines(reader.Foreign);
    return EXIT_OK;
}

// One reading of everything the program shows: the record (or why there is
// none) and the update lock with the waiting backplanes.
struct Snapshot {
    int readStatus; // EXIT_OK, or what ReadProgress said
    int error;
    Progress progress;
    Waiting waiting;
};

enum Outcome {
    OUTCOME_NONE,        // no record, no update running
    OUTCOME_STARTING,    // no record yet, an update holds the lock
    OUTCOME_FLASHING,    // the record says flashing, an update holds the lock
    OUTCOME_INTERRUPTED, // the record says flashing, no update runs
    OUTCOME_DONE,
    OUTCOME_FAILED,
    OUTCOME_UNKNOWN, // a record of a state tolvane does not write
    OUTCOME_UNREADABLE,
};

void TakeSnapshot(Snapshot *snapshot) {
    memset(snapshot, 0, sizeof *snapshot);
    snapshot->readStatus = ReadProgress(&snapshot->progress, &snapshot->error);
    ReadWaiting(&snapshot->waiting);
}

bool Before(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

Outcome OutcomeOf(const Snapshot &s) {
    bool running = s.waiting.updateRunning;
    if (s.readStatus == EXIT_MISSING)
        return running ? OUTCOME_STARTING : OUTCOME_NONE;
    if (s.readStatus != EXIT_OK)
        return OUTCOME_UNREADABLE;
    // A record written before the running update took the lock is the
    // previous run's: this one has not reported yet.
    if (running && Before(s.progress.written, s.waiting.updateStarted))
        return OUTCOME_STARTING;
    if (Succeeded(s.progress))
        return OUTCOME_DONE;
    if (Failed(s.progress))
        return OUTCOME_FAILED;
    if (s.progress.state == PROGRESS_STATE_FLASHING)
        return running ? OUTCOME_FLASHING : OUTCOME_INTERRUPTED;
    return OUTCOME_UNKNOWN;
}

const char *const OUTCOME_NAMES[] = {"none", "starting", "flashing", "interrupted",
                                     "done", "failed",   "unknown",  "unreadable"};

// One line, without its line end; the number of characters printed.
int PrintLine(const Snapshot &s) {
    const Progress &p = s.progress;
    switch (OutcomeOf(s)) {
    case OUTCOME_NONE:
        return printf("no update is running and none has reported");
    case OUTCOME_STARTING:
        return printf("starting: an update is running and has not reported yet");
    case OUTCOME_INTERRUPTED:
        return printf("interrupted at %u%%: no update is running; ", p.percent) + PrintTexts(p);
    case OUTCOME_UNREADABLE:
        return printf("the progress file cannot be read");
    default:
        return PrintSummary(p);
    }
}

void PrintJson(const Snapshot &s, bool withBackplanes) {
    const Progress &p = s.progress;
    Outcome outcome = OutcomeOf(s);
    printf("{\"status\":\"%s\"", OUTCOME_NAMES[outcome]);
    if (s.readStatus == EXIT_OK && outcome != OUTCOME_STARTING) {
        printf(",\"state\":%u,\"percent\":%u,\"message\":", p.state, p.percent);
        PrintJsonString(p.message);
        printf(",\"detail\":");
        PrintJsonString(p.detail);
        printf(",\"error_code\":%d", static_cast<int>(p.errorCode));
    }
    PrintWaitingJson(s.waiting);
    if (withBackplanes) {
        static Backplanes all;
        ReadBackplanes(&all);
        PrintBackplanesJson(all, s.waiting);
    }
    printf("}\n");
}

void DrawBar(const Snapshot &s, int *longest) {
    const Progress &p = s.progress;
    int percent = s.readStatus != EXIT_OK || Failed(p) || OutcomeOf(s) == OUTCOME_STARTING
                      ? 0
                      : (p.percent > 100 ? 100 : p.percent);
    int filled = percent * BAR_WIDTH / 100;
    putchar('\r');
    putchar('[');
    for (int i = 0; i < BAR_WIDTH; ++i)
        putchar(i < filled ? '#' : '.');
    printf("] ");
    int length = PrintLine(s);
    // Blanks over whatever a longer earlier line left.
    if (length < *longest)
        printf("%*s", *longest - length, "");
    else
        *longest = length;
}

bool SameRecord(const Snapshot &a, const Snapshot &b) {
    const Progress &x = a.progress;
    const Progress &y = b.progress;
    if (a.readStatus != b.readStatus)
        return false;
    return a.readStatus != EXIT_OK ||
           (x.state == y.state && x.percent == y.percent && x.errorCode == y.errorCode &&
            strcmp(x.message, y.message) == 0 && strcmp(x.detail, y.detail) == 0);
}

bool SameSnapshot(const Snapshot &a, const Snapshot &b) {
    return SameRecord(a, b) && a.waiting.updateRunning == b.waiting.updateRunning &&
           OutcomeOf(a) == OutcomeOf(b);
}

int ExitStatusOf(const Snapshot &s, bool watching) {
    switch (OutcomeOf(s)) {
    case OUTCOME_NONE:
        return EXIT_MISSING;
    case OUTCOME_UNREADABLE:
        return s.readStatus;
    case OUTCOME_FAILED:
        return watching ? EXIT_UPDATE_FAILED : EXIT_OK;
    case OUTCOME_INTERRUPTED:
        return watching ? EXIT_UPDATE_INTERRUPTED : EXIT_OK;
    default:
        return EXIT_OK;
    }
}

// Follows the update until no update holds the lock and the record stayed
// as it was since the last reading: then the outcome is final. On a
// terminal one line is redrawn in place; elsewhere (a log, a pipe) every
// change is a line of its own, or a JSON object with --json.
int Watch(Mode mode, int intervalMs) {
    const bool redraw = mode == MODE_LINE && isatty(STDOUT_FILENO) == 1;
    Snapshot shown;
    bool anyShown = false;
    int longest = 0;
    for (;;) {
        Snapshot now;
        TakeSnapshot(&now);
        if (now.readStatus != EXIT_OK && now.readStatus != EXIT_MISSING) {
            if (redraw && anyShown)
                putchar('\n');
            fflush(stdout);
            ReportReadFailure(now.readStatus, now.error);
            return now.readStatus;
        }
        // A line changes with the record or the outcome; a JSON object also
        // with whether an update holds the lock, which it carries.
        bool changed = !anyShown;
        if (anyShown && mode == MODE_JSON)
            changed = !SameSnapshot(now, shown);
        else if (anyShown)
            changed = !SameRecord(now, shown) || OutcomeOf(now) != OutcomeOf(shown);
        if (changed) {
            if (mode == MODE_JSON) {
                PrintJson(now, false);
            } else if (redraw) {
                DrawBar(now, &longest);
            } else {
                PrintLine(now);
                putchar('\n');
            }
            fflush(stdout);
        }
        if (anyShown && !changed && !now.waiting.updateRunning) {
            if (redraw)
                putchar('\n');
            if (mode == MODE_LINE)
                PrintWaiting(now.waiting);
            return ExitStatusOf(now, true);
        }
        shown = now;
        anyShown = true;
        usleep(static_cast<useconds_t>(intervalMs) * 1000);
    }
}

bool ParseInterval(const char *text, int *intervalMs) {
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > MAX_INTERVAL_MS)
        return false;
    *intervalMs = static_cast<int>(value);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "tolvane-status";
    Mode mode = MODE_LINE;
    bool watch = false;
    bool history = false;
    int historyCount = 0;
    int intervalMs = DEFAULT_INTERVAL_MS;
    bool intervalGiven = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            PrintHelp(name);
            return EXIT_OK;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("tolvane-status %s\n", TOLV_VERSION);
            return EXIT_OK;
        } else if (strcmp(argv[i], "--json") == 0 && mode == MODE_LINE) {
            mode = MODE_JSON;
        } else if (strcmp(argv[i], "--history") == 0 && !history) {
            history = true;
        } else if (strcmp(argv[i], "-n") == 0 && i + 1 < argc &&
                   ParseInterval(argv[i + 1], &historyCount)) {
            ++i;
        } else if (strncmp(argv[i], "-n", 2) == 0 && argv[i][2] != '\0' &&
                   ParseInterval(argv[i] + 2, &historyCount)) {
            // -n5, as head and tail take it.
        } else if (strcmp(argv[i], "--watch") == 0 && !watch) {
            watch = true;
        } else if (strcmp(argv[i], "--interval") == 0 && i + 1 < argc &&
                   ParseInterval(argv[i + 1], &intervalMs)) {
            intervalGiven = true;
            ++i;
        } else {
            fprintf(stderr,
                    "usage: %s [--json] [--watch [--interval MS] | --history [-n N]] (--help tells "
                    "more)\n",
                    name);
            return EXIT_USAGE;
        }
    }
    if ((history && watch) || (historyCount != 0 && !history)) {
        fprintf(stderr, "%s: -n goes with --history, and --history not with --watch\n", name);
        return EXIT_USAGE;
    }
    // Records reached through a directory that others could rename are not
    // shown: they might be anyone's.
    const char *problem = nullptr;
    if (FindRecordsDirectory(&problem) != 0 && problem != nullptr)
        fprintf(stderr, "tolvane-status: not reading the records in %s: %s\n", RECORDS_DIRECTORY,
                problem);
    if (history)
        return PrintHistory(mode, historyCount);
    if (intervalGiven && !watch) {
        fprintf(stderr, "%s: --interval goes with --watch\n", name);
        return EXIT_USAGE;
    }
    if (watch)
        return Watch(mode, intervalMs);

    Snapshot now;
    TakeSnapshot(&now);
    Outcome outcome = OutcomeOf(now);
    if (outcome == OUTCOME_NONE || outcome == OUTCOME_UNREADABLE)
        ReportReadFailure(now.readStatus, now.error);
    if (mode == MODE_JSON) {
        PrintJson(now, true);
    } else {
        // A run killed before its first record leaves no progress file but a
        // waiting backplane: that is named all the same.
        if (outcome != OUTCOME_NONE && outcome != OUTCOME_UNREADABLE) {
            PrintLine(now);
            putchar('\n');
        }
        PrintWaiting(now.waiting);
        static Backplanes all;
        ReadBackplanes(&all);
        PrintBackplanes(all);
    }
    return ExitStatusOf(now, false);
}
