talvex_module(cursor_reader
  SOURCES cursor_reader.cpp
  TESTS cursor_reader_test.cpp
  DEPS talvex_platform talvex_common talvex_json
  TEST_DEPS talvex_native_monitors talvex_simulated_system talvex_simulated_pc)

if(WIN32)
  set(_talvex_adapter_native)
else()
  # The simulated PC is this machine's Windows layer.
  set(_talvex_adapter_native talvex_simulated_system talvex_simulated_input talvex_simulated_pc)
endif()
talvex_module(platform_adapter
  SOURCES platform_adapter.cpp platform_adapter_args.cpp platform_adapter_layer.cpp
          platform_adapter_status.cpp platform_adapter_wol.cpp
  TESTS platform_adapter_test.cpp platform_adapter_wol_test.cpp
  DEPS talvex_cursor_reader talvex_input_controller talvex_window_inventory talvex_native_monitors
       talvex_broker_components talvex_platform talvex_common talvex_json ${_talvex_adapter_native}
  TEST_DEPS ZLIB::ZLIB)
