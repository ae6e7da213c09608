// The history of updates: one JSON object per line, newest last, at most
// HISTORY_MAX_ENTRIES of them. It answers "what runs on backplane a0, and
// who put it there?" once the progress file has been overwritten.
//
// The file is replaced whole (a kill at any moment leaves the old history
// or the new one), under a write lock on the file in place, so that two
// runs (one refused as busy while another updates) never lose an entry.
#include "flasher.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int LOCK_ATTEMPTS = 8;

const char *const OUTCOME_NAMES[] = {"success", "failure", "refused"};

// Appends text to line at *length, never past its end.
void Put(char *line, size_t *length, const char *format, ...) __attribute__((format(printf, 3, 4)));
void Put(char *line, size_t *length, const char *format, ...) {
    if (*length >= HISTORY_LINE_MAX)
        return;
    va_list arguments;
    va_start(arguments, format);
    int wrote = vsnprintf(line + *length, HISTORY_LINE_MAX - *length, format, arguments);
    va_end(arguments);
    if (wrote > 0)
        *length += static_cast<size_t>(wrote);
}

// A JSON string of our own texts: quotes, backslashes and control bytes
// escaped, anything beyond ASCII as a question mark.
void PutString(char *line, size_t *length, const char *text) {
    Put(line, length, "\"");
    for (const char *at = text; at != nullptr && *at != '\0'; ++at) {
        unsigned char c = static_cast<unsigned char>(*at);
        if (c == '"' || c == '\\')
            Put(line, length, "\\%c", c);
        else if (c < 0x20)
            Put(line, length, "\\u%04x", c);
        else
            Put(line, length, "%c", c >= 0x7F ? '?' : c);
    }
    Put(line, length, "\"");
}

void FormatTime(int64_t seconds, char text[32]) {
    time_t when = static_cast<time_t>(seconds);
    struct tm utc;
    if (gmtime_r(&when, &utc) == nullptr || strftime(text, 32, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        snprintf(text, 32, "1970-01-01T00:00:00Z");
}

// One line, with its line end; its length.
size_t FormatEntry(const HistoryEntry *entry, char line[HISTORY_LINE_MAX + 1]) {
    size_t length = 0;
    char time[32];
    FormatTime(entry->Time, time);
    Put(line, &length, "{\"time\":\"%s\",\"bus\":", time);
    PutString(line, &length, entry->Bus);
    Put(line, &length, ",\"address\":\"%02x\",\"outcome\":\"%s\"", entry->Address,
        OUTCOME_NAMES[entry->Outcome]);
    if (entry->Outcome == HISTORY_FAILURE)
        Put(line, &length, ",\"code\":%d", static_cast<int>(entry->Code));
    else
        Put(line, &length, ",\"code\":null");
    Put(line, &length, ",\"text\":");
    PutString(line, &length, entry->Text);
    Put(line, &length, ",\"reason\":");
    if (entry->Reason != nullptr)
        PutString(line, &length, entry->Reason);
    else
        Put(line, &length, "null");
    if (entry->HasImage) {
        char digest[SHA256_HEX_SIZE];
        Sha256Hex(entry->Digest, digest);
        Put(line, &length, ",\"rows_flashed\":%d,\"rows\":%d,\"sha256\":\"%s\",\"size\":%u",
            static_cast<int>(entry->RowsFlashed), static_cast<int>(entry->Rows), digest,
            static_cast<unsigned>(entry->Size));
    } else {
        Put(line, &length, ",\"rows_flashed\":0,\"rows\":null,\"sha256\":null,\"size\":null");
    }
    Put(line, &length, ",\"signer\":");
    PutString(line, &length, entry->Signer != nullptr ? entry->Signer : "unsigned");
    Put(line, &length,
        ",\"resumed\":%s,\"recovery\":%s,\"probe\":", entry->Resumed ? "true" : "false",
        entry->Recovery ? "true" : "false");
    if (entry->Probe != nullptr)
        PutString(line, &length, entry->Probe);
    else
        Put(line, &length, "null");
    Put(line, &length, ",\"duration_ms\":%lld", static_cast<long long>(entry->DurationMs));
    if (entry->Chip.Received)
        Put(line, &length,
            ",\"chip\":{\"silicon_id\":\"0x%08x\",\"silicon_revision\":%u,"
            "\"bootloader_version\":\"0x%06x\"}",
            static_cast<unsigned>(entry->Chip.SiliconId), entry->Chip.SiliconRevision,
            static_cast<unsigned>(entry->Chip.BootloaderVersion & 0xFFFFFF));
    else
        Put(line, &length, ",\"chip\":null");
    Put(line, &length, "}\n");
    if (length > HISTORY_LINE_MAX) {
        length = HISTORY_LINE_MAX;
        line[length - 1] = '\n';
    }
    return length;
}

// The history file in place (made when there is none yet), locked for
// writing, and still the file at the path once the lock is held (a run
// before may have replaced it); -1 with errno set when it cannot be had.
int LockHistoryInPlace() {
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        int fd = OpenOwnFile(HISTORY_FILE_PATH, O_RDWR, true);
        if (fd < 0)
            return -1;
        if (SetWholeFileLock(fd, F_WRLCK, F_SETLKW) != 0 && errno != ENOLCK && errno != EINVAL)
            return CloseWithError(fd, errno);
        struct stat opened, named;
        if (fstat(fd, &opened) == 0 && stat(HISTORY_FILE_PATH, &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev)
            return fd;
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// Copies the newest entries of the old history (all but the oldest ones
// beyond room for the new entry) into out; lines that are too long to be
// ours are dropped.
int CopyNewest(int from, int out) {
    FILE *old = fdopen(dup(from), "r");
    if (old == nullptr)
        return -1;
    char line[HISTORY_LINE_MAX + 2];
    int32_t lines = 0;
    while (fgets(line, sizeof line, old) != nullptr)
        lines += strchr(line, '\n') != nullptr ? 1 : 0;
    int32_t skip = lines >= HISTORY_MAX_ENTRIES ? lines - (HISTORY_MAX_ENTRIES - 1) : 0;
    rewind(old);
    int result = 0;
    bool wholeLine = true;
    while (result == 0 && fgets(line, sizeof line, old) != nullptr) {
        size_t length = strlen(line);
        bool ends = length > 0 && line[length - 1] == '\n';
        // Only whole lines that began at a line start count and are kept.
        bool keep = wholeLine && ends;
        wholeLine = ends;
        if (!keep)
            continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        result = WriteAllTo(out, line, length);
    }
    if (ferror(old))
        result = -1;
    fclose(old);
    return result;
}

// Under the lock no other run writes: a temporary name left beside the
// history is one a killed run could not finish, and goes.
void RemoveUnfinishedReplacements() {
    DIR *var = opendir("/var");
    if (var == nullptr)
        return;
    const char *base = strrchr(HISTORY_FILE_PATH, '/') + 1;
    char prefix[64];
    snprintf(prefix, sizeof prefix, "%s.new-", base);
    for (struct dirent *entry; (entry = readdir(var)) != nullptr;) {
        if (strncmp(entry->d_name, prefix, strlen(prefix)) != 0)
            continue;
        char path[128];
        int written = snprintf(path, sizeof path, "/var/%s", entry->d_name);
        if (written > 0 && static_cast<size_t>(written) < sizeof path)
            RemoveOwnFile(path);
    }
    closedir(var);
}

} // namespace

int32_t AppendHistory(const HistoryEntry *entry) {
    char line[HISTORY_LINE_MAX + 1];
    size_t length = FormatEntry(entry, line);

    int inPlace = LockHistoryInPlace();
    if (inPlace < 0)
        return -1;
    RemoveUnfinishedReplacements();
    Replacement replacement;
    int out = StartReplacement(HISTORY_FILE_PATH, &replacement);
    int result = -1;
    if (out >= 0) {
        int written = CopyNewest(inPlace, out);
        if (written == 0)
            written = WriteAllTo(out, line, length);
        result = FinishReplacement(&replacement, written);
    }
    int error = errno;
    if (result == 0)
        SyncVarDirectory();
    // Closing drops the lock; a run waiting for it finds the file replaced
    // and takes the new one.
    close(inPlace);
    errno = error;
    return result;
}
