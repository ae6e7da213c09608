# A cross toolchain file as an image builder writes its own (not the
# project's cmake/arm-linux-gnueabihf.cmake): its compilers and flags, its
# search root, optimisation from its flags alone, and no emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(image_flags "-O2 -pipe -g -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Wformat-security -Werror=format-security")
set(CMAKE_C_FLAGS "${image_flags}" CACHE STRING "C flags of the image")
set(CMAKE_CXX_FLAGS "${image_flags}" CACHE STRING "C++ flags of the image")
set(CMAKE_C_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "C flags of the image's release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG" CACHE STRING "C++ flags of the image's release builds")

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
