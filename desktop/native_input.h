// The native back end of the input lease: turns input events into one SendInput call in
// physical pixels and remembers which keys and buttons may still be down, so that they can
// always be released.
#pragma once

#include <memory>
#include <vector>

#include "desktop/input_controller.h"
#include "platform/input_api.h"

namespace talvex::desktop {

class NativeInputWindows : public InputNative {
 public:
  // Without `user32` the machine's input calls are loaded on the first send.
  explicit NativeInputWindows(std::shared_ptr<platform::InputApi> user32 = nullptr);

  std::int64_t send(const std::vector<InputEvent>& events) override;
  bool release_all() override;

  // The down events that may still be pressed, oldest first.
  const std::vector<InputEvent>& held() const { return held_; }

 private:
  platform::InputApi& api();

  std::shared_ptr<platform::InputApi> api_;
  std::vector<InputEvent> held_;
};

// The absolute coordinate of `value` on a desktop axis starting at `origin` and `extent`
// pixels long: 0..65535, rounded to the nearest with ties to even.
std::int32_t absolute_coordinate(std::int64_t value, std::int64_t origin, std::int64_t extent);

}  // namespace talvex::desktop
