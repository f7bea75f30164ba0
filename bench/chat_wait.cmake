talvex_bench(chat_wait ${CMAKE_CURRENT_SOURCE_DIR}/chat_wait.cpp talvex_chat_store)
