// The driver tools as real processes of this machine: posix_spawn with only the output pipe
// inherited, killed at the limit.
#pragma once

#include "platform/driver_tools.h"

namespace talvex::platform {

class SpawnedDriverTools : public DriverTools {
 public:
  ToolRun run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds limit) override;
};

}  // namespace talvex::platform
