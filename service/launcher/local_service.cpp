#include "service/launcher/local_service.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "collaboration/archive_mail.h"
#include "collaboration/collaboration_service.h"
#include "common/errors.h"
#include "service/broker/core.h"
#include "service/launcher/schedule_factory.h"
#include "service/http/server.h"
#include "service/broker/placeholders.h"

namespace talvex {

namespace {

// Accepts only ASCII letters, digits, underscore and hyphen; "a-B_9" passes, "a.b" fails.
bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string browser_url(std::int64_t port, std::string_view token) {
  // The port is checked before the token, so a bad port reports the port error even when the token
  // is also bad; a token of 31 or 129 characters fails before its characters are examined.
  if (port < 1 || port > 65535) throw std::invalid_argument("Invalid local service port");
  if (token.size() < 32 || token.size() > 128) {
    throw std::invalid_argument("Invalid local service credential");
  }
  for (char c : token) {
    if (!is_token_character(c)) throw std::invalid_argument("Invalid local service credential");
  }
  return dashboard_address_with_token(static_cast<std::uint16_t>(port), token);
}

void name_current_thread(const char* name) {
  // Linux keeps at most 15 bytes of a thread name; the longer names keep their beginning.
  char shortened[16];
  // strncpy writes no terminator when the name has 15 or more bytes, so the last byte is set to
  // NUL explicitly.
  std::strncpy(shortened, name, sizeof shortened - 1);
  shortened[sizeof shortened - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), shortened);
}

LocalService::LocalService(LocalServiceOptions options) {
  std::shared_ptr<AdapterComponent> adapter = options.adapter;
  std::shared_ptr<VirtualDisplayComponent> virtual_display;
  // A caller-given adapter is used as is and gets no virtual display; only an adapter built here
  // is paired with one, when make_virtual_display is set.
  if (!adapter) {
    if (options.make_adapter) {
      adapter = options.make_adapter(options.enable_system_actions);
    } else {
      adapter = std::make_shared<PlaceholderAdapter>();
      adapter->set_enable_system_actions(options.enable_system_actions);
    }
    if (options.make_virtual_display) virtual_display = options.make_virtual_display(options.data_dir);
  }

  BrokerOptions broker_options;
  broker_options.data_dir = options.data_dir;
  broker_options.adapter = adapter;
  broker_options.clock = options.clock;
  broker_options.enable_system_actions = options.enable_system_actions;
  broker_options.virtual_display = virtual_display;
  broker_options.components = std::move(options.components);
  // Each component the caller left empty gets its default; supplied ones are kept unchanged.
  if (!broker_options.components.archive_mail) {
    broker_options.components.archive_mail = collaboration::open_archive_mail;
  }
  if (!broker_options.components.collaboration) {
    broker_options.components.collaboration = [](Broker& broker, const std::filesystem::path&) {
      return make_collaboration_services(broker);
    };
  }
  if (!broker_options.components.collaboration_capabilities) {
    broker_options.components.collaboration_capabilities = collaboration_capabilities;
  }
  if (!broker_options.components.schedule_manager) {
    broker_options.components.schedule_manager = make_broker_schedule_manager;
  }
  broker_ = Broker::create(std::move(broker_options));

  // The broker already exists here, so if building the server throws, the broker is closed before
  // the exception propagates.
  try {
    server_ = std::make_shared<ControlServer>("127.0.0.1", options.port, broker_,
                                              options.web_folder, options.clock);
  } catch (...) {
    try {
      broker_->close();
    } catch (...) {
      // The server's failure is the one the caller must see.
    }
    throw;
  }
}

LocalService::~LocalService() {
  try {
    stop();
  } catch (...) {
    // A destructor cannot report; stop() was the owner's to call.
  }
}

void LocalService::set_launcher_status(const Json& record) { broker_->set_launcher_status(record); }

void LocalService::stop_input() {
  // Only an input controller the broker has already built; stop_input never creates one.
  if (auto input = broker_->input_controller()) input->stop_as_operator();
}

Json LocalService::chat_notification_snapshot() { return broker_->chat_notification_snapshot(); }

// The token is checked again on every call, so an admin token outside the accepted form makes
// url() throw.
std::string LocalService::url() const { return browser_url(server_->port(), broker_->admin_token()); }

std::uint16_t LocalService::port() const { return server_->port(); }

bool LocalService::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

bool LocalService::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_started_;
}

void LocalService::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) throw std::runtime_error(kLocalServiceStopped);
  // A second start() is a no-op, while start() after stop() throws.
  if (thread_started_) return;
  // The lambda holds its own shared copies of the server and thread state, so both stay alive for
  // a thread that stop() detaches.
  thread_ = std::thread([server = server_, state = thread_state_] {
    name_current_thread(kServiceThreadName);
    try {
      server->serve_forever(kServicePollSeconds);
    } catch (...) {
      // The loop ends; stop() still closes the socket and the broker.
    }
    std::lock_guard<std::mutex> done_lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  });
  thread_started_ = true;
}

void LocalService::stop() {
  bool was_started = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // closed_ is set under the lock, so only the first stop() continues and later calls return at
    // once.
    if (closed_) return;
    closed_ = true;
    was_started = thread_started_;
  }
  if (was_started) {
    // Waits until the loop has left its poll; asked of a loop that never ran it would wait
    // for nothing, hence only after start().
    server_->shutdown();
    std::unique_lock<std::mutex> lock(thread_state_->mutex);
    // The wait is bounded by kServiceThreadJoinSeconds; a loop that has not finished by then is
    // detached instead of joined, so stop() does not block without limit.
    const bool finished =
        thread_state_->done.wait_for(lock, std::chrono::duration<double>(kServiceThreadJoinSeconds),
                                     [this] { return thread_state_->finished; });
    lock.unlock();
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  // Both closes are attempted even when the first throws; a server failure is the one rethrown
  // over a broker failure.
  std::exception_ptr failure;
  try {
    server_->server_close();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    broker_->close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace talvex
