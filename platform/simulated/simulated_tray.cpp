/*
 * Simulates the Win32 calls of a tray-icon program over the shared simulated PC: window classes
 * and windows, icons, timers, power-setting registrations, popup menus, notify icons and a message
 * loop. Most calls go through enter, which journals them and fails them when a fault is
 * configured. The objects live in maps and sets guarded by mutex_. GetMessageW is where outside
 * events arrive: SIGINT and SIGTERM become WM_CLOSE, the document's tray.inbox becomes queued
 * messages, and due timers become WM_TIMER. Window procedures are copied out under the lock and
 * called after it is released.
 */
#include "platform/simulated/simulated_tray.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "common/crypto.h"
#include "platform/simulated/simulated_system_power.h"

namespace talvex::sim {
namespace {

constexpr platform::Handle kModuleInstance = 0x400000;
constexpr platform::Handle kStockIcon = 0x10003;  // IDI_APPLICATION's shared icon
constexpr std::uint32_t kWmTimer = 0x0113;
constexpr std::uint32_t kWmQuit = 0x0012;
constexpr std::uint32_t kWmClose = 0x0010;
constexpr std::uint32_t kWmDestroy = 0x0002;
constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
constexpr std::uint32_t kErrorFileNotFound = 2;
// How often GetMessageW rereads the document's inbox, and also the longest it sleeps in one poll.
constexpr auto kInboxInterval = std::chrono::milliseconds(50);

}  // namespace

// Starts from an empty inbox and no menu choice, then overlays the document's tray keys and checks
// them. Each inbox entry names its message by a non-negative integer or by a name for
// registered_message_id, and may carry hex payload text; menu_choice is null or a non-negative
// command id.
Json tray_section(const Json& state) {
  Json section = Json{{"inbox", Json::array()}, {"menu_choice", nullptr}};
  if (auto it = state.find("tray"); it != state.end()) {
    require(it->is_object(), "tray must be an object");
    for (const auto& [key, value] : it->items()) section[key] = value;
  }
  require(section["inbox"].is_array(), "tray.inbox must be a list");
  auto number = [](const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= 0; };
  for (const Json& entry : section["inbox"]) {
    require(entry.is_object() && (number(entry.value("message", Json())) ||
                                  entry.value("message", Json()).is_string()),
            "a tray.inbox entry needs a message number or name");
    require(!entry.contains("payload") || entry["payload"].is_string(), "a tray payload must be hex text");
  }
  require(section["menu_choice"].is_null() || number(section["menu_choice"]),
          "tray.menu_choice must be a command id");
  return section;
}

std::uint32_t registered_message_id(const std::string& name) {
  // Registered messages live in 0xC000-0xFFFF; a digest keeps the id equal in every process.
  const std::string digest = sha256_hex(name);
  // The first four hex digits give 0 to 0xFFFF, folded into 0x4000 slots. A digest starting a1b2
  // gives 0xA1B2 % 0x4000 = 0x21B2, so the id is 0xE1B2. Different names can share an id.
  return 0xC000 + static_cast<std::uint32_t>(std::stoul(digest.substr(0, 4), nullptr, 16) % 0x4000);
}

SimulatedTrayApi::SimulatedTrayApi(std::shared_ptr<SimulatedPc> pc) : pc_(std::move(pc)) {}

// Closes the signal descriptor that GetMessageW opened, if it opened one.
SimulatedTrayApi::~SimulatedTrayApi() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

// Answers the configured fault's error and also sets it as last error. Any value, even 0, means
// the call failed, so callers test only whether the optional holds one.
std::optional<std::uint32_t> SimulatedTrayApi::enter(Json entry) {
  const std::string call = entry["call"].get<std::string>();
  pc_->journal(std::move(entry));
  auto error = pc_->fault_for(call);
  if (error) last_error_.set(*error);
  return error;
}

std::uint32_t SimulatedTrayApi::RegisterWindowMessageW(const std::u16string& name) {
  const std::string text = platform::utf16_to_utf8(name);
  if (enter(Json{{"call", "RegisterWindowMessageW"}, {"name", text}})) return 0;
  return registered_message_id(text);
}

platform::Handle SimulatedTrayApi::GetModuleHandleW() {
  if (enter(Json{{"call", "GetModuleHandleW"}})) return 0;
  return kModuleInstance;
}

std::uint16_t SimulatedTrayApi::RegisterClassExW(const std::u16string& class_name, platform::Handle instance,
                                                 platform::WindowProcedure procedure) {
  if (enter(Json{{"call", "RegisterClassExW"}, {"class", platform::utf16_to_utf8(class_name)}, {"instance", instance}})) {
    return 0;
  }
  std::lock_guard guard(mutex_);
  // A class name registered twice fails with ERROR_CLASS_ALREADY_EXISTS.
  if (classes_.count(class_name)) {
    last_error_.set(1410);  // ERROR_CLASS_ALREADY_EXISTS
    return 0;
  }
  classes_[class_name] = std::move(procedure);
  // The atom is 0xC100 plus the class count after insertion, so the first class gets 0xC101.
  return static_cast<std::uint16_t>(0xC100 + classes_.size());
}

bool SimulatedTrayApi::UnregisterClassW(const std::u16string& class_name, platform::Handle instance) {
  if (enter(Json{{"call", "UnregisterClassW"}, {"class", platform::utf16_to_utf8(class_name)}, {"instance", instance}})) {
    return false;
  }
  std::lock_guard guard(mutex_);
  if (classes_.erase(class_name) == 0) {
    last_error_.set(1411);  // ERROR_CLASS_DOES_NOT_EXIST
    return false;
  }
  return true;
}

platform::Handle SimulatedTrayApi::CreateWindowExW(std::uint32_t ex_style, const std::u16string& class_name,
                                                   const std::u16string& window_name, std::uint32_t style, int x,
                                                   int y, int width, int height, platform::Handle parent,
                                                   platform::Handle menu, platform::Handle instance) {
  if (enter(create_window_call(ex_style, class_name, window_name, style, x, y, width, height, parent, menu,
                               instance))) {
    return 0;
  }
  std::lock_guard guard(mutex_);
  // The class must have been registered here. Handles come from next_handle_, which icons, menus
  // and registrations share, so handles of different kinds never coincide.
  if (!classes_.count(class_name)) {
    last_error_.set(1407);  // ERROR_CANNOT_FIND_WND_CLASS
    return 0;
  }
  const platform::Handle window = next_handle_ += 2;
  windows_[window] = class_name;
  return window;
}

bool SimulatedTrayApi::DestroyWindow(platform::Handle window) {
  if (enter(Json{{"call", "DestroyWindow"}, {"window", window}})) return false;
  // The procedure is copied, and the window and all its timers are removed, under the lock.
  // WM_DESTROY is then delivered with the lock released, so the procedure can call back into this
  // object. A window whose class was unregistered is still destroyed, without WM_DESTROY.
  platform::WindowProcedure procedure;
  {
    std::lock_guard guard(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) {
      last_error_.set(kErrorInvalidWindowHandle);
      return false;
    }
    if (auto klass = classes_.find(it->second); klass != classes_.end()) procedure = klass->second;
    windows_.erase(it);
    std::erase_if(timers_, [&](const auto& entry) { return entry.first.first == window; });
  }
  // As Windows does, WM_DESTROY reaches the procedure before DestroyWindow returns.
  if (procedure) procedure(window, kWmDestroy, 0, 0);
  return true;
}

// Journals the message and answers 0; no fault is consulted.
std::intptr_t SimulatedTrayApi::DefWindowProcW(platform::Handle window, std::uint32_t message,
                                               std::uintptr_t wparam, std::intptr_t lparam) {
  pc_->journal(Json{{"call", "DefWindowProcW"}, {"window", window}, {"message", message},
                    {"wparam", wparam}, {"lparam", lparam}});
  return 0;
}

int SimulatedTrayApi::GetSystemMetrics(int index) {
  if (enter(Json{{"call", "GetSystemMetrics"}, {"index", index}})) return 0;
  return index == 49 || index == 50 ? 16 : 0;  // SM_CXSMICON, SM_CYSMICON at 100%
}

platform::Handle SimulatedTrayApi::LoadImageW(platform::Handle instance, const std::u16string& file,
                                              std::uint32_t type, int cx, int cy, std::uint32_t flags) {
  const std::string path = platform::utf16_to_utf8(file);
  if (enter(Json{{"call", "LoadImageW"}, {"instance", instance}, {"file", path}, {"type", type},
                 {"cx", cx}, {"cy", cy}, {"flags", flags}})) {
    return 0;
  }
  std::error_code ec;
  // The path is looked up on the host file system. The error_code overload keeps a bad path from
  // throwing, and anything that is not a regular file fails with ERROR_FILE_NOT_FOUND. cx, cy and
  // flags are only journalled.
  if (!std::filesystem::is_regular_file(path, ec)) {
    last_error_.set(kErrorFileNotFound);
    return 0;
  }
  std::lock_guard guard(mutex_);
  const platform::Handle icon = next_handle_ += 2;
  icons_.insert(icon);
  return icon;
}

// The stock icon is not recorded in icons_, so live_objects() does not count it.
platform::Handle SimulatedTrayApi::LoadIconW(platform::Handle instance, std::uint32_t id) {
  if (enter(Json{{"call", "LoadIconW"}, {"instance", instance}, {"id", id}})) return 0;
  return kStockIcon;
}

bool SimulatedTrayApi::DestroyIcon(platform::Handle icon) {
  if (enter(Json{{"call", "DestroyIcon"}, {"icon", icon}})) return false;
  std::lock_guard guard(mutex_);
  if (icons_.erase(icon) == 0) {
    last_error_.set(1402);  // ERROR_INVALID_CURSOR_HANDLE
    return false;
  }
  return true;
}

std::uintptr_t SimulatedTrayApi::SetTimer(platform::Handle window, std::uintptr_t id, std::uint32_t milliseconds) {
  if (enter(Json{{"call", "SetTimer"}, {"window", window}, {"id", id}, {"ms", milliseconds}})) return 0;
  std::lock_guard guard(mutex_);
  if (!windows_.count(window)) {
    last_error_.set(kErrorInvalidWindowHandle);
    return 0;
  }
  // Periods under 10 ms are raised to 10 ms, so SetTimer(w, 1, 0) fires every 10 ms. Setting an
  // existing id replaces its period and restarts it. The answer is the caller's id.
  const auto period = std::chrono::milliseconds(std::max<std::uint32_t>(milliseconds, 10));
  timers_[{window, id}] = Timer{period, std::chrono::steady_clock::now() + period};
  return id;
}

bool SimulatedTrayApi::KillTimer(platform::Handle window, std::uintptr_t id) {
  if (enter(Json{{"call", "KillTimer"}, {"window", window}, {"id", id}})) return false;
  std::lock_guard guard(mutex_);
  // A window and id pair with no timer fails.
  if (timers_.erase({window, id}) == 0) {
    last_error_.set(87);  // ERROR_INVALID_PARAMETER: no such timer
    return false;
  }
  return true;
}

platform::Handle SimulatedTrayApi::RegisterPowerSettingNotification(platform::Handle recipient,
                                                                    const platform::Guid& setting,
                                                                    std::uint32_t flags) {
  // The setting is kept as GUID text, and take_inbox matches payloads against it; recipient and
  // flags are only journalled.
  const std::string guid = platform::guid_to_text(setting);
  if (enter(Json{{"call", "RegisterPowerSettingNotification"}, {"recipient", recipient}, {"guid", guid},
                 {"flags", flags}})) {
    return 0;
  }
  std::lock_guard guard(mutex_);
  const platform::Handle registration = next_handle_ += 2;
  registrations_[registration] = guid;
  return registration;
}

bool SimulatedTrayApi::UnregisterPowerSettingNotification(platform::Handle registration) {
  if (enter(Json{{"call", "UnregisterPowerSettingNotification"}, {"registration", registration}})) return false;
  std::lock_guard guard(mutex_);
  if (registrations_.erase(registration) == 0) {
    last_error_.set(6);  // ERROR_INVALID_HANDLE
    return false;
  }
  return true;
}

// Reads bytes that take_inbox stored for a payload message. upper_bound finds the first block
// starting after address, and stepping back gives the block that holds it. With a 24-byte block at
// A, reading 16 bytes at A+8 succeeds, while reading at A+16, or below the first block, throws
// out_of_range.
std::string SimulatedTrayApi::read_memory(std::intptr_t address, std::size_t size) {
  std::lock_guard guard(mutex_);
  auto it = memory_.upper_bound(address);
  if (it == memory_.begin()) throw std::out_of_range("no simulated memory at that address");
  --it;
  const auto offset = static_cast<std::size_t>(address - it->first);
  if (offset + size > it->second.size()) throw std::out_of_range("read past a simulated block");
  return it->second.substr(offset, size);
}

// Only journals the NOTIFYICONDATA fields and keeps no icon state; succeeds unless a fault is
// configured.
bool SimulatedTrayApi::Shell_NotifyIconW(std::uint32_t message, const platform::NotifyIconData& data) {
  return !enter(Json{{"call", "Shell_NotifyIconW"},
                     {"dwMessage", message},
                     {"hWnd", data.window},
                     {"uID", data.id},
                     {"uFlags", data.flags},
                     {"uCallbackMessage", data.callback_message},
                     {"hIcon", data.icon},
                     {"szTip", data.tip},
                     {"uVersion", data.version},
                     {"szInfoTitle", data.info_title},
                     {"szInfo", data.info},
                     {"dwInfoFlags", data.info_flags}});
}

// Menus start empty; AppendMenuW collects the item texts that TrackPopupMenuEx journals.
platform::Handle SimulatedTrayApi::CreatePopupMenu() {
  if (enter(Json{{"call", "CreatePopupMenu"}})) return 0;
  std::lock_guard guard(mutex_);
  const platform::Handle menu = next_handle_ += 2;
  menus_[menu] = {};
  return menu;
}

bool SimulatedTrayApi::AppendMenuW(platform::Handle menu, std::uint32_t flags, std::uintptr_t id,
                                   const std::u16string& text) {
  const std::string item = platform::utf16_to_utf8(text);
  if (enter(Json{{"call", "AppendMenuW"}, {"menu", menu}, {"flags", flags}, {"id", id}, {"text", item}})) return false;
  std::lock_guard guard(mutex_);
  auto it = menus_.find(menu);
  if (it == menus_.end()) {
    last_error_.set(1401);  // ERROR_INVALID_MENU_HANDLE
    return false;
  }
  it->second.push_back(item);
  return true;
}

// Answers a fixed point; nothing the simulated PC holds is read.
bool SimulatedTrayApi::GetCursorPos(platform::CursorPoint* point) {
  if (enter(Json{{"call", "GetCursorPos"}})) return false;
  point->x = 960;
  point->y = 540;
  return true;
}

// Only journalled; the window is not checked.
bool SimulatedTrayApi::SetForegroundWindow(platform::Handle window) {
  return !enter(Json{{"call", "SetForegroundWindow"}, {"window", window}});
}

int SimulatedTrayApi::TrackPopupMenuEx(platform::Handle menu, std::uint32_t flags, int x, int y,
                                       platform::Handle window) {
  // Items are read before enter, so the journal shows the menu as displayed; an unknown menu
  // journals an empty list.
  Json items = Json::array();
  {
    std::lock_guard guard(mutex_);
    if (auto it = menus_.find(menu); it != menus_.end()) items = it->second;
  }
  if (enter(Json{{"call", "TrackPopupMenuEx"}, {"menu", menu}, {"flags", flags}, {"x", x}, {"y", y},
                 {"window", window}, {"items", items}})) {
    return 0;
  }
  int choice = 0;
  // The document's menu_choice is the pick, and it is consumed by resetting it to null. A
  // menu_choice of 7 gives 7 once, and the next TrackPopupMenuEx answers 0 (dismissed) unless a
  // choice is set again.
  pc_->update([&](Json& state) {
    Json section = tray_section(state);
    if (!section["menu_choice"].is_null()) choice = section["menu_choice"].get<int>();
    section["menu_choice"] = nullptr;
    state["tray"] = section;
  });
  return choice;
}

bool SimulatedTrayApi::PostMessageW(platform::Handle window, std::uint32_t message, std::uintptr_t wparam,
                                    std::intptr_t lparam) {
  if (enter(Json{{"call", "PostMessageW"}, {"window", window}, {"message", message}, {"wparam", wparam},
                 {"lparam", lparam}})) {
    return false;
  }
  // The window is not checked; the message waits in queue_ for GetMessageW.
  std::lock_guard guard(mutex_);
  queue_.push_back({window, message, wparam, lparam});
  return true;
}

bool SimulatedTrayApi::DestroyMenu(platform::Handle menu) {
  if (enter(Json{{"call", "DestroyMenu"}, {"menu", menu}})) return false;
  std::lock_guard guard(mutex_);
  if (menus_.erase(menu) == 0) {
    last_error_.set(1401);
    return false;
  }
  return true;
}

// The first entry of windows_, or 0 when there is none; its callers hold mutex_.
platform::Handle SimulatedTrayApi::tray_window() {
  return windows_.empty() ? 0 : windows_.begin()->first;
}

void SimulatedTrayApi::take_inbox() {
  // The inbox is peeked at first, so an empty inbox does not rewrite the document every 50 ms.
  // Inside update it is taken and cleared in one step, so each entry is handed over once.
  if (tray_section(*pc_->shared_state())["inbox"].empty()) return;
  Json taken = Json::array();
  pc_->update([&](Json& state) {
    Json section = tray_section(state);
    taken = section["inbox"];
    section["inbox"] = Json::array();
    state["tray"] = section;
  });
  std::lock_guard guard(mutex_);
  const platform::Handle window = tray_window();
  for (const Json& entry : taken) {
    const Json& name = entry["message"];
    platform::WindowMessage message;
    message.window = window;
    // Names go through registered_message_id, so they match what RegisterWindowMessageW answered
    // for the same name; wparam and lparam default to 0.
    message.message = name.is_string() ? registered_message_id(name.get<std::string>()) : name.get<std::uint32_t>();
    message.wparam = entry.value("wparam", std::uintptr_t{0});
    message.lparam = entry.value("lparam", std::intptr_t{0});
    if (entry.contains("payload")) {
      // A power-setting change reaches only a window registered for its setting.
      const auto bytes = hex_decode(entry["payload"].get<std::string>());
      // A payload that is not hex, or is shorter than a 16-byte GUID, is dropped, as is one for a
      // setting that no registration names.
      if (!bytes || bytes->size() < 16) continue;
      platform::Guid guid;
      std::memcpy(&guid, bytes->data(), sizeof(guid));
      const std::string text = platform::guid_to_text(guid);
      bool registered = false;
      for (const auto& [handle, setting] : registrations_) registered = registered || setting == text;
      if (!registered) continue;
      // The whole payload is stored at a fresh address, 0x100 past the previous one, and that
      // address becomes lparam for read_memory to resolve.
      const std::intptr_t address = next_address_;
      next_address_ += 0x100;
      memory_[address] = *bytes;
      message.lparam = address;
    }
    pc_->journal(Json{{"call", "injected"}, {"message", message.message}, {"wparam", message.wparam},
                      {"lparam", message.lparam}});
    // Every entry that gets this far is journalled as injected, but it is queued only when a
    // window exists, so without a tray window it is lost.
    if (window) queue_.push_back(message);
  }
}

// Called with mutex_ held. The first due timer is answered and rearmed one period from now, not
// from its old due time, so a late loop gets no burst of catch-up ticks.
bool SimulatedTrayApi::take_due_timer(platform::WindowMessage* message) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [key, timer] : timers_) {
    if (timer.due > now) continue;
    timer.due = now + timer.period;
    *message = {key.first, kWmTimer, key.second, 0};
    return true;
  }
  return false;
}

void SimulatedTrayApi::take_signals() {
  if (signal_fd_ < 0) return;
  signalfd_siginfo info{};
  // Drains every pending signal from the non-blocking descriptor, and each one becomes a WM_CLOSE
  // for the tray window.
  while (::read(signal_fd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    // Ending the session from outside is the close of the tray window.
    std::lock_guard guard(mutex_);
    queue_.push_back({tray_window(), kWmClose, 0, 0});
  }
}

int SimulatedTrayApi::GetMessageW(platform::WindowMessage* message) {
  if (enter(Json{{"call", "GetMessageW"}})) return -1;
  // The signal descriptor is made on the first GetMessageW. If signalfd fails it stays -1,
  // take_signals does nothing, and the loop only sleeps in poll.
  if (signal_fd_ < 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    signal_fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  }
  // The inbox is taken at once on entry, then at most every 50 ms while the loop waits.
  auto next_inbox = std::chrono::steady_clock::now();
  for (;;) {
    take_signals();
    if (std::chrono::steady_clock::now() >= next_inbox) {
      take_inbox();
      next_inbox = std::chrono::steady_clock::now() + kInboxInterval;
    }
    auto wait = kInboxInterval;
    {
      std::lock_guard guard(mutex_);
      // Delivery order is queued messages first (a queued WM_QUIT answers 0), then a posted quit,
      // then a due timer; any other message answers 1.
      if (!queue_.empty()) {
        *message = queue_.front();
        queue_.pop_front();
        return message->message == kWmQuit ? 0 : 1;
      }
      if (quit_posted_) {
        quit_posted_ = false;
        *message = {0, kWmQuit, 0, 0};
        return 0;
      }
      if (take_due_timer(message)) return 1;
      // No timer is due here, so each wait is positive. The sleep lasts until the nearest timer,
      // truncated to milliseconds plus 1, capped at the inbox interval: a timer due in 12.4 ms
      // gives 12 + 1 = 13 ms.
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [key, timer] : timers_) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now) +
                                  std::chrono::milliseconds(1));
      }
    }
    // A signal wakes the poll early; with no descriptor it polls zero descriptors and just sleeps.
    pollfd fd{signal_fd_, POLLIN, 0};
    ::poll(&fd, signal_fd_ >= 0 ? 1 : 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
  }
}

// No translation is simulated.
bool SimulatedTrayApi::TranslateMessage(const platform::WindowMessage&) { return false; }

// A message for an unknown window, or for one whose class is gone, answers 0 without any call.
// Otherwise the procedure runs outside the lock and its result is answered.
std::intptr_t SimulatedTrayApi::DispatchMessageW(const platform::WindowMessage& message) {
  platform::WindowProcedure procedure;
  {
    std::lock_guard guard(mutex_);
    auto window = windows_.find(message.window);
    if (window == windows_.end()) return 0;
    if (auto klass = classes_.find(window->second); klass != classes_.end()) procedure = klass->second;
  }
  return procedure ? procedure(message.window, message.message, message.wparam, message.lparam) : 0;
}

// No fault is consulted; the flag makes GetMessageW answer WM_QUIT with 0 once queue_ is empty.
void SimulatedTrayApi::PostQuitMessage(int code) {
  pc_->journal(Json{{"call", "PostQuitMessage"}, {"code", code}});
  std::lock_guard guard(mutex_);
  quit_posted_ = true;
}

// Timers, queued messages and payload memory are not counted.
std::size_t SimulatedTrayApi::live_objects() {
  std::lock_guard guard(mutex_);
  return windows_.size() + classes_.size() + icons_.size() + menus_.size() + registrations_.size();
}

}  // namespace talvex::sim

namespace talvex::platform {

// Each call makes a new object over the process-wide simulated PC, so its windows, timers and
// queue are its own while the document is shared.
std::shared_ptr<TrayApi> open_tray_api() { return std::make_shared<sim::SimulatedTrayApi>(sim::SimulatedPc::shared()); }

}  // namespace talvex::platform
