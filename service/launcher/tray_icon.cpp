/*
 * Drives a notification-area icon through a TrayBackend. run, allowed once per instance, creates
 * the hidden window, subscribes the two display-state holders, adds the icon with a retry timer,
 * optionally starts a chat poll and enters the message loop. Every window message passes through
 * window_proc and dispatch. An exception from message handling is stored and turned into a quit,
 * and run rethrows the first failure only after close, release and on_exit have all been tried.
 * Each status change is published as a JSON record through on_status.
 */
#include "service/launcher/tray_icon.h"

#include <stdexcept>

namespace talvex::launcher {

// Null holders fall back to the process-wide session and console display states.
TrayIcon::TrayIcon(std::int64_t port, TrayCallbacks callbacks, std::shared_ptr<TrayBackend> backend,
                   std::function<std::shared_ptr<TrayBackend>()> make_backend,
                   desktop::DisplayStateHolder* session, desktop::DisplayStateHolder* console)
    : port_(port),
      callbacks_(std::move(callbacks)),
      backend_(std::move(backend)),
      make_backend_(std::move(make_backend)),
      session_(session ? session : &desktop::SESSION_DISPLAY_STATE()),
      console_(console ? console : &desktop::CONSOLE_DISPLAY_STATE()) {
  // The port must lie in 1..65535 and both on_open and on_exit must be set; on_stop_input and
  // chat_status stay optional.
  if (port < 1 || port > 65535) throw std::invalid_argument("Invalid local port");
  if (!callbacks_.on_open || !callbacks_.on_exit) {
    throw std::invalid_argument("Tray callbacks must be callable");
  }
  status_ = unregistered_record();
}

std::string TrayIcon::tooltip() const {
  return "Talvex 실행 중 · 127.0.0.1:" + std::to_string(port_) + "\n두 번 클릭하여 프로그램 열기";
}

Json TrayIcon::unregistered_record() const {
  return Json{{"mode", "tray"}, {"icon_registered", false}, {"version", nullptr}};
}

void TrayIcon::publish(Json record) {
  status_ = std::move(record);
  // The callback gets a copy, so it cannot alter the stored record.
  if (callbacks_.on_status) callbacks_.on_status(Json(status_));
}

void TrayIcon::run(const std::function<void()>& on_ready) {
  // started_ is never reset, so a second run throws even after the first has finished.
  if (started_) throw std::logic_error("A tray instance can run only once");
  started_ = true;
  std::exception_ptr failure;
  try {
    publish(unregistered_record());
    // Without a given backend, make_backend builds one; a missing factory or a null result ends
    // the run with the same error the backend constructor uses.
    if (!backend_) {
      if (!make_backend_) throw std::runtime_error("Windows notification area is required");
      backend_ = make_backend_();
      if (!backend_) throw std::runtime_error("Windows notification area is required");
    }
    taskbar_message_ = backend_->taskbar_message();
    window_ = backend_->create_hidden_window(
        [this](platform::Handle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
          return window_proc(window, message, wparam, lparam);
        });
    subscribe();
    // The icon data set up here is reused by every later add, version, focus and delete call.
    data_ = NotifyIconData{};
    data_.window = window_;
    data_.id = ICON_ID;
    data_.flags = kIconFlags;
    data_.callback_message = TRAY_MESSAGE;
    data_.icon = backend_->icon();
    data_.tip = tooltip();
    try_add_icon();
    // The first poll only records the latest incoming id; a balloon needs a later, higher one.
    if (callbacks_.chat_status) {
      chat_notification();  // the baseline: never a balloon
      backend_->chat_timer(window_, true);
    }
    // on_ready runs after the icon is in place and before any message is pumped.
    if (on_ready) on_ready();
    backend_->message_loop();
    // A failure stored by window_proc ended the loop and is raised here.
    if (failure_) std::rethrow_exception(failure_);
  } catch (...) {
    failure = std::current_exception();
  }
  // The clean-up runs in full whatever failed; the first failure is the one raised.
  try {
    close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    if (backend_) backend_->release();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // on_exit runs at most once per instance.
  if (!exit_called_) {
    exit_called_ = true;
    try {
      callbacks_.on_exit();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TrayIcon::subscribe() {
  // Both holders begin registration before the backend call and both finish it afterwards,
  // whatever happened in between.
  for (auto* holder : holders()) holder->begin_registration();
  bool session = false;
  bool console = false;
  try {
    const Json result = backend_->subscribe_display(window_);
    if (result.is_object()) {
      // Only a JSON true counts; a missing key, another value or a non-object result leaves that
      // holder unsubscribed.
      session = result.value("session", Json()) == Json(true);
      console = result.value("console", Json()) == Json(true);
    }
  } catch (...) {
    // Registration failures never stop the icon: neither holder is subscribed.
    session = console = false;
  }
  session_->finish_registration(session);
  console_->finish_registration(console);
}

void TrayIcon::try_add_icon() {
  bool ok = false;
  bool added = false;
  try {
    // Add first, then ask for version 4; if the version request fails, the icon that was added is
    // removed.
    if (!backend_->notify(kNimAdd, data_)) throw std::runtime_error("Could not register the notification icon");
    added = true;
    icon_added_ = true;
    data_.version = NOTIFYICON_VERSION_4;
    if (!backend_->notify(kNimSetVersion, data_)) {
      throw std::runtime_error("Notification icon version 4 is unavailable");
    }
    ok = true;
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    publish(Json{{"mode", "tray"}, {"icon_registered", true}, {"version", NOTIFYICON_VERSION_4}});
    registration_failures_ = 0;
    // Success resets the failure count and stops any pending retry.
    backend_->cancel_retry(window_);
    return;
  }
  if (added) remove_icon();
  ++registration_failures_;
  // The first 10 consecutive failures retry after 1000 ms and later ones after 30000 ms, so the
  // 11th failure waits 30 seconds.
  const std::uint32_t delay = registration_failures_ <= 10 ? 1000 : 30000;
  const bool scheduled = backend_->retry_timer(window_, delay);
  Json record = unregistered_record();
  record["error_code"] = "TRAY_REGISTRATION_PENDING";
  // The record reports whether the retry timer was set and how many failures led to it.
  record["retry_scheduled"] = scheduled;
  record["registration_failures"] = registration_failures_;
  record["service_running"] = true;
  publish(std::move(record));
}

void TrayIcon::remove_icon() {
  // Counted as gone whatever the call answers: the window that owned it goes too.
  backend_->notify(kNimDelete, data_);
  icon_added_ = false;
  publish(unregistered_record());
}

void TrayIcon::chat_notification() {
  try {
    const Json snapshot = callbacks_.chat_status();
    // A missing or null latest_incoming_id counts as 0; a negative or non-integer value ends the
    // poll without changing the stored id.
    Json latest = snapshot.value("latest_incoming_id", Json(0));
    if (latest.is_null()) latest = 0;
    if (!latest.is_number_integer() || latest.get<std::int64_t>() < 0) {
      return;
    }
    const std::int64_t value = latest.get<std::int64_t>();
    const std::optional<std::int64_t> previous = latest_incoming_id_;
    // The stored id advances with every valid poll, even when no balloon follows.
    latest_incoming_id_ = value;
    const Json unread = snapshot.value("unread_count", Json(0));
    const bool unread_zero = unread.is_null() || (unread.is_number() && unread == Json(0));
    // A balloon needs an earlier id, a strictly higher new one, enabled set to true, the icon
    // present and a nonzero unread count. With 5 stored, latest 7, enabled true and two unread,
    // one balloon is shown; polling 7 again shows none.
    if (!previous || value <= *previous || snapshot.value("enabled", Json()) != Json(true) || !icon_added_ ||
        unread_zero) {
      return;
    }
    // Only a fixed text: the balloon can appear on the lock screen, so it names no one.
    NotifyIconData balloon;
    balloon.window = window_;
    balloon.id = ICON_ID;
    balloon.flags = kBalloonFlags;
    balloon.info_title = kBalloonTitle;
    balloon.info = kBalloonText;
    balloon.info_flags = kBalloonIconFlags;
    backend_->notify(kNimModify, balloon);
  } catch (...) {
    // A poll or balloon that failed is tried again by the next tick.
  }
}

void TrayIcon::menu() {
  std::vector<TrayMenuItem> items;
  items.push_back({"프로그램 열기", MENU_OPEN, false, false});
  items.push_back({"로컬 · 127.0.0.1:" + std::to_string(port_), 0, true, false});
  // The stop-input entry appears only when its callback exists.
  if (callbacks_.on_stop_input) items.push_back({"AI 마우스·키보드 입력 중지", MENU_STOP_INPUT, false, false});
  items.push_back({"", 0, false, true});
  items.push_back({"종료", MENU_EXIT, false, false});
  const std::uint32_t choice = backend_->popup_menu(window_, items);
  // A choice of 0 or an unknown id does nothing.
  if (choice == MENU_OPEN) {
    callbacks_.on_open();
  } else if (choice == MENU_STOP_INPUT && callbacks_.on_stop_input) {
    callbacks_.on_stop_input();
  } else if (choice == MENU_EXIT) {
    close();
  }
  // Focus goes back to the icon unless the exit choice removed it.
  if (icon_added_) backend_->notify(kNimSetFocus, data_);
}

std::intptr_t TrayIcon::window_proc(platform::Handle window, std::uint32_t message, std::uintptr_t wparam,
                                    std::intptr_t lparam) {
  try {
    return dispatch(window, message, wparam, lparam);
  } catch (...) {
    // Only the first failure is kept; quitting the loop lets run raise it.
    if (!failure_) failure_ = std::current_exception();
    try {
      backend_->quit();
    } catch (...) {
      // The stored failure is what run raises.
    }
    // The message whose handling failed is answered with 0.
    return 0;
  }
}

std::intptr_t TrayIcon::dispatch(platform::Handle window, std::uint32_t message, std::uintptr_t wparam,
                                 std::intptr_t lparam) {
  // A power-setting change is relayed with the same payload to both holders and is always answered
  // with 1, even when it cannot be read.
  if (message == kWmPowerBroadcast && wparam == kPbtPowerSettingChange) {
    try {
      if (auto payload = backend_->display_notification(lparam)) {
        for (auto* holder : holders()) holder->accept_payload(*payload);
      }
    } catch (...) {
      // A notification that cannot be read is skipped; the next one is read afresh.
    }
    return 1;
  }
  // Taskbar, timer and icon messages are ignored once close has begun.
  if (taskbar_message_ && message == *taskbar_message_ && !closing_) {
    // Explorer (re)created the notification area: the icon is gone.
    icon_added_ = false;
    publish(unregistered_record());
    try_add_icon();
    return 0;
  }
  if (message == kWmTimer && wparam == RETRY_TIMER && !closing_) {
    if (!icon_added_) try_add_icon();
    return 0;
  }
  if (message == kWmTimer && wparam == CHAT_TIMER && !closing_) {
    if (callbacks_.chat_status) chat_notification();
    return 0;
  }
  if (message == TRAY_MESSAGE && !closing_) {
    // The icon id is in the high 16 bits and the event in the low 16, so (ICON_ID << 16) |
    // kWmContextMenu opens the menu; a different id is ignored.
    const auto bits = static_cast<std::uintptr_t>(lparam);
    const std::uint32_t event = bits & 0xFFFF;
    const std::uint32_t id = (bits >> 16) & 0xFFFF;
    if (id != ICON_ID) return 0;
    if (event == kWmLButtonDblClk || event == kNinKeySelect) {
      callbacks_.on_open();
    } else if (event == kWmContextMenu) {
      menu();
    }
    return 0;
  }
  // The query is answered with 1; the teardown happens only when kWmEndSession arrives.
  if (message == kWmQueryEndSession) return 1;
  // A close message, or an ending session with nonzero wparam, tears the icon down; an end-session
  // with wparam 0 falls through to the default procedure.
  if (message == kWmClose || (message == kWmEndSession && wparam != 0)) {
    close();
    return 0;
  }
  if (message == kWmDestroy) {
    // Once the window is destroyed, the message loop is told to end.
    window_ = 0;
    backend_->quit();
    return 0;
  }
  return backend_->default_proc(window, message, wparam, lparam);
}

void TrayIcon::close() {
  // closing_ makes close run once. It is set first, so messages that arrive during teardown are
  // ignored.
  if (closing_) return;
  closing_ = true;
  if (backend_) {
    try {
      backend_->unsubscribe_display();
    } catch (...) {
      // Unsubscribing is best effort: the holders are told below either way.
    }
  }
  // Holders are marked unsubscribed even when the backend call failed or no backend exists.
  for (auto* holder : holders()) holder->set_subscription(false);
  if (!backend_) return;
  if (window_) {
    // Timers stop before the icon is deleted and the window destroyed; the resulting kWmDestroy
    // then posts the quit that ends the loop.
    backend_->cancel_retry(window_);
    if (callbacks_.chat_status) backend_->chat_timer(window_, false);
  }
  if (icon_added_) remove_icon();
  if (window_) backend_->destroy_window(window_);
}

}  // namespace talvex::launcher
