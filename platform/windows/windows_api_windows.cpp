// Forwarding of the window, desktop, session and process interfaces to user32, kernel32,
// dwmapi, wtsapi32 and ntdll. dwmapi and wtsapi32 are loaded when the services are opened;
// the session calls stay unavailable when wtsapi32 or one of its functions is missing.
#include <windows.h>
#include <dwmapi.h>
#include <wtsapi32.h>

#include "platform/windows/library.h"
#include "platform/windows_api.h"

namespace talvex::platform {
namespace {

// GetWindowRect copies RECT into Rect member by member; this assert keeps Rect the same size as
// RECT's four LONG coordinates.
static_assert(sizeof(RECT) == sizeof(Rect));
// The wide Windows calls receive char16_t buffers through reinterpret_cast, which relies on
// wchar_t being 16 bits wide, as it is on Windows.
static_assert(sizeof(char16_t) == sizeof(wchar_t));

// Per-thread copy of the last Windows error; every service's last_error() reads it, so it reflects
// the latest captured call on the calling thread, whichever service made that call.
thread_local std::uint32_t t_last_error = 0;

// Must run right after each Windows call, before anything else on the thread can overwrite
// GetLastError.
void capture_error() { t_last_error = ::GetLastError(); }

HWND hwnd(Handle window) { return reinterpret_cast<HWND>(window); }

struct EnumContext {
  const WindowEnumProc* proc;
};

// A C callback cannot capture state, so LPARAM carries the EnumContext address; returning FALSE
// when proc answers false stops the enumeration.
BOOL CALLBACK window_enum_proc(HWND window, LPARAM data) {
  auto* context = reinterpret_cast<EnumContext*>(data);
  return (*context->proc)(reinterpret_cast<Handle>(window)) ? TRUE : FALSE;
}

class WindowsWindowManager : public WindowManager {
 public:
  bool EnumWindows(const WindowEnumProc& proc) override {
    // context can live on this stack frame because ::EnumWindows calls back synchronously and
    // returns only once the enumeration ends.
    EnumContext context{&proc};
    const BOOL ok = ::EnumWindows(window_enum_proc, reinterpret_cast<LPARAM>(&context));
    capture_error();
    return ok != FALSE;
  }
  bool IsWindowVisible(Handle window) override {
    const BOOL ok = ::IsWindowVisible(hwnd(window));
    capture_error();
    return ok != FALSE;
  }
  bool IsIconic(Handle window) override {
    const BOOL ok = ::IsIconic(hwnd(window));
    capture_error();
    return ok != FALSE;
  }
  Handle GetForegroundWindow() override {
    HWND window = ::GetForegroundWindow();
    capture_error();
    return reinterpret_cast<Handle>(window);
  }
  bool GetWindowRect(Handle window, Rect* rect) override {
    RECT native{};
    const BOOL ok = ::GetWindowRect(hwnd(window), &native);
    capture_error();
    // *rect is written only when the call succeeds; on failure the caller's rectangle keeps its
    // old value.
    if (ok) *rect = {native.left, native.top, native.right, native.bottom};
    return ok != FALSE;
  }
  int GetWindowTextW(Handle window, char16_t* buffer, int max_count) override {
    const int n = ::GetWindowTextW(hwnd(window), reinterpret_cast<wchar_t*>(buffer), max_count);
    capture_error();
    return n;
  }
  std::uint32_t GetWindowThreadProcessId(Handle window, std::uint32_t* process_id) override {
    DWORD pid = 0;
    // pid starts at 0 and is copied out unconditionally, so *process_id is written on every call;
    // process_id must not be null.
    const DWORD thread = ::GetWindowThreadProcessId(hwnd(window), &pid);
    capture_error();
    *process_id = pid;
    return thread;
  }
  // Sets both the native error and the cached copy, so last_error() answers error without another
  // Windows call.
  void SetLastError(std::uint32_t error) override {
    ::SetLastError(error);
    t_last_error = error;
  }
  std::uint32_t last_error() override { return t_last_error; }
};

using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);

class WindowsDwm : public Dwm {
 public:
  // get_attribute_ is resolved from dwmapi_, which works only because dwmapi_ is declared first
  // and members are initialized in declaration order.
  WindowsDwm() : get_attribute_(dwmapi_.function<DwmGetWindowAttributeFn>("DwmGetWindowAttribute")) {}
  std::int32_t DwmGetWindowAttribute(Handle window, std::uint32_t attribute, void* value,
                                     std::uint32_t size) override {
    // With the export missing, the call answers HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) without
    // reaching dwmapi and leaves t_last_error unchanged.
    if (get_attribute_ == nullptr) return static_cast<std::int32_t>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    const HRESULT hr = get_attribute_(hwnd(window), attribute, value, size);
    capture_error();
    return static_cast<std::int32_t>(hr);
  }

 private:
  Library dwmapi_{L"dwmapi.dll"};
  DwmGetWindowAttributeFn get_attribute_;
};

using WtsQueryFn = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
using WtsFreeFn = void(WINAPI*)(PVOID);
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

class WindowsDesktopSession : public DesktopSession {
 public:
  // query_ and free_ come from wtsapi32_, which is declared above them and so is already
  // constructed; either pointer may be null.
  WindowsDesktopSession()
      : query_(wtsapi32_.function<WtsQueryFn>("WTSQuerySessionInformationW")),
        free_(wtsapi32_.function<WtsFreeFn>("WTSFreeMemory")) {
    // GetModuleHandleW only looks up the already-loaded ntdll and takes no reference, so nothing
    // is released later; get_version_ stays null if either lookup fails.
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll"); ntdll != nullptr) {
      get_version_ = reinterpret_cast<RtlGetVersionFn>(
          reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    }
  }
  Handle OpenInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override {
    HDESK desktop = ::OpenInputDesktop(flags, inherit ? TRUE : FALSE, access);
    capture_error();
    return reinterpret_cast<Handle>(desktop);
  }
  bool CloseDesktop(Handle desktop) override {
    const BOOL ok = ::CloseDesktop(reinterpret_cast<HDESK>(desktop));
    capture_error();
    return ok != FALSE;
  }
  Handle GetThreadDesktop(std::uint32_t thread_id) override {
    HDESK desktop = ::GetThreadDesktop(thread_id);
    capture_error();
    return reinterpret_cast<Handle>(desktop);
  }
  bool GetUserObjectInformationW(Handle object, int index, void* info, std::uint32_t length,
                                 std::uint32_t* length_needed) override {
    DWORD needed = 0;
    const BOOL ok = ::GetUserObjectInformationW(reinterpret_cast<HANDLE>(object), index, info,
                                                length, &needed);
    capture_error();
    // Unlike the other out-pointers, length_needed may be null; otherwise it receives the size
    // Windows reported, even when the call fails because info is too small.
    if (length_needed != nullptr) *length_needed = needed;
    return ok != FALSE;
  }
  std::uint32_t GetCurrentThreadId() override { return ::GetCurrentThreadId(); }
  // Both functions are required because a buffer returned by query_ can only be released through
  // free_.
  bool HasWtsApi() override { return query_ != nullptr && free_ != nullptr; }
  bool WTSQuerySessionInformationW(Handle server, std::uint32_t session_id,
                                   std::uint32_t info_class, void** buffer,
                                   std::uint32_t* bytes_returned) override {
    // Without wtsapi32, the method returns false before touching *buffer, *bytes_returned or
    // t_last_error.
    if (!HasWtsApi()) return false;
    LPWSTR out = nullptr;
    DWORD bytes = 0;
    const BOOL ok = query_(reinterpret_cast<HANDLE>(server), session_id,
                           static_cast<WTS_INFO_CLASS>(info_class), &out, &bytes);
    capture_error();
    *buffer = out;
    *bytes_returned = bytes;
    return ok != FALSE;
  }
  void WTSFreeMemory(void* memory) override {
    // No-op when free_ is missing; the query is refused in that case, so no wtsapi32 buffer can
    // exist to free.
    if (free_ != nullptr) free_(memory);
  }
  std::int32_t RtlGetVersion(OsVersionInfo* info) override {
    // Answers without calling ntdll and without updating t_last_error.
    if (get_version_ == nullptr) return static_cast<std::int32_t>(0xC0000002L);  // STATUS_NOT_IMPLEMENTED
    OSVERSIONINFOW native{};
    // The size field must be set before RtlGetVersion fills the structure.
    native.dwOSVersionInfoSize = sizeof(native);
    const LONG status = get_version_(&native);
    // info is written only on status 0; the NTSTATUS is returned as is, and no last error is
    // captured.
    if (status == 0) {
      info->dwMajorVersion = native.dwMajorVersion;
      info->dwMinorVersion = native.dwMinorVersion;
      info->dwBuildNumber = native.dwBuildNumber;
    }
    return static_cast<std::int32_t>(status);
  }
  std::uint32_t last_error() override { return t_last_error; }

 private:
  Library wtsapi32_{L"wtsapi32.dll"};
  WtsQueryFn query_;
  WtsFreeFn free_;
  RtlGetVersionFn get_version_ = nullptr;
};

class WindowsProcesses : public Processes {
 public:
  Handle OpenProcess(std::uint32_t access, bool inherit, std::uint32_t process_id) override {
    HANDLE process = ::OpenProcess(access, inherit ? TRUE : FALSE, process_id);
    capture_error();
    return reinterpret_cast<Handle>(process);
  }
  bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, char16_t* exe_name,
                                  std::uint32_t* size) override {
    // *size is the capacity going in and the written length coming out; size must not be null.
    DWORD n = *size;
    const BOOL ok = ::QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(process), flags,
                                                 reinterpret_cast<wchar_t*>(exe_name), &n);
    capture_error();
    *size = n;
    return ok != FALSE;
  }
  bool CloseHandle(Handle object) override {
    const BOOL ok = ::CloseHandle(reinterpret_cast<HANDLE>(object));
    capture_error();
    return ok != FALSE;
  }
  std::uint32_t last_error() override { return t_last_error; }
};

}  // namespace

// Each call constructs new instances, including new Library objects for dwmapi and wtsapi32; the
// braced order matches WindowServices' fields windows, dwm, desktop, processes.
WindowServices open_window_services() {
  return {std::make_shared<WindowsWindowManager>(), std::make_shared<WindowsDwm>(),
          std::make_shared<WindowsDesktopSession>(), std::make_shared<WindowsProcesses>()};
}

}  // namespace talvex::platform
