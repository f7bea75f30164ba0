// The input context that the input lease checks around every injection: whether the desktop
// is unlocked and usable, the foreground window with its process and bounds, the session,
// the display topology hash and the last-input tick; and the window under a desktop point.
#pragma once

#include <memory>

#include "common/json.h"
#include "desktop/native_monitors.h"
#include "desktop/window_inventory.h"
#include "platform/input_api.h"

namespace talvex::desktop {

class PlatformInputContext {
 public:
  PlatformInputContext(platform::DisplayServices display, std::shared_ptr<NativeMonitors> monitors,
                       std::shared_ptr<WindowInventory> inventory,
                       platform::WindowServices windows, std::shared_ptr<platform::InputApi> input);

  // The refusal form {allowed false, reason} or the full input context record.
  Json input_context();
  // The top-level window under the desktop point (x, y) in physical pixels, 0 when none.
  platform::Handle input_target_at(double x, double y);

 private:
  platform::DisplayServices display_;
  std::shared_ptr<NativeMonitors> monitors_;
  std::shared_ptr<WindowInventory> inventory_;
  platform::WindowServices windows_;
  std::shared_ptr<platform::InputApi> input_;
};

}  // namespace talvex::desktop
