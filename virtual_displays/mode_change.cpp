/*
 * Resolves and applies the mode of one verified virtual monitor, then proves the change held
 * without moving the physical displays. set_mode normalizes the request, picks an offered mode
 * with the same pixels and rate, and saves the current mode. It records the layout rows of outputs
 * outside the initially verified virtual set. Before both the test call and the applying call, it
 * checks again that the target is still listed and the layout is unchanged. After applying, it
 * polls until two matching observations in a row; any other outcome rolls back to the saved mode
 * and throws. resolve_display_mode maps display pixels onto offered modes, and physical_comparison
 * diffs rows by id.
 */
#include "virtual_displays/mode_change.h"

#include <map>
#include <set>
#include <thread>

#include "desktop/native_monitors.h"
#include "virtual_displays/native_backend.h"

namespace talvex::vdd {

namespace {

// The fields kept by cut_rows and compared one by one by physical_comparison.
const char* const kLayoutFields[] = {"id", "x", "y", "width", "height", "orientation", "refresh_hz", "primary"};

bool summary_matches(const Json& summary, std::int64_t width, std::int64_t height, std::int64_t refresh_hz) {
  // Each field is compared as JSON against an int64, so a missing or non-numeric field never
  // matches.
  return summary["width"] == width && summary["height"] == height && summary["refresh_hz"] == refresh_hz;
}

// Returns the first output whose id equals monitor_id, filling *all only when one is found.
// Because it throws TARGET_NOT_VIRTUAL otherwise, calling it again re-verifies that the target is
// still a listed virtual output.
Json verified_output(VirtualDisplayBackend& backend, const std::string& monitor_id, Json* all = nullptr) {
  Json outputs = backend.outputs(nullptr);
  for (const Json& output : outputs) {
    if (output.value("id", "") == monitor_id) {
      Json found = output;
      if (all) *all = std::move(outputs);
      return found;
    }
  }
  throw DisplayModeError("TARGET_NOT_VIRTUAL", "검증된 가상 모니터만 해상도를 변경할 수 있습니다.");
}

// Keeps rows whose id is not in the virtual set, with a missing id read as "". Sorting by id makes
// the comparison independent of enumeration order; stable_sort keeps rows with equal ids in their
// original order.
Json physical_rows(const Json& layout, const std::set<std::string>& virtual_ids) {
  Json rows = Json::array();
  for (const Json& row : layout) {
    if (!virtual_ids.count(row.value("id", ""))) rows.push_back(row);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return a.value("id", "") < b.value("id", ""); });
  return rows;
}

bool layout_has(const Json& layout, const std::string& id) {
  for (const Json& row : layout) {
    if (row.value("id", "") == id) return true;
  }
  return false;
}

// At most kMaxComparedRows rows, each cut down to the layout fields present, which bounds the size
// of the error details.
Json cut_rows(const Json& rows) {
  Json cut = Json::array();
  for (const Json& row : rows) {
    if (cut.size() == kMaxComparedRows) break;
    Json kept = Json::object();
    for (const char* field : kLayoutFields) {
      if (row.contains(field)) kept[field] = row[field];
    }
    cut.push_back(std::move(kept));
  }
  return cut;
}

std::map<std::string, Json> rows_by_id(const Json& rows) {
  std::map<std::string, Json> by_id;
  // emplace keeps the first row when two rows share an id.
  for (const Json& row : rows) by_id.emplace(row.value("id", ""), row);
  return by_id;
}

}  // namespace

Json resolve_display_mode(const Json& display_width, const Json& display_height, const Json& refresh_hz,
                          const std::vector<platform::DevMode>& offered, const Json& orientation) {
  // Anything but one of the three strings is refused before the pixels are examined.
  if (!orientation.is_string() || (orientation != "auto" && orientation != "landscape" && orientation != "portrait")) {
    throw DisplayModeError("INVALID_ARGUMENT", "회전 방식은 auto, landscape 또는 portrait여야 합니다.");
  }
  const Json pixels = normalize_mode(display_width, display_height, refresh_hz);
  const std::int64_t w = pixels["width"], h = pixels["height"], hz = pixels["refresh_hz"];
  std::vector<std::string> tries;
  // auto tries landscape first. For example, auto with display 1080x1920 at 60 and only 1920x1080
  // at 60 offered: landscape looks for 1080x1920 and fails, then portrait looks for 1920x1080 and
  // returns it with orientation portrait.
  if (orientation == "auto" || orientation == "landscape") tries.push_back("landscape");
  if (orientation == "auto" || orientation == "portrait") tries.push_back("portrait");
  for (const std::string& turn : tries) {
    const bool portrait = turn == "portrait";
    // In portrait the offered mode is the display size with width and height swapped.
    const std::int64_t mode_w = portrait ? h : w, mode_h = portrait ? w : h;
    for (const platform::DevMode& mode : offered) {
      if (summary_matches(mode_summary(mode), mode_w, mode_h, hz)) {
        return Json{{"width", mode_w}, {"height", mode_h}, {"refresh_hz", hz}, {"orientation", turn}};
      }
    }
  }
  // Reached only when no try matched any offered mode; the details state that nothing was applied.
  throw DisplayModeError("MODE_NOT_SUPPORTED",
                         "입력한 최종 표시 해상도·주사율에 맞는 지원 모드가 없습니다. 지원 목록에 먼저 등록하세요.",
                         Json{{"resolution_basis", "display_pixels"},
                              {"requested_display_width", w},
                              {"requested_display_height", h},
                              {"refresh_hz", hz},
                              {"requested_orientation", orientation},
                              {"native_apply_attempted", false}});
}

Json topology_hash(const Json& rows) {
  const std::optional<std::string> hash = desktop::display_topology_hash(rows);
  // null when no topology hash can be computed for the rows.
  return hash ? Json(*hash) : Json(nullptr);
}

Json physical_comparison(const Json& before, const Json& after) {
  const auto old_rows = rows_by_id(before), new_rows = rows_by_id(after);
  std::set<std::string> ids;
  // A std::set unions the ids of both sides, so the differences come out sorted by id and each id
  // appears once.
  for (const auto& [id, row] : old_rows) ids.insert(id);
  for (const auto& [id, row] : new_rows) ids.insert(id);
  Json differences = Json::array();
  for (const std::string& id : ids) {
    // Stops after kMaxComparedRows differences, so later ids go unreported, though equal still
    // reflects the whole arrays.
    if (differences.size() == kMaxComparedRows) break;
    const auto was = old_rows.find(id), now = new_rows.find(id);
    if (now == new_rows.end()) {
      differences.push_back(Json{{"id", id}, {"change", "removed"}});
    } else if (was == old_rows.end()) {
      differences.push_back(Json{{"id", id}, {"change", "added"}});
    } else if (was->second != now->second) {
      Json fields = Json::array();
      for (const char* field : kLayoutFields) {
        // A field missing on one side compares as null, so a field that appears or disappears
        // counts as changed.
        if (was->second.value(field, Json()) != now->second.value(field, Json())) fields.push_back(field);
      }
      // The rows differ, but only in fields outside kLayoutFields.
      if (fields.empty()) {
        differences.push_back(Json{{"id", id}, {"change", "other_native_fields_changed"}});
      } else {
        differences.push_back(Json{{"id", id}, {"change", "fields_changed"}, {"fields", std::move(fields)}});
      }
    }
  }
  return Json{{"before", cut_rows(before)},
              {"after", cut_rows(after)},
              {"differences", std::move(differences)},
              {"comparison_basis", "all_native_fields_of_outputs_not_in_initial_verified_virtual_ids"},
              {"equal", before == after}};
}

Json set_mode(NativeWindowsBackend& backend, const std::string& monitor_id, const Json& width, const Json& height,
              const Json& refresh_hz, const Json& orientation, const std::function<void(double)>& sleep) {
  // The orientation is normalized together with the size, and only the normalized values are used
  // from here on.
  const Json request = normalize_mode(width, height, refresh_hz, orientation);
  const std::int64_t want_w = request["width"], want_h = request["height"], want_hz = request["refresh_hz"];
  const bool portrait = request["orientation"] == "portrait";

  Json outputs;
  const Json target = verified_output(backend, monitor_id, &outputs);
  // enabled must be exactly true; a missing or non-boolean value counts as disabled.
  if (target.value("enabled", false) != true) {
    throw DisplayModeError("MONITOR_DISABLED", "먼저 가상 모니터를 켠 뒤 해상도를 변경하세요.");
  }
  // This mode is what the rollback restores.
  const std::optional<platform::DevMode> original = backend.mode(monitor_id, platform::kEnumCurrentSettings);
  if (!original) throw DisplayModeError("MODE_UNAVAILABLE", "현재 가상 모니터 모드를 읽지 못했습니다.");

  std::optional<platform::DevMode> selected;
  for (const platform::DevMode& mode : offered_modes(backend, monitor_id)) {
    if (summary_matches(mode_summary(mode), want_w, want_h, want_hz)) {
      selected = mode;
      break;
    }
  }
  if (!selected) {
    throw DisplayModeError("MODE_NOT_SUPPORTED",
                           "드라이버 지원 목록에 없는 해상도 또는 주사율입니다. 사용자 지정 모드를 먼저 추가하세요.");
  }
  // The offered mode is copied, then given the current position so the monitor stays where it is.
  // It also gets orientation 1 for portrait or 0 otherwise, pixel sizes swapped for portrait, and
  // the requested rate.
  platform::DevMode desired = *selected;
  desired.dmPositionX = original->dmPositionX;
  desired.dmPositionY = original->dmPositionY;
  desired.dmDisplayOrientation = portrait ? 1 : 0;
  desired.dmPelsWidth = static_cast<std::uint32_t>(portrait ? want_h : want_w);
  desired.dmPelsHeight = static_cast<std::uint32_t>(portrait ? want_w : want_h);
  desired.dmDisplayFrequency = static_cast<std::uint32_t>(want_hz);
  desired.dmFields = kModeChangeFields;

  // The virtual set is fixed from the first listing and used for every physical comparison in this
  // call, including the rollback.
  std::set<std::string> virtual_ids;
  for (const Json& output : outputs) virtual_ids.insert(output.value("id", ""));
  const Json baseline = backend.display_layout();
  const Json baseline_physical = physical_rows(baseline, virtual_ids);
  // Refused if the target is not in the layout or no physical row is left to protect.
  if (!layout_has(baseline, monitor_id) || baseline_physical.empty()) {
    throw DisplayModeError("DISPLAY_BASELINE_UNAVAILABLE", "보호할 실제 화면 배치를 확인하지 못했습니다. 변경하지 않았습니다.");
  }
  verified_output(backend, monitor_id);
  // The whole layout must still equal the baseline, so any change between reads stops the call
  // before anything is applied.
  if (backend.display_layout() != baseline) {
    throw DisplayModeError("TOPOLOGY_CHANGED", "검증 중 화면 배치가 바뀌었습니다. 다시 조회하세요.");
  }
  // kCdsTest only validates the mode; a nonzero return is refused while nothing has changed yet.
  const std::int32_t validate_return = backend.change_mode(monitor_id, desired, platform::kCdsTest);
  if (validate_return != 0) {
    throw DisplayModeError("MODE_REJECTED", "Windows가 이 가상 화면 모드를 거부했습니다.",
                           Json{{"validate_return", validate_return}});
  }
  // The checks are repeated after validation, since the layout could change during the test call.
  verified_output(backend, monitor_id);
  if (backend.display_layout() != baseline) {
    throw DisplayModeError("TOPOLOGY_CHANGED", "적용 직전 화면 배치가 바뀌었습니다. 다시 조회하세요.");
  }

  // From here on the display may have changed: every way out rolls back and reports it.
  std::string reason;
  Json apply_return = nullptr;
  Json observed_physical = nullptr;
  try {
    const std::int32_t applied = backend.change_mode(monitor_id, desired, platform::kCdsUpdateRegistry);
    apply_return = applied;
    if (applied != 0) {
      reason = "MODE_APPLY_FAILED";
    } else {
      int streak = 0;
      // streak resets on each mismatch, so two consecutive matches are needed. For example, match,
      // mismatch, match, match succeeds on the fourth observation. A physical change ends the
      // polling at once.
      for (int observation = 0; observation < kModeObservations; ++observation) {
        const Json layout = backend.display_layout();
        observed_physical = physical_rows(layout, virtual_ids);
        const std::optional<platform::DevMode> current = backend.mode(monitor_id, platform::kEnumCurrentSettings);
        if (observed_physical != baseline_physical) {
          reason = "PHYSICAL_LAYOUT_CHANGED";
          break;
        }
        // The raw orientation and the summary's orientation must both agree with the request,
        // along with pixels and rate.
        const bool match = current && current->dmDisplayOrientation == desired.dmDisplayOrientation && [&] {
          const Json summary = mode_summary(*current);
          return summary_matches(summary, want_w, want_h, want_hz) && summary["orientation"] == request["orientation"];
        }();
        streak = match ? streak + 1 : 0;
        if (streak == 2) {
          return Json{{"monitor_id", monitor_id},
                      {"changed", true},
                      {"verified", true},
                      {"mode", mode_summary(*current)},
                      {"physical_layout_preserved", true},
                      {"requires_new_capture", true},
                      {"display_topology_hash", topology_hash(layout)},
                      {"native_result", Json{{"api", "ChangeDisplaySettingsExW"},
                                             {"validate_flags", platform::kCdsTest},
                                             {"validate_return", validate_return},
                                             {"apply_flags", platform::kCdsUpdateRegistry},
                                             {"apply_return", apply_return}}}};
        }
        // The injected sleep is given kModeObservationPause; without one, the fallback waits a
        // fixed 100 ms.
        if (sleep) {
          sleep(kModeObservationPause);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      // Every observation ran without two consecutive matches and without a physical change.
      if (reason.empty()) reason = "MODE_STATE_UNCONFIRMED";
    }
  } catch (const std::exception&) {
    // Any exception after the apply call, such as from an observation, still goes through the
    // rollback.
    reason = "MODE_OBSERVATION_FAILED";
  }

  // The rollback reports what it achieved; its own problems never replace the reason.
  Json rollback = Json{{"attempted", false}, {"verified", false}};
  try {
    // If the target is no longer a verified virtual output, this throws before attempted is set,
    // so no restore call is made.
    verified_output(backend, monitor_id);
    rollback["attempted"] = true;
    platform::DevMode restore = *original;
    restore.dmFields = kModeChangeFields;
    // The restore is validated first and only applied when the test returns 0.
    const std::int32_t undo_test = backend.change_mode(monitor_id, restore, platform::kCdsTest);
    rollback["validate_return"] = undo_test;
    if (undo_test == 0) {
      const std::int32_t undo_apply = backend.change_mode(monitor_id, restore, platform::kCdsUpdateRegistry);
      rollback["apply_return"] = undo_apply;
      const std::optional<platform::DevMode> current = backend.mode(monitor_id, platform::kEnumCurrentSettings);
      const Json restored = physical_rows(backend.display_layout(), virtual_ids);
      rollback["physical_comparison"] = physical_comparison(baseline_physical, restored);
      // Verified only when the apply returned 0, the current mode's summary equals the original's,
      // and the physical rows equal the baseline.
      rollback["verified"] = undo_apply == 0 && current && mode_summary(*current) == mode_summary(*original) &&
                             restored == baseline_physical;
    }
  } catch (const std::exception&) {
    rollback["verified"] = false;
  }

  // With no observation, because the apply failed or an exception came first, the baseline is
  // compared with itself, so differences is empty; observation_available says so.
  const bool observed = !observed_physical.is_null();
  Json comparison = physical_comparison(baseline_physical, observed ? observed_physical : baseline_physical);
  comparison["observation_available"] = observed;
  // Every path that reaches this point throws: success returns only from inside the polling loop.
  throw DisplayModeError(reason, "가상 화면 변경 검증에 실패했습니다. 복구 결과를 확인하세요.",
                         Json{{"validate_return", validate_return},
                              {"apply_return", apply_return},
                              {"rollback", std::move(rollback)},
                              {"requires_new_capture", true},
                              {"physical_comparison", std::move(comparison)}});
}

}  // namespace talvex::vdd
