// Forwarding of the Windows Settings pages' open action to shell32.
#include <windows.h>
#include <shellapi.h>

#include "platform/settings_shell.h"

namespace talvex::platform {
namespace {

// The char16_t strings below are reinterpreted as wide strings, which is only valid while both
// types have the same size.
static_assert(sizeof(char16_t) == sizeof(wchar_t));

class WindowsSettingsShell : public SettingsShell {
 public:
  // Only the mask, verb, file and show fields are copied in, and only hInstApp is copied back. The
  // error is captured right after the call, whatever its result.
  bool ShellExecuteExW(ShellExecuteInfo* info) override {
    SHELLEXECUTEINFOW native{};
    native.cbSize = sizeof native;
    native.fMask = info->fMask;
    native.lpVerb = reinterpret_cast<LPCWSTR>(info->lpVerb.c_str());
    native.lpFile = reinterpret_cast<LPCWSTR>(info->lpFile.c_str());
    native.nShow = info->nShow;
    const BOOL ok = ::ShellExecuteExW(&native);
    error_ = ::GetLastError();
    info->hInstApp = reinterpret_cast<std::intptr_t>(native.hInstApp);
    return ok != FALSE;
  }
  std::uint32_t last_error() override { return error_; }

 private:
  // Thread-local and static, so each thread reads the error of its own last call across all
  // instances.
  thread_local static std::uint32_t error_;
};

thread_local std::uint32_t WindowsSettingsShell::error_ = 0;

}  // namespace

std::shared_ptr<SettingsShell> open_settings_shell() { return std::make_shared<WindowsSettingsShell>(); }

}  // namespace talvex::platform
