# The chat mailbox and tasks through the routes of a running talvex-server.
add_test(NAME chat_blackbox
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/chat_test.py $<TARGET_FILE:talvex-server> -v)
set_tests_properties(chat_blackbox PROPERTIES LABELS "blackbox" TIMEOUT 300)
