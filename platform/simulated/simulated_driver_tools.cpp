/*
 * Answers pnputil and PowerShell runs against the simulated machine's JSON state and Windows
 * folder. run picks the handler by full path; the handler reads the state's override sections and
 * changes the state under pc_->update, then run journals the call. The pnputil verbs that install,
 * restart or remove call run_simulated_driver afterwards, so the driver sees the new state. The
 * PowerShell answer comes from the SHA-256 of each file quoted in the command.
 */
#include "platform/simulated/simulated_driver_tools.h"

#include <cstdio>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/simulated/simulated_driver.h"
#include "platform/simulated/simulated_system.h"

namespace talvex::sim {
namespace {

// Cap on INF and signed-file reads: 16 MiB.
constexpr std::size_t kMaxInfBytes = 16'777'216;
// Digests compared with each quoted file's SHA-256; a match reports the signatures section's cat
// or dll status, Valid by default.
constexpr const char* kStandInCatalogSha256 = "68a7e851160293c5bec83dbde170768e0a01d422308972dc555c16ac1c75bc16";
constexpr const char* kStandInLibrarySha256 = "fc398381ad7eac06099141c40ac22f7a32cfb872bea3d7d45c3f851963cdd3e8";

// The oemN.inf holding these bytes, staging a new one when none does (as Windows reuses a
// package already in its store).
std::optional<std::string> stage(const fs::path& windows, const fs::path& inf) {
  // When the INF cannot be read nothing is staged, and pnputil answers exit 2.
  const std::optional<std::string> bytes = read_file_capped(inf, kMaxInfBytes);
  if (!bytes) return std::nullopt;
  // Scans oem1.inf, oem2.inf and so on in order: a file with the same bytes is reused, any other
  // existing file is skipped, and the first missing number is written. Example: oem1 holds another
  // INF and oem2 is absent, so the INF is written as oem2.inf.
  for (int n = 1;; ++n) {
    const std::string name = "oem" + std::to_string(n) + ".inf";
    const fs::path staged = windows / "INF" / name;
    const std::optional<std::string> existing = read_file_capped(staged, kMaxInfBytes);
    if (existing && *existing == *bytes) return name;
    if (existing) continue;
    fs::create_directories(staged.parent_path());
    atomic_write(staged, *bytes);
    return name;
  }
}

// A device counts when any string in its hardware_ids matches the root id without regard to case;
// a missing list counts as empty.
bool is_root_mttvdd(const Json& device) {
  for (const Json& entry : device.value("hardware_ids", Json::array())) {
    if (entry.is_string() && ascii_upper(entry.get<std::string>()) == "ROOT\\MTTVDD") return true;
  }
  return false;
}

// The quoted paths of the signature command, quotes undoubled.
std::vector<std::string> quoted_paths(const std::string& command) {
  std::vector<std::string> paths;
  // Only the text between "@(" and the first ") |" is read. A single quote opens a path, a doubled
  // quote inside one stands for a literal quote, and a lone quote closes it. Example: @('a''b',
  // 'c') | gives a'b and c.
  const std::size_t open = command.find("@(");
  const std::size_t close = command.find(") |");
  // Without both markers no paths are found, and powershell answers an empty array.
  if (open == std::string::npos || close == std::string::npos) return paths;
  std::string current;
  bool inside = false;
  for (std::size_t i = open + 2; i < close; ++i) {
    if (command[i] != '\'') {
      if (inside) current += command[i];
      continue;
    }
    if (inside && i + 1 < close && command[i + 1] == '\'') {
      current += '\'';
      ++i;
    } else if (inside) {
      paths.push_back(current);
      current.clear();
      inside = false;
    } else {
      inside = true;
    }
  }
  return paths;
}

// The restarted device is absent for the set delay and may come back under the set id.
void restart_device(SimulatedPc& pc, const std::string& id) {
  pc.update([&](Json& state) {
    // A missing driver_restart section means no delay and no new id, so the restart leaves the
    // device as it was.
    const Json restart = state.value("driver_restart", Json::object());
    const double delay = restart.value("delay_seconds", 0.0);
    const std::string new_id = restart.value("instance_id", std::string());
    for (Json& device : state["devices"]) {
      if (ascii_upper(device.value("instance_id", "")) != ascii_upper(id)) continue;
      // Stamps the wall-clock time until which the device is absent, as the restart test observes.
      if (delay > 0) device["absent_until"] = simulated_wall_seconds() + delay;
      if (!new_id.empty()) device["instance_id"] = new_id;
    }
  });
}

}  // namespace

platform::ToolRun SimulatedDriverTools::run(const std::string& program, const std::vector<std::string>& args,
                                            std::chrono::milliseconds) {
  const fs::path system32 = simulated_windows_folder(*pc_) / "System32";
  platform::ToolRun run;
  if (fs::path(program) == system32 / "pnputil.exe") {
    run = pnputil(args);
  } else if (fs::path(program) == system32 / "WindowsPowerShell" / "v1.0" / "powershell.exe") {
    run = powershell(args);
  } else {
    return run;  // no such program on this machine
  }
  // A timed-out run journals a null exit code, since it never finished; a program with no handler
  // returns earlier and is not journalled.
  const bool pnp = fs::path(program).filename() == "pnputil.exe";
  pc_->journal(Json{{"call", pnp ? "pnputil" : "powershell"}, {"args", args},
                    {"exit_code", run.timed_out ? Json() : Json(run.exit_code)}});
  return run;
}

platform::ToolRun SimulatedDriverTools::pnputil(const std::vector<std::string>& args) {
  platform::ToolRun run;
  run.started = true;
  run.exit_code = 0;
  if (args.empty()) {
    run.exit_code = 87;
    return run;
  }
  // A trailing /install names the binding call, so "/add-driver x.inf /install" reads the
  // "/install" override while plain staging reads "/add-driver".
  const std::string verb = args.back() == "/install" ? "/install" : args.front();
  const Json answer = pc_->state().value("pnputil", Json::object()).value(verb, Json::object());
  // A hang answers timed_out with no change to state or files.
  if (answer.value("hang", false)) {
    run.timed_out = true;
    return run;
  }
  if (answer.contains("exit") && answer["exit"].is_number_integer()) run.exit_code = answer["exit"].get<int>();
  // Only 0 and 3010 go on to act; any other overridden code returns before anything changes.
  if (run.exit_code != 0 && run.exit_code != 3010) return run;
  const fs::path windows = simulated_windows_folder(*pc_);
  if (args.front() == "/add-driver" && args.size() >= 2) {
    const std::optional<std::string> staged = stage(windows, args[1]);
    if (!staged) {
      run.exit_code = 2;
      return run;
    }
    if (verb == "/install") {
      pc_->update([&](Json& state) {
        if (!state.contains("registry")) state["registry"] = registry_section(state);
        for (Json& device : state["devices"]) {
          // Skips devices with another hardware id and those already bound, so each unbound root
          // device gets a key of its own.
          if (!is_root_mttvdd(device) || device.value("driver_key", Json()).is_string()) continue;
          // Takes the first class key number, from 0001, that has no InfPath yet. Example: 0001 is
          // taken, so the device gets kDisplayClassKey\0002, whose InfPath names the staged
          // oemN.inf.
          for (int n = 1;; ++n) {
            char number[16];
            std::snprintf(number, sizeof number, "%04d", n);
            const std::string key = std::string(kDisplayClassKey) + "\\" + number;
            if (registry_text(state, kClassKeyPrefix + key, "InfPath")) continue;
            state["registry"][kClassKeyPrefix + key]["InfPath"] = Json{{"type", 1}, {"data", *staged}};
            device["driver_key"] = key;
            break;
          }
        }
      });
      run_simulated_driver(*pc_);
    }
  } else if (args.front() == "/restart-device" && args.size() == 2) {
    restart_device(*pc_, args[1]);
    run_simulated_driver(*pc_);
  } else if (args.front() == "/remove-device" && args.size() == 2) {
    bool removed = false;
    pc_->update([&](Json& state) {
      Json kept = Json::array();
      for (const Json& device : state.value("devices", Json::array())) {
        if (ascii_upper(device.value("instance_id", "")) == ascii_upper(args[1])) {
          removed = true;
        } else {
          kept.push_back(device);
        }
      }
      state["devices"] = kept;
    });
    // An id that no device matches answers exit 3, but the driver is still run.
    if (!removed) run.exit_code = 3;
    run_simulated_driver(*pc_);
  } else if (args.front() == "/delete-driver" && args.size() == 2) {
    std::error_code ec;
    // Only the argument's file name is looked up in Windows\INF; when nothing is removed the
    // answer is 2.
    if (!fs::remove(windows / "INF" / fs::path(args[1]).filename(), ec)) run.exit_code = 2;
  } else {
    // Unknown verbs and wrong argument counts answer 87.
    run.exit_code = 87;
  }
  return run;
}

platform::ToolRun SimulatedDriverTools::powershell(const std::vector<std::string>& args) {
  platform::ToolRun run;
  run.started = true;
  run.exit_code = 0;
  const Json overrides = pc_->state().value("signatures", Json::object());
  Json statuses = Json::array();
  // The statuses follow the order of the paths quoted in the last argument.
  for (const std::string& path : quoted_paths(args.empty() ? std::string() : args.back())) {
    std::string digest;
    try {
      const std::optional<std::string> bytes = read_file_capped(path, kMaxInfBytes);
      if (bytes) digest = sha256_hex(*bytes);
    } catch (const std::exception&) {
      // An unreadable file carries no signature Windows could check.
    }
    // An empty digest, left by an unreadable file, matches neither and counts as NotSigned.
    if (digest == kStandInCatalogSha256) {
      statuses.push_back(overrides.value("cat", "Valid"));
    } else if (digest == kStandInLibrarySha256) {
      statuses.push_back(overrides.value("dll", "Valid"));
    } else {
      statuses.push_back("NotSigned");
    }
  }
  // One compact JSON array ending in CRLF, for example ["Valid","NotSigned"].
  run.output = compact_json(statuses) + "\r\n";
  return run;
}

}  // namespace talvex::sim

namespace talvex::platform {

std::shared_ptr<DriverTools> open_driver_tools() {
  // The tools work on SimulatedPc::shared(), the machine the other simulated APIs can share.
  return std::make_shared<sim::SimulatedDriverTools>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
