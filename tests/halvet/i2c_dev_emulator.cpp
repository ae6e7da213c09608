// The plain and the 64-bit entries are defined side by side, so neither may
// be renamed to the other.
#undef _FILE_OFFSET_BITS
#include "i2c_dev_emulator.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

namespace i2cemu {
namespace {

struct State {
    std::map<int, int> buses; // bus number -> open errno
    std::map<int, int> nodes; // emulated fd -> bus number
    int transfer_errno = 0;
    std::vector<uint8_t> reply;
    Log log;
};

// Never destroyed: close() is still called while the process exits.
State &Emulator() {
    static State *state = new State;
    return *state;
}

template <typename F>
F Next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool IsNode(const char *path) {
    return path != nullptr && strncmp(path, "/dev/i2c-", 9) == 0;
}

int OpenNode(const char *path, int flags) {
    State &state = Emulator();
    state.log.opened.emplace_back(path);
    state.log.open_flags.push_back(flags);
    char *end = nullptr;
    long number = strtol(path + 9, &end, 10);
    auto bus = state.buses.find(static_cast<int>(number));
    if (end == path + 9 || *end != '\0' || bus == state.buses.end()) {
        errno = ENOENT;
        return -1;
    }
    if (bus->second != 0) {
        errno = bus->second;
        return -1;
    }
    // A real descriptor, so its number is unique while it is open.
    int fd = Next<int (*)(const char *, int, ...)>("open")("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        state.nodes[fd] = bus->first;
        ++state.log.open_nodes;
    }
    return fd;
}

int Transfer(i2c_rdwr_ioctl_data *data) {
    State &state = Emulator();
    state.log.message_counts.push_back(data->nmsgs);
    for (uint32_t i = 0; i < data->nmsgs; ++i) {
        i2c_msg &msg = data->msgs[i];
        Message seen = {msg.addr, msg.flags, msg.len, {}};
        if ((msg.flags & I2C_M_RD) != 0) {
            for (uint16_t k = 0; k < msg.len; ++k)
                msg.buf[k] = k < state.reply.size() ? state.reply[k] : 0;
        }
        seen.bytes.assign(msg.buf, msg.buf + msg.len);
        state.log.messages.push_back(seen);
    }
    if (state.transfer_errno != 0) {
        errno = state.transfer_errno;
        return -1;
    }
    return static_cast<int>(data->nmsgs);
}

} // namespace

void Reset() {
    State &state = Emulator();
    state.buses.clear();
    state.transfer_errno = 0;
    state.reply.clear();
    state.log = Log();
    state.log.open_nodes = static_cast<int>(state.nodes.size());
}

void AddBus(int number, int open_errno) {
    Emulator().buses[number] = open_errno;
}
void FailTransfers(int error) {
    Emulator().transfer_errno = error;
}
void SetReadReply(const std::vector<uint8_t> &reply) {
    Emulator().reply = reply;
}
const Log &Recorded() {
    return Emulator().log;
}

// The body of open and open64: an emulated node, or the C library's entry of
// that name with the mode that O_CREAT brings.
int Open(const char *entry, const char *path, int flags, va_list args) {
    if (IsNode(path))
        return OpenNode(path, flags);
    mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
    return Next<int (*)(const char *, int, ...)>(entry)(path, flags, mode);
}

} // namespace i2cemu

// The interposed libc entries. The library under test is a shared object,
// so its calls bind to these definitions of the executable.
extern "C" {

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = i2cemu::Open("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int fd = i2cemu::Open("open64", path, flags, args);
    va_end(args);
    return fd;
}

int __open_2(const char *path, int flags) {
    if (i2cemu::IsNode(path))
        return i2cemu::OpenNode(path, flags);
    return i2cemu::Next<int (*)(const char *, int)>("__open_2")(path, flags);
}

int __open64_2(const char *path, int flags) {
    if (i2cemu::IsNode(path))
        return i2cemu::OpenNode(path, flags);
    return i2cemu::Next<int (*)(const char *, int)>("__open64_2")(path, flags);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    i2cemu::State &state = i2cemu::Emulator();
    if (state.nodes.count(fd) == 0)
        return i2cemu::Next<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, argument);
    state.log.requests.push_back(request);
    if (request != I2C_RDWR) {
        errno = ENOTTY;
        return -1;
    }
    return i2cemu::Transfer(static_cast<i2c_rdwr_ioctl_data *>(argument));
}

int close(int fd) {
    i2cemu::State &state = i2cemu::Emulator();
    if (state.nodes.erase(fd) != 0) {
        ++state.log.closes;
        --state.log.open_nodes;
    }
    return i2cemu::Next<int (*)(int)>("close")(fd);
}

} // extern "C"
