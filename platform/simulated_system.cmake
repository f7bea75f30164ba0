if(NOT WIN32)
  talvex_module(simulated_system
    SOURCES simulated/simulated_system.cpp
    DEPS talvex_simulated_input talvex_simulated_pc talvex_platform talvex_common talvex_json)
endif()
