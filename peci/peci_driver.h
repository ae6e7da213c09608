// sarno internals: our copy of the PECI driver's interface, and the two
// operations every command shares.
#pragma once

#include <sarno/peci.h>

// _IOR('p', 0, 4): the driver reads and writes the 75-byte record in place.
constexpr unsigned long PECI_IOC_XFER = 0x80047000UL;
// Followed by the device number in decimal.
constexpr const char PECI_DEVICE_PREFIX[] = "/dev/peci";
// write_data and read_data hold at most this many bytes.
constexpr int PECI_DATA_MAX = 32;
constexpr uint8_t PECI_STATUS_FAILED = 0x80;

extern "C" {

// Opens the request's node, issues the one ioctl, closes the node. 0, or -1
// when the node cannot be opened, the ioctl fails or the driver sets bit 7 of
// status; the driver's answer stands in the record.
int32_t peci_transfer(peci_request *request);

// CRC-8 over client_addr, write_len, read_len and every write byte but the
// last; the write commands store it with bit 7 inverted as that last byte.
int32_t peci_calc_awfcs(const peci_request *request);
}
