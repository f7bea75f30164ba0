// Folder service/components/: the components the broker is given or constructs, as the narrow
// interfaces the broker calls, and the factories that build them. Lower folders (desktop/,
// and later collaboration/, virtual_displays/, peers/) implement these interfaces and include
// nothing else of service/; this folder calls only common/ and the diagnostics registry. The
// placeholders that stand in for absent components live with the broker.
//
// The action methods have defaults that answer as the component answers where it is absent or
// unsupported, so a placeholder refuses an action instead of pretending it ran.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "service/components/actor.h"
#include "service/components/capture_image.h"
#include "service/diagnostics/diagnostics.h"

namespace talvex {

class Broker;
class ChatStore;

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
  // screen.capture with its image handed over apart from the record: answers the capture
  // record without `image_base64` and sets `image`. The default runs execute() and moves the
  // record's text out (null when the record has no text image), with no digest.
  virtual Json capture(const Json& args, CaptureImage& image);
  // Epoch seconds at which the machine's tick count started, or null where unknown.
  virtual Json boot_time() { return nullptr; }
  // The device status record; never fails.
  virtual Json status() = 0;
  // The platform capabilities record; never fails.
  virtual Json capabilities() = 0;
  // Whether the adapter reads the native input context (only the Windows adapter does).
  virtual bool reads_input_context() { return false; }
  // The input context record; an adapter without the Windows layer cannot read it.
  virtual Json input_context() { throw CodedError("NOT_SUPPORTED", kNeedsWindowsDesktop); }
  // The handle of the top-level window under a desktop point in physical pixels, 0 for none.
  virtual std::int64_t input_target_at(double /*x*/, double /*y*/) {
    throw CodedError("NOT_SUPPORTED", kNeedsWindowsDesktop);
  }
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
  // The sign-in settings record, or the status record of a failure; never throws.
  virtual Json status();
  // Failures are CodedErrors carrying the component's code, Korean message and status.
  virtual Json apply(const Json& data);
  virtual Json restore(const Json& data);
};

// The status record of a sign-in state that cannot be read.
Json signin_failure_status(const std::string& code, const std::string& message);

// The fixed Windows Settings pages opener.
class WindowsSettingsComponent {
 public:
  virtual ~WindowsSettingsComponent() = default;
  // {"page", "dispatched", "state_verified", "settings_changed"}; failures are CodedErrors with
  // their status.
  virtual Json open_page(const Json& data);
};

// The chat store over chat.sqlite3.
class ChatStoreComponent {
 public:
  virtual ~ChatStoreComponent() = default;
  // The mailbox behind the chat facade; null when there is none (the facade then refuses).
  virtual ChatStore* store() { return nullptr; }
  // Wakes every long-poll waiter so it reads again.
  virtual void wake_waiters() = 0;
  virtual void close() = 0;
  // Stores one program notice (sender "controller"); throws when it cannot be stored.
  virtual void post_notice(const std::string& sender, const std::string& recipient,
                           const std::string& text);
  // The store's status record for this identity ("user" or an agent id); throws when the store
  // cannot answer.
  virtual Json status(const std::string& identity);
  // The archive reads of the archive mailer: batches after a sequence (at most `limit`,
  // ascending) and one batch's messages as `identity` sees them. Without an archive: throws.
  virtual Json archive_batches(std::int64_t limit, std::int64_t after_sequence);
  virtual Json archive_batch_messages(const std::string& batch_id, const std::string& identity);
};

// A component with one background worker: started once, stopped with a time limit.
class WorkerComponent {
 public:
  virtual ~WorkerComponent() = default;
  virtual void start() = 0;
  // Returns whether the worker stopped within `timeout_seconds`.
  virtual bool close(double timeout_seconds) = 0;
};

// Without an archive mailer of its own, every operation refuses as the broker does when the
// mail storage could not be opened (BrokerError 503). The mailer's own refusals are
// CodedErrors.
class ArchiveMailComponent : public WorkerComponent {
 public:
  virtual Json public_settings();
  virtual Json settings_update(const Json& changes);
  // `batch_id`: null for the default batch.
  virtual Json preview(const Json& batch_id);
  virtual Json status();
};

// What the monitor service uses of the broker that built it. Explicit actions arrive holding
// the broker lock; the restore worker takes it only when it is free.
class MonitorHost {
 public:
  virtual ~MonitorHost() = default;
  virtual std::recursive_mutex& lock() = 0;
  virtual bool stopping() const = 0;
  virtual const std::shared_ptr<AdapterComponent>& adapter() const = 0;
  // None when the broker was built without a virtual display controller.
  virtual const std::shared_ptr<VirtualDisplayComponent>& virtual_display() const = 0;
  // Marks every kept capture frame as taken after a display mode change.
  virtual void invalidate_display_frames() = 0;
  // Adds one audit event without an agent and commits it at once.
  virtual void record_event_now(std::string_view kind, std::string_view message) = 0;
};

class MonitorServiceComponent : public WorkerComponent {
 public:
  // The argument rule of the six monitor actions: the arguments with their defaults filled,
  // or the service's CodedError, which the broker answers as a 400 refusal.
  virtual Json validate(const std::string& /*action*/, const Json& args) { return args; }
  // monitor.list: the adapter's monitor list, decorated with names and identities.
  virtual Json list(AdapterComponent& adapter, const Json& args);
  // Decorates a window query's result with monitor names.
  virtual Json decorate_windows(Json snapshot) { return snapshot; }
  // A driver status record with its outputs decorated with the saved aliases and preferences.
  virtual Json driver_status(Json status) { return status; }
  // The monitor actions (monitor.modes, monitor.set_mode, ...) for this caller.
  virtual Json perform(const std::string& action, const Json& args, const Actor& caller);
};

// What the schedule actions answer where the broker was built without a schedule manager.
inline constexpr const char* kSchedulesUnavailable = "Schedules are unavailable in this environment.";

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
  // Releases the lease this caller holds for this task, if any. A controller without leases
  // holds none.
  virtual void release_task(const std::string& /*holder_id*/, const std::string& /*task_id*/) {}
  // input.stop on behalf of the operator: ends whatever lease is active.
  virtual void stop_as_operator() = 0;
  // One of the nine input actions for this caller.
  virtual Json perform(const std::string& action, const Json& args, const Actor& caller);
};

// What the collaboration services use of the broker that built them. Each check takes the
// broker lock itself (it is re-entrant); no caller may hold it when it enters the services.
class CollaborationHost {
 public:
  virtual ~CollaborationHost() = default;
  virtual std::recursive_mutex& lock() = 0;
  virtual const std::filesystem::path& data_dir() const = 0;
  virtual const std::shared_ptr<Clock>& clock() const = 0;
  // The 32-byte request fingerprint key.
  virtual const std::string& request_fingerprint_key() const = 0;
  virtual bool stopping() const = 0;
  // 503 CHAT_CLOSED while stopping, 401 for an unknown or revoked agent; the chat identity
  // ("user" or the agent id) otherwise.
  virtual std::string chat_actor(const Actor& actor) = 0;
  // With `admin_only`, 403 forbidden for anyone but the operator.
  virtual void check_actor(const Actor& actor, bool admin_only) = 0;
  virtual bool task_ended(const std::string& caller, const std::string& task_id) = 0;
  // 404 invalid_agent unless `agent_id` names an active agent; call with the broker lock held.
  virtual void require_active_agent(const std::string& agent_id);
  // 409 idempotency_conflict when the other namespace holds (caller, request id).
  virtual void reserve_request_namespace(const std::string& caller, const std::string& request_id,
                                         std::string_view space) = 0;
  // What the room library sees of the chat. Without a chat store each one refuses as the chat
  // facade does (503 NOT_SUPPORTED).
  // The chat store's export page for this chat identity; options: since_id, limit, compact and
  // an optional before_id. Takes no broker lock.
  virtual Json chat_export_page(const std::string& identity, const Json& options);
  // The chat text rule; throws the chat store's refusal.
  virtual void check_chat_text(const std::string& text);
  // The chat facade's send as this caller: the chat response, replays answered from its record.
  virtual Json chat_send(const Actor& actor, const Json& data, const std::optional<std::string>& task_id);
  // The broker's archive mailer; none when it could not be built.
  virtual const std::shared_ptr<ArchiveMailComponent>& archive_mail() const;
  // Stores a paired PC's post as a chat message from `sender` ("remote-peer:" + its id) to
  // "all" with no required AI recipients, labelled with the peer's saved name; the caller
  // holds the broker lock and has checked the text. Returns the message record.
  virtual Json chat_store_remote(const std::string& sender, const std::string& text, const std::string& label);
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
  // Builds the persisted sub-services and starts the maintenance thread; once per instance.
  virtual void start() {}
  // One agent job as the runner shows it to this chat identity ("user" for the operator),
  // without operator-wide access.
  virtual Json runner_job(const std::string& identity, const std::string& job_id);
};

// How the broker builds the components it owns. An empty member means the placeholder (for
// archive_mail: no mailer).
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
  // Empty: monitor and window lists are the adapter's own, undecorated, and the monitor
  // actions fail as unsupported.
  std::function<std::shared_ptr<MonitorServiceComponent>(Broker& broker)> monitor_service;
  // Receives the broker for its schedule dispatcher and job inspector.
  // Empty: the broker has no schedules and the schedule actions are refused as unavailable.
  std::function<std::shared_ptr<ScheduleManagerComponent>(Broker& broker,
                                                           const std::filesystem::path& data_dir,
                                                           std::shared_ptr<Clock> clock)>
      schedule_manager;
  // Built by the pipeline on first use, not started.
  // Empty: collaboration requests are refused as unavailable.
  std::function<std::shared_ptr<CollaborationComponent>(Broker& broker,
                                                         const std::filesystem::path& data_dir)>
      collaboration;
  // The collaboration actions' capability records, by action name; built without the services.
  // Empty: every collaboration action is listed as unavailable.
  std::function<Json()> collaboration_capabilities;
  // Empty: the opener answers as off Windows.
  std::function<std::shared_ptr<WindowsSettingsComponent>()> windows_settings;
};

}  // namespace talvex
