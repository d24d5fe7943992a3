# The Windows program: tunvora.exe with tunvora-core.exe inside it, cross-built
# against the static libraries scripts/windows-deps made (TUNVORA_MINGW_ROOT in
# the environment names them). Included from the top-level CMakeLists.

set(TUNVORA_MINGW_ROOT $ENV{TUNVORA_MINGW_ROOT})
include(HostHeaders)
tunvora_host_headers(asio asio.hpp)
include_directories(SYSTEM ${TUNVORA_HOST_INCLUDE})

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${TUNVORA_MINGW_ROOT})

# The host's Qt tools (moc, rcc) of the same version drive the cross build.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake CACHE PATH "")
if(NOT EXISTS ${QT_HOST_PATH_CMAKE_DIR}/Qt6)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "" FORCE)
endif()

# There is no Qt SVG for Windows here: the artwork tool, built for the host,
# draws each SVG into a PNG that the program loads under the same name.
set(artwork_build ${PROJECT_BINARY_DIR}/host-artwork)
if(NOT EXISTS ${artwork_build}/tunvora-artwork)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}/tools/artwork -B ${artwork_build} -G Ninja
                          -DCMAKE_BUILD_TYPE=Release
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${artwork_build} RESULT_VARIABLE rc OUTPUT_QUIET)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not build the host artwork tool (tools/artwork), which needs the host's Qt SVG")
  endif()
endif()
set(TUNVORA_SVG_RASTERIZER ${artwork_build}/tunvora-artwork)
