// Forwarding of the display configuration interface to user32.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/display_config.h"

namespace talvex::platform {
namespace {

// Mode infos cross by reinterpret_cast and memcpy, so these size checks are all that guard them.
// The name sizes guard the request structs filled through device_info.
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == sizeof(DisplayConfigModeInfo));
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == kSourceDeviceNameSize);
static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == kTargetDeviceNameSize);
static_assert(sizeof(DISPLAYCONFIG_ADAPTER_NAME) == kAdapterNameSize);

// The two LUID conversions copy the low and high parts unchanged, so a round trip gives back the
// same adapter id.
Luid luid(const LUID& l) { return Luid{l.LowPart, l.HighPart}; }
LUID win(const Luid& l) { return LUID{l.LowPart, l.HighPart}; }

// Counts up to the first NUL but never past capacity, so an unterminated array yields exactly
// capacity characters. For example, with capacity 32, "\\.\DISPLAY1" followed by zeros gives 12
// characters.
std::u16string text(const WCHAR* chars, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && chars[n] != 0) ++n;
  return std::u16string(reinterpret_cast<const char16_t*>(chars), n);
}

// Converts field by field because the native enum fields become plain uint32 values. The brace
// lists must follow the declaration order of our source and target structs.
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

// The inverse of path. The value-initialized result keeps every native byte this function does not
// assign at zero.
DISPLAYCONFIG_PATH_INFO native_path(const DisplayConfigPathInfo& p) {
  DISPLAYCONFIG_PATH_INFO out{};
  out.sourceInfo.adapterId = win(p.sourceInfo.adapterId);
  out.sourceInfo.id = p.sourceInfo.id;
  out.sourceInfo.modeInfoIdx = p.sourceInfo.modeInfoIdx;
  out.sourceInfo.statusFlags = p.sourceInfo.statusFlags;
  const auto& t = p.targetInfo;
  out.targetInfo.adapterId = win(t.adapterId);
  out.targetInfo.id = t.id;
  out.targetInfo.modeInfoIdx = t.modeInfoIdx;
  out.targetInfo.outputTechnology = static_cast<DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY>(t.outputTechnology);
  out.targetInfo.rotation = static_cast<DISPLAYCONFIG_ROTATION>(t.rotation);
  out.targetInfo.scaling = static_cast<DISPLAYCONFIG_SCALING>(t.scaling);
  out.targetInfo.refreshRate.Numerator = t.refreshRateNumerator;
  out.targetInfo.refreshRate.Denominator = t.refreshRateDenominator;
  out.targetInfo.scanLineOrdering = static_cast<DISPLAYCONFIG_SCANLINE_ORDERING>(t.scanLineOrdering);
  out.targetInfo.targetAvailable = t.targetAvailable;
  out.targetInfo.statusFlags = t.statusFlags;
  out.flags = p.flags;
  return out;
}

// DisplayConfigGetDeviceInfo over a native request whose header is copied from ours.
template <class Native, class Ours>
LONG device_info(Native& native, const Ours& ours) {
  // The caller's header.size is passed through unchanged. Windows checks it against the request
  // type, so it must equal the size of the matching native struct.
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
    // The native path array is sized from the caller's count. Modes are written straight into the
    // caller's buffer, which relies on the size check above.
    std::vector<DISPLAYCONFIG_PATH_INFO> native(*num_paths);
    UINT32 np = *num_paths, nm = *num_modes;
    const LONG status = ::QueryDisplayConfig(flags, &np, native.data(), &nm,
                                             reinterpret_cast<DISPLAYCONFIG_MODE_INFO*>(modes), nullptr);
    *num_paths = np;
    *num_modes = nm;
    // Only paths Windows reported, and only as many as the vector holds, are converted. For
    // example, if the caller passes 4 and Windows reports 2, paths[0..1] are filled and
    // paths[2..3] stay untouched.
    for (UINT32 i = 0; i < np && i < native.size(); ++i) paths[i] = path(native[i]);
    return status;
  }

  // The status is returned whether or not the call succeeded. On failure the name is read from the
  // zeroed struct and comes back empty.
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
    // The capacities 64 and 128 are the lengths of the native name and path arrays.
    request->monitorFriendlyDeviceName = text(native.monitorFriendlyDeviceName, 64);
    request->monitorDevicePath = text(native.monitorDevicePath, 128);
    return status;
  }

  std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigAdapterName* request) override {
    DISPLAYCONFIG_ADAPTER_NAME native{};
    const LONG status = device_info(native, *request);
    request->adapterDevicePath = text(native.adapterDevicePath, 128);
    return status;
  }

  std::int32_t SetDisplayConfig(std::uint32_t num_paths, const DisplayConfigPathInfo* paths,
                                std::uint32_t num_modes, const DisplayConfigModeInfo* modes,
                                std::uint32_t flags) override {
    // Paths are converted into the native layout. Modes are copied into a writable native array
    // because the Windows prototype takes non-const pointers.
    std::vector<DISPLAYCONFIG_PATH_INFO> native(num_paths);
    for (std::uint32_t i = 0; i < num_paths; ++i) native[i] = native_path(paths[i]);
    std::vector<DISPLAYCONFIG_MODE_INFO> mode_copy(num_modes);
    // With zero modes the copy is skipped, and an empty array is passed along with a count of 0.
    if (num_modes > 0) std::memcpy(mode_copy.data(), modes, num_modes * sizeof(DISPLAYCONFIG_MODE_INFO));
    return ::SetDisplayConfig(num_paths, native.data(), num_modes, mode_copy.data(), flags);
  }
};

}  // namespace

std::shared_ptr<DisplayConfig> open_display_config() { return std::make_shared<WindowsDisplayConfig>(); }

}  // namespace talvex::platform
