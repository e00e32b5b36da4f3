# Compile options shared by every target of the project.
add_library(quillaro_compile_options INTERFACE)
target_compile_options(quillaro_compile_options INTERFACE -Wall -Wextra)
# GCC 12 reports impossible overlaps in std::string's inlined copies when optimising (GCC bug
# 105651); the check says nothing about this code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quillaro_compile_options INTERFACE -Wno-restrict)
endif()
if(QUILLARO_WERROR)
  target_compile_options(quillaro_compile_options INTERFACE -Werror)
endif()
if(QUILLARO_SANITIZE)
  target_compile_options(quillaro_compile_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quillaro_compile_options INTERFACE -fsanitize=address,undefined)
endif()

# quillaro_add_test(<name> SOURCES ... LIBS ... [SERIAL_TESTS <gtest filter>]): one GoogleTest
# executable registered with CTest. Tests matching SERIAL_TESTS (heavy real-browser cases that
# would starve each other when run side by side) run one at a time with a longer time limit.
function(quillaro_add_test name)
  cmake_parse_arguments(ARG "" "SERIAL_TESTS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                        quillaro_compile_options)
  set(environment "QUILLARO_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_SERIAL_TESTS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SERIAL_TESTS}"
                         PROPERTIES ENVIRONMENT "${environment}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERIAL_TESTS}"
                         PROPERTIES ENVIRONMENT "${environment}" RUN_SERIAL TRUE TIMEOUT 900)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()
