// The display configuration calls of the monitor names, one method per Windows call:
// GetDisplayConfigBufferSizes, QueryDisplayConfig (no topology output) and
// DisplayConfigGetDeviceInfo for source names (type 1), target names (type 2) and adapter
// names (type 4), and SetDisplayConfig.
//
// As in display.h: methods return what the Windows call returns (a 32-bit status, 0 for
// success) and make no decisions. Wide texts are UTF-16 code units without the terminator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvex::platform {

inline constexpr std::uint32_t kQdcAllPaths = 1;         // QDC_ALL_PATHS
inline constexpr std::uint32_t kQdcOnlyActivePaths = 2;  // QDC_ONLY_ACTIVE_PATHS
inline constexpr std::uint32_t kDisplayConfigPathActive = 1;  // DISPLAYCONFIG_PATH_ACTIVE
inline constexpr std::uint32_t kDeviceInfoGetSourceName = 1;
inline constexpr std::uint32_t kDeviceInfoGetTargetName = 2;
inline constexpr std::uint32_t kDeviceInfoGetAdapterName = 4;
inline constexpr std::uint32_t kSdcApply = 0x80;                    // SDC_APPLY
inline constexpr std::uint32_t kSdcUseSuppliedDisplayConfig = 0x20;  // SDC_USE_SUPPLIED_DISPLAY_CONFIG
inline constexpr std::uint32_t kSdcValidate = 0x40;                 // SDC_VALIDATE
inline constexpr std::uint32_t kSdcSaveToDatabase = 0x200;          // SDC_SAVE_TO_DATABASE
inline constexpr std::uint32_t kModeIdxInvalid = 0xFFFFFFFF;        // DISPLAYCONFIG_PATH_MODE_IDX_INVALID
inline constexpr std::uint32_t kTargetNameFromEdid = 1;  // friendlyNameFromEdid
inline constexpr std::uint32_t kEddGetDeviceInterfaceName = 1;  // EDD_GET_DEVICE_INTERFACE_NAME
inline constexpr std::int32_t kErrorInsufficientBuffer = 122;

struct Luid {  // LUID
  std::uint32_t LowPart = 0;
  std::int32_t HighPart = 0;
};

struct DisplayConfigPathSourceInfo {
  Luid adapterId;
  std::uint32_t id = 0;
  std::uint32_t modeInfoIdx = 0;
  std::uint32_t statusFlags = 0;
};

struct DisplayConfigPathTargetInfo {
  Luid adapterId;
  std::uint32_t id = 0;
  std::uint32_t modeInfoIdx = 0;
  std::uint32_t outputTechnology = 0;
  std::uint32_t rotation = 0;
  std::uint32_t scaling = 0;
  std::uint32_t refreshRateNumerator = 0;
  std::uint32_t refreshRateDenominator = 0;
  std::uint32_t scanLineOrdering = 0;
  std::int32_t targetAvailable = 0;
  std::uint32_t statusFlags = 0;
};

struct DisplayConfigPathInfo {  // DISPLAYCONFIG_PATH_INFO
  DisplayConfigPathSourceInfo sourceInfo;
  DisplayConfigPathTargetInfo targetInfo;
  std::uint32_t flags = 0;
};

struct DisplayConfigModeInfo {  // DISPLAYCONFIG_MODE_INFO, not interpreted
  std::uint8_t bytes[64] = {};
};

struct DisplayConfigDeviceInfoHeader {  // DISPLAYCONFIG_DEVICE_INFO_HEADER
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  Luid adapterId;
  std::uint32_t id = 0;
};

struct DisplayConfigSourceDeviceName {  // DISPLAYCONFIG_SOURCE_DEVICE_NAME
  DisplayConfigDeviceInfoHeader header;
  std::u16string viewGdiDeviceName;  // up to 32 code units
};
inline constexpr std::uint32_t kSourceDeviceNameSize = 84;

struct DisplayConfigTargetDeviceName {  // DISPLAYCONFIG_TARGET_DEVICE_NAME
  DisplayConfigDeviceInfoHeader header;
  std::uint32_t flags = 0;  // DISPLAYCONFIG_TARGET_DEVICE_NAME_FLAGS
  std::uint32_t outputTechnology = 0;
  std::uint16_t edidManufactureId = 0;
  std::uint16_t edidProductCodeId = 0;
  std::uint32_t connectorInstance = 0;
  std::u16string monitorFriendlyDeviceName;  // up to 64 code units
  std::u16string monitorDevicePath;          // up to 128 code units
};
inline constexpr std::uint32_t kTargetDeviceNameSize = 420;

struct DisplayConfigAdapterName {  // DISPLAYCONFIG_ADAPTER_NAME
  DisplayConfigDeviceInfoHeader header;
  std::u16string adapterDevicePath;  // up to 128 code units
};
inline constexpr std::uint32_t kAdapterNameSize = 276;

// user32's display configuration.
class DisplayConfig {
 public:
  virtual ~DisplayConfig() = default;
  virtual std::int32_t GetDisplayConfigBufferSizes(std::uint32_t flags, std::uint32_t* num_paths,
                                                   std::uint32_t* num_modes) = 0;
  // The arrays hold *num_paths and *num_modes entries on entry; on return the counts filled.
  virtual std::int32_t QueryDisplayConfig(std::uint32_t flags, std::uint32_t* num_paths,
                                          DisplayConfigPathInfo* paths, std::uint32_t* num_modes,
                                          DisplayConfigModeInfo* modes) = 0;
  // DisplayConfigGetDeviceInfo with the request's header (type, size, adapter, id) set.
  virtual std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigSourceDeviceName* request) = 0;
  virtual std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigTargetDeviceName* request) = 0;
  virtual std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigAdapterName* request) = 0;
  // SetDisplayConfig with these paths and modes (the virtual display back end's path switch).
  virtual std::int32_t SetDisplayConfig(std::uint32_t num_paths, const DisplayConfigPathInfo* paths,
                                        std::uint32_t num_modes, const DisplayConfigModeInfo* modes,
                                        std::uint32_t flags) = 0;
};

// The machine's display configuration (the simulated PC off Windows); null when user32 lacks
// these functions.
std::shared_ptr<DisplayConfig> open_display_config();

}  // namespace talvex::platform
