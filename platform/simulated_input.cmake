if(NOT WIN32)
  talvex_module(simulated_input
    SOURCES simulated/simulated_input.cpp
    DEPS talvex_simulated_pc talvex_platform talvex_common talvex_json)
endif()
