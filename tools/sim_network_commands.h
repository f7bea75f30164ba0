// talvex-sim's network commands: the OS network-state table the network-query stand-in reads.
#pragma once

#include <string>
#include <vector>

#include "platform/simulated/simulated_pc.h"

namespace talvex::sim_tool {

extern const char* const kNetworkHelp;

// Throws CommandUsage (talvex_sim_power.h) for a command line it refuses.
int network_command(sim::SimulatedPc& pc, const std::vector<std::string>& args);

}  // namespace talvex::sim_tool
