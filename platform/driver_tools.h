// The fixed Windows tools the elevated driver helper runs (pnputil.exe and Windows
// PowerShell): started without a window, standard output captured, ended at a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace talvex::platform {

// One run: whether it started, whether it ran over its limit (and was ended), its exit code
// and its captured standard output.
struct ToolRun {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string output;
};

class DriverTools {
 public:
  virtual ~DriverTools() = default;
  virtual ToolRun run(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) = 0;
};

class ProcessApi;

// The tools as processes of the process seam: no console window, standard input and error on
// the null device, standard output read on a thread of its own, ended at the limit. (Windows
// runs them this way.)
class ProcessDriverTools : public DriverTools {
 public:
  explicit ProcessDriverTools(std::shared_ptr<ProcessApi> api) : api_(std::move(api)) {}
  ToolRun run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds limit) override;

 private:
  std::shared_ptr<ProcessApi> api_;
};

// The machine's two fixed tools (the simulated PC's answers off Windows).
std::shared_ptr<DriverTools> open_driver_tools();

}  // namespace talvex::platform
