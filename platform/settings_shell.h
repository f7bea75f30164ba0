// The shell's default open action for the Windows Settings pages: ShellExecuteExW.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/launcher_shell.h"

namespace talvex::platform {

class SettingsShell {
 public:
  virtual ~SettingsShell() = default;
  virtual bool ShellExecuteExW(ShellExecuteInfo* info) = 0;
  virtual std::uint32_t last_error() = 0;
};

// shell32 of this machine (the simulated PC off Windows, which journals the request).
std::shared_ptr<SettingsShell> open_settings_shell();

}  // namespace talvex::platform
