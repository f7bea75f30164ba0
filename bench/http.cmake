talvex_bench(http ${CMAKE_CURRENT_SOURCE_DIR}/http.cpp talvex_core talvex_server)
