// The only code of tolvane that touches the I2C bus: the four callbacks of
// the process's BootloaderLink, over the platform's halvet library.
#include "flasher.h"

#include "bootloader.h"
#include "halvet.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

char BusName[BUS_NAME_SIZE] = "/dev/i2c#";
uint8_t SlaveAddress = 0;

namespace {

// The opening of the update under way. The link's callbacks take no
// arguments (the bootload layer calls them so), so this is how the one
// OpenConnection of an update learns what the update asks of it.
LinkOpening *updateOpening = nullptr;

void Report(void (*event)(void *), void *context) {
    if (event != nullptr)
        event(context);
}

constexpr uint8_t WAKE_UP_REQUEST[2] = {0x01, 0x01};
// The application needs a second to hand over to its bootloader, and the
// bootloader 25 ms after every packet before it can answer or take the next.
constexpr useconds_t WAKE_UP_PAUSE_US = 1000000;
constexpr useconds_t PACKET_PAUSE_US = 25000;

// Reports a failed bus call, after the caller's own line where it has one.
// errno is taken before anything is printed, so the errno and perror lines
// name the failure of the bus call, not of printf.
void ReportBusFailure(const char *callerLine, int32_t result, const char *verb,
                      const char *perrorText) {
    int savedErrno = errno;
    FILE *console = Console();
    if (callerLine != nullptr)
        fprintf(console, "%s\n", callerLine);
    if (result == HALVET_BUS_UNUSABLE) {
        fprintf(console, "Health monitoring is suspended\n");
        return;
    }
    fprintf(console, "FAILED %s: %d\n", verb, result);
    fprintf(console, "errno is %d\n", savedErrno);
    // The system error line goes to stderr; keep it after the lines above.
    fflush(console);
    errno = savedErrno;
    perror(perrorText);
}

// No device acknowledged the address: how i2c adapters report a missing
// acknowledgement, as opposed to a bus that cannot be used at all.
bool NoDeviceAnswered(int32_t result, int error) {
    return result == -1 && (error == ENXIO || error == EREMOTEIO);
}

} // namespace

void SetBusName(const char *bus) {
    memset(BusName, 0, sizeof BusName);
    snprintf(BusName, sizeof BusName, "%s", bus);
}

void UseLinkOpening(LinkOpening *opening) {
    updateOpening = opening;
}

// Wakes the backplane, or, where the update's opening says the probe found
// it waiting, only says so: what the resume list holds around the wake-up
// is the entry's, told through the events.
int32_t OpenConnection(void) {
    uint8_t address = static_cast<uint8_t>(SlaveAddress >> 1);
    LinkOpening plain = {};
    LinkOpening *opening = updateOpening != nullptr ? updateOpening : &plain;
    opening->Opened = false;
    const UpdateEvents &events = opening->Events;
    // The probe heard this backplane's bootloader: it listens already, and a
    // wake-up would only reach whatever application answers at the address.
    if (opening->Mode != OPEN_WAKE) {
        fprintf(stderr,
                opening->Mode == OPEN_RECOVER
                    ? "tolvane: backplane %02x on %s is waiting in its bootloader without a "
                      "record; recovering it\n"
                    : "tolvane: backplane %02x on %s is waiting in its bootloader from an "
                      "unfinished update; resuming it\n",
                AddressAsWritten(address), BusName);
        opening->Opened = true;
        Report(events.BootloadOpened, events.Context);
        return 0;
    }
    Report(events.WakingUp, events.Context);
    int32_t result = i2c_master_write(BusName, address, WAKE_UP_REQUEST, sizeof WAKE_UP_REQUEST);
    if (result < 0) {
        int error = errno;
        Report(events.WakeUpFailed, events.Context);
        errno = error;
        ReportBusFailure("in OpenConnection():", result, "Write", "Failure on single write");
        return RESULT_LINK_FAILURE;
    }
    opening->Opened = true;
    usleep(WAKE_UP_PAUSE_US);
    Report(events.BootloadOpened, events.Context);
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

namespace {

// Data bytes of the enter command's answer.
constexpr int32_t ENTER_ANSWER_DATA = PROBE_ANSWER_SIZE - PACKET_FRAME_BYTES;

// The probe speaks before the run's bootload has chosen a checksum, and in
// the one every update of this program speaks: the summation.
void SelectProbeChecksum(void) {
    SelectChecksum(CHECKSUM_SUM);
}

// A bootloader answers the enter request with its 8 data bytes, or with
// none and a non-zero status, whatever that status is. The checksum is what
// tells a bootloader's answer from another device's, or from two answering
// at once (their bytes ANDed on the bus).
bool BootloaderAnswer(const uint8_t *answer) {
    bool refusal = answer[1] != 0 && answer[2] == 0 && answer[3] == 0;
    return CheckPacketFrame(answer, refusal ? 0 : ENTER_ANSWER_DATA, true) == RESULT_OK;
}

} // namespace

void ProbeBootloaders(BusProbe *probe) {
    memset(probe, 0, sizeof *probe);
    SelectProbeChecksum();
    uint8_t request[PACKET_FRAME_BYTES];
    int32_t requestLength = 0, responseLength = 0;
    BuildEnterRequest(request, &requestLength, &responseLength);
    int32_t result = i2c_master_write(BusName, BootloaderAddress, request, requestLength);
    if (result < 0) {
        probe->Result = result;
        probe->Errno = errno;
        probe->Step = "write";
        probe->Outcome = NoDeviceAnswered(result, probe->Errno) ? PROBE_SILENT : PROBE_BUS_FAILURE;
        return;
    }
    usleep(PACKET_PAUSE_US);
    result = i2c_master_read(BusName, BootloaderAddress, probe->Answer, PROBE_ANSWER_SIZE);
    if (result < 0) {
        probe->Result = result;
        probe->Errno = errno;
        probe->Step = "read";
        probe->Outcome = PROBE_BUS_FAILURE;
        return;
    }
    probe->Outcome = BootloaderAnswer(probe->Answer) ? PROBE_BOOTLOADER : PROBE_FOREIGN;
}

int32_t ApplicationAnswers(uint8_t address) {
    uint8_t byte = 0;
    int32_t result = i2c_master_read(BusName, address, &byte, 1);
    if (result >= 0)
        return APP_ANSWERS;
    return NoDeviceAnswered(result, errno) ? APP_SILENT : APP_BUS_FAILURE;
}

void EndProbedBootload(void) {
    int error = errno;
    SelectProbeChecksum();
    uint8_t request[PACKET_FRAME_BYTES + 1];
    int32_t requestLength = 0, responseLength = 0;
    BuildExitRequest(0, request, &requestLength, &responseLength);
    i2c_master_write(BusName, BootloaderAddress, request, requestLength);
    errno = error;
}

namespace {

// After the exit request an application that is whole takes over within a
// few hundred milliseconds: ten reads, 100 ms apart, wait for it at most
// 0.9 s in all.
constexpr int32_t APPLICATION_CHECK_READS = 10;
constexpr useconds_t APPLICATION_CHECK_PAUSE_US = 100000;

} // namespace

int32_t AskApplicationAfterExit(uint8_t address) {
    int32_t answer = APP_SILENT;
    for (int32_t i = 0; i < APPLICATION_CHECK_READS; ++i) {
        if (i > 0)
            usleep(APPLICATION_CHECK_PAUSE_US);
        answer = ApplicationAnswers(address);
        if (answer != APP_SILENT)
            break;
    }
    return answer;
}
