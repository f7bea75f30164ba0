// Forwarding of the notification icon's interface to user32 and shell32.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/tray_api.h"

namespace talvex::platform {
namespace {

// Per-thread error slot shared by the calls in this file.
thread_local std::uint32_t t_last_error = 0;

void capture_error() { t_last_error = ::GetLastError(); }

HWND hwnd(Handle handle) { return reinterpret_cast<HWND>(handle); }
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Converts UTF-8 to UTF-16 and copies at most N-1 units, always ending with a NUL. For a 128-unit
// field, a 200-unit text keeps its first 127 units.
template <std::size_t N>
void copy_text(wchar_t (&target)[N], const std::string& utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  const std::size_t count = std::min(text.size(), N - 1);
  std::memcpy(target, text.data(), count * sizeof(wchar_t));
  target[count] = L'\0';
}

// The window procedures of the registered classes, by class name; WNDPROC is a plain function.
std::mutex g_procedures_lock;
// Pairs each class name with its procedure, because a WNDPROC cannot carry a std::function;
// forward_procedure finds the procedure by the window's class name.
std::vector<std::pair<std::u16string, WindowProcedure>> g_procedures;

// The procedure is copied while the lock is held and called after it is released, so a procedure
// may register or unregister classes itself. With duplicate names the last entry wins, since the
// loop does not stop at the first match. An unknown class, or a name that cannot be read, falls
// back to DefWindowProcW.
LRESULT CALLBACK forward_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  wchar_t name[256] = {};
  WindowProcedure procedure;
  if (::GetClassNameW(window, name, 256) > 0) {
    std::lock_guard guard(g_procedures_lock);
    for (const auto& [class_name, found] : g_procedures) {
      if (class_name == reinterpret_cast<const char16_t*>(name)) procedure = found;
    }
  }
  if (!procedure) return ::DefWindowProcW(window, message, wparam, lparam);
  return procedure(reinterpret_cast<Handle>(window), message, wparam, lparam);
}

class WindowsTrayApi : public TrayApi {
 public:
  std::uint32_t RegisterWindowMessageW(const std::u16string& name) override {
    const UINT id = ::RegisterWindowMessageW(wide(name));
    capture_error();
    return id;
  }
  Handle GetModuleHandleW() override {
    const HMODULE module = ::GetModuleHandleW(nullptr);
    capture_error();
    return reinterpret_cast<Handle>(module);
  }
  std::uint16_t RegisterClassExW(const std::u16string& class_name, Handle instance,
                                 WindowProcedure procedure) override {
    {
      // The procedure is stored before the class is registered, so messages sent while a window of
      // this class is being created already find it.
      std::lock_guard guard(g_procedures_lock);
      g_procedures.emplace_back(class_name, std::move(procedure));
    }
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof(klass);
    klass.lpfnWndProc = forward_procedure;
    klass.hInstance = reinterpret_cast<HINSTANCE>(instance);
    klass.lpszClassName = wide(class_name);
    const ATOM atom = ::RegisterClassExW(&klass);
    capture_error();
    return atom;
  }
  // Every entry with this name is removed, whether or not unregistering succeeded.
  bool UnregisterClassW(const std::u16string& class_name, Handle instance) override {
    const BOOL ok = ::UnregisterClassW(wide(class_name), reinterpret_cast<HINSTANCE>(instance));
    capture_error();
    std::lock_guard guard(g_procedures_lock);
    std::erase_if(g_procedures, [&](const auto& entry) { return entry.first == class_name; });
    return ok != FALSE;
  }
  Handle CreateWindowExW(std::uint32_t ex_style, const std::u16string& class_name,
                         const std::u16string& window_name, std::uint32_t style, int x, int y, int width,
                         int height, Handle parent, Handle menu, Handle instance) override {
    const HWND window = ::CreateWindowExW(ex_style, wide(class_name),
                                          window_name.empty() ? nullptr : wide(window_name), style, x, y,
                                          width, height, hwnd(parent), reinterpret_cast<HMENU>(menu),
                                          reinterpret_cast<HINSTANCE>(instance), nullptr);
    capture_error();
    return reinterpret_cast<Handle>(window);
  }
  bool DestroyWindow(Handle window) override {
    const BOOL ok = ::DestroyWindow(hwnd(window));
    capture_error();
    return ok != FALSE;
  }
  std::intptr_t DefWindowProcW(Handle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) override {
    // Records no error.
    return ::DefWindowProcW(hwnd(window), message, wparam, lparam);
  }
  int GetSystemMetrics(int index) override {
    const int value = ::GetSystemMetrics(index);
    capture_error();
    return value;
  }
  Handle LoadImageW(Handle instance, const std::u16string& file, std::uint32_t type, int cx, int cy,
                    std::uint32_t flags) override {
    const HANDLE image =
        ::LoadImageW(reinterpret_cast<HINSTANCE>(instance), wide(file), type, cx, cy, flags);
    capture_error();
    return reinterpret_cast<Handle>(image);
  }
  Handle LoadIconW(Handle instance, std::uint32_t id) override {
    const HICON icon = ::LoadIconW(reinterpret_cast<HINSTANCE>(instance), MAKEINTRESOURCEW(id));
    capture_error();
    return reinterpret_cast<Handle>(icon);
  }
  bool DestroyIcon(Handle icon) override {
    const BOOL ok = ::DestroyIcon(reinterpret_cast<HICON>(icon));
    capture_error();
    return ok != FALSE;
  }
  // With no callback function, the timer posts WM_TIMER to the window; the result is the timer's
  // identifier, or zero on failure.
  std::uintptr_t SetTimer(Handle window, std::uintptr_t id, std::uint32_t milliseconds) override {
    const UINT_PTR timer = ::SetTimer(hwnd(window), id, milliseconds, nullptr);
    capture_error();
    return timer;
  }
  bool KillTimer(Handle window, std::uintptr_t id) override {
    const BOOL ok = ::KillTimer(hwnd(window), id);
    capture_error();
    return ok != FALSE;
  }
  Handle RegisterPowerSettingNotification(Handle recipient, const Guid& setting, std::uint32_t flags) override {
    GUID guid{};
    static_assert(sizeof(guid) == sizeof(setting));
    // Copied bytewise; the static_assert guarantees the two GUID types have the same size.
    std::memcpy(&guid, &setting, sizeof(guid));
    const HPOWERNOTIFY registration = ::RegisterPowerSettingNotification(reinterpret_cast<HANDLE>(recipient), &guid, flags);
    capture_error();
    return reinterpret_cast<Handle>(registration);
  }
  bool UnregisterPowerSettingNotification(Handle registration) override {
    const BOOL ok = ::UnregisterPowerSettingNotification(reinterpret_cast<HPOWERNOTIFY>(registration));
    capture_error();
    return ok != FALSE;
  }
  // Copies size bytes starting at address in this process into a string. address must point to at
  // least size readable bytes.
  std::string read_memory(std::intptr_t address, std::size_t size) override {
    return std::string(reinterpret_cast<const char*>(address), size);
  }
  // Fields not set here stay zero. The text fields are truncated to fit the fixed arrays.
  bool Shell_NotifyIconW(std::uint32_t message, const NotifyIconData& data) override {
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof(icon);
    icon.hWnd = hwnd(data.window);
    icon.uID = data.id;
    icon.uFlags = data.flags;
    icon.uCallbackMessage = data.callback_message;
    icon.hIcon = reinterpret_cast<HICON>(data.icon);
    copy_text(icon.szTip, data.tip);
    copy_text(icon.szInfo, data.info);
    icon.uVersion = data.version;
    copy_text(icon.szInfoTitle, data.info_title);
    icon.dwInfoFlags = data.info_flags;
    const BOOL ok = ::Shell_NotifyIconW(message, &icon);
    capture_error();
    return ok != FALSE;
  }
  Handle CreatePopupMenu() override {
    const HMENU menu = ::CreatePopupMenu();
    capture_error();
    return reinterpret_cast<Handle>(menu);
  }
  bool AppendMenuW(Handle menu, std::uint32_t flags, std::uintptr_t id, const std::u16string& text) override {
    const BOOL ok = ::AppendMenuW(reinterpret_cast<HMENU>(menu), flags, id, text.empty() ? nullptr : wide(text));
    capture_error();
    return ok != FALSE;
  }
  bool GetCursorPos(CursorPoint* point) override {
    POINT p{};
    const BOOL ok = ::GetCursorPos(&p);
    capture_error();
    point->x = p.x;
    point->y = p.y;
    return ok != FALSE;
  }
  bool SetForegroundWindow(Handle window) override {
    const BOOL ok = ::SetForegroundWindow(hwnd(window));
    capture_error();
    return ok != FALSE;
  }
  // The result is whatever the menu call returns: the chosen item's identifier when TPM_RETURNCMD
  // is set, otherwise nonzero on success.
  int TrackPopupMenuEx(Handle menu, std::uint32_t flags, int x, int y, Handle window) override {
    const BOOL chosen = ::TrackPopupMenuEx(reinterpret_cast<HMENU>(menu), flags, x, y, hwnd(window), nullptr);
    capture_error();
    return chosen;
  }
  bool PostMessageW(Handle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override {
    const BOOL ok = ::PostMessageW(hwnd(window), message, wparam, lparam);
    capture_error();
    return ok != FALSE;
  }
  bool DestroyMenu(Handle menu) override {
    const BOOL ok = ::DestroyMenu(reinterpret_cast<HMENU>(menu));
    capture_error();
    return ok != FALSE;
  }
  // Returned as int so the caller can tell a message (positive), WM_QUIT (0) and an error (-1)
  // apart.
  int GetMessageW(WindowMessage* message) override {
    MSG msg{};
    const BOOL result = ::GetMessageW(&msg, nullptr, 0, 0);
    capture_error();
    message->window = reinterpret_cast<Handle>(msg.hwnd);
    message->message = msg.message;
    message->wparam = msg.wParam;
    message->lparam = msg.lParam;
    return result;
  }
  // The MSG is rebuilt from the four stored fields; its time and cursor point stay zero.
  bool TranslateMessage(const WindowMessage& message) override {
    const MSG msg = to_msg(message);
    return ::TranslateMessage(&msg) != FALSE;
  }
  // For the classes registered above, this reaches forward_procedure and then the stored
  // procedure.
  std::intptr_t DispatchMessageW(const WindowMessage& message) override {
    const MSG msg = to_msg(message);
    return ::DispatchMessageW(&msg);
  }
  // Posts WM_QUIT, which makes a later GetMessageW return 0.
  void PostQuitMessage(int code) override { ::PostQuitMessage(code); }
  std::uint32_t last_error() override { return t_last_error; }

 private:
  static MSG to_msg(const WindowMessage& message) {
    MSG msg{};
    msg.hwnd = hwnd(message.window);
    msg.message = message.message;
    msg.wParam = message.wparam;
    msg.lParam = message.lparam;
    return msg;
  }
};

}  // namespace

std::shared_ptr<TrayApi> open_tray_api() { return std::make_shared<WindowsTrayApi>(); }

}  // namespace talvex::platform
