/*
 * Sends fcntl and fcntl64 calls to FcntlThroughTest, each with its own real function. The third
 * argument is read as a pointer whatever the command and passed on unchanged.
 */
#include "wrapped_fcntl.h"

#include <cstdarg>

extern "C" int __real_fcntl(int fd, int cmd, ...);
extern "C" int __real_fcntl64(int fd, int cmd, ...);

extern "C" int __wrap_fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    return FcntlThroughTest(__real_fcntl, fd, cmd, arg);
}

extern "C" int __wrap_fcntl64(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    return FcntlThroughTest(__real_fcntl64, fd, cmd, arg);
}
