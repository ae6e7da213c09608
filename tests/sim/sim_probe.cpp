// A stand-in for tolvane in the simulator tests: it makes the bus calls and
// pauses named on its command line through whatever i2c_master_write,
// i2c_master_read and usleep the process has, and prints one line per call:
//   w:BUS:ADDR:HEX    i2c_master_write, prints "w -> RESULT"
//   r:BUS:ADDR:COUNT  i2c_master_read, prints "r -> RESULT HEX"
//   p:MICROSECONDS    usleep, prints "p -> RESULT"
// A failing call prints " errno=N" after its result instead of bytes.
// The bus functions are looked up at run time, so only a preload provides them.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using WriteFunction = int32_t (*)(const char *, uint8_t, const uint8_t *, int32_t);
using ReadFunction = int32_t (*)(const char *, uint8_t, uint8_t *, int32_t);

std::vector<std::string> Split(const std::string &text) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon == std::string::npos ? colon : colon - at));
        if (colon == std::string::npos)
            return parts;
        at = colon + 1;
    }
}

std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

} // namespace

int main(int argc, char **argv) {
    // A pause that really sleeps ends the probe instead of hanging the test.
    signal(SIGALRM, SIG_DFL);
    alarm(120);
    auto write_bus = reinterpret_cast<WriteFunction>(dlsym(RTLD_DEFAULT, "i2c_master_write"));
    auto read_bus = reinterpret_cast<ReadFunction>(dlsym(RTLD_DEFAULT, "i2c_master_read"));
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> parts = Split(argv[i]);
        if (parts[0] == "p" && parts.size() == 2) {
            int result = usleep(static_cast<useconds_t>(strtoul(parts[1].c_str(), nullptr, 10)));
            printf("p -> %d\n", result);
            continue;
        }
        if (parts.size() != 4 || write_bus == nullptr || read_bus == nullptr) {
            printf("bad step or no bus functions: %s\n", argv[i]);
            return 2;
        }
        uint8_t address = static_cast<uint8_t>(strtoul(parts[2].c_str(), nullptr, 0));
        errno = 0;
        if (parts[0] == "w") {
            std::vector<uint8_t> bytes = FromHex(parts[3]);
            int32_t result = write_bus(parts[1].c_str(), address, bytes.data(),
                                       static_cast<int32_t>(bytes.size()));
            int error = errno;
            printf("w -> %d", static_cast<int>(result));
            if (result < 0)
                printf(" errno=%d", error);
            printf("\n");
        } else {
            int32_t count = static_cast<int32_t>(strtol(parts[3].c_str(), nullptr, 10));
            std::vector<uint8_t> buffer(count > 0 ? static_cast<size_t>(count) : 1, 0);
            int32_t result = read_bus(parts[1].c_str(), address, buffer.data(), count);
            int error = errno;
            printf("r -> %d", static_cast<int>(result));
            if (result < 0)
                printf(" errno=%d", error);
            else
                printf(result == 0 ? " -" : " ");
            for (int32_t k = 0; k < result; ++k)
                printf("%02x", buffer[static_cast<size_t>(k)]);
            printf("\n");
        }
    }
    return 0;
}
