// The adapter's Windows layer and the absent screen and power components.
#include <stdexcept>

#include "desktop/display_names.h"
#include "desktop/platform_adapter.h"

namespace talvex::desktop {
namespace {

Json unregistered_holder(const std::string& state_field) {
  Json snapshot = Json::object();
  snapshot[state_field] = "unknown";
  snapshot["changed_at"] = nullptr;
  snapshot["last_change_age_seconds"] = nullptr;
  snapshot["display_state_source"] = "none";
  snapshot["subscription_active"] = false;
  snapshot["sequence"] = 0;
  snapshot["registration_generation"] = 0;
  snapshot["physical_screen_state_verified"] = false;
  return snapshot;
}

}  // namespace

Json PowerComponents::power(const std::string&, const Json&) {
  throw AdapterError("NOT_SUPPORTED", kNeedsWindowsDesktop);
}

Json PowerComponents::display_idle_status() {
  throw AdapterError("NOT_SUPPORTED", kNeedsWindowsDesktop);
}

Json PowerComponents::session_display_snapshot() {
  return unregistered_holder("session_display_state");
}

Json PowerComponents::console_display_snapshot() {
  return unregistered_holder("console_display_state");
}

NativeServices open_native_services() {
  NativeServices services;
  services.display = platform::open_display_services();
  services.windows = platform::open_window_services();
  services.input = platform::open_input_api();
  services.system = platform::open_system_services();
  services.display_config = platform::open_display_config();
  return services;
}

WindowsLayer::WindowsLayer(NativeServices services, std::shared_ptr<Clock> clock)
    : services_(std::move(services)), clock_(std::move(clock)) {
  if (!services_.display.display || !services_.display.gdi || !services_.display.errors ||
      !services_.windows.windows || !services_.windows.dwm || !services_.windows.desktop ||
      !services_.windows.processes || !services_.system.info || !services_.system.registry ||
      !clock_) {
    throw std::invalid_argument("The Windows layer needs its display, window and system services");
  }
}

platform::InputApi& WindowsLayer::input() {
  if (!services_.input) throw AdapterError("PLATFORM_ERROR", "user32 could not be loaded.");
  return *services_.input;
}

void WindowsLayer::build_observers() {
  std::call_once(observers_once_, [&] {
    inventory_ = std::make_shared<WindowInventory>(services_.windows, clock_);
    // Names come from the display configuration, applied before the list is sorted.
    DisplayNamer namer = [config = services_.display_config, display = services_.display.display](Json& list) {
      list = apply_monitor_names(list, query_monitor_names(config.get(), *display));
    };
    monitors_ = std::make_shared<NativeMonitors>(services_.display, clock_, inventory_, std::move(namer));
  });
}

Json WindowsLayer::monitors(bool include_names) {
  build_observers();
  return monitors_->monitors(include_names);
}

CaptureRecord WindowsLayer::capture(const std::string& monitor_id, const Json& region) {
  build_observers();
  return monitors_->capture(monitor_id, region);
}

void WindowsLayer::recycle_pixels(std::vector<std::uint8_t> pixels) {
  build_observers();
  monitors_->recycle_pixels(std::move(pixels));
}

Json WindowsLayer::window_query(const WindowFilters& filters) {
  build_observers();
  return desktop::window_query(display(), *monitors_, *inventory_, filters);
}

Json WindowsLayer::desktop_state() {
  build_observers();
  return inventory_->desktop_state();
}

Json WindowsLayer::cursor_sample() {
  build_observers();
  std::call_once(cursor_once_, [&] {
    if (!services_.system.cursor) throw AdapterError("PLATFORM_ERROR", "user32 could not be loaded.");
    cursor_ = std::make_unique<CursorReader>(
        services_.system.cursor, [this] { return inventory_->desktop_state(); },
        [this] { return monitors_->monitors(false); },
        [](const Json& monitors) { return display_topology_hash(monitors); }, clock_);
  });
  return cursor_->snapshot();
}

PlatformInputContext& WindowsLayer::input_context() {
  build_observers();
  std::call_once(input_once_, [&] {
    if (!services_.input) throw AdapterError("PLATFORM_ERROR", "user32 could not be loaded.");
    input_context_ = std::make_unique<PlatformInputContext>(services_.display, monitors_, inventory_,
                                                            services_.windows, services_.input);
  });
  return *input_context_;
}

}  // namespace talvex::desktop
