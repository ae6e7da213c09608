// morrit: CRC-8 for PECI frame check sequences.
#include "morrit.h"

namespace {

// Polynomial 0x07 (x^8 + x^2 + x + 1), MSB first; built at compile time so
// the library has no initialisation and no writable state.
struct Crc8Table {
    uint8_t entry[256];
};

constexpr Crc8Table MakeTable() {
    Crc8Table table{};
    for (int value = 0; value < 256; ++value) {
        uint8_t crc = static_cast<uint8_t>(value);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
        table.entry[value] = crc;
    }
    return table;
}

constexpr Crc8Table kTable = MakeTable();

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t CalculateCRC8(const uint8_t *data,
                                                                        int32_t length) {
    if (data == nullptr || length < 1)
        return 0;
    uint8_t crc = 0;
    for (int32_t i = 0; i < length; ++i)
        crc = kTable.entry[crc ^ data[i]];
    return crc;
}
