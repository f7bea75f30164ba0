# The direct server entry from outside, over real loopback sockets.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME blackbox_server
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_server.py -v)
set_tests_properties(blackbox_server PROPERTIES
  LABELS "blackbox"
  TIMEOUT 600
  ENVIRONMENT "TALVEX_BIN_DIR=$<TARGET_FILE_DIR:talvex-server>;TALVEX_SHARE_DIR=${TALVEX_SHARE_DIR}")
