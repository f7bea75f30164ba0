talvex_module(input_controller
  SOURCES input_controller.cpp native_input.cpp input_context.cpp
  TESTS input_controller_test.cpp
  DEPS talvex_window_inventory talvex_native_monitors talvex_platform talvex_common talvex_json
  TEST_DEPS talvex_capture_context talvex_simulated_input talvex_simulated_pc)
