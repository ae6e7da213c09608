/*
 * Moves the calling process into a private mount namespace with a new tmpfs on /var, and names the
 * command prefix for target binaries. Enter first gains the right to mount, as root or through a
 * user namespace that maps the caller to root, then stops mount propagation, and only then mounts.
 * The environment mark is set last, so children that inherit it skip the set-up.
 */
#include "sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sandbox {
namespace {

int WriteFile(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t length = strlen(text);
    ssize_t written = write(fd, text, length);
    close(fd);
    return written == static_cast<ssize_t>(length) ? 0 : -1;
}

int Fail(const char *step) {
    fprintf(stderr, "test sandbox: %s: %s\n", step, strerror(errno));
    return -1;
}

} // namespace

int Enter() {
    const char *state = getenv("TOLV_SANDBOX");
    if (state != nullptr && strcmp(state, "1") == 0)
        return 0;

    // Read before unshare: inside a new user namespace without a map, both would read as the
    // overflow id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return Fail("unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return Fail("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        char map[64];
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
        if (WriteFile("/proc/self/setgroups", "deny") != 0)
            return Fail("setgroups");
        snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
        if (WriteFile("/proc/self/uid_map", map) != 0)
            return Fail("uid_map");
        snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
        if (WriteFile("/proc/self/gid_map", map) != 0)
            return Fail("gid_map");
    }
    // Without this, a shared / could pass the tmpfs mount on to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail("making / private");
    if (mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0)
        return Fail("mounting tmpfs on /var");
    // The tmpfs hides what /var held; recreate what programs commonly expect.
    mkdir("/var/tmp", 01777);
    mkdir("/var/run", 0755);
    mkdir("/var/lock", 0755);
    mkdir("/var/lib", 0755);
    setenv("TOLV_SANDBOX", "1", 1);
    return 0;
}

const char *const *TargetLauncher() {
#ifdef TOLV_TARGET_LAUNCHER
    static const char *const launcher[] = {TOLV_TARGET_LAUNCHER nullptr};
#else
    static const char *const launcher[] = {nullptr};
#endif
    return launcher;
}

} // namespace sandbox
