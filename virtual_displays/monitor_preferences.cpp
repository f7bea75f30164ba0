/*
 * Keeps per-monitor preferences (an alias, a verified saved mode and an auto-restore flag) in a
 * versioned JSON file keyed by a monitor identity key, and joins them onto live monitor lists.
 * load validates the whole file before taking any entry; any refusal records load_error_, which
 * blocks writes through write and turns off restore. Each mutator validates its input, resolves
 * the monitor to a uniquely held verified key, and edits a copy of entries_. It then hands the
 * copy to write, which stores it atomically and only afterwards replaces entries_. decorate,
 * status and restore_candidates only read, and display_warnings reports observations without
 * acting on them.
 */
#include "virtual_displays/monitor_preferences.h"

#include <unicode/uchar.h>

#include <optional>
#include <set>

#include "common/files.h"
#include "common/text.h"
#include "virtual_displays/display_modes.h"

namespace talvex::vdd {

namespace {

// The four mode fields, in the order that both the stored-form check and mode comparison walk
// them.
const char* const kModeFields[] = {"width", "height", "refresh_hz", "orientation"};

MonitorPreferenceError from_mode_error(const DisplayModeError& e) { return {e.code(), e.message()}; }

// The saved-mode form: an object of exactly the four fields that passes the mode rule.
std::optional<Json> stored_mode(const Json& mode) {
  // Extra or missing fields fail before normalize_mode runs, and a non-string orientation is
  // refused here rather than passed on; any DisplayModeError means the stored form is invalid.
  if (!mode.is_object() || mode.size() != 4) return std::nullopt;
  for (const char* field : kModeFields) {
    if (!mode.contains(field)) return std::nullopt;
  }
  if (!mode["orientation"].is_string()) return std::nullopt;
  try {
    return normalize_mode(mode["width"], mode["height"], mode["refresh_hz"], mode["orientation"]);
  } catch (const DisplayModeError&) {
    return std::nullopt;
  }
}

// An entry may hold only alias, mode and auto_restore, each optional, so an empty object is valid.
// An alias that trims to nothing is refused, because rename never stores one.
bool valid_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  for (const auto& [name, value] : entry.items()) {
    if (name == "alias") {
      try {
        if (validate_alias(value).empty()) return false;
      } catch (const MonitorPreferenceError&) {
        return false;
      }
    } else if (name == "mode") {
      if (!stored_mode(value)) return false;
    } else if (name == "auto_restore") {
      if (!value.is_boolean()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The monitor's key when it has a verified identity no other monitor of the list shares.
std::optional<std::string> unique_key(const Json& monitors, const Json& monitor) {
  if (member(monitor, "persistent_identity_verified") != true) return std::nullopt;
  const Json key = member(monitor, "identity_key");
  if (!is_identity_key(key)) return std::nullopt;
  // The count includes the monitor itself, so two monitors reporting the same key both come out
  // unbound rather than one of them winning.
  int same = 0;
  for (const Json& other : monitors) same += member(other, "identity_key") == key;
  if (same != 1) return std::nullopt;
  return key.get<std::string>();
}

// Only a full comparison counts. If either side is not an object, or either lacks any of the four
// fields, no mismatch is reported; otherwise any differing field makes one.
bool mode_mismatch(const Json& desired, const Json& current) {
  if (!desired.is_object() || !current.is_object()) return false;
  bool differs = false;
  for (const char* field : kModeFields) {
    if (!desired.contains(field) || !current.contains(field)) return false;
    differs = differs || desired[field] != current[field];
  }
  return differs;
}

Json warning(const char* code, const Json& monitor_id, const char* severity, const char* detail,
             const Json* other = nullptr) {
  // Every warning is marked observed_only; other_monitor_id is set only for pair warnings such as
  // an overlap.
  Json w = Json{{"code", code}, {"monitor_id", monitor_id}};
  if (other) w["other_monitor_id"] = *other;
  w["severity"] = severity;
  w["observed_only"] = true;
  w["detail"] = detail;
  return w;
}

struct Rect {
  std::int64_t left, top, right, bottom;
};

std::optional<Rect> active_rect(const Json& monitor) {
  // An output that is explicitly disabled, has a non-integer coordinate or has a non-positive size
  // gets no rectangle. A missing enabled field is not false, so such an output still counts. Right
  // and bottom edges are exclusive: x 0 with width 1920 gives right 1920.
  if (member(monitor, "enabled") == false) return std::nullopt;
  std::int64_t v[4];
  const char* fields[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const Json value = member(monitor, fields[i]);
    const auto number = json_is_integer(value) ? json_as_int64(value) : std::nullopt;
    if (!number) return std::nullopt;
    v[i] = *number;
  }
  if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
  return Rect{v[0], v[1], v[0] + v[2], v[1] + v[3]};
}

Json display_name(const Json& monitor, const Json& alias) {
  // Takes the first non-empty string among the alias, friendly_name and name, and falls back to
  // the id when there is none.
  for (const Json& candidate : {alias, member(monitor, "friendly_name"), member(monitor, "name")}) {
    if (candidate.is_string() && !candidate.get<std::string>().empty()) return candidate;
  }
  return member(monitor, "id");
}

}  // namespace

Json member(const Json& object, const char* key) {
  // Returns null both for a non-object and for an absent key, so callers can compare against true
  // or false without checking types first.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

std::string validate_alias(const Json& alias) {
  const char* const too_long = "별칭은 40자 이내의 짧은 이름이어야 합니다.";
  if (!alias.is_string()) throw MonitorPreferenceError("INVALID_ARGUMENT", too_long);
  const std::string text = alias.get<std::string>();
  // Length is counted in decoded code points, not bytes. Bytes that are not UTF-8, and any
  // non-string, are refused with the same message as an over-long alias.
  const std::optional<std::u32string> points = decode_utf8(text);
  if (!points || points->size() > kMaxAliasChars) throw MonitorPreferenceError("INVALID_ARGUMENT", too_long);
  for (const char32_t cp : *points) {
    // Letters and numbers are judged by Unicode general category, so any script passes; apart from
    // them, only the space and the seven listed marks are allowed.
    const std::uint32_t category = U_GET_GC_MASK(static_cast<UChar32>(cp));
    const bool allowed = (category & (U_GC_L_MASK | U_GC_N_MASK)) != 0 || cp == U' ' ||
                         std::u32string_view(U"._-()[]").find(cp) != std::u32string_view::npos;
    if (!allowed) {
      throw MonitorPreferenceError("INVALID_ARGUMENT", "별칭에는 글자·숫자·공백과 . _ - ( ) [ ]만 사용할 수 있습니다.");
    }
  }
  // The result may be empty, for example for an all-space alias; callers take that as removing the
  // alias.
  return strip_unicode(text);
}

bool is_identity_key(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& key = value.get_ref<const std::string&>();
  // The key must be exactly "ccd_" followed by 64 lowercase hex digits; an uppercase digit fails
  // the character check.
  if (key.size() != 68 || key.rfind("ccd_", 0) != 0) return false;
  return key.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

Json display_warnings(const Json& monitors) {
  Json warnings = Json::array();
  // Mode warnings for each monitor come first and are not capped. Auto-restore on gives an info
  // note plus a warning on mismatch; off gives a warning and a note only when the saved mode
  // differs.
  for (const Json& m : monitors) {
    const Json id = member(m, "id");
    const bool mismatch = mode_mismatch(member(m, "desired_mode"), member(m, "current_mode"));
    if (member(m, "auto_restore") == true) {
      warnings.push_back(warning("AUTO_RESTORE_ENABLED", id, "info",
                                 "저장된 해상도·주사율·방향의 자동 복원이 켜져 있습니다. 화면 배치와 창 위치는 "
                                 "복원 대상이 아닙니다."));
      if (mismatch) {
        warnings.push_back(warning("AUTO_RESTORE_MODE_MISMATCH", id, "warning",
                                   "현재 모드와 저장된 자동 복원 모드가 다릅니다. 적용 여부를 추정하지 않습니다."));
      }
    } else if (mismatch) {
      warnings.push_back(warning("SAVED_MODE_NOT_APPLIED", id, "warning",
                                 "현재 모드와 명시적으로 저장된 모드가 다릅니다. 이 조회는 모드를 변경하지 않습니다."));
      warnings.push_back(warning("AUTO_RESTORE_DISABLED", id, "info",
                                 "저장 모드의 자동 복원이 꺼져 있습니다. 화면 배치와 창 위치도 자동 복원하지 "
                                 "않습니다."));
    }
  }
  // Each pair of active outputs is compared once, i before j, and both loops stop adding once the
  // cap is reached.
  for (std::size_t i = 0; i < monitors.size() && warnings.size() < kMaxDisplayWarnings; ++i) {
    const auto first = active_rect(monitors[i]);
    if (!first) continue;
    for (std::size_t j = i + 1; j < monitors.size() && warnings.size() < kMaxDisplayWarnings; ++j) {
      const auto later = active_rect(monitors[j]);
      if (!later) continue;
      // Overlap must be positive on both axes: outputs at x 0 and x 1920, each 1920 wide, give
      // across 0 and no warning, since edges that only touch do not overlap.
      const std::int64_t across = std::min(first->right, later->right) - std::max(first->left, later->left);
      const std::int64_t down = std::min(first->bottom, later->bottom) - std::max(first->top, later->top);
      if (across > 0 && down > 0) {
        const Json other = member(monitors[j], "id");
        warnings.push_back(warning("DISPLAY_BOUNDS_OVERLAP", member(monitors[i], "id"), "info",
                                   "두 화면의 좌표 영역이 겹칩니다. 복제 구성일 수 있으며 오류 여부는 확인되지 "
                                   "않았습니다.",
                                   &other));
      }
    }
  }
  // Trims any excess that the uncapped mode warnings may have produced.
  if (warnings.size() > kMaxDisplayWarnings) warnings.erase(warnings.begin() + kMaxDisplayWarnings, warnings.end());
  return warnings;
}

MonitorPreferences::MonitorPreferences(fs::path file) : file_(std::move(file)) { load(); }

void MonitorPreferences::load() {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file_, ec);
  // A missing file, or one whose status cannot be read, loads as no entries and no error, so the
  // first write may create it.
  if (ec || !fs::exists(status)) return;
  // A file that cannot be trusted is kept for the operator to repair; nothing is written over it.
  const auto refuse = [this] {
    entries_ = Json::object();
    load_error_ = "MONITOR_PREFERENCES_INVALID";
  };
  if (fs::is_symlink(status)) return refuse();
  std::optional<std::string> text;
  try {
    text = read_file_capped(file_, kMaxPreferenceFileBytes);
  } catch (const std::exception&) {
    return refuse();
  }
  // A read that returns no text leaves the store empty without recording an error.
  if (!text) return;
  if (!is_valid_utf8(*text)) return refuse();
  // Plain JSON as the file has always been read: a repeated member keeps its last value.
  StrictJsonOptions plain;
  plain.refuse_duplicate_keys = false;
  // A byte-order mark that an editor put in front has never kept the file from loading.
  std::string_view json_text = *text;
  if (json_text.substr(0, 3) == "\xEF\xBB\xBF") json_text.remove_prefix(3);
  const std::optional<Json> parsed = try_parse_strict(json_text, plain);
  if (!parsed) return refuse();
  const Json& top = *parsed;
  // The top level must be exactly version and entries; extra members are refused, not ignored.
  if (!top.is_object() || top.size() != 2 || !top.contains("version") ||
      !top.contains("entries")) {
    return refuse();
  }
  if (!json_is_integer(top["version"]) || json_as_int64(top["version"]) != 1) return refuse();
  const Json& entries = top["entries"];
  if (!entries.is_object() || entries.size() > kMaxPreferenceEntries) return refuse();
  // Every key and entry is checked before any is taken, so a single bad entry refuses the whole
  // file and entries_ never holds a partial load.
  for (const auto& [key, entry] : entries.items()) {
    if (!is_identity_key(key) || !valid_entry(entry)) return refuse();
  }
  entries_ = entries;
}

Json MonitorPreferences::load_error() {
  std::lock_guard guard(lock_);
  return load_error_;
}

std::pair<const Json*, std::string> MonitorPreferences::identity(const Json& monitors, const std::string& monitor_id) {
  const Json* found = nullptr;
  int count = 0;
  for (const Json& m : monitors) {
    if (member(m, "id") == monitor_id) {
      found = &m;
      ++count;
    }
  }
  // A monitor id listed twice is refused as not found, the same as an id that is not listed.
  if (count != 1) throw MonitorPreferenceError("MONITOR_NOT_FOUND", "현재 모니터 목록을 다시 확인하세요.");
  const auto key = unique_key(monitors, *found);
  if (!key) {
    throw MonitorPreferenceError("MONITOR_IDENTITY_UNVERIFIED",
                                 "모니터의 고유 장치 경로를 확인할 수 없어 영구 설정을 저장하지 않았습니다.");
  }
  // The pointer refers into `monitors` and stays valid only while the caller's list lives.
  return {found, *key};
}

void MonitorPreferences::write(Json entries) {
  std::lock_guard guard(lock_);
  // Once loading has failed, the unreadable file is kept: no write replaces it.
  if (!load_error_.is_null()) {
    throw MonitorPreferenceError("MONITOR_PREFERENCES_INVALID",
                                 "저장된 모니터 설정을 읽지 못했습니다. 기존 파일을 보존했습니다.");
  }
  if (entries.size() > kMaxPreferenceEntries) {
    throw MonitorPreferenceError("MONITOR_PREFERENCES_LIMIT", "저장 가능한 모니터 수를 초과했습니다.");
  }
  // Walks from the file up through each ancestor and refuses if any is a symbolic link. The loop
  // ends at a path with no parent, or at the root, whose parent is itself.
  for (fs::path p = file_;; p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec))) {
      throw MonitorPreferenceError("UNSAFE_PATH", "연결된 경로에는 설정을 저장하지 않습니다.");
    }
    if (!p.has_parent_path() || p.parent_path() == p) break;
  }
  fs::create_directories(file_.parent_path());
  // The temporary is synced before the rename: an empty file after a power loss would refuse
  // every later write.
  AtomicWriteOptions options;
  options.temp_prefix = file_.filename().string() + ".";
  options.temp_suffix = ".tmp";
  options.sync = true;
  atomic_write(file_, spaced_json(Json{{"version", 1}, {"entries", entries}}), options);
  // entries_ changes only after atomic_write returns, so a failed write leaves memory matching the
  // file on disk.
  entries_ = std::move(entries);
}

Json MonitorPreferences::decorate(const Json& monitors) {
  std::lock_guard guard(lock_);
  Json decorated = Json::array();
  for (const Json& monitor : monitors) {
    Json d = monitor;
    const auto key = unique_key(monitors, monitor);
    // Preferences attach only to a uniquely held verified key. Otherwise alias and saved mode are
    // null and the monitor reads as unbound, even if an entry exists.
    const Json entry = key && entries_.contains(*key) ? entries_[*key] : Json(nullptr);
    const Json alias = member(entry, "alias");
    // A failed load marks every monitor unsupported, since its writes would be refused.
    d["preferences_supported"] = key.has_value() && load_error_.is_null();
    d["alias"] = key ? alias : Json(nullptr);
    d["desired_mode"] = key ? member(entry, "mode") : Json(nullptr);
    d["auto_restore"] = key && member(entry, "auto_restore") == true;
    d["alias_status"] = key ? "bound" : "unbound";
    d["display_name"] = display_name(monitor, key ? alias : Json(nullptr));
    d["auto_restore_scope"] = "display_mode_only";
    d["layout_restore_supported"] = false;
    d["window_position_restore_supported"] = false;
    d["warnings"] = Json::array();
    decorated.push_back(std::move(d));
  }
  // Warnings are computed on the decorated rows because they read the desired_mode and
  // auto_restore fields just added. Each is then attached to its monitor and, for an overlap, to
  // the other monitor too.
  const Json warnings = display_warnings(decorated);
  for (Json& d : decorated) {
    for (const Json& w : warnings) {
      if (w["monitor_id"] == d["id"] || (w.contains("other_monitor_id") && w["other_monitor_id"] == d["id"])) d["warnings"].push_back(w);
    }
  }
  return decorated;
}

Json MonitorPreferences::status(const Json& monitors) {
  std::lock_guard guard(lock_);
  Json current = decorate(monitors);
  std::set<std::string> bound;
  for (const Json& m : monitors) {
    // Keys held by two monitors are not unique, so their saved entries also show in the unbound
    // list.
    if (const auto key = unique_key(monitors, m)) bound.insert(*key);
  }
  Json unbound = Json::array();
  for (const auto& [key, entry] : entries_.items()) {
    if (bound.count(key)) continue;
    Json row = Json{{"identity_key", key}, {"alias_status", "unbound"}};
    // The entry's fields are copied flat onto the row beside its key.
    for (const auto& [name, value] : entry.items()) row[name] = value;
    unbound.push_back(std::move(row));
  }
  return Json{{"current", std::move(current)}, {"unbound", std::move(unbound)}, {"load_error", load_error_}};
}

bool MonitorPreferences::has_auto_restore() {
  std::lock_guard guard(lock_);
  if (!load_error_.is_null()) return false;
  for (const auto& [key, entry] : entries_.items()) {
    // Only an entry with both the flag and a saved mode counts; a flag alone does nothing.
    if (member(entry, "auto_restore") == true && entry.contains("mode")) return true;
  }
  return false;
}

Json MonitorPreferences::rename(const Json& monitors, const std::string& monitor_id, const Json& alias) {
  // The alias is checked before the lock is taken, so a bad alias fails without the monitor list
  // being consulted.
  const std::string trimmed = validate_alias(alias);
  std::lock_guard guard(lock_);
  const auto [monitor, key] = identity(monitors, monitor_id);
  Json entries = entries_;
  Json& entry = entries[key];
  if (entry.is_null()) entry = Json::object();
  // An empty trimmed alias removes the field. The entry itself stays, possibly as an empty object,
  // which load accepts.
  if (trimmed.empty()) {
    entry.erase("alias");
  } else {
    entry["alias"] = trimmed;
  }
  write(std::move(entries));
  return Json{{"monitor_id", monitor_id},
              {"alias", trimmed.empty() ? Json(nullptr) : Json(trimmed)},
              {"identity_key", key},
              {"saved", true}};
}

Json MonitorPreferences::rebind(const Json& monitors, const Json& old_key, const std::string& monitor_id) {
  std::lock_guard guard(lock_);
  if (!is_identity_key(old_key) || !entries_.contains(old_key.get<std::string>())) {
    throw MonitorPreferenceError("INVALID_ARGUMENT", "다시 연결할 저장 설정을 찾지 못했습니다.");
  }
  const std::string old = old_key.get<std::string>();
  const auto [monitor, key] = identity(monitors, monitor_id);
  Json answer = Json{{"monitor_id", monitor_id}, {"identity_key", key}, {"changed", false}, {"mode_applied", false}};
  // Rebinding to the key the monitor already has is a no-op that writes nothing.
  if (key == old) return answer;
  // The old key must be absent from every current monitor, verified or not, so settings are never
  // moved off a monitor that is still present.
  for (const Json& m : monitors) {
    if (member(m, "identity_key") == old) {
      throw MonitorPreferenceError("MONITOR_PREFERENCES_BOUND", "기존 설정은 현재 모니터에 연결되어 있습니다.");
    }
  }
  if (entries_.contains(key)) {
    throw MonitorPreferenceError("MONITOR_PREFERENCES_CONFLICT", "대상 모니터에 이미 저장된 설정이 있습니다.");
  }
  Json entries = entries_;
  Json entry = entries[old];
  entries.erase(old);
  // The moved entry's auto-restore is switched off, so its mode is not applied to the new monitor
  // until it is enabled again; the answer reports this.
  entry["auto_restore"] = false;
  entries[key] = std::move(entry);
  write(std::move(entries));
  answer["changed"] = true;
  answer["auto_restore"] = false;
  return answer;
}

Json MonitorPreferences::save_verified_mode(const Json& monitors, const std::string& monitor_id, const Json& result,
                                            const Json& auto_restore) {
  if (!auto_restore.is_boolean()) {
    throw MonitorPreferenceError("INVALID_ARGUMENT", "자동 복원 여부는 참 또는 거짓이어야 합니다.");
  }
  // Only a result that set_mode verified with the physical layout preserved is stored, and its
  // mode is normalized again rather than stored as given.
  if (member(result, "verified") != true || member(result, "physical_layout_preserved") != true) {
    throw MonitorPreferenceError("MODE_NOT_VERIFIED", "검증되지 않은 모드를 저장하지 않았습니다.");
  }
  const Json mode = member(result, "mode");
  Json desired;
  try {
    desired = normalize_mode(member(mode, "width"), member(mode, "height"), member(mode, "refresh_hz"),
                             member(mode, "orientation"));
  } catch (const DisplayModeError& e) {
    // Mode errors keep their code and message as preference errors.
    throw from_mode_error(e);
  }
  std::lock_guard guard(lock_);
  const auto [monitor, key] = identity(monitors, monitor_id);
  // The monitor must be a virtual output; identity has already required a unique verified key.
  if (member(*monitor, "is_virtual") != true) {
    throw MonitorPreferenceError("TARGET_NOT_VIRTUAL", "가상 모니터 설정만 자동 복원할 수 있습니다.");
  }
  Json entries = entries_;
  Json& entry = entries[key];
  if (entry.is_null()) entry = Json::object();
  entry["mode"] = desired;
  entry["auto_restore"] = auto_restore;
  write(std::move(entries));
  return Json{{"identity_key", key}, {"desired_mode", desired}, {"auto_restore", auto_restore}, {"saved", true}};
}

Json MonitorPreferences::set_auto_restore(const Json& monitors, const std::string& monitor_id, const Json& flag) {
  if (!flag.is_boolean()) {
    throw MonitorPreferenceError("INVALID_ARGUMENT", "자동 복원 여부는 참 또는 거짓이어야 합니다.");
  }
  std::lock_guard guard(lock_);
  const auto [monitor, key] = identity(monitors, monitor_id);
  const Json entry = entries_.contains(key) ? entries_[key] : Json::object();
  // A non-virtual target gets the same missing-mode error. Turning the flag off needs no saved
  // mode and may create an entry holding only the flag.
  if (member(*monitor, "is_virtual") != true || (flag == true && !entry.contains("mode"))) {
    throw MonitorPreferenceError("MODE_PREFERENCE_MISSING", "검증된 가상 모니터 모드를 먼저 저장하세요.");
  }
  Json entries = entries_;
  entries[key] = entry;
  entries[key]["auto_restore"] = flag;
  write(std::move(entries));
  return Json{{"monitor_id", monitor_id}, {"identity_key", key}, {"auto_restore", flag}, {"saved", true}};
}

Json MonitorPreferences::restore_candidates(const Json& monitors) {
  std::lock_guard guard(lock_);
  Json plans = Json::array();
  // An unreadable file yields no plans, so nothing is restored from it.
  if (!load_error_.is_null()) return plans;
  for (const Json& monitor : monitors) {
    const auto key = unique_key(monitors, monitor);
    if (!key || !entries_.contains(*key)) continue;
    const Json& entry = entries_[*key];
    if (member(monitor, "is_virtual") != true || member(monitor, "enabled") != true ||
        member(entry, "auto_restore") != true || !entry.contains("mode")) {
      continue;
    }
    const Json& saved = entry["mode"];
    Json current = member(monitor, "current_mode");
    if (!current.is_object()) current = Json::object();
    bool matches = true;
    // Every saved field must equal the same field of current_mode. A current mode that is not an
    // object compares as empty, so it always gets a plan.
    for (const auto& [name, value] : saved.items()) matches = matches && member(current, name.c_str()) == value;
    // A reported rotation must agree too: a saved portrait mode on an output reporting
    // rotation_degrees 0 is planned for restore even when width, height and rate match.
    if (current.contains("rotation_degrees")) {
      matches = matches && current["rotation_degrees"] == (saved["orientation"] == "portrait" ? 90 : 0);
    }
    if (matches) continue;
    plans.push_back(Json{{"monitor_id", member(monitor, "id")},
                         {"identity_key", *key},
                         {"width", saved["width"]},
                         {"height", saved["height"]},
                         {"refresh_hz", saved["refresh_hz"]},
                         {"orientation", saved["orientation"]}});
  }
  return plans;
}

}  // namespace talvex::vdd
