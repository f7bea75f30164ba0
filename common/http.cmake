talvex_module(http_codec
  SOURCES http_codec.cpp
  TESTS http_codec_test.cpp
  DEPS talvex_common talvex_json)
