/*
 * Reads and sets the Windows display, sleep and unattended idle timeouts of the active power
 * scheme, for AC and DC, through a DisplayIdleLayer; if none was injected, a WindowsDisplayIdle is
 * created on first use. status() reads all six values plus two read-only optional policies and
 * derives summary flags from them. configure() writes the display timeout as the target and both
 * sleep timeouts as 0, writing only values that differ, then applies the scheme and verifies by
 * reading back. The active scheme is checked again around each step. On a failure inside
 * configure's try block, rollback() undoes only what is still its own, and the error carries both
 * records.
 */
#include "desktop/display_idle.h"

#include <array>
#include <stdexcept>

namespace talvex::desktop {
namespace {

// Order matters: writes go display, sleep, unattended, and rollback walks them backwards.
constexpr std::array<const char*, 3> kSettings = {"display", "sleep", "unattended"};
constexpr std::array<const char*, 2> kSources = {"ac", "dc"};

// Any name other than display or sleep maps to the unattended key.
const char* snapshot_key(const std::string& setting) {
  if (setting == "display") return "display_timeout_seconds";
  if (setting == "sleep") return "sleep_timeout_seconds";
  return "unattended_timeout_seconds";
}

constexpr const char* kConfigureFailed =
    "The idle settings could not be verified; this app's changes were restored where possible and "
    "conflicting external values were preserved.";

// A CodedError keeps its own code; any other exception becomes DISPLAY_IDLE_CONFIGURE_FAILED with
// its what() text.
Json error_entry(const std::exception& error) {
  if (const auto* coded = dynamic_cast<const CodedError*>(&error)) {
    return Json{{"code", coded->code()}, {"message", coded->message()}};
  }
  return Json{{"code", "DISPLAY_IDLE_CONFIGURE_FAILED"}, {"message", error.what()}};
}

std::string mode_for(std::uint32_t target) { return target == 0 ? "windows_never" : "windows_idle"; }

// The fixed part with what every configure outcome, result or failure, begins with.
Json outcome_head(std::uint32_t target, bool applied, bool timer_reset) {
  // Overwrites the fixed mode and timeout with the target's. The applied and verified flags always
  // agree here.
  Json record = display_idle_policy_fixed();
  record["timeout_seconds"] = target;
  record["mode"] = mode_for(target);
  record["settings_applied"] = applied;
  record["configuration_verified"] = applied;
  record["idle_timer_reset"] = timer_reset;
  return record;
}

}  // namespace

// The default throws NOT_SUPPORTED; status() records that per source as an error entry rather than
// failing.
Json DisplayIdleLayer::read_optional_sleep_policy(const std::string&, const std::string&,
                                                  const std::string&) {
  throw DisplayIdleError("NOT_SUPPORTED", "This backend cannot read optional sleep policies.");
}

Json display_idle_policy_fixed() {
  return Json{{"mode", "windows_idle"},
              {"timeout_seconds", FIVE_MINUTES},
              {"screen_off_requested", false},
              {"sleep_requested", false},
              {"settings_persist_after_app_exit", true},
              {"settings_scope", "active_power_scheme_ac_and_dc"},
              {"sleep_policy_written", false},
              {"unattended_policy_written", false},
              {"lid_policy_written", false},
              {"login_policy_written", false},
              {"hibernate_policy_written", false},
              {"critical_battery_policy_written", false},
              {"automatic_sleep_scope", "STANDBYIDLE_AND_UNATTEND_AC_DC"},
              {"modern_standby_prevention_guaranteed", false},
              {"physical_screen_state_verified", false}};
}

DisplayIdleController::DisplayIdleController(std::shared_ptr<DisplayIdleLayer> layer)
    : layer_(std::move(layer)) {}

// Guarded by its own mutex, separate from lock_, because configure() and status() call it while
// holding lock_. The layer is created only while layer_ is null.
DisplayIdleLayer& DisplayIdleController::layer() {
  std::lock_guard guard(layer_lock_);
  if (!layer_) layer_ = std::make_shared<WindowsDisplayIdle>();
  return *layer_;
}

Json DisplayIdleController::read_setting(const std::string& scheme, const std::string& setting,
                                         const std::string& source) {
  DisplayIdleLayer& l = layer();
  const Json value = setting == "display" ? l.read_display_timeout(scheme, source)
                     : setting == "sleep" ? l.read_sleep_timeout(scheme, source)
                                          : l.read_unattended_timeout(scheme, source);
  // The value must be an integer from 0 to 0xFFFFFFFF; for example -1, 2^32 or 300.5 raise
  // DISPLAY_IDLE_READ_FAILED.
  const auto n = json_is_integer(value) ? json_as_int64(value) : std::nullopt;
  if (!n || *n < 0 || *n > 0xFFFFFFFFLL) {
    throw DisplayIdleError("DISPLAY_IDLE_READ_FAILED", "Windows returned an invalid power timeout.");
  }
  return *n;
}

void DisplayIdleController::write_setting(const std::string& scheme, const std::string& setting,
                                          const std::string& source, std::int64_t seconds) {
  DisplayIdleLayer& l = layer();
  if (setting == "display") {
    l.write_display_timeout(scheme, source, seconds);
  } else if (setting == "sleep") {
    l.write_sleep_timeout(scheme, source, seconds);
  } else {
    l.write_unattended_timeout(scheme, source, seconds);
  }
}

// Gives {"active_scheme": ..., "display_timeout_seconds": {"ac": ..., "dc": ...}, ...}; any failed
// read propagates.
Json DisplayIdleController::snapshot(const std::string& scheme) {
  Json snap{{"active_scheme", scheme}};
  for (const char* setting : kSettings) {
    Json values = Json::object();
    for (const char* source : kSources) values[source] = read_setting(scheme, setting, source);
    snap[snapshot_key(setting)] = std::move(values);
  }
  return snap;
}

void DisplayIdleController::check_scheme(const std::string& expected) {
  const std::string actual = layer().active_scheme();
  if (actual != expected) {
    throw DisplayIdleError("DISPLAY_IDLE_SCHEME_CHANGED",
                           "The active Windows power scheme changed during this request.",
                           Json{{"expected_scheme", expected}, {"actual_scheme", actual}});
  }
}

Json DisplayIdleController::status() {
  // status() never waits: while configure() holds the lock, it throws DISPLAY_IDLE_BUSY.
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) {
    throw DisplayIdleError("DISPLAY_IDLE_BUSY", "A display idle setting request is in progress.");
  }
  const std::string scheme = layer().active_scheme();
  const Json snap = snapshot(scheme);

  Json additional = Json::object();
  // These two policies are only read. A failure is stored per source, with win32_error copied when
  // the details carry it, instead of being thrown.
  const std::array<std::array<const char*, 3>, 2> policies = {
      {{"hibernate_idle", HIBERNATEIDLE, "seconds"}, {"wake_timers", RTCWAKE, "index"}}};
  for (const auto& [name, guid, unit] : policies) {
    Json entry{{"setting_id", guid}, {"unit", unit}, {"read_only", true}};
    for (const char* source : kSources) {
      try {
        entry[source] = Json{{"value", layer().read_optional_sleep_policy(scheme, name, source)},
                             {"error", nullptr}};
      } catch (const std::exception& error) {
        Json e = error_entry(error);
        if (const auto* coded = dynamic_cast<const CodedError*>(&error);
            coded && coded->details().is_object() && coded->details().contains("win32_error")) {
          e["win32_error"] = coded->details()["win32_error"];
        }
        entry[source] = Json{{"value", nullptr}, {"error", std::move(e)}};
      }
    }
    additional[name] = std::move(entry);
  }
  // Checked after every read, so a scheme switch during the reads fails the whole status.
  check_scheme(scheme);

  Json record = display_idle_policy_fixed();
  // Snapshot keys, active_scheme included, are added to the fixed record.
  for (const auto& [key, value] : snap.items()) record[key] = value;
  record["settings_read_verified"] = true;
  record["additional_sleep_policies"] = std::move(additional);
  const Json& display = snap["display_timeout_seconds"];
  // AC 0 with DC 300 sets neither configured_never nor configured_five_minutes.
  record["configured_never"] = display["ac"] == 0 && display["dc"] == 0;
  record["configured_five_minutes"] = display["ac"] == FIVE_MINUTES && display["dc"] == FIVE_MINUTES;
  // True only when all four sleep and unattended values are 0.
  bool sleep_off = true;
  for (const char* key : {"sleep_timeout_seconds", "unattended_timeout_seconds"}) {
    for (const char* source : kSources) sleep_off = sleep_off && snap[key][source] == 0;
  }
  record["automatic_sleep_disabled"] = sleep_off;
  return record;
}

Json DisplayIdleController::configure_five_minutes() { return configure(FIVE_MINUTES); }

Json DisplayIdleController::configure_never() { return configure(0); }

Json DisplayIdleController::configure(std::uint32_t target) {
  std::lock_guard guard(lock_);
  // Nothing has been written yet: these failures are raised as they are.
  const std::string scheme = layer().active_scheme();
  const Json before = snapshot(scheme);
  check_scheme(scheme);

  // An entry is pushed before its write, so a write that throws is still looked at by rollback.
  std::vector<Written> written;
  bool timer_reset = false;
  auto wrote = [&](const char* setting) {
    for (const Written& w : written) {
      if (w.setting == setting) return true;
    }
    return false;
  };
  try {
    // timer_reset records whether the reset ran before a later failure.
    layer().reset_display_idle();
    timer_reset = true;
    for (const char* setting : kSettings) {
      const std::uint32_t value = std::string(setting) == "display" ? target : 0;
      for (const char* source : kSources) {
        check_scheme(scheme);
        // Equal values are skipped. When all six already match, nothing is written, apply_scheme
        // is skipped and already_configured is true.
        if (before[snapshot_key(setting)][source] == value) continue;
        written.push_back({setting, source});
        write_setting(scheme, setting, source, value);
      }
    }
    check_scheme(scheme);
    if (!written.empty()) {
      layer().apply_scheme(scheme);
      check_scheme(scheme);
    }
    // Verified from a fresh read, not from what was written.
    const Json current = snapshot(scheme);
    check_scheme(scheme);
    const Json& display = current["display_timeout_seconds"];
    if (display["ac"] != target || display["dc"] != target) {
      throw DisplayIdleError("DISPLAY_IDLE_VERIFY_FAILED", "Windows did not retain the requested display timeout.");
    }
    for (const char* key : {"sleep_timeout_seconds", "unattended_timeout_seconds"}) {
      for (const char* source : kSources) {
        if (current[key][source] != 0) {
          throw DisplayIdleError(
              "DISPLAY_IDLE_VERIFY_FAILED",
              "Windows did not retain the requested disabled normal and unattended idle-sleep timeouts.");
        }
      }
    }

    Json result = outcome_head(target, true, true);
    result["already_configured"] = written.empty();
    result["active_scheme"] = scheme;
    result["previous"] = before;
    result["current"] = current;
    result["sleep_policy_written"] = wrote("sleep");
    result["unattended_policy_written"] = wrote("unattended");
    result["automatic_sleep_disabled"] = true;
    result["message"] =
        target == 0
            ? "Windows display automatic timeout is disabled on AC and battery power. Normal and unattended "
              "automatic sleep are disabled. Physical illumination is unverified."
            : "Windows now uses five-minute display idle and no normal or unattended automatic idle sleep on "
              "AC and battery power. Manual sleep remains available. These settings remain after this app "
              "closes.";
    return result;
  } catch (const std::exception& failure) {
    // The rethrown error keeps the cause's code, so callers can tell which step failed.
    const Json cause = error_entry(failure);
    const auto* own = dynamic_cast<const DisplayIdleError*>(&failure);
    Json details = outcome_head(target, false, timer_reset);
    details["previous"] = before;
    // Runs before the rethrow; with nothing written it returns at once as not_required.
    details["rollback"] = rollback(scheme, before, written, target);
    details["sleep_policy_written"] = wrote("sleep");
    details["unattended_policy_written"] = wrote("unattended");
    details["cause"] = cause;
    if (own) details["native_details"] = own->details();
    throw DisplayIdleError(cause["code"].get<std::string>(), kConfigureFailed, std::move(details));
  }
}

// Walks the writes newest first and reads each value. If it holds the original, it is listed as
// already original. If it holds this app's value, the original is written back. Anything else is a
// conflict and is left alone: with an original of 600, our 300 and a read of 900, the 900 stays.
Json DisplayIdleController::rollback(const std::string& scheme, const Json& before,
                                     const std::vector<Written>& written, std::uint32_t target) {
  Json record{{"attempted", !written.empty()},
              {"restored_sources", Json::array()},
              {"errors", Json::array()},
              {"configuration_restored", nullptr},
              {"not_required", written.empty()},
              {"old_scheme_reactivated", false},
              {"conflicts", Json::array()},
              {"already_original", Json::array()}};
  if (written.empty()) return record;

  // Each entry is handled in its own try, so one failed read or write does not stop the others.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const std::string name = it->setting + ":" + it->source;
    const Json original = before[snapshot_key(it->setting)][it->source];
    const std::uint32_t ours = it->setting == "display" ? target : 0;
    try {
      const Json observed = read_setting(scheme, it->setting, it->source);
      if (observed == original) {
        record["already_original"].push_back(name);
      } else if (observed == ours) {
        write_setting(scheme, it->setting, it->source, original.get<std::int64_t>());
        record["restored_sources"].push_back(name);
      } else {
        // Someone else changed it meanwhile: theirs stands.
        record["conflicts"].push_back(Json{{"setting", it->setting},
                                           {"source", it->source},
                                           {"original", original},
                                           {"our_value", ours},
                                           {"observed", observed},
                                           {"external_value_preserved", true}});
      }
    } catch (const std::exception& error) {
      record["errors"].push_back(error_entry(error));
    }
  }

  bool applied = false;
  // The scheme is applied only when something was written back and the same scheme is still
  // active.
  if (!record["restored_sources"].empty()) {
    try {
      // A scheme another party activated meanwhile is never replaced by ours.
      if (layer().active_scheme() == scheme) {
        check_scheme(scheme);
        layer().apply_scheme(scheme);
        applied = true;
      }
    } catch (const std::exception& error) {
      record["errors"].push_back(error_entry(error));
    }
  }
  record["rollback_applied_to_active_scheme"] = applied;

  // Restored only when the final snapshot, active scheme included, equals the one before and no
  // errors or conflicts were recorded.
  bool restored = false;
  try {
    const Json current = snapshot(scheme);
    record["current"] = current;
    restored = current == before;
  } catch (const std::exception& error) {
    record["errors"].push_back(error_entry(error));
  }
  record["configuration_restored"] =
      restored && record["errors"].empty() && record["conflicts"].empty();
  return record;
}

}  // namespace talvex::desktop
