# The Windows layer: every package that needs neither Qt nor OpenSSL, built
# with its _win.cpp files by the mingw-w64 cross compiler, and one test
# executable that runs them (under Wine here). Included from the top-level
# CMakeLists instead of the rest of it.

find_package(Threads REQUIRED)

include(HostHeaders)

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
