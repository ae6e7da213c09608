# Compiler settings shared by every target of the project, and the helpers
# that give shipped code its constraints.

# Set by the sanitize and tsan presets; tests of run-time dependencies skip
# under it, because the sanitizer runtime is linked into every binary.
option(TOLV_SANITIZE "Build with sanitizers (the presets set the flags)" OFF)

# Warnings are errors only on request: the presets and ./run test ask, so
# the project's own work stays clean, while a distribution's build with its
# own compiler and flags never stops on a warning that compiler brings.
option(TOLV_WERROR "Treat compiler warnings as errors" OFF)
set(TOLV_WERROR_FLAG "")
if(TOLV_WERROR)
  set(TOLV_WERROR_FLAG -Werror)
endif()
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef ${TOLV_WERROR_FLAG})
# The ABI notes about GCC 7.1 parameter passing on ARM are not warnings about our code.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  add_compile_options(-Wno-psabi)
endif()

# The controller's flash is small: a shipped binary keeps only the
# functions and data it reaches, each in a section of its own that the
# linker drops when nothing refers to it. Exported symbols are always
# reached, so no library's interface changes.
option(TOLV_GC_SECTIONS "Link shipped binaries without the code they do not reach" ON)

# Code that ships: no exceptions, no RTTI, no thread-safe static guards (all
# of which would pull in libstdc++ or libgcc_s at run time), hidden symbols.
function(tolv_product target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  if(TOLV_GC_SECTIONS)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  endif()
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
endfunction()

# A binary that ships (program or shared library): linked by the C driver, so
# libstdc++ is never a run-time dependency.
function(tolv_shipped target)
  tolv_product(${target})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,-z,relro -Wl,-z,now)
  if(TOLV_GC_SECTIONS)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
endfunction()

# The simulators and stand-ins are the tolvane-sim package's own, in a folder
# of the library directory.
set(TOLV_SIM_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/tolvane-sim)

set(TOLV_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)
set(TOLV_SANDBOX_WRAPPER ${CMAKE_SOURCE_DIR}/cmake/run-in-sandbox)

# tolv_add_gtest(NAME SOURCES src... [LIBS lib...] [STAGED])
# A GoogleTest program whose main enters the test sandbox. STAGED tests run
# the installed tree and need the staging fixture first.
function(tolv_add_gtest name)
  cmake_parse_arguments(ARG "STAGED;UNSIGNED_IMAGES" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Tests that flash unsigned images skip, saying why, in a build that
  # flashes only signed ones.
  if(ARG_UNSIGNED_IMAGES AND TOLV_SIGNED_IMAGES)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/unsigned_only.cpp)
  endif()
  target_link_libraries(${name} PRIVATE tolv_test_support ${ARG_LIBS})
  # One environment entry only: test discovery flattens a list value at its
  # semicolons, which would shift every property after it. UBSan needs no
  # options, the builds already make its reports fatal.
  set(props ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
  if(ARG_STAGED)
    list(APPEND props FIXTURES_REQUIRED stage)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props})
endfunction()
