#include "desktop/input_context.h"

#include <cmath>
#include <limits>

namespace talvex::desktop {

PlatformInputContext::PlatformInputContext(platform::DisplayServices display,
                                           std::shared_ptr<NativeMonitors> monitors,
                                           std::shared_ptr<WindowInventory> inventory,
                                           platform::WindowServices windows,
                                           std::shared_ptr<platform::InputApi> input)
    : display_(std::move(display)), monitors_(std::move(monitors)), inventory_(std::move(inventory)),
      windows_(std::move(windows)), input_(std::move(input)) {}

Json PlatformInputContext::input_context() {
  Json state;
  try {
    state = inventory_->desktop_state();
  } catch (const std::exception&) {
    return Json{{"allowed", false}, {"reason", "DESKTOP_UNAVAILABLE"}};
  }
  const Json locked = state.value("session_locked", Json(nullptr));
  if (state.value("desktop_state", "") != "available" || !locked.is_boolean() || locked.get<bool>()) {
    const Json code = state.value("error_code", Json(nullptr));
    return Json{{"allowed", false}, {"reason", code.is_string() ? code : Json("SESSION_UNVERIFIED")}};
  }

  platform::LastInputInfo last{platform::kLastInputInfoSize, 0};
  std::uint32_t session = 0;
  if (!input_->GetLastInputInfo(&last) ||
      !input_->ProcessIdToSessionId(input_->GetCurrentProcessId(), &session)) {
    return Json{{"allowed", false}, {"reason", "INPUT_CONTEXT_UNAVAILABLE"}};
  }

  // A monitor list or foreground window that cannot be read is raised, not refused: the
  // caller cannot verify the context at all, which is a different answer from "not allowed".
  Json topology = nullptr;
  if (auto hash = display_topology_hash(monitors_->monitors(true))) topology = *hash;

  const platform::Handle foreground = windows_.windows->GetForegroundWindow();
  Json record = nullptr;
  if (foreground != 0) {
    DpiScope scope(*display_.display);
    record = inventory_->read_window(foreground, foreground, 0, true);
  }
  const bool allowed = !topology.is_null() && record.is_object() &&
                       record.value("visibility", "") == "visible";
  return Json{{"allowed", allowed},
              {"foreground_hwnd", static_cast<std::uint64_t>(foreground)},
              {"foreground_pid", record.is_object() ? record.value("pid", Json(nullptr)) : Json(nullptr)},
              {"foreground_rect",
               record.is_object() ? record.value("rect_desktop", Json(nullptr)) : Json(nullptr)},
              {"session_id", session},
              {"topology_hash", topology},
              {"last_input_tick", last.dwTime}};
}

platform::Handle PlatformInputContext::input_target_at(double x, double y) {
  const auto to_int32 = [](double v) {
    const double t = std::trunc(v);
    if (!std::isfinite(t) || t < std::numeric_limits<std::int32_t>::min() ||
        t > std::numeric_limits<std::int32_t>::max()) {
      return std::optional<std::int32_t>();
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(t));
  };
  const auto px = to_int32(x), py = to_int32(y);
  if (!px || !py) return 0;  // no window lies outside the 32-bit desktop
  DpiScope scope(*display_.display);
  const platform::Handle found = input_->WindowFromPoint({*px, *py});
  if (found == 0) return 0;
  const platform::Handle root = input_->GetAncestor(found, platform::kGaRoot);
  return root != 0 ? root : found;
}

}  // namespace talvex::desktop
