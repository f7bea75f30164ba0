// The simulated PC's display configuration: each display device (a source) drives display
// targets (monitors).
//
// The document's "display_targets" section maps a device name ("\\.\DISPLAYn") to its list
// of targets {"name", "path", "from_edid", "active", "name_fails"}. A monitor of the
// "monitors" list without an entry has one active target named by its description (none
// without one), from its EDID, on a path of its own. Sources are the monitors in their order,
// then the other devices of the section; inactive targets answer only QDC_ALL_PATHS.
//
// The driver's sources sit on an adapter of their own, whose device path names the driver's
// device.
//
// EnumDisplayDevicesW with EDD_GET_DEVICE_INTERFACE_NAME gives a device's first target path.
// Every call is journalled; a fault makes a call answer the fault's error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/display_config.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

struct SimTarget {
  std::string name;
  std::string path;
  bool from_edid = true;
  bool active = true;
  bool name_fails = false;
};

// The path a monitor's default target has.
inline std::string default_target_path(std::size_t source_index) {
  const std::string n = std::to_string(1000 + source_index);
  return "\\\\?\\DISPLAY#TVX" + n + "#5&" + n + "&0&UID" + n +
         "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
}

// A display source of the simulated virtual display driver, as the driver publishes it in the
// document's "vdd_outputs" section (see simulated_driver.h): the source's device name, the
// instance id of the device that exposes it, its unrotated modes {width, height, refresh_hz},
// the mode stored for it (registry) and, while attached, its current rate and orientation.
struct SimVddOutput {
  std::string device;
  std::string instance_id;
  Json modes = Json::array();
  Json registry = Json::object();  // {width, height, refresh_hz, orientation}
};
std::vector<SimVddOutput> vdd_outputs_of(const Json& state);
// Attaches a driver source to the desktop at `mode` ({width, height, refresh_hz, orientation}
// and optionally x and y), else at its stored mode right of the desktop; detaches one.
void attach_vdd_output(Json& state, const std::string& device, const std::optional<Json>& mode);
void detach_vdd_output(Json& state, const std::string& device);
// The adapter of the driver's sources, and of every other source.
inline constexpr std::uint32_t kVddAdapterLow = 0x2000;
inline constexpr std::uint32_t kPhysicalAdapterLow = 0x1000;

// Every source with its targets, in source order; throws SimulatedStateError when the
// section is malformed.
std::vector<std::pair<std::string, std::vector<SimTarget>>> display_targets_of(const Json& state);

// A target as the section stores it.
Json target_to_json(const SimTarget& target);

class SimulatedDisplayConfig : public platform::DisplayConfig {
 public:
  explicit SimulatedDisplayConfig(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  std::int32_t GetDisplayConfigBufferSizes(std::uint32_t flags, std::uint32_t* num_paths,
                                           std::uint32_t* num_modes) override;
  std::int32_t QueryDisplayConfig(std::uint32_t flags, std::uint32_t* num_paths,
                                  platform::DisplayConfigPathInfo* paths, std::uint32_t* num_modes,
                                  platform::DisplayConfigModeInfo* modes) override;
  std::int32_t DisplayConfigGetDeviceInfo(platform::DisplayConfigSourceDeviceName* request) override;
  std::int32_t DisplayConfigGetDeviceInfo(platform::DisplayConfigTargetDeviceName* request) override;
  // The adapter's device path: the driver's device for its adapter, a PCI path otherwise.
  std::int32_t DisplayConfigGetDeviceInfo(platform::DisplayConfigAdapterName* request) override;
  // Validates, and with SDC_APPLY attaches, the driver's sources that the plan makes active.
  std::int32_t SetDisplayConfig(std::uint32_t num_paths, const platform::DisplayConfigPathInfo* paths,
                                std::uint32_t num_modes, const platform::DisplayConfigModeInfo* modes,
                                std::uint32_t flags) override;

 private:
  // Counts the call against its faults, runs `body` unless one fires, journals `entry` with
  // any error; the status.
  std::int32_t journalled(Json entry, const std::function<std::int32_t()>& body);

  std::shared_ptr<SimulatedPc> pc_;
};

}  // namespace talvex::sim
