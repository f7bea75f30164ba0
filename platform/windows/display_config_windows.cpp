// Forwarding of the display configuration interface to user32.
#include <windows.h>

#include <vector>

#include "platform/display_config.h"

namespace talvex::platform {
namespace {

static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == sizeof(DisplayConfigModeInfo));
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == kSourceDeviceNameSize);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == kTargetDeviceNameSize);

Luid luid(const LUID& l) { return Luid{l.LowPart, l.HighPart}; }
LUID win(const Luid& l) { return LUID{l.LowPart, l.HighPart}; }

std::u16string text(const WCHAR* chars, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && chars[n] != 0) ++n;
  return std::u16string(reinterpret_cast<const char16_t*>(chars), n);
}

DisplayConfigPathInfo path(const DISPLAYCONFIG_PATH_INFO& p) {
  DisplayConfigPathInfo out;
  out.sourceInfo = {luid(p.sourceInfo.adapterId), p.sourceInfo.id, p.sourceInfo.modeInfoIdx,
                    p.sourceInfo.statusFlags};
  const auto& t = p.targetInfo;
  out.targetInfo = {luid(t.adapterId), t.id, t.modeInfoIdx, static_cast<std::uint32_t>(t.outputTechnology),
                    static_cast<std::uint32_t>(t.rotation), static_cast<std::uint32_t>(t.scaling),
                    t.refreshRate.Numerator, t.refreshRate.Denominator,
                    static_cast<std::uint32_t>(t.scanLineOrdering), t.targetAvailable, t.statusFlags};
  out.flags = p.flags;
  return out;
}

// DisplayConfigGetDeviceInfo over a native request whose header is copied from ours.
template <class Native, class Ours>
LONG device_info(Native& native, const Ours& ours) {
  native.header.type = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(ours.header.type);
  native.header.size = ours.header.size;
  native.header.adapterId = win(ours.header.adapterId);
  native.header.id = ours.header.id;
  return ::DisplayConfigGetDeviceInfo(&native.header);
}

class WindowsDisplayConfig : public DisplayConfig {
 public:
  std::int32_t GetDisplayConfigBufferSizes(std::uint32_t flags, std::uint32_t* num_paths,
                                           std::uint32_t* num_modes) override {
    UINT32 paths = 0, modes = 0;
    const LONG status = ::GetDisplayConfigBufferSizes(flags, &paths, &modes);
    *num_paths = paths;
    *num_modes = modes;
    return status;
  }

  std::int32_t QueryDisplayConfig(std::uint32_t flags, std::uint32_t* num_paths,
                                  DisplayConfigPathInfo* paths, std::uint32_t* num_modes,
                                  DisplayConfigModeInfo* modes) override {
    std::vector<DISPLAYCONFIG_PATH_INFO> native(*num_paths);
    UINT32 np = *num_paths, nm = *num_modes;
    const LONG status = ::QueryDisplayConfig(flags, &np, native.data(), &nm,
                                             reinterpret_cast<DISPLAYCONFIG_MODE_INFO*>(modes), nullptr);
    *num_paths = np;
    *num_modes = nm;
    for (UINT32 i = 0; i < np && i < native.size(); ++i) paths[i] = path(native[i]);
    return status;
  }

  std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigSourceDeviceName* request) override {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME native{};
    const LONG status = device_info(native, *request);
    request->viewGdiDeviceName = text(native.viewGdiDeviceName, CCHDEVICENAME);
    return status;
  }

  std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigTargetDeviceName* request) override {
    DISPLAYCONFIG_TARGET_DEVICE_NAME native{};
    const LONG status = device_info(native, *request);
    request->flags = native.flags.value;
    request->outputTechnology = static_cast<std::uint32_t>(native.outputTechnology);
    request->edidManufactureId = native.edidManufactureId;
    request->edidProductCodeId = native.edidProductCodeId;
    request->connectorInstance = native.connectorInstance;
    request->monitorFriendlyDeviceName = text(native.monitorFriendlyDeviceName, 64);
    request->monitorDevicePath = text(native.monitorDevicePath, 128);
    return status;
  }
};

}  // namespace

std::shared_ptr<DisplayConfig> open_display_config() { return std::make_shared<WindowsDisplayConfig>(); }

}  // namespace talvex::platform
