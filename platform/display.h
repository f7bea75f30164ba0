// The display and GDI calls of the screen-capture road, one method per Windows call.
//
// Methods return what the Windows call returns and make no decisions; the Windows last error
// of the calling thread is captured right after each call and read with last_error(), as
// GetLastError() would read it. Wide texts are UTF-16 code units, exactly as Windows gives them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace talvex::platform {

// HMONITOR, HDC, HBITMAP, HGDIOBJ, HWND: pointer-sized values, 0 is null.
using Handle = std::uintptr_t;
inline constexpr Handle kNullHandle = 0;
// HGDI_ERROR, what SelectObject answers for a failed region selection.
inline constexpr Handle kHgdiError = ~Handle{0};

// DPI_AWARENESS_CONTEXT pseudo-handles.
using DpiAwarenessContext = std::intptr_t;
inline constexpr DpiAwarenessContext kDpiContextUnaware = -1;
inline constexpr DpiAwarenessContext kDpiContextSystemAware = -2;
inline constexpr DpiAwarenessContext kDpiContextPerMonitorAware = -3;
inline constexpr DpiAwarenessContext kDpiContextPerMonitorAwareV2 = -4;

inline constexpr std::uint32_t kMonitorInfoPrimary = 1;  // MONITORINFOF_PRIMARY
inline constexpr std::uint32_t kRopSrcCopy = 0x00CC0020;
inline constexpr std::uint32_t kRopCaptureBlt = 0x40000000;
inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr std::uint32_t kDibRgbColors = 0;

struct Rect {  // RECT
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct MonitorInfoEx {  // MONITORINFOEXW
  std::uint32_t cbSize = 0;
  Rect rcMonitor;
  Rect rcWork;
  std::uint32_t dwFlags = 0;
  std::u16string szDevice;  // up to 32 code units, terminator removed
};
inline constexpr std::uint32_t kMonitorInfoExSize = 104;  // sizeof(MONITORINFOEXW)

struct DisplayDevice {  // DISPLAY_DEVICEW
  std::uint32_t cb = 0;
  std::u16string DeviceName;
  std::u16string DeviceString;
  std::uint32_t StateFlags = 0;
  std::u16string DeviceID;
  std::u16string DeviceKey;
};
inline constexpr std::uint32_t kDisplayDeviceSize = 840;  // sizeof(DISPLAY_DEVICEW)

struct BitmapInfoHeader {  // BITMAPINFOHEADER
  std::uint32_t biSize = 0;
  std::int32_t biWidth = 0;
  std::int32_t biHeight = 0;
  std::uint16_t biPlanes = 0;
  std::uint16_t biBitCount = 0;
  std::uint32_t biCompression = 0;
  std::uint32_t biSizeImage = 0;
  std::int32_t biXPelsPerMeter = 0;
  std::int32_t biYPelsPerMeter = 0;
  std::uint32_t biClrUsed = 0;
  std::uint32_t biClrImportant = 0;
};

// The header that asks GetDIBits for 32-bit BI_RGB rows, top row first.
inline BitmapInfoHeader top_down_bgra_header(std::int32_t width, std::int32_t height) {
  BitmapInfoHeader header;
  header.biSize = 40;
  header.biWidth = width;
  header.biHeight = -height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = kBiRgb;
  header.biSizeImage = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4;
  return header;
}

// The MONITORENUMPROC: monitor handle and its rectangle; false stops the enumeration.
using MonitorEnumProc = std::function<bool(Handle monitor, const Rect& rect)>;

// user32: monitors, display devices, the thread's DPI awareness.
class Display {
 public:
  virtual ~Display() = default;
  // EnumDisplayMonitors(NULL, NULL, proc, 0).
  virtual bool EnumDisplayMonitors(const MonitorEnumProc& proc) = 0;
  // info->cbSize must be set by the caller.
  virtual bool GetMonitorInfoW(Handle monitor, MonitorInfoEx* info) = 0;
  // device->cb must be set by the caller.
  virtual bool EnumDisplayDevicesW(const std::u16string& device, std::uint32_t dev_num,
                                   DisplayDevice* display_device, std::uint32_t flags) = 0;
  // Whether user32 exports SetThreadDpiAwarenessContext.
  virtual bool HasSetThreadDpiAwarenessContext() = 0;
  // The previous context, or 0 when the call failed.
  virtual DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext context) = 0;
  virtual std::uint32_t last_error() = 0;
};

// gdi32 (and the user32 screen DC calls) of a screen copy.
class Gdi {
 public:
  virtual ~Gdi() = default;
  virtual Handle GetDC(Handle window) = 0;
  virtual int ReleaseDC(Handle window, Handle dc) = 0;
  virtual Handle CreateCompatibleDC(Handle dc) = 0;
  virtual Handle CreateCompatibleBitmap(Handle dc, int width, int height) = 0;
  virtual Handle SelectObject(Handle dc, Handle object) = 0;
  virtual bool BitBlt(Handle dest, int x, int y, int width, int height, Handle src, int src_x,
                      int src_y, std::uint32_t rop) = 0;
  // header is the BITMAPINFO's header (no colour table for 32-bit BI_RGB).
  virtual int GetDIBits(Handle dc, Handle bitmap, std::uint32_t start, std::uint32_t lines,
                        void* bits, BitmapInfoHeader* header, std::uint32_t usage) = 0;
  virtual bool DeleteObject(Handle object) = 0;
  virtual bool DeleteDC(Handle dc) = 0;
  virtual std::uint32_t last_error() = 0;
};

// kernel32 FormatMessageW(FROM_SYSTEM | IGNORE_INSERTS) for a Windows error number; empty
// when the system has no text for it.
class ErrorText {
 public:
  virtual ~ErrorText() = default;
  virtual std::u16string FormatMessageW(std::uint32_t error) = 0;
};

struct DisplayServices {
  std::shared_ptr<Display> display;
  std::shared_ptr<Gdi> gdi;
  std::shared_ptr<ErrorText> errors;
};

// Wide texts of these interfaces to and from UTF-8. Unpaired surrogates become U+FFFD, as
// Windows' own conversion does.
std::string utf16_to_utf8(const std::u16string& wide);
std::u16string utf8_to_utf16(const std::string& utf8);

// The machine's display services: the Windows forwarding layer on Windows, the simulated
// PC elsewhere.
DisplayServices open_display_services();

}  // namespace talvex::platform
