// The launcher's user-interface and shell calls forwarded to Windows, one call per method.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/launcher_shell.h"

namespace talvex::platform {

namespace {

// std::u16string and wchar_t both use 16-bit units on Windows, so the buffer is reinterpreted in
// place. The pointer stays valid only while text lives unchanged.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

using SetProcessDpiAwarenessContextFn = BOOL(WINAPI*)(HANDLE);

// GetModuleHandleW neither loads the library nor adds a reference. The result is null when user32
// is not already loaded or lacks the export, and it is looked up afresh on each call.
SetProcessDpiAwarenessContextFn dpi_function() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<SetProcessDpiAwarenessContextFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
}

class WindowsLauncherShell : public LauncherShell {
 public:
  // Uses the same lookup as dpi_function: user32 must already be loaded and must export
  // MessageBoxW.
  bool HasMessageBoxW() override {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return false;
    return GetProcAddress(user32, "MessageBoxW") != nullptr;
  }

  bool HasSetProcessDpiAwarenessContext() override { return dpi_function() != nullptr; }

  // Returns false both when the function is missing and when Windows rejects the context.
  bool SetProcessDpiAwarenessContext(DpiContext context) override {
    const auto function = dpi_function();
    if (function == nullptr) return false;
    return function(reinterpret_cast<HANDLE>(context)) != FALSE;
  }

  // Creates a zero-sized window of the built-in STATIC class with no visible style, tied to this
  // executable's module. The caller must later pass it to DestroyWindow.
  WindowHandle CreateWindowExW(const std::u16string& window_name) override {
    HWND window = ::CreateWindowExW(0, L"STATIC", wide(window_name), 0, 0, 0, 0, 0, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    return reinterpret_cast<WindowHandle>(window);
  }

  bool DestroyWindow(WindowHandle window) override {
    return ::DestroyWindow(reinterpret_cast<HWND>(window)) != FALSE;
  }

  int MessageBoxW(WindowHandle owner, const std::u16string& text, const std::u16string& caption,
                  std::uint32_t type) override {
    return ::MessageBoxW(reinterpret_cast<HWND>(owner), wide(text), wide(caption), type);
  }

  // Only fMask, verb, file and nShow are passed, and all other native fields stay zero. hInstApp
  // is copied back whatever the outcome.
  bool ShellExecuteExW(ShellExecuteInfo* info) override {
    SHELLEXECUTEINFOW native{};
    native.cbSize = sizeof native;
    native.fMask = info->fMask;
    native.lpVerb = wide(info->lpVerb);
    native.lpFile = wide(info->lpFile);
    native.nShow = info->nShow;
    const BOOL ok = ::ShellExecuteExW(&native);
    info->hInstApp = reinterpret_cast<std::intptr_t>(native.hInstApp);
    return ok != FALSE;
  }

  // Reads the thread's error directly, so it must be called before any other Windows call on the
  // same thread.
  std::uint32_t last_error() override { return GetLastError(); }
};

}  // namespace

std::shared_ptr<LauncherShell> open_launcher_shell() { return std::make_shared<WindowsLauncherShell>(); }

}  // namespace talvex::platform
