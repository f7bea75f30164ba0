// On the simulated PC the network queries are answered by the stand-in `talvex-netquery`,
// installed beside the program: it reads the addresses of its own network namespace from the
// kernel and the connection profiles from the simulated PC. Whether the machine answers at
// all is the simulated PC's "network supported" flag (talvex-sim network unsupported).
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/network_query.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::platform {
namespace {

class SimulatedNetworkQueryApi : public NetworkQueryApi {
 public:
  bool supported() override {
    try {
      const auto state = sim::SimulatedPc::shared()->shared_state();
      const auto network = state->find("network");
      if (network == state->end() || !network->is_object()) return true;
      const auto flag = network->find("supported");
      return flag == network->end() || *flag != false;
    } catch (const std::exception&) {
      return false;  // a machine that cannot be read answers no query
    }
  }
  ProcessStart worker_start() override { return start("worker"); }
  ProcessStart candidates_start() override { return start("candidates"); }
  ProcessStart observer_start() override { return start("observer"); }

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

std::shared_ptr<NetworkQueryApi> open_network_query_api() { return std::make_shared<SimulatedNetworkQueryApi>(); }

}  // namespace talvex::platform
