// fcntl in the test programs linked with -Wl,--wrap=fcntl,--wrap=fcntl64
// (fcntl64 where large files need it): every call reaches the program's
// FcntlThroughTest with the one argument the commands here take, which
// refuses what the test asks it to and hands the rest to real.
#pragma once

int FcntlThroughTest(int (*real)(int, int, ...), int fd, int cmd, void *arg);
