// The simulated notification area and the tray window's message queue.
//
// The queue belongs to the object (Windows keeps one per thread; the icon uses one thread).
// GetMessageW blocks until a posted message, a due timer (real time), SIGINT or SIGTERM (a
// posted WM_CLOSE; they must be blocked in every thread, as the launcher does) or a message
// injected through the machine's "tray" section, which it looks at every 50 ms:
//   tray.inbox        messages for the tray window, taken in order: {"message": number or a
//                     registered name such as "TaskbarCreated", "wparam", "lparam", and for a
//                     power-setting change "payload" (hex bytes, lParam then points at them)}
//   tray.menu_choice  what the next TrackPopupMenuEx answers (taken by it; absent: 0)
// Every call is journalled under its Windows name and can be failed by a fault.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/simulated/simulated_display.h"  // ThreadLastError
#include "platform/simulated/simulated_pc.h"
#include "platform/tray_api.h"

namespace talvex::sim {

// The "tray" section of a document (defaults filled in); SimulatedStateError when malformed.
Json tray_section(const Json& state);
// A registered window message's id, the same in every process.
std::uint32_t registered_message_id(const std::string& name);

class SimulatedTrayApi : public platform::TrayApi {
 public:
  explicit SimulatedTrayApi(std::shared_ptr<SimulatedPc> pc);
  ~SimulatedTrayApi() override;

  std::uint32_t RegisterWindowMessageW(const std::u16string& name) override;
  platform::Handle GetModuleHandleW() override;
  std::uint16_t RegisterClassExW(const std::u16string& class_name, platform::Handle instance,
                                 platform::WindowProcedure procedure) override;
  bool UnregisterClassW(const std::u16string& class_name, platform::Handle instance) override;
  platform::Handle CreateWindowExW(std::uint32_t ex_style, const std::u16string& class_name,
                                   const std::u16string& window_name, std::uint32_t style, int x, int y,
                                   int width, int height, platform::Handle parent, platform::Handle menu,
                                   platform::Handle instance) override;
  bool DestroyWindow(platform::Handle window) override;
  std::intptr_t DefWindowProcW(platform::Handle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) override;
  int GetSystemMetrics(int index) override;
  platform::Handle LoadImageW(platform::Handle instance, const std::u16string& file, std::uint32_t type,
                              int cx, int cy, std::uint32_t flags) override;
  platform::Handle LoadIconW(platform::Handle instance, std::uint32_t id) override;
  bool DestroyIcon(platform::Handle icon) override;
  std::uintptr_t SetTimer(platform::Handle window, std::uintptr_t id, std::uint32_t milliseconds) override;
  bool KillTimer(platform::Handle window, std::uintptr_t id) override;
  platform::Handle RegisterPowerSettingNotification(platform::Handle recipient, const platform::Guid& setting,
                                                    std::uint32_t flags) override;
  bool UnregisterPowerSettingNotification(platform::Handle registration) override;
  std::string read_memory(std::intptr_t address, std::size_t size) override;
  bool Shell_NotifyIconW(std::uint32_t message, const platform::NotifyIconData& data) override;
  platform::Handle CreatePopupMenu() override;
  bool AppendMenuW(platform::Handle menu, std::uint32_t flags, std::uintptr_t id,
                   const std::u16string& text) override;
  bool GetCursorPos(platform::CursorPoint* point) override;
  bool SetForegroundWindow(platform::Handle window) override;
  int TrackPopupMenuEx(platform::Handle menu, std::uint32_t flags, int x, int y, platform::Handle window) override;
  bool PostMessageW(platform::Handle window, std::uint32_t message, std::uintptr_t wparam,
                    std::intptr_t lparam) override;
  bool DestroyMenu(platform::Handle menu) override;
  int GetMessageW(platform::WindowMessage* message) override;
  bool TranslateMessage(const platform::WindowMessage& message) override;
  std::intptr_t DispatchMessageW(const platform::WindowMessage& message) override;
  void PostQuitMessage(int code) override;
  std::uint32_t last_error() override { return last_error_.get(); }

  // What is still held: windows, classes, loaded icons, menus, power registrations.
  std::size_t live_objects();

 private:
  // Journals the call; the fault's error when one fires (set as the last error).
  std::optional<std::uint32_t> enter(Json entry);
  // Moves the injected messages into the queue.
  void take_inbox();
  bool take_due_timer(platform::WindowMessage* message);
  void take_signals();
  platform::Handle tray_window();

  struct Timer {
    std::chrono::milliseconds period;
    std::chrono::steady_clock::time_point due;
  };

  std::shared_ptr<SimulatedPc> pc_;
  ThreadLastError last_error_;
  std::mutex mutex_;
  std::map<std::u16string, platform::WindowProcedure> classes_;
  std::map<platform::Handle, std::u16string> windows_;  // window to its class
  std::set<platform::Handle> icons_;
  std::map<platform::Handle, std::vector<std::string>> menus_;
  std::map<platform::Handle, std::string> registrations_;  // registration to its GUID text
  std::map<std::pair<platform::Handle, std::uintptr_t>, Timer> timers_;
  std::map<std::intptr_t, std::string> memory_;  // injected power-setting payloads
  std::deque<platform::WindowMessage> queue_;
  bool quit_posted_ = false;
  platform::Handle next_handle_ = 0x10000;
  std::intptr_t next_address_ = 0x70000000;
  int signal_fd_ = -1;
};

}  // namespace talvex::sim
