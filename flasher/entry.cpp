// The program's entry: command line, image, update, verdict.
#include "flasher.h"

#include "bootloader.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static_assert(HISTORY_DIGEST_SIZE == SHA256_DIGEST_SIZE, "the history keeps the image's SHA-256");

namespace {

constexpr uint32_t DEFAULT_SILICON_ID = 0x1E095069;
constexpr uint8_t DEFAULT_SILICON_REVISION = 3;
constexpr uint8_t CHECKSUM_TYPE_IN_USE = 0; // the summation checksum, whatever the image says

// 7-bit addresses that no application may have: those I2C reserves, and
// the one every backplane's bootloader answers at.
constexpr uint8_t FIRST_RESERVED_HIGH_ADDRESS = 0x78;
constexpr uint8_t LAST_RESERVED_LOW_ADDRESS = 0x07;

constexpr int32_t PROBLEM_TEXT_SIZE = 96;
// Above every 7-bit address: any backplane of the bus.
constexpr uint8_t NO_SUCH_ADDRESS = 0xFF;
// The verdict's text for the history, "Bootload Err : 0x%02x" at its longest.
constexpr int32_t VERDICT_TEXT_SIZE = 32;
// Texts a run makes for its history entry beyond the verdict.
constexpr int32_t RUN_TEXT_SIZE = 96;

void FillProcessLink() {
    ProcessLink.OpenConnection = OpenConnection;
    ProcessLink.EndConnection = EndConnection;
    ProcessLink.ReadResponse = ReadResponse;
    ProcessLink.WriteData = WriteData;
    ProcessLink.MaxPacketSize = FLASHER_MAX_PACKET_SIZE;
}

const char *ProgramName(int argc, char **argv) {
    return argc > 0 && argv[0] != nullptr ? argv[0] : "tolvane";
}

// Every form the program takes, under the usage line.
void PrintForms(FILE *to, const char *name) {
    fprintf(to,
            "       %s [--json] [--bus BUS] <slave addr>\n"
            "       %s [--json] [--bus BUS] --recover <slave addr>\n"
            "       %s [--json] [--bus BUS] --forget <slave addr>\n",
            name, name, name);
}

// The console keeps its one usage line; the forms follow on stderr.
void PrintUsage(const char *name) {
    fprintf(Console(), "usage: %s <slave addr>\n", name);
    fflush(Console());
    PrintForms(stderr, name);
}

constexpr char JSON_OPTION[] = "--json";
constexpr char BUS_OPTION[] = "--bus";
constexpr char INSTANCE_OPTION[] = "--instance";
constexpr char RECOVER_OPTION[] = "--recover";
constexpr char FORGET_OPTION[] = "--forget";

void PrintHelp(const char *name) {
    printf("usage: %s <slave addr>\n", name);
    PrintForms(stdout, name);
    printf("Updates the firmware of the backplane microcontroller whose application answers\n"
           "at <slave addr> on the bus BUS (%s unless --bus names another), from the\n"
           "image %s.\n"
           "  <slave addr>  its 8-bit address in hexadecimal (a0, A0 or 0xa0); the 7-bit\n"
           "                address it names (shifted right by one) lies from 0x09 to 0x77\n"
           "Prints a dot per row and a verdict; tolvane-status reads the progress that it\n"
           "keeps in %s.\n"
           "  --recover <slave addr>  update a backplane that waits in its bootloader while\n"
           "                the record of it in %s was lost (its application\n"
           "                does not answer, every other listed backplane's does)\n"
           "  --forget <slave addr>   remove a backplane that is known to be gone from\n"
           "                that list, without touching the bus\n"
           "  --json        before the rest: standard output carries only JSON events, one\n"
           "                object per line, ending in one verdict, and the exit status\n"
           "                tells the outcome (5: do not retry with this image)\n"
           "  --bus BUS     next: the I2C bus of the backplane, /dev/i2cN with N from 0 to\n"
           "                255 without a leading zero; every record names the bus\n"
           "  --instance i2cN-<slave addr> | <slave addr>\n"
           "                the service unit's instance, as tolvane@i2c7-a0 names it: the\n"
           "                bus /dev/i2cN (the default bus without it) and the address\n"
           "  --help        this help\n"
           "  --version     the program's version\n"
           "See tolvane(8).\n",
           DEFAULT_BUS, IMAGE_FILE_PATH, PROGRESS_FILE_PATH, RESUME_FILE_PATH);
}

const char *SignalName(int number) {
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// The verdict without the console's line end or blank, for the history:
// a text of the program's, or text filled.
const char *VerdictText(int32_t result, char *text, size_t size) {
    if (result == RESULT_OK)
        return "success";
    if ((result & RESULT_LINK_FAILURE) != 0)
        return "Communication Err";
    snprintf(text, size, "Bootload Err : 0x%02x", static_cast<unsigned>(result));
    return text;
}

// What a bootloader result code means for the operator, and what to do.
const char *ResultMeaning(int32_t result) {
    if ((result & RESULT_DEVICE_STATUS) != 0 && (result & RESULT_LINK_FAILURE) == 0)
        return "the bootloader refused a request with the status byte in the code's low byte; "
               "run tolvane again to resume the update";
    switch (result) {
    case RESULT_BAD_LENGTH:
        return "an answer of the bootloader had the wrong length; run tolvane again to resume "
               "the update";
    case RESULT_BAD_DATA:
        return "an answer of the bootloader was not a well-formed packet; run tolvane again to "
               "resume the update";
    case RESULT_WRONG_DEVICE:
        return "the chip is not the one the image was built for (silicon id or revision); do "
               "not retry with this image";
    case RESULT_WRONG_VERSION:
        return "the chip's bootloader is of a version this tolvane cannot drive; do not retry "
               "with this image";
    case RESULT_CHECKSUM_MISMATCH:
        return "a row or the application did not verify (the chip reported another checksum); "
               "run tolvane again to resume the update, and check the image if it recurs";
    case RESULT_BAD_ARRAY:
    case RESULT_BAD_ROW:
        return "the image names a flash row that the chip does not have; do not retry with "
               "this image";
    default:
        return "the bootload failed; run tolvane again to resume the update";
    }
}

// Codes after which another run with the same image can only fail alike.
bool RetryCannotHelp(int32_t result) {
    return result == RESULT_WRONG_DEVICE || result == RESULT_WRONG_VERSION;
}

void PrintVerdict(int32_t result) {
    // The texts as the console has them: a line for success, a trailing blank
    // after a transport failure, no line end after either failure.
    FILE *console = Console();
    char text[VERDICT_TEXT_SIZE];
    const char *verdict = VerdictText(result, text, sizeof text);
    if (result == RESULT_OK)
        fprintf(console, "%s\n", verdict);
    else if ((result & RESULT_LINK_FAILURE) != 0)
        fprintf(console, "%s ", verdict);
    else
        fprintf(console, "%s", verdict);
    if (result != RESULT_OK && (result & RESULT_LINK_FAILURE) == 0) {
        // The verdict has no line end; the explanation starts a line of its
        // own on stderr all the same.
        fflush(console);
        fprintf(stderr, "\ntolvane: Bootload Err : 0x%02x: %s\n", static_cast<unsigned>(result),
                ResultMeaning(result));
    }
}

// The lock: a second update touches neither the image, the progress file
// nor the bus. A lock that cannot be had for any reason refuses the run,
// also on a file system without record locks: nothing would keep a second
// run from probing or waking while this one talks to a bootloader.
// The records directory is prepared here, once for the run. False when
// refused, and said so in refusal.
bool TakeLockOrRefuse(Refusal *refusal) {
    const char *problem = nullptr;
    if (PrepareRecordsDirectory(&problem) != 0) {
        Refuse(refusal, REFUSAL_RECORDS, nullptr,
               "cannot keep the update's records in %s: %s; not starting", RECORDS_DIRECTORY,
               problem);
        return false;
    }
    int32_t lock = TakeUpdateLock();
    if (lock == UPDATE_LOCK_BUSY) {
        Refuse(refusal, REFUSAL_BUSY, nullptr,
               "another update is already running on this controller");
        return false;
    }
    if (lock == UPDATE_LOCK_UNAVAILABLE) {
        Refuse(refusal, REFUSAL_LOCK, nullptr,
               "cannot use the update lock %s: %s; not starting, since a second update could "
               "run at the same time (make /var writable, or remove what stands at that path)",
               UPDATE_LOCK_PATH, OwnFileProblem(errno));
        return false;
    }
    if (lock == UPDATE_LOCK_UNSUPPORTED) {
        Refuse(refusal, REFUSAL_LOCK, nullptr,
               "cannot lock %s: %s; not starting, since without the update lock another run "
               "could wake a second bootloader",
               UPDATE_LOCK_PATH, strerror(errno));
        return false;
    }
    // Under the lock no other run writes these: what a killed run left of
    // a replacement goes, and a list an earlier tolvane kept in /var is
    // taken over (a backplane it names may be waiting).
    RemoveReplacementsLeftAt(RecordsDirectory(), RESUME_FILE_NAME);
    RemoveReplacementsLeftAt(VarDirectory(), PROGRESS_FILE_NAME);
    if (AdoptOldResumeList() != 0) {
        Refuse(refusal, REFUSAL_OLD_RESUME_LIST, nullptr,
               "cannot take over %s into %s: %s; not starting", OLD_RESUME_FILE_PATH,
               RESUME_FILE_PATH, strerror(errno));
        return false;
    }
    return true;
}

// Before the wake-up: a backplane that the resume file cannot name would be
// out of reach if this run were cut short, so it is not woken at all.
// Returns what the note said (RESUME_NOT_RECORDED: refused, and said so in
// refusal, and the file as *before found it).
int32_t NoteWakingOrRefuse(uint8_t address, ResumeSnapshot *before, Refusal *refusal) {
    const char *problem = nullptr;
    int32_t noted = NoteBackplaneWaking(BusName, address, before, &problem);
    if (noted != RESUME_NOT_RECORDED)
        return noted;
    Refuse(refusal, REFUSAL_RESUME_LIST, nullptr,
           "cannot record the update in %s: %s; not waking the backplane, since an interrupted "
           "update could not be resumed (free space in /var, make it writable, or remove what "
           "stands at that path)",
           RESUME_FILE_PATH, problem != nullptr ? problem : "unknown reason");
    RestoreResumeFile(before);
    return noted;
}

// A stop before anything was woken refuses the run.
void RefuseStop(Refusal *refusal, int number) {
    Refuse(refusal, REFUSAL_STOPPED, SignalName(number), "stopped by %s before the update started",
           SignalName(number));
    refusal->Signal = number;
}

// A stop during the bootload: the backplane waits in its bootloader, or is
// back in its application.
void ReportStop(uint8_t address, int number, bool answers) {
    unsigned argument = AddressAsWritten(address);
    if (answers)
        fprintf(stderr,
                "tolvane: stopped by %s; backplane %02x on %s is back in its application: run "
                "tolvane %s%02x again to update it\n",
                SignalName(number), argument, BusName, BusOption(BusName), argument);
    else
        fprintf(stderr,
                "tolvane: stopped by %s; backplane %02x on %s waits in its bootloader: run "
                "tolvane %s%02x again to finish the update\n",
                SignalName(number), argument, BusName, BusOption(BusName), argument);
}

int64_t Milliseconds(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One run of tolvane past the checks of its command line and of the
// image's presence: what it knows beyond the process-wide link, checksum,
// row ranges, bus name and address, on TolvaneMain's stack and handed to
// what needs it.
struct Run {
    bool Recover; // tolvane --recover
    // Its Address is the run's backplane: the application's 7-bit address.
    HistoryEntry History;
    BusCheck Check;
    SignatureCheck Signature;
    LinkOpening Opening;
    FlashReport Flash;
    Refusal Refused; // Kind REFUSAL_NONE: not refused
    int Stop;        // the signal that stopped the bootload; 0: none
    // The resume list as the run found it before noting the backplane: put
    // back where nothing was woken after all.
    ResumeSnapshot ResumeBefore;
    // What the history entry's Text and Next point at where this run made them.
    char Text[RUN_TEXT_SIZE];
    char Next[COMMAND_TEXT_SIZE];
};

// How a run ended: the verdict object's outcome, the exit status that
// tolvane --json gives it and the specified one without --json.
struct RunOutcome {
    const char *Name;
    int ExitStatus;     // without --json
    int JsonExitStatus; // with --json
};

constexpr int EXIT_JSON_TRANSPORT = 3;    // the bus failed: the backplane may wait
constexpr int EXIT_JSON_BOOTLOADER = 4;   // the bootloader failed: the backplane may wait
constexpr int EXIT_JSON_DO_NOT_RETRY = 5; // the image is not for this chip or its bootloader

RunOutcome OutcomeOfRefusal(const Refusal &refusal) {
    return {RefusalKindOf(refusal.Kind).Outcome, RefusalExitStatus(refusal, false),
            RefusalExitStatus(refusal, true)};
}

// Once the update was attempted, whatever its verdict, the specified exit
// status is 0.
RunOutcome OutcomeOf(const Run &run) {
    const HistoryEntry &h = run.History;
    if (run.Refused.Kind != REFUSAL_NONE)
        return OutcomeOfRefusal(run.Refused);
    if (run.Stop != 0)
        return {"stopped", EXIT_SIGNAL_BASE + run.Stop, EXIT_SIGNAL_BASE + run.Stop};
    if (h.Outcome == HISTORY_SUCCESS)
        return {"success", 0, 0};
    if ((h.Code & RESULT_LINK_FAILURE) != 0)
        return {"transport_failure", 0, EXIT_JSON_TRANSPORT};
    if (h.Code == RESULT_WRONG_DEVICE)
        return {"wrong_chip", 0, EXIT_JSON_DO_NOT_RETRY};
    if (h.Code == RESULT_WRONG_VERSION)
        return {"unsupported_bootloader", 0, EXIT_JSON_DO_NOT_RETRY};
    return {"bootloader_failure", 0, EXIT_JSON_BOOTLOADER};
}

// The facts of a log message in a fixed key=value form after its text, for
// a log collector.
void Facts(const HistoryEntry &h, const char *outcome, char *text, size_t size) {
    char digest[SHA256_HEX_SIZE] = "-";
    if (h.HasImage)
        Sha256Hex(h.Digest, digest);
    static const char *const answers[] = {"-", "yes", "no"};
    snprintf(text, size,
             " [backplane=%02x bus=%s outcome=%s code=%d sha256=%s application_answers=%s]",
             AddressAsWritten(h.Address), h.Bus, outcome,
             h.Outcome == HISTORY_FAILURE ? static_cast<int>(h.Code) : 0, digest,
             answers[h.ApplicationAnswers]);
}

// One message for the system log of how the run ended: notice for a
// success, error for a failure, warning for a refusal.
void LogOutcome(const HistoryEntry &h, const RunOutcome &outcome) {
    unsigned address = AddressAsWritten(h.Address);
    char facts[200];
    Facts(h, outcome.Name, facts, sizeof facts);
    if (h.Outcome == HISTORY_REFUSED)
        syslog(LOG_WARNING, "update of backplane %02x on %s refused (%s): %s%s", address, h.Bus,
               h.Reason, h.Text, facts);
    else if (h.Outcome == HISTORY_SUCCESS)
        syslog(LOG_NOTICE, "update of backplane %02x on %s succeeded: %d of %d rows, %lld ms%s%s",
               address, h.Bus, static_cast<int>(h.RowsFlashed), static_cast<int>(h.Rows),
               static_cast<long long>(h.DurationMs), h.Resumed ? ", resumed" : "", facts);
    else
        syslog(LOG_ERR,
               "update of backplane %02x on %s failed: %s (code %d), %d of %d rows, %lld ms%s%s",
               address, h.Bus, h.Text, static_cast<int>(h.Code), static_cast<int>(h.RowsFlashed),
               static_cast<int>(h.Rows), static_cast<long long>(h.DurationMs),
               h.Resumed ? ", resumed" : "", facts);
}

// A JSON string of the program's own texts.
void PrintJsonText(const char *text) {
    PrintJsonString(stdout, text);
}

// What a verdict names beyond the history entry: the backplanes that may
// wait (7-bit), for machines.
struct Waiters {
    int32_t Count;
    const uint8_t *Addresses;
};

void PrintVerdictEvent(const HistoryEntry &h, const RunOutcome &outcome,
                       const Waiters &waiting = {0, nullptr}) {
    printf("{\"event\":\"verdict\",\"outcome\":\"%s\",\"exit_status\":%d,\"code\":", outcome.Name,
           outcome.JsonExitStatus);
    if (h.Outcome == HISTORY_FAILURE || h.Outcome == HISTORY_SUCCESS)
        printf("%d", static_cast<int>(h.Code));
    else
        printf("null");
    printf(",\"text\":");
    PrintJsonText(h.Text);
    // What a bootloader's refusal means and what to do, as stderr says it.
    printf(",\"meaning\":");
    if (h.Outcome == HISTORY_FAILURE && h.Code != RESULT_STOPPED &&
        (h.Code & RESULT_LINK_FAILURE) == 0)
        PrintJsonText(ResultMeaning(h.Code));
    else
        printf("null");
    printf(",\"rows_flashed\":%d,\"rows\":", static_cast<int>(h.RowsFlashed));
    if (h.HasImage)
        printf("%d", static_cast<int>(h.Rows));
    else
        printf("null");
    printf(",\"reason\":");
    if (h.Reason != nullptr)
        PrintJsonText(h.Reason);
    else
        printf("null");
    static const char *const answers[] = {"null", "true", "false"};
    printf(",\"resumed\":%s,\"recovery\":%s,\"application_answers\":%s,\"next\":",
           h.Resumed ? "true" : "false", h.Recovery ? "true" : "false",
           answers[h.ApplicationAnswers]);
    if (h.Next != nullptr)
        PrintJsonText(h.Next);
    else
        printf("null");
    printf(",\"waiting\":[");
    for (int32_t i = 0; i < waiting.Count; ++i)
        printf("%s\"%02x\"", i == 0 ? "" : ",", AddressAsWritten(waiting.Addresses[i]));
    printf("]}\n");
    fflush(stdout);
}

// A bootloader woken by a run that is gone may still be starting: it
// answers nothing, neither at address 8 nor as its application, for up to
// a second after the wake-up. A run that finds such a wake-up of this boot
// in the history for this bus (for the 7-bit address, or any above 0x7f)
// waits until that second and a margin have passed, and never longer
// than the margin whatever the stamp says. Nothing on the bus moves
// meanwhile, so it is slept for real, as the lock waits are.
constexpr int64_t START_WINDOW_NS = 1500000000;

void WaitOutStartWindow(const HistoryEntry &h, uint8_t address) {
    int64_t woken = NewestWakeUp(BusName, address, h.Boot);
    if (woken <= 0)
        return;
    int64_t left = woken + START_WINDOW_NS - BootTimeNs();
    if (left <= 0)
        return;
    if (left > START_WINDOW_NS)
        left = START_WINDOW_NS;
    struct timespec wait = {static_cast<time_t>(left / 1000000000),
                            static_cast<long>(left % 1000000000)};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// The command that goes on with this backplane, "tolvane a0", into the
// run's Next.
const char *UpdateCommand(Run *run) {
    snprintf(run->Next, sizeof run->Next, "tolvane %s%02x", BusOption(BusName),
             AddressAsWritten(run->History.Address));
    return run->Next;
}

// After a bootload was ended: the requested backplane's application
// decides whether it stays listed. One that answers waits nowhere, whatever
// the verdict; one that is silent (or a bus that fails) keeps its entry.
void AskApplication(uint8_t address, HistoryEntry *h) {
    int32_t answer = AskApplicationAfterExit(address);
    h->ApplicationAnswers = answer == APP_ANSWERS  ? HISTORY_APP_ANSWERS
                            : answer == APP_SILENT ? HISTORY_APP_SILENT
                                                   : HISTORY_APP_NOT_ASKED;
    if (answer == APP_ANSWERS)
        ForgetBackplane(BusName, address);
}

// Just before the wake-up request is written: the history's running entry
// gets the moment, so a later run can wait out the bootloader's start.
void NoteWakeUp(void *context) {
    Run *run = static_cast<Run *>(context);
    run->History.WokenNs = BootTimeNs();
    StartHistory(&run->History);
}

// The wake-up request failed: nothing was woken, so the note before it is
// taken back.
void TakeBackNote(void *context) {
    Run *run = static_cast<Run *>(context);
    RestoreResumeFile(&run->ResumeBefore);
}

// Opened without a wake-up, on a backplane the bus check found waiting.
bool Resumed(const LinkOpening &opening) {
    return opening.Opened && opening.Mode != OPEN_WAKE;
}

// Once the bootload has opened (woken, or found waiting): with --json the
// start event of the update.
void ReportUpdateOpened(void *context) {
    const Run &run = *static_cast<const Run *>(context);
    if (!JsonOutput)
        return;
    const HistoryEntry &h = run.History;
    char digest[SHA256_HEX_SIZE];
    Sha256Hex(h.Digest, digest);
    printf("{\"event\":\"start\",\"bus\":");
    PrintJsonText(h.Bus);
    printf(",\"address\":\"%02x\",\"sha256\":\"%s\",\"rows\":%d,\"signer\":",
           AddressAsWritten(h.Address), digest, static_cast<int>(h.Rows));
    PrintJsonText(h.Signer != nullptr ? h.Signer : "unsigned");
    printf(",\"resumed\":%s,\"recovery\":%s}\n", Resumed(run.Opening) ? "true" : "false",
           h.Recovery ? "true" : "false");
    fflush(stdout);
}

// The image read into rows: judged by the one verdict and refused as it
// says, or its identity kept for the history. False when refused.
bool JudgeImageOrRefuse(Run *run, uint8_t read, ImageReadDetail *detail, const ImageRow *rows,
                        int32_t rowCount) {
    HistoryEntry *h = &run->History;
    Refusal *refused = &run->Refused;
    // The one verdict, tolvane-check's too; the signature is checked over
    // the bytes read and parsed, before anything of the image has been
    // acted on.
    SignatureCheck &signature = run->Signature;
    ImageVerdict verdict;
    JudgeImage(IMAGE_FILE_PATH, read, detail, rows, rowCount, TRUSTED_KEY_DIRECTORY, &signature,
               &verdict);
    // An image that cannot be opened safely (without /proc), as its owner
    // (root may not read for the owner what the owner could not, and this
    // process cannot take the owner's identity to ask) or for now (out of
    // descriptors or memory) may be fine: it stays.
    if (verdict.Refusal == IMAGE_REFUSAL_CANNOT_OPEN && !verdict.ImageAtFault) {
        if (detail->OpenError == ENOSYS) {
            Refuse(refused, REFUSAL_IMAGE_WITHOUT_PROC, nullptr,
                   "cannot open %s safely without /proc mounted; nothing was changed",
                   IMAGE_FILE_PATH);
            return false;
        }
        if (detail->OpenError == EPERM) {
            Refuse(refused, REFUSAL_IMAGE_AS_OWNER, nullptr,
                   "cannot read %s as its owner: %s; nothing was changed, run tolvane "
                   "with those capabilities (as root)",
                   IMAGE_FILE_PATH, ImageOpenProblem(EPERM));
            return false;
        }
        Refuse(refused, REFUSAL_IMAGE_FOR_NOW, nullptr,
               "cannot open %s for now: %s; nothing was changed, run tolvane again",
               IMAGE_FILE_PATH, strerror(detail->OpenError));
        return false;
    }
    if (verdict.Refusal == IMAGE_REFUSAL_SIGNATURE && !verdict.ImageAtFault) {
        Refuse(refused, REFUSAL_KEYS, signature.Problem, "%s; not starting", signature.Problem);
        return false;
    }
    if (verdict.Refusal == IMAGE_REFUSAL_SIGNATURE) {
        Refuse(refused, REFUSAL_SIGNATURE, signature.Problem, "%s", signature.Problem);
        return false;
    }
    // A file that cannot be opened at all is named by the console's line
    // alone.
    if (verdict.Refusal == IMAGE_REFUSAL_CANNOT_OPEN) {
        Refuse(refused, REFUSAL_IMAGE, nullptr, nullptr);
        return false;
    }
    // Every other refusal is said on stderr as tolvane-check says it.
    if (verdict.Refusal != IMAGE_REFUSAL_NONE) {
        char reason[IMAGE_REFUSAL_TEXT_SIZE];
        DescribeImageRefusal(&verdict, detail, rows, &signature, reason);
        Refuse(refused, REFUSAL_IMAGE, nullptr, "%s: %s", IMAGE_FILE_PATH, reason);
        return false;
    }
    if (signature.Good)
        h->Signer = signature.KeyFile;
    // The image's identity goes into the world-readable history only now:
    // a file that failed a check may be one its uploader could not read.
    h->HasImage = true;
    h->Size = detail->Size;
    memcpy(h->Digest, detail->Digest, sizeof h->Digest);
    h->Rows = rowCount;
    return true;
}

// Before anything is woken: a stop, the bus check and the note in the
// resume list, each of which may refuse the run. How the link opens
// (BUS_CHECK_WAKE, _RESUME, _RECOVER) and what the note said, or false
// when refused.
bool PrepareBootloadOrRefuse(Run *run, int32_t *action, int32_t *noted) {
    HistoryEntry *h = &run->History;
    BusCheck *check = &run->Check;
    Refusal *refused = &run->Refused;
    uint8_t address = run->History.Address;
    WaitOutStartWindow(*h, NO_SUCH_ADDRESS);
    int stop = UpdateStopSignal();
    if (stop != 0) {
        RefuseStop(refused, stop);
        return false;
    }
    *action = CheckBusBeforeWaking(address, run->Recover, check);
    h->Probe = check->Probe;
    if (check->Next[0] != '\0')
        h->Next = check->Next;
    if (*action == BUS_CHECK_REFUSED) {
        if (check->ExitSent)
            AskApplication(address, h);
        *refused = check->Refused;
        return false;
    }
    // A stop that came while the bus was asked: nothing is woken yet.
    stop = UpdateStopSignal();
    if (stop != 0) {
        if (*action != BUS_CHECK_WAKE) {
            EndProbedBootload();
            AskApplication(address, h);
        }
        h->Next = UpdateCommand(run);
        RefuseStop(refused, stop);
        return false;
    }
    h->Recovery = *action == BUS_CHECK_RECOVER;
    // Before anything is woken: a run killed from here on leaves an entry.
    StartHistory(h);
    *noted = NoteWakingOrRefuse(address, &run->ResumeBefore, refused);
    if (*noted == RESUME_NOT_RECORDED && *action != BUS_CHECK_WAKE) {
        EndProbedBootload();
        AskApplication(address, h);
    }
    return *noted != RESUME_NOT_RECORDED;
}

// After the bootload: what it did goes into the history, the requested
// backplane's application is asked, and the verdict is said.
void FinishUpdate(Run *run, int32_t result) {
    HistoryEntry *h = &run->History;
    uint8_t address = run->History.Address;
    h->RowsFlashed = static_cast<int32_t>(run->Flash.RowsVerified);
    h->Resumed = Resumed(run->Opening);
    h->Chip.Received = run->Flash.Chip.Received;
    h->Chip.SiliconId = run->Flash.Chip.SiliconId;
    h->Chip.SiliconRevision = run->Flash.Chip.SiliconRevision;
    h->Chip.BootloaderVersion = run->Flash.Chip.BootloaderVersion;
    h->Code = result;
    h->Outcome = result == RESULT_OK ? HISTORY_SUCCESS : HISTORY_FAILURE;
    // The chip that waits is not the one the image was made for: the
    // address the operator named is not listed on its word alone.
    if (h->Recovery && RetryCannotHelp(result))
        RestoreResumeFile(&run->ResumeBefore);
    if (run->Opening.Opened)
        AskApplication(address, h);
    bool listed = h->ApplicationAnswers != HISTORY_APP_ANSWERS;
    if (result == RESULT_STOPPED) {
        run->Stop = UpdateStopSignal();
        snprintf(run->Text, sizeof run->Text, "stopped by %s", SignalName(run->Stop));
        h->Text = run->Text;
        h->Next = UpdateCommand(run);
        fflush(stdout);
        return ReportStop(address, run->Stop, !listed);
    }
    h->Text = VerdictText(result, run->Text, sizeof run->Text);
    // A recovery's chip was found waiting, not woken at the address: when
    // the address stays silent, the chip finished may be another
    // backplane's, or the address's own whose new application does not
    // start. Nothing can be resumed for the address either way.
    if (result == RESULT_OK && h->Recovery && listed) {
        snprintf(run->Text, sizeof run->Text,
                 "finished a chip whose application did not answer at %02x",
                 AddressAsWritten(address));
        h->Text = run->Text;
        ForgetBackplane(BusName, address);
        listed = false;
        PrintVerdict(result);
        fflush(stdout);
        fprintf(stderr,
                "tolvane: the chip waiting in its bootloader was finished, but no application "
                "answers at %02x on %s: it may be another backplane's chip, or this one's whose "
                "new application does not start; %02x is no longer listed\n",
                AddressAsWritten(address), BusName, AddressAsWritten(address));
        return;
    }
    if (listed && !(result != RESULT_OK && RetryCannotHelp(result)))
        h->Next = UpdateCommand(run);
    PrintVerdict(result);
}

// Everything after the checks of the command line and of the image's
// presence: each path says in the run's record how it ended (its history
// entry, and its refusal or its stop), and in its bus check what the bus
// said.
void RunUpdate(Run *run) {
    HistoryEntry *h = &run->History;
    if (!TakeLockOrRefuse(&run->Refused))
        return;
    SetBusName(h->Bus);
    // The transport's own form of the address: the 8-bit one it shifts.
    SlaveAddress = static_cast<uint8_t>(AddressAsWritten(run->History.Address));

    // The table lives on this stack for the whole run; what the image does
    // not fill reads as zero.
    ImageTable rows;
    memset(rows, 0, sizeof rows);
    uint32_t siliconId = DEFAULT_SILICON_ID;
    uint8_t siliconRevision = DEFAULT_SILICON_REVISION;
    int32_t rowCount = 0;
    ImageReadDetail detail;
    uint8_t read =
        ReadImagePath(IMAGE_FILE_PATH, rows, &siliconId, &siliconRevision, &rowCount, &detail);
    int32_t action = BUS_CHECK_WAKE;
    int32_t noted = RESUME_NOT_RECORDED;
    if (!JudgeImageOrRefuse(run, read, &detail, rows, rowCount) ||
        !PrepareBootloadOrRefuse(run, &action, &noted))
        return;

    // The bus check's answer is how the link opens.
    run->Opening.Mode = action;
    run->Opening.Events = {NoteWakeUp, TakeBackNote, ReportUpdateOpened, run};

    char digest[SHA256_HEX_SIZE];
    Sha256Hex(detail.Digest, digest);
    syslog(LOG_NOTICE, "update of backplane %02x on %s starting: image sha256 %s, %d rows, %s, %s",
           AddressAsWritten(run->History.Address), BusName, digest, static_cast<int>(rowCount),
           h->Signer != nullptr ? h->Signer : "unsigned",
           noted == RESUME_LISTED_BEFORE ? "listed as unfinished: resuming if it waits"
                                         : "not resuming");
    UseLinkOpening(&run->Opening);
    int32_t result = DoFullFlash(rows, siliconId, siliconRevision, CHECKSUM_TYPE_IN_USE,
                                 static_cast<uint32_t>(rowCount), &run->Flash);
    UseLinkOpening(nullptr);
    FinishUpdate(run, result);
}

// The verdict of a run that leaves no history entry (a wrong command line,
// no image, tolvane --forget): its outcome and texts alone. The exit status.
int VerdictOnly(const RunOutcome &outcome, const char *reason, const char *text) {
    if (JsonOutput) {
        HistoryEntry h;
        memset(&h, 0, sizeof h);
        h.Outcome = HISTORY_REFUSED;
        h.Reason = reason;
        h.Text = text;
        PrintVerdictEvent(h, outcome);
    }
    return JsonOutput ? outcome.JsonExitStatus : outcome.ExitStatus;
}

int RefusedOnly(const Refusal &refusal) {
    return VerdictOnly(OutcomeOfRefusal(refusal), RefusalKindOf(refusal.Kind).Reason, refusal.Text);
}

// tolvane --forget: under the lock, without the bus, once a bootloader
// that its last run woke can have started.
int ForgetListedBackplane(const char *bus, uint8_t address, const char *boot) {
    Refusal refused = {};
    if (!TakeLockOrRefuse(&refused))
        return RefusedOnly(refused);
    SetBusName(bus);
    unsigned argument = AddressAsWritten(address);
    ResumeList list;
    ReadResumeList(&list);
    if (!ResumeListHas(&list, BusName, address)) {
        Refuse(&refused, REFUSAL_NOT_LISTED, nullptr,
               "backplane %02x on %s is not listed in %s: nothing to forget", argument, BusName,
               RESUME_FILE_PATH);
        return RefusedOnly(refused);
    }
    HistoryEntry h;
    memset(&h, 0, sizeof h);
    memcpy(h.Boot, boot, sizeof h.Boot);
    WaitOutStartWindow(h, address);
    if (ForgetBackplanes(BusName, &address, 1) != 0) {
        Refuse(&refused, REFUSAL_FORGET_REWRITE, nullptr, "cannot rewrite %s: %s", RESUME_FILE_PATH,
               OwnFileProblem(errno));
        return RefusedOnly(refused);
    }
    fprintf(Console(), "backplane %02x on %s is no longer listed as waiting in its bootloader\n",
            argument, BusName);
    syslog(LOG_NOTICE, "backplane %02x on %s forgotten: no longer listed as waiting", argument,
           BusName);
    return VerdictOnly({"forgotten", 0, 0}, nullptr, "no longer listed as waiting");
}

// Converts tolvane's argument: the whole text must be one or two
// hexadecimal digits, with an optional 0x, naming an 8-bit address whose
// 7-bit address (shifted right by one) is neither reserved (0x00 to 0x07,
// 0x78 to 0x7F) nor the bootloaders' own (0x08). True and the 7-bit
// *address (a0 and a1 name the same backplane, 0x50), or
// false with problem (PROBLEM_TEXT_SIZE bytes) naming what is wrong.
bool ParseSlaveAddress(const char *text, uint8_t *address, char *problem) {
    const char *digits = text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits += 2;
    size_t count = strlen(digits);
    bool hex = count >= 1 && count <= 2;
    for (size_t i = 0; hex && i < count; ++i)
        hex = isxdigit(static_cast<unsigned char>(digits[i])) != 0;
    if (!hex) {
        snprintf(problem, PROBLEM_TEXT_SIZE,
                 "not one or two hexadecimal digits with an optional 0x");
        return false;
    }
    uint8_t value = static_cast<uint8_t>(strtoul(digits, nullptr, 16));
    uint8_t sevenBit = static_cast<uint8_t>(value >> 1);
    if (sevenBit <= LAST_RESERVED_LOW_ADDRESS || sevenBit >= FIRST_RESERVED_HIGH_ADDRESS) {
        snprintf(problem, PROBLEM_TEXT_SIZE,
                 "7-bit address 0x%02x is reserved on I2C (0x00 to 0x07 and 0x78 to 0x7f)",
                 sevenBit);
        return false;
    }
    if (sevenBit == BootloaderAddress) {
        snprintf(problem, PROBLEM_TEXT_SIZE, "7-bit address 0x%02x is the bootloaders' own",
                 sevenBit);
        return false;
    }
    *address = sevenBit;
    return true;
}

// The service unit's instance: "i2cN-ADDR" names the bus /dev/i2cN and the
// address, "ADDR" the address on the default bus; the bus's name is made in
// instanceBus. False when the bus part is no bus name; the address is
// checked as every address is.
bool SplitInstance(const char *instance, char (&instanceBus)[BUS_NAME_SIZE], const char **bus,
                   const char **addressText) {
    const char *dash = strchr(instance, '-');
    *bus = DEFAULT_BUS;
    *addressText = instance;
    if (dash == nullptr)
        return true;
    int length = static_cast<int>(dash - instance);
    if (snprintf(instanceBus, sizeof instanceBus, "/dev/%.*s", length, instance) >=
            static_cast<int>(sizeof instanceBus) ||
        !BusNameIsValid(instanceBus))
        return false;
    *bus = instanceBus;
    *addressText = dash + 1;
    return true;
}

int RefuseBus(const char *name, const char *bus) {
    PrintUsage(name);
    Refusal refused = {};
    Refuse(&refused, REFUSAL_BAD_BUS, nullptr,
           "bad bus '%s': a bus is /dev/i2cN, N from 0 to 255 without a leading zero", bus);
    return RefusedOnly(refused);
}

} // namespace

int TolvaneMain(int argc, char **argv) {
    FillProcessLink();
    const char *name = ProgramName(argc, argv);
    // --json first: the rest of the command line is read as without it.
    JsonOutput = argc >= 2 && strcmp(argv[1], JSON_OPTION) == 0;
    if (JsonOutput) {
        --argc;
        ++argv;
    }
    // The bus next, checked whole before anything else is: a bus named in
    // another spelling would be another bus in every record.
    const char *bus = DEFAULT_BUS;
    bool busGiven = argc >= 4 && strcmp(argv[1], BUS_OPTION) == 0;
    if (busGiven) {
        bus = argv[2];
        argc -= 2;
        argv += 2;
        if (!BusNameIsValid(bus))
            return RefuseBus(name, bus);
    }
    bool instance = !busGiven && argc == 3 && strcmp(argv[1], INSTANCE_OPTION) == 0;
    bool recover = argc == 3 && strcmp(argv[1], RECOVER_OPTION) == 0;
    bool forget = argc == 3 && strcmp(argv[1], FORGET_OPTION) == 0;
    if (argc != 2 && !recover && !forget && !instance) {
        PrintUsage(name);
        Refusal refused = {};
        Refuse(&refused, REFUSAL_USAGE, nullptr, nullptr);
        return RefusedOnly(refused);
    }
    const char *addressText = argv[argc - 1];
    char instanceBus[BUS_NAME_SIZE];
    if (instance && !SplitInstance(argv[2], instanceBus, &bus, &addressText))
        return RefuseBus(name, argv[2]);
    // Plain text, as documented, with --json too.
    if (argc == 2 && !busGiven && strcmp(argv[1], "--help") == 0) {
        JsonOutput = false;
        PrintHelp(name);
        return 0;
    }
    if (argc == 2 && !busGiven && strcmp(argv[1], "--version") == 0) {
        JsonOutput = false;
        printf("tolvane %s%s\n", TOLV_VERSION, ImagesMustBeSigned() ? " (signed images only)" : "");
        return 0;
    }
    // A typo must never reach the bus: address 0 is the general call that
    // every device may act on.
    uint8_t address = 0;
    char problem[PROBLEM_TEXT_SIZE];
    if (!ParseSlaveAddress(addressText, &address, problem)) {
        PrintUsage(name);
        Refusal refused = {};
        Refuse(&refused, REFUSAL_BAD_ADDRESS, nullptr, "bad slave address '%s': %s", addressText,
               problem);
        return RefusedOnly(refused);
    }
    char boot[BOOT_ID_SIZE];
    ReadBootId(boot);
    if (forget) {
        openlog("tolvane", LOG_PID, LOG_DAEMON);
        return ForgetListedBackplane(bus, address, boot);
    }
    // Answered as the reading will answer it, from one lookup of the name:
    // a link is followed as its owner, never by this process's path lookup
    // (which a sticky /var refuses to root for another user's link, and
    // which root without the right to search every folder, as the service
    // unit runs it, cannot make into the uploader's private folder).
    if (ImageFileMissing(IMAGE_FILE_PATH)) {
        fprintf(Console(), "Cannot execute BP update due to the image file loss\n");
        fflush(Console());
        Refusal refused = {};
        Refuse(&refused, REFUSAL_NO_IMAGE, nullptr,
               "there is no image at %s: place the new firmware there first", IMAGE_FILE_PATH);
        return RefusedOnly(refused);
    }

    // From here on every run leaves an entry in the history; one that
    // cannot be written changes neither the update nor its verdict.
    int64_t started = Milliseconds(CLOCK_MONOTONIC);
    Run run;
    memset(&run, 0, sizeof run);
    run.Recover = recover;
    HistoryEntry &h = run.History;
    h.Time = Milliseconds(CLOCK_REALTIME) / 1000;
    snprintf(h.Bus, sizeof h.Bus, "%s", bus);
    h.Address = address;
    memcpy(h.Boot, boot, sizeof h.Boot);
    NewRunId(h.Run);
    openlog("tolvane", LOG_PID, LOG_DAEMON);
    RunUpdate(&run);
    h.DurationMs = Milliseconds(CLOCK_MONOTONIC) - started;
    if (run.Refused.Kind != REFUSAL_NONE) {
        h.Outcome = HISTORY_REFUSED;
        h.Reason = RefusalKindOf(run.Refused.Kind).Reason;
        h.Text = run.Refused.Text;
    }
    RunOutcome outcome = OutcomeOf(run);
    LogOutcome(h, outcome);
    fflush(stdout);
    fflush(stderr);
    // Records that could be anyone's are not written to: the refusal said so.
    if (run.Refused.Kind != REFUSAL_RECORDS && AppendHistory(&h) != 0)
        fprintf(stderr, "tolvane: cannot add the update to %s: %s\n", HISTORY_FILE_PATH,
                OwnFileProblem(errno));
    if (!JsonOutput)
        return outcome.ExitStatus;
    PrintVerdictEvent(h, outcome, {run.Check.WaitingCount, run.Check.Waiting});
    return outcome.JsonExitStatus;
}
