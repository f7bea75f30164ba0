// talvex-sim's system power commands: the shutdown privilege and the pending shutdown.
#pragma once

#include <string>
#include <vector>

#include "platform/simulated/simulated_pc.h"

namespace talvex::sim_tool {

extern const char* const kSystemPowerHelp;

// Throws CommandUsage (talvex_sim_power.h) for a command line it refuses.
int system_power_command(sim::SimulatedPc& pc, const std::vector<std::string>& args);

}  // namespace talvex::sim_tool
