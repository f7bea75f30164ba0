/*
 * Turns the display configuration into monitor names and identities. query_monitor_names asks for
 * the configuration's paths, retrying when the path and mode counts change between the size query
 * and the query itself. build_lookup then names each path's source and target and groups the
 * targets under the source's GDI device name. apply_monitor_names matches each monitor record's id
 * against those groups to choose a friendly name, number equal EDID names and grant a hashed
 * identity key. Every failure yields empty_name_lookup, so callers always receive the same shape.
 */
#include "desktop/display_names.h"

#include <algorithm>
#include <exception>
#include <map>
#include <tuple>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "desktop/window_inventory.h"

namespace talvex::desktop {
namespace {

// Each QueryDisplayConfig answer that reports an insufficient buffer uses up one attempt; after
// the third, the query gives up.
constexpr int kMaxAttempts = 3;

// Converts to UTF-8, strips with strip_unicode and case-folds. The tests show that this trims
// surrounding spaces and makes "\\?\DISPLAY#ABC#1" and "\\?\display#abc#1" equal, so paths compare
// as identity keys.
std::string folded_path(const std::u16string& wide) {
  return casefold(strip_unicode(platform::utf16_to_utf8(wide)));
}

using SourceKey = std::tuple<std::uint32_t, std::int32_t, std::uint32_t>;

// Builds {names_by_gdi, query_succeeded: true} from paths already returned. Paths whose source
// cannot be named are dropped. Targets keep path order within each GDI name.
Json build_lookup(platform::DisplayConfig& config, platform::Display& display,
                  const std::vector<platform::DisplayConfigPathInfo>& paths, bool include_inactive) {
  Json by_gdi = Json::object();
  std::map<SourceKey, std::string> source_names;
  for (const platform::DisplayConfigPathInfo& path : paths) {
    // Clones, and all-paths queries, repeat a source across paths, so the source name is requested
    // once per adapter LUID and source id. A failed request is cached as an empty name, so that
    // source's paths are skipped without asking again.
    const SourceKey key{path.sourceInfo.adapterId.LowPart, path.sourceInfo.adapterId.HighPart,
                        path.sourceInfo.id};
    auto known = source_names.find(key);
    if (known == source_names.end()) {
      platform::DisplayConfigSourceDeviceName source;
      source.header = {platform::kDeviceInfoGetSourceName, platform::kSourceDeviceNameSize,
                       path.sourceInfo.adapterId, path.sourceInfo.id};
      const bool named = config.DisplayConfigGetDeviceInfo(&source) == 0;
      known = source_names.emplace(key, named ? platform::utf16_to_utf8(source.viewGdiDeviceName) : "").first;
    }
    const std::string& gdi = known->second;
    if (gdi.empty()) continue;

    platform::DisplayConfigTargetDeviceName target;
    target.header = {platform::kDeviceInfoGetTargetName, platform::kTargetDeviceNameSize,
                     path.targetInfo.adapterId, path.targetInfo.id};
    // A failed target request still adds an entry, with an empty name and path and
    // lookup_succeeded false, so the target still counts toward display_target_count and
    // ambiguity.
    const bool found = config.DisplayConfigGetDeviceInfo(&target) == 0;
    Json entry{{"name", found ? strip_unicode(platform::utf16_to_utf8(target.monitorFriendlyDeviceName)) : ""},
               {"device_path", found ? folded_path(target.monitorDevicePath) : ""},
               {"active", (path.flags & platform::kDisplayConfigPathActive) != 0},
               {"from_edid", found && (target.flags & platform::kTargetNameFromEdid) != 0},
               {"lookup_succeeded", found}};
    if (!by_gdi.contains(gdi)) by_gdi[gdi] = Json::array();
    by_gdi[gdi].push_back(std::move(entry));
  }

  // Each GDI name keeps only its active targets when it has any. Otherwise it keeps the inactive
  // targets whose folded path equals the interface name of the output's first monitor. When that
  // name is unavailable or matches nothing, all of its targets stay.
  if (include_inactive) {
    for (auto& [gdi, targets] : by_gdi.items()) {
      Json active = Json::array();
      for (const Json& t : targets) {
        if (t["active"] == true) active.push_back(t);
      }
      if (!active.empty()) {
        targets = std::move(active);
        continue;
      }
      // A switched-off output: keep the monitor its own device interface names.
      platform::DisplayDevice device;
      device.cb = platform::kDisplayDeviceSize;
      const std::string interface_path =
          display.EnumDisplayDevicesW(platform::utf8_to_utf16(gdi), 0, &device,
                                      platform::kEddGetDeviceInterfaceName)
              ? folded_path(device.DeviceID)
              : "";
      Json matched = Json::array();
      for (const Json& t : targets) {
        if (!interface_path.empty() && t["device_path"] == interface_path) matched.push_back(t);
      }
      if (!matched.empty()) targets = std::move(matched);
    }
  }
  // Reports success even when individual name requests failed; those show only in each target's
  // lookup_succeeded.
  return Json{{"names_by_gdi", std::move(by_gdi)}, {"query_succeeded", true}};
}

}  // namespace

Json empty_name_lookup() { return Json{{"names_by_gdi", Json::object()}, {"query_succeeded", false}}; }

// With include_inactive, all paths are queried and build_lookup reduces them; otherwise only
// active paths are queried. A null config, an error, counts above kMaxDisplayPaths or
// kMaxDisplayModes, or any exception gives the empty lookup.
Json query_monitor_names(platform::DisplayConfig* config, platform::Display& display,
                         bool include_inactive) {
  if (config == nullptr) return empty_name_lookup();
  const std::uint32_t filter = include_inactive ? platform::kQdcAllPaths : platform::kQdcOnlyActivePaths;
  try {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      std::uint32_t path_count = 0, mode_count = 0;
      if (config->GetDisplayConfigBufferSizes(filter, &path_count, &mode_count) != 0 ||
          path_count > kMaxDisplayPaths || mode_count > kMaxDisplayModes) {
        return empty_name_lookup();
      }
      // A count of zero still allocates one element, so the buffers are never empty. With sizes 0
      // and 0 and one path returned, the query succeeds.
      std::vector<platform::DisplayConfigPathInfo> paths(std::max<std::uint32_t>(path_count, 1));
      std::vector<platform::DisplayConfigModeInfo> modes(std::max<std::uint32_t>(mode_count, 1));
      // In and out counts: they are passed in as the buffer capacity, and the call replaces them
      // with the number actually filled.
      auto returned_paths = static_cast<std::uint32_t>(paths.size());
      auto returned_modes = static_cast<std::uint32_t>(modes.size());
      const std::int32_t status =
          config->QueryDisplayConfig(filter, &returned_paths, paths.data(), &returned_modes, modes.data());
      // The configuration changed between the two calls: ask again.
      if (status == platform::kErrorInsufficientBuffer) continue;
      // A returned count larger than the buffer is rejected rather than trusted for the resize
      // below.
      if (status != 0 || returned_paths > paths.size() || returned_modes > modes.size()) {
        return empty_name_lookup();
      }
      // Only the paths are used from here on; the modes are fetched just to satisfy the query.
      paths.resize(returned_paths);
      return build_lookup(*config, display, paths, include_inactive);
    }
  } catch (const std::exception&) {
    return empty_name_lookup();
  }
  // Reached only when all three attempts saw the configuration change.
  return empty_name_lookup();
}

// Returns copies of the monitor records in input order, with naming and identity fields added. A
// record whose id is not a string, or is not a GDI name in the lookup, gets zero targets and keeps
// its own name.
Json apply_monitor_names(const Json& monitors, const Json& lookup) {
  const Json& by_gdi = lookup.contains("names_by_gdi") ? lookup["names_by_gdi"] : Json::object();
  const auto targets_of = [&](const Json& record) {
    const Json id = record.value("id", Json());
    if (id.is_string() && by_gdi.contains(id.get<std::string>())) return by_gdi[id.get<std::string>()];
    return Json::array();
  };

  // First pass: counts how many single-target records carry each device path. When two displays
  // fold to the same path, each gets a count of 2, and neither receives an identity key.
  std::map<std::string, int> path_counts;
  for (const Json& record : monitors) {
    const Json targets = targets_of(record);
    if (targets.size() != 1) continue;
    const std::string path = targets[0].value("device_path", "");
    if (!path.empty()) ++path_counts[path];
  }

  Json out = Json::array();
  std::map<std::string, int> edid_counts;
  for (const Json& record : monitors) {
    const Json targets = targets_of(record);
    Json named = record;
    const bool single = targets.size() == 1;
    const std::string only_name = single ? targets[0].value("name", "") : "";
    const std::string only_path = single ? targets[0].value("device_path", "") : "";
    // A name is trusted only when there is exactly one target and it has a non-empty name. Clones
    // and failed lookups fall back to the record's name, with the record's own source or
    // "enum_display_devices".
    if (!only_name.empty()) {
      named["friendly_name"] = only_name;
      named["friendly_name_source"] = "displayconfig_target_name";
    } else {
      named["friendly_name"] = record.value("name", Json());
      named["friendly_name_source"] = record.value("friendly_name_source", Json("enum_display_devices"));
    }
    // Distinct non-empty target names in target order. The candidates are listed even when the
    // record is ambiguous.
    Json candidates = Json::array();
    for (const Json& t : targets) {
      const std::string name = t.value("name", "");
      if (!name.empty() && std::find(candidates.begin(), candidates.end(), Json(name)) == candidates.end()) {
        candidates.push_back(name);
      }
    }
    named["friendly_name_candidates"] = std::move(candidates);
    named["friendly_name_ambiguous"] = targets.size() > 1;
    named["display_target_count"] = targets.size();
    const bool edid = single && !only_name.empty() && targets[0].value("from_edid", false);
    named["edid_name"] = edid ? Json(only_name) : Json(nullptr);
    // Numbered in the order of the monitors list, not by position on screen. Two records named
    // "DELL P2419H" get 1 and 2 by list position.
    named["edid_name_index"] = edid ? Json(++edid_counts[only_name]) : Json(nullptr);
    named["edid_name_index_source"] = "controller_enumeration_order";
    named["external_monitor_index_verified"] = false;
    // The identity key is "ccd_" plus the SHA-256 hex of the folded path. It is granted only to a
    // single target whose non-empty path no other single-target record shares.
    const bool persistent = single && !only_path.empty() && path_counts[only_path] == 1;
    named["identity_key"] = persistent ? Json("ccd_" + sha256_hex(only_path)) : Json(nullptr);
    named["identity_source"] = persistent ? "ccd_monitor_device_path" : "unavailable";
    named["identity_stability"] = persistent ? "local_device_installation" : "unverified";
    named["persistent_identity_verified"] = persistent;
    out.push_back(std::move(named));
  }
  return out;
}

}  // namespace talvex::desktop
