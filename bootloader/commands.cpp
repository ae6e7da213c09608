// Request builders and response parsers of the bootloader's command set.
#include "bootloader.h"

namespace {

// Response lengths, n + 7 for the data each command answers with.
constexpr int32_t RESPONSE_EMPTY = PACKET_FRAME_BYTES;
constexpr int32_t RESPONSE_APP_CHECKSUM = PACKET_FRAME_BYTES + 1;
// Four data bytes hold two 16-bit row numbers, so the whole response is 11 bytes long.
constexpr int32_t RESPONSE_ROW_RANGE = PACKET_FRAME_BYTES + 4;
constexpr int32_t RESPONSE_APP_STATUS = PACKET_FRAME_BYTES + 2;
// Eight data bytes: four of silicon id, one of revision and three of version, which makes a
// response of 15 bytes.
constexpr int32_t RESPONSE_ENTER = PACKET_FRAME_BYTES + 8;
constexpr int32_t RESPONSE_ROW_CHECKSUM = PACKET_FRAME_BYTES + 1;

// Data follows the start byte, the command or status byte and the two length bytes, in requests
// and responses alike.
constexpr int32_t DATA_OFFSET = 4;

// Writes the four bytes before the data. n counts the data bytes alone, not the frame, and goes
// out low byte first: 0x0123 becomes 0x23, 0x01.
void PutHeader(uint8_t *request, uint8_t command, uint16_t n) {
    request[0] = PACKET_START_BYTE;
    request[1] = command;
    request[2] = static_cast<uint8_t>(n & 0xFFu);
    request[3] = static_cast<uint8_t>(n >> 8);
}

// Closes a request whose header and n data bytes are in place.
int32_t Finish(uint8_t *request, uint16_t n, int32_t response, int32_t *requestLength,
               int32_t *responseLength) {
    // The checksum covers everything from the start byte to the last data byte, and body is also
    // the index where it is stored. With n = 3, body is 7: the checksum takes bytes 7 and 8, the
    // end byte is byte 9, and the request is 10 bytes long.
    const uint32_t body = static_cast<uint32_t>(DATA_OFFSET) + n;
    // Computed last, because a later change to the header or data would no longer match it. The
    // kind of checksum is whatever SelectChecksum set before this call, so the type must be chosen
    // before a request is built.
    const uint16_t checksum = PacketChecksum(request, body);
    request[body] = static_cast<uint8_t>(checksum & 0xFFu);
    request[body + 1] = static_cast<uint8_t>(checksum >> 8);
    request[body + 2] = PACKET_END_BYTE;
    *requestLength = static_cast<int32_t>(n) + PACKET_FRAME_BYTES;
    *responseLength = response;
    // Nothing in a builder can fail, so this is the result of each of them. Buffer size and data
    // length are the caller's responsibility.
    return RESULT_OK;
}

// A request without data is the bare frame of 7 bytes; the checksum then covers only the four
// header bytes.
int32_t BuildNoData(uint8_t command, int32_t response, uint8_t *request, int32_t *requestLength,
                    int32_t *responseLength) {
    PutHeader(request, command, 0);
    return Finish(request, 0, response, requestLength, responseLength);
}

// The single data byte is an array id, an application number or the exit command's byte, depending
// on the command. The request is 8 bytes long.
int32_t BuildOneByte(uint8_t command, uint8_t value, int32_t response, uint8_t *request,
                     int32_t *requestLength, int32_t *responseLength) {
    PutHeader(request, command, 1);
    request[DATA_OFFSET] = value;
    return Finish(request, 1, response, requestLength, responseLength);
}

// Row commands name their target with three bytes: the array id, then the row number low byte
// first. Row 0x0102 is sent as 0x02, 0x01, the reverse of the byte order in the text image lines.
int32_t BuildRowAddress(uint8_t command, uint8_t arrayId, uint16_t rowNumber, int32_t response,
                        uint8_t *request, int32_t *requestLength, int32_t *responseLength) {
    PutHeader(request, command, 3);
    request[DATA_OFFSET] = arrayId;
    request[DATA_OFFSET + 1] = static_cast<uint8_t>(rowNumber & 0xFFu);
    request[DATA_OFFSET + 2] = static_cast<uint8_t>(rowNumber >> 8);
    return Finish(request, 3, response, requestLength, responseLength);
}

// Joins two bytes sent low byte first: 0x34, 0x12 gives 0x1234. The bytes may lie at any
// alignment, since they are read one at a time.
uint16_t Le16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] | (static_cast<uint16_t>(bytes[1]) << 8));
}

} // namespace

int32_t BuildAppChecksumRequest(uint8_t *request, int32_t *requestLength, int32_t *responseLength) {
    return BuildNoData(BLCMD_APP_CHECKSUM, RESPONSE_APP_CHECKSUM, request, requestLength,
                       responseLength);
}

int32_t BuildRowRangeRequest(uint8_t arrayId, uint8_t *request, int32_t *requestLength,
                             int32_t *responseLength) {
    return BuildOneByte(BLCMD_ROW_RANGE, arrayId, RESPONSE_ROW_RANGE, request, requestLength,
                        responseLength);
}

int32_t BuildAppStatusRequest(uint8_t application, uint8_t *request, int32_t *requestLength,
                              int32_t *responseLength) {
    return BuildOneByte(BLCMD_APP_STATUS, application, RESPONSE_APP_STATUS, request, requestLength,
                        responseLength);
}

int32_t BuildRowEraseRequest(uint8_t arrayId, uint16_t rowNumber, uint8_t *request,
                             int32_t *requestLength, int32_t *responseLength) {
    return BuildRowAddress(BLCMD_ROW_ERASE, arrayId, rowNumber, RESPONSE_EMPTY, request,
                           requestLength, responseLength);
}

int32_t BuildBareRequest(uint8_t *request, int32_t *requestLength, int32_t *responseLength) {
    return BuildNoData(BLCMD_BARE, RESPONSE_EMPTY, request, requestLength, responseLength);
}

int32_t BuildActiveAppRequest(uint8_t application, uint8_t *request, int32_t *requestLength,
                              int32_t *responseLength) {
    return BuildOneByte(BLCMD_ACTIVE_APP, application, RESPONSE_EMPTY, request, requestLength,
                        responseLength);
}

// Carries part of a row without saying which row; the address comes with the row write that
// follows. The request buffer must hold count + 7 bytes, which FlashRow ensures by deriving count
// from the link's packet limit.
int32_t BuildDataChunkRequest(const uint8_t *data, uint16_t count, uint8_t *request,
                              int32_t *requestLength, int32_t *responseLength) {
    PutHeader(request, BLCMD_DATA_CHUNK, count);
    for (uint32_t i = 0; i < count; ++i)
        request[DATA_OFFSET + i] = data[i];
    return Finish(request, count, RESPONSE_EMPTY, requestLength, responseLength);
}

int32_t BuildEnterRequest(uint8_t *request, int32_t *requestLength, int32_t *responseLength) {
    return BuildNoData(BLCMD_ENTER, RESPONSE_ENTER, request, requestLength, responseLength);
}

// Sends the last part of a row together with its address. The three address bytes count as data,
// so n is count + 3 and the whole request is count + 10 bytes: 56 row bytes make a request of 66.
int32_t BuildRowWriteRequest(uint8_t arrayId, uint16_t rowNumber, const uint8_t *data,
                             uint16_t count, uint8_t *request, int32_t *requestLength,
                             int32_t *responseLength) {
    // The length field is 16 bits; the operations never build a row-write
    // of more than MAX_LINK_PACKET_SIZE bytes.
    const uint16_t n = static_cast<uint16_t>(count + 3u);
    PutHeader(request, BLCMD_ROW_WRITE, n);
    request[DATA_OFFSET] = arrayId;
    request[DATA_OFFSET + 1] = static_cast<uint8_t>(rowNumber & 0xFFu);
    request[DATA_OFFSET + 2] = static_cast<uint8_t>(rowNumber >> 8);
    // Row bytes start after the array id and the two row number bytes, at index 7 of the request.
    for (uint32_t i = 0; i < count; ++i)
        request[DATA_OFFSET + 3 + i] = data[i];
    return Finish(request, n, RESPONSE_EMPTY, requestLength, responseLength);
}

int32_t BuildRowChecksumRequest(uint8_t arrayId, uint16_t rowNumber, uint8_t *request,
                                int32_t *requestLength, int32_t *responseLength) {
    return BuildRowAddress(BLCMD_ROW_CHECKSUM, arrayId, rowNumber, RESPONSE_ROW_CHECKSUM, request,
                           requestLength, responseLength);
}

int32_t BuildExitRequest(uint8_t dataByte, uint8_t *request, int32_t *requestLength,
                         int32_t *responseLength) {
    // The bootloader does not answer the exit command; the length is
    // reported for uniformity and never read.
    return BuildOneByte(BLCMD_EXIT, dataByte, RESPONSE_EMPTY, request, requestLength,
                        responseLength);
}

// Used for commands whose answer is only a status. The expected data length works out as 0, so
// received must be exactly 7.
int32_t ParseEmptyResponse(const uint8_t *response, int32_t received, uint8_t *status) {
    return CheckResponseFrame(response, received, RESPONSE_EMPTY - PACKET_FRAME_BYTES, status);
}

// The outcome of the check is a data byte, separate from the status byte: RESULT_OK here means
// only that the answer was well formed, and the caller still has to look at verdict.
int32_t ParseAppChecksumResponse(const uint8_t *response, int32_t received, uint8_t *verdict,
                                 uint8_t *status) {
    const int32_t r =
        CheckResponseFrame(response, received, RESPONSE_APP_CHECKSUM - PACKET_FRAME_BYTES, status);
    if (r != RESULT_OK)
        return r;
    *verdict = response[DATA_OFFSET];
    return RESULT_OK;
}

// The first row is in data bytes 0 and 1 and the last row in bytes 2 and 3. Both outputs stay
// untouched on failure, so a caller must test the result before using them.
int32_t ParseRowRangeResponse(const uint8_t *response, int32_t received, uint16_t *firstRow,
                              uint16_t *lastRow, uint8_t *status) {
    const int32_t r =
        CheckResponseFrame(response, received, RESPONSE_ROW_RANGE - PACKET_FRAME_BYTES, status);
    if (r != RESULT_OK)
        return r;
    *firstRow = Le16(response + DATA_OFFSET);
    *lastRow = Le16(response + DATA_OFFSET + 2);
    return RESULT_OK;
}

int32_t ParseAppStatusResponse(const uint8_t *response, int32_t received, uint8_t *firstStatus,
                               uint8_t *secondStatus, uint8_t *status) {
    const int32_t r =
        CheckResponseFrame(response, received, RESPONSE_APP_STATUS - PACKET_FRAME_BYTES, status);
    if (r != RESULT_OK)
        return r;
    *firstStatus = response[DATA_OFFSET];
    *secondStatus = response[DATA_OFFSET + 1];
    return RESULT_OK;
}

// Takes the device's identity from the answer to the enter command. The id arrives low byte first,
// while ParseHeaderLine reads the image's id high byte first; both end up as plain integers that
// StartBootload can compare.
int32_t ParseEnterResponse(const uint8_t *response, int32_t received, uint32_t *siliconId,
                           uint8_t *siliconRevision, uint32_t *bootloaderVersion, uint8_t *status) {
    const int32_t r =
        CheckResponseFrame(response, received, RESPONSE_ENTER - PACKET_FRAME_BYTES, status);
    if (r != RESULT_OK)
        return r;
    // Bytes 0 to 3 are the id, byte 4 the revision and bytes 5 to 7 the version. Byte 7 lands in
    // bits 16 to 23 of the version, where StartBootload looks for the major number, and the top
    // eight bits stay zero.
    const uint8_t *data = response + DATA_OFFSET;
    *siliconId = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                 (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    *siliconRevision = data[4];
    *bootloaderVersion = static_cast<uint32_t>(data[5]) | (static_cast<uint32_t>(data[6]) << 8) |
                         (static_cast<uint32_t>(data[7]) << 16);
    return RESULT_OK;
}

int32_t ParseRowChecksumResponse(const uint8_t *response, int32_t received, uint8_t *rowChecksum,
                                 uint8_t *status) {
    const int32_t r =
        CheckResponseFrame(response, received, RESPONSE_ROW_CHECKSUM - PACKET_FRAME_BYTES, status);
    if (r != RESULT_OK)
        return r;
    *rowChecksum = response[DATA_OFFSET];
    return RESULT_OK;
}
