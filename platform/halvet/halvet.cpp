// halvet over Linux i2c-dev: one I2C_RDWR message per call.
#include "halvet.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Both exported calls run through one routine that turns the bus name into a device node, checks
// the arguments, opens the node, submits the message and closes the node again, so no descriptor
// outlives a call. The name is checked first and so decides the result when other arguments are
// bad too. Failures return a negative result with errno set.
constexpr int32_t HALVET_FAILED = -1;
constexpr uint8_t ADDRESS_MAX = 0x7F;

constexpr char BUS_PREFIX[] = "/dev/i2c";
constexpr char NODE_PREFIX[] = "/dev/i2c-";
constexpr size_t BUS_PREFIX_LENGTH = sizeof BUS_PREFIX - 1;
constexpr size_t NODE_PREFIX_LENGTH = sizeof NODE_PREFIX - 1;
constexpr size_t BUS_NUMBER_MAX_DIGITS = 9;
// 9 prefix characters, 9 digits and the terminator make 19 bytes.
constexpr size_t NODE_PATH_SIZE = NODE_PREFIX_LENGTH + BUS_NUMBER_MAX_DIGITS + 1;

// "/dev/i2cN" names the node "/dev/i2c-N". False for any other name.
bool NodePath(const char *busName, char node[NODE_PATH_SIZE]) {
    if (busName == nullptr || strncmp(busName, BUS_PREFIX, BUS_PREFIX_LENGTH) != 0)
        return false;
    const char *number = busName + BUS_PREFIX_LENGTH;
    size_t digits = 0;
    while (number[digits] >= '0' && number[digits] <= '9') {
        // Refusing a tenth digit keeps the copies below within node.
        if (digits == BUS_NUMBER_MAX_DIGITS)
            return false;
        ++digits;
    }
    if (digits == 0 || number[digits] != '\0')
        return false;
    memcpy(node, NODE_PREFIX, NODE_PREFIX_LENGTH);
    memcpy(node + NODE_PREFIX_LENGTH, number, digits);
    node[NODE_PREFIX_LENGTH + digits] = '\0';
    return true;
}

int32_t Fail(int32_t result, int error) {
    errno = error;
    return result;
}

int32_t Transfer(const char *busName, uint8_t address, uint8_t *buffer, int32_t count,
                 uint16_t flags) {
    char node[NODE_PATH_SIZE];
    if (!NodePath(busName, node))
        return Fail(HALVET_BUS_UNUSABLE, EINVAL);
    if (address > ADDRESS_MAX || count < 0 || count > HALVET_TRANSFER_MAX ||
        (buffer == nullptr && count > 0))
        return Fail(HALVET_FAILED, EINVAL);

    int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Kept in a local for both the classification and Fail, which sets errno again.
        int error = errno;
        bool absent = error == ENOENT || error == ENODEV || error == ENXIO;
        return Fail(absent ? HALVET_BUS_UNUSABLE : HALVET_FAILED, error);
    }

    struct i2c_msg message = {};
    message.addr = address;
    message.flags = flags;
    // The cast loses nothing, because count was limited to HALVET_TRANSFER_MAX (8192) above.
    message.len = static_cast<uint16_t>(count);
    message.buf = buffer;
    struct i2c_rdwr_ioctl_data transfer = {};
    transfer.msgs = &message;
    transfer.nmsgs = 1;
    int32_t result = count;
    int error = 0;
    if (ioctl(fd, I2C_RDWR, &transfer) < 0) {
        error = errno;
        result = HALVET_FAILED;
    }
    close(fd);
    // close may change errno, so the ioctl's error is put back after it.
    if (result < 0)
        errno = error;
    return result;
}

} // namespace

extern "C" int32_t i2c_master_write(const char *bus_name, uint8_t address, const uint8_t *data,
                                    int32_t count) {
    // The kernel only reads a write message's buffer.
    return Transfer(bus_name, address, const_cast<uint8_t *>(data), count, 0);
}

extern "C" int32_t i2c_master_read(const char *bus_name, uint8_t address, uint8_t *buffer,
                                   int32_t count) {
    return Transfer(bus_name, address, buffer, count, I2C_M_RD);
}
