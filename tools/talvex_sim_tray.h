// talvex-sim's notification-area commands: messages for the tray window, the next menu
// choice and the display-state power notifications.
#pragma once

#include <string>
#include <vector>

#include "platform/simulated/simulated_pc.h"

namespace talvex::sim_tool {

extern const char* const kTrayHelp;

// Throws CommandUsage (talvex_sim_power.h) for a command line it refuses.
int tray_command(sim::SimulatedPc& pc, const std::vector<std::string>& args);

}  // namespace talvex::sim_tool
