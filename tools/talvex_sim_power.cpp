/*
 * Implements the scheme and target commands of a simulation tool, which edit a simulated PC's JSON
 * state. Each handler first checks its arguments with a small parser that splits positional words,
 * valued options and flags, and throws CommandUsage on bad input before anything is changed. Every
 * change then goes through pc.update. Scheme edits pass through edit_schemes, which reads the
 * section with power_schemes_section, lets a callback alter it and writes it back whole under
 * "power_schemes". Problems found inside an update, such as an unknown scheme, throw runtime_error
 * instead.
 */
#include "tools/talvex_sim_power.h"

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/simulated/simulated_display_config.h"
#include "platform/simulated/simulated_power.h"

namespace talvex::sim_tool {
namespace {

// These are the only setting names accepted by scheme set and by the SETTING half of scheme
// retain.
const std::set<std::string> kSettingNames = {"display", "sleep", "unattended", "hibernate_idle", "wake_timers"};

// Any exception from parsing or from the int64 conversion is swallowed and reported as a usage
// error naming `what`, for example "VALUE needs an integer, not 'abc'".
std::int64_t integer(const std::string& text, const std::string& what) {
  std::optional<std::int64_t> value;
  try {
    value = json_as_int64(parse_strict(text));
  } catch (const std::exception&) {
    value.reset();
  }
  if (!value) throw CommandUsage(what + " needs an integer, not '" + text + "'");
  return *value;
}

// Round-trips the text through the platform GUID parser, so the stored key always takes
// guid_to_text's spelling whatever form the user typed.
std::string guid_text(const std::string& text) {
  auto g = platform::guid_from_text(text);
  if (!g) throw CommandUsage("'" + text + "' is not a GUID");
  return platform::guid_to_text(*g);
}

// A word made only of digits is taken as a display number, so "2" becomes \\.\DISPLAY2. Anything
// else, the empty string included, is used unchanged as the device name.
std::string device_name(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return "\\\\.\\DISPLAY" + text;
  }
  return text;
}

// Positional words, --name value options and flags, from `from` on.
struct Words {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

// A valued option takes the following word as its value even if that word starts with "--", and a
// repeated option keeps the last value. A valued option in last place throws, as does any "--"
// word in neither set.
Words parse(const std::vector<std::string>& args, std::size_t from, const std::set<std::string>& valued,
            const std::set<std::string>& flags) {
  Words w;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      w.positional.push_back(a);
    } else if (valued.contains(a)) {
      if (i + 1 >= args.size()) throw CommandUsage(a + " needs a value");
      w.values[a] = args[++i];
    } else if (flags.contains(a)) {
      w.flags.insert(a);
    } else {
      throw CommandUsage("unknown option " + a);
    }
  }
  return w;
}

// The callback works on a copy and the assignment runs only after it returns. A throw from
// `change` therefore propagates before the section is stored back.
void edit_schemes(sim::SimulatedPc& pc, const std::function<void(Json&)>& change) {
  pc.update([&](Json& state) {
    Json section = sim::power_schemes_section(state);
    change(section);
    state["power_schemes"] = section;
  });
}

void require_source(const std::string& source) {
  if (source != "ac" && source != "dc") throw CommandUsage("the source is ac or dc, not " + source);
}

}  // namespace

const char* const kSchemeTargetHelp = R"(
power schemes (the Balanced scheme 381b4222-f694-41f0-9685-ff5bb260df2e is active at first,
with display 600/300, sleep 1800/1800, unattended 120/120, hibernate_idle 10800/10800 and
wake_timers 1/1 seconds on ac/dc):
  scheme set SETTING SOURCE VALUE [--scheme G]
                                a value of the active scheme (or of G); SETTING is display,
                                sleep, unattended, hibernate_idle or wake_timers, SOURCE ac or dc
  scheme add GUID               add a scheme holding the active scheme's values
  scheme activate GUID [--at-call CALL --nth N]
                                make GUID the active scheme now, or just before the Nth call of
                                CALL from now on (such as PowerWriteACValueIndex)
  scheme retain SETTING:SOURCE on|off
                                off: writes of that value succeed but are not kept
  Fault calls: PowerGetActiveScheme, PowerReadACValueIndex, PowerReadDCValueIndex,
  PowerWriteACValueIndex, PowerWriteDCValueIndex, PowerSetActiveScheme and
  SetThreadExecutionState.
display targets (the monitors behind a display device; by default one active target named
by the monitor's description, from its EDID):
  target add D --name T --path P [--no-edid] [--inactive] [--name-fails]
                                add a target to device D (which need not be a monitor: an
                                output that is switched off)
  target clear D                leave device D without targets
  Fault calls: GetDisplayConfigBufferSizes, QueryDisplayConfig (122: the configuration
  changed), DisplayConfigGetDeviceInfo.
)";

// args[0] is the command word itself and is not read. Success always returns 0, and every failure
// is an exception.
int scheme_command(sim::SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() < 2) throw CommandUsage("scheme needs set, add, activate or retain");
  const std::string& verb = args[1];
  if (verb == "set") {
    Words w = parse(args, 2, {"--scheme"}, {});
    if (w.positional.size() != 3) throw CommandUsage("scheme set needs SETTING SOURCE VALUE");
    const std::string setting = w.positional[0], source = w.positional[1];
    if (!kSettingNames.contains(setting)) throw CommandUsage("unknown setting " + setting);
    require_source(source);
    const std::int64_t value = integer(w.positional[2], "VALUE");
    // Keeps VALUE within 0 to 4294967295, the range of an unsigned 32-bit number.
    if (value < 0 || value > 0xFFFFFFFFLL) throw CommandUsage("VALUE must be a 32-bit unsigned number");
    // The --scheme GUID is checked outside the update, so a malformed one fails as a usage error
    // before any state is touched.
    const std::optional<std::string> named =
        w.values.contains("--scheme") ? std::optional(guid_text(w.values["--scheme"])) : std::nullopt;
    edit_schemes(pc, [&](Json& s) {
      // Without --scheme, the active scheme is read from the state at update time.
      const std::string scheme = named ? *named : s["active"].get<std::string>();
      if (!s["schemes"].contains(scheme)) throw std::runtime_error("no scheme " + scheme);
      s["schemes"][scheme][setting][source] = value;
    });
    return 0;
  }
  if (verb == "add") {
    Words w = parse(args, 2, {}, {});
    if (w.positional.size() != 1) throw CommandUsage("scheme add needs one GUID");
    const std::string scheme = guid_text(w.positional[0]);
    edit_schemes(pc, [&](Json& s) {
      if (s["schemes"].contains(scheme)) throw std::runtime_error("scheme " + scheme + " exists");
      // The new scheme starts with the active scheme's settings under the new key. The active
      // scheme itself does not change.
      s["schemes"][scheme] = s["schemes"][s["active"].get<std::string>()];
    });
    return 0;
  }
  if (verb == "activate") {
    Words w = parse(args, 2, {"--at-call", "--nth"}, {});
    if (w.positional.size() != 1) throw CommandUsage("scheme activate needs one GUID");
    const std::string scheme = guid_text(w.positional[0]);
    // The two options must come as a pair. Either one alone is rejected.
    if (w.values.contains("--at-call") != w.values.contains("--nth")) {
      throw CommandUsage("--at-call and --nth go together");
    }
    edit_schemes(pc, [&](Json& s) {
      if (!s["schemes"].contains(scheme)) throw std::runtime_error("no scheme " + scheme);
      if (!w.values.contains("--at-call")) {
        s["active"] = scheme;
        return;
      }
      // --nth is parsed only after the scheme check, so a bad count is reported inside the update.
      // Each entry records the call name, the 1-based count, the target scheme and a seen counter
      // starting at 0. By the help text, "--at-call PowerWriteACValueIndex --nth 2" activates the
      // scheme just before the second such call.
      const std::int64_t nth = integer(w.values["--nth"], "--nth");
      if (nth < 1) throw CommandUsage("--nth counts from 1");
      s["activations"].push_back(
          Json{{"call", w.values["--at-call"]}, {"at", nth}, {"scheme", scheme}, {"seen", 0}});
    });
    return 0;
  }
  if (verb == "retain") {
    Words w = parse(args, 2, {}, {});
    if (w.positional.size() != 2 || (w.positional[1] != "on" && w.positional[1] != "off")) {
      throw CommandUsage("scheme retain needs SETTING:SOURCE on|off");
    }
    const std::string key = w.positional[0];
    const auto colon = key.find(':');
    // "display" with no colon is rejected here. "display:ac:x" passes this check but then fails
    // require_source, because the source part is "ac:x".
    if (colon == std::string::npos || !kSettingNames.contains(key.substr(0, colon))) {
      throw CommandUsage("SETTING:SOURCE such as display:ac, not " + key);
    }
    require_source(key.substr(colon + 1));
    const bool retained = w.positional[1] == "on";
    edit_schemes(pc, [&](Json& s) {
      // The list is rebuilt without the key, and the key is appended back only for off. Repeating
      // off therefore leaves one entry, and on removes it. For example, ["display:ac"] followed by
      // sleep:dc off becomes ["display:ac","sleep:dc"].
      Json kept = Json::array();
      for (const Json& u : s["unretained"]) {
        if (u != key) kept.push_back(u);
      }
      if (!retained) kept.push_back(key);
      s["unretained"] = kept;
    });
    return 0;
  }
  throw CommandUsage("unknown scheme command " + verb);
}

int target_command(sim::SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() < 2) throw CommandUsage("target needs add or clear");
  const std::string& verb = args[1];
  // clear is parsed with no options, so any "--" word given to it throws.
  if (verb != "add" && verb != "clear") throw CommandUsage("unknown target command " + verb);
  Words w = verb == "add" ? parse(args, 2, {"--name", "--path"}, {"--no-edid", "--inactive", "--name-fails"})
                          : parse(args, 2, {}, {});
  if (w.positional.size() != 1) throw CommandUsage("target " + verb + " needs one device");
  const std::string device = device_name(w.positional[0]);
  if (verb == "add" && (!w.values.contains("--name") || !w.values.contains("--path"))) {
    throw CommandUsage("target add needs --name and --path");
  }
  pc.update([&](Json& state) {
    // For clear, this empty array is stored as the device's list, leaving it with no targets.
    Json list = Json::array();
    if (verb == "add") {
      // Start from what the device shows now, its default target included.
      for (const auto& [source, targets] : sim::display_targets_of(state)) {
        // Only the targets of the named device are copied. Other devices are kept as they are in
        // the state.
        if (source != device) continue;
        for (const sim::SimTarget& t : targets) list.push_back(sim::target_to_json(t));
      }
      sim::SimTarget added;
      added.name = w.values["--name"];
      added.path = w.values["--path"];
      added.from_edid = !w.flags.contains("--no-edid");
      added.active = !w.flags.contains("--inactive");
      added.name_fails = w.flags.contains("--name-fails");
      list.push_back(sim::target_to_json(added));
    }
    // Replaces a missing or non-object "display_targets" with an object, so indexing by device
    // name below works.
    if (!state.contains("display_targets") || !state["display_targets"].is_object()) {
      state["display_targets"] = Json::object();
    }
    // The device's whole entry is replaced, so add carries over its earlier targets through the
    // list built above.
    state["display_targets"][device] = list;
  });
  return 0;
}

}  // namespace talvex::sim_tool
