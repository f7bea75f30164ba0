talvex_module(actions
  SOURCES actions.cpp actions_rules.cpp
  TESTS actions_test.cpp
  DEPS talvex_common talvex_json talvex_diagnostics ICU::uc)
