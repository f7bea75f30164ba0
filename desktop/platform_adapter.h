// The one object through which the broker reaches the desktop, the screen, system power and
// the local network for Wake-on-LAN. It checks the arguments of its fourteen actions, applies
// the system-actions switch a second time, encodes captures as PNG and Base64, sends the
// Wake-on-LAN packet and turns the failures of the components below it into AdapterError.
//
// The native work lies in the Windows layer, built on the first call that needs it (never at
// construction). Off Windows the status, the capabilities and Wake-on-LAN still work and every
// other action fails with NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "desktop/adapter_error.h"
#include "desktop/cursor_reader.h"
#include "desktop/input_context.h"
#include "desktop/native_monitors.h"
#include "desktop/window_inventory.h"
#include "platform/display.h"
#include "platform/display_config.h"
#include "platform/input_api.h"
#include "platform/system_api.h"
#include "platform/windows_api.h"
#include "desktop/platform_records.h"
#include "service/components/components.h"

namespace talvex::desktop {


// The native services the Windows layer works through.
struct NativeServices {
  platform::DisplayServices display;
  platform::WindowServices windows;
  std::shared_ptr<platform::InputApi> input;
  platform::SystemServices system;
  // Null: user32 lacks the display configuration functions (monitors keep their names).
  std::shared_ptr<platform::DisplayConfig> display_config;
};

// The machine's native services (the simulated PC off Windows).
NativeServices open_native_services();

// The screen and power components below the adapter: the power operation, the screen-on
// controller, the display idle policy and the two display-state holders. These defaults
// answer as an absent component does: every screen and power action is refused as
// unsupported, no screen-on controller exists, the idle policy cannot be read and neither
// holder has a subscription.
class PowerComponents {
 public:
  virtual ~PowerComponents() = default;
  // Runs a screen or power action through the Windows layer (under the adapter's power lock).
  virtual Json power(const std::string& action, const Json& args);
  // The screen-on controller's display power state record; nullopt before the first screen.on
  // created one. Creates nothing.
  virtual std::optional<Json> screen_on_state() { return std::nullopt; }
  // The display idle policy's status record; throws when it cannot be read.
  virtual Json display_idle_status();
  // Holder snapshots: {<state field>, changed_at, last_change_age_seconds,
  // display_state_source, subscription_active, sequence, registration_generation,
  // physical_screen_state_verified}.
  virtual Json session_display_snapshot();
  virtual Json console_display_snapshot();
  // Closes the screen-on controller when one exists.
  virtual void close() {}
};

// The adapter's Windows layer: the monitor list and capture, the window query and desktop
// state, the cursor sample and the input calls. Its window inventory and cursor reader are
// built on first use and kept.
class WindowsLayer {
 public:
  WindowsLayer(NativeServices services, std::shared_ptr<Clock> clock);

  platform::Display& display() { return *services_.display.display; }
  platform::InputApi& input();
  platform::SystemServices& system() { return services_.system; }
  platform::DesktopSession& desktop_session() { return *services_.windows.desktop; }

  Json monitors(bool include_names = true);
  CaptureRecord capture(const std::string& monitor_id, const Json& region);
  // Hands a capture's pixel buffer back for the next capture to fill.
  void recycle_pixels(std::vector<std::uint8_t> pixels);
  // The window snapshot with the display topology hash.
  Json window_query(const WindowFilters& filters);
  Json desktop_state();
  Json cursor_sample();
  // The input context reader over this layer's monitors and inventory.
  PlatformInputContext& input_context();

 private:
  void build_observers();

  NativeServices services_;
  std::shared_ptr<Clock> clock_;
  std::once_flag observers_once_;
  std::shared_ptr<WindowInventory> inventory_;
  std::shared_ptr<NativeMonitors> monitors_;
  std::once_flag cursor_once_;
  std::unique_ptr<CursorReader> cursor_;
  std::once_flag input_once_;
  std::unique_ptr<PlatformInputContext> input_context_;
};

struct PlatformAdapterOptions {
  bool enable_system_actions = false;
  // Opens the Windows layer's native services on first need. Empty: the process does not run
  // on Windows (no layer is ever built).
  std::function<NativeServices()> open_native;
  // Empty: the absent components.
  std::shared_ptr<PowerComponents> power;
  // The wall clock of status times and the boot time (default: the system clock).
  std::shared_ptr<Clock> clock;
  // Off Windows: where the uptime is read, and whether the boot-time clock stands in when
  // that file does not exist.
  std::filesystem::path uptime_file = "/proc/uptime";
  bool boot_clock_available = true;
};

class PlatformAdapter : public AdapterComponent {
 public:
  explicit PlatformAdapter(PlatformAdapterOptions options);

  void set_enable_system_actions(bool enabled) override;
  bool enable_system_actions() const;

  // Runs one action of the table and returns its result record; throws AdapterError.
  Json execute(const std::string& action, const Json& args) override;
  // The same for an action name that may not be text.
  Json execute_json(const Json& action, const Json& args);
  // screen.capture with the image apart from the record and its PNG digest.
  Json capture(const Json& args, CaptureImage& image) override;

  Json status() override;
  Json capabilities() override;
  Json boot_time() override;
  bool reads_input_context() override { return on_windows_; }
  // The input context record; NOT_SUPPORTED off Windows.
  Json input_context() override;
  // The top-level window under the desktop point (physical pixels), 0 when there is none;
  // NOT_SUPPORTED off Windows.
  std::int64_t input_target_at(double x, double y) override;

  Json screen_power_status();
  Json screen_idle_status();
  Json session_status();

  void close() override;

  // The layer if it has been built; builds nothing.
  std::shared_ptr<WindowsLayer> existing_layer();

 private:
  // The layer, built on first need; NOT_SUPPORTED off Windows.
  std::shared_ptr<WindowsLayer> layer();
  Json run(const std::string& action, const Json& args);
  // A capture's record without its image, and the PNG.
  Json capture_png(const Json& args, std::string& png);

  PlatformAdapterOptions options_;
  const bool on_windows_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<PowerComponents> power_;
  mutable std::mutex switch_mutex_;
  bool enable_system_actions_;
  std::mutex native_lock_;  // only while the layer is looked up or created
  std::shared_ptr<WindowsLayer> layer_;
  std::mutex power_lock_;  // every screen and power action, and close
};

// The program's adapter: its Windows layer is the machine's (the simulated PC off Windows).
std::shared_ptr<PlatformAdapter> make_platform_adapter(bool enable_system_actions = false);

// Argument checks of the action table, before any native call; throws AdapterError
// INVALID_ARGUMENT (UNKNOWN_ACTION for a name outside the table).
void validate_platform_args(const Json& action, const Json& args);

// Wake-on-LAN: the 102-byte magic packet of a hardware address, or AdapterError
// INVALID_ARGUMENT.
std::string magic_packet(const Json& mac);
// Checks the destination and sends the packet; the result record.
Json send_wake_on_lan(const Json& mac, const Json& broadcast, const Json& port);

// The device status record's uptime fields off Windows: {uptime_seconds, uptime_source}.
Json posix_uptime(const std::filesystem::path& uptime_file, bool boot_clock_available);

}  // namespace talvex::desktop
