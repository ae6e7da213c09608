// Bootload operations: one exchange per command over the link in use.
#include "bootloader.h"

BootloaderLink ProcessLink = {};
// Set by StartBootload and cleared by EndBootload. Each exchange in between goes through it, so a
// command issued outside a bootload ends in RESULT_LINK_FAILURE.
BootloaderLink *ActiveLink = nullptr;
// One entry per array id, with the first row in the upper 16 bits and the last row in the lower.
// Zero means the device has not been asked yet.
uint32_t RowRangeCache[MAX_ARRAY_ID + 1] = {};

namespace {

// A link without one of its callbacks cannot carry an exchange; it counts as
// no link at all, so a zeroed ProcessLink is refused instead of called.
bool LinkUsable(const BootloaderLink *link) {
    return link != nullptr && link->OpenConnection != nullptr && link->EndConnection != nullptr &&
           link->ReadResponse != nullptr && link->WriteData != nullptr;
}

// Beyond these bounds FlashRow's chunk size wraps or a request outgrows the
// 512-byte buffer.
bool PacketSizeUsable(uint32_t maxPacketSize) {
    return maxPacketSize >= MIN_LINK_PACKET_SIZE && maxPacketSize <= MAX_LINK_PACKET_SIZE;
}

// Keeps the callback's own code and adds the link failure bits, so a caller can tell a link error
// from the bootloader's answer. Zero passes as success.
int32_t LinkResult(int32_t r) {
    return r == 0 ? RESULT_OK : (r | RESULT_LINK_FAILURE);
}

// One command exchange: the request as the builder made it, the response as
// read, and the response's status byte.
struct Exchange {
    // Neither buffer is initialised; only the bytes that a builder or a read has filled mean
    // anything.
    uint8_t request[PACKET_BUFFER_SIZE];
    uint8_t response[PACKET_BUFFER_SIZE];
    int32_t requestLength = 0;
    int32_t responseLength = 0;
    uint8_t status = 0;
};

int32_t Transfer(Exchange *x) {
    return TransferPacket(x->request, x->requestLength, x->response, x->responseLength);
}

} // namespace

// Writes the request, then reads the answer; a failed write skips the read, as there would be
// nothing to wait for. The number of bytes to read comes from the builder, and the content is left
// to the parsers.
int32_t TransferPacket(uint8_t *request, int32_t requestLength, uint8_t *response,
                       int32_t responseLength) {
    if (!LinkUsable(ActiveLink))
        return RESULT_LINK_FAILURE;
    int32_t r = ActiveLink->WriteData(request, requestLength);
    if (r != 0)
        return LinkResult(r);
    r = ActiveLink->ReadResponse(response, responseLength);
    return LinkResult(r);
}

// Opens the link, sends the enter command and accepts the device only if id, revision and major
// version fit. A version of 0x010203 has major 1 and passes, while 0x020000 is refused. The caller
// must call EndBootload whatever the result.
int32_t StartBootload(BootloaderLink *link, uint32_t siliconId, uint8_t siliconRevision,
                      uint32_t *version, EnterReport *report) {
    // Row ranges belong to the device of the previous bootload; a kept entry could let a wrong row
    // through on this one.
    for (uint32_t &entry : RowRangeCache)
        entry = 0;
    if (report != nullptr)
        *report = EnterReport{};
    // Taken before anything can fail, so the caller's EndBootload ends every
    // attempt.
    ActiveLink = link;
    if (!LinkUsable(link) || !PacketSizeUsable(link->MaxPacketSize))
        return RESULT_LINK_FAILURE;

    int32_t r = link->OpenConnection();
    if (r != 0)
        return LinkResult(r);

    Exchange x;
    BuildEnterRequest(x.request, &x.requestLength, &x.responseLength);
    r = Transfer(&x);
    if (r != RESULT_OK)
        return r;
    uint32_t reportedId = 0;
    uint8_t reportedRevision = 0;
    r = ParseEnterResponse(x.response, x.responseLength, &reportedId, &reportedRevision, version,
                           &x.status);
    if (r != RESULT_OK)
        return r;
    // Filled before the identity checks, so a caller refused with RESULT_WRONG_DEVICE or
    // RESULT_WRONG_VERSION can still see what answered.
    if (report != nullptr)
        *report = EnterReport{true, reportedId, reportedRevision, *version};
    if (reportedId != siliconId || reportedRevision != siliconRevision)
        return RESULT_WRONG_DEVICE;
    // Only the major byte decides compatibility.
    if (((*version >> 16) & 0xFFu) != 1)
        return RESULT_WRONG_VERSION;
    return RESULT_OK;
}

// Sends exit without reading an answer, then closes the connection. The active link is cleared on
// every path, so a second call returns RESULT_LINK_FAILURE and sends nothing.
int32_t EndBootload(void) {
    BootloaderLink *link = ActiveLink;
    if (!LinkUsable(link)) {
        ActiveLink = nullptr;
        return RESULT_LINK_FAILURE;
    }
    Exchange x;
    BuildExitRequest(0, x.request, &x.requestLength, &x.responseLength);
    // The bootloader leaves at once and sends no answer to the exit command.
    int32_t result = LinkResult(link->WriteData(x.request, x.requestLength));
    if (result == RESULT_OK)
        result = LinkResult(link->EndConnection());
    ActiveLink = nullptr;
    return result;
}

// Guards the row operations. The device is asked for an array's range on first use, and later rows
// of that array are checked from the cache without another exchange.
int32_t CheckRowRange(uint8_t arrayId, uint16_t rowNumber) {
    if (!LinkUsable(ActiveLink))
        return RESULT_LINK_FAILURE;
    // Must come before the lookup, as arrayId indexes the cache.
    if (arrayId > MAX_ARRAY_ID)
        return RESULT_BAD_ARRAY;

    uint32_t entry = RowRangeCache[arrayId];
    if (entry == 0) {
        Exchange x;
        uint16_t firstRow = 0;
        uint16_t lastRow = 0;
        BuildRowRangeRequest(arrayId, x.request, &x.requestLength, &x.responseLength);
        int32_t r = Transfer(&x);
        if (r == RESULT_OK)
            r = ParseRowRangeResponse(x.response, x.responseLength, &firstRow, &lastRow, &x.status);
        if (r != RESULT_OK)
            return r;
        // Rows 0x0010 to 0x01FF are stored as 0x001001FF. Both ends are valid rows, so 0x01FF
        // passes and 0x0200 gives RESULT_BAD_ROW. A failed exchange stores nothing, and the next
        // call asks again.
        entry = (static_cast<uint32_t>(firstRow) << 16) | lastRow;
        RowRangeCache[arrayId] = entry;
    }
    if (rowNumber < (entry >> 16) || rowNumber > (entry & 0xFFFFu))
        return RESULT_BAD_ROW;
    return RESULT_OK;
}

// Splits a row over as many packets as the link needs. If a packet has room for 100 bytes after
// the overhead, a 256-byte row goes out as two chunks of 100, and the row write carries the last
// 56 with the address.
int32_t FlashRow(uint8_t arrayId, uint16_t rowNumber, const uint8_t *data, uint16_t size) {
    int32_t r = CheckRowRange(arrayId, rowNumber);
    if (r != RESULT_OK)
        return r;

    Exchange x;
    uint32_t offset = 0;
    for (;;) {
        // The link's limit is read afresh for every packet, and a limit that
        // would wrap the chunk size or overrun the buffer is refused.
        const BootloaderLink *link = ActiveLink;
        if (!LinkUsable(link) || !PacketSizeUsable(link->MaxPacketSize))
            return RESULT_LINK_FAILURE;
        const uint32_t maxPacketSize = link->MaxPacketSize;
        // A chunk is sent only while more than one chunk's worth remains, so offset stays below
        // size and the subtraction cannot wrap. A row that fits at once skips the chunks.
        if (size - offset + CHUNK_OVERHEAD <= maxPacketSize)
            break;
        const uint16_t chunk = static_cast<uint16_t>(maxPacketSize - CHUNK_OVERHEAD);
        BuildDataChunkRequest(data + offset, chunk, x.request, &x.requestLength, &x.responseLength);
        r = Transfer(&x);
        // Each chunk must be acknowledged before the next is sent; the first refusal abandons the
        // row before its row write.
        if (r == RESULT_OK)
            r = ParseEmptyResponse(x.response, x.responseLength, &x.status);
        offset += chunk;
        if (r != RESULT_OK)
            return r;
    }
    BuildRowWriteRequest(arrayId, rowNumber, data + offset, static_cast<uint16_t>(size - offset),
                         x.request, &x.requestLength, &x.responseLength);
    r = Transfer(&x);
    if (r != RESULT_OK)
        return r;
    return ParseEmptyResponse(x.response, x.responseLength, &x.status);
}

int32_t EraseFlashRow(uint8_t arrayId, uint16_t rowNumber) {
    int32_t r = CheckRowRange(arrayId, rowNumber);
    if (r != RESULT_OK)
        return r;
    Exchange x;
    BuildRowEraseRequest(arrayId, rowNumber, x.request, &x.requestLength, &x.responseLength);
    r = Transfer(&x);
    if (r != RESULT_OK)
        return r;
    return ParseEmptyResponse(x.response, x.responseLength, &x.status);
}

// Asks the device for the checksum of the row it holds. The expected value must already include
// the array id, row number and size, as ExpectedRowChecksum computes it.
int32_t CompareRowChecksum(uint8_t arrayId, uint16_t rowNumber, uint8_t expectedChecksum) {
    int32_t r = CheckRowRange(arrayId, rowNumber);
    if (r != RESULT_OK)
        return r;
    Exchange x;
    uint8_t reported = 0;
    BuildRowChecksumRequest(arrayId, rowNumber, x.request, &x.requestLength, &x.responseLength);
    r = Transfer(&x);
    if (r == RESULT_OK)
        r = ParseRowChecksumResponse(x.response, x.responseLength, &reported, &x.status);
    if (r != RESULT_OK)
        return r;
    // A mismatch has a result of its own, distinct from a failed exchange or a status from the
    // bootloader.
    return reported == expectedChecksum ? RESULT_OK : RESULT_CHECKSUM_MISMATCH;
}

int32_t VerifyAppChecksum(void) {
    Exchange x;
    uint8_t verdict = 0;
    BuildAppChecksumRequest(x.request, &x.requestLength, &x.responseLength);
    int32_t r = Transfer(&x);
    if (r == RESULT_OK)
        r = ParseAppChecksumResponse(x.response, x.responseLength, &verdict, &x.status);
    if (r != RESULT_OK)
        return r;
    // Zero is the bootloader's word for a failed check; any other value counts as success.
    return verdict == 0 ? RESULT_CHECKSUM_MISMATCH : RESULT_OK;
}

// No row is involved, so there is no range check; without an active link, Transfer itself fails.
// The two outputs are written only on success.
int32_t GetAppStatus(uint8_t application, uint8_t *firstStatus, uint8_t *secondStatus) {
    Exchange x;
    BuildAppStatusRequest(application, x.request, &x.requestLength, &x.responseLength);
    const int32_t r = Transfer(&x);
    if (r != RESULT_OK)
        return r;
    return ParseAppStatusResponse(x.response, x.responseLength, firstStatus, secondStatus,
                                  &x.status);
}

int32_t SetActiveApp(uint8_t application) {
    Exchange x;
    BuildActiveAppRequest(application, x.request, &x.requestLength, &x.responseLength);
    const int32_t r = Transfer(&x);
    if (r != RESULT_OK)
        return r;
    return ParseEmptyResponse(x.response, x.responseLength, &x.status);
}
