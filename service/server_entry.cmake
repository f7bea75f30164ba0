talvex_module(server_entry
  SOURCES server_entry.cpp
  TESTS server_entry_test.cpp
  DEPS talvex_desktop_launcher talvex_platform_adapter talvex_core talvex_server talvex_listener_owner talvex_common talvex_json
       Threads::Threads)

add_executable(talvex-server server_main.cpp)
talvex_target_options(talvex-server)
target_link_libraries(talvex-server PRIVATE talvex_server_entry)
# The page files it serves, also when only this target is built.
add_dependencies(talvex-server talvex_resources)
