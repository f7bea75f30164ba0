// The calls the virtual display back end makes beyond monitor names and registry reads, one
// method per Windows call: the SetupDi listing of display devices (setupapi) and the display
// mode calls EnumDisplaySettingsW, EnumDisplaySettingsExW and ChangeDisplaySettingsExW
// (user32). Methods return what the call returns and decide nothing; the calling thread's last
// error is read with last_error() right after a call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/display.h"

#include "platform/guid.h"

namespace talvex::platform {

inline constexpr std::uint32_t kDigcfPresent = 2;                   // DIGCF_PRESENT
inline constexpr std::uint32_t kSpdrpHardwareId = 1;                // SPDRP_HARDWAREID
inline constexpr std::uint32_t kSpdrpDriver = 9;                    // SPDRP_DRIVER
inline constexpr std::uint32_t kErrorNoMoreItems = 259;             // ERROR_NO_MORE_ITEMS
inline constexpr Handle kInvalidHandleValue = ~Handle{0};           // INVALID_HANDLE_VALUE
inline constexpr std::uint32_t kEnumCurrentSettings = 0xFFFFFFFF;   // ENUM_CURRENT_SETTINGS
inline constexpr std::uint32_t kEnumRegistrySettings = 0xFFFFFFFE;  // ENUM_REGISTRY_SETTINGS
inline constexpr std::uint32_t kEdsRotatedMode = 4;                 // EDS_ROTATEDMODE
inline constexpr std::uint32_t kCdsUpdateRegistry = 1;              // CDS_UPDATEREGISTRY
inline constexpr std::uint32_t kCdsTest = 2;                        // CDS_TEST
inline constexpr std::uint32_t kDisplayDeviceAttachedToDesktop = 1;
inline constexpr std::uint32_t kDisplayDevicePrimaryDevice = 4;
inline constexpr std::uint32_t kDmPosition = 0x00000020;
inline constexpr std::uint32_t kDmDisplayOrientation = 0x00000080;
inline constexpr std::uint32_t kDmBitsPerPel = 0x00040000;
inline constexpr std::uint32_t kDmPelsWidth = 0x00080000;
inline constexpr std::uint32_t kDmPelsHeight = 0x00100000;
inline constexpr std::uint32_t kDmDisplayFrequency = 0x00400000;
inline constexpr std::uint16_t kDevModeSize = 220;  // sizeof(DEVMODEW)

// GUID_DEVCLASS_DISPLAY 4d36e968-e325-11ce-bfc1-08002be10318.
inline constexpr Guid kGuidDevClassDisplay{
    0x4D36E968, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

struct DevInfoData {  // SP_DEVINFO_DATA
  std::uint32_t cbSize = 0;
  Guid ClassGuid;
  std::uint32_t DevInst = 0;
  std::uintptr_t Reserved = 0;
};
inline constexpr std::uint32_t kDevInfoDataSize = 32;  // sizeof(SP_DEVINFO_DATA) on x64

// The display members of DEVMODEW.
struct DevMode {
  std::u16string dmDeviceName;  // up to 32 code units
  std::uint16_t dmSize = 0;
  std::uint32_t dmFields = 0;
  std::int32_t dmPositionX = 0;
  std::int32_t dmPositionY = 0;
  std::uint32_t dmDisplayOrientation = 0;
  std::uint32_t dmBitsPerPel = 0;
  std::uint32_t dmPelsWidth = 0;
  std::uint32_t dmPelsHeight = 0;
  std::uint32_t dmDisplayFlags = 0;
  std::uint32_t dmDisplayFrequency = 0;
};

// setupapi's listing of present devices.
class DeviceSetup {
 public:
  virtual ~DeviceSetup() = default;
  // SetupDiGetClassDevsW(class, NULL, NULL, flags); kInvalidHandleValue on failure.
  virtual Handle SetupDiGetClassDevsW(const Guid& class_guid, std::uint32_t flags) = 0;
  // data->cbSize must be set by the caller.
  virtual bool SetupDiEnumDeviceInfo(Handle set, std::uint32_t index, DevInfoData* data) = 0;
  virtual bool SetupDiGetDeviceInstanceIdW(Handle set, const DevInfoData& data, char16_t* buffer, std::uint32_t size,
                                           std::uint32_t* required) = 0;
  virtual bool SetupDiGetDeviceRegistryPropertyW(Handle set, const DevInfoData& data, std::uint32_t property,
                                                 std::uint32_t* type, std::uint8_t* buffer, std::uint32_t size,
                                                 std::uint32_t* required) = 0;
  virtual bool SetupDiDestroyDeviceInfoList(Handle set) = 0;
  virtual std::uint32_t last_error() = 0;
};

// user32's display mode calls; mode->dmSize must be set by the caller.
class DisplaySettings {
 public:
  virtual ~DisplaySettings() = default;
  virtual bool EnumDisplaySettingsW(const std::u16string& device, std::uint32_t mode_num, DevMode* mode) = 0;
  virtual bool EnumDisplaySettingsExW(const std::u16string& device, std::uint32_t mode_num, DevMode* mode,
                                      std::uint32_t flags) = 0;
  // ChangeDisplaySettingsExW(device, mode, NULL, flags, NULL): the DISP_CHANGE code.
  virtual std::int32_t ChangeDisplaySettingsExW(const std::u16string& device, const DevMode& mode,
                                                std::uint32_t flags) = 0;
};

// The machine's device setup and display settings (the simulated PC off Windows).
std::shared_ptr<DeviceSetup> open_device_setup();
std::shared_ptr<DisplaySettings> open_display_settings();

}  // namespace talvex::platform
