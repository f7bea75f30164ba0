/*
 * Implements a minimal adapter and a minimal chat store that only record, under a mutex, the calls
 * made to them. Also provides a function that fills three unset broker factories with defaults.
 */
#include "service/broker/placeholders.h"

#include <memory>
#include <utility>

#include "common/clock.h"
#include "desktop/platform_records.h"

namespace talvex {

void PlaceholderAdapter::set_enable_system_actions(bool enabled) {
  std::lock_guard guard(mutex_);
  enable_system_actions_ = enabled;
}

void PlaceholderAdapter::close() {
  std::lock_guard guard(mutex_);
  closed_ = true;
}

bool PlaceholderAdapter::enable_system_actions() const {
  std::lock_guard guard(mutex_);
  return enable_system_actions_;
}

bool PlaceholderAdapter::closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

Json PlaceholderAdapter::status() { return desktop::unknown_device_status(); }

Json PlaceholderAdapter::capabilities() {
  // Reads the switch through the locking getter, so mutex_ must not already be held here, since
  // std::mutex is not recursive.
  return desktop::off_windows_capabilities(enable_system_actions(), SystemClock::instance()->now());
}

void PlaceholderChatStore::wake_waiters() {
  std::lock_guard guard(mutex_);
  // Counts calls; the count is read back through wake_count.
  ++wakes_;
}

void PlaceholderChatStore::close() {
  std::lock_guard guard(mutex_);
  closed_ = true;
}

int PlaceholderChatStore::wake_count() const {
  std::lock_guard guard(mutex_);
  return wakes_;
}

bool PlaceholderChatStore::closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

// Fills the diagnostics, sign-in and chat-store factories only when they are empty, and keeps
// factories that are already set. The diagnostics default is a real DiagnosticsRegistry on the
// given data directory and clock.
BrokerComponentFactories with_placeholders(BrokerComponentFactories f) {
  if (!f.diagnostics) {
    f.diagnostics = [](const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock) {
      return std::make_shared<DiagnosticsRegistry>(data_dir, std::move(clock));
    };
  }
  if (!f.signin_settings) {
    // Without a controller the broker answers as off Windows.
    f.signin_settings = [](const std::filesystem::path&) { return std::make_shared<SigninSettingsComponent>(); };
  }
  if (!f.chat_store) {
    f.chat_store = [](const std::filesystem::path&, std::shared_ptr<Clock>) {
      return std::make_shared<PlaceholderChatStore>();
    };
  }
  return f;
}

}  // namespace talvex
