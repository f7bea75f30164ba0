// The broker: one object per data directory that owns the operator's and the agents'
// credentials, the state database, the global settings, the audit events, the broker lock
// and the components it constructs.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "service/actor.h"
#include "service/broker_components.h"

namespace talvex {

// A start-up refusal of the broker's own kind (data directory in use, invalid token or key
// file); its text is the start-up message. The creator turns it into its own message.
class BrokerStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDataDirectoryInUse = "Another service is already using this data directory.";
inline constexpr const char* kInvalidAdminToken =
    "Invalid admin-token.txt; preserve the file and restore a valid token.";
inline constexpr const char* kInvalidFingerprintKey = "The request fingerprint key is invalid.";

struct BrokerOptions {
  std::filesystem::path data_dir;
  std::shared_ptr<AdapterComponent> adapter;  // required
  std::shared_ptr<Clock> clock;               // default: the system clock
  // The command-line switch: when on it wins over the stored setting and is not written.
  bool enable_system_actions = false;
  std::shared_ptr<VirtualDisplayComponent> virtual_display;  // none when absent
  BrokerComponentFactories components;                       // empty members: placeholders
};

// An agents row.
struct AgentRecord {
  std::string id;
  std::string name;
  std::string provider;
  std::string token_hash;
  std::string status;
  double created_at = 0;
};

// The last driver job reported to diagnostics: (job id, job status).
using DriverJobMarker = std::pair<std::string, std::string>;

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Builds and opens a broker; throws BrokerStartupError for the broker's own refusals and the
  // failing step's error otherwise. On any failure everything already opened is released.
  static std::shared_ptr<Broker> create(BrokerOptions options);

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  Actor authenticate(std::string_view token);

  // The actor re-check; call with the broker lock held.
  void check_actor(const Actor& actor, bool admin_only);
  // The active agent with this id, or 404 invalid_agent; call with the broker lock held.
  AgentRecord agent(const std::string& agent_id);

  Json create_agent(const Actor& actor, const Json& data);
  Json rename_agent(const Actor& actor, const std::string& agent_id, const Json& data);
  Json revoke_agent(const Actor& actor, const std::string& agent_id);

  // Adds one audit event inside the caller's transaction (call with the broker lock held).
  void event(std::string_view kind, std::string_view message,
             const std::optional<std::string>& agent_id = std::nullopt);
  // Marks elapsed legacy grant records expired.
  void expire();

  void close();

  // Members other components read. The database and the switches are guarded by lock().
  std::recursive_mutex& lock() { return lock_; }
  SqliteDatabase& db();
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  const std::shared_ptr<AdapterComponent>& adapter() const { return adapter_; }
  const std::shared_ptr<VirtualDisplayComponent>& virtual_display() const { return virtual_display_; }
  const std::shared_ptr<DiagnosticsComponent>& diagnostics() const { return diagnostics_; }
  const std::shared_ptr<SigninSettingsComponent>& signin_settings() const { return signin_settings_; }
  const std::shared_ptr<ChatStoreComponent>& chat() const { return chat_; }
  // None when the archive mailer could not open its storage.
  const std::shared_ptr<ArchiveMailComponent>& archive_mail() const { return archive_mail_; }
  const std::shared_ptr<MonitorServiceComponent>& monitors() const { return monitors_; }
  const std::shared_ptr<ScheduleManagerComponent>& scheduler() const { return scheduler_; }
  const std::string& admin_token() const { return admin_token_; }
  const std::string& request_fingerprint_key() const { return fingerprint_key_; }
  bool stopping() const { return stopping_.load(); }
  bool closed() const { return closed_.load(); }

  // Switches (read under the broker lock).
  bool enable_system_actions() const { return enable_system_actions_; }
  bool chat_notifications_enabled() const { return chat_notifications_enabled_; }
  bool chat_show_private_ai() const { return chat_show_private_ai_; }
  bool allow_force_power() const { return allow_force_power_; }
  const std::optional<DriverJobMarker>& last_driver_job() const { return last_driver_job_; }

 private:
  friend struct BrokerTestAccess;

  explicit Broker(BrokerOptions options);
  void open();
  void release_after_failed_open() noexcept;
  void open_state_database();
  void recover();
  void load_settings();
  bool stored_flag(const char* key, bool fallback);
  // 503 CONTROLLER_CLOSED once the databases are closed.
  void ensure_open() const;

  BrokerOptions options_;
  std::filesystem::path data_dir_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<AdapterComponent> adapter_;
  std::shared_ptr<VirtualDisplayComponent> virtual_display_;

  std::optional<DirectoryLock> instance_lock_;
  std::shared_ptr<DiagnosticsComponent> diagnostics_;
  std::optional<DriverJobMarker> last_driver_job_;
  std::recursive_mutex lock_;
  std::shared_ptr<SigninSettingsComponent> signin_settings_;
  std::string admin_token_;
  std::string admin_digest_;
  std::string fingerprint_key_;
  std::unique_ptr<SqliteDatabase> db_;
  std::shared_ptr<ChatStoreComponent> chat_;
  std::shared_ptr<ArchiveMailComponent> archive_mail_;
  std::shared_ptr<MonitorServiceComponent> monitors_;
  std::shared_ptr<ScheduleManagerComponent> scheduler_;
  // Built on first use by the pipeline; null until then. Atomic because close reads them
  // before it takes the broker lock.
  std::atomic<std::shared_ptr<InputControllerComponent>> input_controller_;
  std::atomic<std::shared_ptr<CollaborationComponent>> collaboration_;

  bool enable_system_actions_ = false;
  bool chat_notifications_enabled_ = true;
  bool chat_show_private_ai_ = true;
  bool allow_force_power_ = false;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace talvex
