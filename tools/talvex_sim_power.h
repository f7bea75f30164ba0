// talvex-sim's power-scheme and display-target commands.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/simulated/simulated_pc.h"

namespace talvex::sim_tool {

// A command line these commands refuse (talvex-sim answers it with exit status 2).
struct CommandUsage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

extern const char* const kSchemeTargetHelp;

int scheme_command(sim::SimulatedPc& pc, const std::vector<std::string>& args);
int target_command(sim::SimulatedPc& pc, const std::vector<std::string>& args);

}  // namespace talvex::sim_tool
