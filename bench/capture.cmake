talvex_bench(capture ${CMAKE_CURRENT_SOURCE_DIR}/capture.cpp talvex_native_monitors talvex_simulated_pc ZLIB::ZLIB)
