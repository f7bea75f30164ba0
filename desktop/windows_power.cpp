#include "desktop/windows_power.h"

namespace talvex::desktop {

WindowsPowerComponents::WindowsPowerComponents(std::shared_ptr<DisplayIdleLayer> idle_layer)
    : idle_layer_(std::move(idle_layer)) {}

DisplayIdleController& WindowsPowerComponents::display_idle() {
  std::lock_guard guard(create_lock_);
  if (!idle_) idle_ = std::make_unique<DisplayIdleController>(idle_layer_);
  return *idle_;
}

Json WindowsPowerComponents::power(const std::string& action, const Json& args) {
  if (action == "screen.off") return display_idle().configure_five_minutes();
  if (action == "screen.keep_on") return display_idle().configure_never();
  return PowerComponents::power(action, args);
}

Json WindowsPowerComponents::display_idle_status() { return display_idle().status(); }

}  // namespace talvex::desktop
