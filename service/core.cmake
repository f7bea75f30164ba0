talvex_module(broker_components
  SOURCES broker_components.cpp
  DEPS talvex_common talvex_json talvex_diagnostics)

talvex_module(core
  SOURCES core.cpp core_agents.cpp core_pipeline.cpp
  TESTS core_test.cpp core_agents_test.cpp core_pipeline_test.cpp
  DEPS talvex_broker_components talvex_actions talvex_diagnostics talvex_common talvex_json)
