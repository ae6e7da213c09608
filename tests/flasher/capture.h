// Captures what a piece of code writes to standard output and error, at the
// file descriptor level, so printf and perror are both seen.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace capture {

struct Output {
    std::string out;
    std::string err;
};

inline std::string Drain(int fd) {
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

inline int TempFile() {
    char path[] = "/var/tmp/capture-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        unlink(path);
    return fd;
}

template <typename F>
Output Run(F &&body) {
    fflush(stdout);
    fflush(stderr);
    int outFd = TempFile();
    int errFd = TempFile();
    int savedOut = dup(1);
    int savedErr = dup(2);
    dup2(outFd, 1);
    dup2(errFd, 2);
    body();
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    return Output{Drain(outFd), Drain(errFd)};
}

} // namespace capture
