// The history of updates: one JSON object per line, newest last, at most
// HISTORY_MAX_ENTRIES of them. It answers "what runs on backplane a0, and
// who put it there?" once the progress file has been overwritten.
//
// The file is replaced whole (a kill at any moment leaves the old history
// or the new one), and its writers serialise on a lock file that only root
// can open, held from the read to the rename: no entry is ever lost to a
// concurrent run, and no other user can make a run wait. An update writes a
// running entry before it wakes anything and replaces it with its outcome,
// so a killed run leaves one too.
#include "records.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const char *const OUTCOME_NAMES[] = {"success", "failure", "refused", "running", "interrupted"};

// A running entry that a later holder of the update lock finds belongs to
// a run that is gone (only one update runs at a time).
constexpr char RUNNING_MEMBERS[] = "\"outcome\":\"running\",\"code\":null,\"text\":\"running\"";
constexpr char INTERRUPTED_MEMBERS[] = "\"outcome\":\"interrupted\",\"code\":null,\"text\":"
                                       "\"ended without a verdict\"";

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

// Each text's share of a line, escaped: with the members around them, a
// line always fits HISTORY_LINE_MAX and stays whole JSON of printable ASCII.
constexpr size_t TEXT_SHARE = 200;   // the verdict, or what refused the run
constexpr size_t SIGNER_SHARE = 240; // a key file's path
constexpr size_t WORD_SHARE = 40;    // bus, reason, probe

void PutString(char *line, size_t *length, const char *text, size_t share = WORD_SHARE) {
    if (*length >= HISTORY_LINE_MAX)
        return;
    *length += FormatJsonString(line + *length, HISTORY_LINE_MAX - *length, text, share,
                                JSON_STRING_ASCII);
}

void FormatTime(int64_t seconds, char text[32]) {
    time_t when = static_cast<time_t>(seconds);
    struct tm utc;
    if (gmtime_r(&when, &utc) == nullptr || strftime(text, 32, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        snprintf(text, 32, "1970-01-01T00:00:00Z");
}

// The members that name the run, as every line of it has them together:
// what its running entry is found by.
struct Members {
    char text[24 + BOOT_ID_SIZE + RUN_ID_SIZE];
};

Members RunMembers(const HistoryEntry *entry) {
    Members members;
    size_t length = 0;
    char *text = members.text;
    length += static_cast<size_t>(snprintf(text, sizeof members.text, ",\"boot\":"));
    if (entry->Boot[0] != '\0')
        length += static_cast<size_t>(
            snprintf(text + length, sizeof members.text - length, "\"%.36s\"", entry->Boot));
    else
        length +=
            static_cast<size_t>(snprintf(text + length, sizeof members.text - length, "null"));
    snprintf(text + length, sizeof members.text - length, ",\"run\":\"%.*s\"", RUN_ID_SIZE - 1,
             entry->Run);
    return members;
}

// One line, with its line end; its length.
size_t FormatEntry(const HistoryEntry *entry, char line[HISTORY_LINE_MAX + 1]) {
    size_t length = 0;
    char time[32];
    FormatTime(entry->Time, time);
    Put(line, &length, "{\"time\":\"%s\",\"bus\":", time);
    PutString(line, &length, entry->Bus);
    Put(line, &length, ",\"address\":\"%02x\",\"outcome\":\"%s\"", AddressAsWritten(entry->Address),
        OUTCOME_NAMES[entry->Outcome]);
    if (entry->Outcome == HISTORY_FAILURE)
        Put(line, &length, ",\"code\":%d", static_cast<int>(entry->Code));
    else
        Put(line, &length, ",\"code\":null");
    Put(line, &length, ",\"text\":");
    PutString(line, &length, entry->Text, TEXT_SHARE);
    Put(line, &length, ",\"reason\":");
    if (entry->Reason != nullptr)
        PutString(line, &length, entry->Reason);
    else
        Put(line, &length, "null");
    if (entry->HasImage) {
        char digest[HISTORY_DIGEST_HEX_SIZE];
        for (int32_t i = 0; i < HISTORY_DIGEST_SIZE; ++i)
            snprintf(digest + 2 * i, 3, "%02x", entry->Digest[i]);
        Put(line, &length, ",\"rows_flashed\":%d,\"rows\":%d,\"sha256\":\"%s\",\"size\":%u",
            static_cast<int>(entry->RowsFlashed), static_cast<int>(entry->Rows), digest,
            static_cast<unsigned>(entry->Size));
    } else {
        Put(line, &length, ",\"rows_flashed\":0,\"rows\":null,\"sha256\":null,\"size\":null");
    }
    Put(line, &length, ",\"signer\":");
    PutString(line, &length, entry->Signer != nullptr ? entry->Signer : "unsigned", SIGNER_SHARE);
    Put(line, &length,
        ",\"resumed\":%s,\"recovery\":%s,\"probe\":", entry->Resumed ? "true" : "false",
        entry->Recovery ? "true" : "false");
    if (entry->Probe != nullptr)
        PutString(line, &length, entry->Probe);
    else
        Put(line, &length, "null");
    Put(line, &length, ",\"duration_ms\":%lld,\"pid\":%d",
        static_cast<long long>(entry->DurationMs), static_cast<int>(getpid()));
    if (entry->Chip.Received)
        Put(line, &length,
            ",\"chip\":{\"silicon_id\":\"0x%08x\",\"silicon_revision\":%u,"
            "\"bootloader_version\":\"0x%06x\"}",
            static_cast<unsigned>(entry->Chip.SiliconId), entry->Chip.SiliconRevision,
            static_cast<unsigned>(entry->Chip.BootloaderVersion & 0xFFFFFF));
    else
        Put(line, &length, ",\"chip\":null");
    Put(line, &length, "%s", RunMembers(entry).text);
    if (entry->WokenNs > 0)
        Put(line, &length, ",\"woken_ns\":%lld", static_cast<long long>(entry->WokenNs));
    else
        Put(line, &length, ",\"woken_ns\":null");
    static const char *const answers[] = {"null", "true", "false"};
    int32_t answer = entry->ApplicationAnswers;
    Put(line, &length, ",\"application_answers\":%s,\"next\":",
        answers[answer >= HISTORY_APP_NOT_ASKED && answer <= HISTORY_APP_SILENT ? answer : 0]);
    if (entry->Next != nullptr)
        PutString(line, &length, entry->Next);
    else
        Put(line, &length, "null");
    Put(line, &length, "}\n");
    if (length > HISTORY_LINE_MAX) {
        length = HISTORY_LINE_MAX;
        line[length - 1] = '\n';
    }
    return length;
}

// The history's own lock, made when there is none yet; waited for, since
// only root's runs of tolvane can hold it, each for one rewrite.
int LockHistory() {
    const char *problem = nullptr;
    if (PrepareRecordsDirectory(&problem) != 0)
        return -1;
    int fd = OpenRecordFile(HISTORY_LOCK_NAME, O_RDWR, true, PRIVATE_FILE_MODE);
    if (fd < 0)
        return -1;
    if (SetWholeFileLock(fd, F_WRLCK, F_SETLKW) != 0 && errno != ENOLCK && errno != EINVAL)
        return CloseWithError(fd, errno);
    return fd;
}

// The whole old history; lines are split from it. Room for every entry the
// file keeps, each at its longest, and a byte to tell a larger file.
constexpr size_t HISTORY_TEXT_MAX = static_cast<size_t>(HISTORY_MAX_ENTRIES) * HISTORY_LINE_MAX;
char oldHistory[HISTORY_TEXT_MAX + 1];

// Reads the history as it stands: its length, 0 when there is none; -1 with
// errno when it cannot be read. A file that is not ours is not read.
ssize_t ReadOldHistory() {
    int fd = OpenRecordFile(HISTORY_FILE_NAME, O_RDONLY, false);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    int error = 0;
    size_t length = ReadAllFrom(fd, oldHistory, sizeof oldHistory, &error);
    close(fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    // Beyond the bound only the newest lines matter: the oldest go anyway.
    return static_cast<ssize_t>(length);
}

// Calls keep for each whole line of ours, oldest first, with its line end.
template <typename Keep>
void ForEachOurLine(const char *text, size_t length, Keep keep) {
    size_t at = 0;
    while (at < length) {
        const char *end = static_cast<const char *>(memchr(text + at, '\n', length - at));
        if (end == nullptr)
            return; // a last line without its end was cut short
        size_t lineLength = static_cast<size_t>(end - (text + at)) + 1;
        if (HistoryLineIsOurs(text + at, lineLength - 1))
            keep(text + at, lineLength);
        at += lineLength;
    }
}

bool Contains(const char *line, size_t length, const char *text) {
    return memmem(line, length, text, strlen(text)) != nullptr;
}

// The running entry of the run that members name (never one of another run
// with the same pid: a killed run's pid is used again).
bool OursRunning(const char *line, size_t length, const Members &members) {
    return HistoryLineRunning(line, length) && Contains(line, length, members.text);
}

// Writes the new history to out: the old lines of ours but the oldest
// beyond the bound, this process's running entry replaced by line (or line
// added), and, with orphansInterrupted, every other running entry marked
// interrupted.
int WriteNewHistory(size_t oldLength, const char *line, size_t length, const Members &members,
                    bool orphansInterrupted, int out) {
    int32_t lines = 0;
    bool replaces = false;
    ForEachOurLine(oldHistory, oldLength, [&](const char *old, size_t oldLine) {
        ++lines;
        replaces = replaces || OursRunning(old, oldLine, members);
    });
    int32_t total = lines + (replaces ? 0 : 1);
    int32_t skip = total > HISTORY_MAX_ENTRIES ? total - HISTORY_MAX_ENTRIES : 0;
    int result = 0;
    bool written = false;
    ForEachOurLine(oldHistory, oldLength, [&](const char *old, size_t oldLine) {
        if (result != 0)
            return;
        if (OursRunning(old, oldLine, members)) {
            // Our own entry stays where it stood, whatever the bound.
            result = WriteAllTo(out, line, length);
            written = true;
            return;
        }
        if (skip > 0) {
            --skip;
            return;
        }
        if (!orphansInterrupted || !HistoryLineRunning(old, oldLine)) {
            result = WriteAllTo(out, old, oldLine);
            return;
        }
        char marked[HISTORY_LINE_MAX + 64];
        result = WriteAllTo(out, marked, HistoryLineInterrupted(old, oldLine, marked));
    });
    if (result == 0 && !written)
        result = WriteAllTo(out, line, length);
    return result;
}

int32_t RewriteHistory(const HistoryEntry *entry, bool orphansInterrupted) {
    char line[HISTORY_LINE_MAX + 1];
    size_t length = FormatEntry(entry, line);

    int lock = LockHistory();
    if (lock < 0)
        return -1;
    // Under the lock no other run writes: a temporary name left beside the
    // history is one a killed run could not finish, and goes.
    int directory = RecordsDirectory();
    RemoveReplacementsLeftAt(directory, HISTORY_FILE_NAME);
    int result = -1;
    ssize_t oldLength = ReadOldHistory();
    // A history that is not ours (a link, another user's file) is replaced,
    // never copied; one that cannot be read is left as it is.
    if (oldLength < 0) {
        int error = errno;
        if (error != EPERM && error != ELOOP && error != EMLINK && error != EINVAL) {
            close(lock);
            errno = error;
            return -1;
        }
        oldLength = 0;
    }
    Replacement replacement;
    int out = StartReplacementAt(directory, HISTORY_FILE_NAME, &replacement);
    if (out >= 0) {
        int written = WriteNewHistory(static_cast<size_t>(oldLength), line, length,
                                      RunMembers(entry), orphansInterrupted, out);
        result = FinishReplacement(&replacement, written);
    }
    int error = errno;
    if (result == 0)
        SyncDirectory(directory);
    close(lock);
    errno = error;
    return result;
}

} // namespace

int32_t AppendHistory(const HistoryEntry *entry) {
    return RewriteHistory(entry, false);
}

int32_t StartHistory(const HistoryEntry *entry) {
    HistoryEntry running = *entry;
    running.Outcome = HISTORY_RUNNING;
    running.Text = "running";
    running.Reason = nullptr;
    return RewriteHistory(&running, true);
}

namespace {

// A JSON value of ours: strings of printable ASCII with escapes, numbers,
// true, false, null, and objects of them. at moves past the value.
bool SkipValue(const char *&at, const char *end, int depth);

bool SkipString(const char *&at, const char *end) {
    if (at == end || *at != '"')
        return false;
    for (++at; at != end; ++at) {
        unsigned char c = static_cast<unsigned char>(*at);
        if (c == '"') {
            ++at;
            return true;
        }
        if (c < 0x20 || c >= 0x7F)
            return false;
        if (c != '\\')
            continue;
        if (++at == end)
            return false;
        if (*at == 'u') {
            for (int i = 0; i < 4; ++i) {
                if (++at == end || isxdigit(static_cast<unsigned char>(*at)) == 0)
                    return false;
            }
        } else if (strchr("\"\\/bfnrt", *at) == nullptr || *at == '\0') {
            return false;
        }
    }
    return false;
}

bool SkipObject(const char *&at, const char *end, int depth) {
    if (depth > 2 || at == end || *at != '{')
        return false;
    ++at;
    for (bool first = true;; first = false) {
        if (at != end && *at == '}' && first) {
            ++at;
            return true;
        }
        if (!SkipString(at, end) || at == end || *at++ != ':' || !SkipValue(at, end, depth + 1))
            return false;
        if (at == end)
            return false;
        if (*at == '}') {
            ++at;
            return true;
        }
        if (*at++ != ',')
            return false;
    }
}

bool SkipValue(const char *&at, const char *end, int depth) {
    if (at == end)
        return false;
    if (*at == '"')
        return SkipString(at, end);
    if (*at == '{')
        return SkipObject(at, end, depth);
    static const char *const words[] = {"true", "false", "null"};
    for (const char *word : words) {
        size_t n = strlen(word);
        if (static_cast<size_t>(end - at) >= n && memcmp(at, word, n) == 0) {
            at += n;
            return true;
        }
    }
    // A number as strict JSON has it: no leading zero, no lone sign.
    if (*at == '-')
        ++at;
    const char *digits = at;
    while (at != end && isdigit(static_cast<unsigned char>(*at)) != 0)
        ++at;
    return at != digits && !(*digits == '0' && at - digits > 1);
}

} // namespace

bool HistoryLineIsOurs(const char *line, size_t length) {
    static const char START[] = "{\"time\":\"";
    if (length < sizeof START - 1 || length >= static_cast<size_t>(HISTORY_LINE_MAX) ||
        memcmp(line, START, sizeof START - 1) != 0)
        return false;
    const char *at = line;
    const char *end = line + length;
    if (!SkipObject(at, end, 0) || at != end)
        return false;
    static const char *const members[] = {"\"bus\":\"", "\"address\":\"", "\"outcome\":\""};
    for (const char *member : members) {
        if (!Contains(line, length, member))
            return false;
    }
    return true;
}

bool HistoryLineRunning(const char *line, size_t length) {
    return Contains(line, length, RUNNING_MEMBERS);
}

size_t HistoryLineInterrupted(const char *line, size_t length, char *out) {
    const char *at = static_cast<const char *>(
        memmem(line, length, RUNNING_MEMBERS, sizeof RUNNING_MEMBERS - 1));
    if (at == nullptr) {
        memcpy(out, line, length);
        return length;
    }
    size_t before = static_cast<size_t>(at - line);
    size_t after = length - before - (sizeof RUNNING_MEMBERS - 1);
    memcpy(out, line, before);
    memcpy(out + before, INTERRUPTED_MEMBERS, sizeof INTERRUPTED_MEMBERS - 1);
    memcpy(out + before + sizeof INTERRUPTED_MEMBERS - 1, at + sizeof RUNNING_MEMBERS - 1, after);
    return before + sizeof INTERRUPTED_MEMBERS - 1 + after;
}

bool HistoryMember(const char *line, const char *key, char *value, size_t size) {
    if (size == 0)
        return false;
    value[0] = '\0';
    char pattern[48];
    snprintf(pattern, sizeof pattern, "\"%s\":", key);
    const char *at = strstr(line, pattern);
    if (at == nullptr)
        return false;
    at += strlen(pattern);
    bool quoted = *at == '"';
    if (quoted)
        ++at;
    size_t length = 0;
    while (at[length] != '\0' && length + 1 < size &&
           (quoted ? at[length] != '"' : at[length] != ',' && at[length] != '}'))
        ++length;
    memcpy(value, at, length);
    value[length] = '\0';
    return true;
}

bool ReadBootId(char id[BOOT_ID_SIZE]) {
    id[0] = '\0';
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char text[BOOT_ID_SIZE + 1];
    int error = 0;
    size_t length = ReadAllFrom(fd, text, sizeof text, &error);
    close(fd);
    if (error != 0 || length < BOOT_ID_SIZE - 1)
        return false;
    for (int32_t i = 0; i < BOOT_ID_SIZE - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (isxdigit(c) == 0 && c != '-')
            return false;
    }
    memcpy(id, text, BOOT_ID_SIZE - 1);
    id[BOOT_ID_SIZE - 1] = '\0';
    return true;
}

int64_t BootTimeNs(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

namespace {

// The member's value is the text (a string or a bare word).
bool MemberIs(const char *line, const char *key, const char *text) {
    char value[HISTORY_LINE_MAX];
    return HistoryMember(line, key, value, sizeof value) && strcmp(value, text) == 0;
}

// The 7-bit address of a line's 8-bit "address" member, or -1.
int32_t SevenBitAddress(const char *line) {
    char value[8];
    if (!HistoryMember(line, "address", value, sizeof value) || strlen(value) != 2 ||
        isxdigit(static_cast<unsigned char>(value[0])) == 0 ||
        isxdigit(static_cast<unsigned char>(value[1])) == 0)
        return -1;
    return static_cast<int32_t>(strtoul(value, nullptr, 16) >> 1);
}

// Calls visit for each line of ours in the history, oldest first, as a
// NUL-terminated copy. False when there is no history to read.
template <typename Visit>
bool ForEachHistoryEntry(Visit visit) {
    ssize_t length = ReadOldHistory();
    if (length <= 0)
        return false;
    ForEachOurLine(oldHistory, static_cast<size_t>(length), [&](const char *line, size_t size) {
        char copy[HISTORY_LINE_MAX + 1];
        memcpy(copy, line, size - 1);
        copy[size - 1] = '\0';
        visit(static_cast<const char *>(copy));
    });
    return true;
}

} // namespace

int64_t NewestWakeUp(const char *bus, uint8_t address, const char *boot) {
    int64_t newest = 0;
    if (boot == nullptr || boot[0] == '\0')
        return 0;
    ForEachHistoryEntry([&](const char *line) {
        if (!MemberIs(line, "bus", bus) || !MemberIs(line, "boot", boot) ||
            (address <= 0x7F && SevenBitAddress(line) != address) ||
            !(MemberIs(line, "outcome", "running") || MemberIs(line, "outcome", "interrupted")))
            return;
        char woken[24];
        if (!HistoryMember(line, "woken_ns", woken, sizeof woken) ||
            isdigit(static_cast<unsigned char>(woken[0])) == 0)
            return;
        int64_t stamp = strtoll(woken, nullptr, 10);
        if (stamp > newest)
            newest = stamp;
    });
    return newest;
}

int32_t UnfinishedBackplanes(const char *bus, uint8_t *addresses, int32_t max) {
    // Each address's newest outcome: 1 success, 2 anything else.
    static uint8_t newest[128];
    static uint8_t order[128];
    memset(newest, 0, sizeof newest);
    int32_t named = 0;
    ForEachHistoryEntry([&](const char *line) {
        int32_t address = SevenBitAddress(line);
        if (address < 0 || !MemberIs(line, "bus", bus))
            return;
        if (newest[address] == 0)
            order[named++] = static_cast<uint8_t>(address);
        newest[address] = MemberIs(line, "outcome", "success") ? 1 : 2;
    });
    int32_t count = 0;
    for (int32_t i = 0; i < named && count < max; ++i) {
        if (newest[order[i]] == 2)
            addresses[count++] = order[i];
    }
    return count;
}

void NewRunId(char id[RUN_ID_SIZE]) {
    snprintf(id, RUN_ID_SIZE, "%lld-%d", static_cast<long long>(BootTimeNs()),
             static_cast<int>(getpid()));
}
