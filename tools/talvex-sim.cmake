if(NOT WIN32)
  add_executable(talvex-sim ${CMAKE_CURRENT_SOURCE_DIR}/talvex_sim.cpp)
  talvex_target_options(talvex-sim)
  target_link_libraries(talvex-sim PRIVATE talvex_simulated_pc)
  # The simulated PC's tests drive the machine through this command.
  add_dependencies(simulated_pc_test talvex-sim)
endif()
