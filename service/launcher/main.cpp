// The executable `talvex`.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/http/server.h"
#include "service/launcher/desktop_launcher.h"

int main(int argc, char** argv) {
  // Many client connections must not leave the local service without descriptors.
  talvex::raise_open_file_limit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = talvex::launcher::launcher_main(args, talvex::launcher::default_environment());
  // Connection threads may still be finishing a request; static destructors must not run
  // under them, so the process ends here once the service has been stopped.
  std::fflush(nullptr);
  std::_Exit(code);
}
