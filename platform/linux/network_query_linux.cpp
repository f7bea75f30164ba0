// On Linux the network queries are answered by the stand-in `talvex-netquery`, installed
// beside the program: it reads the addresses of its own network namespace from the kernel
// and the connection profiles from the simulated PC.
#include <filesystem>
#include <system_error>

#include "platform/network_query.h"

namespace talvex::platform {
namespace {

class LinuxNetworkQueryApi : public NetworkQueryApi {
 public:
  bool supported() override { return true; }
  ProcessStart worker_start() override { return start("worker"); }
  ProcessStart candidates_start() override { return start("candidates"); }

 private:
  static ProcessStart start(const char* mode) {
    std::error_code error;
    const auto self = std::filesystem::canonical("/proc/self/exe", error);
    const auto folder = error ? std::filesystem::path("/") : self.parent_path();
    ProcessStart process;
    process.argv = {(folder / "talvex-netquery").string(), mode};
    process.cwd = "/";
    return process;
  }
};

}  // namespace

std::shared_ptr<NetworkQueryApi> open_network_query_api() { return std::make_shared<LinuxNetworkQueryApi>(); }

}  // namespace talvex::platform
