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

# talvex_module(<name> SOURCES <files...> [TESTS <files...>] [DEPS <targets...>])
# One static library talvex_<name> per module and, when it has tests, one GoogleTest binary
# <name>_test. Each folder declares its modules in <module>.cmake files (included by the
# folder's CMakeLists.txt), so modules can be added without touching a shared list.
function(talvex_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(TRANSFORM ARG_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  # While a module is being written its declared files may not all exist yet; outside CI
  # that only skips the missing files, in CI it is an error.
  foreach(list_name ARG_SOURCES ARG_TESTS)
    set(present)
    foreach(f ${${list_name}})
      if(EXISTS ${f})
        list(APPEND present ${f})
      elseif(DEFINED ENV{CI})
        message(FATAL_ERROR "module ${name}: missing source ${f}")
      else()
        message(WARNING "module ${name}: missing source ${f} (skipped)")
      endif()
    endforeach()
    set(${list_name} ${present})
  endforeach()
  if(NOT ARG_SOURCES)
    message(WARNING "module ${name}: no sources yet (skipped)")
    return()
  endif()
  add_library(talvex_${name} STATIC ${ARG_SOURCES})
  talvex_target_options(talvex_${name})
  target_link_libraries(talvex_${name} PUBLIC ${ARG_DEPS})
  if(ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    talvex_target_options(${name}_test)
    target_link_libraries(${name}_test PRIVATE talvex_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE TALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TALVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "unit" TIMEOUT 300)
  endif()
endfunction()

# Includes every <module>.cmake of the current folder.
macro(talvex_include_modules)
  file(GLOB _talvex_module_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _talvex_module_files)
  foreach(_f ${_talvex_module_files})
    include(${_f})
  endforeach()
endmacro()
