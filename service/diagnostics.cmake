talvex_module(diagnostics
  SOURCES diagnostics.cpp diagnostics_vocab.cpp
  TESTS diagnostics_test.cpp
  DEPS talvex_common talvex_json)
