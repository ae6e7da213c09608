// The program's entry: command line, image, update, verdict.
#include "flasher.h"

#include "bootloader.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr char BUS_NAME_IN_USE[BUS_NAME_SIZE] = "/dev/i2c5";
constexpr uint32_t DEFAULT_SILICON_ID = 0x1E095069;
constexpr uint8_t DEFAULT_SILICON_REVISION = 3;
constexpr uint8_t CHECKSUM_TYPE_IN_USE = 0; // the summation checksum, whatever the image says

void FillProcessLink() {
    ProcessLink.OpenConnection = OpenConnection;
    ProcessLink.EndConnection = EndConnection;
    ProcessLink.ReadResponse = ReadResponse;
    ProcessLink.WriteData = WriteData;
    ProcessLink.MaxPacketSize = FLASHER_MAX_PACKET_SIZE;
}

void RemoveIfPresent(const char *path) {
    if (access(path, F_OK) == 0)
        remove(path);
}

// A row the chip would refuse at verification: the image is treated as one
// that cannot be read, so no row of the chip is erased for it.
void ReportUnverifiableRow(const ImageRow *row, int32_t index) {
    fprintf(stderr,
            "tolvane: row %d of the image (array 0x%02x, row 0x%04x) cannot pass verification\n",
            static_cast<int>(index + 1), row->ArrayId, row->RowNumber);
}

void PrintVerdict(int32_t result) {
    if (result == RESULT_OK)
        printf("success\n");
    else if ((result & RESULT_LINK_FAILURE) != 0)
        printf("Communication Err ");
    else
        printf("Bootload Err : 0x%02x", static_cast<unsigned>(result));
}

} // namespace

int TolvaneMain(int argc, char **argv) {
    FillProcessLink();
    if (argc != 2) {
        printf("usage: %s <slave addr>\n", argc > 0 && argv[0] != nullptr ? argv[0] : "tolvane");
        return 1;
    }
    if (access(IMAGE_FILE_PATH, F_OK) != 0) {
        printf("Cannot execute BP update due to the image file loss\n");
        return 1;
    }
    // Before the image is read: a second update touches neither the image,
    // the progress file nor the bus. Without lock support it goes on, as the
    // progress file's writer does.
    if (TakeUpdateLock() == UPDATE_LOCK_BUSY) {
        fprintf(stderr, "tolvane: another update is already running on this controller\n");
        return 1;
    }
    memcpy(BusName, BUS_NAME_IN_USE, sizeof BusName);
    sscanf(argv[1], "%hhx", &SlaveAddress);

    // The table lives on this stack for the whole run; what the image does
    // not fill reads as zero.
    ImageTable rows;
    memset(rows, 0, sizeof rows);
    uint32_t siliconId = DEFAULT_SILICON_ID;
    uint8_t siliconRevision = DEFAULT_SILICON_REVISION;
    int32_t rowCount = 0;
    bool readable = ReadImageFile(rows, &siliconId, &siliconRevision, &rowCount) == IMAGE_READ_OK;
    if (readable) {
        int32_t bad = FirstUnverifiableRow(rows, rowCount);
        if (bad >= 0) {
            ReportUnverifiableRow(&rows[bad], bad);
            readable = false;
        }
    }
    if (!readable) {
        printf("Init HDD BP file Err\n");
        RemoveIfPresent(IMAGE_FILE_PATH);
        RemoveIfPresent(PROGRESS_FILE_PATH);
        return 0;
    }

    int32_t result = DoFullFlash(rows, siliconId, siliconRevision, CHECKSUM_TYPE_IN_USE,
                                 static_cast<uint32_t>(rowCount));
    if (result == RESULT_OK)
        ForgetBackplane(BusName, static_cast<uint8_t>(SlaveAddress >> 1));
    PrintVerdict(result);
    return 0;
}
