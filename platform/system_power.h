// The display-power and system-power calls of the screen-on controller and the shutdown
// requests, one method per Windows call.
//
// As in display.h: methods return what the Windows call returns and make no decisions; the
// calling thread's last error is captured right after each call and read with last_error().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/display.h"
#include "platform/display_config.h"  // Luid

namespace talvex::platform {

inline constexpr std::uint32_t kWsPopup = 0x80000000;        // WS_POPUP
inline constexpr std::uint32_t kWmSysCommand = 0x0112;       // WM_SYSCOMMAND
inline constexpr std::uintptr_t kScMonitorPower = 0xF170;    // SC_MONITORPOWER
inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x0020;  // TOKEN_ADJUST_PRIVILEGES
inline constexpr std::uint32_t kTokenQuery = 0x0008;             // TOKEN_QUERY
inline constexpr std::uint32_t kSePrivilegeEnabled = 0x00000002;  // SE_PRIVILEGE_ENABLED
inline constexpr std::uint32_t kErrorNotAllAssigned = 1300;      // ERROR_NOT_ALL_ASSIGNED
inline constexpr std::uint32_t kErrorShutdownInProgress = 1115;  // ERROR_SHUTDOWN_IN_PROGRESS
inline constexpr std::uint32_t kErrorNoShutdownInProgress = 1116;  // ERROR_NO_SHUTDOWN_IN_PROGRESS

// user32 and kernel32: the private window that carries the display-on command, and the
// execution state.
class DisplayPowerApi {
 public:
  virtual ~DisplayPowerApi() = default;
  // GetModuleHandleW(NULL): the process's module instance, 0 on failure.
  virtual Handle GetModuleHandleW() = 0;
  // CreateWindowExW(ex_style, class_name, window_name (empty: NULL), style, x, y, w, h,
  // parent, menu, instance, NULL): 0 on failure.
  virtual Handle CreateWindowExW(std::uint32_t ex_style, const std::u16string& class_name,
                                 const std::u16string& window_name, std::uint32_t style, int x,
                                 int y, int width, int height, Handle parent, Handle menu,
                                 Handle instance) = 0;
  virtual std::intptr_t DefWindowProcW(Handle window, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam) = 0;
  virtual bool DestroyWindow(Handle window) = 0;
  // The previous state, 0 on failure.
  virtual std::uint32_t SetThreadExecutionState(std::uint32_t flags) = 0;
  virtual void SetLastError(std::uint32_t error) = 0;
  virtual std::uint32_t last_error() = 0;
};

// One privilege with its attributes, the TOKEN_PRIVILEGES of a single entry.
struct TokenPrivilege {
  Luid luid;
  std::uint32_t attributes = 0;
};

// advapi32, powrprof and kernel32: the process token's privileges, sleep and the system
// shutdown requests.
class PowerApi {
 public:
  virtual ~PowerApi() = default;
  // The pseudo-handle of the process (never to be closed).
  virtual Handle GetCurrentProcess() = 0;
  virtual bool OpenProcessToken(Handle process, std::uint32_t access, Handle* token) = 0;
  // LookupPrivilegeValueW(NULL, name, luid).
  virtual bool LookupPrivilegeValueW(const std::u16string& name, Luid* luid) = 0;
  // AdjustTokenPrivileges(token, disable_all, new_state, sizeof previous, previous, NULL) with
  // TOKEN_PRIVILEGES of at most one entry: `count` entries of `state` in; the previous state's
  // entries out (`previous_count` 0 when nothing changed). `previous` may be null.
  virtual bool AdjustTokenPrivileges(Handle token, bool disable_all, const TokenPrivilege& state,
                                     std::uint32_t count, TokenPrivilege* previous,
                                     std::uint32_t* previous_count) = 0;
  virtual bool SetSuspendState(bool hibernate, bool force, bool wakeup_events_disabled) = 0;
  // InitiateSystemShutdownExW(NULL, message, timeout, force, reboot, reason).
  virtual bool InitiateSystemShutdownExW(const std::u16string& message, std::uint32_t timeout,
                                         bool force_apps_closed, bool reboot_after_shutdown,
                                         std::uint32_t reason) = 0;
  // AbortSystemShutdownW(NULL).
  virtual bool AbortSystemShutdownW() = 0;
  virtual bool CloseHandle(Handle handle) = 0;
  virtual void SetLastError(std::uint32_t error) = 0;
  virtual std::uint32_t last_error() = 0;
};

// The machine's calls (the simulated PC off Windows); null when a library cannot be loaded.
std::shared_ptr<DisplayPowerApi> open_display_power_api();
std::shared_ptr<PowerApi> open_power_api();

}  // namespace talvex::platform
