// The components the broker is given or constructs, as the narrow interfaces the broker calls,
// with the factories that build them and minimal placeholders. The real components
// (DiagnosticsRegistry, ChatStore, the platform adapter, ...) are wired in through
// BrokerComponentFactories or adapters over these interfaces.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"

namespace talvex {

class Broker;

// The platform adapter: handed over by the broker's creator, closed by the broker.
class AdapterComponent {
 public:
  virtual ~AdapterComponent() = default;
  // The adapter's own copy of the global switch for system actions.
  virtual void set_enable_system_actions(bool enabled) = 0;
  virtual void close() = 0;
};

// The virtual display controller: handed over by the broker's creator and kept; the broker
// does not close it.
class VirtualDisplayComponent {
 public:
  virtual ~VirtualDisplayComponent() = default;
};

// The diagnostics registry over diagnostics.json in the data directory.
class DiagnosticsComponent {
 public:
  virtual ~DiagnosticsComponent() = default;
};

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
class MonitorServiceComponent : public WorkerComponent {};
class ScheduleManagerComponent : public WorkerComponent {};

// The input controller, built by the broker on first use.
class InputControllerComponent {
 public:
  virtual ~InputControllerComponent() = default;
  // Releases the lease held by this caller id, if any.
  virtual void release_lease_of(const std::string& holder_id) = 0;
  // input.stop on behalf of the operator: ends whatever lease is active.
  virtual void stop_as_operator() = 0;
};

// The collaboration services, built by the broker on first use.
class CollaborationComponent {
 public:
  virtual ~CollaborationComponent() = default;
  virtual void close() = 0;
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

class PlaceholderDiagnostics : public DiagnosticsComponent {};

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

// Fills every empty factory with its placeholder.
BrokerComponentFactories with_placeholders(BrokerComponentFactories factories);

}  // namespace talvex
