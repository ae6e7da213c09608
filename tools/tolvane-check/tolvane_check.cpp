// tolvane-check: tells whether tolvane would flash an image and, when it
// would not, why. The image is read by tolvane's own reader and row check,
// so the verdict is tolvane's; the file is only read, and no bus is touched.
#include "image.h"
#include "json_output.h"
#include "records.h"

#include <stdio.h>
#include <string.h>

namespace {

// Exit statuses, also listed by --help.
constexpr int EXIT_FLASHABLE = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

// Summarise uses a row's ArrayId as an index with no bounds check, so the table needs a slot for
// every value that field can hold.
constexpr int32_t ARRAY_IDS = 256;

struct ArraySummary {
    int32_t rows; // row tokens of the array; 0 when the image has none
    // The lowest and highest row numbers, whatever their order in the file; rows between them may
    // be missing. Both mean nothing while rows is 0.
    uint16_t firstRow;
    uint16_t lastRow;
};

// Everything the report says, gathered once for both forms of it.
struct Check {
    const char *path;
    const char *keyDirectory;
    SignatureCheck signature;
    ImageRow *rows;
    ImageReadDetail detail;
    uint32_t siliconId;
    uint8_t siliconRevision;
    // Set to -1 before the read; RunCheck takes 0 or more as the sign that the header was read.
    int32_t rowCount;
    bool headerRead;
    bool rowsRead; // the whole image was read, so the row facts are complete
    ImageVerdict verdict;
    // Sum of the sizes the rows declare, not of the data bytes found in them; a repeated row
    // counts each time.
    uint32_t dataBytes;
    ArraySummary arrays[ARRAY_IDS];
    char message[IMAGE_REFUSAL_TEXT_SIZE];
};

void PrintUsage(FILE *stream, const char *name) {
    fprintf(stream, "usage: %s [--json] [--keys DIR] [FILE]\n", name);
}

void PrintHelp(const char *name) {
    PrintUsage(stdout, name);
    printf("Tells whether tolvane would flash the image FILE (default %s), reading it\n"
           "by tolvane's own rules, and why not. Only FILE is read; no bus is touched.\n"
           "  --json      the same facts as one JSON object\n"
           "  --keys DIR  check the signature FILE.sig against the keys in DIR, not the\n"
           "              trusted ones (a build with signed images only)\n"
           "  --help      this help\n"
           "  --version   the program's version\n"
           "exit status:\n"
           "  0  tolvane would flash the image\n"
           "  1  tolvane would refuse it\n"
           "  2  wrong command line\n",
           IMAGE_FILE_PATH);
}

// Index of the first row before `index` at the same array and row number,
// or -1: the later row is the one the chip keeps.
int32_t EarlierTwin(const Check &check, int32_t index) {
    const ImageRow &row = check.rows[index];
    // Scans from the start, so every repeat points to the first occurrence: with the same place at
    // indexes 0, 2 and 3, both 2 and 3 give 0. Called for each row, this makes the cost grow with
    // the square of the row count.
    for (int32_t i = 0; i < index; ++i)
        if (check.rows[i].ArrayId == row.ArrayId && check.rows[i].RowNumber == row.RowNumber)
            return i;
    return -1;
}

bool IsUneven(const Check &check, int32_t index) {
    return check.detail.DataPairs[index] != check.rows[index].Size;
}

// Needs arrays zeroed by the caller and a complete read. Only dataBytes is reset here, so a second
// call on the same Check would count the rows twice.
void Summarise(Check *check) {
    check->dataBytes = 0;
    for (int32_t i = 0; i < check->rowCount; ++i) {
        const ImageRow &row = check->rows[i];
        ArraySummary &array = check->arrays[row.ArrayId];
        // The first row of an array sets both bounds; without the test for 0 rows, firstRow would
        // stay at the cleared 0. Rows 0x12, 0x10, 0x15 give the bounds 0x12 and 0x12, then 0x10
        // and 0x12, then 0x10 and 0x15.
        if (array.rows == 0 || row.RowNumber < array.firstRow)
            array.firstRow = row.RowNumber;
        if (array.rows == 0 || row.RowNumber > array.lastRow)
            array.lastRow = row.RowNumber;
        ++array.rows;
        check->dataBytes += row.Size;
    }
}

// Reads and judges the image as tolvane does: the reader with its limits,
// the row check that tolvane makes before the bus and, in a build with
// signed images, the signature beside the image over the same bytes.
void RunCheck(Check *check) {
    uint8_t result = ReadImagePath(check->path, check->rows, &check->siliconId,
                                   &check->siliconRevision, &check->rowCount, &check->detail);
    // Weaker than rowsRead: the silicon id can still be reported for an image whose reading failed
    // further on.
    check->headerRead = result != IMAGE_CANNOT_OPEN && check->rowCount >= 0;
    check->rowsRead = result == IMAGE_READ_OK;
    // Runs after a failed read too, with the reader's result, so that the verdict covers read
    // failures as well.
    JudgeImage(check->path, result, &check->detail, check->rows, check->rowCount,
               check->keyDirectory, &check->signature, &check->verdict);
    if (check->rowsRead)
        Summarise(check);
    // Comes last because the text is built from the verdict and signature that JudgeImage was
    // given to fill.
    DescribeImageRefusal(&check->verdict, &check->detail, check->rows, &check->signature,
                         check->message);
}

// Whether tolvane would flash the image.
bool Flashable(const Check &check) {
    // The text's last line, the JSON members flashable and error, and the exit status all ask
    // this, so they cannot disagree.
    return check.verdict.Refusal == IMAGE_REFUSAL_NONE;
}

const char *RowsWord(int32_t count) {
    return count == 1 ? "row" : "rows";
}

// The image's identity, for a file that was read.
bool HasIdentity(const Check &check) {
    // Bytes is null from main's clearing unless the reader sets it; the printers use Digest and
    // Size only behind this test.
    return check.detail.Bytes != nullptr;
}

void PrintText(const Check &check) {
    printf("file: %s\n", check.path);
    if (HasIdentity(check)) {
        char digest[SHA256_HEX_SIZE];
        Sha256Hex(check.detail.Digest, digest);
        printf("sha256 %s, %u bytes\n", digest, static_cast<unsigned>(check.detail.Size));
    }
    if (check.headerRead)
        printf("silicon id 0x%08x, revision 0x%02x\n", static_cast<unsigned>(check.siliconId),
               check.siliconRevision);
    if (check.rowsRead) {
        printf("%d %s, %u data bytes\n", static_cast<int>(check.rowCount), RowsWord(check.rowCount),
               static_cast<unsigned>(check.dataBytes));
        // Walking the ids instead of the rows lists the arrays in ascending order, however the
        // file mixes them.
        for (int32_t id = 0; id < ARRAY_IDS; ++id) {
            const ArraySummary &array = check.arrays[id];
            if (array.rows > 0)
                printf("array 0x%02x: rows 0x%04x to 0x%04x, %d %s\n", static_cast<unsigned>(id),
                       array.firstRow, array.lastRow, static_cast<int>(array.rows),
                       RowsWord(array.rows));
        }
        for (int32_t i = 0; i < check.rowCount; ++i) {
            const ImageRow &row = check.rows[i];
            int32_t earlier = EarlierTwin(check, i);
            // Positions are printed from 1: a row at index 4 that repeats index 0 reads as row 5
            // repeating row 1.
            if (earlier >= 0)
                printf("warning: row %d (array 0x%02x, row 0x%04x) repeats row %d; the chip "
                       "keeps the later one\n",
                       static_cast<int>(i + 1), row.ArrayId, row.RowNumber,
                       static_cast<int>(earlier + 1));
            // Tested apart from the repeat, so one row can draw both warnings.
            if (IsUneven(check, i))
                printf("warning: row %d (array 0x%02x, row 0x%04x) holds %u data bytes where "
                       "its size says %u\n",
                       static_cast<int>(i + 1), row.ArrayId, row.RowNumber,
                       static_cast<unsigned>(check.detail.DataPairs[i]), row.Size);
        }
    }
    if (check.detail.ReadError != 0)
        printf("warning: reading stopped at a read error: %s\n", strerror(check.detail.ReadError));
    if (check.signature.Good)
        printf("signature: good, key %s (%s)\n", check.signature.KeyFile, check.signature.KeyType);
    if (!Flashable(check))
        printf("error: %s\n", check.message);
    printf("the image %s be flashed\n", Flashable(check) ? "can" : "cannot");
}

// Writes bare members, with no braces and no comma before them; the caller supplies both. The
// index must be that of a row in the table, so a verdict without a row must not reach it.
void PrintJsonRowPlace(const Check &check, int32_t index) {
    printf("\"position\":%d,\"array\":%u,\"row\":%u", static_cast<int>(index + 1),
           check.rows[index].ArrayId, check.rows[index].RowNumber);
}

void PrintJsonRowFacts(const Check &check) {
    // Null tells that the facts are unknown, where 0 or an empty list would claim there are none.
    // The names here must match those printed below, so that both forms have the same members.
    if (!check.rowsRead) {
        printf(",\"rows\":null,\"data_bytes\":null,\"arrays\":null,\"duplicates\":null,"
               "\"uneven_rows\":null");
        return;
    }
    printf(",\"rows\":%d,\"data_bytes\":%u,\"arrays\":[", static_cast<int>(check.rowCount),
           static_cast<unsigned>(check.dataBytes));
    // Entries are skipped, so the loop index cannot tell which one is first; the separator stays
    // empty until one has been printed. With arrays 0 and 3 in use, the comma goes before 3 alone.
    const char *separator = "";
    for (int32_t id = 0; id < ARRAY_IDS; ++id) {
        const ArraySummary &array = check.arrays[id];
        if (array.rows == 0)
            continue;
        printf("%s{\"array\":%d,\"first_row\":%u,\"last_row\":%u,\"rows\":%d}", separator,
               static_cast<int>(id), array.firstRow, array.lastRow, static_cast<int>(array.rows));
        separator = ",";
    }
    printf("],\"duplicates\":[");
    separator = "";
    for (int32_t i = 0; i < check.rowCount; ++i) {
        int32_t earlier = EarlierTwin(check, i);
        if (earlier < 0)
            continue;
        printf("%s{", separator);
        PrintJsonRowPlace(check, i);
        printf(",\"earlier_position\":%d}", static_cast<int>(earlier + 1));
        separator = ",";
    }
    printf("],\"uneven_rows\":[");
    separator = "";
    for (int32_t i = 0; i < check.rowCount; ++i) {
        if (!IsUneven(check, i))
            continue;
        printf("%s{", separator);
        PrintJsonRowPlace(check, i);
        printf(",\"size\":%u,\"data_pairs\":%u}", check.rows[i].Size,
               static_cast<unsigned>(check.detail.DataPairs[i]));
        separator = ",";
    }
    putchar(']');
}

void PrintJsonError(const Check &check) {
    if (Flashable(check)) {
        printf("null");
        return;
    }
    // The kind goes between the quotes unescaped, so the names must be free of quotes and
    // backslashes; the message may hold either.
    printf("{\"kind\":\"%s\",\"message\":", ImageRefusalName(check.verdict.Refusal));
    PrintJsonString(check.message);
    const int32_t token = check.detail.Token;
    const int32_t refusedRow = check.verdict.Row;
    // Null when the verdict names no row. The size and checksum cases below dereference it
    // unchecked and rely on their refusals carrying a row.
    const ImageRow *row = refusedRow >= 0 ? &check.rows[refusedRow] : nullptr;
    switch (check.verdict.Refusal) {
    case IMAGE_REFUSAL_CANNOT_OPEN:
        printf(",\"reason\":");
        PrintJsonString(ImageOpenProblem(check.detail.OpenError));
        break;
    case IMAGE_LIMIT_TOO_MANY_ROWS:
        printf(",\"position\":%d,\"limit\":%d", static_cast<int>(token),
               static_cast<int>(IMAGE_MAX_ROWS));
        break;
    case IMAGE_LIMIT_LONG_TOKEN:
        printf(",\"position\":%d,\"limit\":%d", static_cast<int>(token),
               static_cast<int>(IMAGE_TOKEN_MAX));
        break;
    case IMAGE_LIMIT_ROW_SIZE:
        putchar(',');
        PrintJsonRowPlace(check, refusedRow);
        printf(",\"size\":%u,\"limit\":%u", row->Size, static_cast<unsigned>(IMAGE_ROW_DATA_MAX));
        break;
    case IMAGE_LIMIT_ROW_DATA:
        putchar(',');
        PrintJsonRowPlace(check, refusedRow);
        printf(",\"limit\":%u", static_cast<unsigned>(IMAGE_ROW_DATA_MAX));
        break;
    case IMAGE_REFUSAL_UNVERIFIABLE_ROW:
        putchar(',');
        PrintJsonRowPlace(check, refusedRow);
        printf(",\"size\":%u,\"data_pairs\":%u,\"checksum\":%u,\"needed_checksum\":%u", row->Size,
               static_cast<unsigned>(check.detail.DataPairs[refusedRow]), row->RowChecksum,
               NeededRowChecksum(row));
        break;
    // Other kinds add nothing to kind and message, so a new refusal prints well-formed JSON
    // without a case of its own.
    default:
        break;
    }
    putchar('}');
}

// Unknown members are printed as null, so a consumer finds the same names for every image;
// signature is the exception and depends on the build alone.
void PrintJson(const Check &check) {
    printf("{\"file\":");
    PrintJsonString(check.path);
    printf(",\"flashable\":%s", Flashable(check) ? "true" : "false");
    if (HasIdentity(check)) {
        char digest[SHA256_HEX_SIZE];
        Sha256Hex(check.detail.Digest, digest);
        printf(",\"sha256\":\"%s\",\"size\":%u", digest, static_cast<unsigned>(check.detail.Size));
    } else {
        printf(",\"sha256\":null,\"size\":null");
    }
    // The id is a hex string, the revision a plain number: 0x1e is printed as 30.
    if (check.headerRead)
        printf(",\"silicon_id\":\"0x%08x\",\"silicon_revision\":%u",
               static_cast<unsigned>(check.siliconId), check.siliconRevision);
    else
        printf(",\"silicon_id\":null,\"silicon_revision\":null");
    PrintJsonRowFacts(check);
    printf(",\"read_error\":");
    if (check.detail.ReadError != 0)
        PrintJsonString(strerror(check.detail.ReadError));
    else
        printf("null");
    if (ImagesMustBeSigned()) {
        const SignatureCheck &signature = check.signature;
        printf(",\"signature\":{\"required\":true,\"present\":%s,\"good\":%s,\"key\":",
               signature.Present ? "true" : "false", signature.Good ? "true" : "false");
        if (signature.Good) {
            PrintJsonString(signature.KeyFile);
            printf(",\"type\":\"%s\"}", signature.KeyType);
        } else {
            printf("null,\"type\":null}");
        }
    }
    printf(",\"error\":");
    PrintJsonError(check);
    printf("}\n");
}

} // namespace

int main(int argc, char **argv) {
    const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "tolvane-check";
    bool json = false;
    const char *path = nullptr;
    const char *keyDirectory = nullptr;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // Acts at once: later arguments are not looked at, but a wrong one before it has already
        // ended in the usage error.
        if (!optionsEnded && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)) {
            PrintHelp(name);
            return EXIT_FLASHABLE;
        } else if (!optionsEnded && strcmp(arg, "--version") == 0) {
            printf("tolvane-check %s%s\n", TOLV_VERSION,
                   ImagesMustBeSigned() ? " (signed images only)" : "");
            return EXIT_FLASHABLE;
        } else if (!optionsEnded && !ImagesMustBeSigned() && strcmp(arg, "--keys") == 0) {
            fprintf(stderr, "%s: --keys: this build checks no signatures\n", name);
            return EXIT_USAGE;
        } else if (!optionsEnded && ImagesMustBeSigned() && strcmp(arg, "--keys") == 0 &&
                   i + 1 < argc && keyDirectory == nullptr) {
            // Takes the next argument whatever it looks like, a leading dash included. A second
            // --keys, or one with nothing after it, ends in the usage error.
            keyDirectory = argv[++i];
        } else if (!optionsEnded && strcmp(arg, "--json") == 0 && !json) {
            json = true;
        } else if (!optionsEnded && strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if ((optionsEnded || arg[0] != '-') && path == nullptr && arg[0] != '\0') {
            // One non-empty FILE is accepted; a second one, an empty one or, before "--", a lone
            // "-" is a usage error.
            path = arg;
        } else {
            PrintUsage(stderr, name);
            return EXIT_USAGE;
        }
    }

    // The table lives on this stack, cleared as tolvane clears its own.
    ImageTable rows;
    memset(rows, 0, sizeof rows);
    Check check;
    // The zeros matter: Summarise reads 0 rows as an array not yet seen, and HasIdentity reads a
    // null Bytes as no file read.
    memset(&check, 0, sizeof check);
    check.path = path != nullptr ? path : IMAGE_FILE_PATH;
    check.rows = rows;
    check.keyDirectory = keyDirectory != nullptr ? keyDirectory : TRUSTED_KEY_DIRECTORY;
    // Has to follow the clearing, since the 0 it leaves would pass for a header that was read.
    check.rowCount = -1;
    RunCheck(&check);
    if (json)
        PrintJson(check);
    else
        PrintText(check);
    return Flashable(check) ? EXIT_FLASHABLE : EXIT_REFUSED;
}
