// bpimage: writes a firmware image in the text row format for the simulated
// backplane (or any chip named on the command line), with deterministic data.
// A test and demo tool; it does not ship to the controller.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] = "usage: bpimage [--rows N] [--size BYTES] [--arrays K] [--first-row R]\n"
                      "               [--silicon-id X] [--revision R] [--checksum-type T]\n"
                      "               [--seed S] [--bad-checksum INDEX] > image\n"
                      "Numbers are decimal or 0x-prefixed hexadecimal. Rows are split into K\n"
                      "runs of consecutive row numbers from R on, one run per array 0..K-1.\n"
                      "--bad-checksum makes the row checksum of row INDEX (from 0) wrong.\n";

struct Options {
    unsigned long rows = 4;
    unsigned long size = 288;
    unsigned long arrays = 1;
    unsigned long first_row = 0;
    unsigned long silicon_id = 0x1E095069;
    unsigned long revision = 3;
    unsigned long checksum_type = 0;
    unsigned long seed = 1;
    // Row indexes count from 0, so -1 matches no row.
    long bad_checksum = -1;
};

bool ParseNumber(const char *text, unsigned long high, unsigned long *value) {
    if (text == nullptr || *text == '\0')
        return false;
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    // strtoull would take a sign and turn -1 into a huge number. The test for an empty text also
    // catches a bare 0x.
    if (*text == '\0' || *text == '-' || *text == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    // Parsed at the widest type and compared with high before narrowing, so a large number is
    // refused, not cut down.
    unsigned long long parsed = strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || parsed > high)
        return false;
    *value = static_cast<unsigned long>(parsed);
    return true;
}

// The member pointer lets one loop in main parse and store every plain number option.
struct Flag {
    const char *name;
    unsigned long high;
    unsigned long Options::*field;
};

// The limits follow the output: array numbers up to 255 fit one byte, sizes and first rows two,
// and the silicon id eight hex digits.
const Flag kFlags[] = {
    {"--rows", 0xFFFFFF, &Options::rows},
    {"--size", 0xFFFF, &Options::size},
    {"--arrays", 256, &Options::arrays},
    {"--first-row", 0xFFFF, &Options::first_row},
    {"--silicon-id", 0xFFFFFFFF, &Options::silicon_id},
    {"--revision", 0xFF, &Options::revision},
    {"--checksum-type", 0xFF, &Options::checksum_type},
    {"--seed", 0xFFFFFFFF, &Options::seed},
};

int Usage(const char *problem) {
    if (problem != nullptr)
        fprintf(stderr, "bpimage: %s\n", problem);
    fputs(kUsage, stderr);
    return 2;
}

// xorshift32: the same bytes for the same seed on every machine.
uint8_t NextByte(uint32_t *state) {
    // A state of zero would stay zero for good, so the caller has to start with another value. The
    // result is the top byte of the new state.
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return static_cast<uint8_t>(x >> 24);
}

// Appends two upper-case digits and adds the byte to the running sum modulo 256, so the text and
// the checksum cannot drift apart.
void PutByte(std::string *line, uint8_t byte, uint8_t *sum) {
    static const char digits[] = "0123456789ABCDEF";
    line->push_back(digits[byte >> 4]);
    line->push_back(digits[byte & 0x0F]);
    *sum = static_cast<uint8_t>(*sum + byte);
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    // Every option but --help takes the argument after it as its value.
    for (int i = 1; i < argc; i += 2) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("bpimage %s\n", TOLV_VERSION);
            return 0;
        }
        if (i + 1 >= argc)
            return Usage((std::string("missing value after ") + argv[i]).c_str());
        const char *value = argv[i + 1];
        bool known = false;
        for (const Flag &flag : kFlags) {
            if (strcmp(argv[i], flag.name) != 0)
                continue;
            known = true;
            if (!ParseNumber(value, flag.high, &(options.*flag.field)))
                return Usage((std::string("bad value for ") + flag.name + ": " + value).c_str());
        }
        if (strcmp(argv[i], "--bad-checksum") == 0) {
            unsigned long index = 0;
            known = true;
            if (!ParseNumber(value, 0xFFFFFF, &index))
                return Usage((std::string("bad value for --bad-checksum: ") + value).c_str());
            options.bad_checksum = static_cast<long>(index);
        }
        if (!known)
            return Usage((std::string("unknown option ") + argv[i]).c_str());
    }
    if (options.arrays == 0)
        return Usage("--arrays must be at least 1");
    // Rows that do not divide evenly go to the first arrays: 10 rows in 4 arrays give per_array 2
    // and extra 2, so runs of 3, 3, 2 and 2.
    unsigned long per_array = options.rows / options.arrays;
    unsigned long extra = options.rows % options.arrays;
    unsigned long longest = per_array + (extra != 0 ? 1 : 0);
    // The test for zero matters with --rows 0, where longest - 1 would wrap around. From row
    // 0xFFFF a run of one row still fits, and a run of two is refused.
    if (longest != 0 && options.first_row + longest - 1 > 0xFFFF)
        return Usage("row numbers would exceed 0xFFFF");

    // The header line; the default options give 1E0950690300.
    printf("%08lX%02lX%02lX\n", options.silicon_id, options.revision, options.checksum_type);
    // The product wraps modulo 2^32, the same everywhere. A zero outcome is replaced by 1, since
    // NextByte would then yield only zeros.
    uint32_t state = static_cast<uint32_t>(options.seed) * 2654435761u ^ 0x9E3779B9u;
    if (state == 0)
        state = 1;
    // Counts rows over all arrays, as --bad-checksum does, while k starts again in each run.
    unsigned long index = 0;
    for (unsigned long array = 0; array < options.arrays; ++array) {
        unsigned long count = per_array + (array < extra ? 1 : 0);
        for (unsigned long k = 0; k < count; ++k, ++index) {
            unsigned long row = options.first_row + k;
            std::string line = ":";
            uint8_t sum = 0;
            PutByte(&line, static_cast<uint8_t>(array), &sum);
            // Row number and size go out high byte first: size 288 is 0x0120, written as 01 and
            // then 20.
            PutByte(&line, static_cast<uint8_t>(row >> 8), &sum);
            PutByte(&line, static_cast<uint8_t>(row), &sum);
            PutByte(&line, static_cast<uint8_t>(options.size >> 8), &sum);
            PutByte(&line, static_cast<uint8_t>(options.size), &sum);
            for (unsigned long b = 0; b < options.size; ++b)
                PutByte(&line, NextByte(&state), &sum);
            // Makes all bytes of the row add up to 0 modulo 256: a sum of 0x35 gives 0xCB, and a
            // sum of 0 gives 0.
            uint8_t checksum = static_cast<uint8_t>(0x100 - sum);
            // One more than the right value is wrong for every row. An index past the last row
            // changes nothing.
            if (static_cast<long>(index) == options.bad_checksum)
                checksum = static_cast<uint8_t>(checksum + 1);
            uint8_t ignored = 0;
            PutByte(&line, checksum, &ignored);
            puts(line.c_str());
        }
    }
    // A full disk may show only when the buffer is emptied; ferror also catches a puts that failed
    // earlier.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("bpimage: writing the image");
        return 1;
    }
    return 0;
}
