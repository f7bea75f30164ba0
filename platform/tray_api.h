// The user32, shell32 and power-notification calls of the notification icon, one method per
// Windows call.
//
// As in display.h: methods return what the Windows call returns and make no decisions; the
// calling thread's last error is captured right after each call and read with last_error().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/display.h"
#include "platform/power_scheme.h"  // Guid

namespace talvex::platform {

// The WNDPROC of a registered class.
using WindowProcedure = std::function<std::intptr_t(Handle window, std::uint32_t message,
                                                    std::uintptr_t wparam, std::intptr_t lparam)>;

// NOTIFYICONDATAW as far as the icon fills it; texts in UTF-8 (the tooltip's lines joined by
// "\n"), cut to the structure's 128, 256 and 64 wide characters by the forwarding form.
struct NotifyIconData {
  Handle window = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callback_message = 0;
  Handle icon = 0;
  std::string tip;
  std::uint32_t version = 0;
  std::string info_title;
  std::string info;
  std::uint32_t info_flags = 0;
};

// MSG without its time and point.
struct WindowMessage {
  Handle window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

struct CursorPoint {
  int x = 0;
  int y = 0;
};

class TrayApi {
 public:
  virtual ~TrayApi() = default;
  virtual std::uint32_t RegisterWindowMessageW(const std::u16string& name) = 0;
  // GetModuleHandleW(NULL).
  virtual Handle GetModuleHandleW() = 0;
  // RegisterClassExW with the class name, instance and window procedure (other members 0);
  // the class atom, 0 on failure.
  virtual std::uint16_t RegisterClassExW(const std::u16string& class_name, Handle instance,
                                         WindowProcedure procedure) = 0;
  virtual bool UnregisterClassW(const std::u16string& class_name, Handle instance) = 0;
  virtual Handle CreateWindowExW(std::uint32_t ex_style, const std::u16string& class_name,
                                 const std::u16string& window_name, std::uint32_t style, int x,
                                 int y, int width, int height, Handle parent, Handle menu,
                                 Handle instance) = 0;
  virtual bool DestroyWindow(Handle window) = 0;
  virtual std::intptr_t DefWindowProcW(Handle window, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam) = 0;
  virtual int GetSystemMetrics(int index) = 0;
  // LoadImageW(instance, name as a file path, type, cx, cy, flags).
  virtual Handle LoadImageW(Handle instance, const std::u16string& file, std::uint32_t type, int cx,
                            int cy, std::uint32_t flags) = 0;
  // LoadIconW(instance, MAKEINTRESOURCEW(id)).
  virtual Handle LoadIconW(Handle instance, std::uint32_t id) = 0;
  virtual bool DestroyIcon(Handle icon) = 0;
  // The timer id, 0 on failure.
  virtual std::uintptr_t SetTimer(Handle window, std::uintptr_t id, std::uint32_t milliseconds) = 0;
  virtual bool KillTimer(Handle window, std::uintptr_t id) = 0;
  virtual Handle RegisterPowerSettingNotification(Handle recipient, const Guid& setting,
                                                  std::uint32_t flags) = 0;
  virtual bool UnregisterPowerSettingNotification(Handle registration) = 0;
  // `size` bytes at `address` of this process (a WM_POWERBROADCAST's lParam).
  virtual std::string read_memory(std::intptr_t address, std::size_t size) = 0;
  virtual bool Shell_NotifyIconW(std::uint32_t message, const NotifyIconData& data) = 0;
  virtual Handle CreatePopupMenu() = 0;
  // AppendMenuW(menu, flags, id, text (empty: NULL)).
  virtual bool AppendMenuW(Handle menu, std::uint32_t flags, std::uintptr_t id,
                           const std::u16string& text) = 0;
  virtual bool GetCursorPos(CursorPoint* point) = 0;
  virtual bool SetForegroundWindow(Handle window) = 0;
  // TrackPopupMenuEx(menu, flags, x, y, window, NULL).
  virtual int TrackPopupMenuEx(Handle menu, std::uint32_t flags, int x, int y, Handle window) = 0;
  virtual bool PostMessageW(Handle window, std::uint32_t message, std::uintptr_t wparam,
                            std::intptr_t lparam) = 0;
  virtual bool DestroyMenu(Handle menu) = 0;
  // GetMessageW(msg, NULL, 0, 0): > 0 a message, 0 the quit message, -1 failure.
  virtual int GetMessageW(WindowMessage* message) = 0;
  virtual bool TranslateMessage(const WindowMessage& message) = 0;
  virtual std::intptr_t DispatchMessageW(const WindowMessage& message) = 0;
  virtual void PostQuitMessage(int code) = 0;
  virtual std::uint32_t last_error() = 0;
};

// The machine's user32 and shell32 (the simulated PC off Windows).
std::shared_ptr<TrayApi> open_tray_api();

}  // namespace talvex::platform
