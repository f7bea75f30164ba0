# Shared build settings for Talvex targets.

function(talvex_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports -Wrestrict falsely for std::string concatenation at -O3 (GCC bug 105329).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  if(TALVEX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# Precompiled headers: every test reuses the one of talvex_pch_test, so the JSON and
# GoogleTest headers are parsed once per configuration instead of once per test source. The
# holder gets the same options as the targets that reuse it, which GCC requires of a
# precompiled header. (Libraries build without one: at -O3 it changes GCC 12's inlining enough
# to set off its false string-bounds warnings, and tests are most of the build.)
function(talvex_pch_holders)
  add_library(talvex_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cpp)
  talvex_target_options(talvex_pch_test)
  talvex_test_options(talvex_pch_test)
  target_link_libraries(talvex_pch_test PUBLIC nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_precompile_headers(talvex_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/test.h)
endfunction()

# What a test's own sources compile with beyond the common options. The code under test keeps
# the configuration's optimisation; the tests' own sources (mostly GoogleTest macros) do not
# need it and take far less time to build unoptimised.
function(talvex_test_options target)
  target_compile_definitions(${target} PRIVATE TALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TALVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O0>)
endfunction()

# A test binary's sources share the GoogleTest and JSON instantiations and the code that
# goes with them, about two seconds of every test source, so the unity build compiles them
# together too, with the shared precompiled header. One batch a binary costs the least: split
# in two, the virtual display tests take 70% more processor time and the broker tests no less,
# and with the other tests beside them even the largest batch keeps both cores busy.
# TALVEX_UNITY_TEST_BATCH above zero caps the sources a batch. Test sources keep their own
# includes and distinct names, so each still builds alone.
set(TALVEX_UNITY_TEST_BATCH 0 CACHE STRING "Test sources per unity batch (0: one batch a binary)")

function(talvex_test_unity target)
  list(LENGTH ARGN count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${TALVEX_UNITY_TEST_BATCH})
endfunction()

# talvex_module(<name> SOURCES <files...> [TESTS <files...>] [DEPS <targets...>] [TEST_DEPS <targets...>])
# One static library talvex_<name> per module and, when it has tests, one GoogleTest binary
# <name>_test. Each folder's CMakeLists.txt lists its modules.
function(talvex_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "module ${name}: no sources")
  endif()
  add_library(talvex_${name} STATIC ${ARG_SOURCES})
  talvex_target_options(talvex_${name})
  if(TALVEX_UNITY_BUILD)
    set_target_properties(talvex_${name} PROPERTIES UNITY_BUILD ON)
  endif()
  target_link_libraries(talvex_${name} PUBLIC ${ARG_DEPS})
  if(ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    talvex_target_options(${name}_test)
    talvex_test_options(${name}_test)
    target_precompile_headers(${name}_test REUSE_FROM talvex_pch_test)
    if(TALVEX_UNITY_BUILD)
      talvex_test_unity(${name}_test ${ARG_TESTS})
    endif()
    target_link_libraries(${name}_test PRIVATE talvex_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    set_property(GLOBAL APPEND PROPERTY TALVEX_UNIT_TESTS ${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "unit" TIMEOUT 300)
  endif()
endfunction()

# talvex_netns_test(<name> DEPS <targets...>): the test <name>, built from <name>_test.cpp, that
# moves itself into network namespaces of its own and exits 77 (skipped) where it cannot make
# them. It has its own main; the sanitizer configuration builds it with the other unit tests.
function(talvex_netns_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name}_test ${name}_test.cpp)
  talvex_target_options(${name}_test)
  talvex_test_options(${name}_test)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest)
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS "unit" TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY TALVEX_UNIT_TESTS ${name}_test)
endfunction()

# talvex_unit_tests: every unit-test binary and what the tests run beside them, so the
# sanitizer configuration builds only that.
function(talvex_unit_tests_target)
  get_property(tests GLOBAL PROPERTY TALVEX_UNIT_TESTS)
  add_custom_target(talvex_unit_tests DEPENDS ${tests})
endfunction()
