// talvex-sim: creates, shows and changes the simulated PC named by TALVEX_SIMULATED_PC (else
// the user's XDG state folder), so tests never write its files themselves.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/simulated/framebuffer.h"
#include "platform/simulated/simulated_driver.h"
#include "platform/simulated/simulated_pc.h"
#include "tools/sim_network_commands.h"
#include "tools/talvex_sim_power.h"
#include "tools/talvex_sim_system_power.h"
#include "tools/talvex_sim_signin.h"
#include "tools/sim_driver_commands.h"
#include "tools/sim_shell_commands.h"
#include "tools/talvex_sim_tray.h"

namespace {

using talvex::Json;
using talvex::sim::SimulatedPc;

// The main help text. run prints it first and then appends the help blocks of the other command
// groups.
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
  fault set CALL --at N --hang-ms M [--error E] [--times T]
                                block those calls M ms first (then fail with E if given)
  fault clear [CALL]            remove the faults of CALL, or all faults
  display-fault report-refresh D HZ
                                after its next apply output D reports rate HZ until applied again
  display-fault move-after-apply D --x N --y N
                                physical display D moves to (N, N) after the next apply
  display-fault clear           remove the display faults
  mode set D --width W --height H [--refresh HZ]
                                change virtual output D's mode out of band (default 60 Hz)
  journal [--clear]             print the journal of observed calls, one JSON object a line,
                                or empty it
  window add [--hwnd H] --x N --y N --width N --height N [--title TEXT] [--pid N]
             [--image PATH] [--hidden] [--minimized] [--cloaked | --cloak-unreadable]
             [--frame X,Y,W,H | --no-frame] [--no-rect] [--bottom] [--foreground]
                                add a top-level window at the top of the z-order (--bottom:
                                below every other) and print its handle; the rect is the
                                GetWindowRect answer in physical pixels, the frame the DWM
                                extended frame bounds (default: the rect; --no-frame: DWM
                                has none); --image is the owning process's image path
                                (without it the process cannot be opened); the pid defaults
                                to a new process
  window set H [--x N] [--y N] [--width N] [--height N] [--title TEXT] [--pid N]
             [--image PATH | --no-image] [--visible | --hidden] [--minimized | --restored]
             [--cloaked | --uncloaked | --cloak-unreadable]
             [--frame X,Y,W,H | --no-frame | --frame-as-rect] [--no-rect] [--top | --bottom]
                                change a window (--top, --bottom: move it in the z-order)
  window remove H               close a window
  window foreground H|none      make a window the foreground window, or none
  session lock locked|unlocked|unreadable
                                the session's lock state as WTSQuerySessionInformationW
                                reports it (unreadable: the flags say unknown)
  session wtsapi32 present|missing
                                whether wtsapi32 can be loaded
  session os-version MAJOR.MINOR[.BUILD]
                                the Windows version (6.1 reports the lock flags swapped)
  input-desktop available | other NAME | unavailable [--error E]
                                the input desktop: the thread's own "Default", another
                                desktop (such as Winlogon), or none (OpenInputDesktop fails
                                with error E, default 5)
  cursor [--x N --y N] [--flags F]
                                move the cursor (physical pixels) and set the CURSORINFO flags
                                GetCursorInfo answers (1 showing, 0 hidden, 2 suppressed)
  framebuffer --x N --y N --width N --height N --out FILE
                                write what the screen shows in that desktop rectangle
                                (physical pixels) to FILE as raw RGB bytes, rows top to
                                bottom; pixels on no monitor are black
  system [--computer-name TEXT] [--user-name TEXT | --no-user-name] [--boot-time SECONDS]
                                the host name, the account (--no-user-name: GetUserNameW
                                fails) and the epoch second the tick count started at

D is a device name (\\.\DISPLAY2) or its number (2). Scales are percentages (100 to 500).
H is a window handle in hexadecimal (0x10010) or decimal. Fault calls of the windows are
EnumWindows, IsWindowVisible, IsIconic, GetForegroundWindow, GetWindowRect, GetWindowTextW,
GetWindowThreadProcessId, DwmGetWindowAttribute, OpenProcess, QueryFullProcessImageNameW,
CloseHandle, WTSQuerySessionInformationW, RtlGetVersion, OpenInputDesktop,
GetThreadDesktop, GetUserObjectInformationW and CloseDesktop; of the system, GetCursorInfo,
GetComputerNameExW, GetUserNameW, GetTickCount64, RegOpenKeyExW and RegQueryValueExW.
Data protection faults are CryptProtectData and CryptUnprotectData; a sealed value opens only
for the user name it was sealed under (system --user-name).
Exit status: 0 done, 1 failed, 2 usage error.
)";

// Marks a refused command line. main reports it with exit status 2 and a pointer to --help, while
// any other exception exits 1. run converts the other groups' CommandUsage and
// std::invalid_argument into this type.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses the whole string as a decimal number with std::from_chars. An empty text, a leading '+',
// trailing text such as "12px", or a value outside int64 throws UsageError naming the option. A
// leading '-' is accepted, so callers that need a range must check it themselves.
std::int64_t parse_int(const std::string& text, const std::string& option) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(option + " needs an integer, not '" + text + "'");
  }
  return value;
}

// Only an all-digit text is expanded: "2" becomes \\.\DISPLAY2. A full name, "-2" or "" is
// returned unchanged. The name is not checked against the monitors.
std::string device_name(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return "\\\\.\\DISPLAY" + text;
  }
  return text;
}

// Options of the form --name value, and flags.
struct Options {
  // When an option is given twice, the later value overwrites the earlier map entry.
  std::map<std::string, std::string> values;
  // Flags are kept in order, with repeats; callers only test whether a flag is present.
  std::vector<std::string> flags;
  // Words that do not start with "--", in order, including words such as "-5".
  std::vector<std::string> positional;

  bool flag(const std::string& name) const {
    for (const auto& f : flags) {
      if (f == name) return true;
    }
    return false;
  }
  // Returns nullopt for an absent option. A present option that is not an integer throws
  // UsageError, so callers can use the result to test presence.
  std::optional<std::int64_t> integer(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return parse_int(it->second, name);
  }
};

// Splits args, starting at index from, into valued options, flags and positional words. A word is
// an option only if it begins with "--". A valued option takes the next word whatever it is, so
// "--title --x" stores "--x" as the title. A "--" word in neither list throws, so each command
// accepts only the options it lists.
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

// Writes only the options that are present onto monitor m; for set, every other field keeps its
// value. If both --no-description and --description are given, the description is erased and then
// written, so the given text wins.
void apply_monitor_options(Json& m, const Options& o) {
  for (const char* key : {"x", "y", "width", "height", "scale"}) {
    if (auto v = o.integer(std::string("--") + key)) m[key] = *v;
  }
  if (o.flag("--no-description")) m.erase("description");
  if (auto it = o.values.find("--description"); it != o.values.end()) m["description"] = it->second;
}

// Marks exactly the named monitor primary and clears every other one; if no monitor has that name,
// none is left primary.
void make_primary(Json& state, const std::string& device) {
  for (Json& m : state["monitors"]) m["primary"] = m["device"].get<std::string>() == device;
}

// The iterator points into state["monitors"] and stays valid only until that array changes. An
// unknown device is a runtime_error, which exits with status 1 rather than as a usage error.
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
        // Picks the lowest free DISPLAYn: with DISPLAY1 and DISPLAY3 present, n = 1 is taken and n
        // = 2 is chosen. A name given with --device bypasses this search.
        for (int n = 1;; ++n) {
          device = "\\\\.\\DISPLAY" + std::to_string(n);
          bool taken = false;
          for (const Json& m : state["monitors"]) taken = taken || m["device"] == device;
          if (!taken) break;
        }
      }
      // Defaults for the fields the options may leave out. add always replaces x, y, width and
      // height because it requires them.
      Json m{{"device", device}, {"x", 0},         {"y", 0},        {"width", 0},
             {"height", 0},      {"scale", 100},   {"primary", false},
             {"description", "Generic PnP Monitor"}};
      apply_monitor_options(m, o);
      state["monitors"].push_back(m);
      // A monitor added to an empty list becomes primary even without --primary. make_primary runs
      // after push_back, so it also clears the previous primary.
      if (o.flag("--primary") || state["monitors"].size() == 1) make_primary(state, device);
    });
    return 0;
  }
  if (verb == "set") {
    Options o = parse_options(args, 2, valued, flags);
    if (o.positional.size() != 1) throw UsageError("monitor set needs one device");
    // --device is in the shared list of valued options, so set has to refuse it here rather than
    // in parse_options.
    if (o.values.contains("--device")) throw UsageError("monitor set does not rename a device");
    const std::string device = device_name(o.positional[0]);
    pc.update([&](Json& state) {
      apply_monitor_options(*find_monitor(state, device), o);
      // Without --primary the primary flags stay as they are, so set never removes the primary.
      if (o.flag("--primary")) make_primary(state, device);
    });
    return 0;
  }
  if (verb == "remove") {
    Options o = parse_options(args, 2, {}, {});
    if (o.positional.size() != 1) throw UsageError("monitor remove needs one device");
    const std::string device = device_name(o.positional[0]);
    pc.update([&](Json& state) {
      // Erases first, then checks for a primary. If the removed monitor was primary, the first
      // remaining monitor takes over; removing the last monitor leaves an empty list.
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
    Options o = parse_options(args, 2, {"--at", "--error", "--times", "--hang-ms"}, {});
    if (o.positional.size() != 1) throw UsageError("fault set needs one call name");
    auto at = o.integer("--at");
    auto error = o.integer("--error");
    auto hang_ms = o.integer("--hang-ms");
    // A fault needs a position and at least one effect. --error and --hang-ms may both be given,
    // in which case the call blocks and then fails.
    if (!at || (!error && !hang_ms)) throw UsageError("fault set needs --at and --error or --hang-ms");
    // times defaults to 1. Neither --at nor --times is range-checked here, so 0 and negative
    // values are stored as given.
    const std::int64_t times = o.integer("--times").value_or(1);
    pc.update([&](Json& state) {
      if (!state.contains("faults")) state["faults"] = Json::array();
      // seen starts at 0 for every new fault. Faults are appended, so two faults for the same call
      // exist side by side.
      Json fault{{"call", o.positional[0]}, {"at", *at}, {"times", times}, {"seen", 0}};
      if (error) fault["error"] = *error;
      if (hang_ms) fault["hang_ms"] = *hang_ms;
      state["faults"].push_back(fault);
    });
    return 0;
  }
  if (verb == "clear") {
    Options o = parse_options(args, 2, {}, {});
    if (o.positional.size() > 1) throw UsageError("fault clear takes at most one call name");
    pc.update([&](Json& state) {
      Json kept = Json::array();
      // With no call name nothing is kept, so every fault is removed. With a name, only faults of
      // other calls survive. Either way, the state ends with a faults array.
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

int mode_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "set") throw UsageError("mode needs set");
  Options o = parse_options(args, 2, {"--width", "--height", "--refresh"}, {});
  auto width = o.integer("--width");
  auto height = o.integer("--height");
  if (o.positional.size() != 1 || !width || !height) throw UsageError("mode set needs a device, --width and --height");
  // The refresh rate defaults to 60; width, height and rate are not range-checked here.
  talvex::sim::simulated_mode_set(pc, device_name(o.positional[0]), *width, *height, o.integer("--refresh").value_or(60));
  return 0;
}

int display_fault_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() < 2) throw UsageError("display-fault needs report-refresh, move-after-apply or clear");
  const std::string& verb = args[1];
  if (verb == "report-refresh") {
    Options o = parse_options(args, 2, {}, {});
    std::int64_t rate = 0;
    // report-refresh takes the device and the rate as two positional words rather than as options.
    if (o.positional.size() != 2 || std::from_chars(o.positional[1].data(), o.positional[1].data() + o.positional[1].size(), rate).ec != std::errc()) {
      throw UsageError("display-fault report-refresh needs a device and a rate");
    }
    talvex::sim::simulated_display_fault_report_refresh(pc, device_name(o.positional[0]), rate);
    return 0;
  }
  if (verb == "move-after-apply") {
    Options o = parse_options(args, 2, {"--x", "--y"}, {});
    auto x = o.integer("--x");
    auto y = o.integer("--y");
    if (o.positional.size() != 1 || !x || !y) throw UsageError("display-fault move-after-apply needs a device, --x and --y");
    talvex::sim::simulated_display_fault_move_after_apply(pc, device_name(o.positional[0]), *x, *y);
    return 0;
  }
  if (verb == "clear") {
    if (args.size() != 2) throw UsageError("display-fault clear takes no arguments");
    talvex::sim::simulated_display_faults_clear(pc);
    return 0;
  }
  throw UsageError("unknown display-fault command " + verb);
}

// Accepts decimal or hexadecimal with a 0x or 0X prefix: "0x10010" gives 65552. A bare "0x" is too
// short to count as hex and then fails as decimal. Zero, negative values and trailing text are
// refused.
std::int64_t parse_handle(const std::string& text) {
  std::int64_t value = 0;
  const bool hex = text.size() > 2 && (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0);
  const char* begin = text.data() + (hex ? 2 : 0);
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value, hex ? 16 : 10);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    throw UsageError("a window handle is a positive number, not '" + text + "'");
  }
  return value;
}

// Formats a handle as lower-case hex with a 0x prefix, the form window add prints: 65552 gives
// 0x10010. 32 characters hold any int64 in base 16.
std::string handle_text(std::int64_t hwnd) {
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, hwnd, 16);
  return "0x" + std::string(digits, end);
}

// Splits on every comma and parses each part with parse_int, so an empty part, as in "1,,2,3",
// fails as a non-integer. Exactly four parts are needed: "10,20,300,200" gives x 10, y 20, width
// 300 and height 200.
Json parse_box(const std::string& text, const std::string& option) {
  std::vector<std::int64_t> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    parts.push_back(parse_int(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from), option));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (parts.size() != 4) throw UsageError(option + " needs X,Y,W,H");
  return Json{{"x", parts[0]}, {"y", parts[1]}, {"width", parts[2]}, {"height", parts[3]}};
}

// Makes sure state.desktop is an object holding a windows array, creating either one if needed,
// and returns the desktop. This lets every window and session command work on a state that has no
// desktop yet.
Json& desktop_section(Json& state) {
  if (!state.contains("desktop") || !state["desktop"].is_object()) state["desktop"] = Json::object();
  Json& d = state["desktop"];
  if (!d.contains("windows")) d["windows"] = Json::array();
  return d;
}

// Searches in z-order, top first. An unknown handle is a runtime_error (exit status 1). The
// iterator points into the windows array and is invalidated by any change to it.
Json::iterator find_window(Json& state, std::int64_t hwnd) {
  Json& list = desktop_section(state)["windows"];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)["hwnd"].get<std::int64_t>() == hwnd) return it;
  }
  throw std::runtime_error("no window " + handle_text(hwnd));
}

void apply_window_options(Json& w, const Options& o) {
  // Any one rect option creates a rect if the window has none. A window with no rect that is given
  // only --x gets that x, with y, width and height 0.
  if (o.values.contains("--x") || o.values.contains("--y") || o.values.contains("--width") ||
      o.values.contains("--height")) {
    if (!w.contains("rect") || w["rect"].is_null()) {
      w["rect"] = Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};
    }
    for (const char* key : {"x", "y", "width", "height"}) {
      if (auto v = o.integer(std::string("--") + key)) w["rect"][key] = *v;
    }
  }
  // --no-rect is applied after the rect options, so it wins over them.
  if (o.flag("--no-rect")) w["rect"] = nullptr;
  if (auto it = o.values.find("--title"); it != o.values.end()) w["title"] = it->second;
  if (auto v = o.integer("--pid")) w["pid"] = *v;
  if (auto it = o.values.find("--image"); it != o.values.end()) w["image"] = it->second;
  if (o.flag("--no-image")) w["image"] = nullptr;
  // When both flags of a pair are given, the one applied later here wins: --hidden over --visible,
  // --restored over --minimized, --no-image over --image.
  if (o.flag("--visible")) w["visible"] = true;
  if (o.flag("--hidden")) w["visible"] = false;
  if (o.flag("--minimized")) w["minimized"] = true;
  if (o.flag("--restored")) w["minimized"] = false;
  if (o.flag("--cloaked")) w["cloaked"] = true;
  if (o.flag("--uncloaked")) w["cloaked"] = false;
  // null stands for an unreadable cloak state, which is different from false; it is applied after
  // both other cloak flags.
  if (o.flag("--cloak-unreadable")) w["cloaked"] = nullptr;
  if (auto it = o.values.find("--frame"); it != o.values.end()) w["frame"] = parse_box(it->second, "--frame");
  if (o.flag("--no-frame")) w["frame"] = nullptr;
  // Erasing frame, unlike setting it to null, leaves no frame member, which the help describes as
  // using the rect as the frame. It is applied last, so it overrides --frame and --no-frame.
  if (o.flag("--frame-as-rect")) w.erase("frame");
}

int window_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  if (args.size() < 2) throw UsageError("window needs add, set, remove or foreground");
  const std::vector<std::string> valued = {"--hwnd", "--x", "--y", "--width", "--height",
                                           "--title", "--pid", "--image", "--frame"};
  const std::string& verb = args[1];
  if (verb == "add") {
    Options o = parse_options(args, 2, valued,
                              {"--hidden", "--minimized", "--cloaked", "--cloak-unreadable",
                               "--no-frame", "--no-rect", "--bottom", "--foreground"});
    if (!o.positional.empty()) throw UsageError("window add takes no handle argument; use --hwnd");
    for (const char* key : {"--x", "--y", "--width", "--height"}) {
      if (!o.values.contains(key)) throw UsageError(std::string("window add needs ") + key);
    }
    std::int64_t added = 0;
    pc.update([&](Json& state) {
      Json& d = desktop_section(state);
      std::int64_t hwnd = 0;
      // A new handle and pid follow the largest existing ones. With handles 0x10010 and 0x10020,
      // the next handle is 0x10030, and the pid is 4 above the largest pid but never below 4000.
      // The first window gets 0x10010 and pid 4000.
      std::int64_t pid = 4000;
      for (const Json& w : d["windows"]) {
        hwnd = std::max(hwnd, w["hwnd"].get<std::int64_t>());
        if (w.contains("pid")) pid = std::max(pid, w["pid"].get<std::int64_t>() + 4);
      }
      hwnd = hwnd == 0 ? 0x10010 : hwnd + 0x10;
      // A handle given with --hwnd overrides the derived one.
      if (auto it = o.values.find("--hwnd"); it != o.values.end()) hwnd = parse_handle(it->second);
      Json w{{"hwnd", hwnd},     {"title", ""},       {"pid", pid},       {"image", nullptr},
             {"visible", true},  {"minimized", false}, {"cloaked", false}, {"rect", nullptr}};
      apply_window_options(w, o);
      Json& list = d["windows"];
      if (o.flag("--bottom")) {
        list.push_back(w);
      } else {
        // The front of the array is the top of the z-order, so add inserts at the front unless
        // --bottom is given.
        list.insert(list.begin(), w);
      }
      if (o.flag("--foreground")) d["foreground"] = hwnd;
      // The handle is copied out of the callback so it can be printed after the update returns.
      added = hwnd;
    });
    std::cout << handle_text(added) << "\n";
    return 0;
  }
  if (verb == "set") {
    Options o = parse_options(args, 2, valued,
                              {"--visible", "--hidden", "--minimized", "--restored", "--cloaked",
                               "--uncloaked", "--cloak-unreadable", "--no-frame", "--frame-as-rect",
                               "--no-rect", "--no-image", "--top", "--bottom"});
    if (o.positional.size() != 1) throw UsageError("window set needs one handle");
    if (o.values.contains("--hwnd")) throw UsageError("window set does not change a handle");
    const std::int64_t hwnd = parse_handle(o.positional[0]);
    pc.update([&](Json& state) {
      auto it = find_window(state, hwnd);
      apply_window_options(*it, o);
      if (o.flag("--top") || o.flag("--bottom")) {
        // The window is copied before erase, because the iterator and the element it names become
        // invalid once it is removed. The options were applied first, so the moved copy carries
        // them.
        Json w = *it;
        Json& list = state["desktop"]["windows"];
        list.erase(it);
        if (o.flag("--top")) {
          list.insert(list.begin(), w);
        } else {
          list.push_back(w);
        }
      }
    });
    return 0;
  }
  if (verb == "remove") {
    Options o = parse_options(args, 2, {}, {});
    if (o.positional.size() != 1) throw UsageError("window remove needs one handle");
    const std::int64_t hwnd = parse_handle(o.positional[0]);
    pc.update([&](Json& state) {
      state["desktop"]["windows"].erase(find_window(state, hwnd));
      Json& d = state["desktop"];
      // When the removed window was the foreground window, foreground becomes 0, the same value
      // window foreground none stores.
      if (d.contains("foreground") && d["foreground"] == hwnd) d["foreground"] = 0;
    });
    return 0;
  }
  if (verb == "foreground") {
    Options o = parse_options(args, 2, {}, {});
    if (o.positional.size() != 1) throw UsageError("window foreground needs one handle or none");
    const bool none = o.positional[0] == "none";
    const std::int64_t hwnd = none ? 0 : parse_handle(o.positional[0]);
    pc.update([&](Json& state) {
      // find_window is called only for its throw, so an unknown handle cannot become the
      // foreground window; none stores 0.
      if (!none) find_window(state, hwnd);
      desktop_section(state)["foreground"] = hwnd;
    });
    return 0;
  }
  throw UsageError("unknown window command " + verb);
}

int session_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  // Every session form is exactly three words, so the value is always args[2].
  if (args.size() != 3) throw UsageError("session needs lock, wtsapi32 or os-version and one value");
  const std::string& verb = args[1];
  const std::string& value = args[2];
  if (verb == "lock") {
    if (value != "locked" && value != "unlocked" && value != "unreadable") {
      throw UsageError("session lock is locked, unlocked or unreadable");
    }
    pc.update([&](Json& state) { desktop_section(state)["session"] = value; });
    return 0;
  }
  if (verb == "wtsapi32") {
    if (value != "present" && value != "missing") throw UsageError("session wtsapi32 is present or missing");
    pc.update([&](Json& state) { desktop_section(state)["wtsapi32"] = value == "present"; });
    return 0;
  }
  if (verb == "os-version") {
    std::vector<std::int64_t> parts;
    std::size_t from = 0;
    while (true) {
      const std::size_t dot = value.find('.', from);
      // Splits on dots, and each part must be a whole integer. "10.0.19045" gives major 10, minor
      // 0 and build 19045; a missing build is stored as 0. "6" alone, or four parts, is refused.
      parts.push_back(parse_int(value.substr(from, dot == std::string::npos ? std::string::npos : dot - from), "os-version"));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) throw UsageError("session os-version is MAJOR.MINOR[.BUILD]");
    pc.update([&](Json& state) {
      state["os_version"] = Json{{"major", parts[0]}, {"minor", parts[1]}, {"build", parts.size() == 3 ? parts[2] : 0}};
    });
    return 0;
  }
  throw UsageError("unknown session command " + verb);
}

int input_desktop_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  // The parser accepts --error for every form, and the branches below refuse it for available and
  // other.
  Options o = parse_options(args, 1, {"--error"}, {});
  if (o.positional.empty()) throw UsageError("input-desktop needs available, other NAME or unavailable");
  const std::string& kind = o.positional[0];
  if (kind == "available" || kind == "other") {
    if (o.values.contains("--error")) throw UsageError("--error goes with unavailable only");
    if (o.positional.size() != (kind == "other" ? 2u : 1u)) {
      throw UsageError(kind == "other" ? "input-desktop other needs one desktop name" : "input-desktop available takes no name");
    }
    // available stores the thread's own desktop under the name Default. Erasing
    // input_desktop_error removes any error left by an earlier unavailable.
    const std::string name = kind == "other" ? o.positional[1] : "Default";
    pc.update([&](Json& state) {
      Json& d = desktop_section(state);
      d["input_desktop"] = name;
      d.erase("input_desktop_error");
    });
    return 0;
  }
  if (kind == "unavailable") {
    if (o.positional.size() != 1) throw UsageError("input-desktop unavailable takes only --error");
    // unavailable stores a null desktop together with the error, 5 by default.
    const std::int64_t error = o.integer("--error").value_or(5);
    pc.update([&](Json& state) {
      Json& d = desktop_section(state);
      d["input_desktop"] = nullptr;
      d["input_desktop_error"] = error;
    });
    return 0;
  }
  throw UsageError("unknown input-desktop state " + kind);
}

int cursor_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  Options o = parse_options(args, 1, {"--x", "--y", "--flags"}, {});
  if (!o.positional.empty()) throw UsageError("cursor takes only --x, --y and --flags");
  const auto x = o.integer("--x");
  const auto y = o.integer("--y");
  // x and y must come together. --flags alone leaves the position as it is, and a call with no
  // options still runs an update that changes nothing.
  if (x.has_value() != y.has_value()) throw UsageError("cursor needs both --x and --y");
  const auto flags = o.integer("--flags");
  // The flags must fit an unsigned 32-bit value, from 0 to 4294967295.
  if (flags && (*flags < 0 || *flags > 0xFFFFFFFFLL)) throw UsageError("--flags is a 32-bit number");
  pc.update([&](Json& state) {
    if (x) {
      // input is replaced by an object if it is missing or of another type; system gets the same
      // treatment below.
      if (!state.contains("input") || !state["input"].is_object()) state["input"] = Json::object();
      state["input"]["cursor"] = Json{{"x", *x}, {"y", *y}};
    }
    if (flags) {
      if (!state.contains("system") || !state["system"].is_object()) state["system"] = Json::object();
      state["system"]["cursor_flags"] = *flags;
    }
  });
  return 0;
}

int system_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  Options o = parse_options(args, 1, {"--computer-name", "--user-name", "--boot-time"}, {"--no-user-name"});
  if (!o.positional.empty()) throw UsageError("system takes only options");
  // The two options exclude each other because --no-user-name would otherwise null whatever
  // --user-name wrote.
  if (o.values.contains("--user-name") && o.flag("--no-user-name")) {
    throw UsageError("--user-name and --no-user-name exclude each other");
  }
  const auto boot = o.integer("--boot-time");
  pc.update([&](Json& state) {
    if (!state.contains("system") || !state["system"].is_object()) state["system"] = Json::object();
    Json& s = state["system"];
    if (auto it = o.values.find("--computer-name"); it != o.values.end()) s["computer_name"] = it->second;
    if (auto it = o.values.find("--user-name"); it != o.values.end()) s["user_name"] = it->second;
    if (o.flag("--no-user-name")) s["user_name"] = nullptr;
    // The boot time is stored as given, with no range check.
    if (boot) s["boot_time"] = *boot;
  });
  return 0;
}

// Reads the machine only: no journal entry, no fault counted, so tests can compare a capture
// with the screen without disturbing what they observe.
int framebuffer_command(SimulatedPc& pc, const std::vector<std::string>& args) {
  Options o = parse_options(args, 1, {"--x", "--y", "--width", "--height", "--out"}, {});
  if (!o.positional.empty()) throw UsageError("framebuffer takes only options");
  for (const char* key : {"--x", "--y", "--width", "--height", "--out"}) {
    if (!o.values.contains(key)) throw UsageError(std::string("framebuffer needs ") + key);
  }
  const std::int64_t x = *o.integer("--x");
  const std::int64_t y = *o.integer("--y");
  const std::int64_t width = *o.integer("--width");
  const std::int64_t height = *o.integer("--height");
  // The two row buffers take width*4 and width*3 bytes, so the 16384-column limit keeps them at
  // 114688 bytes together. The file holds width*height*3 bytes: 1920x1080 gives 6220800.
  if (width < 1 || height < 1 || width > 16384 || height > 16384) {
    throw UsageError("framebuffer needs a width and a height from 1 to 16384");
  }
  // The seed and the monitor list are read once, before the file is opened, and every row is drawn
  // from those copies.
  const std::uint64_t seed = pc.seed();
  const std::vector<talvex::sim::SimMonitor> monitors = pc.monitors();
  const std::string& path = o.values.at("--out");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * 4);
  std::vector<char> rgb(static_cast<std::size_t>(width) * 3);
  for (std::int64_t row = y; row < y + height; ++row) {
    // Every row starts black. Only columns that some monitor covers are filled afterwards, which
    // is why pixels on no monitor stay black.
    std::fill(bgra.begin(), bgra.end(), std::uint8_t{0});
    for (const auto& m : monitors) {
      if (row < m.y || row >= m.y + m.height) continue;
      // Clips the request to the monitor's columns. A request at x 1800 with width 300, against a
      // monitor spanning 0 to 1920, fills 1800 to 1920: 120 pixels at offset 0 of the row buffer.
      // Where monitors overlap, a later monitor overwrites an earlier one.
      const std::int64_t from = std::max(x, m.x);
      const std::int64_t to = std::min(x + width, m.x + m.width);
      if (to <= from) continue;
      talvex::sim::fill_desktop_row(seed, from, row, to - from,
                                    bgra.data() + static_cast<std::size_t>(from - x) * 4);
    }
    // Reorders each BGRA pixel to RGB and drops the fourth byte.
    for (std::size_t i = 0; i < static_cast<std::size_t>(width); ++i) {
      rgb[i * 3] = static_cast<char>(bgra[i * 4 + 2]);
      rgb[i * 3 + 1] = static_cast<char>(bgra[i * 4 + 1]);
      rgb[i * 3 + 2] = static_cast<char>(bgra[i * 4]);
    }
    out.write(rgb.data(), static_cast<std::streamsize>(rgb.size()));
  }
  // close flushes the stream, so some write errors appear only then. Checking the stream
  // afterwards catches a failure from any write or from the close.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("a command is needed");
  const std::string& command = args[0];
  // Help is handled before the PC folder is opened, so printing help neither needs nor opens a
  // simulated PC.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp << talvex::sim_tool::kSchemeTargetHelp << talvex::sim_tool::kSystemPowerHelp
              << talvex::sim_tool::kRegistryIdentityHelp << "\nelevation and folders:\n"
              << talvex::sim::kShellCommandsHelp << "\ndisplay devices and the virtual display driver:\n"
              << talvex::sim::kDriverCommandsHelp
              << talvex::sim_tool::kTrayHelp << "\nnetwork:\n"
              << talvex::sim_tool::kNetworkHelp;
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
    // reset replaces the whole document with the default state, which clears the faults along with
    // everything else.
    pc->update([](Json& state) { state = SimulatedPc::default_state(); });
    return 0;
  }
  if (command == "monitor") return monitor_command(*pc, args);
  if (command == "fault") return fault_command(*pc, args);
  if (command == "display-fault") return display_fault_command(*pc, args);
  if (command == "mode") return mode_command(*pc, args);
  if (command == "window") return window_command(*pc, args);
  if (command == "session") return session_command(*pc, args);
  if (command == "input-desktop") return input_desktop_command(*pc, args);
  if (command == "cursor") return cursor_command(*pc, args);
  if (command == "system") return system_command(*pc, args);
  if (command == "framebuffer") return framebuffer_command(*pc, args);
  // The other command groups throw their own usage exceptions. Each is rethrown here as
  // UsageError, so main gives every usage error exit status 2.
  if (command == "power") {
    try {
      return talvex::sim_tool::system_power_command(*pc, args);
    } catch (const talvex::sim_tool::CommandUsage& e) {
      throw UsageError(e.what());
    }
  }
  if (command == "tray") {
    try {
      return talvex::sim_tool::tray_command(*pc, args);
    } catch (const talvex::sim_tool::CommandUsage& e) {
      throw UsageError(e.what());
    }
  }
  if (command == "network") {
    try {
      return talvex::sim_tool::network_command(*pc, args);
    } catch (const talvex::sim_tool::CommandUsage& e) {
      throw UsageError(e.what());
    }
  }
  if (command == "scheme" || command == "target" || command == "registry" || command == "identity") {
    try {
      if (command == "registry") return talvex::sim_tool::registry_command(*pc, args);
      if (command == "identity") return talvex::sim_tool::identity_command(*pc, args);
      return command == "scheme" ? talvex::sim_tool::scheme_command(*pc, args)
                                 : talvex::sim_tool::target_command(*pc, args);
    } catch (const talvex::sim_tool::CommandUsage& e) {
      throw UsageError(e.what());
    }
  }
  if (talvex::sim::is_shell_command(command)) {
    try {
      return talvex::sim::run_shell_command(*pc, args);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  if (talvex::sim::is_driver_command(command)) {
    try {
      // The program path comes from /proc/self/exe, the executable's real path on Linux. The
      // default driver package is therefore found next to the installed binary whatever the
      // current folder or argv[0].
      return talvex::sim::run_driver_command(*pc, args, talvex::sim::fs::read_symlink("/proc/self/exe"));
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  if (command == "journal") {
    // journal uses the shared parser only to accept --clear and refuse anything else.
    Options o = parse_options(args, 1, {}, {"--clear"});
    if (!o.positional.empty()) throw UsageError("journal takes only --clear");
    if (o.flag("--clear")) {
      pc->clear_journal();
      return 0;
    }
    // Each journal entry is printed as one compact JSON line.
    for (const Json& entry : pc->journal_entries()) std::cout << talvex::compact_json(entry) << "\n";
    return 0;
  }
  throw UsageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped, so args[0] is the command word.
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
