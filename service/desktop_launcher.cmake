talvex_module(listener_owner
  SOURCES listener_owner.cpp
  TESTS listener_owner_test.cpp
  DEPS talvex_common)

talvex_module(desktop_launcher
  SOURCES desktop_launcher.cpp existing_service.cpp loopback_probe.cpp local_service.cpp launcher_shell_linux.cpp
  TESTS desktop_launcher_test.cpp
  DEPS talvex_platform_adapter talvex_core talvex_server talvex_listener_owner talvex_platform talvex_common talvex_json
       Threads::Threads)

add_executable(talvex desktop_launcher_main.cpp)
talvex_target_options(talvex)
target_link_libraries(talvex PRIVATE talvex_desktop_launcher)
