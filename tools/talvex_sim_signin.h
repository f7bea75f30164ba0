// talvex-sim's registry and identity commands.
#pragma once

#include <string>
#include <vector>

#include "platform/simulated/simulated_pc.h"
#include "tools/talvex_sim_power.h"

namespace talvex::sim_tool {

extern const char* const kRegistryIdentityHelp;

// Both commands read args[1] as the subcommand, throw CommandUsage for a command line they refuse
// and return 0 otherwise.
int registry_command(sim::SimulatedPc& pc, const std::vector<std::string>& args);
int identity_command(sim::SimulatedPc& pc, const std::vector<std::string>& args);

}  // namespace talvex::sim_tool
