# The input lease from outside: talvex-server on a simulated PC of its own, driven through
# /api/execute, with the injected input read back from the simulated PC's journal.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME blackbox_input
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/input_test.py -v)
set_tests_properties(blackbox_input PROPERTIES
  LABELS "blackbox"
  TIMEOUT 600
  ENVIRONMENT "TALVEX_BIN_DIR=$<TARGET_FILE_DIR:talvex-server>")
