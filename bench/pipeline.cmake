talvex_bench(pipeline ${CMAKE_CURRENT_SOURCE_DIR}/pipeline.cpp talvex_core)
