talvex_module(server
  SOURCES server.cpp server_handler.cpp
  TESTS server_test.cpp
  DEPS talvex_http_codec talvex_common Threads::Threads)
