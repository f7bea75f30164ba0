/*
 * Answers the display configuration calls from the simulated PC's state document.
 * display_targets_of merges the "monitors" list and the "display_targets" section into an ordered
 * list of sources, each with its targets, and every call rebuilds that list from a fresh state
 * snapshot. Path ids are a source's position and a target's slot, with 16 slots per source.
 * QueryDisplayConfig, DisplayConfigGetDeviceInfo and SetDisplayConfig therefore agree on ids only
 * while the sources keep their order between calls. Each call runs through journalled, which lets
 * an injected fault replace the body and records the call with any error. attach_vdd_output and
 * detach_vdd_output edit a state document in place, keeping the monitor list and the targets'
 * active flags in step.
 */
#include "platform/simulated/simulated_display_config.h"

namespace talvex::sim {
namespace {

// The display configuration calls return LONG error codes.
constexpr std::int32_t kInvalidParameterResult = 87;
// The status a target marked name_fails answers to the target-name request.
constexpr std::int32_t kErrorGenFailure = 31;

// Exact, case-sensitive match on the device name; the first output with that name is returned, and
// null when there is none.
const SimVddOutput* vdd_output(const std::vector<SimVddOutput>& outputs, const std::string& device) {
  for (const SimVddOutput& output : outputs) {
    if (output.device == device) return &output;
  }
  return nullptr;
}

// Sources that the driver lists in vdd_outputs report the driver's adapter id and all others share
// the physical one, so header_ok accepts exactly these two low parts.
std::uint32_t adapter_of(const std::vector<SimVddOutput>& outputs, const std::string& device) {
  return vdd_output(outputs, device) ? kVddAdapterLow : kPhysicalAdapterLow;
}

// Target ids: 16 per source.
std::uint32_t target_id(std::size_t source, std::size_t target) {
  // Source 2, target 3 gives id 35, which the target-name request splits back with /16 and %16;
  // the split holds only while a source has at most 16 targets.
  return static_cast<std::uint32_t>(source * 16 + target);
}

// Lists (source, target) index pairs in source order, then target order. With kQdcAllPaths set
// every target is included, otherwise only active ones; callers reject any other flag value before
// calling this.
std::vector<std::pair<std::size_t, std::size_t>> paths_for(
    const std::vector<std::pair<std::string, std::vector<SimTarget>>>& sources, std::uint32_t flags) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (std::size_t t = 0; t < sources[s].second.size(); ++t) {
      if (sources[s].second[t].active || (flags & platform::kQdcAllPaths) != 0) out.emplace_back(s, t);
    }
  }
  return out;
}

// Only the request's type and id are recorded, and the entry is built before the body runs, so a
// rejected header is journalled with them too.
Json device_info_entry(const platform::DisplayConfigDeviceInfoHeader& header) {
  return Json{{"call", "DisplayConfigGetDeviceInfo"}, {"type", header.type}, {"id", header.id}};
}

// A request is answered only when its type and size match the overload and its adapter low part is
// one of the two adapters that paths report; the high part is not checked.
bool header_ok(const platform::DisplayConfigDeviceInfoHeader& header, std::uint32_t type, std::uint32_t size) {
  return header.type == type && header.size == size &&
         (header.adapterId.LowPart == kPhysicalAdapterLow || header.adapterId.LowPart == kVddAdapterLow);
}

}  // namespace

// Builds the sources in three passes: check that every section value is a list, walk the monitors
// in order, then append section devices that no monitor names. Monitors DISPLAY1 and DISPLAY2 with
// a section naming DISPLAY2 and DISPLAY11 give DISPLAY1 with its default target, DISPLAY2 with its
// listed targets, then DISPLAY11 with its listed targets.
std::vector<std::pair<std::string, std::vector<SimTarget>>> display_targets_of(const Json& state) {
  // A missing section acts as an empty one, so every monitor gets its default target.
  const Json section = state.contains("display_targets") ? state["display_targets"] : Json::object();
  require(section.is_object(), "display_targets must be an object");
  std::vector<std::pair<std::string, std::vector<SimTarget>>> out;
  // Reads one device's list and fills unset flags with from_edid and active true and name_fails
  // false. It relies on the list having already been checked to be an array.
  auto listed = [&](const std::string& device) -> std::vector<SimTarget> {
    std::vector<SimTarget> targets;
    for (const Json& t : section[device]) {
      require(t.is_object() && t.value("name", Json()).is_string() && t.value("path", Json()).is_string(),
              "a display target needs a name and a path");
      SimTarget target;
      target.name = t["name"].get<std::string>();
      target.path = t["path"].get<std::string>();
      target.from_edid = t.value("from_edid", true);
      target.active = t.value("active", true);
      target.name_fails = t.value("name_fails", false);
      targets.push_back(std::move(target));
    }
    return targets;
  };
  // Every list is checked before any is read, so a malformed entry throws even for a device that
  // has no monitor.
  for (const auto& [device, list] : section.items()) {
    require(list.is_array(), "display_targets." + device + " must be a list");
  }
  const std::vector<SimMonitor> monitors = monitors_of(state);
  for (const SimMonitor& m : monitors) {
    if (section.contains(m.device)) {
      out.emplace_back(m.device, listed(m.device));
    } else {
      std::vector<SimTarget> targets;
      // The default path is built from out.size(), the index this source is about to take, so each
      // monitor's default path differs. A monitor without a description gets no target at all.
      if (m.description) targets.push_back(SimTarget{*m.description, default_target_path(out.size())});
      out.emplace_back(m.device, std::move(targets));
    }
  }
  for (const auto& [device, list] : section.items()) {
    bool known = false;
    // Devices already added from the monitor list are skipped, so no source appears twice.
    for (const auto& source : out) known = known || source.first == device;
    if (!known) out.emplace_back(device, listed(device));
  }
  return out;
}

// Writes all five fields, so the section's reader gets the same target back.
Json target_to_json(const SimTarget& target) {
  return Json{{"name", target.name},
              {"path", target.path},
              {"from_edid", target.from_edid},
              {"active", target.active},
              {"name_fails", target.name_fails}};
}

// An injected fault for the call's name takes the place of the body, and the fault's error becomes
// the status. A zero status leaves no "error" key. The entry is journalled after the body has run,
// so any state change the body makes is already done when the call is recorded.
std::int32_t SimulatedDisplayConfig::journalled(Json entry, const std::function<std::int32_t()>& body) {
  const std::string call = entry["call"].get<std::string>();
  std::int32_t status = 0;
  if (auto error = pc_->fault_for(call)) {
    status = static_cast<std::int32_t>(*error);
  } else {
    status = body();
  }
  if (status != 0) entry["error"] = status;
  pc_->journal(entry);
  return status;
}

std::int32_t SimulatedDisplayConfig::GetDisplayConfigBufferSizes(std::uint32_t flags,
                                                                 std::uint32_t* num_paths,
                                                                 std::uint32_t* num_modes) {
  // Reports two modes per path because QueryDisplayConfig fills a source and a target mode slot
  // for each.
  return journalled(Json{{"call", "GetDisplayConfigBufferSizes"}, {"flags", flags}}, [&]() -> std::int32_t {
    // flags must equal one of the two query flags exactly; combinations and other bits answer the
    // invalid-parameter result.
    if (flags != platform::kQdcAllPaths && flags != platform::kQdcOnlyActivePaths) return kInvalidParameterResult;
    const auto paths = paths_for(display_targets_of(pc_->state()), flags);
    *num_paths = static_cast<std::uint32_t>(paths.size());
    *num_modes = static_cast<std::uint32_t>(paths.size() * 2);  // a source and a target mode each
    return 0;
  });
}

std::int32_t SimulatedDisplayConfig::QueryDisplayConfig(std::uint32_t flags, std::uint32_t* num_paths,
                                                        platform::DisplayConfigPathInfo* paths,
                                                        std::uint32_t* num_modes,
                                                        platform::DisplayConfigModeInfo* modes) {
  return journalled(Json{{"call", "QueryDisplayConfig"}, {"flags", flags}}, [&]() -> std::int32_t {
    if (flags != platform::kQdcAllPaths && flags != platform::kQdcOnlyActivePaths) return kInvalidParameterResult;
    // One snapshot feeds both the sources and the driver outputs, so they are read from the same
    // state.
    const Json state = pc_->state();
    const auto sources = display_targets_of(state);
    const auto vdd = vdd_outputs_of(state);
    const auto found = paths_for(sources, flags);
    // Capacities are checked before anything is written; on this error the arrays and both counts
    // are left as the caller passed them.
    if (found.size() > *num_paths || found.size() * 2 > *num_modes) return platform::kErrorInsufficientBuffer;
    // Path i uses mode slots 2i for its source and 2i+1 for its target, so the third path found
    // points at slots 4 and 5.
    for (std::size_t i = 0; i < found.size(); ++i) {
      const auto [s, t] = found[i];
      platform::DisplayConfigPathInfo p;
      const std::uint32_t adapter = adapter_of(vdd, sources[s].first);
      p.sourceInfo.adapterId = {adapter, 0};
      // The source id is the source's position, which the source-name request looks up again in a
      // freshly rebuilt list.
      p.sourceInfo.id = static_cast<std::uint32_t>(s);
      p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(2 * i);
      p.targetInfo.adapterId = {adapter, 0};
      p.targetInfo.id = target_id(s, t);
      p.targetInfo.modeInfoIdx = static_cast<std::uint32_t>(2 * i + 1);
      p.targetInfo.targetAvailable = 1;
      // Every target is reported available, so only this active flag tells apart the paths that
      // kQdcAllPaths adds.
      p.flags = sources[s].second[t].active ? platform::kDisplayConfigPathActive : 0;
      paths[i] = p;
      // The mode slots are reset to default values; no mode data is filled in.
      modes[2 * i] = platform::DisplayConfigModeInfo{};
      modes[2 * i + 1] = platform::DisplayConfigModeInfo{};
    }
    *num_paths = static_cast<std::uint32_t>(found.size());
    *num_modes = static_cast<std::uint32_t>(found.size() * 2);
    return 0;
  });
}

std::int32_t SimulatedDisplayConfig::DisplayConfigGetDeviceInfo(
    platform::DisplayConfigSourceDeviceName* request) {
  const auto& h = request->header;
  return journalled(device_info_entry(h), [&]() -> std::int32_t {
    if (!header_ok(h, platform::kDeviceInfoGetSourceName, platform::kSourceDeviceNameSize)) {
      return kInvalidParameterResult;
    }
    const auto sources = display_targets_of(pc_->state());
    // An id past the end of the rebuilt source list is an invalid parameter.
    if (h.id >= sources.size()) return kInvalidParameterResult;
    request->viewGdiDeviceName = platform::utf8_to_utf16(sources[h.id].first);
    return 0;
  });
}

std::int32_t SimulatedDisplayConfig::DisplayConfigGetDeviceInfo(
    platform::DisplayConfigTargetDeviceName* request) {
  const auto& h = request->header;
  return journalled(device_info_entry(h), [&]() -> std::int32_t {
    if (!header_ok(h, platform::kDeviceInfoGetTargetName, platform::kTargetDeviceNameSize)) {
      return kInvalidParameterResult;
    }
    const auto sources = display_targets_of(pc_->state());
    // Undoes target_id, so id 35 gives source 2, target 3.
    const std::size_t s = h.id / 16, t = h.id % 16;
    if (s >= sources.size() || t >= sources[s].second.size()) return kInvalidParameterResult;
    const SimTarget& target = sources[s].second[t];
    // name_fails turns an otherwise valid request into a general failure and leaves the request's
    // output fields untouched.
    if (target.name_fails) return kErrorGenFailure;
    request->flags = target.from_edid ? platform::kTargetNameFromEdid : 0;
    // The name is cut to 63 UTF-16 code units and the path below to 127.
    request->monitorFriendlyDeviceName = platform::utf8_to_utf16(target.name).substr(0, 63);
    request->monitorDevicePath = platform::utf8_to_utf16(target.path).substr(0, 127);
    return 0;
  });
}

// A missing section gives no outputs. A present one must be a list of objects with a string device
// and instance_id, and modes and registry are copied as they stand, keeping the struct's empty
// defaults when absent.
std::vector<SimVddOutput> vdd_outputs_of(const Json& state) {
  std::vector<SimVddOutput> out;
  auto section = state.find("vdd_outputs");
  if (section == state.end()) return out;
  require(section->is_array(), "vdd_outputs must be a list");
  for (const Json& entry : *section) {
    require(entry.is_object() && entry.value("device", Json()).is_string() &&
                entry.value("instance_id", Json()).is_string(),
            "a vdd output needs a device and an instance id");
    SimVddOutput output;
    output.device = entry["device"].get<std::string>();
    output.instance_id = entry["instance_id"].get<std::string>();
    if (entry.contains("modes")) output.modes = entry["modes"];
    if (entry.contains("registry")) output.registry = entry["registry"];
    out.push_back(std::move(output));
  }
  return out;
}

namespace {

// Returns a pointer into state that stays valid only until the vdd_outputs array changes size; the
// device name is matched case-sensitively.
Json* vdd_entry(Json& state, const std::string& device) {
  if (!state.contains("vdd_outputs") || !state["vdd_outputs"].is_array()) return nullptr;
  for (Json& entry : state["vdd_outputs"]) {
    if (entry.value("device", "") == device) return &entry;
  }
  return nullptr;
}

// Sets every target of the device, not just the first; a device without a section entry is left
// alone.
void set_target_active(Json& state, const std::string& device, bool active) {
  if (!state.contains("display_targets") || !state["display_targets"].contains(device)) return;
  for (Json& target : state["display_targets"][device]) target["active"] = active;
}

}  // namespace

// A given mode first replaces the output's stored registry mode, and the monitor is then built
// from the stored one, so an attach without a mode reuses the last applied size and orientation.
// require throws when the device has no vdd_outputs entry.
void attach_vdd_output(Json& state, const std::string& device, const std::optional<Json>& mode) {
  Json* entry = vdd_entry(state, device);
  require(entry != nullptr, "no vdd output " + device);
  if (mode) {
    (*entry)["registry"] = Json{{"width", (*mode)["width"]},
                                {"height", (*mode)["height"]},
                                {"refresh_hz", (*mode)["refresh_hz"]},
                                {"orientation", (*mode)["orientation"]}};
  }
  const Json& stored = (*entry)["registry"];
  // Odd orientations swap width and height, so a stored 1920x1080 at orientation 1 gives a monitor
  // 1080 wide and 1920 high.
  const bool portrait = stored.value("orientation", 0) % 2 == 1;
  const std::int64_t width = stored.value("width", 0), height = stored.value("height", 0);
  Json& monitors = state["monitors"];
  Json* existing = nullptr;
  // When several monitors carry this device, the last one is the one replaced.
  for (Json& m : monitors) {
    if (m["device"] == device) existing = &m;
  }
  // Position in order of preference: the mode's own x and y, then the monitor's current place,
  // else to the right of the desktop.
  std::int64_t x = 0, y = 0;
  if (mode && mode->contains("x")) {
    x = (*mode)["x"].get<std::int64_t>();
    y = (*mode)["y"].get<std::int64_t>();
  } else if (existing) {
    x = (*existing)["x"].get<std::int64_t>();
    y = (*existing)["y"].get<std::int64_t>();
  } else {
    // Finds the largest right edge and takes that monitor's y. Monitors at x 0 width 1920 and x
    // 1920 width 2560 put the new one at x 4480. An empty desktop places it at 0, 0.
    std::optional<std::int64_t> edge;
    for (const Json& m : monitors) {
      const std::int64_t right = m["x"].get<std::int64_t>() + m["width"].get<std::int64_t>();
      if (!edge || right > *edge) {
        edge = right;
        y = m["y"].get<std::int64_t>();
      }
    }
    x = edge.value_or(0);
  }
  // An existing monitor keeps its primary flag, and a new one is primary only when the desktop was
  // empty. Scale and description are reset on every attach.
  Json monitor = {{"device", device},
                  {"x", x},
                  {"y", y},
                  {"width", portrait ? height : width},
                  {"height", portrait ? width : height},
                  {"scale", 100},
                  {"primary", existing ? (*existing)["primary"].get<bool>() : monitors.empty()},
                  {"description", "MttVDD Virtual Monitor"}};
  if (existing) {
    *existing = std::move(monitor);
  } else {
    monitors.push_back(std::move(monitor));
  }
  // Marks the targets active so that queries report the path as active again.
  set_target_active(state, device, true);
}

// Removes only the first monitor with this device and marks its targets inactive. vdd_outputs and
// the stored mode stay, so a later attach restores the same mode.
void detach_vdd_output(Json& state, const std::string& device) {
  Json& monitors = state["monitors"];
  for (auto it = monitors.begin(); it != monitors.end(); ++it) {
    if ((*it)["device"] == device) {
      monitors.erase(it);
      break;
    }
  }
  set_target_active(state, device, false);
}

// The physical adapter answers a fixed PCI path. The driver's adapter answers the instance id of
// the first driver output and fails when the driver lists none.
std::int32_t SimulatedDisplayConfig::DisplayConfigGetDeviceInfo(platform::DisplayConfigAdapterName* request) {
  const auto& h = request->header;
  return journalled(device_info_entry(h), [&]() -> std::int32_t {
    if (!header_ok(h, platform::kDeviceInfoGetAdapterName, platform::kAdapterNameSize)) return kInvalidParameterResult;
    std::string path = "PCI\\VEN_0000&DEV_0000\\3&11583659&0&10";
    if (h.adapterId.LowPart == kVddAdapterLow) {
      const auto vdd = vdd_outputs_of(pc_->state());
      if (vdd.empty()) return kInvalidParameterResult;
      path = vdd.front().instance_id;
    }
    // Backslashes become '#', and the result is wrapped as an interface path with a fixed suffix.
    for (char& c : path) {
      if (c == '\\') c = '#';
    }
    request->adapterDevicePath = platform::utf8_to_utf16("\\\\?\\" + path + "#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}");
    return 0;
  });
}

// Checks every supplied path before changing anything, so one bad path rejects the whole plan.
// Only paths asked to become active whose target is now inactive lead to a change: each must
// belong to a driver output and is attached at its stored mode. Paths turning inactive are not
// acted on, and without kSdcApply the call only validates.
std::int32_t SimulatedDisplayConfig::SetDisplayConfig(std::uint32_t num_paths,
                                                      const platform::DisplayConfigPathInfo* paths,
                                                      std::uint32_t, const platform::DisplayConfigModeInfo*,
                                                      std::uint32_t flags) {
  return journalled(Json{{"call", "SetDisplayConfig"}, {"flags", flags}, {"paths", num_paths}}, [&]() -> std::int32_t {
    // The mode arguments are not read, and a plan without kSdcUseSuppliedDisplayConfig is
    // rejected.
    if ((flags & platform::kSdcUseSuppliedDisplayConfig) == 0 || paths == nullptr) return kInvalidParameterResult;
    const Json state = pc_->state();
    const auto sources = display_targets_of(state);
    const auto vdd = vdd_outputs_of(state);
    std::vector<std::string> attach;
    for (std::uint32_t i = 0; i < num_paths; ++i) {
      const auto& p = paths[i];
      if (p.sourceInfo.id >= sources.size()) return kInvalidParameterResult;
      const std::string& device = sources[p.sourceInfo.id].first;
      // Only the target slot of the id is used; the source comes from sourceInfo.id.
      const auto t = p.targetInfo.id % 16;
      if (t >= sources[p.sourceInfo.id].second.size()) return kInvalidParameterResult;
      const bool active = sources[p.sourceInfo.id].second[t].active;
      if ((p.flags & platform::kDisplayConfigPathActive) != 0 && !active) {
        if (!vdd_output(vdd, device)) return kInvalidParameterResult;
        attach.push_back(device);
      }
    }
    if ((flags & platform::kSdcApply) == 0) return 0;
    // The update works on the state current at that moment, not on the snapshot checked above;
    // attach_vdd_output throws if an output's entry is no longer there.
    pc_->update([&](Json& next) {
      for (const std::string& device : attach) attach_vdd_output(next, device, std::nullopt);
    });
    return 0;
  });
}

}  // namespace talvex::sim

namespace talvex::platform {

// Each call creates a new object over the PC that SimulatedPc::shared returns.
std::shared_ptr<DisplayConfig> open_display_config() {
  return std::make_shared<sim::SimulatedDisplayConfig>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
