// Scenario text: "key=value" lines that configure the model and its faults.
#include "backplane.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace backplane {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so text with CRLF line ends parses like
// text with LF. The newline isn't in the set because ParseBusScenario has already split at it.
std::string Trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r");
    // For blank input begin is npos, and substr would throw on it.
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// A number: decimal, or hexadecimal with 0x; an optional '-' when signed.
bool ParseNumber(const std::string &text, long long low, long long high, long long *value) {
    // The sign comes off first, so a prefix after it still counts: "-0x10" becomes "0x10", then
    // base 16 and "10", and ends as -16. A leading zero doesn't mean octal, since the base is
    // passed explicitly: "010" is 10.
    std::string digits = text;
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative)
        digits = digits.substr(1);
    int base = 10;
    // The size test leaves a bare "0x" in base 10, where the digit check refuses its 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    // Sixteen decimal digits fit in a long long. Sixteen hexadecimal digits may not, but strtoll
    // then returns the largest long long, which lies above the upper limits used in this file, so
    // the range check refuses it.
    if (digits.empty() || digits.size() > 16)
        return false;
    // strtoll would skip leading blanks, take a second sign and stop quietly at trailing junk.
    // Checking each character first makes "--5" and "5x" errors instead of numbers.
    for (char c : digits) {
        bool ok =
            base == 16 ? isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    long long parsed = strtoll(digits.c_str(), nullptr, base);
    if (negative)
        parsed = -parsed;
    if (parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// The cast keeps the value only if low..high fits in T, so each caller passes limits no wider than
// its field. *out is untouched on failure.
template <typename T>
bool ParseInto(const std::string &text, long long low, long long high, T *out) {
    long long value = 0;
    if (!ParseNumber(text, low, high, &value))
        return false;
    *out = static_cast<T>(value);
    return true;
}

// Byte lists as on the wire: two hex digits per byte, blanks or commas between.
bool ParseBytes(const std::string &text, uint8_t *bytes, size_t count) {
    // Bytes are stored while parsing, so a failure may leave the array partly overwritten.
    // ParseBusScenario hands in copies and drops them on an error.
    size_t got = 0;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == ',' || text[at] == '\t') {
            ++at;
            continue;
        }
        // The test of got comes first: one byte too many is refused before it could be written
        // past the array. A lone digit at the end of the text is refused too.
        if (got == count || at + 1 >= text.size() ||
            !isxdigit(static_cast<unsigned char>(text[at])) ||
            !isxdigit(static_cast<unsigned char>(text[at + 1])))
            return false;
        // A third digit in a row means the separator is missing: "05 00 01" is taken, "050001" is
        // not.
        if (at + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[at + 2])))
            return false;
        bytes[got++] = static_cast<uint8_t>(strtoul(text.substr(at, 2).c_str(), nullptr, 16));
        at += 2;
    }
    // Too few bytes fail as well, so an empty value is refused for the counts used here.
    return got == count;
}

// Two numbers separated by a comma.
bool ParsePair(const std::string &text, long long high, long long *first, long long *second) {
    // Splits at the first comma only. In "1,2,3" the second part is "2,3", which ParseNumber
    // refuses because of its comma.
    size_t comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    // Both parts share one upper limit, so a caller with a narrower first field must check that
    // itself, as wrong_checksum does. *first may already be set when the second part fails.
    return ParseNumber(Trim(text.substr(0, comma)), 0, high, first) &&
           ParseNumber(Trim(text.substr(comma + 1)), 0, high, second);
}

// A number that may also be given by its name from the table.
struct NamedNumber {
    const char *name;
    int value;
};

// Names must match exactly, case included, and are not held against low..high; that range applies
// only to text that falls through to ParseInto. N is deduced from the table, so entries can be
// added without keeping a count.
template <size_t N>
bool ParseNamed(const NamedNumber (&names)[N], const std::string &text, int low, int high,
                int *value) {
    for (const NamedNumber &entry : names) {
        if (text == entry.name) {
            *value = entry.value;
            return true;
        }
    }
    return ParseInto(text, low, high, value);
}

// The values come from the platform's own constants, so a scenario that uses names doesn't depend
// on the local errno numbering.
const NamedNumber kErrnoNames[] = {
    {"EIO", EIO},       {"ENXIO", ENXIO},         {"ENODEV", ENODEV},
    {"ENOENT", ENOENT}, {"EINVAL", EINVAL},       {"EBUSY", EBUSY},
    {"EAGAIN", EAGAIN}, {"ETIMEDOUT", ETIMEDOUT}, {"EREMOTEIO", EREMOTEIO},
    {"EACCES", EACCES}, {"EPERM", EPERM},
};

// The signals a test may send the host process, by name or number.
const NamedNumber kSignalNames[] = {
    {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
    {"SIGPIPE", SIGPIPE}, {"SIGKILL", SIGKILL},
};

// Reads and parses the image while the scenario is being parsed, so a missing or malformed file
// fails there, with the cause in *reason. An empty path fails without a reason. The config changes
// only after the whole image has parsed.
bool LoadReferenceImage(const std::string &path, Config *config, std::string *reason) {
    std::string text;
    if (path.empty())
        return false;
    // ReadTextFile leaves the cause in errno, which strerror must read before another call can
    // change it.
    if (!ReadTextFile(path, &text)) {
        *reason = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    std::vector<StoredRow> rows;
    if (!ParseImage(text, &rows, reason))
        return false;
    config->has_reference_image = true;
    config->reference_image = std::move(rows);
    return true;
}

// *reason, when set, says more than "bad value".
bool Apply(const std::string &key, const std::string &value, Config *config, Faults *faults,
           std::string *reason) {
    // Each key has one branch that returns whether its value was good. Chip keys write to *config,
    // which is the chip most recently begun, and fault keys write to the shared *faults.
    // ParseBusScenario handles "backplane" itself and never passes it here.
    long long first = 0;
    long long second = 0;
    if (key == "app_address")
        return ParseInto(value, 0, 127, &config->app_address);
    if (key == "silicon_id")
        return ParseInto(value, 0, 0xFFFFFFFFLL, &config->silicon_id);
    if (key == "silicon_revision")
        return ParseInto(value, 0, 255, &config->silicon_revision);
    if (key == "version")
        return ParseBytes(value, config->version, 3);
    // Accepts "range0" up to the last array below kArrays, and the final character gives the
    // index: "range2" sets ranges[2]. KnownKey spells these names out, so a change of kArrays must
    // be made there too.
    if (key.size() == 6 && key.compare(0, 5, "range") == 0 && key[5] >= '0' &&
        key[5] < '0' + kArrays) {
        if (!ParsePair(value, 0xFFFF, &first, &second))
            return false;
        config->ranges[key[5] - '0'] = {static_cast<uint16_t>(first),
                                        static_cast<uint16_t>(second)};
        return true;
    }
    if (key == "checksum_type") {
        if (value == "sum" || value == "0")
            config->checksum_type = 0;
        else if (value == "crc" || value == "1")
            config->checksum_type = 1;
        else
            return false;
        return true;
    }
    if (key == "app_checksum_verdict")
        return ParseInto(value, 0, 255, &config->app_checksum_verdict);
    if (key == "app_status")
        return ParseBytes(value, config->app_status, 2);
    if (key == "bus_name") {
        // Stored before the check for empty, which does no harm because a failed parse discards
        // this copy.
        config->bus_name = value;
        return !value.empty();
    }
    if (key == "bus_call")
        return ParseInto(value, 0, 0x7FFFFFFF, &faults->bus_call);
    // Only negative results are accepted, because a negative value is how the bus entry points
    // report failure.
    if (key == "bus_result")
        return ParseInto(value, -0x80000000LL, -1, &faults->bus_result);
    if (key == "bus_errno")
        return ParseNamed(kErrnoNames, value, 0, 4095, &faults->bus_errno);
    if (key == "status_on_command")
        return ParseInto(value, 0, 0x7FFFFFFF, &faults->status_on_command);
    if (key == "status_on_code")
        return ParseInto(value, 0, 255, &faults->status_on_code);
    if (key == "status")
        return ParseInto(value, 0, 255, &faults->status);
    if (key == "wrong_checksum") {
        // ParsePair allows both numbers up to 0xFFFF, but the array is stored in one byte. Without
        // the extra test "300,1" would be cast to array 44.
        if (!ParsePair(value, 0xFFFF, &first, &second) || first > 255)
            return false;
        faults->wrong_row_checksum = true;
        faults->wrong_checksum_array = static_cast<uint8_t>(first);
        faults->wrong_checksum_row = static_cast<uint16_t>(second);
        return true;
    }
    if (key == "power_cycle_after_call")
        return ParseInto(value, 0, 0x7FFFFFFF, &faults->power_cycle_after_call);
    if (key == "kill_after_call")
        return ParseInto(value, 0, 0x7FFFFFFF, &faults->kill_after_call);
    if (key == "signal_after_call")
        return ParseInto(value, 0, 0x7FFFFFFF, &faults->signal_after_call);
    if (key == "hold_after_call")
        return ParseInto(value, 0, 0x7FFFFFFF, &faults->hold_after_call);
    if (key == "hold_file") {
        // The terminating NUL needs a place too, so a path may have at most 255 characters in the
        // 256-byte array.
        if (value.empty() || value.size() >= sizeof faults->hold_file)
            return false;
        // The extra byte copies the NUL, which ends the new path even if a longer one was there
        // before.
        memcpy(faults->hold_file, value.c_str(), value.size() + 1);
        return true;
    }
    if (key == "signal")
        return ParseNamed(kSignalNames, value, 1, 64, &faults->signal_number);
    if (key == "reference_image")
        return LoadReferenceImage(value, config, reason);
    if (key == "bootloader_start_ms") {
        long long ms = 0;
        if (!ParseNumber(value, 0, 60000, &ms))
            return false;
        // Scenarios give milliseconds and the model's clock runs in microseconds: 250 becomes
        // 250000.
        config->bootloader_start_us = ms * 1000;
        return true;
    }
    if (key == "app_start_ms") {
        // The word is the only way to set kAppNeverAnswers, since the number branch starts at 0
        // and refuses -1.
        if (value == "never") {
            config->app_start_us = kAppNeverAnswers;
            return true;
        }
        long long ms = 0;
        if (!ParseNumber(value, 0, 60000, &ms))
            return false;
        config->app_start_us = ms * 1000;
        return true;
    }
    // KnownKey has already turned unknown names away, so a key gets here only if it is listed
    // there but has no branch above; it would be reported as a bad value.
    return false;
}

// A hex field of an image token: count digits from at, most significant first.
unsigned long HexField(const std::string &token, size_t at, size_t count) {
    // Callers check for hexadecimal digits first, because strtoul would stop at another character
    // and return a shortened number.
    return strtoul(token.substr(at, count).c_str(), nullptr, 16);
}

bool AllHexDigits(const std::string &text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (isxdigit(static_cast<unsigned char>(text[i])) == 0)
            return false;
    }
    return true;
}

// Tells a misspelt key from a bad value in the error message. The list must stay in step with
// Apply: a key added only there is refused as unknown before Apply sees it.
bool KnownKey(const std::string &key) {
    static const char *const keys[] = {
        "app_address",
        "silicon_id",
        "silicon_revision",
        "version",
        "range0",
        "range1",
        "range2",
        "range3",
        "checksum_type",
        "app_checksum_verdict",
        "app_status",
        "bus_name",
        "bus_call",
        "bus_result",
        "bus_errno",
        "status_on_command",
        "status_on_code",
        "status",
        "wrong_checksum",
        "power_cycle_after_call",
        "kill_after_call",
        "reference_image",
        "signal_after_call",
        "signal",
        "hold_after_call",
        "hold_file",
        "bootloader_start_ms",
        "app_start_ms",
        "backplane",
    };
    for (const char *known : keys) {
        if (key == known)
            return true;
    }
    return false;
}

} // namespace

bool ParseBusScenario(const std::string &text, std::vector<Config> *chips, Faults *faults,
                      std::string *error) {
    // Parsing works on copies of the chips and faults, which replace the caller's only after the
    // last check, so an error on a late line leaves *chips and *faults as they were.
    std::vector<Config> parsed_chips = *chips;
    if (parsed_chips.empty())
        parsed_chips.emplace_back();
    // Which chips named their own bus; the others sit on the first chip's.
    std::vector<bool> own_bus(parsed_chips.size(), false);
    Faults parsed_faults = *faults;
    size_t at = 0;
    int line_number = 0;
    int hold_line = 0;
    // The comparison includes text.size() so that a last line without a newline is handled like
    // the others. After a final newline it gives one more empty line, which is skipped. Since at
    // becomes end + 1, the loop then ends.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        // The comment is cut before the split at '=', so a value, such as a path, can't contain
        // '#'.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        std::string where = "line " + std::to_string(line_number) + ": ";
        // Only the first '=' separates, so a value may contain more of them.
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            *error = where + "expected key=value, got '" + line + "'";
            return false;
        }
        std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (!KnownKey(key)) {
            *error = where + "unknown key '" + key + "'";
            return false;
        }
        std::string reason;
        bool ok = true;
        if (key == "backplane") {
            // A new chip starts from the defaults, not from the chip before it. Once it is pushed,
            // back() refers to it, and the chip keys that follow configure it.
            Config next;
            ok = ParseInto(value, 0, 127, &next.app_address);
            if (ok) {
                parsed_chips.push_back(std::move(next));
                // own_bus runs parallel to parsed_chips and must grow with it, because back() and
                // the final loop use both by the same index.
                own_bus.push_back(false);
            }
        } else {
            if (key == "bus_name")
                own_bus.back() = true;
            ok = Apply(key, value, &parsed_chips.back(), &parsed_faults, &reason);
        }
        // The check for hold_file waits until the end, since that key may stand on a later line.
        // The line number is kept for its message.
        if (key == "hold_after_call")
            hold_line = line_number;
        if (!ok) {
            *error = where + "bad value for " + key + ": '" + value + "'";
            if (!reason.empty())
                *error += " (" + reason + ")";
            return false;
        }
    }
    // Runs after all lines, because a chip's bus_name comes after its "backplane" line and an
    // app_address key may still change its address. Each chip gets its final bus before it is
    // compared with the earlier ones, whose buses are already settled.
    for (size_t i = 0; i < parsed_chips.size(); ++i) {
        if (i > 0 && !own_bus[i])
            parsed_chips[i].bus_name = parsed_chips.front().bus_name;
        // Equal addresses clash only on the same bus. A first chip left at the default 0x50
        // followed by "backplane=0x50" is refused, unless the second names another bus.
        for (size_t j = 0; j < i; ++j) {
            if (parsed_chips[j].app_address == parsed_chips[i].app_address &&
                parsed_chips[j].bus_name == parsed_chips[i].bus_name) {
                char address[8];
                snprintf(address, sizeof address, "0x%02x", parsed_chips[i].app_address);
                *error = std::string("two backplanes have their application at ") + address +
                         " on " + parsed_chips[i].bus_name;
                return false;
            }
        }
    }
    // A hold with nothing to wait for would stand still for good.
    if (parsed_faults.hold_after_call != 0 && parsed_faults.hold_file[0] == '\0') {
        *error = "line " + std::to_string(hold_line) + ": hold_after_call needs hold_file";
        return false;
    }
    *chips = std::move(parsed_chips);
    *faults = parsed_faults;
    return true;
}

bool ParseScenario(const std::string &text, Config *config, Faults *faults, std::string *error) {
    // The caller's config becomes the first chip, so keys not named in the text keep their values.
    std::vector<Config> chips{*config};
    Faults parsed_faults = *faults;
    if (!ParseBusScenario(text, &chips, &parsed_faults, error))
        return false;
    // Every accepted "backplane" line adds a chip, even when it is the first line of the text, so
    // a single one already makes two chips and is refused.
    if (chips.size() != 1) {
        *error = "the scenario declares several backplanes";
        return false;
    }
    *config = chips.front();
    *faults = parsed_faults;
    return true;
}

// On a read error *text may already hold the chunks that came before it.
bool ReadTextFile(const std::string &path, std::string *text) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return false;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text->append(chunk, got);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
    bool failed = ferror(file) != 0;
    // Saved before fclose, which may change errno itself.
    int error = errno;
    fclose(file);
    // A failure always leaves a nonzero errno, with EIO standing in if none was set, so callers
    // can print a cause. Success clears it.
    errno = failed ? (error != 0 ? error : EIO) : 0;
    return !failed;
}

// Rows collect in a local vector and reach *rows only when every token is good. A header with no
// rows after it is valid and gives an empty list.
bool ParseImage(const std::string &text, std::vector<StoredRow> *rows, std::string *error) {
    std::vector<StoredRow> parsed;
    size_t at = 0;
    int token_number = 0;
    while (true) {
        at = text.find_first_not_of(" \t\r\n\v\f", at);
        if (at == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\r\n\v\f", at);
        if (end == std::string::npos)
            end = text.size();
        std::string token = text.substr(at, end - at);
        at = end;
        ++token_number;
        std::string where = "token " + std::to_string(token_number) + ": ";
        if (token_number == 1) {
            // The header is checked for its form only; its digits are not kept or compared with a
            // chip.
            if ((token.size() != 10 && token.size() != 12) || !AllHexDigits(token, 0)) {
                *error = where + "header '" + token + "' is not 10 or 12 hexadecimal digits";
                return false;
            }
            continue;
        }
        // ':' array(2) row(4) size(4) data checksum(2)
        if (token[0] != ':' || token.size() < 13 || token.size() % 2 == 0 ||
            !AllHexDigits(token, 1)) {
            *error = where + "not a row (':' and hexadecimal pairs, at least 6 bytes)";
            return false;
        }
        // In ":0000050002AABB94" the array is 00, the row 0005, the size 0002, the data AA BB and
        // the checksum 94.
        size_t size = HexField(token, 7, 4);
        // The 13 characters are the colon and the 2 + 4 + 4 + 2 digits around the data. The
        // example has 17 characters, so (17 - 13) / 2 = 2 bytes. The minimum length checked above
        // keeps the subtraction from wrapping.
        size_t data_bytes = (token.size() - 13) / 2;
        if (size != data_bytes) {
            *error = where + "size " + std::to_string(size) + " but " + std::to_string(data_bytes) +
                     " data bytes";
            return false;
        }
        if (size > static_cast<size_t>(kRowBytesMax)) {
            *error = where + "more than " + std::to_string(kRowBytesMax) + " data bytes";
            return false;
        }
        // The sum covers every byte after the colon, checksum included, so a good row comes to a
        // multiple of 256. In the example 5 + 2 + 170 + 187 = 364, and 0x94 adds 148 to make 512.
        unsigned sum = 0;
        for (size_t i = 1; i < token.size(); i += 2)
            sum += static_cast<unsigned>(HexField(token, i, 2));
        if (sum % 256 != 0) {
            *error = where + "row checksum wrong";
            return false;
        }
        StoredRow row{static_cast<uint8_t>(HexField(token, 1, 2)),
                      static_cast<uint16_t>(HexField(token, 3, 4)),
                      {}};
        // Data starts at character 11, after the colon and ten digits, with two digits for each
        // byte.
        for (size_t i = 0; i < size; ++i)
            row.data.push_back(static_cast<uint8_t>(HexField(token, 11 + 2 * i, 2)));
        parsed.push_back(std::move(row));
    }
    // Reached without a token when the text is empty or holds only white space.
    if (token_number == 0) {
        *error = "no header";
        return false;
    }
    *rows = std::move(parsed);
    return true;
}

} // namespace backplane
