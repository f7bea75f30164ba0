talvex_module(capture_context
  SOURCES capture_context.cpp capture_context_rules.cpp capture_context_scaling.cpp
  TESTS capture_context_test.cpp
  DEPS talvex_common talvex_json)
