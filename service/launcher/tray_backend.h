// The icon's back end over the Windows calls of platform/tray_api.h.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/tray_api.h"
#include "service/launcher/tray_icon.h"

namespace talvex::launcher {

inline constexpr std::uint32_t kTrackPopupFlags = 386;  // TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON

class WindowsTrayBackend : public TrayBackend {
 public:
  // `icon_file`: talvex.ico of the program's page folder. Null api: the machine's. Throws
  // "Windows notification area is required" when the module handle cannot be obtained.
  WindowsTrayBackend(std::filesystem::path icon_file, std::shared_ptr<platform::TrayApi> api = nullptr);
  ~WindowsTrayBackend() override;

  std::uint32_t taskbar_message() override;
  platform::Handle create_hidden_window(TrayWindowProc procedure) override;
  platform::Handle icon() override;
  bool retry_timer(platform::Handle window, std::uint32_t milliseconds) override;
  void cancel_retry(platform::Handle window) override;
  bool chat_timer(platform::Handle window, bool on) override;
  Json subscribe_display(platform::Handle window) override;
  void unsubscribe_display() override;
  std::optional<std::string> display_notification(std::intptr_t data) override;
  bool notify(std::uint32_t operation, const NotifyIconData& data) override;
  std::intptr_t default_proc(platform::Handle window, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override;
  std::uint32_t popup_menu(platform::Handle window, const std::vector<TrayMenuItem>& items) override;
  void message_loop() override;
  void destroy_window(platform::Handle window) override;
  void quit() override;
  void release() override;

 private:
  [[noreturn]] void fail(const std::string& what);

  std::filesystem::path icon_file_;
  std::shared_ptr<platform::TrayApi> api_;
  platform::Handle instance_ = 0;
  std::u16string class_name_;
  bool class_registered_ = false;
  platform::Handle loaded_icon_ = 0;
  // Registrations of the session and console display settings, in that order.
  platform::Handle registrations_[2] = {0, 0};
};

}  // namespace talvex::launcher
