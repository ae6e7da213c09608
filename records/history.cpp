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
//
// What is written here is read here too, by one parser into the same
// entries, for the program and its tools alike: a reader never looks at a
// line's bytes, and a line that the parser does not take is no entry.
#include "records.h"

#include <ctype.h>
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
constexpr int32_t OUTCOME_COUNT = sizeof OUTCOME_NAMES / sizeof OUTCOME_NAMES[0];

// A line's members, in the order the program writes them now: members
// that a change adds go at the end, so a line of an older tolvane lists
// its members in this order too.
enum Member : uint8_t {
    MEMBER_TIME,
    MEMBER_BUS,
    MEMBER_ADDRESS,
    MEMBER_OUTCOME,
    MEMBER_CODE,
    MEMBER_TEXT,
    MEMBER_REASON,
    MEMBER_ROWS_FLASHED,
    MEMBER_ROWS,
    MEMBER_SHA256,
    MEMBER_SIZE,
    MEMBER_SIGNER,
    MEMBER_RESUMED,
    MEMBER_RECOVERY,
    MEMBER_PROBE,
    MEMBER_DURATION_MS,
    MEMBER_PID,
    MEMBER_CHIP,
    MEMBER_BOOT,
    MEMBER_RUN,
    MEMBER_WOKEN_NS,
    MEMBER_APPLICATION_ANSWERS,
    MEMBER_NEXT,
    MEMBER_COUNT
};
const char *const MEMBER_NAMES[MEMBER_COUNT] = {"time",     "bus",
                                                "address",  "outcome",
                                                "code",     "text",
                                                "reason",   "rows_flashed",
                                                "rows",     "sha256",
                                                "size",     "signer",
                                                "resumed",  "recovery",
                                                "probe",    "duration_ms",
                                                "pid",      "chip",
                                                "boot",     "run",
                                                "woken_ns", "application_answers",
                                                "next"};
static_assert(MEMBER_COUNT <= HISTORY_MEMBERS_MAX, "HistoryMembers has room for every member");

enum ChipMember : uint8_t {
    CHIP_SILICON_ID,
    CHIP_SILICON_REVISION,
    CHIP_BOOTLOADER_VERSION,
    CHIP_MEMBER_COUNT
};
const char *const CHIP_MEMBER_NAMES[CHIP_MEMBER_COUNT] = {"silicon_id", "silicon_revision",
                                                          "bootloader_version"};
static_assert(CHIP_MEMBER_COUNT <= HISTORY_CHIP_MEMBERS_MAX, "and for the chip's");

// What a running entry says until its run ends, and what a later holder
// of the update lock makes of it once its run is gone (only one update
// runs at a time).
constexpr const char *RUNNING_TEXT = "running";
constexpr const char *INTERRUPTED_TEXT = "ended without a verdict";

// Each text's share of a line, escaped: with the members around them, a
// line of this run always fits HISTORY_LINE_MAX and stays whole JSON.
constexpr size_t TEXT_SHARE = 200;   // the verdict, or what refused the run
constexpr size_t SIGNER_SHARE = 240; // a key file's path
constexpr size_t WORD_SHARE = 40;    // bus, reason, probe, ids, the advice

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

void PutString(char *line, size_t *length, const char *text, size_t share, unsigned mode) {
    if (*length >= HISTORY_LINE_MAX)
        return;
    *length += FormatJsonString(line + *length, HISTORY_LINE_MAX - *length, text, share, mode);
}

bool IsNull(const HistoryMembers &members, uint32_t member) {
    return (members.Null & (1u << member)) != 0;
}

// The members of an entry of this run: all of them, null where the entry
// has nothing to say.
HistoryMembers WholeMembers(const HistoryEntry *entry) {
    HistoryMembers members;
    memset(&members, 0, sizeof members);
    members.Count = MEMBER_COUNT;
    for (uint8_t i = 0; i < MEMBER_COUNT; ++i)
        members.Order[i] = i;
    members.ChipCount = CHIP_MEMBER_COUNT;
    for (uint8_t i = 0; i < CHIP_MEMBER_COUNT; ++i)
        members.ChipOrder[i] = i;
    int32_t answer = entry->ApplicationAnswers;
    const struct {
        Member Which;
        bool Null;
    } nulls[] = {
        {MEMBER_CODE, entry->Outcome != HISTORY_FAILURE},
        {MEMBER_REASON, entry->Reason == nullptr},
        {MEMBER_ROWS, !entry->HasImage},
        {MEMBER_SHA256, !entry->HasImage},
        {MEMBER_SIZE, !entry->HasImage},
        {MEMBER_PROBE, entry->Probe == nullptr},
        {MEMBER_CHIP, !entry->Chip.Received},
        {MEMBER_BOOT, entry->Boot[0] == '\0'},
        {MEMBER_WOKEN_NS, entry->WokenNs <= 0},
        {MEMBER_APPLICATION_ANSWERS, answer != HISTORY_APP_ANSWERS && answer != HISTORY_APP_SILENT},
        {MEMBER_NEXT, entry->Next == nullptr},
    };
    for (const auto &null : nulls)
        members.Null |= null.Null ? 1u << null.Which : 0;
    return members;
}

void PutChip(char *line, size_t *length, const HistoryChip &chip, const HistoryMembers &members) {
    Put(line, length, "{");
    for (uint8_t i = 0; i < members.ChipCount; ++i) {
        uint8_t member = members.ChipOrder[i];
        Put(line, length, "%s\"%s\":", i == 0 ? "" : ",", CHIP_MEMBER_NAMES[member]);
        if (member == CHIP_SILICON_ID)
            Put(line, length, "\"0x%08x\"", static_cast<unsigned>(chip.SiliconId));
        else if (member == CHIP_SILICON_REVISION)
            Put(line, length, "%u", chip.SiliconRevision);
        else
            Put(line, length, "\"0x%06x\"",
                static_cast<unsigned>(chip.BootloaderVersion & 0xFFFFFF));
    }
    Put(line, length, "}");
}

} // namespace

void FormatHistoryTime(int64_t seconds, char text[32]) {
    time_t when = static_cast<time_t>(seconds);
    struct tm utc;
    if (gmtime_r(&when, &utc) == nullptr || strftime(text, 32, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        snprintf(text, 32, "1970-01-01T00:00:00Z");
}

void FormatHistoryDigest(const uint8_t digest[HISTORY_DIGEST_SIZE],
                         char text[HISTORY_DIGEST_HEX_SIZE]) {
    for (int32_t i = 0; i < HISTORY_DIGEST_SIZE; ++i)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
}

void MarkHistoryInterrupted(HistoryEntry *entry) {
    entry->Outcome = HISTORY_INTERRUPTED;
    entry->Text = INTERRUPTED_TEXT;
}

size_t FormatHistoryLine(const HistoryEntry *entry, char line[HISTORY_LINE_MAX + 1]) {
    // An entry read back was read only if its texts were printable ASCII
    // or the escapes of this very escaper: written again, every byte stays.
    const bool fresh = entry->Members.Count == 0;
    const HistoryMembers members = fresh ? WholeMembers(entry) : entry->Members;
    const unsigned mode = fresh ? JSON_STRING_ASCII : 0;
    auto share = [fresh](size_t bound) { return fresh ? bound : 0; };
    size_t length = 0;
    Put(line, &length, "{");
    for (uint8_t i = 0; i < members.Count; ++i) {
        uint8_t member = members.Order[i];
        Put(line, &length, "%s\"%s\":", i == 0 ? "" : ",", MEMBER_NAMES[member]);
        if (IsNull(members, member)) {
            Put(line, &length, "null");
            continue;
        }
        switch (member) {
        case MEMBER_TIME: {
            char time[32];
            FormatHistoryTime(entry->Time, time);
            Put(line, &length, "\"%s\"", time);
            break;
        }
        case MEMBER_BUS:
            PutString(line, &length, entry->Bus, share(WORD_SHARE), mode);
            break;
        case MEMBER_ADDRESS:
            Put(line, &length, "\"%02x\"", AddressAsWritten(entry->Address));
            break;
        case MEMBER_OUTCOME:
            Put(line, &length, "\"%s\"",
                OUTCOME_NAMES[entry->Outcome >= 0 && entry->Outcome < OUTCOME_COUNT
                                  ? entry->Outcome
                                  : HISTORY_FAILURE]);
            break;
        case MEMBER_CODE:
            Put(line, &length, "%d", static_cast<int>(entry->Code));
            break;
        case MEMBER_TEXT:
            PutString(line, &length, entry->Text, share(TEXT_SHARE), mode);
            break;
        case MEMBER_REASON:
            PutString(line, &length, entry->Reason, share(WORD_SHARE), mode);
            break;
        case MEMBER_ROWS_FLASHED:
            // An image that was never read has had no row flashed.
            Put(line, &length, "%d",
                static_cast<int>(fresh && !entry->HasImage ? 0 : entry->RowsFlashed));
            break;
        case MEMBER_ROWS:
            Put(line, &length, "%d", static_cast<int>(entry->Rows));
            break;
        case MEMBER_SHA256: {
            char digest[HISTORY_DIGEST_HEX_SIZE];
            FormatHistoryDigest(entry->Digest, digest);
            Put(line, &length, "\"%s\"", digest);
            break;
        }
        case MEMBER_SIZE:
            Put(line, &length, "%u", static_cast<unsigned>(entry->Size));
            break;
        case MEMBER_SIGNER:
            PutString(line, &length, entry->Signer != nullptr ? entry->Signer : "unsigned",
                      share(SIGNER_SHARE), mode);
            break;
        case MEMBER_RESUMED:
            Put(line, &length, "%s", entry->Resumed ? "true" : "false");
            break;
        case MEMBER_RECOVERY:
            Put(line, &length, "%s", entry->Recovery ? "true" : "false");
            break;
        case MEMBER_PROBE:
            PutString(line, &length, entry->Probe, share(WORD_SHARE), mode);
            break;
        case MEMBER_DURATION_MS:
            Put(line, &length, "%lld", static_cast<long long>(entry->DurationMs));
            break;
        case MEMBER_PID:
            Put(line, &length, "%d", static_cast<int>(fresh ? getpid() : entry->Pid));
            break;
        case MEMBER_CHIP:
            PutChip(line, &length, entry->Chip, members);
            break;
        case MEMBER_BOOT:
            PutString(line, &length, entry->Boot, share(WORD_SHARE), mode);
            break;
        case MEMBER_RUN:
            PutString(line, &length, entry->Run, share(WORD_SHARE), mode);
            break;
        case MEMBER_WOKEN_NS:
            Put(line, &length, "%lld", static_cast<long long>(entry->WokenNs));
            break;
        case MEMBER_APPLICATION_ANSWERS:
            Put(line, &length, "%s",
                entry->ApplicationAnswers == HISTORY_APP_ANSWERS ? "true" : "false");
            break;
        default:
            PutString(line, &length, entry->Next, share(WORD_SHARE), mode);
            break;
        }
    }
    Put(line, &length, "}\n");
    if (length > HISTORY_LINE_MAX) {
        length = HISTORY_LINE_MAX;
        line[length - 1] = '\n';
    }
    return length;
}

// ---------------------------------------------------------------------------
// Reading a line back: strict JSON of the forms the program writes.

namespace {

struct Cursor {
    const char *At;
    const char *End;
};

bool Take(Cursor *c, char expected) {
    if (c->At == c->End || *c->At != expected)
        return false;
    ++c->At;
    return true;
}

bool TakeWord(Cursor *c, const char *word) {
    size_t length = strlen(word);
    if (static_cast<size_t>(c->End - c->At) < length || memcmp(c->At, word, length) != 0)
        return false;
    c->At += length;
    return true;
}

// A string whose escapes are the escaper's own (\", \\, and \u00xx for a
// byte below 0x20 or from 0x7F) and whose other bytes are printable ASCII,
// decoded into out (room bytes and its NUL; what does not fit is left out,
// *length says the whole) or, with out null, skipped. A NUL is no text of
// the program's.
bool ParseString(Cursor *c, char *out, size_t room, size_t *length) {
    if (!Take(c, '"'))
        return false;
    size_t count = 0;
    while (c->At != c->End) {
        unsigned char byte = static_cast<unsigned char>(*c->At++);
        if (byte == '"') {
            if (out != nullptr && room > 0)
                out[count < room ? count : room - 1] = '\0';
            *length = count;
            return true;
        }
        if (byte < 0x20 || byte >= 0x7F)
            return false;
        if (byte == '\\') {
            if (c->At == c->End)
                return false;
            char escape = *c->At++;
            if (escape == 'u') {
                if (c->End - c->At < 4 || c->At[0] != '0' || c->At[1] != '0')
                    return false;
                int32_t high = LowerHexDigit(c->At[2]), low = LowerHexDigit(c->At[3]);
                c->At += 4;
                if (high < 0 || low < 0)
                    return false;
                byte = static_cast<unsigned char>(high * 16 + low);
                if (byte == 0 || (byte >= 0x20 && byte < 0x7F))
                    return false;
            } else if (escape == '"' || escape == '\\') {
                byte = static_cast<unsigned char>(escape);
            } else {
                return false;
            }
        }
        if (out != nullptr && count + 1 < room)
            out[count] = static_cast<char>(byte);
        ++count;
    }
    return false;
}

// A string that must fit out whole.
bool ParseStringInto(Cursor *c, char *out, size_t room) {
    size_t length = 0;
    return ParseString(c, out, room, &length) && length < room;
}

// An integer as strict JSON writes one (no leading zero, no "-0"),
// within [low, high].
bool ParseInteger(Cursor *c, int64_t low, int64_t high, int64_t *value) {
    bool negative = Take(c, '-');
    const char *digits = c->At;
    int64_t result = 0;
    while (c->At != c->End && *c->At >= '0' && *c->At <= '9') {
        if (c->At - digits == 18)
            return false;
        result = result * 10 + (*c->At++ - '0');
    }
    size_t count = static_cast<size_t>(c->At - digits);
    if (count == 0 || (digits[0] == '0' && (count > 1 || negative)))
        return false;
    result = negative ? -result : result;
    if (result < low || result > high)
        return false;
    *value = result;
    return true;
}

bool ParseInt32(Cursor *c, int32_t *value) {
    int64_t wide = 0;
    if (!ParseInteger(c, INT32_MIN, INT32_MAX, &wide))
        return false;
    *value = static_cast<int32_t>(wide);
    return true;
}

bool ParseBool(Cursor *c, bool *value) {
    if (TakeWord(c, "true"))
        *value = true;
    else if (TakeWord(c, "false"))
        *value = false;
    else
        return false;
    return true;
}

// "0x" and digits lower-case hex digits, as "0x%0*x" writes them.
bool ParseHexString(Cursor *c, int32_t digits, uint32_t *value) {
    char text[16];
    if (!ParseStringInto(c, text, sizeof text) || strlen(text) != static_cast<size_t>(digits) + 2 ||
        text[0] != '0' || text[1] != 'x')
        return false;
    uint32_t result = 0;
    for (int32_t i = 0; i < digits; ++i) {
        int32_t digit = LowerHexDigit(text[2 + i]);
        if (digit < 0)
            return false;
        result = result * 16 + static_cast<uint32_t>(digit);
    }
    *value = result;
    return true;
}

// The time as FormatHistoryTime writes it, "2026-12-18T00:00:00Z", and no
// day or hour that merely looks so.
bool ParseTime(Cursor *c, int64_t *seconds) {
    char text[32];
    if (!ParseStringInto(c, text, sizeof text) || strlen(text) != 20)
        return false;
    static const char FORM[] = "dddd-dd-ddTdd:dd:ddZ";
    // Four digits at most: every field and step below fits 32 unsigned
    // bits, whose divisions by constants need no run-time helper.
    uint32_t fields[6] = {};
    int32_t field = 0;
    for (int32_t i = 0; i < 20; ++i) {
        if (FORM[i] != 'd') {
            if (text[i] != FORM[i])
                return false;
            ++field;
        } else if (text[i] < '0' || text[i] > '9') {
            return false;
        } else {
            fields[field] = fields[field] * 10 + static_cast<uint32_t>(text[i] - '0');
        }
    }
    uint32_t year = fields[0], month = fields[1], day = fields[2];
    static const uint8_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // FormatHistoryTime writes years of four digits only.
    if (year < 1000 || month < 1 || month > 12 || day < 1 ||
        day > DAYS[month - 1] + (month == 2 && leap ? 1u : 0u) || fields[3] > 23 ||
        fields[4] > 59 || fields[5] > 59)
        return false;
    // Days since 1970-01-01 of the civil date (the proleptic Gregorian
    // calendar, March-based years so the leap day comes last; from year
    // 999 on, no era is negative).
    uint32_t y = month <= 2 ? year - 1 : year;
    uint32_t era = y / 400;
    uint32_t yearOfEra = y - era * 400;
    uint32_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    uint32_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    int64_t days = static_cast<int64_t>(era * 146097 + dayOfEra) - 719468;
    *seconds = days * 86400 + fields[3] * 3600 + fields[4] * 60 + fields[5];
    // What this system's time cannot hold would be written back as another
    // time.
    return static_cast<int64_t>(static_cast<time_t>(*seconds)) == *seconds;
}

// A value of a member the program does not know (a newer tolvane's):
// a string, a number, true, false, null, or an object of them.
bool SkipValue(Cursor *c, int32_t depth);

bool SkipObject(Cursor *c, int32_t depth) {
    if (depth > 2 || !Take(c, '{'))
        return false;
    if (Take(c, '}'))
        return true;
    do {
        size_t length = 0;
        if (!ParseString(c, nullptr, 0, &length) || !Take(c, ':') || !SkipValue(c, depth + 1))
            return false;
    } while (Take(c, ','));
    return Take(c, '}');
}

bool SkipValue(Cursor *c, int32_t depth) {
    size_t length = 0;
    int64_t number = 0;
    bool word = false;
    if (c->At == c->End)
        return false;
    if (*c->At == '"')
        return ParseString(c, nullptr, 0, &length);
    if (*c->At == '{')
        return SkipObject(c, depth);
    return ParseBool(c, &word) || TakeWord(c, "null") ||
           ParseInteger(c, INT64_MIN + 1, INT64_MAX, &number);
}

// A member's name: its number among names, or count when it is none of
// them. A line names its members in the order of names, so the search
// starts after the member before (*next).
bool ParseName(Cursor *c, const char *const *names, uint8_t count, uint8_t *next, uint8_t *member) {
    char name[32];
    size_t length = 0;
    if (!ParseString(c, name, sizeof name, &length) || !Take(c, ':'))
        return false;
    *member = count;
    // The names are counted round from *next by stepping, not by a
    // remainder: a division would pull in the run-time's helper for it.
    uint8_t i = *next;
    for (uint8_t n = 0; n < count && length < sizeof name; ++n) {
        if (strcmp(name, names[i]) == 0) {
            *member = i;
            *next = static_cast<uint8_t>(i + 1 == count ? 0 : i + 1);
            break;
        }
        i = static_cast<uint8_t>(i + 1 == count ? 0 : i + 1);
    }
    return true;
}

bool ParseChip(Cursor *c, HistoryChip *chip, HistoryMembers *members) {
    if (!Take(c, '{'))
        return false;
    chip->Received = true;
    if (Take(c, '}'))
        return true;
    uint32_t seen = 0;
    uint8_t next = 0;
    do {
        uint8_t member = CHIP_MEMBER_COUNT;
        int64_t revision = 0;
        if (!ParseName(c, CHIP_MEMBER_NAMES, CHIP_MEMBER_COUNT, &next, &member))
            return false;
        bool parsed = false;
        if (member == CHIP_MEMBER_COUNT)
            parsed = SkipValue(c, 2);
        else if (member == CHIP_SILICON_ID)
            parsed = ParseHexString(c, 8, &chip->SiliconId);
        else if (member == CHIP_BOOTLOADER_VERSION)
            parsed = ParseHexString(c, 6, &chip->BootloaderVersion);
        else if ((parsed = ParseInteger(c, 0, UINT8_MAX, &revision)))
            chip->SiliconRevision = static_cast<uint8_t>(revision);
        if (!parsed)
            return false;
        if (member == CHIP_MEMBER_COUNT)
            continue;
        if ((seen & (1u << member)) != 0)
            return false;
        seen |= 1u << member;
        members->ChipOrder[members->ChipCount++] = member;
    } while (Take(c, ','));
    return Take(c, '}');
}

// Where a line's texts go: one after another, each with its NUL.
struct TextStore {
    char *Bytes;
    size_t Used;
};

bool ParseText(Cursor *c, TextStore *store, const char **text) {
    size_t length = 0;
    char *at = store->Bytes + store->Used;
    if (store->Used >= HISTORY_LINE_MAX ||
        !ParseString(c, at, HISTORY_LINE_MAX - store->Used, &length) ||
        store->Used + length >= HISTORY_LINE_MAX)
        return false;
    store->Used += length + 1;
    *text = at;
    return true;
}

// The members that may be null in a line of the program's.
constexpr uint32_t NULLABLE = 1u << MEMBER_CODE | 1u << MEMBER_REASON | 1u << MEMBER_ROWS |
                              1u << MEMBER_SHA256 | 1u << MEMBER_SIZE | 1u << MEMBER_PROBE |
                              1u << MEMBER_CHIP | 1u << MEMBER_BOOT | 1u << MEMBER_WOKEN_NS |
                              1u << MEMBER_APPLICATION_ANSWERS | 1u << MEMBER_NEXT;

bool ParseMember(Cursor *c, uint8_t member, HistoryEntry *entry, TextStore *store) {
    int64_t wide = 0;
    switch (member) {
    case MEMBER_TIME:
        return ParseTime(c, &entry->Time);
    case MEMBER_BUS:
        return ParseStringInto(c, entry->Bus, sizeof entry->Bus) && BusNameIsValid(entry->Bus);
    case MEMBER_ADDRESS: {
        char text[4];
        if (!ParseStringInto(c, text, sizeof text) || strlen(text) != 2)
            return false;
        int32_t high =
            LowerHexDigit(static_cast<char>(tolower(static_cast<unsigned char>(text[0]))));
        int32_t low =
            LowerHexDigit(static_cast<char>(tolower(static_cast<unsigned char>(text[1]))));
        if (high < 0 || low < 0)
            return false;
        // The write address names the backplane; its lowest bit is the
        // direction, which a user may have typed either way.
        entry->Address = static_cast<uint8_t>((high * 16 + low) >> 1);
        return true;
    }
    case MEMBER_OUTCOME: {
        char text[16];
        if (!ParseStringInto(c, text, sizeof text))
            return false;
        for (int32_t i = 0; i < OUTCOME_COUNT; ++i) {
            if (strcmp(text, OUTCOME_NAMES[i]) == 0) {
                entry->Outcome = i;
                return true;
            }
        }
        return false;
    }
    case MEMBER_CODE:
        return ParseInt32(c, &entry->Code);
    case MEMBER_TEXT:
        return ParseText(c, store, &entry->Text);
    case MEMBER_REASON:
        return ParseText(c, store, &entry->Reason);
    case MEMBER_ROWS_FLASHED:
        return ParseInt32(c, &entry->RowsFlashed);
    case MEMBER_ROWS:
        return ParseInt32(c, &entry->Rows);
    case MEMBER_SHA256: {
        char text[HISTORY_DIGEST_HEX_SIZE];
        if (!ParseStringInto(c, text, sizeof text) || strlen(text) != 2 * HISTORY_DIGEST_SIZE)
            return false;
        for (int32_t i = 0; i < HISTORY_DIGEST_SIZE; ++i) {
            int32_t high = LowerHexDigit(text[2 * i]), low = LowerHexDigit(text[2 * i + 1]);
            if (high < 0 || low < 0)
                return false;
            entry->Digest[i] = static_cast<uint8_t>(high * 16 + low);
        }
        entry->HasImage = true;
        return true;
    }
    case MEMBER_SIZE:
        if (!ParseInteger(c, 0, UINT32_MAX, &wide))
            return false;
        entry->Size = static_cast<uint32_t>(wide);
        return true;
    case MEMBER_SIGNER:
        return ParseText(c, store, &entry->Signer);
    case MEMBER_RESUMED:
        return ParseBool(c, &entry->Resumed);
    case MEMBER_RECOVERY:
        return ParseBool(c, &entry->Recovery);
    case MEMBER_PROBE:
        return ParseText(c, store, &entry->Probe);
    case MEMBER_DURATION_MS:
        return ParseInteger(c, INT64_MIN + 1, INT64_MAX, &entry->DurationMs);
    case MEMBER_PID:
        return ParseInt32(c, &entry->Pid);
    case MEMBER_CHIP:
        return ParseChip(c, &entry->Chip, &entry->Members);
    case MEMBER_BOOT:
        return ParseStringInto(c, entry->Boot, sizeof entry->Boot);
    case MEMBER_RUN:
        return ParseStringInto(c, entry->Run, sizeof entry->Run);
    case MEMBER_WOKEN_NS:
        return ParseInteger(c, INT64_MIN + 1, INT64_MAX, &entry->WokenNs);
    case MEMBER_APPLICATION_ANSWERS: {
        bool answers = false;
        if (!ParseBool(c, &answers))
            return false;
        entry->ApplicationAnswers = answers ? HISTORY_APP_ANSWERS : HISTORY_APP_SILENT;
        return true;
    }
    default:
        return ParseText(c, store, &entry->Next);
    }
}

} // namespace

bool ParseHistoryLine(const char *line, size_t length, HistoryEntry *entry,
                      char texts[HISTORY_LINE_MAX]) {
    memset(entry, 0, sizeof *entry);
    if (length >= static_cast<size_t>(HISTORY_LINE_MAX))
        return false;
    Cursor c = {line, line + length};
    TextStore store = {texts, 0};
    HistoryMembers &members = entry->Members;
    uint32_t seen = 0;
    uint8_t next = 0;
    if (!Take(&c, '{'))
        return false;
    do {
        uint8_t member = MEMBER_COUNT;
        if (!ParseName(&c, MEMBER_NAMES, MEMBER_COUNT, &next, &member))
            return false;
        if (member == MEMBER_COUNT) {
            if (!SkipValue(&c, 1))
                return false;
            continue;
        }
        if ((seen & (1u << member)) != 0)
            return false;
        seen |= 1u << member;
        members.Order[members.Count++] = member;
        if ((NULLABLE & (1u << member)) != 0 && TakeWord(&c, "null"))
            members.Null |= 1u << member;
        else if (!ParseMember(&c, member, entry, &store))
            return false;
    } while (Take(&c, ','));
    constexpr uint32_t REQUIRED =
        1u << MEMBER_TIME | 1u << MEMBER_BUS | 1u << MEMBER_ADDRESS | 1u << MEMBER_OUTCOME;
    return Take(&c, '}') && c.At == c.End && (seen & REQUIRED) == REQUIRED;
}

bool HistoryLineIsOurs(const char *line, size_t length) {
    HistoryEntry entry;
    char texts[HISTORY_LINE_MAX];
    return ParseHistoryLine(line, length, &entry, texts);
}

// ---------------------------------------------------------------------------
// The file, a line at a time.

namespace {

void StartReading(HistoryReader *reader) {
    reader->Error = 0;
    reader->Foreign = 0;
    reader->Line = nullptr;
    reader->Length = 0;
    reader->Start = reader->End = 0;
    reader->AtEnd = false;
    reader->Skipping = false;
}

} // namespace

int32_t OpenHistory(HistoryReader *reader) {
    StartReading(reader);
    reader->Fd = OpenRecordFile(HISTORY_FILE_NAME, O_RDONLY, false);
    return reader->Fd < 0 ? -1 : 0;
}

namespace {

// The next whole line, with its line end, into reader->Line. A line longer
// than any of the program's, and a last line without its line end (cut
// short: the program replaces the file whole), are counted and skipped.
bool NextLine(HistoryReader *r) {
    for (;;) {
        size_t unread = r->End - r->Start;
        const char *begin = r->Buffer + r->Start;
        const char *newline = static_cast<const char *>(memchr(begin, '\n', unread));
        if (newline != nullptr) {
            size_t length = static_cast<size_t>(newline - begin) + 1;
            r->Start += length;
            if (r->Skipping) {
                r->Skipping = false;
                ++r->Foreign;
                continue;
            }
            r->Line = begin;
            r->Length = length;
            return true;
        }
        if (r->Skipping || unread >= static_cast<size_t>(HISTORY_LINE_MAX)) {
            r->Skipping = true;
            unread = 0;
        } else {
            memmove(r->Buffer, begin, unread);
        }
        r->Start = 0;
        r->End = unread;
        if (r->AtEnd) {
            if (r->Skipping || r->End > 0)
                ++r->Foreign;
            r->Skipping = false;
            r->End = 0;
            return false;
        }
        ssize_t got;
        do {
            got = read(r->Fd, r->Buffer + r->End, sizeof r->Buffer - r->End);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            r->Error = errno;
            return false;
        }
        if (got == 0)
            r->AtEnd = true;
        r->End += static_cast<size_t>(got);
    }
}

} // namespace

bool NextHistoryEntry(HistoryReader *reader, HistoryEntry *entry) {
    while (NextLine(reader)) {
        if (ParseHistoryLine(reader->Line, reader->Length - 1, entry, reader->Texts))
            return true;
        ++reader->Foreign;
    }
    return false;
}

int32_t RewindHistory(HistoryReader *reader) {
    StartReading(reader);
    return lseek(reader->Fd, 0, SEEK_SET) == 0 ? 0 : -1;
}

void CloseHistory(HistoryReader *reader) {
    if (reader->Fd >= 0)
        close(reader->Fd);
    reader->Fd = -1;
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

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

// The running entry of the run that entry is (never one of another run
// with the same pid: a killed run's pid is used again).
bool RunningEntryOf(const HistoryEntry &old, const HistoryEntry *entry) {
    return old.Outcome == HISTORY_RUNNING && entry->Run[0] != '\0' &&
           strcmp(old.Run, entry->Run) == 0 && strcmp(old.Boot, entry->Boot) == 0;
}

// Writes the new history to out: the old lines of ours (old may be null:
// none) but the oldest beyond the bound, this run's running entry replaced
// by line (or line added), and, with orphansInterrupted, every other
// running entry marked interrupted. 0, or -1 with errno.
int WriteNewHistory(HistoryReader *old, const char *line, size_t length, const HistoryEntry *entry,
                    bool orphansInterrupted, int out) {
    HistoryEntry parsed;
    int32_t lines = 0;
    bool replaces = false;
    while (old != nullptr && NextHistoryEntry(old, &parsed)) {
        ++lines;
        replaces = replaces || RunningEntryOf(parsed, entry);
    }
    if (old != nullptr && (old->Error != 0 || RewindHistory(old) != 0)) {
        errno = old->Error != 0 ? old->Error : errno;
        return -1;
    }
    int32_t total = lines + (replaces ? 0 : 1);
    int32_t skip = total > HISTORY_MAX_ENTRIES ? total - HISTORY_MAX_ENTRIES : 0;
    bool written = false;
    while (old != nullptr && NextHistoryEntry(old, &parsed)) {
        int result = 0;
        if (RunningEntryOf(parsed, entry)) {
            // Our own entry stays where it stood, whatever the bound.
            result = WriteAllTo(out, line, length);
            written = true;
        } else if (skip > 0) {
            --skip;
        } else if (!orphansInterrupted || parsed.Outcome != HISTORY_RUNNING) {
            result = WriteAllTo(out, old->Line, old->Length);
        } else {
            MarkHistoryInterrupted(&parsed);
            char marked[HISTORY_LINE_MAX + 1];
            result = WriteAllTo(out, marked, FormatHistoryLine(&parsed, marked));
        }
        if (result != 0)
            return -1;
    }
    if (old != nullptr && old->Error != 0) {
        errno = old->Error;
        return -1;
    }
    return written ? 0 : WriteAllTo(out, line, length);
}

int32_t RewriteHistory(const HistoryEntry *entry, bool orphansInterrupted) {
    char line[HISTORY_LINE_MAX + 1];
    size_t length = FormatHistoryLine(entry, line);

    int lock = LockHistory();
    if (lock < 0)
        return -1;
    // Under the lock no other run writes: a temporary name left beside the
    // history is one a killed run could not finish, and goes.
    int directory = RecordsDirectory();
    RemoveReplacementsLeftAt(directory, HISTORY_FILE_NAME);
    HistoryReader old;
    bool haveOld = OpenHistory(&old) == 0;
    // A history that is not ours (a link, another user's file) is replaced,
    // never copied; one that cannot be read is left as it is.
    if (!haveOld) {
        int error = errno;
        if (error != ENOENT && error != EPERM && error != ELOOP && error != EMLINK &&
            error != EINVAL) {
            close(lock);
            errno = error;
            return -1;
        }
    }
    int result = -1;
    Replacement replacement;
    int out = StartReplacementAt(directory, HISTORY_FILE_NAME, &replacement);
    if (out >= 0) {
        int written =
            WriteNewHistory(haveOld ? &old : nullptr, line, length, entry, orphansInterrupted, out);
        result = FinishReplacement(&replacement, written);
    }
    int error = errno;
    if (haveOld)
        CloseHistory(&old);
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
    running.Text = RUNNING_TEXT;
    running.Reason = nullptr;
    return RewriteHistory(&running, true);
}

int64_t NewestWakeUp(const char *bus, uint8_t address, const char *boot) {
    int64_t newest = 0;
    if (boot == nullptr || boot[0] == '\0')
        return 0;
    ForEachHistoryEntry([&](const HistoryEntry &entry) {
        if (strcmp(entry.Bus, bus) == 0 && strcmp(entry.Boot, boot) == 0 &&
            (address > 0x7F || entry.Address == address) &&
            (entry.Outcome == HISTORY_RUNNING || entry.Outcome == HISTORY_INTERRUPTED) &&
            entry.WokenNs > newest)
            newest = entry.WokenNs;
    });
    return newest;
}

int32_t UnfinishedBackplanes(const char *bus, uint8_t *addresses, int32_t max) {
    // Each address's newest outcome: 1 success, 2 anything else.
    uint8_t newest[128];
    uint8_t order[128];
    memset(newest, 0, sizeof newest);
    int32_t named = 0;
    ForEachHistoryEntry([&](const HistoryEntry &entry) {
        if (strcmp(entry.Bus, bus) != 0)
            return;
        if (newest[entry.Address] == 0)
            order[named++] = entry.Address;
        newest[entry.Address] = entry.Outcome == HISTORY_SUCCESS ? 1 : 2;
    });
    int32_t count = 0;
    for (int32_t i = 0; i < named && count < max; ++i) {
        if (newest[order[i]] == 2)
            addresses[count++] = order[i];
    }
    return count;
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
void NewRunId(char id[RUN_ID_SIZE]) {
    snprintf(id, RUN_ID_SIZE, "%lld-%d", static_cast<long long>(BootTimeNs()),
             static_cast<int>(getpid()));
}
