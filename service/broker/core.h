// Folder service/broker/: the broker and its pipeline, caches, chat facade, tasks, settings,
// documents and placeholders. It may call common/, platform/, desktop/ and the other service
// folders; it reaches the components it owns only through service/components/.
//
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
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "service/components/actor.h"
#include "service/http/broker_api.h"
#include "service/components/components.h"

namespace talvex {

namespace desktop {
class CaptureContext;
class InputNative;
}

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
  // The input controller's native sender; default: NativeInputWindows over the machine's input
  // calls, loaded on its first send.
  std::shared_ptr<desktop::InputNative> input_native;
};

// The chat store component over chat.sqlite3 that the broker opens unless its factory is
// replaced.
std::shared_ptr<ChatStoreComponent> open_chat_store(const std::filesystem::path& file,
                                                    std::shared_ptr<Clock> clock);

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

class Broker : public BrokerApi,
               public CollaborationHost,
               public MonitorHost,
               public std::enable_shared_from_this<Broker> {
 public:
  // Builds and opens a broker; throws BrokerStartupError for the broker's own refusals and the
  // failing step's error otherwise. On any failure everything already opened is released.
  static std::shared_ptr<Broker> create(BrokerOptions options);

  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  Actor authenticate(std::string_view token) override;

  // The actor re-check; call with the broker lock held.
  void check_actor(const Actor& actor, bool admin_only) override;
  // The active agent with this id, or 404 invalid_agent; call with the broker lock held.
  AgentRecord agent(const std::string& agent_id);
  void require_active_agent(const std::string& agent_id) override { agent(agent_id); }

  Json create_agent(const Actor& actor, const Json& data) override;
  Json rename_agent(const Actor& actor, const std::string& agent_id, const Json& data) override;
  Json revoke_agent(const Actor& actor, const std::string& agent_id) override;

  // Adds one audit event inside the caller's transaction (call with the broker lock held).
  void event(std::string_view kind, std::string_view message,
             const std::optional<std::string>& agent_id = std::nullopt);
  // Marks elapsed legacy grant records expired.
  void expire();

  // The action pipeline: the entry of /api/execute and of scheduled runs. Refusals before
  // anything is recorded are BrokerErrors; every outcome after recording is the stored
  // action response.
  Json execute(const Actor& actor, const Json& request) override;
  // The stored response of the caller's request, from the broker's rows or the collaboration
  // services; 404 not_found otherwise.
  Json lookup_execution(const Actor& actor, const std::string& request_id) override;
  // Hands a collaboration request to the collaboration services (built on first use).
  Json collaborate(const Actor& actor, const Json& request) override;
  // Claims (caller, request id) for "core" or "collaboration" in its own transaction, or 409
  // when the other namespace holds it. Also called by the collaboration services under the
  // broker lock.
  void reserve_request_namespace(const std::string& caller, const std::string& request_id,
                                 std::string_view space) override;
  // The pending power record as it is to be shown, or none.
  std::optional<Json> pending_power();
  // Whether this caller has ended the task (call with the broker lock held).
  bool task_ended(const std::string& caller, const std::string& task_id) override;

  // The chat facade's operations. The pipeline routes the chat actions here.
  Json chat_send(const Actor& actor, const Json& data, const std::optional<std::string>& task_id) override;
  // The room library's view of the chat (collaboration services).
  Json chat_export_page(const std::string& identity, const Json& options) override;
  void check_chat_text(const std::string& text) override;
  Json chat_store_remote(const std::string& sender, const std::string& text, const std::string& label) override;
  Json chat_edit(const Actor& actor, const Json& data) override;
  Json chat_read(const Actor& actor, const Json& data) override;
  Json chat_export(const Actor& actor, const Json& data) override;
  Json chat_wait(const Actor& actor, const Json& data) override;
  Json chat_status(const Actor& actor) override;
  // The chat identity of an actor ("user" or the agent id) after the chat actor check; also
  // the collaboration services' identity mapping.
  std::string chat_actor(const Actor& actor) override;
  // Active agent ids by enrolment time, then id (call with the broker lock held).
  std::vector<std::string> chat_ai_ids();
  // The icon's unread summary; never waits for the broker lock.
  Json chat_notification_snapshot();
  // The public legacy grant records, newest first; only this agent's when one is given.
  Json public_grants(const std::optional<std::string>& agent_id);

  // The rest of the HTTP API's operations (BrokerApi). Those not written yet answer from
  // core_api.cpp; whoever writes one removes its line there.
  void start_scheduler() override;
  void purge_expired_frames() override;
  Json state(const Actor& actor) override;
  Json capabilities(const Actor& actor) override;
  Json diagnostics_state(const Actor& actor) override;
  Json chat_operator_read(const Actor& actor, const Json& data) override;
  Json mail_settings(const Actor& actor, const Json& data) override;
  Json mail_preview(const Actor& actor, const Json& data) override;
  Json update_device(const Actor& actor, const Json& data) override;
  Json update_settings(const Actor& actor, const Json& data) override;
  Json open_windows_settings(const Actor& actor, const Json& data) override;
  Json signin_settings_status(const Actor& actor) override;
  Json change_signin_settings(const Actor& actor, const Json& data, bool restore) override;
  Json create_grant(const Actor& actor, const Json& data) override;
  Json revoke_grant(const Actor& actor, const std::string& record_id) override;
  Json decide(const Actor& actor, const std::string& request_row_id, const Json& data) override;
  Json end_task(const Actor& actor, const std::string& task_id) override;

  // The launcher's last tray status record, shown in the state document.
  void set_launcher_status(const Json& record);
  // The schedule manager's dispatcher: runs one due entry for its owner ("admin" or an agent
  // id) unless the broker is stopping or `deadline` (epoch seconds) has passed.
  Json dispatch_schedule(const std::string& owner_id, const std::string& action, const Json& args,
                         const std::string& request_id, double deadline);
  // The schedule manager's job inspector: ten fields of the owner's job.
  Json inspect_scheduled_job(const std::string& owner_id, const std::string& job_id);
  // The driver status record, decorated, after reporting a changed driver job to diagnostics
  // (call with the broker lock held).
  Json observed_driver_status();

  void close();

  // The frame checks the input controller calls back (broker lock re-entered): a frame
  // verification whose `valid` also requires the present foreground window to be one recorded
  // in the frame, and the point mapping of (x, y) or 400 INPUT_TARGET_CHANGED.
  Json verify_input_frame(const std::string& frame_id, const std::string& actor_id);
  Json input_point(const std::string& frame_id, const Json& x, const Json& y, const std::string& actor_id);
  // The input controller if the pipeline has built one, else null. Builds nothing and takes no
  // lock, so the icon's stop reaches only the controller's own lock.
  std::shared_ptr<InputControllerComponent> input_controller() const;
  // Marks every kept capture frame as taken before a display mode change.
  void invalidate_display_frames() override;
  // The restore worker's audit events: one event in its own transaction.
  void record_event_now(std::string_view kind, std::string_view message) override;

  // Members other components read. The database and the switches are guarded by lock().
  std::recursive_mutex& lock() override { return lock_; }
  SqliteDatabase& db();
  const std::filesystem::path& data_dir() const override { return data_dir_; }
  const std::shared_ptr<Clock>& clock() const override { return clock_; }
  const std::shared_ptr<AdapterComponent>& adapter() const override { return adapter_; }
  const std::shared_ptr<VirtualDisplayComponent>& virtual_display() const override { return virtual_display_; }
  const std::shared_ptr<DiagnosticsComponent>& diagnostics() const { return diagnostics_; }
  const std::shared_ptr<SigninSettingsComponent>& signin_settings() const { return signin_settings_; }
  const std::shared_ptr<ChatStoreComponent>& chat() const { return chat_; }
  // None when the archive mailer could not open its storage.
  const std::shared_ptr<ArchiveMailComponent>& archive_mail() const override { return archive_mail_; }
  const std::shared_ptr<MonitorServiceComponent>& monitors() const { return monitors_; }
  const std::shared_ptr<ScheduleManagerComponent>& scheduler() const { return scheduler_; }
  const std::string& admin_token() const { return admin_token_; }
  const std::string& request_fingerprint_key() const override { return fingerprint_key_; }
  bool stopping() const override { return stopping_.load(); }
  bool closed() const { return closed_.load(); }

  // Switches (read under the broker lock).
  bool enable_system_actions() const { return enable_system_actions_; }
  bool chat_notifications_enabled() const { return chat_notifications_enabled_; }
  bool chat_show_private_ai() const { return chat_show_private_ai_; }
  bool allow_force_power() const { return allow_force_power_; }
  const std::optional<DriverJobMarker>& last_driver_job() const { return last_driver_job_; }

 private:
  friend struct BrokerTestAccess;

  // The monitor service's own argument rule, its refusals as 400 BrokerErrors; without a
  // service the monitor actions pass here and fail when they run.
  Json validate_monitor_action(std::string_view action, const Json& args);

  explicit Broker(BrokerOptions options);
  void open();
  void release_after_failed_open() noexcept;
  void open_state_database();
  void recover();
  void load_settings();
  bool stored_flag(const char* key, bool fallback);
  // 503 CONTROLLER_CLOSED once the databases are closed.
  void ensure_open() const;

  // One request row as the pipeline reads it.
  struct RequestRow {
    std::string id;
    std::string caller;
    std::string request_id;
    std::string action;
    std::string args;  // canonical JSON of the durable arguments
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;
    std::string status;
    std::string payload;
    std::optional<std::string> response;
    // The arguments exactly as received, while the request that brought them runs: the
    // stored form is sorted, and a schedule keeps its caller's key order.
    std::optional<Json> given_args;
  };
  Json cursor_position(const Actor& actor, const Json& request);
  Json execute_chat(const Actor& actor, const std::string& action, const Json& request);
  // The chat actor check: 503 CHAT_CLOSED while stopping, then the actor re-check.
  void check_chat_actor(const Actor& actor);
  std::optional<RequestRow> request_row(const std::string& caller, const std::string& request_id);
  // The row of `requests` as request_row and decide select it (id through response).
  static RequestRow request_row_from(const SqliteRow& found);
  // A new, not yet stored row of the actor's request; its status is "executing".
  RequestRow new_request_row(const Actor& actor, const std::string& request_id, const std::string& action,
                             std::string args, const std::optional<std::string>& task_id,
                             const std::string& payload);
  // Inserts `row` with `status` in place of its own; the caller holds the transaction.
  void insert_request_row(const RequestRow& row, const std::string& status);
  // The stored response of a row, rebuilt.
  Json stored_response(const RequestRow& row);
  Json run(const RequestRow& row, bool already_executing);
  Json perform(const std::string& action, const Json& args, const Actor& caller);
  Json perform_viewer(const std::string& action, const Json& args);
  Json perform_power(const std::string& action, const Json& args, const Actor& caller);
  Json perform_frame(const std::string& action, const Json& args);
  Json perform_diagnostics_report(const Json& args, const Actor& caller);
  // The documents' parts, built from one driver status read (broker lock held).
  Json capabilities_document(const Json& driver);
  Json diagnostics_snapshot(const Json& driver);
  Json state_requests(const std::optional<std::string>& agent_id);
  std::shared_ptr<InputControllerComponent> inputs();
  std::shared_ptr<CollaborationComponent> collaboration(bool build);
  // Result shaping and rebuilding over the image, window snapshot and frame caches.
  Json shape_result(const std::string& action, const Json& args, Json result);
  Json public_response(const Json& stored, const RequestRow& row);
  // Whether any text holds the operator's or an enrolled agent's token.
  bool holds_credential(const std::vector<std::string>& texts);
  // A stored chat send response with its message reference replaced by the message now.
  Json chat_send_response(const Json& stored, const RequestRow& row);
  // Fails the pending rows that meet `condition` (SQL of ours over `requests`, never input).
  void cancel_pending(const std::string& condition, const std::vector<SqlValue>& values,
                      const std::string& code, const std::string& message);
  // `terms` holds duration_mode, minutes and task_id as given.
  Json new_grant_record(const Json& agent_id, const Json& actions, const Json& terms,
                        const std::optional<std::string>& bound_request);
  void post_power_notice(const RequestRow& row, const Json& args, const Json& response);
  void record_failure_diagnostic(const RequestRow& row, const Json& response);

  // Transient input cache: the real arguments of INPUT_ACTIONS rows, in memory only.
  struct TransientInput {
    double expires_at = 0;
    std::size_t size = 0;
    Json args;
  };
  void cache_transient_input(const std::string& row_id, const Json& args);
  void discard_transient_input(const std::string& row_id);
  // Discards the entry; a row still pending fails with input_expired.
  void expire_transient_input(const std::string& row_id);
  // Drops expired entries; a row still pending fails with input_expired.
  void purge_transient_inputs();
  Json execution_args(const RequestRow& row);

  // Image and window snapshot caches: (expiry, size, text) by reference, oldest first.
  struct CacheEntry {
    double expires_at = 0;
    std::size_t size = 0;
    std::shared_ptr<const std::string> text;
  };
  // The capture frame store, built on first use (broker lock held).
  std::shared_ptr<desktop::CaptureContext> frames();
  Json verify_frame(const std::string& frame_id);
  // screen.capture: the adapter's capture, packed for storing.
  Json capture(const Json& args);
  Json pack_capture(Json capture, CaptureImage image);
  Json pack_window_snapshot(const Json& snapshot);
  // Whether the reference is still cached and unexpired (broker lock held).
  bool image_cached(const std::string& reference);
  bool snapshot_cached(const std::string& reference);
  // Drops expired frames, images and snapshots.
  void purge_caches();
  // Empties every cache and drops the frame store (close).
  void clear_caches();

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
  std::atomic<bool> chat_notifications_enabled_{true};
  bool chat_show_private_ai_ = true;
  bool allow_force_power_ = false;
  std::optional<Json> launcher_status_;
  std::once_flag scheduler_started_;

  // Oldest first.
  std::vector<std::pair<std::string, TransientInput>> transient_inputs_;
  std::size_t transient_input_bytes_ = 0;
  std::vector<std::pair<std::string, CacheEntry>> images_;
  std::size_t image_characters_ = 0;
  std::vector<std::pair<std::string, CacheEntry>> snapshots_;
  std::size_t snapshot_bytes_ = 0;
  std::shared_ptr<desktop::CaptureContext> frame_store_;
  // Monotonic time until which chat eviction waits after it failed.
  std::optional<double> chat_prune_paused_until_;
  // A pending power record that could not be stored; shown instead of the stored one.
  std::optional<Json> memory_pending_power_;
  // The icon's last chat notification snapshot, read when the broker lock is busy.
  std::mutex chat_snapshot_mutex_;
  Json chat_snapshot_ = nullptr;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace talvex
