# Screen captures from outside: talvex-server on a simulated PC of its own, the PNG of each
# capture compared pixel for pixel with what the simulated screen shows.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME blackbox_capture
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/capture_test.py -v)
set_tests_properties(blackbox_capture PROPERTIES
  LABELS "blackbox"
  TIMEOUT 600
  ENVIRONMENT "TALVEX_BIN_DIR=$<TARGET_FILE_DIR:talvex-server>")
