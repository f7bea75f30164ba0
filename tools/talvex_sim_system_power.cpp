/*
 * Handles the simulator's power command. privilege stores held or missing in the system_power
 * section through one update of the simulated PC. show prints that section as compact JSON from
 * the current state. Any other command line throws CommandUsage.
 */
#include "tools/talvex_sim_system_power.h"

#include <iostream>

#include "platform/simulated/simulated_system_power.h"
#include "tools/talvex_sim_power.h"

namespace talvex::sim_tool {

const char* const kSystemPowerHelp = R"(  power privilege held|missing  whether the account may enable the shutdown privilege
  power show                    print the privilege and the shutdown state
)";

int system_power_command(sim::SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() == 3 && args[1] == "privilege") {
    if (args[2] != "held" && args[2] != "missing") throw CommandUsage("power privilege takes held or missing");
    pc.update([&](Json& state) {
      // The section is read through system_power_section, changed and written back whole.
      Json section = sim::system_power_section(state);
      section["privilege"] = args[2];
      state["system_power"] = section;
    });
    return 0;
  }
  if (args.size() == 2 && args[1] == "show") {
    std::cout << compact_json(sim::system_power_section(pc.state())) << "\n";
    return 0;
  }
  throw CommandUsage("power needs privilege held|missing or show");
}

}  // namespace talvex::sim_tool
