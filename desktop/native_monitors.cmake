talvex_module(native_monitors
  SOURCES native_monitors.cpp png_encoder.cpp
  TESTS native_monitors_test.cpp png_encoder_test.cpp
  DEPS talvex_platform talvex_common talvex_json ZLIB::ZLIB
  TEST_DEPS talvex_simulated_pc)
