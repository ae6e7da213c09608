# Cross build for the controller: 32-bit ARM, hard-float ABI.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The cross toolchain's own root unless the user names another (an image's
# sysroot, where the platform's libraries and libsarno are staged).
if(NOT CMAKE_FIND_ROOT_PATH)
  set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under user-mode emulation (the tests put their sandbox around it),
# with Debian's armhf runtime (libc6:armhf, libstdc++6:armhf: multiarch, as
# building the armhf packages needs it too). Not with -L and the cross
# toolchain's own sysroot: where the multiarch runtime is present, that
# sysroot's loader would find the multiarch libc, and the two do not mix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
