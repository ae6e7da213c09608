// A read stream that hands out a text and then fails with the given errno,
// as a file on a failing medium would part way through.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace flashtest {

struct FailingSource {
    const char *text;
    size_t offset;
    int error;
};

// The stream owns its source and frees it on fclose.
inline FILE *StreamFailingAfter(const char *text, int error) {
    cookie_io_functions_t io = {};
    io.read = [](void *cookie, char *buffer, size_t size) -> ssize_t {
        FailingSource *source = static_cast<FailingSource *>(cookie);
        size_t left = strlen(source->text) - source->offset;
        if (left == 0) {
            errno = source->error;
            return -1;
        }
        size_t n = left < size ? left : size;
        memcpy(buffer, source->text + source->offset, n);
        source->offset += n;
        return static_cast<ssize_t>(n);
    };
    io.close = [](void *cookie) -> int {
        delete static_cast<FailingSource *>(cookie);
        return 0;
    };
    FailingSource *source = new FailingSource{text, 0, error};
    FILE *stream = fopencookie(source, "r", io);
    if (stream == nullptr)
        delete source;
    return stream;
}

} // namespace flashtest
