// The operator's direct routes (switches, nickname, archive mail, sign-in preferences, Windows
// Settings pages), the driver status with its diagnostics events, the diagnostics snapshot,
// the start of the background components and the schedule manager's two callbacks.
#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/text.h"
#include "service/broker/core.h"

namespace talvex {

namespace {

// One switch under three names: for example, enable_system_actions in a request is stored under
// the settings key system_actions and audited as Global system actions enabled or disabled.
struct SwitchKey {
  std::string_view name;     // the request and reply key
  std::string_view setting;  // the settings row
  std::string_view label;    // the audit event's prefix
};

// The order in which changes are applied and audited.
constexpr std::array<SwitchKey, 4> kSwitches = {{
    {"enable_system_actions", "system_actions", "Global system actions"},
    {"chat_notifications", "chat_notifications", "Chat notifications"},
    {"allow_force_power", "allow_force_power", "Explicit forced power"},
    {"chat_show_private_ai", "chat_show_private_ai", "Operator private AI view"},
}};

// Refusal message for mail_settings when there is no mailer; mail_preview uses its own shorter
// message.
constexpr const char* kMailStorageInvalid =
    "메일 설정 파일을 읽을 수 없습니다. 기존 파일을 보존하고 로컬 저장소를 확인하세요.";

// The marker files whose presence starts the collaboration services with the broker.
constexpr std::array<std::string_view, 4> kCollaborationMarkers = {
    "summary-automation/settings.json", "library-mail/summary-mail.sqlite3",
    "peer-link/settings.json", "peer-sync/peer-sync.sqlite3"};

// The ten job fields the schedule manager reads before dispatching a repeat.
constexpr std::array<const char*, 10> kInspectedJobFields = {
    "id",          "owner",           "profile_id",         "status",
    "reason",      "exit_code",       "process_exit_observed", "result_complete",
    "partial_result_received", "profile_blocked"};

struct DriverJobEvent {
  std::string_view job_status;
  std::string_view status;
  std::string_view reason;
};

// A job status missing from this table is recorded as info with reason operation_failed by
// observed_driver_status.
constexpr std::array<DriverJobEvent, 5> kDriverJobEvents = {{
    {"pending_uac", "pending", "uac_required"},
    {"running", "running", "started"},
    {"succeeded", "succeeded", "completed"},
    {"failed", "failed", "driver_action_failed"},
    {"cancelled", "cancelled", "uac_cancelled"},
}};

// Only the literal id admin becomes the operator. Any other id becomes an agent, which must still
// pass check_actor.
Actor owner_actor(const std::string& owner_id) {
  return owner_id == "admin" ? Actor::admin() : Actor(owner_id, "agent");
}

// The shape a schedule callback receives instead of an exception: status failed plus an error
// object holding code and message.
Json schedule_failure(const char* code, const char* message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json response = Json::object();
  response["status"] = "failed";
  response["error"] = std::move(error);
  return response;
}

// A component's refusal as the broker reports it. A BrokerError passes as it is; `keep_status`
// keeps the component's status, else it becomes a 400.
[[noreturn]] void rethrow_component_error(const CodedError& error, bool keep_status) {
  // A BrokerError keeps its own code, message and status even when keep_status is false.
  if (const auto* broker_error = dynamic_cast<const BrokerError*>(&error)) throw *broker_error;
  throw BrokerError(error.code(), error.message(), keep_status ? error.status() : 400);
}

// Other exception types pass through unchanged.
template <class F>
Json component_call(bool keep_status, F&& call) {
  try {
    return call();
  } catch (const CodedError& error) {
    rethrow_component_error(error, keep_status);
  }
}

}  // namespace

// Validates the whole body before writing anything. It then writes and audits each given switch in
// one transaction, and only after the commit updates the in-memory switches and the adapter. The
// reply always carries all four switches.
Json Broker::update_settings(const Actor& actor, const Json& data) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);
  // Refuses an empty object, an array or null, and any body with one unknown key or one
  // non-boolean value, even if its other keys are good.
  bool valid = data.is_object() && !data.empty();
  if (valid) {
    for (const auto& [key, value] : data.items()) {
      bool known = false;
      for (const auto& entry : kSwitches) known = known || entry.name == key;
      if (!known || !value.is_boolean()) valid = false;
    }
  }
  if (!valid) {
    throw BrokerError("invalid_argument",
                      "Settings accept boolean enable_system_actions, chat_notifications, "
                      "allow_force_power and chat_show_private_ai only.");
  }

  // Staged first: the switches change only once the stored values are committed.
  std::array<bool, 4> next = {enable_system_actions_, chat_notifications_enabled_.load(), allow_force_power_,
                              chat_show_private_ai_};
  {
    // A throwing write leaves the transaction uncommitted; the failing-commit test shows that
    // earlier rows and events from this call do not remain.
    SqliteTransaction tx(*db_);
    for (std::size_t i = 0; i < kSwitches.size(); ++i) {
      const auto& entry = kSwitches[i];
      auto it = data.find(std::string(entry.name));
      // Switches absent from the body keep their current value in next and get neither a row nor
      // an event.
      if (it == data.end()) continue;
      next[i] = it->get<bool>();
      db_->run("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
               {std::string(entry.setting), canonical_json(Json(next[i]))});
      // Written whether or not the value differs, so sending enable_system_actions true twice
      // audits Global system actions enabled twice.
      event("settings_changed", std::string(entry.label) + (next[i] ? " enabled" : " disabled"));
    }
    tx.commit();
  }
  // Reached only after the commit, so a failed write leaves the in-memory switches unchanged.
  enable_system_actions_ = next[0];
  chat_notifications_enabled_ = next[1];
  allow_force_power_ = next[2];
  chat_show_private_ai_ = next[3];
  // The adapter learns only of the system-actions switch, and only when the body named it.
  if (data.contains("enable_system_actions")) adapter_->set_enable_system_actions(enable_system_actions_);

  Json reply = Json::object();
  reply["enable_system_actions"] = enable_system_actions_;
  reply["chat_notifications"] = chat_notifications_enabled_.load();
  reply["allow_force_power"] = allow_force_power_;
  reply["chat_show_private_ai"] = chat_show_private_ai_;
  return reply;
}

Json Broker::update_device(const Actor& actor, const Json& data) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);
  // Exactly one key, nickname, is accepted, and the change is stored without any audit event.
  if (!data.is_object() || data.size() != 1 || !data.contains("nickname")) {
    throw BrokerError("invalid_argument", "Only the device nickname can be changed.");
  }
  // The tests show the 60 limit counts characters, not bytes: 58 letters plus two multi-byte
  // characters pass, while 61 letters fail with Invalid nickname.
  const std::string nickname = text_rule(data.at("nickname"), "nickname", 60);
  SqliteTransaction tx(*db_);
  db_->run("INSERT OR REPLACE INTO settings (key, value) VALUES ('nickname', ?)",
           {canonical_json(Json(nickname))});
  tx.commit();
  Json reply = Json::object();
  reply["nickname"] = nickname;
  return reply;
}

// A null body reads the public settings; any other body goes to settings_update and is audited
// without its values. Both answers also carry the mailer's status.
Json Broker::mail_settings(const Actor& actor, const Json& data) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);
  // Checked before the body, unlike in mail_preview, so even a read answers 503 when no mailer
  // exists.
  if (!archive_mail_) throw BrokerError("MAIL_STORAGE_INVALID", kMailStorageInvalid, 503);
  // With keep_status false, a mailer refusal keeps its code and message but becomes a 400, e.g.
  // 422 turns into 400.
  return component_call(false, [&] {
    Json settings;
    if (data.is_null()) {
      settings = archive_mail_->public_settings();
    } else {
      settings = archive_mail_->settings_update(data);
      SqliteTransaction tx(*db_);
      // Runs only after settings_update returned, so a refused update leaves no event.
      event("mail_settings_changed", "Local user updated archive-mail settings; no credential values logged.");
      tx.commit();
    }
    Json reply = Json::object();
    reply["settings"] = std::move(settings);
    reply["status"] = archive_mail_->status();
    return reply;
  });
}

Json Broker::mail_preview(const Actor& actor, const Json& data) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);
  // The body must be an empty object or hold only batch_id. It is checked before the mailer's
  // absence, so a bad body gives 400 even without a mailer.
  if (!data.is_object() || data.size() > 1 || (data.size() == 1 && !data.contains("batch_id"))) {
    throw BrokerError("invalid_argument", "Preview accepts an optional batch_id only.");
  }
  if (!archive_mail_) throw BrokerError("MAIL_STORAGE_INVALID", "메일 저장소를 확인하세요.", 503);
  // A missing batch_id is passed on as JSON null.
  const Json batch_id = data.contains("batch_id") ? data.at("batch_id") : Json(nullptr);
  return component_call(false, [&] { return archive_mail_->preview(batch_id); });
}

Json Broker::signin_settings_status(const Actor& actor) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);
  return component_call(true, [&] { return signin_settings_->status(); });
}

Json Broker::change_signin_settings(const Actor& actor, const Json& data, bool restore) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);
  // With the global switch off, the component is never called.
  if (!enable_system_actions_) {
    throw BrokerError("SYSTEM_ACTIONS_DISABLED", "전체 전원 제어를 켠 뒤 직접 적용하세요.", 403);
  }
  Json result = component_call(true, [&] {
    return restore ? signin_settings_->restore(data) : signin_settings_->apply(data);
  });
  // Only an object reply whose changed is the boolean true is audited. A missing, false or
  // non-boolean changed records nothing, and the reply is returned unaltered either way.
  const auto changed = result.is_object() ? result.find("changed") : result.end();
  if (result.is_object() && changed != result.end() && changed->is_boolean() && changed->get<bool>()) {
    SqliteTransaction tx(*db_);
    event("settings_changed",
          restore ? "Operator restored sign-in settings" : "Operator selected never require sign-in");
    tx.commit();
  }
  return result;
}

// Only the actor check holds the broker lock; the opener is built and called after release.
Json Broker::open_windows_settings(const Actor& actor, const Json& data) {
  {
    std::lock_guard guard(lock_);
    check_actor(actor, true);
  }
  // A new opener is built on every call, from the configured factory or else the default
  // component.
  const auto& make = options_.components.windows_settings;
  std::shared_ptr<WindowsSettingsComponent> opener =
      make ? make() : std::make_shared<WindowsSettingsComponent>();
  return component_call(true, [&] { return opener->open_page(data); });
}

// Records one diagnostics event whenever the job's id-and-status pair differs from the last
// recorded one, so repeated reads of the same job add nothing. The status is returned through the
// monitors component when one exists.
Json Broker::observed_driver_status() {
  std::lock_guard guard(lock_);
  if (!virtual_display_) return unsupported_driver_status();
  Json status = virtual_display_->status();
  const Json* job = nullptr;
  if (status.is_object()) {
    auto it = status.find("job");
    if (it != status.end() && it->is_object()) job = &*it;
  }
  if (job) {
    auto id = job->find("id");
    auto job_status = job->find("status");
    // A job lacking a string id or a string status records nothing but is still returned.
    if (id != job->end() && id->is_string() && job_status != job->end() && job_status->is_string()) {
      DriverJobMarker marker{id->get<std::string>(), job_status->get<std::string>()};
      if (marker != last_driver_job_) {
        std::string_view event_status = "info";
        std::string_view reason = "operation_failed";
        // No break, but job statuses are distinct, so at most one row matches. For example,
        // running gives running/started, while an unlisted mystery keeps info/operation_failed.
        for (const auto& row : kDriverJobEvents) {
          if (row.job_status == marker.second) {
            event_status = row.status;
            reason = row.reason;
          }
        }
        Json fields = Json::object();
        fields["component"] = "driver";
        fields["stage"] = "driver_control";
        fields["status"] = std::string(event_status);
        fields["reason"] = std::string(reason);
        diagnostics_->record(fields);
        // Stored only after recording, which is what stops the same marker from being reported
        // again.
        last_driver_job_ = std::move(marker);
      }
    }
  }
  return monitors_ ? monitors_->driver_status(std::move(status)) : status;
}

// Yields 0 active agents when the query returns no row. Takes no lock itself; diagnostics_state
// calls it while holding the broker lock.
Json Broker::diagnostics_snapshot(const Json& driver) {
  auto row = db_->query_one("SELECT COUNT(*) AS active FROM agents WHERE status = 'active'");
  const std::int64_t active = row ? row->integer("active") : 0;
  return diagnostics_->snapshot(Json(enable_system_actions_), driver, Json(active));
}

Json Broker::diagnostics_state(const Actor& actor) {
  std::lock_guard guard(lock_);
  // With false, any valid caller passes, agent or operator. Reading the snapshot can also record
  // driver events.
  check_actor(actor, false);
  return diagnostics_snapshot(observed_driver_status());
}

void Broker::set_launcher_status(const Json& record) {
  std::lock_guard guard(lock_);
  launcher_status_ = record;
}

void Broker::start_scheduler() {
  // call_once makes every later call a no-op. Collaboration services start only if a marker file
  // exists.
  std::call_once(scheduler_started_, [&] {
    if (scheduler_) scheduler_->start();
    if (monitors_) monitors_->start();
    if (archive_mail_) archive_mail_->start();

    bool marked = false;
    for (auto marker : kCollaborationMarkers) {
      std::error_code ignored;
      // Stops checking at the first existing marker. A failed check counts as absent, because
      // exists with an error_code returns false on error.
      marked = marked || std::filesystem::exists(data_dir_ / marker, ignored);
    }
    if (!marked) return;
    // Not reported by design: the services are then built and started on their first request.
    try {
      std::shared_ptr<CollaborationComponent> services;
      {
        std::lock_guard guard(lock_);
        // Built under the broker lock but started after it is released.
        services = collaboration(true);
      }
      services->start();
    } catch (const std::exception&) {
    }
  });
}

Json Broker::dispatch_schedule(const std::string& owner_id, const std::string& action,
                               const Json& args, const std::string& request_id, double deadline) {
  std::unique_lock guard(lock_);
  if (stopping_.load() || closed_.load()) {
    return schedule_failure("SCHEDULE_CLOSED", "The controller is stopping.");
  }
  // Strictly greater, so a deadline equal to the clock reading still runs; closed or late
  // schedules return a failure reply rather than throwing.
  if (clock_->now() > deadline) {
    return schedule_failure("SCHEDULE_MISSED", "The schedule expired while waiting for another operation.");
  }
  const Actor owner = owner_actor(owner_id);
  Json request = Json::object();
  request["action"] = action;
  request["args"] = args;
  request["request_id"] = request_id;
  // Every action other than runner.start runs through execute with the broker lock still held.
  if (action != "runner.start") return execute(owner, request);

  // The owner is checked while the lock is still held, since runner.start then executes without
  // it.
  check_actor(owner, false);
  // The collaboration lock comes before the broker lock, so it is released first.
  guard.unlock();
  return execute(owner, request);
}

// Unlike dispatch_schedule, a stopping or closed broker throws a 503 here instead of returning a
// failure reply.
Json Broker::inspect_scheduled_job(const std::string& owner_id, const std::string& job_id) {
  std::shared_ptr<CollaborationComponent> services;
  std::string identity;
  {
    std::lock_guard guard(lock_);
    if (stopping_.load() || closed_.load()) {
      throw BrokerError("SCHEDULE_CLOSED", "The controller is stopping.", 503);
    }
    const Actor owner = owner_actor(owner_id);
    check_actor(owner, false);
    // Builds the services if needed, without starting them.
    services = collaboration(true);
    // The operator's jobs are read under the identity user, and an agent's under its own id.
    identity = owner.is_admin() ? "user" : owner.id();
  }
  const Json job = services->runner_job(identity, job_id);
  Json fields = Json::object();
  // Every listed field appears: missing fields, or a job that is not an object, give null. Fields
  // outside the list, such as prompt, are dropped.
  for (const char* key : kInspectedJobFields) {
    auto it = job.is_object() ? job.find(key) : job.end();
    fields[key] = job.is_object() && it != job.end() ? *it : Json(nullptr);
  }
  return fields;
}

}  // namespace talvex
