// One complete update from a row table that has been read: start, program
// and verify every row, report after each, and always end the bootload.
#include "flasher.h"

#include "bootloader.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr int32_t PERCENT_DONE = 100;
constexpr int32_t PERCENT_FAILED = 255;
constexpr int32_t FAILURE_ERROR_CODE = 4;
constexpr int32_t DETAIL_BUFFER_SIZE = 32; // "100% done" and nine blanks fit

void ReportFlashing(uint32_t percent) {
    char detail[DETAIL_BUFFER_SIZE];
    snprintf(detail, sizeof detail, "%d%% done         ", static_cast<int>(percent));
    WriteProgress(PROGRESS_STATE_FLASHING, static_cast<int32_t>(percent), "Flashing...", detail, 0);
}

} // namespace

int32_t DoFullFlash(ImageRow *rows, uint32_t siliconId, uint8_t siliconRevision,
                    uint8_t checksumType, uint32_t rowCount, FlashReport *report) {
    FlashReport unasked;
    FlashReport *flash = report != nullptr ? report : &unasked;
    memset(flash, 0, sizeof *flash);
    SelectChecksum(checksumType);
    uint32_t version = 0;
    int32_t result =
        StartBootload(&ProcessLink, siliconId, siliconRevision, &version, &flash->Chip);

    // A stop signal is taken only between exchanges, never inside one.
    for (uint32_t i = 0; result == RESULT_OK && i < rowCount; ++i) {
        if (UpdateStopSignal() != 0) {
            result = RESULT_STOPPED;
            break;
        }
        const ImageRow *row = &rows[i];
        result = FlashRow(row->ArrayId, row->RowNumber, row->Data, row->Size);
        if (result == RESULT_OK && UpdateStopSignal() != 0)
            result = RESULT_STOPPED;
        if (result == RESULT_OK)
            result = CompareRowChecksum(row->ArrayId, row->RowNumber, ExpectedRowChecksum(row));
        if (result == RESULT_OK)
            ++flash->RowsVerified;
        // The failing row gets its dot and record as well.
        ReportRowHandled(i, rowCount, (100u * i) / rowCount, result);
        ReportFlashing((100u * i) / rowCount);
    }
    // Every row verified says nothing of rows the image lacks (a truncated
    // image, one still being uploaded): only the bootloader can tell that
    // the application it would start is whole.
    if (result == RESULT_OK && UpdateStopSignal() != 0)
        result = RESULT_STOPPED;
    if (result == RESULT_OK)
        result = VerifyAppChecksum();

    if (result != RESULT_OK)
        WriteProgress(PROGRESS_STATE_FAILED, PERCENT_FAILED, "DoFullFlash failed", "Error...",
                      FAILURE_ERROR_CODE);
    else
        ReportFlashing(PERCENT_DONE);

    int32_t endResult = EndBootload();
    return result != RESULT_OK ? result : endResult;
}
