// The Windows user-interface and shell calls of the launcher, one method per call: process
// DPI awareness, the hidden owner window and modal message box, and ShellExecuteExW for the
// default browser. Methods return what the call returns and decide nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvex::platform {

using WindowHandle = std::uintptr_t;  // HWND, 0 is null
using DpiContext = std::intptr_t;     // DPI_AWARENESS_CONTEXT pseudo-handle

inline constexpr DpiContext kDpiPerMonitorAwareV2 = -4;

inline constexpr std::uint32_t kMbOk = 0x00000000;
inline constexpr std::uint32_t kMbIconError = 0x00000010;
inline constexpr std::uint32_t kMbIconInformation = 0x00000040;
inline constexpr std::uint32_t kMbSetForeground = 0x00010000;
inline constexpr std::uint32_t kMbTopMost = 0x00040000;

inline constexpr int kSwShowNormal = 1;
inline constexpr std::uint32_t kSeeMaskNoAsync = 0x00000100;
inline constexpr std::uint32_t kSeeMaskFlagNoUi = 0x00000400;

// The members of SHELLEXECUTEINFOW the launcher uses.
struct ShellExecuteInfo {
  std::uint32_t fMask = 0;
  std::u16string lpVerb;
  std::u16string lpFile;
  int nShow = kSwShowNormal;
  std::intptr_t hInstApp = 0;  // out: above 32 when the request succeeded
};

class LauncherShell {
 public:
  virtual ~LauncherShell() = default;
  // Whether user32 exports SetProcessDpiAwarenessContext.
  virtual bool HasSetProcessDpiAwarenessContext() = 0;
  virtual bool SetProcessDpiAwarenessContext(DpiContext context) = 0;
  // CreateWindowExW(0, "STATIC", title, 0 (never shown), 0, 0, 0, 0, no parent, no menu).
  virtual WindowHandle CreateWindowExW(const std::u16string& window_name) = 0;
  virtual bool DestroyWindow(WindowHandle window) = 0;
  // The button pressed (IDOK is 1), or 0 when the box could not be shown.
  virtual int MessageBoxW(WindowHandle owner, const std::u16string& text,
                          const std::u16string& caption, std::uint32_t type) = 0;
  virtual bool ShellExecuteExW(ShellExecuteInfo* info) = 0;
  virtual std::uint32_t last_error() = 0;
  // Whether user32 exports MessageBoxW (nothing is shown).
  virtual bool HasMessageBoxW() = 0;
};

// Linux stand-ins: a message box is its title and text on standard error; the default browser
// is asked through xdg-open, started with fork and exec (no shell) and its output discarded,
// since the address carries the operator token.
class LinuxLauncherShell : public LauncherShell {
 public:
  bool HasSetProcessDpiAwarenessContext() override { return false; }
  bool SetProcessDpiAwarenessContext(DpiContext) override { return false; }
  WindowHandle CreateWindowExW(const std::u16string& window_name) override;
  bool DestroyWindow(WindowHandle window) override;
  int MessageBoxW(WindowHandle owner, const std::u16string& text, const std::u16string& caption,
                  std::uint32_t type) override;
  bool ShellExecuteExW(ShellExecuteInfo* info) override;
  std::uint32_t last_error() override { return last_error_; }
  // The standard-error form is built in.
  bool HasMessageBoxW() override { return true; }

 private:
  std::uint32_t last_error_ = 0;
  WindowHandle next_window_ = 1;
};

// The machine's launcher shell.
std::shared_ptr<LauncherShell> open_launcher_shell();

}  // namespace talvex::platform
