// The virtual display feature's shell and kernel32 calls forwarded to Windows, one call per
// method.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <memory>

#include "platform/driver_shell.h"

namespace talvex::platform {

namespace {

// Empty strings become null so that Windows applies its defaults, for example the default verb,
// instead of receiving an empty string.
const wchar_t* wide_or_null(const std::u16string& text) {
  return text.empty() ? nullptr : reinterpret_cast<const wchar_t*>(text.c_str());
}

class WindowsDriverShell : public DriverShell {
 public:
  bool ShellExecuteExW(DriverShellExecuteInfo* info) override {
    // cbSize is set here, not by the caller. The native pointers borrow the caller's strings,
    // which stay alive through this synchronous call.
    SHELLEXECUTEINFOW native{};
    native.cbSize = sizeof native;
    native.fMask = info->fMask;
    native.lpVerb = wide_or_null(info->lpVerb);
    native.lpFile = wide_or_null(info->lpFile);
    native.lpParameters = wide_or_null(info->lpParameters);
    native.lpDirectory = wide_or_null(info->lpDirectory);
    native.nShow = info->nShow;
    const BOOL ok = ::ShellExecuteExW(&native);
    last_error_ = ::GetLastError();
    info->hInstApp = reinterpret_cast<std::intptr_t>(native.hInstApp);
    // A process handle is returned only when the mask asks for one. The caller then owns it and
    // must release it with CloseHandle.
    info->hProcess = reinterpret_cast<Handle>(native.hProcess);
    return ok != FALSE;
  }

  std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) override {
    const DWORD result = ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle), milliseconds);
    last_error_ = ::GetLastError();
    return result;
  }

  bool CloseHandle(Handle handle) override {
    const BOOL ok = ::CloseHandle(reinterpret_cast<HANDLE>(handle));
    last_error_ = ::GetLastError();
    return ok != FALSE;
  }

  std::int32_t SHGetKnownFolderPath(const KnownFolderId& id, std::uint32_t flags, Handle token,
                                    char16_t** path) override {
    // The GUID is rebuilt field by field, with the 8-byte tail copied whole.
    GUID guid{};
    guid.Data1 = id.Data1;
    guid.Data2 = id.Data2;
    guid.Data3 = id.Data3;
    std::memcpy(guid.Data4, id.Data4, sizeof guid.Data4);
    PWSTR text = nullptr;
    const HRESULT result =
        ::SHGetKnownFolderPath(guid, flags, reinterpret_cast<HANDLE>(token), &text);
    *path = reinterpret_cast<char16_t*>(text);
    return result;
  }

  void CoTaskMemFree(void* memory) override { ::CoTaskMemFree(memory); }

  std::uint32_t GetWindowsDirectoryW(char16_t* buffer, std::uint32_t size) override {
    // Returns the number of characters copied, the size required when the buffer is too small, or
    // 0 on failure.
    const UINT result = ::GetWindowsDirectoryW(reinterpret_cast<wchar_t*>(buffer), size);
    last_error_ = ::GetLastError();
    return result;
  }

  bool IsUserAnAdmin() override { return ::IsUserAnAdmin() != FALSE; }

  std::uint32_t last_error() override { return last_error_; }

 private:
  // One job thread uses a shell at a time; the error belongs to its last call.
  DWORD last_error_ = 0;
};

}  // namespace

std::shared_ptr<DriverShell> open_driver_shell() { return std::make_shared<WindowsDriverShell>(); }

}  // namespace talvex::platform
