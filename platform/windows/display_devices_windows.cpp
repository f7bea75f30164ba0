// Forwarding of the device setup and display settings interfaces to setupapi and user32.
#include <windows.h>
// setupapi.h needs the types of windows.h first.
#include <setupapi.h>

#include <algorithm>
#include <cstring>

#include "platform/display_devices.h"
#include "platform/windows/setupapi_types.h"

namespace talvex::platform {
namespace {

// The size matches DEVMODEW, but fields are still copied one by one because DevMode holds its name
// as a std::u16string.
static_assert(sizeof(DEVMODEW) == kDevModeSize);

using setupapi::ours;
using setupapi::win;

// The pointer borrows the string's storage. It is valid only while the string lives, which covers
// the single call it is passed to.
const WCHAR* wide(const std::u16string& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }

DEVMODEW win(const DevMode& m) {
  DEVMODEW out{};
  // Copies at most CCHDEVICENAME - 1 characters, so the zeroed last element stays a terminator.
  // For example, a 40-character name keeps its first 31 characters.
  const std::size_t n = std::min<std::size_t>(m.dmDeviceName.size(), CCHDEVICENAME - 1);
  std::memcpy(out.dmDeviceName, m.dmDeviceName.data(), n * sizeof(WCHAR));
  out.dmSize = m.dmSize;
  out.dmFields = m.dmFields;
  out.dmPosition.x = m.dmPositionX;
  out.dmPosition.y = m.dmPositionY;
  out.dmDisplayOrientation = m.dmDisplayOrientation;
  out.dmBitsPerPel = m.dmBitsPerPel;
  out.dmPelsWidth = m.dmPelsWidth;
  out.dmPelsHeight = m.dmPelsHeight;
  out.dmDisplayFlags = m.dmDisplayFlags;
  out.dmDisplayFrequency = m.dmDisplayFrequency;
  return out;
}

// Reads the name up to the first NUL or CCHDEVICENAME characters, then copies back the same fields
// that win(DevMode) sends.
void ours(const DEVMODEW& m, DevMode* out) {
  std::size_t n = 0;
  while (n < CCHDEVICENAME && m.dmDeviceName[n] != 0) ++n;
  out->dmDeviceName.assign(reinterpret_cast<const char16_t*>(m.dmDeviceName), n);
  out->dmSize = m.dmSize;
  out->dmFields = m.dmFields;
  out->dmPositionX = m.dmPosition.x;
  out->dmPositionY = m.dmPosition.y;
  out->dmDisplayOrientation = m.dmDisplayOrientation;
  out->dmBitsPerPel = m.dmBitsPerPel;
  out->dmPelsWidth = m.dmPelsWidth;
  out->dmPelsHeight = m.dmPelsHeight;
  out->dmDisplayFlags = m.dmDisplayFlags;
  out->dmDisplayFrequency = m.dmDisplayFrequency;
}

class WindowsDeviceSetup : public DeviceSetup {
 public:
  Handle SetupDiGetClassDevsW(const Guid& class_guid, std::uint32_t flags) override {
    const GUID guid = win(class_guid);
    // The enumerator and parent window are passed as null. The raw HDEVINFO, including any failure
    // value, is returned as an opaque Handle.
    return reinterpret_cast<Handle>(::SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags));
  }
  bool SetupDiEnumDeviceInfo(Handle set, std::uint32_t index, DevInfoData* data) override {
    // The caller's struct goes in so that its size field reaches Windows. It is copied back even
    // when the call fails, so the caller must check the result first.
    SP_DEVINFO_DATA native = win(*data);
    const BOOL ok = ::SetupDiEnumDeviceInfo(reinterpret_cast<HDEVINFO>(set), index, &native);
    error_ = ::GetLastError();
    ours(native, data);
    return ok != FALSE;
  }
  bool SetupDiGetDeviceInstanceIdW(Handle set, const DevInfoData& data, char16_t* buffer, std::uint32_t size,
                                   std::uint32_t* required) override {
    return setupapi::instance_id(set, data, buffer, size, required, error_);
  }
  // The type and required byte count are written back whether or not the call succeeds. A call
  // that fails because the buffer is too small still reports the size needed.
  bool SetupDiGetDeviceRegistryPropertyW(Handle set, const DevInfoData& data, std::uint32_t property,
                                         std::uint32_t* type, std::uint8_t* buffer, std::uint32_t size,
                                         std::uint32_t* required) override {
    SP_DEVINFO_DATA native = win(data);
    DWORD kind = 0, needed = 0;
    const BOOL ok = ::SetupDiGetDeviceRegistryPropertyW(reinterpret_cast<HDEVINFO>(set), &native, property, &kind,
                                                        buffer, size, &needed);
    error_ = ::GetLastError();
    *type = kind;
    *required = needed;
    return ok != FALSE;
  }
  // Leaves error_ unchanged, so last_error still reports the call made before this one.
  bool SetupDiDestroyDeviceInfoList(Handle set) override {
    return ::SetupDiDestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(set)) != FALSE;
  }
  std::uint32_t last_error() override { return error_; }

 private:
  // setupapi runs on the controller's thread only, so one value serves.
  DWORD error_ = 0;
};

class WindowsDisplaySettings : public DisplaySettings {
 public:
  bool EnumDisplaySettingsW(const std::u16string& device, std::uint32_t mode_num, DevMode* mode) override {
    // The caller's mode is converted in first so its dmSize reaches Windows. The caller's mode is
    // overwritten only when the call succeeds.
    DEVMODEW native = win(*mode);
    const BOOL ok = ::EnumDisplaySettingsW(wide(device), mode_num, &native);
    if (ok) ours(native, mode);
    return ok != FALSE;
  }
  bool EnumDisplaySettingsExW(const std::u16string& device, std::uint32_t mode_num, DevMode* mode,
                              std::uint32_t flags) override {
    DEVMODEW native = win(*mode);
    const BOOL ok = ::EnumDisplaySettingsExW(wide(device), mode_num, &native, flags);
    if (ok) ours(native, mode);
    return ok != FALSE;
  }
  std::int32_t ChangeDisplaySettingsExW(const std::u16string& device, const DevMode& mode,
                                        std::uint32_t flags) override {
    DEVMODEW native = win(mode);
    // No window handle or extra parameter is passed. The DISP_CHANGE result is returned as a
    // signed integer.
    return ::ChangeDisplaySettingsExW(wide(device), &native, nullptr, flags, nullptr);
  }
};

}  // namespace

std::shared_ptr<DeviceSetup> open_device_setup() { return std::make_shared<WindowsDeviceSetup>(); }
std::shared_ptr<DisplaySettings> open_display_settings() { return std::make_shared<WindowsDisplaySettings>(); }

}  // namespace talvex::platform
