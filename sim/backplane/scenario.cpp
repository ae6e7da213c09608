// Scenario text: "key=value" lines that configure the model and its faults.
#include "backplane.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace backplane {
namespace {

std::string Trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// A number: decimal, or hexadecimal with 0x; an optional '-' when signed.
bool ParseNumber(const std::string &text, long long low, long long high, long long *value) {
    std::string digits = text;
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative)
        digits = digits.substr(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 16)
        return false;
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
    size_t got = 0;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == ',' || text[at] == '\t') {
            ++at;
            continue;
        }
        if (got == count || at + 1 >= text.size() ||
            !isxdigit(static_cast<unsigned char>(text[at])) ||
            !isxdigit(static_cast<unsigned char>(text[at + 1])))
            return false;
        if (at + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[at + 2])))
            return false;
        bytes[got++] = static_cast<uint8_t>(strtoul(text.substr(at, 2).c_str(), nullptr, 16));
        at += 2;
    }
    return got == count;
}

// Two numbers separated by a comma.
bool ParsePair(const std::string &text, long long high, long long *first, long long *second) {
    size_t comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    return ParseNumber(Trim(text.substr(0, comma)), 0, high, first) &&
           ParseNumber(Trim(text.substr(comma + 1)), 0, high, second);
}

struct ErrnoName {
    const char *name;
    int value;
};

const ErrnoName kErrnoNames[] = {
    {"EIO", EIO},       {"ENXIO", ENXIO},         {"ENODEV", ENODEV},
    {"ENOENT", ENOENT}, {"EINVAL", EINVAL},       {"EBUSY", EBUSY},
    {"EAGAIN", EAGAIN}, {"ETIMEDOUT", ETIMEDOUT}, {"EREMOTEIO", EREMOTEIO},
    {"EACCES", EACCES}, {"EPERM", EPERM},
};

bool ParseErrno(const std::string &text, int *value) {
    for (const ErrnoName &entry : kErrnoNames) {
        if (text == entry.name) {
            *value = entry.value;
            return true;
        }
    }
    return ParseInto(text, 0, 4095, value);
}

bool Apply(const std::string &key, const std::string &value, Config *config, Faults *faults) {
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
        config->bus_name = value;
        return !value.empty();
    }
    if (key == "bus_call")
        return ParseInto(value, 0, 0x7FFFFFFF, &faults->bus_call);
    if (key == "bus_result")
        return ParseInto(value, -0x80000000LL, -1, &faults->bus_result);
    if (key == "bus_errno")
        return ParseErrno(value, &faults->bus_errno);
    if (key == "status_on_command")
        return ParseInto(value, 0, 0x7FFFFFFF, &faults->status_on_command);
    if (key == "status_on_code")
        return ParseInto(value, 0, 255, &faults->status_on_code);
    if (key == "status")
        return ParseInto(value, 0, 255, &faults->status);
    if (key == "wrong_checksum") {
        if (!ParsePair(value, 0xFFFF, &first, &second) || first > 255)
            return false;
        faults->wrong_row_checksum = true;
        faults->wrong_checksum_array = static_cast<uint8_t>(first);
        faults->wrong_checksum_row = static_cast<uint16_t>(second);
        return true;
    }
    return false;
}

bool KnownKey(const std::string &key) {
    static const char *const keys[] = {
        "app_address",      "silicon_id",
        "silicon_revision", "version",
        "range0",           "range1",
        "range2",           "range3",
        "checksum_type",    "app_checksum_verdict",
        "app_status",       "bus_name",
        "bus_call",         "bus_result",
        "bus_errno",        "status_on_command",
        "status_on_code",   "status",
        "wrong_checksum",
    };
    for (const char *known : keys) {
        if (key == known)
            return true;
    }
    return false;
}

} // namespace

bool ParseScenario(const std::string &text, Config *config, Faults *faults, std::string *error) {
    Config parsed_config = *config;
    Faults parsed_faults = *faults;
    size_t at = 0;
    int line_number = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        std::string where = "line " + std::to_string(line_number) + ": ";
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
        if (!Apply(key, value, &parsed_config, &parsed_faults)) {
            *error = where + "bad value for " + key + ": '" + value + "'";
            return false;
        }
    }
    *config = parsed_config;
    *faults = parsed_faults;
    return true;
}

} // namespace backplane
