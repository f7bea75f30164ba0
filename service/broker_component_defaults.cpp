// What the broker's components answer before their real implementations are wired in: each
// answers as the component does where it is absent or cannot work (off Windows, storage not
// opened), so nothing pretends to have run.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "service/broker_components.h"

namespace talvex {

namespace {

constexpr std::array<std::string_view, 14> kPlatformActions = {
    "system.status", "monitor.list",  "window.list",    "window.find",    "cursor.position",
    "screen.capture", "wol.send",     "screen.on",      "power.cancel",   "screen.off",
    "screen.keep_on", "power.sleep",  "power.restart",  "power.shutdown"};

// Actions that need the global system-actions switch on before the capability record marks them
// enabled.
bool gated_by_switch(std::string_view action) {
  return action == "wol.send" || action == "screen.off" || action == "screen.keep_on" ||
         action == "power.sleep" || action == "power.restart" || action == "power.shutdown";
}

// Built fresh for each use: status() copies its code and message into the record, while apply and
// restore throw it with status 501.
CodedError signin_unsupported() {
  return CodedError("SIGNIN_UNSUPPORTED",
                    "이 PC에서는 로그인 요구 설정을 안전하게 직접 변경할 수 없습니다. Windows 설정에서 확인하세요.",
                    501);
}

// Never returns, which lets the Json-returning mail methods below end without a return statement.
[[noreturn]] void mail_storage_invalid() {
  throw BrokerError("MAIL_STORAGE_INVALID",
                    "메일 설정 파일을 읽을 수 없습니다. 기존 파일을 보존하고 로컬 저장소를 확인하세요.", 503);
}

}  // namespace

// Host identity fields are empty or null because nothing was read; only the uptime note carries
// text.
Json AdapterComponent::status() {
  Json status = Json::object();
  status["hostname"] = "";
  status["platform"] = "";
  status["account"] = nullptr;
  status["model"] = nullptr;
  status["manufacturer"] = nullptr;
  status["uptime_seconds"] = nullptr;
  status["uptime_source"] = nullptr;
  status["uptime_note"] =
      "OS session uptime, including sleep; Windows Fast Startup may preserve the session across shutdown.";
  status["virtual_driver_managed"] = false;
  return status;
}

Json AdapterComponent::capabilities() { return off_windows_platform_capabilities(false); }

Json off_windows_platform_capabilities(bool system_actions_enabled) {
  std::array<std::string_view, kPlatformActions.size()> names = kPlatformActions;
  std::sort(names.begin(), names.end());
  Json actions = Json::object();
  for (std::string_view name : names) {
    const bool supported = name == "wol.send" || name == "system.status";
    const bool requires_system = gated_by_switch(name);
    const bool enabled = supported && (!requires_system || system_actions_enabled);
    Json entry = Json::object();
    entry["supported"] = supported;
    entry["enabled"] = enabled;
    entry["requires_system_actions"] = requires_system;
    // The reason names the first thing missing: an unsupported action gets the desktop text, a
    // supported but disabled one the Settings hint, and an enabled one an empty string.
    entry["reason"] = !supported ? "Requires an interactive Windows desktop session."
                      : !enabled ? "Enable global screen and power operations in Settings."
                                 : "";
    actions[std::string(name)] = std::move(entry);
  }
  Json screen_power = Json::object();
  screen_power["status"] = "idle";
  screen_power["generation"] = 0;
  screen_power["input_monitoring"] = false;
  screen_power["input_contents_read"] = false;
  screen_power["on_request_dispatched"] = false;
  screen_power["idle_timer_reset"] = false;
  screen_power["state_verified"] = false;
  screen_power["physical_screen_state_verified"] = false;
  Json idle = Json::object();
  idle["supported"] = false;
  idle["mode"] = "windows_idle";
  Json session = Json::object();
  session["session_locked"] = nullptr;
  session["session_lock_checked"] = false;
  session["session_lock_source"] = "unavailable";
  session["session_scope"] = "current_process_session";
  session["desktop_state"] = "unavailable";
  // Stamped from the process-wide system clock, not from any clock given to the broker.
  session["observed_at"] = SystemClock::instance()->now();
  session["read_only"] = true;
  session["input_execution"] = false;
  session["supported"] = false;

  Json record = Json::object();
  record["platform"] = "";
  record["system_actions_enabled"] = system_actions_enabled;
  record["screen_power"] = std::move(screen_power);
  record["screen_idle_status"] = std::move(idle);
  record["session"] = std::move(session);
  record["virtual_display_driver"] = false;
  record["actions"] = std::move(actions);
  record["notes"] = Json::array(
      {"Connected agents need no additional per-action app approval.",
       "Display capture needs an unlocked interactive desktop and may omit protected content.",
       "WOL sends a UDP packet only; it does not confirm remote power state or provide a cloud relay."});
  return record;
}

Json SigninSettingsComponent::status() {
  const CodedError error = signin_unsupported();
  Json record = Json::object();
  record["supported"] = false;
  record["message"] = error.message();
  record["code"] = error.code();
  record["revision"] = nullptr;
  record["mode"] = "unknown";
  record["current"] = nullptr;
  record["backup_available"] = false;
  record["configuration_verified"] = false;
  record["settings_read_verified"] = false;
  record["whole_os_lock_behavior_verified"] = false;
  record["manual_lock_unchanged"] = true;
  return record;
}

Json SigninSettingsComponent::apply(const Json&) { throw signin_unsupported(); }

Json SigninSettingsComponent::restore(const Json&) { throw signin_unsupported(); }

// The argument must be an object whose only key is page, set to power or signin; a bad argument
// fails with 400, and even a valid one then fails with 501.
Json WindowsSettingsComponent::open_page(const Json& data) {
  bool valid = data.is_object() && data.size() == 1 && data.contains("page");
  if (valid) {
    const Json& page = data.at("page");
    valid = page.is_string() && (page == "power" || page == "signin");
  }
  if (!valid) {
    throw CodedError("invalid_argument", "page must be power or signin, with no additional arguments.",
                     400);
  }
  throw CodedError("WINDOWS_SETTINGS_UNSUPPORTED",
                   "Windows 설정 바로가기는 Windows에서만 사용할 수 있습니다.", 501);
}

// Fails with a plain runtime_error rather than a coded error.
Json ChatStoreComponent::status(const std::string&) {
  throw std::runtime_error("The chat store cannot report its status.");
}

// public_settings, settings_update and status fail with the same 503 storage error; preview uses
// the same code with a shorter message.
Json ArchiveMailComponent::public_settings() { mail_storage_invalid(); }

Json ArchiveMailComponent::settings_update(const Json&) { mail_storage_invalid(); }

Json ArchiveMailComponent::preview(const Json&) {
  throw BrokerError("MAIL_STORAGE_INVALID", "메일 저장소를 확인하세요.", 503);
}

Json ArchiveMailComponent::status() { mail_storage_invalid(); }

// Fails with a 503 BrokerError, the same as execute.
Json CollaborationComponent::runner_job(const std::string&, const std::string&) {
  throw BrokerError("NOT_SUPPORTED", "Collaboration services are unavailable in this environment.",
                    503);
}

}  // namespace talvex
