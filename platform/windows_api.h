// The window, desktop, session and process calls of the window inventory, one method per
// Windows call.
//
// As in display.h: methods return what the Windows call returns and make no decisions; the
// calling thread's Windows last error is captured right after each call and read with
// last_error(). Buffers are the caller's, sized by the caller, exactly as Windows takes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/display.h"

namespace talvex::platform {

// The WNDENUMPROC: a top-level window handle; false stops the enumeration.
using WindowEnumProc = std::function<bool(Handle window)>;

inline constexpr std::uint32_t kDwmwaExtendedFrameBounds = 9;  // DWMWA_EXTENDED_FRAME_BOUNDS
inline constexpr std::uint32_t kDwmwaCloaked = 14;             // DWMWA_CLOAKED
inline constexpr std::uint32_t kDesktopReadObjects = 0x0001;   // DESKTOP_READOBJECTS
inline constexpr int kUoiName = 2;                             // UOI_NAME
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr Handle kWtsCurrentServerHandle = 0;           // WTS_CURRENT_SERVER_HANDLE
inline constexpr std::uint32_t kWtsCurrentSession = 0xFFFFFFFF;  // WTS_CURRENT_SESSION
inline constexpr std::uint32_t kWtsSessionInfoEx = 25;         // WTSSessionInfoEx

// The leading members of RTL_OSVERSIONINFOW that the inventory reads.
struct OsVersionInfo {
  std::uint32_t dwMajorVersion = 0;
  std::uint32_t dwMinorVersion = 0;
  std::uint32_t dwBuildNumber = 0;
};

// user32 (and kernel32's SetLastError): top-level windows and their properties.
class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // EnumWindows(proc, 0): false when it failed or the callback stopped it.
  virtual bool EnumWindows(const WindowEnumProc& proc) = 0;
  virtual bool IsWindowVisible(Handle window) = 0;
  virtual bool IsIconic(Handle window) = 0;
  virtual Handle GetForegroundWindow() = 0;
  // The rectangle in the calling thread's DPI awareness.
  virtual bool GetWindowRect(Handle window, Rect* rect) = 0;
  // Copies at most max_count - 1 UTF-16 code units and a terminator into `buffer`; answers
  // the number of code units copied.
  virtual int GetWindowTextW(Handle window, char16_t* buffer, int max_count) = 0;
  // The creating thread's id (0 on failure); the process id goes to *process_id.
  virtual std::uint32_t GetWindowThreadProcessId(Handle window, std::uint32_t* process_id) = 0;
  virtual void SetLastError(std::uint32_t error) = 0;
  virtual std::uint32_t last_error() = 0;
};

// dwmapi. Answers the HRESULT (0 is S_OK).
class Dwm {
 public:
  virtual ~Dwm() = default;
  virtual std::int32_t DwmGetWindowAttribute(Handle window, std::uint32_t attribute, void* value,
                                             std::uint32_t size) = 0;
};

// user32 desktops, kernel32's thread id, wtsapi32 and ntdll's version query.
class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  virtual Handle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) = 0;
  virtual bool CloseDesktop(Handle desktop) = 0;
  // The thread's desktop; not to be closed.
  virtual Handle GetThreadDesktop(std::uint32_t thread_id) = 0;
  virtual bool GetUserObjectInformationW(Handle object, int index, void* info,
                                         std::uint32_t length, std::uint32_t* length_needed) = 0;
  virtual std::uint32_t GetCurrentThreadId() = 0;
  // Whether wtsapi32 loaded and exports both WTSQuerySessionInformationW and WTSFreeMemory.
  virtual bool HasWtsApi() = 0;
  // On success *buffer is memory of wtsapi32 that WTSFreeMemory must release.
  virtual bool WTSQuerySessionInformationW(Handle server, std::uint32_t session_id,
                                           std::uint32_t info_class, void** buffer,
                                           std::uint32_t* bytes_returned) = 0;
  virtual void WTSFreeMemory(void* memory) = 0;
  // RtlGetVersion: the NTSTATUS (0 is success).
  virtual std::int32_t RtlGetVersion(OsVersionInfo* info) = 0;
  virtual std::uint32_t last_error() = 0;
};

// kernel32 process handles.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual Handle OpenProcess(std::uint32_t access, bool inherit, std::uint32_t process_id) = 0;
  // *size: the buffer's capacity in UTF-16 code units on entry, the code units written
  // (without the terminator) on success.
  virtual bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, char16_t* exe_name,
                                          std::uint32_t* size) = 0;
  virtual bool CloseHandle(Handle object) = 0;
  virtual std::uint32_t last_error() = 0;
};

struct WindowServices {
  std::shared_ptr<WindowManager> windows;
  std::shared_ptr<Dwm> dwm;
  std::shared_ptr<DesktopSession> desktop;
  std::shared_ptr<Processes> processes;
};

// The machine's window services: loads the libraries on Windows, the simulated PC elsewhere.
WindowServices open_window_services();

}  // namespace talvex::platform
