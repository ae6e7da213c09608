// The kinds of refusal and the one way a run is refused: what each kind
// tells the records, the JSON verdict and the exit status, in one table.
#include "flasher.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

constexpr int EXIT_REFUSED = 1;            // nothing was changed
constexpr int EXIT_IMAGE_DELETED = 0;      // the specified status once the image was found
constexpr int EXIT_JSON_IMAGE_REFUSED = 2; // refused and deleted: upload it again

// Room for the longest refusal: three lists that name every backplane of a
// bus, in commands.
constexpr size_t REFUSAL_LINE_MAX = 20 * 1024;

// Every kind that keeps the image is refused before anything changed, and
// the caller is told so in both modes; a deleted image is a verdict of the
// specified kind ("Init HDD BP file Err", status 0) and asks machines for a
// new upload.
const RefusalKind KINDS[REFUSAL_KINDS] = {
    {REFUSAL_NONE, nullptr, nullptr, 0, nullptr, 0, false},
    {REFUSAL_USAGE, "usage", "wrong command line", EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_BAD_BUS, "usage", "bad bus name", EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_BAD_ADDRESS, "usage", "bad slave address", EXIT_REFUSED, "refused", EXIT_REFUSED,
     false},
    {REFUSAL_NO_IMAGE, "no_image", "Cannot execute BP update due to the image file loss",
     EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_RECORDS, "records", "the records directory cannot be used", EXIT_REFUSED, "refused",
     EXIT_REFUSED, false},
    {REFUSAL_BUSY, "busy", "another update is already running", EXIT_REFUSED, "refused",
     EXIT_REFUSED, false},
    {REFUSAL_LOCK, "lock", "the update lock cannot be had", EXIT_REFUSED, "refused", EXIT_REFUSED,
     false},
    {REFUSAL_OLD_RESUME_LIST, "resume_list", "the old resume list cannot be taken over",
     EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_IMAGE_WITHOUT_PROC, "image", "the image cannot be opened without /proc", EXIT_REFUSED,
     "refused", EXIT_REFUSED, false},
    {REFUSAL_IMAGE_AS_OWNER, "image", "the image cannot be read as its owner", EXIT_REFUSED,
     "refused", EXIT_REFUSED, false},
    {REFUSAL_IMAGE_FOR_NOW, "image", "the image cannot be opened for now", EXIT_REFUSED, "refused",
     EXIT_REFUSED, false},
    {REFUSAL_IMAGE, "image", "Init HDD BP file Err", EXIT_IMAGE_DELETED, "image_refused",
     EXIT_JSON_IMAGE_REFUSED, true},
    {REFUSAL_KEYS, "signature", nullptr, EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_SIGNATURE, "signature", nullptr, EXIT_IMAGE_DELETED, "image_refused",
     EXIT_JSON_IMAGE_REFUSED, true},
    {REFUSAL_STOPPED, "signal", nullptr, EXIT_SIGNAL_BASE, "stopped", EXIT_SIGNAL_BASE, false},
    {REFUSAL_BUS_FAILURE, "bus", "the bus could not be asked", EXIT_REFUSED, "refused",
     EXIT_REFUSED, false},
    {REFUSAL_FOREIGN, "bus", "an unknown answer at address 0x08", EXIT_REFUSED, "refused",
     EXIT_REFUSED, false},
    {REFUSAL_OTHER_WAITING, "waiting", "another backplane may be waiting in its bootloader",
     EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_UNRECORDED_WAITING, "waiting", "a backplane waits in its bootloader with no record",
     EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_NOTHING_TO_RECOVER, "recover", "no bootloader waits", EXIT_REFUSED, "refused",
     EXIT_REFUSED, false},
    {REFUSAL_NOT_THE_WAITING_ONE, "recover", "its application answers: it is not the one waiting",
     EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_SILENT, "silent", "it answers neither as an application nor as a bootloader",
     EXIT_REFUSED, "refused", EXIT_REFUSED, false},
    {REFUSAL_RESUME_LIST, "resume_list", "the resume list cannot name the backplane", EXIT_REFUSED,
     "refused", EXIT_REFUSED, false},
    {REFUSAL_NOT_LISTED, "not_listed", "nothing to forget", EXIT_REFUSED, "not_listed",
     EXIT_REFUSED, false},
    {REFUSAL_FORGET_REWRITE, "resume_list", "the resume list cannot be rewritten", EXIT_REFUSED,
     "refused", EXIT_REFUSED, false},
};

// The image cannot be read, or not trusted: it goes, with its signature and
// the progress file.
void DeleteImage() {
    fprintf(Console(), "Init HDD BP file Err\n");
    RemoveOwnFile(IMAGE_FILE_PATH);
    char signaturePath[SIGNATURE_PATH_SIZE];
    if (ImagesMustBeSigned() && SignaturePathOf(IMAGE_FILE_PATH, signaturePath))
        RemoveOwnFile(signaturePath);
    RemoveOwnFile(PROGRESS_FILE_PATH);
}

} // namespace

const RefusalKind &RefusalKindOf(int32_t kind) {
    return KINDS[kind > REFUSAL_NONE && kind < REFUSAL_KINDS ? kind : REFUSAL_NONE];
}

void Refuse(Refusal *refusal, int32_t kind, const char *text, const char *format, ...) {
    const RefusalKind &row = RefusalKindOf(kind);
    if (format != nullptr) {
        // One write for the whole line, as one fprintf to stderr makes it.
        char line[REFUSAL_LINE_MAX];
        va_list arguments, again;
        va_start(arguments, format);
        va_copy(again, arguments);
        int length = vsnprintf(line, sizeof line, format, arguments);
        if (length >= 0 && static_cast<size_t>(length) < sizeof line) {
            fprintf(stderr, "tolvane: %s\n", line);
        } else {
            fputs("tolvane: ", stderr);
            vfprintf(stderr, format, again);
            fputc('\n', stderr);
        }
        va_end(again);
        va_end(arguments);
    }
    if (row.DeletesImage)
        DeleteImage();
    refusal->Kind = row.Kind;
    refusal->Text = row.Text != nullptr ? row.Text : text;
}

int RefusalExitStatus(const Refusal &refusal, bool json) {
    const RefusalKind &row = RefusalKindOf(refusal.Kind);
    int signal = refusal.Kind == REFUSAL_STOPPED ? refusal.Signal : 0;
    return (json ? row.JsonExitStatus : row.ExitStatus) + signal;
}
