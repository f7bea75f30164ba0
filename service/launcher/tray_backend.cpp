/*
 * Implements TrayBackend by forwarding each operation to a platform::TrayApi and turning failed
 * calls into std::runtime_error. Across calls the backend holds three kinds of resource: the
 * registered window class, an icon loaded from file, and the two display power-setting
 * registrations. release frees each one and clears its record, and the destructor calls release
 * with exceptions swallowed. Most calls take the window handle that create_hidden_window returns,
 * so that call comes first.
 */
#include "service/launcher/tray_backend.h"

#include <cstring>
#include <stdexcept>

#include "common/crypto.h"

namespace talvex::launcher {
namespace {

// Numeric arguments passed to the TrayApi calls below; kLoadFromFile makes LoadImageW read
// icon_file_.
constexpr std::uint32_t kImageIcon = 1;
constexpr std::uint32_t kLoadFromFile = 16;  // LR_LOADFROMFILE
constexpr int kSmCxSmIcon = 49;
constexpr int kSmCySmIcon = 50;
constexpr std::uint32_t kIdiApplication = 32512;
constexpr std::uint32_t kMfString = 0x0000;
constexpr std::uint32_t kMfGrayed = 0x0001;
constexpr std::uint32_t kMfSeparator = 0x0800;
constexpr std::uint32_t kDeviceNotifyWindowHandle = 0;

// Session first, console second: the same order as registrations_ and as the session and console
// keys of subscribe_display.
const char* const kDisplayGuids[2] = {desktop::kSessionDisplayStateGuid, desktop::kConsoleDisplayStateGuid};

// The popup menu lives only while it is shown.
class MenuHandle {
 public:
  // Owns the popup menu handle and destroys it when the scope ends, including when fail throws
  // while the menu is being filled or shown.
  MenuHandle(platform::TrayApi& api, platform::Handle menu) : api_(api), menu_(menu) {}
  ~MenuHandle() {
    if (menu_) api_.DestroyMenu(menu_);
  }
  MenuHandle(const MenuHandle&) = delete;
  MenuHandle& operator=(const MenuHandle&) = delete;
  platform::Handle get() const { return menu_; }

 private:
  platform::TrayApi& api_;
  platform::Handle menu_;
};

}  // namespace

// A null api is replaced by open_tray_api(). The module handle is taken once here and reused for
// class registration, window creation and unregistration.
WindowsTrayBackend::WindowsTrayBackend(std::filesystem::path icon_file, std::shared_ptr<platform::TrayApi> api)
    : icon_file_(std::move(icon_file)), api_(api ? std::move(api) : platform::open_tray_api()) {
  instance_ = api_->GetModuleHandleW();
  if (!instance_) throw std::runtime_error("Windows notification area is required");
}

WindowsTrayBackend::~WindowsTrayBackend() {
  try {
    release();
  } catch (...) {
    // Nothing is left to report to at destruction.
  }
}

// Appends the platform's last error code, so a failed window creation with error 5 reads "Could
// not create the notification window (error 5)".
void WindowsTrayBackend::fail(const std::string& what) {
  throw std::runtime_error(what + " (error " + std::to_string(api_->last_error()) + ")");
}

std::uint32_t WindowsTrayBackend::taskbar_message() {
  // Zero means registration failed; a nonzero id is what incoming messages are compared against to
  // detect a recreated taskbar.
  const std::uint32_t id = api_->RegisterWindowMessageW(u"TaskbarCreated");
  if (!id) fail("Could not register the TaskbarCreated message");
  return id;
}

platform::Handle WindowsTrayBackend::create_hidden_window(TrayWindowProc procedure) {
  // 16 random bytes give 32 lowercase hex digits, so each call registers a fresh class name:
  // TalvexTray_ followed by 32 hex characters.
  class_name_ = platform::utf8_to_utf16("TalvexTray_" + hex_lower(random_bytes(16)));
  if (!api_->RegisterClassExW(class_name_, instance_, std::move(procedure))) {
    fail("Could not register the notification window class");
  }
  // Recorded only after success, so release unregisters only a class that exists.
  class_registered_ = true;
  // An ordinary top-level window that is never shown: it receives the TaskbarCreated and
  // end-of-session broadcasts, which a message-only window would not.
  const platform::Handle window = api_->CreateWindowExW(0, class_name_, u"Talvex", 0, 0, 0, 0, 0, 0, 0, instance_);
  if (!window) fail("Could not create the notification window");
  return window;
}

platform::Handle WindowsTrayBackend::icon() {
  // A loaded file icon is cached and returned on later calls.
  if (loaded_icon_) return loaded_icon_;
  const int cx = api_->GetSystemMetrics(kSmCxSmIcon);
  const int cy = api_->GetSystemMetrics(kSmCySmIcon);
  loaded_icon_ = api_->LoadImageW(0, icon_file_.u16string(), kImageIcon, cx, cy, kLoadFromFile);
  if (loaded_icon_) return loaded_icon_;
  // When the file cannot be loaded, the stock application icon is used instead. It is not stored
  // in loaded_icon_, so release never destroys it and the next call tries the file again.
  const platform::Handle stock = api_->LoadIconW(0, kIdiApplication);
  if (!stock) fail("Could not load the notification icon image");
  return stock;
}

bool WindowsTrayBackend::retry_timer(platform::Handle window, std::uint32_t milliseconds) {
  // SetTimer returns zero on failure; RETRY_TIMER is the id that the timer messages carry in
  // wparam.
  return api_->SetTimer(window, RETRY_TIMER, milliseconds) != 0;
}

void WindowsTrayBackend::cancel_retry(platform::Handle window) { api_->KillTimer(window, RETRY_TIMER); }

bool WindowsTrayBackend::chat_timer(platform::Handle window, bool on) {
  // The chat poll ticks once a second; turning it off reports KillTimer's result.
  if (on) return api_->SetTimer(window, CHAT_TIMER, 1000) != 0;
  return api_->KillTimer(window, CHAT_TIMER);
}

Json WindowsTrayBackend::subscribe_display(platform::Handle window) {
  bool subscribed[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    // Only empty slots are registered, so a repeated call keeps the existing registrations and
    // retries only those that failed.
    if (!registrations_[i]) {
      registrations_[i] = api_->RegisterPowerSettingNotification(
          window, *platform::guid_from_text(kDisplayGuids[i]), kDeviceNotifyWindowHandle);
    }
    // A nonzero handle means subscribed; the result reports each slot separately.
    subscribed[i] = registrations_[i] != 0;
  }
  return Json{{"session", subscribed[0]}, {"console", subscribed[1]}};
}

void WindowsTrayBackend::unsubscribe_display() {
  for (auto& registration : registrations_) {
    // Forgotten only once Windows let it go, so a later release tries again.
    if (registration && api_->UnregisterPowerSettingNotification(registration)) registration = 0;
  }
}

std::optional<std::string> WindowsTrayBackend::display_notification(std::intptr_t data) {
  // The payload is read as a 16-byte GUID, then a 4-byte little-endian data length, then the data.
  // A null pointer or a short read gives nothing.
  if (!data) return std::nullopt;
  std::string bytes = api_->read_memory(data, 20);
  if (bytes.size() != 20) return std::nullopt;
  bool known = false;
  for (const char* text : kDisplayGuids) {
    const platform::Guid guid = *platform::guid_from_text(text);
    known = known || std::memcmp(bytes.data(), &guid, 16) == 0;
  }
  // Only a known display GUID with a data length of exactly 4 is accepted; a length of 5, for
  // instance, is rejected before the data is read.
  const std::string four("\x04\0\0\0", 4);
  if (!known || bytes.compare(16, 4, four) != 0) return std::nullopt;
  bytes += api_->read_memory(data + 20, 4);
  if (bytes.size() != 24) return std::nullopt;
  // The 24 returned bytes are the GUID, the length and the 4-byte value.
  return bytes;
}

bool WindowsTrayBackend::notify(std::uint32_t operation, const NotifyIconData& data) {
  return api_->Shell_NotifyIconW(operation, data);
}

std::intptr_t WindowsTrayBackend::default_proc(platform::Handle window, std::uint32_t message,
                                               std::uintptr_t wparam, std::intptr_t lparam) {
  return api_->DefWindowProcW(window, message, wparam, lparam);
}

std::uint32_t WindowsTrayBackend::popup_menu(platform::Handle window, const std::vector<TrayMenuItem>& items) {
  MenuHandle menu(*api_, api_->CreatePopupMenu());
  if (!menu.get()) fail("Could not create the notification menu");
  for (const auto& item : items) {
    // Separators carry no string flag; other items are strings, grayed when asked.
    const std::uint32_t flags = item.separator ? kMfSeparator : (kMfString | (item.grayed ? kMfGrayed : 0));
    if (!api_->AppendMenuW(menu.get(), flags, item.id, platform::utf8_to_utf16(item.text))) {
      fail("Could not fill the notification menu");
    }
  }
  platform::CursorPoint point;
  // The menu opens at the current cursor position.
  if (!api_->GetCursorPos(&point)) fail("Could not read the cursor position");
  // The menu closes on a click elsewhere only while its window is in the foreground.
  api_->SetForegroundWindow(window);
  const int chosen = api_->TrackPopupMenuEx(menu.get(), kTrackPopupFlags, point.x, point.y, window);
  api_->PostMessageW(window, kWmNull, 0, 0);
  // A zero or negative result means nothing was chosen and is reported as 0.
  return chosen > 0 ? static_cast<std::uint32_t>(chosen) : 0;
}

void WindowsTrayBackend::message_loop() {
  platform::WindowMessage message;
  for (;;) {
    // GetMessageW returns 0 after PostQuitMessage, which ends the loop, and a negative value on
    // error, which throws.
    const int result = api_->GetMessageW(&message);
    if (result == 0) return;
    if (result < 0) fail("The notification window's message loop failed");
    api_->TranslateMessage(message);
    api_->DispatchMessageW(message);
  }
}

void WindowsTrayBackend::destroy_window(platform::Handle window) {
  if (!api_->DestroyWindow(window)) fail("Could not destroy the notification window");
}

void WindowsTrayBackend::quit() { api_->PostQuitMessage(0); }

void WindowsTrayBackend::release() {
  // Each resource is cleared once released, so a second call does nothing, except that display
  // registrations Windows refused to drop are tried again.
  unsubscribe_display();
  if (loaded_icon_) {
    api_->DestroyIcon(loaded_icon_);
    loaded_icon_ = 0;
  }
  if (class_registered_) {
    api_->UnregisterClassW(class_name_, instance_);
    class_registered_ = false;
  }
}

}  // namespace talvex::launcher
