# OpenSSL's libcrypto (3.0 or later) for the build with signed images, as
# the target OpenSSL::Crypto. A cross build takes Debian's multiarch package
# of the target (libssl-dev:armhf): its library, and its architecture's
# OpenSSL headers beside the common ones, without the rest of /usr/include,
# which holds the build machine's headers.
if(TARGET OpenSSL::Crypto)
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING)
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
  return()
endif()
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
  OUTPUT_VARIABLE tolv_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(tolv_crypto /usr/lib/${tolv_multiarch}/libcrypto.so)
if(NOT tolv_multiarch OR NOT EXISTS ${tolv_crypto} OR
   NOT EXISTS /usr/include/${tolv_multiarch}/openssl/configuration.h)
  message(FATAL_ERROR "The build with signed images for ${tolv_multiarch} needs the target's "
    "libcrypto: install Debian's libssl-dev for that architecture (libssl-dev:armhf).")
endif()
set(tolv_openssl_include ${CMAKE_BINARY_DIR}/openssl-include)
file(MAKE_DIRECTORY ${tolv_openssl_include}/arch ${tolv_openssl_include}/common)
file(CREATE_LINK /usr/include/${tolv_multiarch}/openssl ${tolv_openssl_include}/arch/openssl
  SYMBOLIC)
file(CREATE_LINK /usr/include/openssl ${tolv_openssl_include}/common/openssl SYMBOLIC)
add_library(OpenSSL::Crypto UNKNOWN IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${tolv_crypto}
  INTERFACE_INCLUDE_DIRECTORIES "${tolv_openssl_include}/arch;${tolv_openssl_include}/common")
