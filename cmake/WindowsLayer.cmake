# The Windows layer: every package that needs neither Qt nor OpenSSL, built
# with its _win.cpp files by the mingw-w64 cross compiler, and one test
# executable that runs them (under Wine here). Included from the top-level
# CMakeLists instead of the rest of it.

find_package(Threads REQUIRED)

# nlohmann/json is header-only: the host's copy, alone in a folder of its own
# so that no other host header can shadow mingw's.
set(host_include ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${host_include})
if(NOT EXISTS ${host_include}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${host_include}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_include})

enable_testing()
add_subdirectory(src)

if(TUNVORA_BUILD_TESTS)
  # GoogleTest from Debian's source package, built with the same compiler.
  set(TUNVORA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)  # Windows threads instead
  add_subdirectory(${TUNVORA_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_subdirectory(tests/windows)
endif()

# The core of the Windows program, once scripts/windows-deps has built the
# static libraries it needs (TUNVORA_MINGW_ROOT in the environment names them).
if(DEFINED ENV{TUNVORA_MINGW_ROOT})
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(OPENSSL_ROOT_DIR $ENV{TUNVORA_MINGW_ROOT})
  find_package(OpenSSL REQUIRED)
  # Asio is header-only as well: the host's copy beside nlohmann's.
  foreach(name asio asio.hpp)
    if(NOT EXISTS ${host_include}/${name})
      file(CREATE_LINK /usr/include/${name} ${host_include}/${name} SYMBOLIC)
    endif()
  endforeach()
  include_directories(SYSTEM ${host_include})
  add_subdirectory(core)
endif()
