// Ended tasks, legacy grant records and the operator's decisions on request rows left pending
// by earlier versions. Grant records are kept for the record only: they never gate execution.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/text.h"
#include "service/actions/actions.h"
#include "service/broker/core.h"
#include "service/broker/shared.h"

namespace talvex {

namespace {

namespace act = actions;
using broker_detail::failed_response;
using broker_detail::optional_text;

// Upper bound on a minutes-mode grant, enforced through integer_rule; 525600 is 365 × 24 × 60, so
// the latest expiry is now plus 31,536,000 seconds.
constexpr std::int64_t kMaxGrantMinutes = 525600;

using broker_detail::invalid;

// HTTP-style 409 conflict, raised when a grant or approval names a task whose end is already
// recorded.
BrokerError task_already_ended() { return BrokerError("task_ended", "The task has already ended.", 409); }

using broker_detail::member;
// Builds the outward grant shape from a grants row: the stored actions text is parsed back into an
// array, and a null expires_at or task_id becomes JSON null. legacy_record_only is always true on
// every record returned here.
Json public_grant(const SqliteRow& row) {
  Json record = Json::object();
  record["id"] = row.text("id");
  record["agent_id"] = row.text("agent_id");
  record["actions"] = parse_strict(row.text("actions"));
  record["resource"] = row.text("resource");
  record["duration_mode"] = row.text("duration_mode");
  record["created_at"] = row.real("created_at");
  const auto expires = row.real_or_null("expires_at");
  record["expires_at"] = expires ? Json(*expires) : Json(nullptr);
  record["status"] = row.text("status");
  const auto task = row.text_or_null("task_id");
  record["task_id"] = task ? Json(*task) : Json(nullptr);
  record["legacy_record_only"] = true;
  return record;
}

// Shared SELECT prefix; callers append WHERE or ORDER BY. Its columns are exactly the ones
// public_grant reads.
constexpr const char* kGrantColumns =
    "SELECT id, agent_id, actions, resource, duration_mode, created_at, expires_at, status, task_id "
    "FROM grants";

}  // namespace

// The task_id length check (up to 160) runs before the lock is taken. Everything else happens
// inside one transaction, which is committed only after every caller has been processed.
Json Broker::end_task(const Actor& actor, const std::string& task_id) {
  text_rule(Json(task_id), "task_id", 160);
  std::lock_guard guard(lock_);
  SqliteTransaction tx(db());
  check_actor(actor, false);
  // A non-admin ends only its own task. An admin ends the same task_id for itself and for every
  // agent row, in created_at order.
  std::vector<std::string> callers{actor.id()};
  if (actor.is_admin()) {
    for (const auto& row : db_->query("SELECT id FROM agents ORDER BY created_at, id")) {
      callers.push_back(row.text("id"));
    }
  }
  // Loaded once for the whole loop. When no input controller is present, only database rows
  // change.
  const auto input = input_controller_.load();
  for (const auto& caller : callers) {
    if (input) input->release_task(caller, task_id);
    // OR IGNORE keeps the first ended_at, so ending a task twice does not fail.
    db_->run("INSERT OR IGNORE INTO tasks (caller, task_id, ended_at) VALUES (?, ?, ?)",
             {caller, task_id, clock_->now()});
    // Only active task-mode grants for this caller and task are expired; once and minutes grants
    // stay as they are.
    db_->run(
        "UPDATE grants SET status = 'expired' WHERE agent_id = ? AND status = 'active' "
        "AND duration_mode = 'task' AND task_id = ?",
        {caller, task_id});
    // Pending requests for the caller and task become status "expired", each with a stored failed
    // response.
    cancel_pending("caller = ? AND task_id = ?", {caller, task_id}, "expired", "The task has ended.");
  }
  // Admin events carry no agent id; an agent's own event carries its id.
  std::optional<std::string> agent_id;
  if (!actor.is_admin()) agent_id = actor.id();
  event("task_ended", "Task-bound permissions and pending requests ended.", agent_id);
  tx.commit();

  Json reply = Json::object();
  reply["task_id"] = task_id;
  reply["status"] = "ended";
  return reply;
}

// The condition is spliced inside parentheses, so an OR in it cannot escape the status = 'pending'
// filter; values bind its placeholders. Each matching row gets status = code and a failed response
// with that code, and its transient input is discarded.
void Broker::cancel_pending(const std::string& condition, const std::vector<SqlValue>& values,
                            const std::string& code, const std::string& message) {
  std::lock_guard guard(lock_);
  SqliteTransaction tx(db());
  const auto rows =
      db_->query("SELECT id, request_id FROM requests WHERE status = 'pending' AND (" + condition + ")", values);
  for (const auto& row : rows) {
    db_->run("UPDATE requests SET status = ?, response = ? WHERE id = ?",
             {code, canonical_json(failed_response(row.text("request_id"), code, message)), row.text("id")});
    discard_transient_input(row.text("id"));
  }
  tx.commit();
}

// Validates and inserts only. It takes no lock or transaction itself, and both callers here
// already hold lock_ and an open transaction.
Json Broker::new_grant_record(const Json& agent_id, const Json& actions, const Json& terms,
                              const std::optional<std::string>& bound_request) {
  const AgentRecord owner = agent(text_rule(agent_id, "agent_id", 160));

  // Actions must form a non-empty array of known names. The set drops duplicates and sorts, so
  // ["b","a","a"] is stored as ["a","b"].
  bool actions_ok = actions.is_array() && !actions.empty();
  std::set<std::string> names;
  if (actions_ok) {
    for (const auto& name : actions) {
      if (!name.is_string() || !act::ACTIONS.contains(name.get<std::string>())) {
        actions_ok = false;
        break;
      }
      names.insert(name.get<std::string>());
    }
  }
  if (!actions_ok) {
    throw BrokerError("invalid_action", "Grant actions must contain only supported action names.", 400);
  }

  const Json& resource = member(terms, "resource");
  // A missing resource is accepted the same as "local"; the row always stores 'local'.
  if (!resource.is_null() && resource != "local") throw invalid("Only the local resource is supported.");

  const Json& mode_value = member(terms, "duration_mode");
  // Defaults to "once" when duration_mode is absent or null.
  std::string mode = "once";
  if (!mode_value.is_null()) {
    if (!mode_value.is_string() || !act::MODES.contains(mode_value.get<std::string>())) {
      throw invalid("Invalid duration_mode.");
    }
    mode = mode_value.get<std::string>();
  }
  std::optional<std::string> task_id;
  if (const Json& task = member(terms, "task_id"); !task.is_null()) task_id = text_rule(task, "task_id", 160);
  // Task mode needs a task_id. Other modes accept one, but the insert then stores null for it.
  if (mode == "task" && !task_id) throw invalid("Task-bound permission requires task_id.");
  const double now = clock_->now();
  std::optional<double> expires_at;
  if (mode == "minutes") {
    // Minutes are read only in minutes mode and must be in the range 1 to kMaxGrantMinutes; for
    // example, 30 gives an expiry of now + 1800 seconds.
    const std::int64_t minutes = integer_rule(member(terms, "minutes"), "minutes", 1, kMaxGrantMinutes);
    expires_at = now + static_cast<double>(minutes) * 60.0;
  }
  // Checked against the owning agent for any mode whenever a task_id was given.
  if (task_id && task_ended(owner.id, *task_id)) throw task_already_ended();

  Json sorted = Json::array();
  for (const auto& name : names) sorted.push_back(name);
  const std::string id = new_uuid_hex();
  db_->run(
      "INSERT INTO grants (id, agent_id, actions, resource, duration_mode, created_at, expires_at, status, "
      "task_id, bound_request) VALUES (?, ?, ?, 'local', ?, ?, ?, 'active', ?, ?)",
      {id, owner.id, canonical_json(sorted), mode, now, expires_at ? SqlValue(*expires_at) : SqlValue(nullptr),
       mode == "task" ? optional_text(task_id) : SqlValue(nullptr),
       mode == "once" ? optional_text(bound_request) : SqlValue(nullptr)});
  event("grant_created", "Legacy grant record created; automatic execution is unchanged.", owner.id);
  // Read back so the reply has the same shape as the listing.
  auto row = db_->query_one(std::string(kGrantColumns) + " WHERE id = ?", {id});
  return public_grant(*row);
}

// expire() runs before the new record is built. The whole request body serves as terms, and no
// request is bound.
Json Broker::create_grant(const Actor& actor, const Json& data) {
  std::lock_guard guard(lock_);
  SqliteTransaction tx(db());
  check_actor(actor, true);
  expire();
  Json record = new_grant_record(member(data, "agent_id"), member(data, "actions"), data, std::nullopt);
  tx.commit();
  return record;
}

// The not_found check runs before expire(). Only active or consumed rows change; an expired or
// already revoked record is returned unchanged, but the event is still logged.
Json Broker::revoke_grant(const Actor& actor, const std::string& record_id) {
  std::lock_guard guard(lock_);
  SqliteTransaction tx(db());
  check_actor(actor, true);
  auto row = db_->query_one("SELECT agent_id FROM grants WHERE id = ?", {record_id});
  if (!row) throw BrokerError("not_found", "Grant not found.", 404);
  expire();
  db_->run("UPDATE grants SET status = 'revoked' WHERE id = ? AND status IN ('active', 'consumed')",
           {record_id});
  event("grant_revoked", "Legacy grant record revoked; automatic execution is unchanged.", row->text("agent_id"));
  Json record = public_grant(*db_->query_one(std::string(kGrantColumns) + " WHERE id = ?", {record_id}));
  tx.commit();
  return record;
}

// Read without a transaction. Records are listed newest first, with ties broken by descending id,
// optionally limited to one agent.
Json Broker::public_grants(const std::optional<std::string>& agent_id) {
  std::lock_guard guard(lock_);
  Json records = Json::array();
  const std::string order = " ORDER BY created_at DESC, id DESC";
  const auto rows = agent_id ? db().query(std::string(kGrantColumns) + " WHERE agent_id = ?" + order, {*agent_id})
                             : db().query(std::string(kGrantColumns) + order);
  for (const auto& row : rows) records.push_back(public_grant(row));
  return records;
}

Json Broker::decide(const Actor& actor, const std::string& request_row_id, const Json& data) {
  const Json& approve = member(data, "approve");
  // The approve flag is validated before the lock is taken.
  if (!approve.is_boolean()) throw invalid("approve must be a boolean.");

  std::lock_guard guard(lock_);
  check_actor(actor, true);
  purge_transient_inputs();
  auto found = db_->query_one(
      "SELECT id, caller, request_id, payload, agent_id, action, args, task_id, status, response "
      "FROM requests WHERE id = ?",
      {request_row_id});
  if (!found) throw BrokerError("not_found", "Approval request not found.", 404);
  RequestRow row = request_row_from(*found);

  // chat.send rows can be decided only when their caller is "admin".
  if (row.action == "chat.send" && row.caller != "admin") {
    throw BrokerError("forbidden", "Chat messages cannot be opened through approval records.", 403);
  }
  // A repeated decision changes nothing; it returns the stored response flagged already_decided.
  if (row.status != "pending") {
    Json reply = Json::object();
    reply["request"] = stored_response(row);
    reply["already_decided"] = true;
    return reply;
  }

  // A denial stores the failed response in its own transaction. Transient input is discarded after
  // the commit.
  if (!approve.get<bool>()) {
    const Json response = failed_response(row.request_id, "denied", "The operator denied this action.");
    SqliteTransaction tx(*db_);
    db_->run("UPDATE requests SET status = 'denied', response = ? WHERE id = ?",
             {canonical_json(response), row.id});
    event("approval_denied", "The operator denied a pending action.", row.agent_id);
    tx.commit();
    discard_transient_input(row.id);
    Json reply = Json::object();
    reply["request"] = response;
    return reply;
  }

  if (!row.agent_id) {
    throw BrokerError("invalid_agent", "The agent does not exist or has been revoked.", 404);
  }
  agent(*row.agent_id);
  Json terms = Json::object();
  terms["duration_mode"] = member(data, "duration_mode");
  terms["minutes"] = member(data, "minutes");
  const Json& given_task = member(data, "task_id");
  // A task_id in the data overrides the request's own. Example: with a request on "t1", data
  // task_id "t2" in task mode is rejected below, while in minutes mode it passes but is checked
  // for having ended.
  terms["task_id"] = !given_task.is_null() ? given_task : row.task_id ? Json(*row.task_id) : Json(nullptr);
  if (terms["duration_mode"] == "task" && terms["task_id"] != (row.task_id ? Json(*row.task_id) : Json(nullptr))) {
    throw invalid("Task permission must match the immutable pending request task_id.");
  }
  // This check uses the request's caller, whereas new_grant_record checks the grant's agent.
  if (row.task_id && task_ended(row.caller, *row.task_id)) throw task_already_ended();

  std::string grant_id;
  {
    SqliteTransaction tx(*db_);
    Json actions = Json::array({row.action});
    // The request row id is passed as bound_request, so a once grant records which request it
    // covers.
    const Json record = new_grant_record(Json(*row.agent_id), actions, terms, row.id);
    grant_id = record["id"].get<std::string>();
    const auto expires = json_as_double(record["expires_at"]);
    // A grant whose expires_at is not later than the current clock reading stops the approval
    // before the request moves to executing.
    if (expires && *expires <= clock_->now()) {
      throw BrokerError("permission_expired", "Permission expired before execution.", 409);
    }
    // A once grant covers just this request, so it is marked consumed immediately.
    if (record["duration_mode"] == "once") {
      db_->run("UPDATE grants SET status = 'consumed' WHERE id = ?", {grant_id});
    }
    db_->run("INSERT OR REPLACE INTO request_permissions (request_id, grant_id) VALUES (?, ?)",
             {row.id, grant_id});
    // Committing "executing" before run takes the row out of pending, so a concurrent or later
    // decide returns the stored response instead.
    db_->run("UPDATE requests SET status = 'executing' WHERE id = ?", {row.id});
    tx.commit();
  }
  // run executes outside any transaction here. The grant is read back afterwards, so the reply
  // reflects any change made during the run.
  const Json response = run(row, true);
  Json reply = Json::object();
  reply["grant"] = public_grant(*db_->query_one(std::string(kGrantColumns) + " WHERE id = ?", {grant_id}));
  reply["request"] = response;
  return reply;
}

}  // namespace talvex
