// The simulated PC's display devices and the stand-in virtual display driver behind
// platform::DeviceSetup and platform::DisplaySettings.
//
// The document's "devices" section lists the present display devices, each
// {"instance_id", "hardware_ids": [text...], "driver_key": text or null}. A device's class key
// is the registry key "HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\<driver key>"
// (simulated_system.h), whose `InfPath` names a file in the machine's Windows\INF folder.
//
// The stand-in driver drives the first device that has an instance id "ROOT\MTTVDD\...", the
// hardware id "Root\MttVDD" and an INF whose SHA-256 is kStandInInfSha256. It reads
// vdd_settings.xml in the folder that the text value VDDPATH of kVddRegistryKey names and
// exposes `monitors/count` sources "\\.\DISPLAY11" upward, each with a target path of its own,
// offering every resolution entry at its rates and the global rates, in four rotations. It
// publishes them in the "vdd_outputs" section (simulated_display_config.h); a new source is
// attached right of the desktop at the first entry's first rate. run_simulated_driver is the
// driver's start: talvex-sim runs it after every device or driver change.
//
// ChangeDisplaySettingsExW changes only the driver's sources: CDS_TEST answers 0 for an offered
// mode, else -2 (DISP_CHANGE_BADMODE); a width and height of 0 detaches the source. Journal:
// {"call": "ChangeDisplaySettingsExW", "device", "flags", "width", "height", "x", "y",
// "refresh_hz", "orientation", "result"}. Faults: "SetupDiGetClassDevsW",
// "SetupDiEnumDeviceInfo", "EnumDisplaySettingsW", "ChangeDisplaySettingsExW".
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_devices.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_pc.h"

namespace talvex::sim {

// The digest of the stand-in driver's setup file (drivers/mttvdd/MttVDD.inf).
inline constexpr const char* kStandInInfSha256 = "201cd5adc01acf3acc695fcef98d7db6baa0c67a2c3df043667a8826221c7c96";
inline constexpr const char* kVddRegistryKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\MikeTheTech\\VirtualDisplayDriver";
inline constexpr const char* kClassKeyPrefix = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
inline constexpr const char* kDisplayClassKey = "{4d36e968-e325-11ce-bfc1-08002be10318}";

// SetupDiGetDeviceInstanceIdW's answer: the id with its terminator into a buffer of `size`
// code units, or error 122 with the size needed.
bool copy_instance_id(const std::string& instance_id, char16_t* buffer, std::uint32_t size, std::uint32_t* required,
                      ThreadLastError& last_error);

// Wall-clock seconds since the epoch, shared by every process of the machine.
double simulated_wall_seconds();

// A device with "absent_until" (wall-clock seconds) later than now is not listed as present:
// a restarted device re-enumerating. The "driver_restart" section {"delay_seconds",
// "instance_id"} sets what pnputil "/restart-device" does to the device (simulated_driver_tools.h).

// The machine's Windows folder.
fs::path simulated_windows_folder(SimulatedPc& pc);

// Starts (or restarts) the stand-in driver: republishes its sources from the devices, the
// registry and the settings file, attaching new ones and removing those no longer exposed.
void run_simulated_driver(SimulatedPc& pc);

// What a driver install leaves: the package's files in the install folder (the settings with
// `count` outputs), the INF staged as `oem_name` in Windows\INF, VDDPATH, the device bound
// through its class key; then the driver starts.
void simulated_driver_install(SimulatedPc& pc, const fs::path& package, int count, const std::string& oem_name);

// Display faults of mode changes: after its next apply `device` reports `refresh_hz` as its
// current rate until it is applied again; the physical display `device` moves to (x, y) after
// the next apply of any output; clearing removes both.
void simulated_display_fault_report_refresh(SimulatedPc& pc, const std::string& device, std::int64_t refresh_hz);
void simulated_display_fault_move_after_apply(SimulatedPc& pc, const std::string& device, std::int64_t x, std::int64_t y);
void simulated_display_faults_clear(SimulatedPc& pc);

// Changes the unrotated mode of the switched-on virtual output `device` out of band (as a
// driver or another program would), keeping its position and rotation.
void simulated_mode_set(SimulatedPc& pc, const std::string& device, std::int64_t width, std::int64_t height,
                        std::int64_t refresh_hz);

// Adds a present display device; with `inf`, a copy of it is staged as the next free oem file
// and bound through a new class key.
void simulated_device_add(SimulatedPc& pc, const std::string& instance_id, const std::vector<std::string>& hardware_ids,
                          const std::optional<fs::path>& inf);

class SimulatedDeviceSetup : public platform::DeviceSetup {
 public:
  explicit SimulatedDeviceSetup(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  platform::Handle SetupDiGetClassDevsW(const platform::Guid& class_guid, std::uint32_t flags) override;
  bool SetupDiEnumDeviceInfo(platform::Handle set, std::uint32_t index, platform::DevInfoData* data) override;
  bool SetupDiGetDeviceInstanceIdW(platform::Handle set, const platform::DevInfoData& data, char16_t* buffer,
                                   std::uint32_t size, std::uint32_t* required) override;
  bool SetupDiGetDeviceRegistryPropertyW(platform::Handle set, const platform::DevInfoData& data,
                                         std::uint32_t property, std::uint32_t* type, std::uint8_t* buffer,
                                         std::uint32_t size, std::uint32_t* required) override;
  bool SetupDiDestroyDeviceInfoList(platform::Handle set) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  std::size_t live_lists();

 private:
  // A copy of the listed device, or none with the last error set.
  std::optional<Json> device(platform::Handle set, const platform::DevInfoData& data);

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  platform::Handle counter_ = 0x7000;
  std::map<platform::Handle, Json> lists_;
};

class SimulatedDisplaySettings : public platform::DisplaySettings {
 public:
  explicit SimulatedDisplaySettings(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}
  bool EnumDisplaySettingsW(const std::u16string& device, std::uint32_t mode_num, platform::DevMode* mode) override;
  bool EnumDisplaySettingsExW(const std::u16string& device, std::uint32_t mode_num, platform::DevMode* mode,
                              std::uint32_t flags) override;
  std::int32_t ChangeDisplaySettingsExW(const std::u16string& device, const platform::DevMode& mode,
                                        std::uint32_t flags) override;

 private:
  std::shared_ptr<SimulatedPc> pc_;
};

}  // namespace talvex::sim
