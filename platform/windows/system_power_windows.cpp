// Forwarding of the display-power and system-power interfaces to user32, kernel32, advapi32
// and powrprof.
#include <windows.h>
#include <powrprof.h>

#include "platform/system_power.h"

namespace talvex::platform {
namespace {

// One error slot per thread, shared by both classes in this file and separate from the slots in
// the other files.
thread_local std::uint32_t t_last_error = 0;

void capture_error() { t_last_error = ::GetLastError(); }

HWND hwnd(Handle handle) { return reinterpret_cast<HWND>(handle); }
HANDLE handle_of(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
// Reinterprets UTF-16 text as a wide string, relying on wchar_t being 16 bits on Windows.
const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A TOKEN_PRIVILEGES with room for exactly one entry, so AdjustTokenPrivileges can read and write
// it directly.
struct SinglePrivilege {  // TOKEN_PRIVILEGES with its one entry
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(sizeof(SinglePrivilege) == sizeof(TOKEN_PRIVILEGES));

class WindowsDisplayPowerApi : public DisplayPowerApi {
 public:
  // A null module name gives the handle of the running executable.
  Handle GetModuleHandleW() override {
    const HMODULE module = ::GetModuleHandleW(nullptr);
    capture_error();
    return reinterpret_cast<Handle>(module);
  }
  Handle CreateWindowExW(std::uint32_t ex_style, const std::u16string& class_name,
                         const std::u16string& window_name, std::uint32_t style, int x, int y,
                         int width, int height, Handle parent, Handle menu,
                         Handle instance) override {
    // An empty window name is passed as null, not as an empty string.
    const HWND window = ::CreateWindowExW(
        ex_style, wide(class_name), window_name.empty() ? nullptr : wide(window_name), style, x,
        y, width, height, hwnd(parent), reinterpret_cast<HMENU>(menu),
        reinterpret_cast<HINSTANCE>(instance), nullptr);
    capture_error();
    return reinterpret_cast<Handle>(window);
  }
  std::intptr_t DefWindowProcW(Handle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) override {
    const LRESULT result = ::DefWindowProcW(hwnd(window), message, wparam, lparam);
    capture_error();
    return result;
  }
  bool DestroyWindow(Handle window) override {
    const BOOL ok = ::DestroyWindow(hwnd(window));
    capture_error();
    return ok != FALSE;
  }
  // Returns the previous state, which is zero on failure.
  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override {
    const EXECUTION_STATE previous = ::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags));
    capture_error();
    return previous;
  }
  // Sets both the system error and the cached copy, so last_error reports the value just set.
  void SetLastError(std::uint32_t error) override {
    ::SetLastError(error);
    t_last_error = error;
  }
  std::uint32_t last_error() override { return t_last_error; }
};

class WindowsPowerApi : public PowerApi {
 public:
  // Returns a pseudo-handle; no error is captured.
  Handle GetCurrentProcess() override { return reinterpret_cast<Handle>(::GetCurrentProcess()); }
  bool OpenProcessToken(Handle process, std::uint32_t access, Handle* token) override {
    HANDLE opened = nullptr;
    const BOOL ok = ::OpenProcessToken(handle_of(process), access, &opened);
    capture_error();
    *token = reinterpret_cast<Handle>(opened);
    return ok != FALSE;
  }
  bool LookupPrivilegeValueW(const std::u16string& name, Luid* luid) override {
    LUID value{};
    const BOOL ok = ::LookupPrivilegeValueW(nullptr, wide(name), &value);
    capture_error();
    luid->LowPart = value.LowPart;
    luid->HighPart = value.HighPart;
    return ok != FALSE;
  }
  // Only the first entry of state is used, and count is passed through as the entry count. The
  // previous state is requested only when previous is given, with room for one entry.
  // previous_count stays 0 otherwise, because out starts zeroed.
  bool AdjustTokenPrivileges(Handle token, bool disable_all, const TokenPrivilege& state,
                             std::uint32_t count, TokenPrivilege* previous,
                             std::uint32_t* previous_count) override {
    SinglePrivilege in{};
    in.PrivilegeCount = count;
    in.Privileges[0].Luid.LowPart = state.luid.LowPart;
    in.Privileges[0].Luid.HighPart = state.luid.HighPart;
    in.Privileges[0].Attributes = state.attributes;
    SinglePrivilege out{};
    DWORD length = 0;
    const BOOL ok = ::AdjustTokenPrivileges(
        handle_of(token), disable_all ? TRUE : FALSE, reinterpret_cast<PTOKEN_PRIVILEGES>(&in),
        previous ? sizeof out : 0, previous ? reinterpret_cast<PTOKEN_PRIVILEGES>(&out) : nullptr,
        previous ? &length : nullptr);
    // AdjustTokenPrivileges can succeed without assigning every privilege and reports that only
    // through the last error, which is kept here for last_error.
    capture_error();
    if (previous) {
      previous->luid.LowPart = out.Privileges[0].Luid.LowPart;
      previous->luid.HighPart = out.Privileges[0].Luid.HighPart;
      previous->attributes = out.Privileges[0].Attributes;
    }
    if (previous_count) *previous_count = out.PrivilegeCount;
    return ok != FALSE;
  }
  bool SetSuspendState(bool hibernate, bool force, bool wakeup_events_disabled) override {
    const BOOLEAN ok = ::SetSuspendState(hibernate, force, wakeup_events_disabled);
    capture_error();
    return ok != FALSE;
  }
  // A null machine name targets the local computer.
  bool InitiateSystemShutdownExW(const std::u16string& message, std::uint32_t timeout,
                                 bool force_apps_closed, bool reboot_after_shutdown,
                                 std::uint32_t reason) override {
    std::u16string text = message;  // the call takes a writable buffer
    const BOOL ok = ::InitiateSystemShutdownExW(nullptr, reinterpret_cast<LPWSTR>(text.data()),
                                                timeout, force_apps_closed, reboot_after_shutdown,
                                                reason);
    capture_error();
    return ok != FALSE;
  }
  bool AbortSystemShutdownW() override {
    // The null machine name aborts a shutdown pending on the local computer.
    const BOOL ok = ::AbortSystemShutdownW(nullptr);
    capture_error();
    return ok != FALSE;
  }
  bool CloseHandle(Handle handle) override {
    const BOOL ok = ::CloseHandle(handle_of(handle));
    capture_error();
    return ok != FALSE;
  }
  void SetLastError(std::uint32_t error) override {
    ::SetLastError(error);
    t_last_error = error;
  }
  std::uint32_t last_error() override { return t_last_error; }
};

}  // namespace

std::shared_ptr<DisplayPowerApi> open_display_power_api() {
  return std::make_shared<WindowsDisplayPowerApi>();
}

std::shared_ptr<PowerApi> open_power_api() { return std::make_shared<WindowsPowerApi>(); }

}  // namespace talvex::platform
