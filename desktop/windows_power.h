// The screen and power components of the adapter's Windows layer: the power operation of the
// seven screen and power actions, the display idle policy and the screen-on controller (both
// created on first use and kept) and the process-wide display-state holders.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/display_idle.h"
#include "desktop/display_power.h"
#include "desktop/platform_adapter.h"
#include "platform/system_power.h"

namespace talvex::desktop {

struct WindowsPowerOptions {
  // Null: the policy builds its Windows layer on first use.
  std::shared_ptr<DisplayIdleLayer> idle_layer;
  // Builds the screen-on controller on the first screen.on (default: the machine's).
  std::function<std::unique_ptr<DisplayPowerController>()> make_controller;
  // Null: the machine's calls, opened on first use.
  std::shared_ptr<platform::PowerApi> power_api;
  std::shared_ptr<platform::ErrorText> errors;
  // Null: the process-wide session holder.
  DisplayStateHolder* session_holder = nullptr;
  DisplayStateHolder* console_holder = nullptr;
  // How long screen.on waits for a display-state notification.
  double notification_wait_seconds = 3.0;
};

class WindowsPowerComponents : public PowerComponents {
 public:
  explicit WindowsPowerComponents(WindowsPowerOptions options = {});
  explicit WindowsPowerComponents(std::shared_ptr<DisplayIdleLayer> idle_layer);

  Json power(const std::string& action, const Json& args) override;
  std::optional<Json> screen_on_state() override;
  Json display_idle_status() override;
  Json session_display_snapshot() override;
  Json console_display_snapshot() override;
  void close() override;

  // The display idle policy, created on first use.
  DisplayIdleController& display_idle();

 private:
  Json screen_on();
  Json system_power(const std::string& action, const Json& args);
  platform::PowerApi& power_api();
  platform::ErrorText& errors();

  WindowsPowerOptions options_;
  std::mutex create_lock_;  // only while a component is looked up or created
  std::unique_ptr<DisplayIdleController> idle_;
  std::shared_ptr<DisplayPowerController> controller_;
};

}  // namespace talvex::desktop
