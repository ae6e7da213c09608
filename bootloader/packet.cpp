// Packet frame and the two request checksums.
#include "bootloader.h"

int32_t ChecksumType = CHECKSUM_SUM;

namespace {

// CRC-16/X-25 (reflected polynomial 0x8408), one table entry per byte value:
// the bitwise loop costs eight shifts per byte on the controller's CPU.
struct CrcTable {
    uint16_t entry[256];
};

constexpr CrcTable MakeCrcTable() {
    CrcTable table{};
    for (uint32_t value = 0; value < 256; ++value) {
        uint16_t w = static_cast<uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit)
            w = (w & 1u) ? static_cast<uint16_t>((w >> 1) ^ 0x8408u)
                         : static_cast<uint16_t>(w >> 1);
        table.entry[value] = w;
    }
    return table;
}

constexpr CrcTable kCrcTable = MakeCrcTable();

uint16_t SumChecksum(const uint8_t *bytes, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<uint16_t>(0x10000u - (sum & 0xFFFFu));
}

uint16_t CrcChecksum(const uint8_t *bytes, uint32_t count) {
    uint16_t w = 0xFFFF;
    for (uint32_t i = 0; i < count; ++i)
        w = static_cast<uint16_t>((w >> 8) ^ kCrcTable.entry[(w ^ bytes[i]) & 0xFFu]);
    const uint16_t x = static_cast<uint16_t>(w ^ 0xFFFFu);
    // The bootloader expects the X-25 value high byte first on the wire.
    return static_cast<uint16_t>(((x & 0xFFu) << 8) | (x >> 8));
}

} // namespace

void SelectChecksum(int32_t type) {
    ChecksumType = type;
}

uint16_t PacketChecksum(const uint8_t *bytes, uint32_t count) {
    if (ChecksumType == CHECKSUM_CRC16)
        return CrcChecksum(bytes, count);
    return SumChecksum(bytes, count);
}

int32_t CheckPacketFrame(const uint8_t *packet, int32_t n, bool checksum) {
    if (packet[0] != PACKET_START_BYTE)
        return RESULT_BAD_DATA;
    if (static_cast<int32_t>(packet[2]) != n)
        return RESULT_BAD_DATA;
    if (packet[3] != 0)
        return RESULT_BAD_DATA;
    if (checksum) {
        const uint16_t stated = static_cast<uint16_t>(packet[4 + n] | packet[5 + n] << 8);
        if (stated != PacketChecksum(packet, static_cast<uint32_t>(4 + n)))
            return RESULT_BAD_DATA;
    }
    if (packet[6 + n] != PACKET_END_BYTE)
        return RESULT_BAD_DATA;
    return RESULT_OK;
}

int32_t CheckResponseFrame(const uint8_t *response, int32_t received, int32_t n, uint8_t *status) {
    // A negative n cannot describe a response; reading its frame would leave
    // the buffer.
    if (n < 0 || static_cast<int64_t>(received) != static_cast<int64_t>(n) + PACKET_FRAME_BYTES)
        return RESULT_BAD_LENGTH;
    // The bootloader's own status wins over whatever else the frame holds.
    if (response[1] != 0) {
        *status = response[1];
        return RESULT_DEVICE_STATUS + response[1];
    }
    const int32_t r = CheckPacketFrame(response, n, false);
    if (r != RESULT_OK)
        return r;
    *status = response[1];
    return RESULT_OK;
}
