// Shared pieces of the tests that run the flasher against the backplane model.
#pragma once

#include "backplane.h"
#include "bootloader.h"
#include "flasher.h"
#include "model_bus.h"

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace flashtest {

// A progress record as a reader decodes it.
struct Record {
    // Both come from single bytes, so a decoded record holds 0 to 255 here and the -1 that Decode
    // uses for unusable content matches none.
    int state;
    int percent;
    std::string message;
    std::string detail;
    int32_t errorCode;
    bool operator==(const Record &) const = default;
};

// A record is 100 bytes and starts with 4: state, percent, 60 bytes of message, 30 of detail, and
// the error code in the last four, low byte first. Bytes 93 to 95 are not looked at. Other content
// becomes a record that names its size, so a failed comparison shows what was found.
inline Record Decode(const std::vector<uint8_t> &bytes) {
    if (bytes.size() != 100 || bytes[0] != 4)
        return {-1, -1, "not a record", std::to_string(bytes.size()) + " bytes", 0};
    std::string message(bytes.begin() + 3, bytes.begin() + 63);
    std::string detail(bytes.begin() + 63, bytes.begin() + 93);
    // The top byte is made unsigned before the shift, as shifting it into the sign bit of an int
    // is not portable.
    uint32_t code =
        bytes[96] | bytes[97] << 8 | bytes[98] << 16 | static_cast<uint32_t>(bytes[99]) << 24;
    // The text ends at its first NUL; a field without one is taken at full length.
    return {bytes[1], bytes[2], message.substr(0, message.find('\0')),
            detail.substr(0, detail.find('\0')), static_cast<int32_t>(code)};
}

inline std::vector<Record> RecordsWritten() {
    std::vector<Record> records;
    for (const std::vector<uint8_t> &bytes : modelbus::Records())
        records.push_back(Decode(bytes));
    return records;
}

inline Record Flashing(int percent, const char *detail) {
    return {8, percent, "Flashing...", detail, 0};
}
// The same record for every failing step; the code DoFullFlash returned, such as 0x400A, does not
// appear in it.
inline Record FailureRecord() {
    return {10, 255, "DoFullFlash failed", "Error...", 4};
}

// A row as the image format writes it: its checksum makes all its bytes add
// up to 0 modulo 256.
inline ImageRow MakeRow(uint8_t arrayId, uint16_t rowNumber, const std::vector<uint8_t> &data,
                        uint16_t size) {
    ImageRow row;
    memset(&row, 0, sizeof row);
    row.ArrayId = arrayId;
    row.RowNumber = rowNumber;
    row.Size = size;
    // The casts keep the low byte, so row number and size each enter as high byte plus low byte:
    // 0x0120 adds 0x01 and 0x20.
    uint8_t sum = static_cast<uint8_t>(arrayId + (rowNumber >> 8) + rowNumber + (size >> 8) + size);
    // The data must fit in row.Data; its length is not checked against size.
    for (size_t i = 0; i < data.size(); ++i) {
        row.Data[i] = data[i];
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    // For a sum of 0x6D this gives 0x93, and 0x6D + 0x93 = 0x100, which is 0 in a byte.
    row.RowChecksum = static_cast<uint8_t>(-sum);
    return row;
}

// Seed 1 gives 1, 14, 27 and so on, modulo 256. As 13 is odd, values repeat only after 256 bytes,
// so swapped or shifted chunks change the content.
inline std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
    std::vector<uint8_t> data(count);
    for (size_t i = 0; i < count; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 13);
    return data;
}

// The process's link as the entry fills it, and a fresh model.
inline void PrepareRun(const backplane::Config &config = backplane::Config(),
                       const backplane::Faults &faults = backplane::Faults()) {
    // The model is reset separately because modelbus::Clear leaves it alone.
    backplane::Reset(config);
    backplane::InjectFaults(faults);
    modelbus::Clear();
    ProcessLink.OpenConnection = OpenConnection;
    ProcessLink.EndConnection = EndConnection;
    ProcessLink.ReadResponse = ReadResponse;
    ProcessLink.WriteData = WriteData;
    ProcessLink.MaxPacketSize = FLASHER_MAX_PACKET_SIZE;
    SetBusName("/dev/i2c5");
    // The wake-up write appears in the event log at 0x50, which is this value shifted right by
    // one.
    SlaveAddress = 0xA0;
    // Files left by an earlier run would otherwise be there when this one starts; it does not
    // matter if they do not exist.
    unlink(PROGRESS_FILE_PATH);
    unlink(RESUME_FILE_PATH);
}

inline int Count(const std::vector<backplane::Request> &requests, uint8_t command) {
    int count = 0;
    for (const backplane::Request &request : requests)
        count += request.command == command;
    return count;
}

} // namespace flashtest
