/*
 * Implements talvex-sim's network command, which edits the per-interface table under
 * network.interfaces and the network.supported switch of the simulated PC's state. set builds a
 * whole entry from defaults and options and replaces any earlier entry for that interface, remove
 * erases one entry, and supported or unsupported sets the switch. Each change is made in one
 * SimulatedPc::update, and a refused command line throws CommandUsage.
 */
#include "tools/sim_network_commands.h"

#include "tools/talvex_sim_power.h"

namespace talvex::sim_tool {

// talvex-sim --help prints this last, under its network heading.
const char* const kNetworkHelp =
    "  network set IFACE [--profile P]... [--network-id GUID]... [--adapter-id GUID] [--hardware|--virtual]\n"
    "                                the connection profiles (Public, Private, DomainAuthenticated)\n"
    "                                of interface IFACE, with the network ids, adapter id and\n"
    "                                hardware flag the interface observer reports; an interface\n"
    "                                not listed has no profile and is not hardware\n"
    "  network remove IFACE          forget IFACE's entry\n"
    "  network unsupported|supported whether network queries can be answered at all\n";

int network_command(sim::SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() >= 3 && args[1] == "set") {
    // Each new entry starts as hardware, with no profiles, no network ids and an empty adapter id.
    // So set replaces rather than merges: after two set commands for one interface, only the
    // second one's options remain.
    Json entry = {{"profiles", Json::array()}, {"network_ids", Json::array()}, {"adapter_id", ""}, {"hardware", true}};
    for (std::size_t i = 3; i < args.size(); ++i) {
      const std::string& option = args[i];
      // These two flags take no value and are handled before the value check. If both are given,
      // the last one wins.
      if (option == "--hardware" || option == "--virtual") {
        entry["hardware"] = option == "--hardware";
        continue;
      }
      // Any other option needs a following word, and this is checked before the option's name. An
      // unknown option given last is therefore reported as missing a value.
      if (i + 1 >= args.size()) throw CommandUsage(option + " needs a value");
      const std::string& value = args[++i];
      if (option == "--profile") {
        // Profile names are case-sensitive and may repeat; a repeated name is stored twice.
        if (value != "Public" && value != "Private" && value != "DomainAuthenticated") {
          throw CommandUsage("--profile is Public, Private or DomainAuthenticated");
        }
        entry["profiles"].push_back(value);
      } else if (option == "--network-id") {
        entry["network_ids"].push_back(value);
      } else if (option == "--adapter-id") {
        entry["adapter_id"] = value;
      } else {
        throw CommandUsage("unknown option " + option);
      }
    }
    // The interface name is used as the key exactly as given.
    pc.update([&](Json& state) { state["network"]["interfaces"][args[2]] = entry; });
    return 0;
  }
  if (args.size() == 2 && (args[1] == "unsupported" || args[1] == "supported")) {
    pc.update([&](Json& state) { state["network"]["supported"] = args[1] == "supported"; });
    return 0;
  }
  if (args.size() == 3 && args[1] == "remove") {
    pc.update([&](Json& state) {
      // Removing an unknown name, or removing from a state with no network table, changes nothing
      // and still returns 0.
      if (state.contains("network") && state["network"].contains("interfaces")) state["network"]["interfaces"].erase(args[2]);
    });
    return 0;
  }
  throw CommandUsage("network set IFACE [options] | network remove IFACE");
}

}  // namespace talvex::sim_tool
