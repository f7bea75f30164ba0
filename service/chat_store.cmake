talvex_module(chat_store
  SOURCES chat_store.cpp chat_store_records.cpp chat_store_read.cpp chat_store_edit.cpp chat_store_archive.cpp
  TESTS chat_store_test.cpp chat_store_read_test.cpp
  DEPS talvex_common talvex_json PkgConfig::PCRE2 ICU::uc)
