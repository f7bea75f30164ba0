// Forwarding of the display and GDI interfaces to user32, gdi32 and kernel32.
#include <windows.h>


#include "platform/display.h"

namespace talvex::platform {
namespace {

static_assert(sizeof(MONITORINFOEXW) == kMonitorInfoExSize);
static_assert(sizeof(DISPLAY_DEVICEW) == kDisplayDeviceSize);
// GetDIBits copies the header field by field into a BITMAPINFO, so only the header's size is
// checked here.
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// Windows keeps the last error per thread; each method reads it right after its call.
thread_local std::uint32_t t_last_error = 0;

void capture_error() { t_last_error = ::GetLastError(); }

// The fields are listed in order: left, top, right, bottom.
Rect from_rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// Same bounded scan as a NUL search: stops at the first NUL or at capacity, whichever comes first.
std::u16string from_wide(const wchar_t* text, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && text[n] != L'\0') ++n;
  return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}

// Carries the caller's callback through the LPARAM. It lives on the stack of EnumDisplayMonitors,
// which enumerates synchronously, so it outlives every callback.
struct EnumContext {
  const MonitorEnumProc* proc;
};

// Hands each monitor to the caller as an opaque handle with its rectangle. A false return from the
// callback becomes FALSE, which stops the enumeration. The HDC is unused because no DC is passed.
BOOL CALLBACK monitor_enum_proc(HMONITOR monitor, HDC, LPRECT rect, LPARAM data) {
  auto* context = reinterpret_cast<EnumContext*>(data);
  return (*context->proc)(reinterpret_cast<Handle>(monitor), from_rect(*rect)) ? TRUE : FALSE;
}

using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

class WindowsDisplay : public Display {
 public:
  WindowsDisplay() {
    // user32 is already loaded for this file's direct calls, so GetModuleHandleW finds it without
    // loading it or adding a reference. If the function is absent, set_dpi_ stays null.
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (user32 != nullptr) {
      set_dpi_ = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
    }
  }

  bool EnumDisplayMonitors(const MonitorEnumProc& proc) override {
    EnumContext context{&proc};
    // A null DC and a null clip rectangle enumerate every monitor.
    const BOOL ok = ::EnumDisplayMonitors(nullptr, nullptr, monitor_enum_proc,
                                          reinterpret_cast<LPARAM>(&context));
    capture_error();
    return ok != FALSE;
  }

  bool GetMonitorInfoW(Handle monitor, MonitorInfoEx* info) override {
    MONITORINFOEXW native{};
    // The caller's cbSize tells Windows whether to fill the extended fields, such as szDevice. The
    // outputs are copied back only on success.
    native.cbSize = info->cbSize;
    const BOOL ok = ::GetMonitorInfoW(reinterpret_cast<HMONITOR>(monitor), &native);
    capture_error();
    if (ok) {
      info->rcMonitor = from_rect(native.rcMonitor);
      info->rcWork = from_rect(native.rcWork);
      info->dwFlags = native.dwFlags;
      info->szDevice = from_wide(native.szDevice, CCHDEVICENAME);
    }
    return ok != FALSE;
  }

  bool EnumDisplayDevicesW(const std::u16string& device, std::uint32_t dev_num,
                           DisplayDevice* display_device, std::uint32_t flags) override {
    DISPLAY_DEVICEW native{};
    native.cb = display_device->cb;
    // An empty device name becomes null, which enumerates adapters. A named device enumerates that
    // device's children. dev_num is the index, and a false result ends the walk.
    const BOOL ok = ::EnumDisplayDevicesW(
        device.empty() ? nullptr : reinterpret_cast<const wchar_t*>(device.c_str()), dev_num,
        &native, flags);
    capture_error();
    if (ok) {
      display_device->DeviceName = from_wide(native.DeviceName, 32);
      display_device->DeviceString = from_wide(native.DeviceString, 128);
      display_device->StateFlags = native.StateFlags;
      display_device->DeviceID = from_wide(native.DeviceID, 128);
      display_device->DeviceKey = from_wide(native.DeviceKey, 128);
    }
    return ok != FALSE;
  }

  bool HasSetThreadDpiAwarenessContext() override { return set_dpi_ != nullptr; }

  // Returns 0 when the function is unavailable, which callers can check first with
  // HasSetThreadDpiAwarenessContext. The previous context is returned so the caller can restore
  // it.
  DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext context) override {
    if (set_dpi_ == nullptr) return 0;
    DPI_AWARENESS_CONTEXT previous = set_dpi_(reinterpret_cast<DPI_AWARENESS_CONTEXT>(context));
    capture_error();
    return reinterpret_cast<DpiAwarenessContext>(previous);
  }

  std::uint32_t last_error() override { return t_last_error; }

 private:
  SetThreadDpiAwarenessContextFn set_dpi_ = nullptr;
};

class WindowsGdi : public Gdi {
 public:
  Handle GetDC(Handle window) override {
    HDC dc = ::GetDC(reinterpret_cast<HWND>(window));
    capture_error();
    return reinterpret_cast<Handle>(dc);
  }
  int ReleaseDC(Handle window, Handle dc) override {
    const int rc = ::ReleaseDC(reinterpret_cast<HWND>(window), reinterpret_cast<HDC>(dc));
    capture_error();
    return rc;
  }
  Handle CreateCompatibleDC(Handle dc) override {
    HDC memory = ::CreateCompatibleDC(reinterpret_cast<HDC>(dc));
    capture_error();
    return reinterpret_cast<Handle>(memory);
  }
  Handle CreateCompatibleBitmap(Handle dc, int width, int height) override {
    HBITMAP bitmap = ::CreateCompatibleBitmap(reinterpret_cast<HDC>(dc), width, height);
    capture_error();
    return reinterpret_cast<Handle>(bitmap);
  }
  // Returns the object that was previously selected, so the caller can select it back before
  // deleting the new one.
  Handle SelectObject(Handle dc, Handle object) override {
    HGDIOBJ previous = ::SelectObject(reinterpret_cast<HDC>(dc), reinterpret_cast<HGDIOBJ>(object));
    capture_error();
    return reinterpret_cast<Handle>(previous);
  }
  bool BitBlt(Handle dest, int x, int y, int width, int height, Handle src, int src_x, int src_y,
              std::uint32_t rop) override {
    const BOOL ok = ::BitBlt(reinterpret_cast<HDC>(dest), x, y, width, height,
                             reinterpret_cast<HDC>(src), src_x, src_y, rop);
    capture_error();
    return ok != FALSE;
  }
  int GetDIBits(Handle dc, Handle bitmap, std::uint32_t start, std::uint32_t lines, void* bits,
                BitmapInfoHeader* header, std::uint32_t usage) override {
    // Only the header is sent; the colour table stays zeroed. Of the results, only biSizeImage is
    // copied back to the caller's header.
    BITMAPINFO info{};
    BITMAPINFOHEADER& h = info.bmiHeader;
    h.biSize = header->biSize;
    h.biWidth = header->biWidth;
    h.biHeight = header->biHeight;
    h.biPlanes = header->biPlanes;
    h.biBitCount = header->biBitCount;
    h.biCompression = header->biCompression;
    h.biSizeImage = header->biSizeImage;
    h.biXPelsPerMeter = header->biXPelsPerMeter;
    h.biYPelsPerMeter = header->biYPelsPerMeter;
    h.biClrUsed = header->biClrUsed;
    h.biClrImportant = header->biClrImportant;
    const int rc = ::GetDIBits(reinterpret_cast<HDC>(dc), reinterpret_cast<HBITMAP>(bitmap), start,
                               lines, bits, &info, usage);
    capture_error();
    header->biSizeImage = h.biSizeImage;
    return rc;
  }
  bool DeleteObject(Handle object) override {
    const BOOL ok = ::DeleteObject(reinterpret_cast<HGDIOBJ>(object));
    capture_error();
    return ok != FALSE;
  }
  bool DeleteDC(Handle dc) override {
    const BOOL ok = ::DeleteDC(reinterpret_cast<HDC>(dc));
    capture_error();
    return ok != FALSE;
  }
  std::uint32_t last_error() override { return t_last_error; }
};

class WindowsErrorText : public ErrorText {
 public:
  std::u16string FormatMessageW(std::uint32_t error) override {
    // Writes at most 1024 characters. On failure n is 0 and the result is empty. Language 0 lets
    // Windows choose its default, and any trailing line break in the system text is kept.
    wchar_t buffer[1024];
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, buffer, 1024, nullptr);
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
  }
};

}  // namespace

// Each service gets its own instance. All three share this file's per-thread error slot.
DisplayServices open_display_services() {
  return {std::make_shared<WindowsDisplay>(), std::make_shared<WindowsGdi>(),
          std::make_shared<WindowsErrorText>()};
}

}  // namespace talvex::platform
