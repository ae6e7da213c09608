# The platform's own I2C and checksum libraries, as its packages install them
# into the image's sysroot (or this machine): found, not built. The
# programs link them by the same names as the project's stand-ins.
foreach(library halvet morrit)
  string(TOUPPER ${library} upper)
  find_path(TOLV_${upper}_INCLUDE_DIR ${library}.h PATH_SUFFIXES ${library})
  find_library(TOLV_${upper}_LIBRARY ${library})
  if(NOT TOLV_${upper}_INCLUDE_DIR OR NOT TOLV_${upper}_LIBRARY)
    message(FATAL_ERROR "TOLV_PLATFORM_LIBRARIES: the platform's ${library}.h and "
      "lib${library}.so were not found. Point CMAKE_FIND_ROOT_PATH (cross) or "
      "CMAKE_PREFIX_PATH at the image's sysroot, or set TOLV_${upper}_INCLUDE_DIR and "
      "TOLV_${upper}_LIBRARY.")
  endif()
  add_library(${library} SHARED IMPORTED GLOBAL)
  set_target_properties(${library} PROPERTIES
    IMPORTED_LOCATION ${TOLV_${upper}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${TOLV_${upper}_INCLUDE_DIR})
  message(STATUS "The platform's ${library}: ${TOLV_${upper}_LIBRARY}")
endforeach()
