// The executable `talvex`.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "peers/network_probe.h"
#include "service/http/server.h"
#include "service/launcher/desktop_launcher.h"
#include "virtual_displays/driver_helper.h"
#include "virtual_displays/virtual_display.h"

int main(int argc, char** argv) {
  // Many client connections must not leave the local service without descriptors.
  talvex::raise_open_file_limit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto environment = talvex::launcher::default_environment();
  // The executable is where the subsystems meet: the launcher library stays below them.
  environment.service.make_virtual_display = [](const std::filesystem::path& data_dir) {
    return talvex::vdd::make_virtual_display_controller(data_dir);
  };
  // The elevated driver helper's one-shot run (started with "--driver-helper").
  environment.driver_helper = [](const std::vector<std::string>& helper_args) {
    return talvex::vdd::run_driver_helper(helper_args);
  };
  environment.network_probe = [](const std::string& address, std::int64_t idle_seconds) {
    return talvex::peers::network_self_test(address, idle_seconds);
  };
  environment.packaged_build = TALVEX_PACKAGED_BUILD != 0;
  // Last, so that it sees the helper and the factories set above.
  environment.self_test = talvex::launcher::packaged_self_test(environment);
  const int code = talvex::launcher::launcher_main(args, std::move(environment));
  // Connection threads may still be finishing a request; static destructors must not run
  // under them, so the process ends here once the service has been stopped.
  std::fflush(nullptr);
  std::_Exit(code);
}
