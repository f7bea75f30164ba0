talvex_module(broker_components
  SOURCES broker_components.cpp
  DEPS talvex_common)

talvex_module(core
  SOURCES core.cpp core_agents.cpp
  TESTS core_test.cpp core_agents_test.cpp
  DEPS talvex_broker_components talvex_actions talvex_common talvex_json)
