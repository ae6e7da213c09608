// The only code of tolvane that touches the I2C bus: the four callbacks of
// the process's BootloaderLink, over the platform's halvet library.
#include "flasher.h"

#include "bootloader.h"
#include "halvet.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

char BusName[BUS_NAME_SIZE] = "/dev/i2c#";
uint8_t SlaveAddress = 0;

namespace {

constexpr uint8_t WAKE_UP_REQUEST[2] = {0x01, 0x01};
// The application needs a second to hand over to its bootloader, and the
// bootloader 25 ms after every packet before it can answer or take the next.
constexpr useconds_t WAKE_UP_PAUSE_US = 1000000;
constexpr useconds_t PACKET_PAUSE_US = 25000;
// halvet's distinguished result: the bus cannot be used at all.
constexpr int32_t HALVET_BUS_UNUSABLE = -2;

// Reports a failed bus call, after the caller's own line where it has one.
// errno is taken before anything is printed, so the errno and perror lines
// name the failure of the bus call, not of printf.
void ReportBusFailure(const char *callerLine, int32_t result, const char *verb,
                      const char *perrorText) {
    int savedErrno = errno;
    if (callerLine != nullptr)
        printf("%s\n", callerLine);
    if (result == HALVET_BUS_UNUSABLE) {
        printf("Health monitoring is suspended\n");
        return;
    }
    printf("FAILED %s: %d\n", verb, result);
    printf("errno is %d\n", savedErrno);
    // The system error line goes to stderr; keep it after the lines above.
    fflush(stdout);
    errno = savedErrno;
    perror(perrorText);
}

} // namespace

int32_t OpenConnection(void) {
    int32_t result = i2c_master_write(BusName, static_cast<uint8_t>(SlaveAddress >> 1),
                                      WAKE_UP_REQUEST, sizeof WAKE_UP_REQUEST);
    if (result < 0) {
        ReportBusFailure("in OpenConnection():", result, "Write", "Failure on single write");
        return RESULT_LINK_FAILURE;
    }
    usleep(WAKE_UP_PAUSE_US);
    return 0;
}

int32_t EndConnection(void) {
    return 0;
}

int32_t WriteData(uint8_t *bytes, int32_t count) {
    int32_t result = i2c_master_write(BusName, BootloaderAddress, bytes, count);
    if (result < 0) {
        ReportBusFailure("in WriteData():", result, "Write", "Failure on single write");
        return RESULT_LINK_FAILURE;
    }
    usleep(PACKET_PAUSE_US);
    return 0;
}

int32_t ReadResponse(uint8_t *buffer, int32_t count) {
    int32_t result = i2c_master_read(BusName, BootloaderAddress, buffer, count);
    if (result < 0) {
        ReportBusFailure(nullptr, result, "Read", "Failure on single read");
        return RESULT_LINK_FAILURE;
    }
    return 0;
}
