// The road of one action through the broker: validation, the request-id namespace claim, the
// request fingerprint, replays and conflicts, the durable request row, the run with its
// routing to the serving component, the stored response, audit events, power notices,
// failure diagnostics, the pending power record, the viewer layout, lookups and the
// collaboration branch.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "service/actions/actions.h"
#include "service/broker/core.h"
#include "service/broker/shared.h"
#include "service/diagnostics/diagnostics.h"

namespace talvex {

namespace {

namespace act = actions;
using broker_detail::failed_response;
using broker_detail::optional_text;

constexpr const char* kExecutionFailed = "The action failed; inspect the local adapter configuration.";
constexpr const char* kWindowQueryFailed =
    "Window query failed; inspect its error code and the current desktop state.";
constexpr const char* kOperatorName = "회장님";

BrokerError controller_closed() {
  return BrokerError("CONTROLLER_CLOSED", "The controller is stopping.", 503);
}

BrokerError task_ended_error() {
  return BrokerError(std::string(act::GATE_TASK_ENDED.code), std::string(act::GATE_TASK_ENDED.message), 409);
}

CodedError gate(const act::GateRefusal& refusal) {
  return CodedError(std::string(refusal.code), std::string(refusal.message));
}

using broker_detail::member;
using broker_detail::is_true;
// `args` of a request: {} when the key is left out.
Json request_args(const Json& request) {
  if (request.is_object()) {
    auto it = request.find("args");
    if (it != request.end()) return *it;
  }
  return Json::object();
}

std::optional<std::string> checked_task_id(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return text_rule(value, "task_id", 160);
}

Json response_of(const std::string& status, const std::string& request_id) {
  Json response = Json::object();
  response["status"] = status;
  response["request_id"] = request_id;
  return response;
}

bool keyed_fingerprint(const std::string& action) {
  return act::FRAME_ACTIONS.contains(action) || act::WINDOW_ACTIONS.contains(action) ||
         act::NATIVE_INPUT_ACTIONS.contains(action);
}

Json sorted_keys(const Json& args) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : args.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Json list = Json::array();
  for (auto& key : keys) list.push_back(std::move(key));
  return list;
}

// What the row keeps of the arguments: the frame, window and input arguments stay in memory.
Json durable_args(const std::string& action, const Json& args) {
  if (action == "frame.handoff") {
    const Json& context = member(args, "context");
    Json durable = Json::object();
    durable["frame_id"] = member(args, "frame_id");
    durable["context_fields"] = context.is_object() ? context.size() : 0;
    return durable;
  }
  if (act::WINDOW_ACTIONS.contains(action)) {
    Json durable = Json::object();
    durable["filter_fields"] = sorted_keys(args);
    return durable;
  }
  if (act::NATIVE_INPUT_ACTIONS.contains(action)) {
    const Json& text = member(args, "text");
    Json durable = Json::object();
    durable["fields"] = sorted_keys(args);
    durable["text_characters"] =
        text.is_string() ? code_point_length(text.get_ref<const std::string&>()) : 0;
    return durable;
  }
  return args;
}

bool is_window_query(const std::string& action, const Json& args) {
  return act::WINDOW_ACTIONS.contains(action) ||
         (action == "monitor.list" && is_true(member(args, "include_windows")));
}

bool copies_error_details(const std::string& action, const std::string& code) {
  return code.rfind("DISPLAY_IDLE_", 0) == 0 || act::NATIVE_INPUT_ACTIONS.contains(action) ||
         action == "power.cancel" || action == "power.restart" || action == "power.shutdown" ||
         action == "monitor.set_mode";
}

bool is_power_request(const std::string& action) {
  return action == "power.cancel" || action == "power.restart" || action == "power.shutdown";
}

Actor caller_actor(const std::string& caller) {
  return caller == "admin" ? Actor::admin() : Actor(caller, "agent");
}

std::string who(const std::string& caller) { return caller == "admin" ? kOperatorName : caller; }

std::int64_t delay_of(const Json& args) {
  return json_as_int64(member(args, "delay_seconds")).value_or(0);
}

using broker_detail::default_viewer;
// A stored layout that lost its shape is replaced by the default instead of failing every
// viewer action from then on.
Json usable_viewer(std::optional<Json> stored) {
  if (!stored || !stored->is_object()) return default_viewer();
  const auto count = json_as_int64(member(*stored, "count"));
  const Json& enabled = member(*stored, "enabled");
  if (!count || *count < 1 || *count > 4 || !enabled.is_array() || enabled.size() != 4) {
    return default_viewer();
  }
  for (const auto& entry : enabled) {
    if (!entry.is_boolean()) return default_viewer();
  }
  Json viewer = *stored;
  const Json& focused = member(viewer, "focused");
  if (!focused.is_null() && !json_as_int64(focused)) viewer["focused"] = nullptr;
  return viewer;
}

bool is_storage_failure(const std::exception& error) {
  return dynamic_cast<const SqliteError*>(&error) != nullptr ||
         dynamic_cast<const std::system_error*>(&error) != nullptr;
}

bool in_action_names(const std::string& action) {
  return std::find(diagnostics::ACTION_NAMES.begin(), diagnostics::ACTION_NAMES.end(), action) !=
         diagnostics::ACTION_NAMES.end();
}

constexpr const char* kNoMonitorService = "가상 모니터 제어가 없는 환경입니다.";

}  // namespace

// --- entry points ---

Json Broker::validate_monitor_action(std::string_view action, const Json& args) {
  if (!monitors_) return args;
  try {
    return monitors_->validate(std::string(action), args);
  } catch (const BrokerError&) {
    throw;
  } catch (const CodedError& e) {
    throw BrokerError(e.code(), e.message(), 400);
  }
}

Json Broker::execute(const Actor& actor, const Json& request) {
  const Json& action = member(request, "action");
  const Json args = request_args(request);
  if (action.is_string()) {
    const auto& name = action.get_ref<const std::string&>();
    if (act::COLLAB_ACTIONS.contains(name)) return collaborate(actor, request);
    if (name == "cursor.position") return cursor_position(actor, request);
    if (act::CHAT_ACTIONS.contains(name)) return execute_chat(actor, name, request);
  }

  act::validate_action(action, args, [this](std::string_view monitor_action, const Json& monitor_args) {
    return validate_monitor_action(monitor_action, monitor_args);
  });
  const std::string name = action.get<std::string>();
  const std::string request_id = text_rule(member(request, "request_id"), "request_id", 200);
  const std::optional<std::string> task_id = checked_task_id(member(request, "task_id"));

  Json source = Json::object();
  source["action"] = name;
  source["args"] = args;
  source["task_id"] = task_id ? Json(*task_id) : Json(nullptr);
  const std::string canonical = canonical_json(source);
  const std::string payload =
      keyed_fingerprint(name) ? "hmac-sha256:" + hmac_sha256_hex(fingerprint_key_, canonical) : canonical;

  std::lock_guard guard(lock_);
  if (stopping_.load()) throw controller_closed();
  check_actor(actor, false);
  reserve_request_namespace(actor.id(), request_id, "core");
  purge_transient_inputs();
  if (auto existing = request_row(actor.id(), request_id)) {
    if (existing->payload != payload) {
      throw BrokerError("idempotency_conflict",
                        "This request_id already belongs to a different action or arguments.", 409);
    }
    return stored_response(*existing);
  }
  if (task_id && task_ended(actor.id(), *task_id)) throw task_ended_error();

  RequestRow row =
      new_request_row(actor, request_id, name, canonical_json(durable_args(name, args)), task_id, payload);
  if (!act::INPUT_ACTIONS.contains(name)) row.given_args = args;
  {
    SqliteTransaction tx(*db_);
    insert_request_row(row, "pending");
    const bool cached = act::INPUT_ACTIONS.contains(name);
    if (cached) cache_transient_input(row.id, args);
    try {
      db_->run("UPDATE requests SET status = 'executing' WHERE id = ?", {row.id});
      tx.commit();
    } catch (...) {
      if (cached) discard_transient_input(row.id);
      throw;
    }
  }
  return run(row, true);
}

Json Broker::cursor_position(const Actor& actor, const Json& request) {
  act::validate_action(Json("cursor.position"), request_args(request));
  const std::string request_id = text_rule(member(request, "request_id"), "request_id", 200);
  const std::optional<std::string> task_id = checked_task_id(member(request, "task_id"));
  auto checks = [&] {
    std::lock_guard guard(lock_);
    if (stopping_.load() || closed_.load()) throw controller_closed();
    check_actor(actor, false);
    if (task_id && task_ended(actor.id(), *task_id)) throw task_ended_error();
  };
  checks();
  Json sample;
  try {
    sample = adapter_->execute("cursor.position", Json::object());
  } catch (const CodedError& error) {
    throw BrokerError(error.code(), error.message(), 400);
  }
  checks();
  Json response = response_of("completed", request_id);
  response["result"] = std::move(sample);
  return response;
}

Json Broker::execute_chat(const Actor& actor, const std::string& action, const Json& request) {
  const Json args = request_args(request);
  if (!args.is_object()) throw BrokerError("invalid_argument", "args must be an object.");
  const std::string request_id = text_rule(member(request, "request_id"), "request_id", 200);
  const std::optional<std::string> task_id = checked_task_id(member(request, "task_id"));
  if (action == "chat.send") {
    if (args.contains("request_id")) {
      throw BrokerError("invalid_argument", "Use the outer request_id for chat.send.");
    }
    Json data = args;
    data["request_id"] = request_id;
    return chat_send(actor, data, task_id);
  }
  if (action == "chat.edit") {
    {
      std::lock_guard guard(lock_);
      check_chat_actor(actor);
      if (task_id && task_ended(actor.id(), *task_id)) throw task_ended_error();
    }
    return chat_edit(actor, args);
  }
  if (action == "chat.status") {
    if (!args.empty()) throw BrokerError("invalid_argument", "chat.status accepts no arguments.");
    return chat_status(actor);
  }
  if (action == "chat.export") return chat_export(actor, args);
  if (action == "chat.wait") return chat_wait(actor, args);
  return chat_read(actor, args);
}

void Broker::check_chat_actor(const Actor& actor) {
  std::lock_guard guard(lock_);
  if (stopping_.load()) throw BrokerError("CHAT_CLOSED", "The controller is stopping.", 503);
  check_actor(actor, false);
}

Json Broker::lookup_execution(const Actor& actor, const std::string& request_id) {
  text_rule(Json(request_id), "request_id", 200);
  std::shared_ptr<CollaborationComponent> services;
  {
    std::lock_guard guard(lock_);
    check_actor(actor, false);
    purge_transient_inputs();
    if (auto row = request_row(actor.id(), request_id)) return stored_response(*row);
    const bool ledger_exists = std::filesystem::exists(data_dir_ / "collaboration-requests.sqlite3");
    services = collaboration(ledger_exists && options_.components.collaboration);
  }
  std::optional<Json> found;
  if (services) found = services->lookup(actor, request_id);
  {
    std::lock_guard guard(lock_);
    check_actor(actor, false);
  }
  if (found) return *found;
  throw BrokerError("not_found", "Request not found for this caller.", 404);
}

Json Broker::collaborate(const Actor& actor, const Json& request) {
  bool keys_ok = request.is_object();
  if (keys_ok) {
    for (const auto& [key, value] : request.items()) {
      if (key != "action" && key != "args" && key != "request_id" && key != "task_id") keys_ok = false;
    }
  }
  if (!keys_ok) {
    throw BrokerError("invalid_argument", "Use action, args, request_id and optional task_id.");
  }
  std::shared_ptr<CollaborationComponent> services;
  {
    std::lock_guard guard(lock_);
    check_chat_actor(actor);
    services = collaboration(true);
  }
  const Json& task_id = member(request, "task_id");
  if (!task_id.is_null()) text_rule(task_id, "task_id", 160);
  // Entered without the broker lock: the collaboration lock comes before it.
  return services->execute(actor, member(request, "action"), request_args(request),
                           member(request, "request_id"), task_id);
}

std::shared_ptr<CollaborationComponent> Broker::collaboration(bool build) {
  std::lock_guard guard(lock_);
  auto services = collaboration_.load();
  if (!services && build) {
    ensure_open();
    if (!options_.components.collaboration) {
      throw BrokerError("NOT_SUPPORTED", "Collaboration services are unavailable in this environment.", 503);
    }
    services = options_.components.collaboration(*this, data_dir_);
    collaboration_.store(services);
  }
  return services;
}

void Broker::reserve_request_namespace(const std::string& caller, const std::string& request_id,
                                       std::string_view space) {
  std::lock_guard guard(lock_);
  ensure_open();
  std::string claimed;
  {
    SqliteTransaction tx(*db_);
    db_->run("INSERT OR IGNORE INTO request_namespaces (caller, request_id, namespace) VALUES (?, ?, ?)",
             {caller, request_id, std::string(space)});
    auto row = db_->query_one(
        "SELECT namespace FROM request_namespaces WHERE caller = ? AND request_id = ?",
        {caller, request_id});
    claimed = row ? row->text("namespace") : std::string(space);
    // Committed before any later check, so a request refused afterwards keeps its claim.
    tx.commit();
  }
  if (claimed != space) {
    throw BrokerError("idempotency_conflict", "This request ID belongs to another controller operation.",
                      409);
  }
}

bool Broker::task_ended(const std::string& caller, const std::string& task_id) {
  std::lock_guard guard(lock_);
  ensure_open();
  return db_->query_one("SELECT 1 AS ended FROM tasks WHERE caller = ? AND task_id = ?",
                        {caller, task_id})
      .has_value();
}

std::optional<Broker::RequestRow> Broker::request_row(const std::string& caller,
                                                      const std::string& request_id) {
  auto found = db_->query_one(
      "SELECT id, caller, request_id, payload, agent_id, action, args, task_id, status, response "
      "FROM requests WHERE caller = ? AND request_id = ?",
      {caller, request_id});
  if (!found) return std::nullopt;
  return request_row_from(*found);
}

Broker::RequestRow Broker::request_row_from(const SqliteRow& found) {
  RequestRow row;
  row.id = found.text("id");
  row.caller = found.text("caller");
  row.request_id = found.text("request_id");
  row.payload = found.text("payload");
  row.agent_id = found.text_or_null("agent_id");
  row.action = found.text("action");
  row.args = found.text("args");
  row.task_id = found.text_or_null("task_id");
  row.status = found.text("status");
  row.response = found.text_or_null("response");
  return row;
}

Broker::RequestRow Broker::new_request_row(const Actor& actor, const std::string& request_id,
                                           const std::string& action, std::string args,
                                           const std::optional<std::string>& task_id,
                                           const std::string& payload) {
  RequestRow row;
  row.id = new_uuid_hex();
  row.caller = actor.id();
  row.request_id = request_id;
  row.action = action;
  row.args = std::move(args);
  if (!actor.is_admin()) row.agent_id = actor.id();
  row.task_id = task_id;
  row.status = "executing";
  row.payload = payload;
  return row;
}

void Broker::insert_request_row(const RequestRow& row, const std::string& status) {
  db_->run(
      "INSERT INTO requests (id, caller, request_id, payload, agent_id, action, args, task_id, "
      "status, created_at, response) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)",
      {row.id, row.caller, row.request_id, row.payload, optional_text(row.agent_id), row.action, row.args,
       optional_text(row.task_id), status, clock_->now()});
}

Json Broker::stored_response(const RequestRow& row) {
  // A row without a response is pending, or its run could not store one; say so as it is.
  if (!row.response) return response_of(row.status, row.request_id);
  return public_response(parse_strict(*row.response), row);
}

// --- the run ---

Json Broker::run(const RequestRow& row, bool already_executing) {
  std::lock_guard guard(lock_);
  ensure_open();
  if (!already_executing) {
    SqliteTransaction tx(*db_);
    db_->run("UPDATE requests SET status = 'executing' WHERE id = ?", {row.id});
    tx.commit();
  }

  const Actor caller = caller_actor(row.caller);
  const bool window_query_kind = act::WINDOW_ACTIONS.contains(row.action) || row.action == "monitor.list";
  Json args = Json::object();
  Json response;
  try {
    args = row.given_args ? *row.given_args : execution_args(row);
    Json result = shape_result(row.action, args, perform(row.action, args, caller));
    canonical_json(result);  // the result must be storable as it is
    response = response_of("completed", row.request_id);
    response["result"] = std::move(result);
  } catch (const CodedError& error) {
    std::string code = error.code();
    std::string message = error.message();
    if (window_query_kind && is_window_query(row.action, args)) {
      if (!diagnostics::reason_for_error(code)) code = "execution_failed";
      message = kWindowQueryFailed;
    }
    response = failed_response(row.request_id, code, message,
                               copies_error_details(row.action, code) ? error.details() : Json(nullptr));
  } catch (const std::exception&) {
    std::string message = kExecutionFailed;
    if (window_query_kind && is_window_query(row.action, args)) message = kWindowQueryFailed;
    response = failed_response(row.request_id, "execution_failed", message);
  }
  discard_transient_input(row.id);

  const std::string outcome = response["status"].get<std::string>();
  std::string event_message = row.action + ": " + outcome;
  if (outcome == "completed" && row.action == "screen.off") {
    const Json& result = response["result"];
    if (member(result, "mode") == "windows_idle") {
      event_message += is_true(member(result, "automatic_sleep_disabled"))
                           ? " (windows_idle, timeout_seconds=300, automatic_sleep_disabled=true)"
                           : " (windows_idle, timeout_seconds=300)";
    }
  }
  {
    SqliteTransaction tx(*db_);
    db_->run("UPDATE requests SET status = ?, response = ? WHERE id = ?",
             {outcome, canonical_json(response), row.id});
    event("execution_" + outcome, event_message, row.agent_id);
    tx.commit();
  }

  if (is_power_request(row.action)) post_power_notice(row, args, response);
  if (outcome == "failed") record_failure_diagnostic(row, response);
  return public_response(response, row);
}

void Broker::post_power_notice(const RequestRow& row, const Json& args, const Json& response) {
  const bool completed = response["status"] == "completed";
  std::string text = "[전원 요청] " + who(row.caller) + " · " + row.action + " · " +
                     (completed ? "completed" : "failed") + " · 지연 " +
                     std::to_string(delay_of(args)) + "초 · 강제 " +
                     (is_true(member(args, "force")) ? "True" : "False") + ". ";
  if (completed) {
    text += "취소: power.cancel (Windows 대기 시간 안에서만 가능).";
  } else {
    text += "오류: " + response["error"]["code"].get<std::string>();
  }
  try {
    chat_->post_notice("controller", "all", text);
  } catch (const std::exception&) {
    // The action's outcome stands; the missing notice is recorded instead.
    SqliteTransaction tx(*db_);
    event("power_notice_failed", "Power result saved; board notification could not be stored.");
    tx.commit();
  }
}

void Broker::record_failure_diagnostic(const RequestRow& row, const Json& response) {
  const Json mapped = failure_diagnostic(response["error"]["code"]);
  std::string stage = "execution";
  if (row.action == "screen.capture" || act::FRAME_ACTIONS.contains(row.action)) stage = "capture";
  if (act::WINDOW_ACTIONS.contains(row.action)) stage = "inspection";
  Json fields = Json::object();
  fields["component"] = "controller";
  fields["stage"] = stage;
  fields["status"] = "blocked";
  fields["reason"] = mapped["reason"];
  if (!mapped["error_code"].is_null()) fields["error_code"] = mapped["error_code"];
  fields["actor_id"] = row.caller;
  fields["request_id"] = row.id;
  if (in_action_names(row.action)) fields["action"] = row.action;
  diagnostics_->record(fields);
}

Json Broker::perform(const std::string& action, const Json& args, const Actor& caller) {
  if (act::NATIVE_INPUT_ACTIONS.contains(action)) {
    if (action == "input.acquire") {
      const Json& task = member(args, "task_id");
      if (task.is_string() && task_ended(caller.id(), task.get<std::string>())) {
        throw gate(act::GATE_TASK_ENDED);
      }
    }
    return inputs()->perform(action, args, caller);
  }
  if (act::SYSTEM_ACTIONS.contains(action) && action != "screen.on" && action != "power.cancel" &&
      !enable_system_actions_) {
    throw gate(act::GATE_SYSTEM_ACTIONS_DISABLED);
  }
  if (act::SCHEDULE_ACTIONS.contains(action)) {
    if (!scheduler_) throw CodedError("NOT_SUPPORTED", kSchedulesUnavailable);
    std::optional<std::string> owner;
    if (!caller.is_admin()) owner = caller.id();
    Json result = Json::object();
    if (action == "schedule.list") {
      result["schedules"] = scheduler_->list(owner);
    } else if (action == "schedule.cancel") {
      result["schedule"] = scheduler_->cancel(member(args, "id").get<std::string>(), owner);
    } else {
      const std::string scheduled = member(args, "action").get<std::string>();
      const Json scheduled_args = args.contains("args") ? args["args"] : Json::object();
      if (act::SYSTEM_ACTIONS.contains(scheduled) && scheduled != "screen.on" && !enable_system_actions_) {
        throw gate(act::GATE_SCHEDULE_SYSTEM_ACTIONS_DISABLED);
      }
      if (is_true(member(scheduled_args, "force")) && !allow_force_power_) {
        throw gate(act::GATE_POWER_FORCE_DISABLED);
      }
      const Json repeat = args.contains("repeat_seconds") ? args["repeat_seconds"] : Json(0);
      result["schedule"] = scheduler_->create(caller.id(), scheduled,
                                              member(args, "run_at").get<std::string>(),
                                              scheduled_args, repeat);
    }
    return result;
  }
  if (action == "driver.status") return observed_driver_status();
  if (action == "monitor.list") return monitors_ ? monitors_->list(*adapter_, args) : adapter_->execute(action, args);
  if (act::WINDOW_ACTIONS.contains(action)) {
    Json snapshot = adapter_->execute(action, args);
    return monitors_ ? monitors_->decorate_windows(std::move(snapshot)) : snapshot;
  }
  if (act::MONITOR_ACTIONS.contains(action)) {
    if (!monitors_) throw CodedError("NOT_SUPPORTED", kNoMonitorService);
    return monitors_->perform(action, args, caller);
  }
  if (act::DRIVER_ACTIONS.contains(action)) {
    if (!virtual_display_) throw gate(act::GATE_VIRTUAL_DISPLAY_UNAVAILABLE);
    return virtual_display_->perform(action, args);
  }
  if (action == "diagnostics.report") return perform_diagnostics_report(args, caller);
  if (act::FRAME_ACTIONS.contains(action)) return perform_frame(action, args);
  if (action.rfind("viewer.", 0) == 0) return perform_viewer(action, args);
  if (action == "system.status") return adapter_->execute(action, Json::object());
  if (is_power_request(action)) return perform_power(action, args, caller);
  // Packed here, with its image apart from the record; shape_result leaves it as it is.
  if (action == "screen.capture") return capture(args);
  return adapter_->execute(action, args);
}


Json Broker::perform_diagnostics_report(const Json& args, const Actor& caller) {
  std::string component = "controller";
  if (!caller.is_admin()) {
    const AgentRecord record = agent(caller.id());
    component = diagnostics_report_component(false, record.provider, record.name);
  }
  Json result = Json::object();
  result["event"] = diagnostics_->record_report(component, caller.id(), args);
  return result;
}

Json Broker::perform_viewer(const std::string& action, const Json& args) {
  std::optional<Json> stored;
  if (auto row = db_->query_one("SELECT value FROM settings WHERE key = 'viewer'")) {
    stored = try_parse_strict(row->text("value"));
  }
  Json viewer = usable_viewer(std::move(stored));
  const std::int64_t count = *json_as_int64(viewer["count"]);
  const Json focused = viewer["focused"];
  if (action == "viewer.set_count") {
    const std::int64_t new_count = *json_as_int64(args["count"]);
    viewer["count"] = new_count;
    if (!focused.is_null() && *json_as_int64(focused) > new_count) viewer["focused"] = nullptr;
  } else if (action == "viewer.unfocus") {
    viewer["focused"] = nullptr;
  } else {
    const std::int64_t tile = *json_as_int64(args["monitor_id"]);
    if (tile > count) throw BrokerError("invalid_argument", "The preview tile is not active.");
    Json& enabled = viewer["enabled"][static_cast<std::size_t>(tile - 1)];
    if (action == "viewer.focus") {
      if (!enabled.get<bool>()) throw BrokerError("invalid_argument", "The preview tile is disabled.");
      viewer["focused"] = tile;
    } else {
      enabled = args["enabled"].get<bool>();
      if (!enabled.get<bool>() && !focused.is_null() && *json_as_int64(focused) == tile) {
        viewer["focused"] = nullptr;
      }
    }
  }
  db_->run("INSERT OR REPLACE INTO settings (key, value) VALUES ('viewer', ?)", {canonical_json(viewer)});
  Json result = Json::object();
  result["viewer"] = std::move(viewer);
  result["preview_only"] = true;
  return result;
}

Json Broker::perform_power(const std::string& action, const Json& args, const Actor& caller) {
  const bool force = is_true(member(args, "force"));
  const std::int64_t delay = delay_of(args);
  if (force && !allow_force_power_) throw gate(act::GATE_POWER_FORCE_DISABLED);
  if (force) {
    const std::string notice = "[강제 전원 요청 시작] " + who(caller.id()) + " · " + action + " · " +
                               std::to_string(delay) +
                               "초 뒤 · 저장하지 않은 내용이 사라질 수 있습니다. Windows 대기 중 취소: "
                               "power.cancel. 이 알림은 다른 AI의 업무 종료 확인을 뜻하지 않습니다.";
    try {
      chat_->post_notice("controller", "all", notice);
    } catch (const std::exception&) {
      throw CodedError("POWER_NOTICE_UNAVAILABLE",
                       "강제 종료 전 알림을 저장하지 못해 실행하지 않았습니다. 채팅 저장소를 확인하세요.");
    }
  }

  Json result = adapter_->execute(action, args);
  if (!result.is_object()) return result;
  const bool nothing_pending = is_true(member(result, "nothing_pending"));
  if (!is_true(member(result, "dispatched")) && !nothing_pending) return result;

  const double now = clock_->now();
  Json record = Json::object();
  record["action"] = action;
  record["requested_at"] = now;
  record["scheduled_at"] = action == "power.cancel" ? Json(nullptr) : Json(now + static_cast<double>(delay));
  record["delay_seconds"] = delay;
  record["force"] = force;
  record["actor_id"] = caller.id();
  record["status"] = nothing_pending ? "none_pending"
                     : action == "power.cancel" ? "cancelled"
                                                : "countdown_requested";
  record["os_state_verified"] = false;
  record["source"] = "controller_accepted_request";
  try {
    SqliteTransaction tx(*db_);
    db_->run("INSERT OR REPLACE INTO settings (key, value) VALUES ('pending_power', ?)",
             {canonical_json(record)});
    tx.commit();
    memory_pending_power_.reset();
    result["pending_power"] = record;
  } catch (const std::exception& error) {
    if (!is_storage_failure(error)) throw;
    record["persistence"] = "memory_only_until_controller_restart";
    memory_pending_power_ = record;
    result["pending_power"] = record;
    result["pending_state_error"] = "PERSISTENCE_FAILED";
    result["state_verified"] = false;
  }
  return result;
}

std::optional<Json> Broker::pending_power() {
  std::lock_guard guard(lock_);
  ensure_open();
  std::optional<Json> record = memory_pending_power_;
  if (!record) {
    if (auto row = db_->query_one("SELECT value FROM settings WHERE key = 'pending_power'")) {
      record = try_parse_strict(row->text("value"));
    }
  }
  if (!record || !record->is_object()) return std::nullopt;
  if (member(*record, "status") == "countdown_requested") {
    Json boot = nullptr;
    try {
      boot = adapter_->boot_time();
    } catch (const std::exception&) {
      boot = nullptr;  // an unreadable boot time counts as none
    }
    const auto boot_at = json_as_double(boot);
    const auto requested = json_as_double(member(*record, "requested_at"));
    if (boot_at && requested && *requested < *boot_at - 2.0) {
      (*record)["status"] = "prior_boot_record";
      (*record)["historical"] = true;
      (*record)["os_state_verified"] = false;
      (*record)["summary_ko"] = "이전 Windows 부팅 전에 전달한 요청 기록입니다. 현재 종료 대기가 아닙니다.";
    }
  }
  if (member(*record, "status") == "countdown_requested") {
    const double scheduled = json_as_double(member(*record, "scheduled_at")).value_or(0.0);
    if (scheduled <= clock_->now()) (*record)["status"] = "deadline_elapsed_unverified";
  }
  return record;
}

}  // namespace talvex
