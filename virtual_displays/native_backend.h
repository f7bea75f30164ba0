// The Windows back end of the virtual display feature: it lists the virtual devices and their
// outputs, reads the display layout and modes, changes a mode on exactly one verified virtual
// output and switches such an output on or off. It never changes a physical display: every
// native change names one GDI source of a device bound to the pinned driver.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/display_config.h"
#include "platform/display_devices.h"
#include "platform/driver_shell.h"
#include "platform/system_api.h"
#include "virtual_displays/virtual_display.h"

namespace talvex::vdd {

inline constexpr std::uint32_t kMaxLayoutSources = 256;
inline constexpr std::uint32_t kInstanceIdChars = 1024;
inline constexpr std::uint32_t kDevicePropertyBytes = 32'768;
inline constexpr int kDisplayConfigAttempts = 3;
inline constexpr std::uint32_t kOutputModeFields = 0x180020;

// The Windows services the back end calls; loaded on the first operation that needs them.
struct NativeLayer {
  std::shared_ptr<platform::DeviceSetup> setup;
  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<platform::DisplaySettings> settings;
  std::shared_ptr<platform::Display> display;
  std::shared_ptr<platform::DisplayConfig> config;  // null when user32 lacks it
  std::shared_ptr<platform::DriverShell> shell;
  std::function<bool()> desktop_unlocked;
};

// The machine's services (the simulated PC off Windows).
NativeLayer open_native_layer();

// The device instance id of an adapter's device path ("\\?\ROOT#MTTVDD#0000#{guid}" gives
// "ROOT\MTTVDD\0000"), or none when the path is not of that form.
std::optional<std::string> adapter_instance_id(const std::string& device_path);

// One read of every display path, up to three attempts while Windows answers 122.
struct DisplayPaths {
  enum Outcome { kRead, kSizeFailed, kQueryFailed, kChanging } outcome = kSizeFailed;
  std::vector<platform::DisplayConfigPathInfo> paths;
  std::vector<platform::DisplayConfigModeInfo> modes;
};
DisplayPaths read_display_paths(platform::DisplayConfig* config);

// The plan that switches on `candidate` beside the active paths, or none when the candidate
// is active, has no available target or shares its source or target with an active path.
std::optional<std::vector<platform::DisplayConfigPathInfo>> enable_path_plan(
    const std::vector<platform::DisplayConfigPathInfo>& paths, const platform::DisplayConfigPathInfo& candidate);

class NativeWindowsBackend : public VirtualDisplayBackend {
 public:
  explicit NativeWindowsBackend(std::function<NativeLayer()> open = open_native_layer);

  bool supported() override;
  Json devices() override;
  Json outputs(const Json& devices) override;
  Json config_count() override;
  Json set_output(const std::string& monitor_id, bool enabled) override;
  Json display_layout() override;
  bool desktop_unlocked() override;
  std::optional<platform::DevMode> mode(const std::string& monitor_id, std::uint32_t index) override;
  std::optional<platform::DevMode> rotated_mode(const std::string& monitor_id, std::uint32_t index) override;

  // ChangeDisplaySettingsExW for one GDI source with CDS_TEST (2) or CDS_UPDATEREGISTRY (1)
  // only: its return code; INVALID_ARGUMENT for any other target or flag.
  std::int32_t change_mode(const std::string& monitor_id, const platform::DevMode& mode, std::uint32_t flags);

 private:
  NativeLayer& layer();
  // inf_name and pinned_driver of a device's driver key; informative, so any OS error leaves
  // the defaults.
  void bound_driver(const std::u16string& driver_key, Json& device);
  std::set<std::string> kept_instance_ids(const Json& devices);
  std::set<std::string> verified_gdi_names(const std::set<std::string>& kept);
  // The largest x + width of the attached sources with a current mode, and that source's y.
  std::pair<std::int32_t, std::int32_t> right_edge();
  Json enable_display_path(const std::string& monitor_id);

  std::function<NativeLayer()> open_;
  std::mutex open_lock_;
  std::optional<NativeLayer> layer_;
};

}  // namespace talvex::vdd
