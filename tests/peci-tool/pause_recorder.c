/* Preloaded next to the PECI driver stand-in: records the pauses of the
 * program under test in $PAUSE_LOG ("usleep <microseconds>" lines) instead
 * of sleeping, so retry backoff is checked exactly and costs no time. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void record(const char *call, unsigned long long microseconds) {
    const char *path = getenv("PAUSE_LOG");
    if (path == NULL)
        return;
    char line[64];
    int length = snprintf(line, sizeof line, "%s %llu\n", call, microseconds);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, (size_t)length);
    (void)written;
    close(fd);
}

int usleep(useconds_t microseconds) {
    record("usleep", microseconds);
    return 0;
}

int nanosleep(const struct timespec *duration, struct timespec *remaining) {
    record("nanosleep", (unsigned long long)duration->tv_sec * 1000000ull +
                            (unsigned long long)duration->tv_nsec / 1000ull);
    if (remaining != NULL)
        memset(remaining, 0, sizeof *remaining);
    return 0;
}
