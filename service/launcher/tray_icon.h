// The notification icon: a hidden window on the main thread with its message loop, the icon in
// the notification area (kept registered across Explorer restarts and late starts), its menu,
// the chat balloon, and the relay of the display-state power notifications to the holders.
//
// Every Windows call sits in the back end; constructing a TrayIcon creates and loads nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop/display_power.h"
#include "platform/tray_api.h"

namespace talvex::launcher {

inline constexpr std::uint32_t TRAY_MESSAGE = 32769;  // WM_APP + 1
inline constexpr std::uintptr_t RETRY_TIMER = 100;
inline constexpr std::uintptr_t CHAT_TIMER = 101;
inline constexpr std::uint32_t ICON_ID = 1;
inline constexpr std::uint32_t MENU_OPEN = 1001;
inline constexpr std::uint32_t MENU_EXIT = 1002;
inline constexpr std::uint32_t MENU_STOP_INPUT = 1003;
inline constexpr std::uint32_t NOTIFYICON_VERSION_4 = 4;

inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmContextMenu = 0x007B;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr std::uintptr_t kPbtPowerSettingChange = 0x8013;
inline constexpr std::uint32_t kNinSelect = 0x0400;     // WM_USER
inline constexpr std::uint32_t kNinKeySelect = 0x0401;  // NIN_SELECT | NINF_KEY

inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimModify = 1;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNimSetFocus = 3;
inline constexpr std::uint32_t kNimSetVersion = 4;
inline constexpr std::uint32_t kIconFlags = 135;     // NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP
inline constexpr std::uint32_t kBalloonFlags = 16;   // NIF_INFO
inline constexpr std::uint32_t kBalloonIconFlags = 145;  // NIIF_INFO | NIIF_NOSOUND | NIIF_RESPECT_QUIET_TIME

inline constexpr const char* kBalloonTitle = "Talvex · 새 메시지";
inline constexpr const char* kBalloonText = "나에게 온 새 메시지가 있습니다. 프로그램의 채팅에서 확인하세요.";

using NotifyIconData = platform::NotifyIconData;

struct TrayMenuItem {
  std::string text;  // empty for the separator
  std::uint32_t id = 0;
  bool grayed = false;
  bool separator = false;
};

using TrayWindowProc = platform::WindowProcedure;

// Everything the icon asks of Windows. Failures the icon must see are exceptions.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual std::uint32_t taskbar_message() = 0;
  virtual platform::Handle create_hidden_window(TrayWindowProc procedure) = 0;
  virtual platform::Handle icon() = 0;
  virtual bool retry_timer(platform::Handle window, std::uint32_t milliseconds) = 0;
  virtual void cancel_retry(platform::Handle window) = 0;
  virtual bool chat_timer(platform::Handle window, bool on) = 0;
  // {"session": bool, "console": bool}.
  virtual Json subscribe_display(platform::Handle window) = 0;
  virtual void unsubscribe_display() = 0;
  // The 24-byte payload of a display-state notification at `data`, or nothing.
  virtual std::optional<std::string> display_notification(std::intptr_t data) = 0;
  virtual bool notify(std::uint32_t operation, const NotifyIconData& data) = 0;
  virtual std::intptr_t default_proc(platform::Handle window, std::uint32_t message,
                                     std::uintptr_t wparam, std::intptr_t lparam) = 0;
  // The chosen command id, 0 when none.
  virtual std::uint32_t popup_menu(platform::Handle window, const std::vector<TrayMenuItem>& items) = 0;
  virtual void message_loop() = 0;
  // Sends WM_DESTROY to the window procedure before it returns.
  virtual void destroy_window(platform::Handle window) = 0;
  virtual void quit() = 0;
  virtual void release() = 0;
};

struct TrayCallbacks {
  std::function<void()> on_open;
  std::function<void()> on_exit;
  std::function<void(const Json&)> on_status;
  std::function<void()> on_stop_input;
  std::function<Json()> chat_status;
};

class TrayIcon {
 public:
  // std::invalid_argument "Invalid local port" or "Tray callbacks must be callable". A null
  // back end is built by `make_backend` on run; null holders are the process-wide ones.
  TrayIcon(std::int64_t port, TrayCallbacks callbacks, std::shared_ptr<TrayBackend> backend = nullptr,
           std::function<std::shared_ptr<TrayBackend>()> make_backend = nullptr,
           desktop::DisplayStateHolder* session = nullptr, desktop::DisplayStateHolder* console = nullptr);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Once; returns when the loop ended, after close, release and on_exit; a stored callback
  // failure or a failure of the set-up is raised after that clean-up.
  void run(const std::function<void()>& on_ready = nullptr);
  // Once; on the message-loop thread.
  void close();
  Json snapshot() const { return status_; }
  std::string tooltip() const;

  // The window procedure the back end's window calls.
  std::intptr_t window_proc(platform::Handle window, std::uint32_t message, std::uintptr_t wparam,
                            std::intptr_t lparam);

 private:
  std::intptr_t dispatch(platform::Handle window, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam);
  void publish(Json record);
  Json unregistered_record() const;
  void try_add_icon();
  void remove_icon();
  void chat_notification();
  void menu();
  void subscribe();
  std::vector<desktop::DisplayStateHolder*> holders() const { return {session_, console_}; }

  std::int64_t port_;
  TrayCallbacks callbacks_;
  std::shared_ptr<TrayBackend> backend_;
  std::function<std::shared_ptr<TrayBackend>()> make_backend_;
  desktop::DisplayStateHolder* session_;
  desktop::DisplayStateHolder* console_;
  platform::Handle window_ = 0;
  NotifyIconData data_;
  std::optional<std::uint32_t> taskbar_message_;
  bool icon_added_ = false;
  bool started_ = false;
  bool closing_ = false;
  bool exit_called_ = false;
  std::exception_ptr failure_;
  std::int64_t registration_failures_ = 0;
  std::optional<std::int64_t> latest_incoming_id_;
  Json status_;
};

}  // namespace talvex::launcher
