// The screen and power components of the adapter's Windows layer. screen.off and
// screen.keep_on go to the display idle policy, created on first use and kept; the other
// screen and power actions still answer as absent components do (PowerComponents), so the
// screen-on controller and the shutdown requests can be added here beside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "desktop/display_idle.h"
#include "desktop/platform_adapter.h"

namespace talvex::desktop {

class WindowsPowerComponents : public PowerComponents {
 public:
  // Without a layer the policy builds its Windows layer on first use.
  explicit WindowsPowerComponents(std::shared_ptr<DisplayIdleLayer> idle_layer = nullptr);

  Json power(const std::string& action, const Json& args) override;
  Json display_idle_status() override;

  // The display idle policy, created on first use.
  DisplayIdleController& display_idle();

 private:
  std::mutex create_lock_;
  std::shared_ptr<DisplayIdleLayer> idle_layer_;
  std::unique_ptr<DisplayIdleController> idle_;
};

}  // namespace talvex::desktop
