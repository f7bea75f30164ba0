talvex_module(window_inventory
  SOURCES window_inventory.cpp
  TESTS window_inventory_test.cpp
  DEPS talvex_native_monitors talvex_platform talvex_common talvex_json ICU::uc
  TEST_DEPS talvex_simulated_pc)
if(NOT WIN32)
  # The tests drive the simulated PC's windows through talvex-sim as well.
  add_dependencies(window_inventory_test talvex-sim)
endif()
