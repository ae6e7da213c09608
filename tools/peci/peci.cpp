// peci: bring-up command for the host processors' PECI interface, over
// libsarno. One subcommand per library export; values in hex (0x..) or
// decimal. Exit status: 0 when the transfer succeeded (whatever completion
// code the processor answered), 1 when the library failed, 2 on a usage error.
#include "json_output.h"

#include <sarno/peci.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int EXIT_TRANSFER_OK = 0;
constexpr int EXIT_LIBRARY_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr uint8_t PECI_DEFAULT_CLIENT = 0x30;
constexpr uint8_t PECI_RETRY_BIT = 0x01;
constexpr int PECI_DATA_MAX = 32;

// Backoff of --retry: 1 ms doubling to 128 ms, at most 700 ms of waiting.
constexpr unsigned RETRY_FIRST_MS = 1;
constexpr unsigned RETRY_STEP_MAX_MS = 128;
constexpr unsigned RETRY_TOTAL_MS = 700;

// GetTemp answers a signed 16-bit count of 1/64 degree Celsius relative to
// the processor's maximum junction temperature: negative below it.
constexpr int GETTEMP_ANSWER_LENGTH = 2;
// GetTemp words 0x8000 to 0x81FF are no temperatures: PECI keeps them for
// the sensor's error codes.
constexpr uint16_t SENSOR_ERROR_FIRST = 0x8000;
constexpr uint16_t SENSOR_ERROR_LAST = 0x81FF;
// While this file exists, libsarno refuses every raw (generic) request.
constexpr const char *STOP_MARKER_PATH = "/var/stop_peci_sensor";
constexpr int32_t GETTEMP_UNITS_PER_DEGREE = 64;

// RunConfig turns the family into a table row by subtracting FAMILY_PKG, so the four values from
// FAMILY_PKG to FAMILY_PCI_LOCAL must stay together and in this order.
enum Family {
    FAMILY_PING,
    FAMILY_TEMP,
    FAMILY_DIB,
    FAMILY_PKG,
    FAMILY_MSR,
    FAMILY_PCI,
    FAMILY_PCI_LOCAL,
    FAMILY_RAW
};

using ConfigExport = int32_t (*)(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, int32_t *,
                                 const uint8_t *, uint8_t *);

// Bit d stands for length d: lengths 1, 2 and 4 make 0x16, and adding 8 makes 0x116.
constexpr uint16_t LENGTHS_1_2_4 = (1u << 1) | (1u << 2) | (1u << 4);
constexpr uint16_t LENGTHS_1_2_4_8 = LENGTHS_1_2_4 | (1u << 8);

// One row of the command table. run is set for the commands RunConfig serves, which answer a
// completion code; it is null for ping, temp, dib and raw, which have functions of their own.
struct ToolCommand {
    const char *name;
    Family family;
    bool write;
    uint16_t lengths; // accepted data lengths, as a mask of (1 << d)
    uint8_t default_length;
    ConfigExport run;
    const char *arguments;
};

// Each default_length of a command with a run function must be in its lengths mask, since the
// default is used without a check. Only reads take 8 bytes, and only rdiamsr defaults to 8.
const ToolCommand kCommands[] = {
    {"ping", FAMILY_PING, false, 0, 0, nullptr, ""},
    {"temp", FAMILY_TEMP, false, 0, 0, nullptr, ""},
    {"dib", FAMILY_DIB, false, 0, 0, nullptr, ""},
    {"rdpkgconfig", FAMILY_PKG, false, LENGTHS_1_2_4, 4, peci_cmd_rdpkgconfig, "INDEX PARAM [LEN]"},
    {"wrpkgconfig", FAMILY_PKG, true, LENGTHS_1_2_4, 4, peci_cmd_wrpkgconfig,
     "INDEX PARAM VALUE [LEN]"},
    {"rdiamsr", FAMILY_MSR, false, LENGTHS_1_2_4_8, 8, peci_cmd_rdiamsr, "THREAD ADDRESS [LEN]"},
    {"wriamsr", FAMILY_MSR, true, LENGTHS_1_2_4, 4, peci_cmd_wriamsr, "THREAD ADDRESS VALUE [LEN]"},
    {"rdpciconfig", FAMILY_PCI, false, LENGTHS_1_2_4_8, 4, peci_cmd_rdpciconfig, "ADDRESS [LEN]"},
    {"wrpciconfig", FAMILY_PCI, true, LENGTHS_1_2_4, 4, peci_cmd_wrpciconfig,
     "ADDRESS VALUE [LEN]"},
    {"rdpciconfiglocal", FAMILY_PCI_LOCAL, false, LENGTHS_1_2_4_8, 4, peci_cmd_rdpciconfiglocal,
     "ADDRESS [LEN]"},
    {"wrpciconfiglocal", FAMILY_PCI_LOCAL, true, LENGTHS_1_2_4, 4, peci_cmd_wrpciconfiglocal,
     "ADDRESS VALUE [LEN]"},
    {"raw", FAMILY_RAW, false, 0, 0, nullptr, "READ_LEN BYTE..."},
};

// main fills this by position, so a new or moved field needs the initializer there changed as
// well.
struct Options {
    uint8_t dev_index;
    uint8_t client_addr;
    uint8_t domain;
    uint8_t host_id;
    bool json;
    bool retry;
};

void PrintUsage(FILE *to) {
    fprintf(to, "usage: peci [-d DEV] [-a CLIENT] [-D DOMAIN] [-H HOST] [--json] [--retry] "
                "COMMAND ARGS...\n"
                "commands:\n");
    for (const ToolCommand &c : kCommands)
        fprintf(to, "  %s%s%s\n", c.name, c.arguments[0] != '\0' ? " " : "", c.arguments);
    fprintf(to, "values in hex (0x..) or decimal; LEN is the data length in bytes\n"
                "options:\n"
                "  -d DEV     the PECI device /dev/peciDEV (default 0)\n"
                "  -a CLIENT  the client address (default 0x30)\n"
                "  -D DOMAIN  the domain (default 0)\n"
                "  -H HOST    host id and retry byte of the configuration, MSR and PCI\n"
                "             commands (default 0)\n"
                "  --json     the answer as one JSON object\n"
                "  --retry    on completion codes 0x80 to 0x82, send again with the retry bit\n"
                "  --help     this help\n"
                "  --version  the program's version\n");
}

// Returns the exit status, so callers can report and leave in one statement. A null detail also
// drops the colon before it.
int UsageError(const char *what, const char *detail) {
    fprintf(stderr, "peci: %s%s%s\n", what, detail != nullptr ? ": " : "",
            detail != nullptr ? detail : "");
    fprintf(stderr, "usage: peci [-d DEV] [-a CLIENT] [-D DOMAIN] [-H HOST] [--json] [--retry] "
                    "COMMAND ARGS...\n"
                    "'peci --help' lists the commands\n");
    return EXIT_USAGE;
}

// Hex with 0x, else decimal; the whole text must be a number no larger than max.
bool ParseNumber(const char *text, uint64_t max, uint64_t *value) {
    if (text == nullptr || text[0] == '\0')
        return false;
    unsigned base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
        if (text[0] == '\0')
            return false;
    }
    uint64_t result = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        unsigned digit;
        if (*c >= '0' && *c <= '9')
            digit = static_cast<unsigned>(*c - '0');
        else if (base == 16 && *c >= 'a' && *c <= 'f')
            digit = static_cast<unsigned>(*c - 'a' + 10);
        else if (base == 16 && *c >= 'A' && *c <= 'F')
            digit = static_cast<unsigned>(*c - 'A' + 10);
        else
            return false;
        // Tested before the multiplication, so a value near UINT64_MAX does not wrap first. With
        // max 255, the text 256 stops at result 25 and digit 6, since (255 - 6) / 10 is 24, while
        // 255 passes because 250 / 10 is 25.
        if (result > (max - digit) / base)
            return false;
        result = result * base + digit;
    }
    *value = result;
    return true;
}

// Leaves *value as it was when the text is refused.
bool ParseByte(const char *text, uint8_t *value) {
    uint64_t number = 0;
    if (!ParseNumber(text, 0xFF, &number))
        return false;
    *value = static_cast<uint8_t>(number);
    return true;
}

const char *CompletionMeaning(uint8_t code) {
    if (code == 0x40)
        return "success";
    // The same range as in IsRetryable; the two must change together, or the text would promise a
    // retry that --retry does not make. Codes 0x83 to 0x8F fall through to the unknown case.
    if (code >= 0x80 && code <= 0x82)
        return "busy or timed out, worth a retry";
    if (code == 0x90)
        return "invalid request";
    if (code >= 0x91)
        return "error of the processor";
    return "unknown completion code";
}

bool IsRetryable(uint8_t code) {
    return code >= 0x80 && code <= 0x82;
}

void PrintBytes(const uint8_t *data, int count, bool json) {
    for (int i = 0; i < count; ++i) {
        // JSON has no hexadecimal numbers, so the bytes are decimal there, with commas between
        // them. In text each byte brings its own leading space, which also parts the first from
        // "data:".
        if (json)
            printf("%s%u", i == 0 ? "" : ",", data[i]);
        else
            printf(" %02x", data[i]);
    }
}

// Starts at the last byte, the most significant one: 34 12 gives 0x1234. More than 8 bytes would
// push the highest ones out; the callers pass at most 8, and a count of 0 gives 0.
uint64_t LittleEndian(const uint8_t *data, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | data[i];
    return value;
}

// One answer: optional completion code, then data bytes, then their value,
// and for GetTemp the temperature it stands for.
struct Answer {
    bool has_code;
    uint8_t code;
    // Points into the caller's buffer, which has to live until PrintAnswer returns.
    const uint8_t *data;
    int count;
    // Set when the data bytes also make sense as one number, which PrintAnswer then shows beside
    // them.
    bool has_value;
    // Printed only with --retry; commands that cannot retry pass 1.
    int attempts;
    bool has_temperature;
};

// Hundredths of a degree for a GetTemp answer, rounded to the nearest
// hundredth with halves away from zero, so a value and its negation differ
// only in sign.
int32_t TemperatureHundredths(int16_t raw) {
    // Worked out in 32 bits, where the magnitude of -32768 fits; in 16 bits it would not.
    int32_t magnitude = raw < 0 ? -static_cast<int32_t>(raw) : raw;
    // Adding half the divisor before dividing rounds to the nearest: -672 has magnitude 672,
    // (67200 + 32) / 64 is 1050, and the result -1050 prints as -10.50. A raw 1 gives 132 / 64 =
    // 2, so 0.02.
    int32_t hundredths =
        (magnitude * 100 + GETTEMP_UNITS_PER_DEGREE / 2) / GETTEMP_UNITS_PER_DEGREE;
    return raw < 0 ? -hundredths : hundredths;
}

// "-10.50", "0.00", "5.00" (with the plus sign for text, without for JSON).
void PrintHundredths(int32_t hundredths, bool plus_sign) {
    // The sign is printed apart from the digits because the whole part can be zero: -50 divided by
    // 100 is 0, which would lose the minus of -0.50.
    const char *sign = hundredths < 0 ? "-" : (plus_sign && hundredths > 0 ? "+" : "");
    int32_t magnitude = hundredths < 0 ? -hundredths : hundredths;
    printf("%s%d.%02d", sign, static_cast<int>(magnitude / 100), static_cast<int>(magnitude % 100));
}

const char *SensorErrorMeaning(uint16_t word) {
    switch (word) {
    case 0x8000:
        return "general sensor error";
    case 0x8002:
        return "below the sensor's range";
    case 0x8003:
        return "above the sensor's range";
    default:
        return "reserved sensor error";
    }
}

// Prints one answer as a JSON object or as lines of text, from the same derived values. The
// optional parts follow the flags in Answer, so each command decides by those what appears.
void PrintAnswer(const char *command, const Options &options, const Answer &answer) {
    uint64_t value = answer.has_value ? LittleEndian(answer.data, answer.count) : 0;
    // Only GetTemp answers use this; for the others, has_temperature is false and the low 16 bits
    // are ignored.
    uint16_t word = static_cast<uint16_t>(value);
    // An answer is either a sensor error or a temperature, never both. Without this test the error
    // word 0x8000 would be printed as -512 degrees.
    bool sensorError =
        answer.has_temperature && word >= SENSOR_ERROR_FIRST && word <= SENSOR_ERROR_LAST;
    bool temperature = answer.has_temperature && !sensorError;
    // Reads the word as two's complement: 0xFD60 becomes -672, which is 10.5 degrees below the
    // limit.
    int16_t raw_temperature = static_cast<int16_t>(word);
    int32_t hundredths = temperature ? TemperatureHundredths(raw_temperature) : 0;
    if (options.json) {
        printf("{\"command\":\"%s\",\"dev\":%u,\"client\":%u,\"domain\":%u", command,
               options.dev_index, options.client_addr, options.domain);
        if (answer.has_code)
            printf(",\"completion_code\":%u,\"meaning\":\"%s\"", answer.code,
                   CompletionMeaning(answer.code));
        printf(",\"data\":[");
        PrintBytes(answer.data, answer.count, true);
        printf("]");
        // Given as a string, since a 64-bit value can lie beyond 2^53, where many JSON readers
        // round numbers.
        if (answer.has_value)
            printf(",\"value\":\"0x%llx\"", static_cast<unsigned long long>(value));
        if (temperature) {
            printf(",\"celsius_relative_to_limit\":");
            PrintHundredths(hundredths, false);
        }
        if (sensorError)
            printf(",\"sensor_error\":{\"code\":\"0x%04x\",\"meaning\":\"%s\"}", word,
                   SensorErrorMeaning(word));
        if (options.retry)
            printf(",\"attempts\":%d", answer.attempts);
        printf("}\n");
        return;
    }
    if (answer.has_code)
        printf("completion code: 0x%02x (%s)\n", answer.code, CompletionMeaning(answer.code));
    // Without a completion code the data line is printed even when empty, so the answer never
    // vanishes. A write that brought back only its code gets no data line.
    if (answer.count > 0 || !answer.has_code) {
        printf("data:");
        PrintBytes(answer.data, answer.count, false);
        printf("\n");
    }
    if (answer.has_value)
        printf("value: 0x%llx\n", static_cast<unsigned long long>(value));
    if (sensorError)
        printf("sensor error: 0x%04x (%s)\n", word, SensorErrorMeaning(word));
    if (temperature) {
        printf("temperature: ");
        PrintHundredths(hundredths, true);
        printf(" \u00b0C %s the limit\n",
               raw_temperature < 0 ? "below" : (raw_temperature > 0 ? "above" : "at"));
    }
    if (options.retry)
        printf("attempts: %d\n", answer.attempts);
}

// What the system said, with a hint at the usual cause.
const char *ErrorHint(int error) {
    // Each hint carries its own colon, so it can follow the strerror text directly, and the empty
    // string adds nothing.
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return ": is the PECI driver loaded?";
    case EACCES:
    case EPERM:
        return ": may this user open the device?";
    default:
        return "";
    }
}

// Called right after the library call that failed, whose errno it reads:
// the callers clear errno before the call, so 0 means the system gave no
// reason (the driver reported a failed transfer: no client answered).
int LibraryFailure(const char *command, const Options &options, bool markerRefuses = false) {
    // Saved first, because access and the printing below may change errno.
    int error = errno;
    char reason[192];
    // The marker is looked at only for raw. When it exists it is named as the reason whatever
    // errno says, since it explains the refusal better than a system error would.
    if (markerRefuses && access(STOP_MARKER_PATH, F_OK) == 0)
        snprintf(reason, sizeof reason,
                 "refused, since %s exists (it stops raw PECI requests; remove it to send them)",
                 STOP_MARKER_PATH);
    else if (error != 0)
        snprintf(reason, sizeof reason, "%s%s", strerror(error), ErrorHint(error));
    else
        snprintf(reason, sizeof reason,
                 "the driver reported the transfer as failed (no answer from the client?)");
    // With --json the failure goes to standard output as an object, and the plain message still
    // goes to standard error.
    if (options.json) {
        printf("{\"command\":\"%s\",\"dev\":%u,\"client\":%u,\"domain\":%u,\"error\":"
               "\"transfer failed\",\"reason\":",
               command, options.dev_index, options.client_addr, options.domain);
        PrintJsonString(reason);
        printf("}\n");
    }
    fprintf(stderr, "peci: %s failed on /dev/peci%u, client 0x%02x: %s\n", command,
            options.dev_index, options.client_addr, reason);
    return EXIT_LIBRARY_FAILED;
}

int RunPing(const Options &options) {
    errno = 0;
    if (peci_cmd_ping(options.dev_index, options.client_addr) != 0)
        return LibraryFailure("ping", options);
    if (options.json)
        printf("{\"command\":\"ping\",\"dev\":%u,\"client\":%u,\"domain\":%u,\"answered\":true}\n",
               options.dev_index, options.client_addr, options.domain);
    else
        printf("client 0x%02x answered\n", options.client_addr);
    return EXIT_TRANSFER_OK;
}

// Serves temp and dib, whose library calls take the same arguments and answer data without a
// completion code.
int RunFixed(const ToolCommand &command, const Options &options) {
    uint8_t data[8] = {};
    int32_t count = 0;
    errno = 0;
    int32_t result = command.family == FAMILY_TEMP
                         ? peci_cmd_read_temp(options.dev_index, options.client_addr,
                                              options.domain, 0, 0, &count, data)
                         : peci_cmd_get_dib(options.dev_index, options.client_addr, options.domain,
                                            0, 0, &count, data);
    if (result != 0)
        return LibraryFailure(command.name, options);
    // count comes from the library; held to the buffer's size so that printing never reads past
    // the end of data.
    if (count > static_cast<int32_t>(sizeof data))
        count = sizeof data;
    // A shortened answer is shown as it came, without a temperature.
    bool temperature = command.family == FAMILY_TEMP && count == GETTEMP_ANSWER_LENGTH;
    PrintAnswer(command.name, options, Answer{false, 0, data, count, count > 0, 1, temperature});
    return EXIT_TRANSFER_OK;
}

// The first argument is the length to read and each further one is a byte to send: "raw 2 0x01"
// sends one byte and reads two. READ_LEN 0 is accepted and shows an empty data line.
int RunRaw(const Options &options, int argc, char **argv) {
    if (argc < 2)
        return UsageError("raw needs READ_LEN and at least one byte", nullptr);
    uint8_t read_len = 0;
    if (!ParseByte(argv[0], &read_len) || read_len > PECI_DATA_MAX)
        return UsageError("READ_LEN must be 0 to 32", argv[0]);
    int write_len = argc - 1;
    // Checked before the loop below, which would otherwise write past the 32 bytes of the array.
    if (write_len > PECI_DATA_MAX)
        return UsageError("at most 32 bytes can be written", nullptr);
    uint8_t write[PECI_DATA_MAX] = {};
    for (int i = 0; i < write_len; ++i) {
        if (!ParseByte(argv[1 + i], &write[i]))
            return UsageError("a byte must be 0 to 255", argv[1 + i]);
    }
    uint8_t data[PECI_DATA_MAX] = {};
    errno = 0;
    if (peci_generic_cmd(options.dev_index, options.client_addr, options.domain, 0, 0, write,
                         static_cast<uint8_t>(write_len), data, read_len) != 0)
        return LibraryFailure("raw", options, true);
    // The generic command returns no count: all read_len bytes are shown.
    PrintAnswer("raw", options, Answer{false, 0, data, read_len, false, 1, false});
    return EXIT_TRANSFER_OK;
}

void Pause(unsigned milliseconds) {
    usleep(static_cast<useconds_t>(milliseconds) * 1000u);
}

// Serves all commands with a run function. It checks the arguments, packs them into the parameter
// block, sends it, with --retry again while the processor is busy, and splits the completion code
// from the data before printing.
int RunConfig(const ToolCommand &command, const Options &options, int argc, char **argv) {
    // Key: index and parameter, thread and MSR address, or a PCI address.
    int key_args = command.family == FAMILY_PCI || command.family == FAMILY_PCI_LOCAL ? 1 : 2;
    // LEN is the one optional argument and comes last: wrpkgconfig needs INDEX, PARAM and VALUE,
    // so 3 arguments, and takes 4 at most.
    int needed = key_args + (command.write ? 1 : 0);
    if (argc < needed || argc > needed + 1)
        return UsageError("wrong number of arguments for", command.name);

    uint64_t key[2] = {};
    static const uint64_t kKeyMax[][2] = {
        {0xFF, 0xFFFF},  // FAMILY_PKG: index, parameter
        {0xFF, 0xFFFF},  // FAMILY_MSR: thread, address
        {0xFFFFFFFF, 0}, // FAMILY_PCI: address
        {0xFFFFFF, 0},   // FAMILY_PCI_LOCAL: address
    };
    // The rows of kKeyMax stand in the order of the Family values: FAMILY_PKG gives row 0 and
    // FAMILY_PCI_LOCAL row 3.
    int row = command.family - FAMILY_PKG;
    for (int i = 0; i < key_args; ++i) {
        if (!ParseNumber(argv[i], kKeyMax[row][i], &key[i]))
            return UsageError("value out of range or not a number", argv[i]);
    }
    // LEN is settled before VALUE is parsed, although it comes after it on the command line,
    // because the limit of VALUE depends on it.
    uint64_t length = command.default_length;
    if (argc == needed + 1 &&
        (!ParseNumber(argv[needed], 8, &length) || (command.lengths & (1u << length)) == 0))
        return UsageError(command.lengths == LENGTHS_1_2_4 ? "LEN must be 1, 2 or 4"
                                                           : "LEN must be 1, 2, 4 or 8",
                          argv[needed]);
    uint64_t value = 0;
    if (command.write) {
        // Length 2 gives 0xFFFF. Length 8 is handled apart, since shifting a 64-bit number by 64
        // is undefined.
        uint64_t max = length >= 8 ? UINT64_MAX : (1ull << (8 * length)) - 1;
        if (!ParseNumber(argv[key_args], max, &value))
            return UsageError("VALUE does not fit in LEN bytes", argv[key_args]);
    }

    // The block holds the length, the host id byte, the key and then the data. Multi-byte parts go
    // in low byte first, and unused bytes stay zero.
    uint8_t params[16] = {};
    params[0] = static_cast<uint8_t>(length);
    params[1] = options.host_id;
    int data_offset;
    switch (command.family) {
    case FAMILY_PCI:
    case FAMILY_PCI_LOCAL:
        // Address 0x12345678 becomes 78 56 34 12 in bytes 2 to 5.
        for (int i = 0; i < 4; ++i)
            params[2 + i] = static_cast<uint8_t>(key[0] >> (8 * i));
        // The Local commands send three address bytes; byte 5 is skipped.
        if (command.family == FAMILY_PCI_LOCAL)
            params[5] = 0;
        data_offset = 6;
        break;
    default:
        params[2] = static_cast<uint8_t>(key[0]);
        // PARAM or ADDRESS 0x0102 becomes 02 in byte 3 and 01 in byte 4.
        params[3] = static_cast<uint8_t>(key[1]);
        params[4] = static_cast<uint8_t>(key[1] >> 8);
        data_offset = 5;
        break;
    }
    // For a read, value is still 0, so this only writes zeros over zeros. The longest case, a PCI
    // read of 8 bytes, ends at byte 13 of the 16.
    for (uint64_t i = 0; i < length; ++i)
        params[data_offset + i] = static_cast<uint8_t>(value >> (8 * i));

    // Room for the completion code and up to 8 data bytes.
    uint8_t data[9] = {};
    int32_t count = 0;
    int attempts = 0;
    unsigned waited = 0;
    unsigned step = RETRY_FIRST_MS;
    for (;;) {
        ++attempts;
        // Cleared for every attempt, so bytes of an earlier answer cannot show up behind a shorter
        // one. errno is cleared as well, because LibraryFailure takes 0 to mean that the system
        // gave no reason.
        memset(data, 0, sizeof data);
        errno = 0;
        if (command.run(options.dev_index, options.client_addr, options.domain, 0, 0, &count,
                        params, data) != 0)
            return LibraryFailure(command.name, options);
        if (count > static_cast<int32_t>(sizeof data))
            count = sizeof data;
        // An answer without any byte has no completion code to judge, so it ends the loop too. The
        // time limit is tested after the attempt, so one last try follows the final pause.
        if (!options.retry || count < 1 || !IsRetryable(data[0]) || waited >= RETRY_TOTAL_MS)
            break;
        // The pauses are 1, 2, 4 and so on up to 128 ms, 255 ms in eight steps, then 128 three
        // more times, which makes 639. The last is cut to the 61 ms left, so 12 pauses and at most
        // 13 attempts.
        unsigned pause = step < RETRY_TOTAL_MS - waited ? step : RETRY_TOTAL_MS - waited;
        Pause(pause);
        waited += pause;
        step = step * 2 > RETRY_STEP_MAX_MS ? RETRY_STEP_MAX_MS : step * 2;
        // The processor tells a retried request by bit 0 of the host ID byte.
        params[1] = static_cast<uint8_t>(options.host_id | PECI_RETRY_BIT);
    }

    // The first byte is the completion code and the rest is data: a 4-byte read that returns 5
    // bytes shows 4. With nothing after the code, the data count is 0. A write may show bytes but
    // never a value.
    Answer answer{count >= 1,
                  count >= 1 ? data[0] : static_cast<uint8_t>(0),
                  count > 1 ? &data[1] : data,
                  count > 1 ? count - 1 : 0,
                  !command.write && count > 1,
                  attempts,
                  false};
    PrintAnswer(command.name, options, answer);
    return EXIT_TRANSFER_OK;
}

} // namespace

int main(int argc, char **argv) {
    Options options{0, PECI_DEFAULT_CLIENT, 0, 0, false, false};
    int arg = 1;
    // Options end at the first argument without a dash, so they have to come before the command;
    // whatever follows its name is left to the command.
    while (arg < argc && argv[arg][0] == '-') {
        const char *option = argv[arg];
        if (strcmp(option, "--json") == 0) {
            options.json = true;
        } else if (strcmp(option, "--retry") == 0) {
            options.retry = true;
        } else if (strcmp(option, "-h") == 0 || strcmp(option, "--help") == 0) {
            PrintUsage(stdout);
            return EXIT_TRANSFER_OK;
        } else if (strcmp(option, "--version") == 0) {
            printf("peci %s\n", TOLV_VERSION);
            return EXIT_TRANSFER_OK;
        } else if (strcmp(option, "-d") == 0 || strcmp(option, "-a") == 0 ||
                   strcmp(option, "-D") == 0 || strcmp(option, "-H") == 0) {
            if (arg + 1 >= argc)
                return UsageError("option needs a value", option);
            uint8_t value = 0;
            if (!ParseByte(argv[arg + 1], &value))
                return UsageError("option value must be 0 to 255", argv[arg + 1]);
            // The four options share one parse, and their second letter picks the field. The host
            // id refuses bit 0 because RunConfig sets that bit itself on a repeated request: 2 is
            // taken, 3 is not.
            if (option[1] == 'd')
                options.dev_index = value;
            else if (option[1] == 'a')
                options.client_addr = value;
            else if (option[1] == 'D')
                options.domain = value;
            else if ((value & PECI_RETRY_BIT) != 0)
                return UsageError("bit 0 of the host ID byte is the retry bit (see --retry)",
                                  argv[arg + 1]);
            else
                options.host_id = value;
            // Steps over the option's value; the increment at the end of the loop steps over the
            // option itself.
            ++arg;
        } else {
            return UsageError("unknown option", option);
        }
        ++arg;
    }
    if (arg >= argc)
        return UsageError("no command given", nullptr);

    const ToolCommand *command = nullptr;
    for (const ToolCommand &c : kCommands) {
        if (strcmp(c.name, argv[arg]) == 0)
            command = &c;
    }
    if (command == nullptr)
        return UsageError("unknown command", argv[arg]);
    int rest = argc - arg - 1;
    char **args = &argv[arg + 1];
    // A null run marks the commands whose answers carry no completion code, so there would be
    // nothing to decide a retry by.
    if (options.retry && command->run == nullptr)
        return UsageError("--retry needs a command that answers a completion code", command->name);

    switch (command->family) {
    case FAMILY_PING:
    case FAMILY_TEMP:
    case FAMILY_DIB:
        if (rest != 0)
            return UsageError("takes no arguments", command->name);
        return command->family == FAMILY_PING ? RunPing(options) : RunFixed(*command, options);
    case FAMILY_RAW:
        return RunRaw(options, rest, args);
    // The four remaining families all have a run function in the table, which RunConfig calls
    // without testing it. A new family without one needs a case of its own here.
    default:
        return RunConfig(*command, options, rest, args);
    }
}
