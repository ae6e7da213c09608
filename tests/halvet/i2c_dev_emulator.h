// An emulated /dev/i2c-N for the test process: open, ioctl and close of
// those paths are interposed (every libc variant of open), I2C_RDWR messages
// are recorded and answered; every other path goes to the system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace i2cemu {

struct Message {
    uint16_t addr;
    uint16_t flags;
    uint16_t len;
    std::vector<uint8_t> bytes; // written bytes, or the bytes handed to a read
};

struct Log {
    std::vector<std::string> opened; // paths asked for, present or not
    std::vector<int> open_flags;
    std::vector<unsigned long> requests; // ioctl requests on emulated nodes
    std::vector<uint32_t> message_counts;
    std::vector<Message> messages;
    int closes = 0;
    int open_nodes = 0; // emulated descriptors not yet closed
};

// Forgets every bus and the log.
void Reset();
// Makes /dev/i2c-N exist; opening it fails with open_errno when not 0.
void AddBus(int number, int open_errno = 0);
// Every following transfer fails with this errno (0: transfers succeed).
void FailTransfers(int error);
// Bytes that reads hand back, from the first on (0 beyond).
void SetReadReply(const std::vector<uint8_t> &reply);
const Log &Recorded();

} // namespace i2cemu
