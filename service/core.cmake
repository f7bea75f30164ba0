talvex_module(broker_components
  SOURCES broker_components.cpp broker_component_defaults.cpp
  DEPS talvex_common talvex_json talvex_diagnostics)

talvex_module(core
  SOURCES core.cpp core_agents.cpp core_pipeline.cpp core_settings.cpp core_documents.cpp
    core_chat.cpp core_tasks.cpp core_caches.cpp core_input.cpp
  TESTS core_test.cpp core_agents_test.cpp core_pipeline_test.cpp
    core_settings_test.cpp core_documents_test.cpp core_chat_test.cpp core_tasks_test.cpp
    core_caches_test.cpp core_input_test.cpp
  DEPS talvex_broker_components talvex_actions talvex_diagnostics talvex_chat_store talvex_common
       talvex_json talvex_capture_context talvex_native_monitors talvex_input_controller
       $<$<NOT:$<PLATFORM_ID:Windows>>:talvex_simulated_input>
  TEST_DEPS talvex_server)
