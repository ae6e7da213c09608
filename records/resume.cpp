// The resume file: the backplanes that tolvane has put into their bootloader
// and whose update has not yet ended in success. Once woken, a backplane's
// application stops answering and its bootloader waits until an update
// completes; this file is how a later run knows that a silent backplane is
// one of ours, waiting, and not simply absent.
//
// Format, one entry per line, written whole and renamed into place:
//   tolvane-resume 1
//   /dev/i2c5 0x50        (bus, 7-bit address of the application)
//   /dev/i2c7 0x50        (a backplane is its bus and its address)
//   end
#include "records.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr char RESUME_HEADER[] = "tolvane-resume 1\n";
constexpr char RESUME_TRAILER[] = "end\n";
constexpr char BUS_PREFIX[] = "/dev/i2c";
// Header, trailer and the longest entry (a bus name of BUS_NAME_SIZE - 1
// characters, "/dev/i2c255") for every entry.
constexpr size_t ENTRY_TEXT_MAX = (BUS_NAME_SIZE - 1) + sizeof " 0x00\n" - 1;
constexpr size_t RESUME_TEXT_MAX =
    sizeof RESUME_HEADER - 1 + sizeof RESUME_TRAILER - 1 + RESUME_MAX_BACKPLANES * ENTRY_TEXT_MAX;
static_assert(RESUME_SNAPSHOT_MAX > RESUME_TEXT_MAX, "a snapshot holds every list whole");

bool SameBackplane(const WaitingBackplane &entry, const char *bus, uint8_t address) {
    return entry.Address == address && strncmp(entry.Bus, bus, BUS_NAME_SIZE) == 0;
}

// One entry line without its line end: "BUS 0xHH", BUS from the bus prefix
// and without blanks, HH a 7-bit address in lower-case hexadecimal.
bool ParseEntry(const char *line, size_t length, WaitingBackplane *entry) {
    const char *blank = static_cast<const char *>(memchr(line, ' ', length));
    if (blank == nullptr)
        return false;
    size_t busLength = static_cast<size_t>(blank - line);
    size_t prefixLength = sizeof BUS_PREFIX - 1;
    if (busLength <= prefixLength || busLength >= BUS_NAME_SIZE ||
        strncmp(line, BUS_PREFIX, prefixLength) != 0)
        return false;
    const char *address = blank + 1;
    if (static_cast<size_t>(line + length - address) != 4 || address[0] != '0' || address[1] != 'x')
        return false;
    int high = LowerHexDigit(address[2]);
    int low = LowerHexDigit(address[3]);
    if (high < 0 || low < 0 || high > 7)
        return false;
    memset(entry, 0, sizeof *entry);
    memcpy(entry->Bus, line, busLength);
    entry->Address = static_cast<uint8_t>(high << 4 | low);
    return true;
}

// The whole text, strictly: anything else (truncated, torn, another
// version) is no list at all.
bool ParseResumeText(const char *text, size_t length, ResumeList *list) {
    size_t headerLength = sizeof RESUME_HEADER - 1;
    if (length < headerLength || memcmp(text, RESUME_HEADER, headerLength) != 0)
        return false;
    size_t at = headerLength;
    for (;;) {
        const char *end = static_cast<const char *>(memchr(text + at, '\n', length - at));
        if (end == nullptr)
            return false;
        size_t lineLength = static_cast<size_t>(end - (text + at));
        if (lineLength == sizeof RESUME_TRAILER - 2 &&
            memcmp(text + at, RESUME_TRAILER, lineLength) == 0)
            return at + lineLength + 1 == length;
        if (list->Count == RESUME_MAX_BACKPLANES ||
            !ParseEntry(text + at, lineLength, &list->Backplanes[list->Count]))
            return false;
        ++list->Count;
        at += lineLength + 1;
    }
}

// Reads the whole file as it stands, name relative to directory.
void ReadRawResumeFile(int directory, const char *name, ResumeSnapshot *file) {
    file->Exists = false;
    file->Whole = false;
    file->Length = 0;
    file->Error = 0;
    file->Rewritten = false;
    // Anything but a regular file of the program's own (a FIFO that would
    // hang the update, a link, a directory) is not read and not whole.
    int fd = directory < 0 ? -1 : OpenOwnFileAt(directory, name, O_RDONLY, false);
    if (fd < 0) {
        file->Exists = directory >= 0 && errno != ENOENT;
        file->Error = errno;
        return;
    }
    file->Exists = true;
    file->Length = ReadAllFrom(fd, file->Text, sizeof file->Text, &file->Error);
    close(fd);
    if (file->Error == 0 && file->Length == sizeof file->Text)
        file->Error = EFBIG;
    file->Whole = file->Error == 0;
}

void ListFromFile(const ResumeSnapshot &file, ResumeList *list) {
    memset(list, 0, sizeof *list);
    // A text that fails part way lists nothing, whatever it parsed before.
    if (!file.Exists || !file.Whole || file.Length > RESUME_TEXT_MAX ||
        !ParseResumeText(file.Text, file.Length, list))
        list->Count = 0;
}

// Replaces the file with text under another name and a rename, so a kill at
// any moment leaves the old content or the new, never a torn file.
int32_t ReplaceResumeFile(const char *text, size_t length) {
    const char *problem = nullptr;
    if (PrepareRecordsDirectory(&problem) != 0)
        return -1;
    int directory = RecordsDirectory();
    Replacement replacement;
    int fd = StartReplacementAt(directory, RESUME_FILE_NAME, &replacement);
    if (fd < 0 || FinishReplacement(&replacement, WriteAllTo(fd, text, length)) != 0)
        return -1;
    // The content is on disk before the name is, and the name before the
    // caller goes on: a controller that loses power right after the wake-up
    // still finds the entry.
    return SyncDirectory(directory);
}

int32_t RemoveResumeFile(void) {
    const char *problem = nullptr;
    if (PrepareRecordsDirectory(&problem) != 0)
        return -1;
    int directory = RecordsDirectory();
    if (unlinkat(directory, RESUME_FILE_NAME, 0) != 0 && errno != ENOENT)
        return -1;
    return SyncDirectory(directory);
}

} // namespace

void ReadResumeList(ResumeList *list) {
    ResumeSnapshot file;
    ReadRawResumeFile(RecordsDirectory(), RESUME_FILE_NAME, &file);
    ListFromFile(file, list);
}

int32_t WriteResumeList(const ResumeList *list) {
    if (list->Count <= 0)
        return RemoveResumeFile();
    char text[RESUME_TEXT_MAX + 1];
    int length = snprintf(text, sizeof text, "%s", RESUME_HEADER);
    for (int32_t i = 0; i < list->Count && i < RESUME_MAX_BACKPLANES; ++i) {
        const WaitingBackplane &entry = list->Backplanes[i];
        length += snprintf(text + length, sizeof text - static_cast<size_t>(length),
                           "%.*s 0x%02x\n", BUS_NAME_SIZE - 1, entry.Bus, entry.Address & 0x7F);
    }
    length +=
        snprintf(text + length, sizeof text - static_cast<size_t>(length), "%s", RESUME_TRAILER);
    return ReplaceResumeFile(text, static_cast<size_t>(length));
}

bool ResumeListHas(const ResumeList *list, const char *bus, uint8_t address) {
    for (int32_t i = 0; i < list->Count; ++i) {
        if (SameBackplane(list->Backplanes[i], bus, address))
            return true;
    }
    return false;
}

int32_t NoteBackplaneWaking(const char *bus, uint8_t address, ResumeSnapshot *before,
                            const char **problem) {
    *problem = nullptr;
    ReadRawResumeFile(RecordsDirectory(), RESUME_FILE_NAME, before);
    ResumeList list;
    ListFromFile(*before, &list);
    int32_t result = RESUME_NOT_RECORDED;
    if (ResumeListHas(&list, bus, address)) {
        result = RESUME_LISTED_BEFORE;
    } else if (before->Exists && !before->Whole) {
        // Neither to be read whole nor to be put back as it was.
        *problem = OwnFileProblem(before->Error);
    } else if (list.Count == RESUME_MAX_BACKPLANES) {
        *problem = "the list is full";
    } else {
        WaitingBackplane &entry = list.Backplanes[list.Count++];
        memset(&entry, 0, sizeof entry);
        strncpy(entry.Bus, bus, BUS_NAME_SIZE - 1);
        entry.Address = address;
        before->Rewritten = true;
        if (WriteResumeList(&list) == 0)
            result = RESUME_RECORDED;
        else
            *problem = strerror(errno);
    }
    return result;
}

void RestoreResumeFile(ResumeSnapshot *before) {
    if (!before->Rewritten)
        return;
    before->Rewritten = false;
    int32_t result =
        before->Exists ? ReplaceResumeFile(before->Text, before->Length) : RemoveResumeFile();
    // The file then lists a backplane that no update woke; say so, since a
    // later run would take its silence for a waiting bootloader.
    if (result != 0)
        fprintf(stderr, "tolvane: cannot put %s back as it was: %s\n", RESUME_FILE_PATH,
                strerror(errno));
}

int32_t ForgetBackplanes(const char *bus, const uint8_t *addresses, int32_t count) {
    ResumeList list;
    ReadResumeList(&list);
    int32_t kept = 0;
    for (int32_t i = 0; i < list.Count; ++i) {
        bool forget = false;
        for (int32_t j = 0; j < count && !forget; ++j)
            forget = SameBackplane(list.Backplanes[i], bus, addresses[j]);
        if (!forget)
            list.Backplanes[kept++] = list.Backplanes[i];
    }
    if (kept == list.Count)
        return 0;
    list.Count = kept;
    return WriteResumeList(&list);
}

void ForgetBackplane(const char *bus, uint8_t address) {
    ForgetBackplanes(bus, &address, 1);
}

int32_t AdoptOldResumeList(void) {
    // Only a file of ours that reads as a whole list: anything else at the
    // old path was never written by tolvane.
    ResumeSnapshot old;
    ReadRawResumeFile(VarDirectory(), OLD_RESUME_FILE_NAME, &old);
    ResumeList adopted;
    ListFromFile(old, &adopted);
    if (adopted.Count == 0)
        return 0;
    ResumeList list;
    ReadResumeList(&list);
    for (int32_t i = 0; i < adopted.Count && list.Count < RESUME_MAX_BACKPLANES; ++i) {
        const WaitingBackplane &entry = adopted.Backplanes[i];
        if (!ResumeListHas(&list, entry.Bus, entry.Address))
            list.Backplanes[list.Count++] = entry;
    }
    if (WriteResumeList(&list) != 0)
        return -1;
    // Gone only once the new list holds every backplane it named.
    if (unlinkat(VarDirectory(), OLD_RESUME_FILE_NAME, 0) == 0)
        SyncDirectory(VarDirectory());
    return 0;
}
