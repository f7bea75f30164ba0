// talvex-sim: creates, shows and changes the simulated PC named by TALVEX_SIMULATED_PC (else
// the user's XDG state folder), so tests never write its files themselves.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/simulated/simulated_pc.h"

namespace {

using talvex::Json;
using talvex::sim::SimulatedPc;

constexpr const char* kHelp = R"(usage: talvex-sim <command> [options]

The simulated PC lives in the folder named by TALVEX_SIMULATED_PC, else in simulated-pc under
$XDG_STATE_HOME (or ~/.local/state). It is created with one 1920x1080 monitor at 100% on
first use.

commands:
  show                          print the state document
  reset                         go back to the default desktop (faults cleared)
  monitor add [--device D] --x N --y N --width N --height N [--scale P] [--primary]
              [--description TEXT | --no-description]
                                add a monitor (device defaults to the next \\.\DISPLAYn)
  monitor set D [--x N] [--y N] [--width N] [--height N] [--scale P] [--primary]
              [--description TEXT | --no-description]
                                change a monitor
  monitor remove D              remove a monitor (the first left becomes primary if needed)
  fault set CALL --at N --error E [--times T]
                                fail the Nth call of CALL (a Windows function name, such as
                                BitBlt) from now on with Windows error E, T times (default
                                1; 0: every call from the Nth on)
  fault clear [CALL]            remove the faults of CALL, or all faults
  journal [--clear]             print the journal of observed calls, one JSON object a line,
                                or empty it

D is a device name (\\.\DISPLAY2) or its number (2). Scales are percentages (100 to 500).
Exit status: 0 done, 1 failed, 2 usage error.
)";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::int64_t parse_int(const std::string& text, const std::string& option) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(option + " needs an integer, not '" + text + "'");
  }
  return value;
}

std::string device_name(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return "\\\\.\\DISPLAY" + text;
  }
  return text;
}

// Options of the form --name value, and flags.
struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  std::vector<std::string> positional;

  bool flag(const std::string& name) const {
    for (const auto& f : flags) {
      if (f == name) return true;
    }
    return false;
  }
  std::optional<std::int64_t> integer(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return parse_int(it->second, name);
  }
};

Options parse_options(const std::vector<std::string>& args, std::size_t from,
                      const std::vector<std::string>& valued, const std::vector<std::string>& flags) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      o.positional.push_back(a);
      continue;
    }
    bool known = false;
    for (const auto& v : valued) {
      if (a == v) {
        if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
        o.values[a] = args[++i];
        known = true;
      }
    }
    for (const auto& f : flags) {
      if (a == f) {
        o.flags.push_back(a);
        known = true;
      }
    }
    if (!known) throw UsageError("unknown option " + a);
  }
  return o;
}

void apply_monitor_options(Json& m, const Options& o) {
  for (const char* key : {"x", "y", "width", "height", "scale"}) {
    if (auto v = o.integer(std::string("--") + key)) m[key] = *v;
  }
  if (o.flag("--no-description")) m.erase("description");
  if (auto it = o.values.find("--description"); it != o.values.end()) m["description"] = it->second;
}

void make_primary(Json& state, const std::string& device) {
  for (Json& m : state["monitors"]) m["primary"] = m["device"].get<std::string>() == device;
}

Json::iterator find_monitor(Json& state, const std::string& device) {
  Json& list = state["monitors"];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)["device"].get<std::string>() == device) return it;
  }
  throw std::runtime_error("no monitor " + device);
}

int monitor_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() < 2) throw UsageError("monitor needs add, set or remove");
  const std::vector<std::string> valued = {"--device", "--x", "--y", "--width", "--height",
                                           "--scale", "--description"};
  const std::vector<std::string> flags = {"--primary", "--no-description"};
  const std::string& verb = args[1];
  if (verb == "add") {
    Options o = parse_options(args, 2, valued, flags);
    if (!o.positional.empty()) throw UsageError("monitor add takes no device argument; use --device");
    for (const char* key : {"--x", "--y", "--width", "--height"}) {
      if (!o.values.contains(key)) throw UsageError(std::string("monitor add needs ") + key);
    }
    pc.update([&](Json& state) {
      std::string device;
      if (auto it = o.values.find("--device"); it != o.values.end()) {
        device = device_name(it->second);
      } else {
        for (int n = 1;; ++n) {
          device = "\\\\.\\DISPLAY" + std::to_string(n);
          bool taken = false;
          for (const Json& m : state["monitors"]) taken = taken || m["device"] == device;
          if (!taken) break;
        }
      }
      Json m{{"device", device}, {"x", 0},         {"y", 0},        {"width", 0},
             {"height", 0},      {"scale", 100},   {"primary", false},
             {"description", "Generic PnP Monitor"}};
      apply_monitor_options(m, o);
      state["monitors"].push_back(m);
      if (o.flag("--primary") || state["monitors"].size() == 1) make_primary(state, device);
    });
    return 0;
  }
  if (verb == "set") {
    Options o = parse_options(args, 2, valued, flags);
    if (o.positional.size() != 1) throw UsageError("monitor set needs one device");
    if (o.values.contains("--device")) throw UsageError("monitor set does not rename a device");
    const std::string device = device_name(o.positional[0]);
    pc.update([&](Json& state) {
      apply_monitor_options(*find_monitor(state, device), o);
      if (o.flag("--primary")) make_primary(state, device);
    });
    return 0;
  }
  if (verb == "remove") {
    Options o = parse_options(args, 2, {}, {});
    if (o.positional.size() != 1) throw UsageError("monitor remove needs one device");
    const std::string device = device_name(o.positional[0]);
    pc.update([&](Json& state) {
      state["monitors"].erase(find_monitor(state, device));
      bool any_primary = false;
      for (const Json& m : state["monitors"]) any_primary = any_primary || m["primary"].get<bool>();
      if (!any_primary && !state["monitors"].empty()) state["monitors"][0]["primary"] = true;
    });
    return 0;
  }
  throw UsageError("unknown monitor command " + verb);
}

int fault_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() < 2) throw UsageError("fault needs set or clear");
  const std::string& verb = args[1];
  if (verb == "set") {
    Options o = parse_options(args, 2, {"--at", "--error", "--times"}, {});
    if (o.positional.size() != 1) throw UsageError("fault set needs one call name");
    auto at = o.integer("--at");
    auto error = o.integer("--error");
    if (!at || !error) throw UsageError("fault set needs --at and --error");
    const std::int64_t times = o.integer("--times").value_or(1);
    pc.update([&](Json& state) {
      if (!state.contains("faults")) state["faults"] = Json::array();
      state["faults"].push_back(Json{{"call", o.positional[0]},
                                     {"at", *at},
                                     {"error", *error},
                                     {"times", times},
                                     {"seen", 0}});
    });
    return 0;
  }
  if (verb == "clear") {
    Options o = parse_options(args, 2, {}, {});
    if (o.positional.size() > 1) throw UsageError("fault clear takes at most one call name");
    pc.update([&](Json& state) {
      Json kept = Json::array();
      if (!o.positional.empty() && state.contains("faults")) {
        for (const Json& f : state["faults"]) {
          if (f["call"].get<std::string>() != o.positional[0]) kept.push_back(f);
        }
      }
      state["faults"] = kept;
    });
    return 0;
  }
  throw UsageError("unknown fault command " + verb);
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("a command is needed");
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return 0;
  }
  auto pc = SimulatedPc::open_folder(SimulatedPc::folder_from_environment());
  if (command == "show") {
    if (args.size() != 1) throw UsageError("show takes no arguments");
    std::cout << talvex::indented_json(pc->state()) << "\n";
    return 0;
  }
  if (command == "reset") {
    if (args.size() != 1) throw UsageError("reset takes no arguments");
    pc->update([](Json& state) { state = SimulatedPc::default_state(); });
    return 0;
  }
  if (command == "monitor") return monitor_command(*pc, args);
  if (command == "fault") return fault_command(*pc, args);
  if (command == "journal") {
    Options o = parse_options(args, 1, {}, {"--clear"});
    if (!o.positional.empty()) throw UsageError("journal takes only --clear");
    if (o.flag("--clear")) {
      pc->clear_journal();
      return 0;
    }
    for (const Json& entry : pc->journal_entries()) std::cout << talvex::compact_json(entry) << "\n";
    return 0;
  }
  throw UsageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const UsageError& e) {
    std::cerr << "talvex-sim: " << e.what() << "\n(talvex-sim --help lists the commands)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "talvex-sim: " << e.what() << "\n";
    return 1;
  }
}
