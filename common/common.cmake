talvex_module(json
  SOURCES json.cpp
  TESTS json_test.cpp
  DEPS nlohmann_json::nlohmann_json)

talvex_module(common
  SOURCES text.cpp crypto.cpp clock.cpp files.cpp sqlite.cpp
  TESTS text_test.cpp crypto_test.cpp clock_test.cpp files_test.cpp sqlite_test.cpp
  DEPS talvex_json SQLite::SQLite3 OpenSSL::Crypto ICU::uc Threads::Threads)
