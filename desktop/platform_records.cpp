/*
 * Builds the JSON records the desktop adapter reports about itself: device status, per-action
 * capabilities, screen-power state and session state, with fixed defaults wherever nothing was
 * read from the machine. capabilities_record takes a CapabilityParts whose screen_power,
 * screen_idle_status and session fields come from helpers such as screen_power_record and
 * unread_session. It then builds one entry per action from the fixed action list and adds fixed
 * details to a few actions. off_windows_capabilities chains these helpers with on_windows false.
 * No state is shared between calls; each call returns a fresh record.
 */
#include "desktop/platform_records.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace talvex::desktop {
namespace {

// The fourteen action names. capabilities_record sorts a copy before building entries, so the
// order written here does not change the order in which entries are added.
constexpr std::array<std::string_view, 14> kActions = {
    "system.status",  "monitor.list",  "window.list",   "window.find",    "cursor.position",
    "screen.capture", "wol.send",      "screen.on",     "power.cancel",   "screen.off",
    "screen.keep_on", "power.sleep",   "power.restart", "power.shutdown"};

// The six actions that also need the system-actions switch. The others, including screen.on and
// power.cancel, are enabled whenever they are supported.
bool requires_system_actions(std::string_view action) {
  return action == "wol.send" || action == "screen.off" || action == "screen.keep_on" ||
         action == "power.sleep" || action == "power.restart" || action == "power.shutdown";
}

// Copies one display-state snapshot under prefix-named fields, with a default for each absent key.
// Only the state field is read from the snapshot under its prefixed name; the rest use plain
// names. For example, prefix "console_display_" with an empty snapshot gives console_display_state
// "unknown", console_display_sequence 0 and console_display_changed_at null.
void add_holder(Json& record, const std::string& prefix, const Json& snapshot) {
  const std::string state_field = prefix + "state";
  record[state_field] = snapshot.value(state_field, Json("unknown"));
  record[prefix + "changed_at"] = snapshot.value("changed_at", Json(nullptr));
  record[prefix + "state_source"] = snapshot.value("display_state_source", Json("none"));
  record[prefix + "subscription_active"] = snapshot.value("subscription_active", Json(false));
  record[prefix + "sequence"] = snapshot.value("sequence", Json(0));
  record[prefix + "last_change_age_seconds"] =
      snapshot.value("last_change_age_seconds", Json(nullptr));
}

}  // namespace

// Only uptime_note and virtual_driver_managed carry a value; every machine fact is an empty string
// or null.
Json unknown_device_status() {
  Json status = Json::object();
  status["hostname"] = "";
  status["platform"] = "";
  status["account"] = nullptr;
  status["model"] = nullptr;
  status["manufacturer"] = nullptr;
  status["uptime_seconds"] = nullptr;
  status["uptime_source"] = nullptr;
  status["uptime_note"] = kUptimeNote;
  status["virtual_driver_managed"] = false;
  return status;
}

// For each action, enabled = supported && (!gated || switch). With on_windows false and the switch
// off: system.status is supported and ungated, so it is enabled with reason "". wol.send is
// supported but gated, so it is disabled with kSystemActionsDisabled. screen.off is unsupported,
// so it gets the Windows-session reason.
Json capabilities_record(CapabilityParts parts) {
  const bool switch_on = parts.system_actions_enabled;
  std::vector<std::string_view> names(kActions.begin(), kActions.end());
  std::sort(names.begin(), names.end());
  Json actions = Json::object();
  for (std::string_view name : names) {
    // Off Windows, only wol.send and system.status count as supported.
    const bool supported = name == "wol.send" || name == "system.status" || parts.on_windows;
    const bool gated = requires_system_actions(name);
    const bool enabled = supported && (!gated || switch_on);
    Json entry = Json::object();
    entry["supported"] = supported;
    entry["enabled"] = enabled;
    entry["requires_system_actions"] = gated;
    // When an action is both unsupported and disabled, the unsupported reason wins.
    entry["reason"] = !supported ? "Requires an interactive Windows desktop session."
                      : !enabled ? kSystemActionsDisabled
                                 : "";
    actions[std::string(name)] = std::move(entry);
  }
  // These operator[] lookups only add fields to entries already built in the loop. A name missing
  // from kActions would instead create an entry without supported or enabled.
  Json& off = actions["screen.off"];
  off["mode"] = "windows_idle";
  off["timeout_seconds"] = 300;
  off["automatic_sleep_disabled_on_apply"] = true;
  off["immediate_screen_off"] = false;
  off["persistent_setting"] = true;
  off["description"] =
      "Set Windows display inactivity timeout to 5 minutes, normal and unattended-wake automatic "
      "sleep timeouts to never, on AC and battery. Manual or scheduled sleep remains available; "
      "login policy stays unchanged.";
  Json& keep_on = actions["screen.keep_on"];
  keep_on["mode"] = "windows_never";
  keep_on["timeout_seconds"] = 0;
  keep_on["persistent_setting"] = true;
  keep_on["physical_screen_state_verified"] = false;
  keep_on["description"] = "Disable automatic display idle timeout on AC and battery; no physical-state guarantee.";
  for (const char* name : {"window.list", "window.find"}) {
    Json& entry = actions[name];
    entry["read_only"] = true;
    entry["input_execution"] = false;
    entry["description"] =
        "Find current top-level windows, including hidden, minimized or cloaked informational "
        "matches and their titles; no click, typing or focus changes.";
  }
  Json& cursor = actions["cursor.position"];
  cursor["read_only"] = true;
  cursor["input_execution"] = false;
  cursor["description"] =
      "Read live cursor visibility and physical-pixel position for preview markers. Does not "
      "move, click or capture the pointer; unknown or locked samples contain no coordinates.";

  // parts is taken by value, so its strings and records are moved into the result rather than
  // copied.
  Json record = Json::object();
  record["platform"] = std::move(parts.platform);
  record["system_actions_enabled"] = switch_on;
  record["screen_power"] = std::move(parts.screen_power);
  record["screen_idle_status"] = std::move(parts.screen_idle_status);
  record["session"] = std::move(parts.session);
  record["virtual_display_driver"] = false;
  record["actions"] = std::move(actions);
  record["notes"] = Json::array(
      {"Connected agents need no additional per-action app approval.",
       "Display capture needs an unlocked interactive desktop and may omit protected content.",
       "WOL sends a UDP packet only; it does not confirm remote power state or provide a cloud relay."});
  return record;
}


// A non-object controller, such as the null passed from off_windows_capabilities, is replaced by
// an idle record. Both holders are then written over any same-named fields from the controller.
// The top-level display_state_source comes from the session snapshot only, and
// physical_screen_state_verified is forced false whatever the controller held.
Json screen_power_record(Json controller, const Json& session_display, const Json& console_display) {
  Json record = Json::object();
  if (controller.is_object()) {
    record = std::move(controller);
  } else {
    record["status"] = "idle";
    record["generation"] = 0;
    record["input_monitoring"] = false;
    record["input_contents_read"] = false;
    record["on_request_dispatched"] = false;
    record["idle_timer_reset"] = false;
    record["state_verified"] = false;
  }
  add_holder(record, "session_display_", session_display);
  add_holder(record, "console_display_", console_display);
  record["display_state_source"] = session_display.value("display_state_source", Json("none"));
  record["physical_screen_state_verified"] = false;
  return record;
}

// The lock state is null and session_lock_checked is false, so a reader can tell "not read" apart
// from "unlocked".
Json unread_session(double observed_at) {
  Json record = Json::object();
  record["session_locked"] = nullptr;
  record["session_lock_checked"] = false;
  record["session_lock_source"] = "unavailable";
  record["session_scope"] = "current_process_session";
  record["desktop_state"] = "unavailable";
  record["observed_at"] = observed_at;
  record["read_only"] = true;
  record["input_execution"] = false;
  return record;
}

// An empty snapshot leaves every holder field at its default. The session record gains supported
// false only after unread_session has built it.
Json off_windows_capabilities(bool system_actions_enabled, double observed_at,
                              const std::string& platform) {
  CapabilityParts parts;
  parts.on_windows = false;
  parts.system_actions_enabled = system_actions_enabled;
  parts.platform = platform;
  parts.screen_power = screen_power_record(nullptr, Json::object(), Json::object());
  parts.screen_idle_status = Json{{"supported", false}, {"mode", "windows_idle"}};
  parts.session = unread_session(observed_at);
  parts.session["supported"] = false;
  return capabilities_record(std::move(parts));
}

}  // namespace talvex::desktop
