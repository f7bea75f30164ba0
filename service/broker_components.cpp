/*
 * Supplies what the broker's components do where no platform support exists, plus small state
 * holders that stand in for the adapter, chat store and workers. Most action methods throw
 * NOT_SUPPORTED (a CodedError or a 503 BrokerError), status methods return fixed unsupported
 * records, and lookup finds nothing. Each placeholder keeps only flags or a wake counter behind
 * its own mutex, so tests can check from any thread whether it was started, woken or closed.
 * with_placeholders fills every unset factory and leaves the caller's own factories in place.
 */
#include "service/broker_components.h"

#include <stdexcept>
#include <utility>

namespace talvex {

namespace {

// Never returns, so the Json-returning methods that call it need no return statement.
[[noreturn]] void needs_windows() { throw CodedError("NOT_SUPPORTED", kNeedsWindowsDesktop); }

}  // namespace

Json AdapterComponent::execute(const std::string&, const Json&) { needs_windows(); }

Json VirtualDisplayComponent::perform(const std::string&, const Json&) {
  throw CodedError("NOT_SUPPORTED", "Virtual display control is unavailable in this environment.");
}

Json VirtualDisplayComponent::status() { return unsupported_driver_status(); }

// Describes a driver that is neither supported nor installed, with an unavailable and unverified
// package, no outputs and no job.
Json unsupported_driver_status() {
  Json package = Json::object();
  package["available"] = false;
  package["integrity_verified"] = false;
  Json status = Json::object();
  status["supported"] = false;
  status["installed"] = false;
  status["state"] = "unsupported";
  status["outputs"] = Json::array();
  status["package"] = std::move(package);
  status["job"] = nullptr;
  return status;
}

// Fails with a plain runtime_error, so nothing is stored.
void ChatStoreComponent::post_notice(const std::string&, const std::string&, const std::string&) {
  throw std::runtime_error("The chat store cannot store notices.");
}

// Forwards to the adapter as monitor.list; with the default AdapterComponent::execute this fails
// with the same NOT_SUPPORTED error.
Json MonitorServiceComponent::list(AdapterComponent& adapter, const Json& args) {
  return adapter.execute("monitor.list", args);
}

Json MonitorServiceComponent::perform(const std::string&, const Json&, const Actor&) {
  needs_windows();
}

namespace {

[[noreturn]] void schedules_unavailable() {
  throw CodedError("NOT_SUPPORTED", "Schedules are unavailable in this environment.");
}

}  // namespace

// Listing, cancelling and creating schedules all fail with the same NOT_SUPPORTED error.
Json ScheduleManagerComponent::list(const std::optional<std::string>&) { schedules_unavailable(); }

Json ScheduleManagerComponent::cancel(const std::string&, const std::optional<std::string>&) {
  schedules_unavailable();
}

Json ScheduleManagerComponent::create(const std::string&, const std::string&, const std::string&,
                                      const Json&, const Json&) {
  schedules_unavailable();
}

Json InputControllerComponent::perform(const std::string&, const Json&, const Actor&) {
  throw CodedError("NOT_SUPPORTED", "This adapter cannot verify native input context.");
}

// Fails with the same 503 BrokerError as runner_job.
Json CollaborationComponent::execute(const Actor&, const Json&, const Json&, const Json&,
                                     const Json&) {
  throw BrokerError("NOT_SUPPORTED", "Collaboration services are unavailable in this environment.",
                    503);
}

// Finds nothing for any actor and id, so callers see the item as absent rather than getting an
// error.
std::optional<Json> CollaborationComponent::lookup(const Actor&, const std::string&) {
  return std::nullopt;
}

void PlaceholderAdapter::set_enable_system_actions(bool enabled) {
  // Every flag read and write takes the same mutex, so a reader on another thread sees the last
  // value written.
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

void PlaceholderChatStore::wake_waiters() {
  std::lock_guard guard(mutex_);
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

void PlaceholderWorker::start_worker() {
  std::lock_guard guard(mutex_);
  // Like the real workers: started once, never after a stop.
  if (!closed_) started_ = true;
}

// Always reports success and may be called repeatedly; once it has run, start_worker no longer
// marks the worker started.
bool PlaceholderWorker::close_worker() {
  std::lock_guard guard(mutex_);
  closed_ = true;
  return true;
}

bool PlaceholderWorker::started() const {
  std::lock_guard guard(mutex_);
  return started_;
}

bool PlaceholderWorker::closed() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

BrokerComponentFactories with_placeholders(BrokerComponentFactories f) {
  // Only factories left empty are filled, so a caller's own factory is kept. Diagnostics gets a
  // real registry on the data directory and clock; the others get placeholders that ignore their
  // arguments.
  if (!f.diagnostics) {
    f.diagnostics = [](const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock) {
      return std::make_shared<DiagnosticsRegistry>(data_dir, std::move(clock));
    };
  }
  if (!f.signin_settings) {
    f.signin_settings = [](const std::filesystem::path&) {
      return std::make_shared<PlaceholderSigninSettings>();
    };
  }
  if (!f.chat_store) {
    f.chat_store = [](const std::filesystem::path&, std::shared_ptr<Clock>) {
      return std::make_shared<PlaceholderChatStore>();
    };
  }
  if (!f.archive_mail) {
    f.archive_mail = [](std::shared_ptr<ChatStoreComponent>, const std::filesystem::path&,
                        std::shared_ptr<Clock>) { return std::make_shared<PlaceholderArchiveMail>(); };
  }
  if (!f.monitor_service) {
    f.monitor_service = [](Broker&) { return std::make_shared<PlaceholderMonitorService>(); };
  }
  if (!f.schedule_manager) {
    f.schedule_manager = [](Broker&, const std::filesystem::path&, std::shared_ptr<Clock>) {
      return std::make_shared<PlaceholderScheduleManager>();
    };
  }
  if (!f.collaboration) {
    f.collaboration = [](Broker&, const std::filesystem::path&) {
      return std::make_shared<PlaceholderCollaboration>();
    };
  }
  return f;
}

}  // namespace talvex
