/*
 * Routes the adapter's screen and power actions to Windows-side helpers. The display idle policy
 * and the screen-on controller are created on first use under create_lock_ and then kept. The lock
 * is held only to look up or create a component, never across a native call. screen.on wraps the
 * controller's wake request with a before-and-after reading of the session display-state holder.
 * System power actions first ask any existing controller to prepare, so a busy native display call
 * stops them before Windows is asked.
 */
#include "desktop/windows_power.h"

#include "desktop/adapter_error.h"
#include "desktop/power_requests.h"

namespace talvex::desktop {
namespace {

// Only the three known states get their own label; "unknown" and any other value share the
// fallback.
const char* display_label(const std::string& state) {
  if (state == "on") return "켜짐";
  if (state == "off") return "꺼짐";
  if (state == "dimmed") return "어두워짐";
  return "확인되지 않음";
}

}  // namespace

// Fills in process-wide holders and a default controller factory. The idle layer, power API and
// error text stay null so they are opened lazily.
WindowsPowerComponents::WindowsPowerComponents(WindowsPowerOptions options)
    : options_(std::move(options)) {
  if (!options_.session_holder) options_.session_holder = &SESSION_DISPLAY_STATE();
  if (!options_.console_holder) options_.console_holder = &CONSOLE_DISPLAY_STATE();
  if (!options_.make_controller) {
    options_.make_controller = [] { return std::make_unique<DisplayPowerController>(); };
  }
}

namespace {

// Builds the options inside the delegating constructor's initializer list.
WindowsPowerOptions with_idle_layer(std::shared_ptr<DisplayIdleLayer> idle_layer) {
  WindowsPowerOptions options;
  options.idle_layer = std::move(idle_layer);
  return options;
}

}  // namespace

WindowsPowerComponents::WindowsPowerComponents(std::shared_ptr<DisplayIdleLayer> idle_layer)
    : WindowsPowerComponents(with_idle_layer(std::move(idle_layer))) {}

// idle_ is never reset in this code, so the returned reference stays valid for the object's life
// even after the lock is released.
DisplayIdleController& WindowsPowerComponents::display_idle() {
  std::lock_guard guard(create_lock_);
  if (!idle_) idle_ = std::make_unique<DisplayIdleController>(options_.idle_layer);
  return *idle_;
}

platform::PowerApi& WindowsPowerComponents::power_api() {
  std::lock_guard guard(create_lock_);
  // A failed open leaves the member null, so every later call retries and throws NOT_SUPPORTED
  // again.
  if (!options_.power_api) options_.power_api = platform::open_power_api();
  if (!options_.power_api) throw AdapterError("NOT_SUPPORTED", kNeedsWindowsDesktop);
  return *options_.power_api;
}

platform::ErrorText& WindowsPowerComponents::errors() {
  std::lock_guard guard(create_lock_);
  if (!options_.errors) options_.errors = platform::open_display_services().errors;
  if (!options_.errors) throw AdapterError("NOT_SUPPORTED", kNeedsWindowsDesktop);
  return *options_.errors;
}

Json WindowsPowerComponents::power(const std::string& action, const Json& args) {
  try {
    if (action == "screen.off") return display_idle().configure_five_minutes();
    if (action == "screen.keep_on") return display_idle().configure_never();
    if (action == "screen.on") return screen_on();
    if (action == "power.cancel") {
      // The scope stays alive until dispatch returns. cancel skips prepare_system_power, so a busy
      // controller cannot block it.
      ShutdownPrivilegeScope scope(power_api(), errors());
      return dispatch(power_api(), action, args);
    }
    if (action == "power.sleep" || action == "power.restart" || action == "power.shutdown") {
      return system_power(action, args);
    }
  } catch (const DisplayPowerError& error) {
    // The controller's detail record stays inside: the caller sees its code and message.
    throw AdapterError(error.code(), error.message());
  }
  // Called outside the try, so errors from the base class are not translated.
  return PowerComponents::power(action, args);
}

// The controller is copied under the lock and prepared outside it, so a slow prepare does not hold
// create_lock_. If prepare throws, neither suspend nor the privilege scope runs. Without a
// controller (no screen.on yet) the step is skipped.
Json WindowsPowerComponents::system_power(const std::string& action, const Json& args) {
  std::shared_ptr<DisplayPowerController> controller;
  {
    std::lock_guard guard(create_lock_);
    controller = controller_;
  }
  if (controller) controller->prepare_system_power();
  if (action == "power.sleep") return suspend(power_api(), errors());
  ShutdownPrivilegeScope scope(power_api(), errors());
  return dispatch(power_api(), action, args);
}

Json WindowsPowerComponents::screen_on() {
  std::shared_ptr<DisplayPowerController> controller;
  {
    std::lock_guard guard(create_lock_);
    if (!controller_) controller_ = options_.make_controller();
    controller = controller_;
  }
  DisplayStateHolder& holder = *options_.session_holder;
  // Taken before the request, so its sequence and registration generation define which
  // notification counts as coming after it.
  const Json before = holder.snapshot();
  Json record = controller->on();
  // With a subscription, waits up to notification_wait_seconds for a newer notification. Without
  // one, nothing can arrive, so the current snapshot is marked stale.
  const Json observation =
      before["subscription_active"].get<bool>()
          ? holder.wait_after(before["sequence"], Json(options_.notification_wait_seconds),
                              before["registration_generation"])
          : [&] {
              Json plain = holder.snapshot();
              plain["observation_after_request"] = false;
              plain["stale_for_request"] = true;
              return plain;
            }();
  const bool fresh = observation["observation_after_request"].get<bool>();
  const std::string observed = observation["session_display_state"].get<std::string>();
  // Example: if the subscription drops during the wait, the state is "unknown" even if the
  // observation still holds "on".
  const bool known = observation["subscription_active"].get<bool>() &&
                     (observed == "on" || observed == "off" || observed == "dimmed");
  const std::string state = known ? observed : "unknown";
  const std::string earlier = before["session_display_state"].get<std::string>();
  const bool earlier_known = before["subscription_active"].get<bool>() && earlier != "unknown";

  Json outcome = Json::object();
  outcome["request_accepted"] = true;
  outcome["os_dispatched"] = record.value("dispatched", false);
  outcome["display_state"] = state;
  outcome["display_state_source"] = known ? "session_display_state" : "none";
  outcome["notification_after_request"] = fresh;
  outcome["stale_for_request"] = !fresh;
  // Needs a fresh notification and a known earlier state. "off" then a new "on" gives true. A
  // stale result is always false.
  outcome["state_changed_after_request"] = fresh && earlier_known && state != earlier;
  outcome["last_change_age_seconds"] =
      known ? observation["last_change_age_seconds"] : Json(nullptr);
  // Only Windows' reported state is read, never the monitor itself.
  outcome["physical_screen_state_verified"] = false;
  // The outcome fields appear both at the top level and nested under "outcome".
  for (const auto& [key, value] : outcome.items()) record[key] = value;
  record["outcome"] = outcome;
  record["display_observation"] = observation;
  record["summary_ko"] = std::string("Windows에 화면 켜기 요청을 전달했습니다. Windows의 마지막 화면 상태: ") +
                         display_label(state) + ". 실제 모니터 점등은 별도 확인이 필요합니다.";
  return record;
}

// Null until the first screen.on creates the controller.
std::optional<Json> WindowsPowerComponents::screen_on_state() {
  std::shared_ptr<DisplayPowerController> controller;
  {
    std::lock_guard guard(create_lock_);
    controller = controller_;
  }
  if (!controller) return std::nullopt;
  return controller->snapshot();
}

Json WindowsPowerComponents::display_idle_status() { return display_idle().status(); }

Json WindowsPowerComponents::session_display_snapshot() { return options_.session_holder->snapshot(); }

Json WindowsPowerComponents::console_display_snapshot() { return options_.console_holder->snapshot(); }

// Never creates a controller and leaves controller_ set, so a later screen.on reaches the closed
// controller and fails.
void WindowsPowerComponents::close() {
  std::shared_ptr<DisplayPowerController> controller;
  {
    std::lock_guard guard(create_lock_);
    controller = controller_;
  }
  if (controller) controller->close();
}

}  // namespace talvex::desktop
