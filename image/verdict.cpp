// The one verdict on an image, and its words: tolvane refuses what this
// refuses and says why as tolvane-check says it.
#include "image.h"
#include "records.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// Open failures after which the image may be fine: a /proc that is not
// mounted (no safe way to open it), an owner whose identity this process
// cannot take to read it, a moment without descriptors or memory.
bool OpenSaysNothingAgainstImage(int error) {
    return error == ENOSYS || error == EPERM || OpenErrorMayPass(error);
}

// The key directory not as it must be, or a signature this process cannot
// read now: nothing is wrong with the image.
bool SignatureSaysNothingAgainstImage(int32_t result) {
    return result == SIGNATURE_LOOSE_KEYS || result == SIGNATURE_BAD_KEY ||
           result == SIGNATURE_UNREADABLE_NOW;
}

// What the rows read without fault keep from being flashed.
void JudgeRows(const ImageRow *rows, int32_t rowCount, ImageVerdict *verdict) {
    // An empty table has no row that could fail verification, so it must be refused before the
    // search below, which would find nothing wrong.
    if (rowCount <= 0) {
        verdict->Refusal = IMAGE_REFUSAL_NO_ROWS;
        return;
    }
    // Stored even when it is -1, which is also the value for a verdict that names no row.
    verdict->Row = FirstUnverifiableRow(rows, rowCount);
    if (verdict->Row >= 0)
        verdict->Refusal = IMAGE_REFUSAL_UNVERIFIABLE_ROW;
}

} // namespace

bool SignaturePathOf(const char *imagePath, char path[SIGNATURE_PATH_SIZE]) {
    // snprintf returns the length the whole name needs, without the NUL, so 4095 characters fit
    // and 4096 do not: the image path may have at most 4091.
    int written = snprintf(path, SIGNATURE_PATH_SIZE, "%s.sig", imagePath);
    if (written >= 0 && static_cast<size_t>(written) < SIGNATURE_PATH_SIZE)
        return true;
    // A name cut short could be that of another file, so none is left behind.
    path[0] = '\0';
    return false;
}

// The stages run in order and the first refusal ends the judging: opening, the reader's limits,
// the rows, then the signature. Rows of an image that was not read to its end are therefore never
// judged, and a signature is checked only for an image that passed everything else.
void JudgeImage(const char *path, uint8_t read, const ImageReadDetail *detail, const ImageRow *rows,
                int32_t rowCount, const char *keyDirectory, SignatureCheck *signature,
                ImageVerdict *verdict) {
    // The cleared Result equals SIGNATURE_GOOD, so it does not show that a signature was checked;
    // Good stays false until one has verified.
    memset(signature, 0, sizeof *signature);
    verdict->Refusal = IMAGE_REFUSAL_NONE;
    verdict->Row = -1;
    // The image is blamed unless the open or signature branch below finds a cause outside it;
    // reader limits and bad rows leave this true.
    verdict->ImageAtFault = true;
    if (read == IMAGE_CANNOT_OPEN) {
        verdict->Refusal = IMAGE_REFUSAL_CANNOT_OPEN;
        verdict->ImageAtFault = !OpenSaysNothingAgainstImage(detail->OpenError);
        return;
    }
    if (read != IMAGE_READ_OK) {
        // Limits serve as refusals unchanged because the two sets share one numbering. Token
        // counts rows from 1 and Row from 0, so a size limit met at token 3 gives Row 2.
        verdict->Refusal = detail->Limit;
        // The table holds what was read of the row the limit was met at.
        if (detail->Limit == IMAGE_LIMIT_ROW_SIZE || detail->Limit == IMAGE_LIMIT_ROW_DATA)
            verdict->Row = detail->Token - 1;
        return;
    }
    JudgeRows(rows, rowCount, verdict);
    if (verdict->Refusal != IMAGE_REFUSAL_NONE || !ImagesMustBeSigned())
        return;
    // A signature path that does not fit names no file: the signature is
    // refused as missing.
    char signaturePath[SIGNATURE_PATH_SIZE];
    SignaturePathOf(path, signaturePath);
    // Checks the bytes in memory that were parsed, not the file again, so a file replaced
    // meanwhile cannot pair one image's rows with another's signature. detail->Bytes lasts only
    // until the next reading by path, so the verdict must come before that.
    CheckImageSignature(detail->Bytes, detail->Size, signaturePath, keyDirectory, signature);
    if (signature->Result != SIGNATURE_GOOD) {
        verdict->Refusal = IMAGE_REFUSAL_SIGNATURE;
        // A missing, malformed or untrusted signature counts against the image; loose or bad keys
        // and a signature unreadable for now do not.
        verdict->ImageAtFault = !SignatureSaysNothingAgainstImage(signature->Result);
    }
}

// Expects the verdict JudgeImage gave for this same detail, rows and signature, since each case
// reads only the fields its refusal has filled. snprintf cuts a text that is too long and still
// ends it with a NUL.
void DescribeImageRefusal(const ImageVerdict *verdict, const ImageReadDetail *detail,
                          const ImageRow *rows, const SignatureCheck *signature,
                          char text[IMAGE_REFUSAL_TEXT_SIZE]) {
    const size_t size = IMAGE_REFUSAL_TEXT_SIZE;
    const int token = static_cast<int>(detail->Token);
    // Null when the verdict names no row. Only the two row limits and the unverifiable row use the
    // pointer, and for those JudgeImage has set Row.
    const ImageRow *row = verdict->Row >= 0 ? &rows[verdict->Row] : nullptr;
    switch (verdict->Refusal) {
    case IMAGE_REFUSAL_CANNOT_OPEN:
        snprintf(text, size, "cannot open the file: %s", ImageOpenProblem(detail->OpenError));
        break;
    case IMAGE_REFUSAL_NO_ROWS:
        snprintf(text, size, "the image holds a header and no rows");
        break;
    case IMAGE_REFUSAL_SIGNATURE:
        // Problem holds at most 639 characters, so it fits the 768 of text uncut.
        snprintf(text, size, "%s", signature->Problem);
        break;
    case IMAGE_LIMIT_FILE_SIZE:
        snprintf(text, size, "the file is larger than the %u bytes an image may have",
                 static_cast<unsigned>(IMAGE_FILE_MAX));
        break;
    case IMAGE_LIMIT_NO_TOKEN:
        // Tells a read that failed before any token from a file that ended without one.
        if (detail->ReadError != 0)
            snprintf(text, size, "no token, not even a header, could be read: %s",
                     strerror(detail->ReadError));
        else
            snprintf(text, size, "the file holds no token, not even a header");
        break;
    case IMAGE_LIMIT_TOO_MANY_ROWS:
        // With a limit of 254 rows, the first one too many is row 255.
        snprintf(text, size, "more than %d rows: row %d is one too many",
                 static_cast<int>(IMAGE_MAX_ROWS), token);
        break;
    case IMAGE_LIMIT_LONG_TOKEN:
        // Token 0 is the header, so row numbers in these messages start at 1.
        if (token == 0)
            snprintf(text, size, "the header is longer than %d characters",
                     static_cast<int>(IMAGE_TOKEN_MAX));
        else
            snprintf(text, size, "row %d is longer than %d characters", token,
                     static_cast<int>(IMAGE_TOKEN_MAX));
        break;
    case IMAGE_LIMIT_ROW_SIZE:
        snprintf(text, size,
                 "row %d (array 0x%02x, row 0x%04x) has size 0x%04x, more than the %u data "
                 "bytes a row holds",
                 token, row->ArrayId, row->RowNumber, row->Size,
                 static_cast<unsigned>(IMAGE_ROW_DATA_MAX));
        break;
    case IMAGE_LIMIT_ROW_DATA:
        snprintf(text, size,
                 "row %d (array 0x%02x, row 0x%04x) carries more than the %u data bytes a "
                 "row holds",
                 token, row->ArrayId, row->RowNumber, static_cast<unsigned>(IMAGE_ROW_DATA_MAX));
        break;
    case IMAGE_LIMIT_BAD_BYTE:
        snprintf(text, size,
                 "the byte 0x%02x at offset %u is no text (a damaged download): no row of it is "
                 "flashed",
                 detail->BadByte, static_cast<unsigned>(detail->BadOffset));
        break;
    case IMAGE_REFUSAL_UNVERIFIABLE_ROW:
        // Row is an index from 0, so 1 is added to number rows as the token-based messages do:
        // index 0 is printed as row 1. The second checksum is worked out from the row's own bytes,
        // address and size.
        snprintf(text, size,
                 "row %d (array 0x%02x, row 0x%04x) cannot pass verification: it carries "
                 "checksum 0x%02x, its bytes need 0x%02x",
                 static_cast<int>(verdict->Row + 1), row->ArrayId, row->RowNumber, row->RowChecksum,
                 NeededRowChecksum(row));
        break;
    // IMAGE_REFUSAL_NONE ends here, so an image that may be flashed gives an empty text.
    default:
        text[0] = '\0';
        break;
    }
}

// Limits (up to 7) and the other refusals (8 to 11) can share one switch because their values do
// not overlap; two equal case values would not compile. A value without a case gives an empty
// name, never null.
const char *ImageRefusalName(uint8_t refusal) {
    switch (refusal) {
    case IMAGE_REFUSAL_CANNOT_OPEN:
        return "cannot_open";
    case IMAGE_LIMIT_NO_TOKEN:
        return "no_token";
    case IMAGE_REFUSAL_NO_ROWS:
        return "no_rows";
    case IMAGE_LIMIT_FILE_SIZE:
        return "file_too_large";
    case IMAGE_LIMIT_TOO_MANY_ROWS:
        return "too_many_rows";
    case IMAGE_LIMIT_LONG_TOKEN:
        return "token_too_long";
    case IMAGE_LIMIT_ROW_SIZE:
        return "row_size_too_large";
    case IMAGE_LIMIT_ROW_DATA:
        return "row_data_too_long";
    case IMAGE_REFUSAL_UNVERIFIABLE_ROW:
        return "unverifiable_row";
    case IMAGE_REFUSAL_SIGNATURE:
        return "signature";
    case IMAGE_LIMIT_BAD_BYTE:
        return "not_text";
    default:
        return "";
    }
}
