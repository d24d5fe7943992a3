# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread
# model, so that std::thread and std::mutex are there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TUNVORA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TUNVORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TUNVORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TUNVORA_MINGW_PREFIX}-windres)
set(CMAKE_STRIP ${TUNVORA_MINGW_PREFIX}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${TUNVORA_MINGW_PREFIX})
# The libraries scripts/windows-deps built (read from the environment, so that
# CMake's own test projects see them too).
if(DEFINED ENV{TUNVORA_MINGW_ROOT})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{TUNVORA_MINGW_ROOT} $ENV{TUNVORA_MINGW_ROOT}/qt)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs; the runtime linked in, so the executables need no DLL of the
# compiler's beside them (Wine has none).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
