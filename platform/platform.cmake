talvex_module(platform
  SOURCES display.cpp
  DEPS talvex_common)

# The simulated PC stands in for Windows everywhere else.
if(NOT WIN32)
  talvex_module(simulated_pc
    SOURCES simulated/simulated_pc.cpp simulated/simulated_display.cpp simulated/framebuffer.cpp
            simulated/simulated_windows.cpp
    TESTS simulated/simulated_pc_test.cpp
    DEPS talvex_platform talvex_common talvex_json
    TEST_DEPS ZLIB::ZLIB)
endif()
