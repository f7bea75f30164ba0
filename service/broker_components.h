// The components the broker is given or constructs, as the narrow interfaces the broker calls,
// with the factories that build them and minimal placeholders. The real components
// (ChatStore, the platform adapter, ...) are wired in through BrokerComponentFactories or
// adapters over these interfaces; the diagnostics registry is used as it is.
//
// The action methods have defaults that answer as the component answers where it is absent or
// unsupported, so a placeholder refuses an action instead of pretending it ran.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "service/actor.h"
#include "service/diagnostics.h"

namespace talvex {

class Broker;

// What the platform adapter answers off Windows for every action that needs the Windows layer.
inline constexpr const char* kNeedsWindowsDesktop =
    "This action requires an interactive Windows desktop session.";

// The platform adapter: handed over by the broker's creator, closed by the broker.
class AdapterComponent {
 public:
  virtual ~AdapterComponent() = default;
  // The adapter's own copy of the global switch for system actions.
  virtual void set_enable_system_actions(bool enabled) = 0;
  virtual void close() = 0;
  // Runs one platform action and returns its result record; failures are CodedErrors
  // (the adapter's AdapterError).
  virtual Json execute(const std::string& action, const Json& args);
  // Epoch seconds at which the machine's tick count started, or null where unknown.
  virtual Json boot_time() { return nullptr; }
};

// The virtual display controller: handed over by the broker's creator and kept; the broker
// does not close it.
class VirtualDisplayComponent {
 public:
  virtual ~VirtualDisplayComponent() = default;
  // driver.install, driver.uninstall, driver.set_count, driver.add_mode, monitor.enable,
  // monitor.disable.
  virtual Json perform(const std::string& action, const Json& args);
  // The driver status record.
  virtual Json status();
};

// The driver status answered without a virtual display controller.
Json unsupported_driver_status();

// The diagnostics registry over diagnostics.json in the data directory.
using DiagnosticsComponent = DiagnosticsRegistry;

// The sign-in preferences controller over the folder signin-settings-backup.
class SigninSettingsComponent {
 public:
  virtual ~SigninSettingsComponent() = default;
};

// The chat store over chat.sqlite3.
class ChatStoreComponent {
 public:
  virtual ~ChatStoreComponent() = default;
  // Wakes every long-poll waiter so it reads again.
  virtual void wake_waiters() = 0;
  virtual void close() = 0;
  // Stores one program notice (sender "controller"); throws when it cannot be stored.
  virtual void post_notice(const std::string& sender, const std::string& recipient,
                           const std::string& text);
};

// A component with one background worker: started once, stopped with a time limit.
class WorkerComponent {
 public:
  virtual ~WorkerComponent() = default;
  virtual void start() = 0;
  // Returns whether the worker stopped within `timeout_seconds`.
  virtual bool close(double timeout_seconds) = 0;
};

class ArchiveMailComponent : public WorkerComponent {};

class MonitorServiceComponent : public WorkerComponent {
 public:
  // monitor.list: the adapter's monitor list, decorated with names and identities.
  virtual Json list(AdapterComponent& adapter, const Json& args);
  // Decorates a window query's result with monitor names.
  virtual Json decorate_windows(Json snapshot) { return snapshot; }
  // The monitor actions (monitor.modes, monitor.set_mode, ...) for this caller.
  virtual Json perform(const std::string& action, const Json& args, const Actor& caller);
};

class ScheduleManagerComponent : public WorkerComponent {
 public:
  // `owner`: the agent whose schedules are concerned; none for the operator (no filter).
  virtual Json list(const std::optional<std::string>& owner);
  virtual Json cancel(const std::string& id, const std::optional<std::string>& owner);
  virtual Json create(const std::string& owner, const std::string& action, const std::string& run_at,
                      const Json& args, const Json& repeat_seconds);
};

// The input controller, built by the broker on first use.
class InputControllerComponent {
 public:
  virtual ~InputControllerComponent() = default;
  // Releases the lease held by this caller id, if any.
  virtual void release_lease_of(const std::string& holder_id) = 0;
  // input.stop on behalf of the operator: ends whatever lease is active.
  virtual void stop_as_operator() = 0;
  // One of the nine input actions for this caller.
  virtual Json perform(const std::string& action, const Json& args, const Actor& caller);
};

// The collaboration services, built by the broker on first use.
class CollaborationComponent {
 public:
  virtual ~CollaborationComponent() = default;
  virtual void close() = 0;
  // Runs one collaboration action; `request_id` and `task_id` as the caller sent them.
  virtual Json execute(const Actor& actor, const Json& action, const Json& args,
                       const Json& request_id, const Json& task_id);
  // The stored response of this caller's collaboration request, if there is one.
  virtual std::optional<Json> lookup(const Actor& actor, const std::string& request_id);
};

// How the broker builds the components it owns. An empty member means the placeholder.
struct BrokerComponentFactories {
  // Receives the data directory; the registry keeps diagnostics.json there.
  std::function<std::shared_ptr<DiagnosticsComponent>(const std::filesystem::path& data_dir,
                                                       std::shared_ptr<Clock> clock)>
      diagnostics;
  std::function<std::shared_ptr<SigninSettingsComponent>(const std::filesystem::path& folder)>
      signin_settings;
  std::function<std::shared_ptr<ChatStoreComponent>(const std::filesystem::path& file,
                                                     std::shared_ptr<Clock> clock)>
      chat_store;
  std::function<std::shared_ptr<ArchiveMailComponent>(std::shared_ptr<ChatStoreComponent> chat,
                                                       const std::filesystem::path& data_dir,
                                                       std::shared_ptr<Clock> clock)>
      archive_mail;
  // Receives the broker itself; a service that keeps it should keep a weak reference.
  std::function<std::shared_ptr<MonitorServiceComponent>(Broker& broker)> monitor_service;
  // Receives the broker for its schedule dispatcher and job inspector.
  std::function<std::shared_ptr<ScheduleManagerComponent>(Broker& broker,
                                                           const std::filesystem::path& data_dir,
                                                           std::shared_ptr<Clock> clock)>
      schedule_manager;
  // Built by the pipeline on first use, not started.
  std::function<std::shared_ptr<CollaborationComponent>(Broker& broker,
                                                         const std::filesystem::path& data_dir)>
      collaboration;
};

// Placeholders: they hold no files and run no threads; they only remember what was asked.

class PlaceholderAdapter : public AdapterComponent {
 public:
  void set_enable_system_actions(bool enabled) override;
  void close() override;
  bool enable_system_actions() const;
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  bool enable_system_actions_ = false;
  bool closed_ = false;
};

// A registry without a file, for tests that do not look at diagnostics.json.
class PlaceholderDiagnostics : public DiagnosticsRegistry {
 public:
  PlaceholderDiagnostics() : DiagnosticsRegistry(DiagnosticsRegistryOptions{}, nullptr) {}
};

class PlaceholderSigninSettings : public SigninSettingsComponent {};

class PlaceholderChatStore : public ChatStoreComponent {
 public:
  void wake_waiters() override;
  void close() override;
  int wake_count() const;
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  int wakes_ = 0;
  bool closed_ = false;
};

class PlaceholderWorker {
 public:
  void start_worker();
  bool close_worker();
  bool started() const;
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
};

class PlaceholderArchiveMail : public ArchiveMailComponent, public PlaceholderWorker {
 public:
  void start() override { start_worker(); }
  bool close(double) override { return close_worker(); }
};

class PlaceholderMonitorService : public MonitorServiceComponent, public PlaceholderWorker {
 public:
  void start() override { start_worker(); }
  bool close(double) override { return close_worker(); }
};

class PlaceholderScheduleManager : public ScheduleManagerComponent, public PlaceholderWorker {
 public:
  void start() override { start_worker(); }
  bool close(double) override { return close_worker(); }
};

class PlaceholderCollaboration : public CollaborationComponent {
 public:
  void close() override {}
};

// Fills every empty factory with its placeholder.
BrokerComponentFactories with_placeholders(BrokerComponentFactories factories);

}  // namespace talvex
