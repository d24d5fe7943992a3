# tunvora_library(<folder> SOURCES ... [LINUX ...] [WINDOWS ...] [DEPS ...])
# One static library per package folder, named tunvora_<folder>. Files listed
# under LINUX / WINDOWS are only compiled on that platform.
function(tunvora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINUX;WINDOWS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(WIN32)
    list(APPEND srcs ${ARG_WINDOWS})
  else()
    list(APPEND srcs ${ARG_LINUX})
  endif()
  add_library(tunvora_${name} STATIC ${srcs})
  target_include_directories(tunvora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tunvora_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tunvora_warnings(tunvora_${name})
endfunction()

# tunvora_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, its
# cases registered with ctest one by one.
function(tunvora_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} tunvora_testhelpers GTest::gtest GTest::gmock GTest::gtest_main)
  tunvora_warnings(test_${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS ${name})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TUNVORA_BUILD_DIR=${PROJECT_BINARY_DIR};TUNVORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
