# The platform adapter from outside: talvex-server on a simulated PC of its own.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME blackbox_adapter
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/adapter_test.py -v)
set_tests_properties(blackbox_adapter PROPERTIES
  LABELS "blackbox"
  TIMEOUT 600
  ENVIRONMENT "TALVEX_BIN_DIR=$<TARGET_FILE_DIR:talvex-server>")
