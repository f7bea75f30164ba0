add_test(NAME launcher_blackbox
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/launcher_test.py $<TARGET_FILE:talvex>)
set_tests_properties(launcher_blackbox PROPERTIES LABELS "blackbox" TIMEOUT 300)
