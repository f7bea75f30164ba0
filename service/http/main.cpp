// The executable `talvex-server`: the HTTP API without the notification icon.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "service/http/server.h"
#include "service/http/server_entry.h"
#include "virtual_displays/virtual_display.h"

int main(int argc, char** argv) {
  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Many client connections must not leave the service without descriptors.
  talvex::raise_open_file_limit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto environment = talvex::server_entry::default_environment();
  // The executable is where the subsystems meet: the library entry stays below them.
  environment.make_virtual_display = [](const std::filesystem::path& data_dir) {
    return talvex::vdd::make_virtual_display_controller(data_dir);
  };
  const int code = talvex::server_entry::server_main(args, std::move(environment));
  // Request threads may still be finishing after the server stopped; static destructors
  // must not run under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
