# tunvora-core.exe alone, cross-built against the zlib and OpenSSL of
# `scripts/windows-deps --core` (TUNVORA_MINGW_ROOT), with its test seams and
# the Windows-side helpers of its TUN tests: the stand-in wintun.dll and a
# small probe program. Included from the top-level CMakeLists.

set(TUNVORA_MINGW_ROOT $ENV{TUNVORA_MINGW_ROOT})
include(HostHeaders)
tunvora_host_headers(asio asio.hpp)
include_directories(SYSTEM ${TUNVORA_HOST_INCLUDE})

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${TUNVORA_MINGW_ROOT})
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)

set(TUNVORA_CORE_TEST_SEAMS ON CACHE BOOL "" FORCE)
add_subdirectory(core)
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/windows/tun/CMakeLists.txt)
  add_subdirectory(tests/windows/tun)
endif()
