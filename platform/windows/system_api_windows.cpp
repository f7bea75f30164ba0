// Forwarding of the system interfaces to kernel32, advapi32 and user32.
#include <windows.h>

#include "platform/system_api.h"

namespace talvex::platform {
namespace {

// CursorInfo's declared size must match the native CURSORINFO for the cbSize handed through to
// agree.
static_assert(sizeof(CURSORINFO) == kCursorInfoSize);

// One error slot per thread, shared by the three classes in this file. capture_error runs straight
// after each call so nothing else can overwrite GetLastError first.
thread_local std::uint32_t t_last_error = 0;

void capture_error() { t_last_error = ::GetLastError(); }

using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

class WindowsSystemInfo : public SystemInfo {
 public:
  // size goes in as the buffer's capacity and comes back as whatever the call reports. On a
  // too-small buffer that is the size required, so the caller can retry with it.
  bool GetComputerNameExW(int name_type, char16_t* buffer, std::uint32_t* size) override {
    DWORD n = *size;
    const BOOL ok = ::GetComputerNameExW(static_cast<COMPUTER_NAME_FORMAT>(name_type),
                                         reinterpret_cast<LPWSTR>(buffer), &n);
    capture_error();
    *size = n;
    return ok != FALSE;
  }

  // Same in/out use of size as GetComputerNameExW above.
  bool GetUserNameW(char16_t* buffer, std::uint32_t* size) override {
    DWORD n = *size;
    const BOOL ok = ::GetUserNameW(reinterpret_cast<LPWSTR>(buffer), &n);
    capture_error();
    *size = n;
    return ok != FALSE;
  }

  // Records no error.
  std::uint64_t GetTickCount64() override { return ::GetTickCount64(); }

  std::uint32_t last_error() override { return t_last_error; }
};

// Registry calls return their status code directly and leave the thread's error slot untouched.
class WindowsRegistry : public Registry {
 public:
  // result receives the opened key even on failure, where it is null; a key that opens is closed
  // through RegCloseKey.
  std::int32_t RegOpenKeyExW(Handle key, const std::u16string& sub_key, std::uint32_t options,
                             std::uint32_t sam_desired, Handle* result) override {
    HKEY opened = nullptr;
    const LSTATUS status =
        ::RegOpenKeyExW(reinterpret_cast<HKEY>(key), reinterpret_cast<LPCWSTR>(sub_key.c_str()),
                        options, sam_desired, &opened);
    *result = reinterpret_cast<Handle>(opened);
    return status;
  }

  // type may be null. data_size goes in as the buffer size and comes back as the size reported, so
  // a first call can measure the value.
  std::int32_t RegQueryValueExW(Handle key, const std::u16string& value_name, std::uint32_t* type,
                                std::uint8_t* data, std::uint32_t* data_size) override {
    DWORD t = 0;
    DWORD n = *data_size;
    const LSTATUS status = ::RegQueryValueExW(reinterpret_cast<HKEY>(key),
                                              reinterpret_cast<LPCWSTR>(value_name.c_str()),
                                              nullptr, &t, data, &n);
    if (type != nullptr) *type = t;
    *data_size = n;
    return status;
  }

  std::int32_t RegCloseKey(Handle key) override { return ::RegCloseKey(reinterpret_cast<HKEY>(key)); }

  std::int32_t RegSetValueExW(Handle key, const std::u16string& value_name, std::uint32_t type,
                              const std::uint8_t* data, std::uint32_t data_size) override {
    return ::RegSetValueExW(reinterpret_cast<HKEY>(key), reinterpret_cast<LPCWSTR>(value_name.c_str()), 0,
                            type, data, data_size);
  }

  // disposition, when given, tells whether the key was newly created or an existing one was
  // opened.
  std::int32_t RegCreateKeyExW(Handle key, const std::u16string& sub_key, std::uint32_t options,
                               std::uint32_t sam_desired, Handle* result, std::uint32_t* disposition) override {
    HKEY created = nullptr;
    DWORD how = 0;
    const LSTATUS status =
        ::RegCreateKeyExW(reinterpret_cast<HKEY>(key), reinterpret_cast<LPCWSTR>(sub_key.c_str()), 0, nullptr,
                          options, sam_desired, nullptr, &created, &how);
    *result = reinterpret_cast<Handle>(created);
    if (disposition != nullptr) *disposition = how;
    return status;
  }
};

class WindowsCursor : public CursorApi {
 public:
  // SetThreadDpiAwarenessContext is looked up at run time because user32 may not export it;
  // set_dpi_ stays null when it is absent.
  explicit WindowsCursor(HMODULE user32) {
    set_dpi_ = reinterpret_cast<SetThreadDpiAwarenessContextFn>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
  }

  bool GetCursorInfo(CursorInfo* info) override {
    CURSORINFO native{};
    // The caller's cbSize is passed through unchanged.
    native.cbSize = info->cbSize;
    const BOOL ok = ::GetCursorInfo(&native);
    capture_error();
    info->flags = native.flags;
    info->hCursor = reinterpret_cast<Handle>(native.hCursor);
    info->ptScreenPos = Point{native.ptScreenPos.x, native.ptScreenPos.y};
    return ok != FALSE;
  }

  bool HasSetThreadDpiAwarenessContext() override { return set_dpi_ != nullptr; }

  // Calls set_dpi_ without checking it, so callers check HasSetThreadDpiAwarenessContext first.
  DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext context) override {
    const DPI_AWARENESS_CONTEXT previous =
        set_dpi_(reinterpret_cast<DPI_AWARENESS_CONTEXT>(context));
    capture_error();
    return reinterpret_cast<DpiAwarenessContext>(previous);
  }

  std::uint32_t last_error() override { return t_last_error; }

 private:
  SetThreadDpiAwarenessContextFn set_dpi_ = nullptr;
};

}  // namespace

SystemServices open_system_services() {
  SystemServices services;
  services.info = std::make_shared<WindowsSystemInfo>();
  services.registry = std::make_shared<WindowsRegistry>();
  // The module is never freed, which keeps the looked-up function pointer valid. If the load
  // fails, services.cursor stays empty.
  if (HMODULE user32 = ::LoadLibraryW(L"user32.dll"); user32 != nullptr) {
    services.cursor = std::make_shared<WindowsCursor>(user32);
  }
  return services;
}

}  // namespace talvex::platform
