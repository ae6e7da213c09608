/*
 * Appends lines to a log through one descriptor per process, opened at the first write and kept,
 * and turns bytes into one-word hex fields.
 */
#include "simlog.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace simlog {
namespace {

int LogFd() {
    static int fd = -2;
    // -2 means not tried yet; -1, for no path or a failed open, is remembered too, so the open is
    // tried once.
    if (fd == -2) {
        const char *path = getenv("HALVET_SIM_LOG");
        fd = path == nullptr || *path == '\0'
                 ? -1
                 : open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    return fd;
}

} // namespace

void Write(const std::string &line) {
    int saved = errno;
    int fd = LogFd();
    if (fd >= 0) {
        std::string whole = line + "\n";
        const char *at = whole.data();
        size_t left = whole.size();
        while (left > 0) {
            ssize_t written = write(fd, at, left);
            if (written < 0 && errno == EINTR)
                continue;
            // The rest of the line is dropped on an error, as callers get no result.
            if (written <= 0)
                break;
            at += written;
            left -= static_cast<size_t>(written);
        }
    }
    errno = saved;
}

std::string Hex(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    if (count == 0)
        return "-";
    // Filled in place: the shared chip's state, up to 150 kB of it, goes
    // through here on every bus call.
    std::string text(2 * count, '0');
    // High digit first: 0x4F becomes "4f".
    char *out = text.data();
    for (const uint8_t *in = bytes, *end = bytes + count; in != end; ++in) {
        *out++ = digits[*in >> 4];
        *out++ = digits[*in & 0x0F];
    }
    return text;
}

} // namespace simlog
