// sarno: the one path from a request record to the PECI driver, and the
// Assured Write frame check sequence.
#include "peci_driver.h"

#include "morrit.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {

int32_t peci_transfer(peci_request *request) {
    if (request == nullptr)
        return -1;

    char path[16] = {};
    snprintf(path, sizeof path, "%s%d", PECI_DEVICE_PREFIX, static_cast<int>(request->dev_index));

    int32_t verdict = -1;
    int fd = open(path, O_RDWR);
    if (fd >= 0) {
        verdict = ioctl(fd, PECI_IOC_XFER, request) == -1 ? -1 : 0;
        close(fd);
    }
    // The driver may report a failed transfer only through the status byte.
    if ((request->status & PECI_STATUS_FAILED) != 0)
        return -1;
    return verdict;
}

int32_t peci_calc_awfcs(const peci_request *request) {
    if (request == nullptr || request->write_len < 1 || request->write_len > PECI_DATA_MAX)
        return 0;
    // client_addr, write_len, read_len, then every write byte before the FCS.
    uint8_t sequence[PECI_DATA_MAX + 2] = {};
    sequence[0] = request->client_addr;
    sequence[1] = request->write_len;
    sequence[2] = request->read_len;
    int32_t covered = request->write_len - 1;
    memcpy(&sequence[3], request->write_data, static_cast<size_t>(covered));
    return CalculateCRC8(sequence, covered + 3);
}

SARNO_API void peci_cmd_enable_awfcs(peci_request *request) {
    if (request != nullptr)
        request->awfcs_enable = 1;
}

} // extern "C"
