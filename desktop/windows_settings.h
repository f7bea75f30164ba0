// The fixed Windows Settings pages: "power" and "signin", handed to the shell's default open
// action; nothing else can be opened and nothing is read or changed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors.h"
#include "platform/settings_shell.h"
#include "service/components/components.h"

namespace talvex::desktop {

class WindowsSettingsError : public CodedError {
 public:
  WindowsSettingsError(std::string code, std::string message, int status)
      : CodedError(std::move(code), std::move(message), status) {}
};

const std::map<std::string, std::string>& windows_settings_pages();

class WindowsSettings : public WindowsSettingsComponent {
 public:
  // Without a shell the machine's is opened on first use.
  explicit WindowsSettings(std::shared_ptr<platform::SettingsShell> shell = nullptr);
  Json open_page(const Json& data) override;

 private:
  std::mutex mutex_;
  bool loaded_ = false;
  std::shared_ptr<platform::SettingsShell> shell_;
};

}  // namespace talvex::desktop
