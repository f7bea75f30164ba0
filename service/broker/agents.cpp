// Credentials and identities: authentication, the actor re-check, agent enrolment, renaming
// and revocation, audit events and the expiry of legacy grant records.
#include <string>

#include "common/crypto.h"
#include "common/text.h"
#include "service/broker/core.h"

namespace talvex {

namespace {

// Limits are in characters and are checked before hashing, so tokens that are too short or too
// long are refused without a database lookup.
constexpr std::size_t kMinTokenCharacters = 20;
constexpr std::size_t kMaxTokenCharacters = 512;

// Returns the error rather than throwing it, so call sites write `throw unauthorized(...)`.
BrokerError unauthorized(const char* message) { return BrokerError("unauthorized", message, 401); }

AgentRecord agent_from_row(const SqliteRow& row) {
  AgentRecord agent;
  agent.id = row.text("id");
  agent.name = row.text("name");
  agent.provider = row.text("provider");
  agent.token_hash = row.text("token_hash");
  agent.status = row.text("status");
  agent.created_at = row.real("created_at");
  return agent;
}

// A non-object data or a missing key yields JSON null. That null is passed on to text_rule, whose
// rule decides the refusal.
Json member_or_null(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? Json(nullptr) : *it;
}

}  // namespace

Actor Broker::authenticate(std::string_view token) {
  // Header bytes that are not UTF-8 count one character per byte.
  std::size_t length = is_valid_utf8(token) ? code_point_length(token) : token.size();
  if (length < kMinTokenCharacters || length > kMaxTokenCharacters) {
    throw unauthorized("Authentication required.");
  }
  // Only the SHA-256 hex digest is compared. The admin digest is checked in constant time before
  // any agent query runs.
  const std::string digest = sha256_hex(token);
  std::lock_guard guard(lock_);
  ensure_open();
  if (constant_time_equal(digest, admin_digest_)) return Actor::admin();
  // A revoked agent has no matching row, so it falls through to the 401 below.
  auto row = db_->query_one("SELECT id FROM agents WHERE token_hash = ? AND status = 'active'",
                            {digest});
  if (row) return Actor(row->text("id"), "agent");
  throw unauthorized("Invalid or revoked credentials.");
}

void Broker::check_actor(const Actor& actor, bool admin_only) {
  // Callers such as create_agent already hold lock_ when they call this, so lock_ must be
  // re-entrant.
  std::lock_guard guard(lock_);
  ensure_open();
  // The admin passes every check, including admin_only ones.
  if (actor.id() == "admin" && actor.role() == "admin") return;
  if (admin_only) {
    throw BrokerError("forbidden", "Only the operator can manage connections and legacy records.", 403);
  }
  if (actor.role() != "agent") throw unauthorized("Invalid or revoked credentials.");
  // Status is re-read on every call, so a revocation made after authenticate takes effect on the
  // agent's next request.
  auto row = db_->query_one("SELECT 1 AS active FROM agents WHERE id = ? AND status = 'active'",
                            {actor.id()});
  if (!row) throw unauthorized("Invalid or revoked credentials.");
}

AgentRecord Broker::agent(const std::string& agent_id) {
  std::lock_guard guard(lock_);
  ensure_open();
  // Only active agents are found, so a revoked agent reports 404.
  auto row = db_->query_one(
      "SELECT id, name, provider, token_hash, status, created_at FROM agents "
      "WHERE id = ? AND status = 'active'",
      {agent_id});
  if (!row) {
    throw BrokerError("invalid_agent", "The agent does not exist or has been revoked.", 404);
  }
  return agent_from_row(*row);
}

Json Broker::create_agent(const Actor& actor, const Json& data) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);
  const std::string name = text_rule(member_or_null(data, "name"), "name", 80);
  const std::string provider = text_rule(member_or_null(data, "provider"), "provider", 40);
  const std::string id = new_uuid_hex();
  // The plain token appears only in this reply. The table keeps just its hash, so the token cannot
  // be shown again.
  const std::string token = new_token();

  SqliteTransaction tx(*db_);
  db_->run(
      "INSERT INTO agents (id, name, provider, token_hash, status, created_at) "
      "VALUES (?, ?, ?, ?, 'active', ?)",
      {id, name, provider, sha256_hex(token), clock_->now()});
  // The audit event is written inside the same transaction, before commit.
  event("agent_created", "An agent was enrolled.", id);
  tx.commit();

  Json reply = Json::object();
  reply["id"] = id;
  reply["name"] = name;
  reply["provider"] = provider;
  reply["token"] = token;
  return reply;
}

Json Broker::rename_agent(const Actor& actor, const std::string& agent_id, const Json& data) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);
  // data must hold exactly two keys, name and expected_name.
  if (!data.is_object() || data.size() != 2 || !data.contains("name") ||
      !data.contains("expected_name")) {
    throw BrokerError("invalid_argument", "Name and expected_name are required.");
  }
  const std::string name = text_rule(data.at("name"), "name", 80);
  const std::string expected = text_rule(data.at("expected_name"), "expected_name", 80);
  // The DEL character is rejected separately, after text_rule has run.
  if (name.find('\x7f') != std::string::npos) {
    throw BrokerError("invalid_argument", "The name cannot contain control characters.");
  }

  SqliteTransaction tx(*db_);
  const AgentRecord stored = agent(agent_id);
  // Compare-and-set: with stored "A", expected "A" and name "B", the row is updated. A retry that
  // finds "B" already stored succeeds with no update or event. Stored "C" gives 409.
  if (stored.name != expected && stored.name != name) {
    throw BrokerError("AGENT_NAME_CHANGED", "The name changed in another window. Refresh first.", 409);
  }
  const bool changed = stored.name != name;
  if (changed) {
    db_->run("UPDATE agents SET name = ? WHERE id = ?", {name, stored.id});
    event("agent_renamed", "An agent display name was changed.", stored.id);
  }
  tx.commit();
  // Open mailboxes show the new name on their next pass.
  if (changed && chat_) chat_->wake_waiters();

  Json reply = Json::object();
  reply["id"] = stored.id;
  reply["name"] = name;
  reply["provider"] = stored.provider;
  return reply;
}

Json Broker::revoke_agent(const Actor& actor, const std::string& agent_id) {
  std::lock_guard guard(lock_);
  check_actor(actor, true);

  SqliteTransaction tx(*db_);
  // The existence check ignores status, so revoking an already revoked agent succeeds again.
  if (!db_->query_one("SELECT id FROM agents WHERE id = ?", {agent_id})) {
    throw BrokerError("not_found", "Agent not found.", 404);
  }
  db_->run("UPDATE agents SET status = 'revoked' WHERE id = ?", {agent_id});
  // input_controller_ may be empty. When it is set, the agent's input lease is released while the
  // lock and the transaction are held.
  if (auto input = input_controller_.load()) input->release_lease_of(agent_id);
  db_->run("UPDATE grants SET status = 'revoked' WHERE agent_id = ? AND status = 'active'",
           {agent_id});
  // Each pending request gets a stored failed response with error code "denied", written as
  // canonical JSON.
  for (const auto& row : db_->query(
           "SELECT id, request_id FROM requests WHERE agent_id = ? AND status = 'pending'",
           {agent_id})) {
    Json error = Json::object();
    error["code"] = "denied";
    error["message"] = "Agent access was revoked.";
    Json response = Json::object();
    response["status"] = "failed";
    response["request_id"] = row.text("request_id");
    response["error"] = std::move(error);
    db_->run("UPDATE requests SET status = 'denied', response = ? WHERE id = ?",
             {canonical_json(response), row.text("id")});
  }
  event("agent_revoked", "Agent access and active grants were revoked.", agent_id);
  tx.commit();
  // Waiters are woken after commit, so they see the revoked state.
  if (chat_) chat_->wake_waiters();

  Json reply = Json::object();
  reply["id"] = agent_id;
  reply["status"] = "revoked";
  return reply;
}

void Broker::event(std::string_view kind, std::string_view message,
                   const std::optional<std::string>& agent_id) {
  std::lock_guard guard(lock_);
  ensure_open();
  // Without agent_id, the column is stored as SQL NULL.
  SqlValue agent = nullptr;
  if (agent_id) agent = *agent_id;
  // Opens no transaction of its own. Callers run it inside theirs, or use record_event_now.
  db_->run("INSERT INTO events (time, kind, message, agent_id) VALUES (?, ?, ?, ?)",
           {clock_->now(), std::string(kind), std::string(message), agent});
}

void Broker::record_event_now(std::string_view kind, std::string_view message) {
  std::lock_guard guard(lock_);
  ensure_open();
  // The standalone form of event, which commits the row at once.
  SqliteTransaction tx(*db_);
  event(kind, message);
  tx.commit();
}

void Broker::expire() {
  std::lock_guard guard(lock_);
  ensure_open();
  SqliteTransaction tx(*db_);
  // Grants with a NULL expires_at never expire. The bound is inclusive, so a grant whose
  // expires_at equals now expires.
  db_->run(
      "UPDATE grants SET status = 'expired' WHERE status = 'active' AND expires_at IS NOT NULL "
      "AND expires_at <= ?",
      {clock_->now()});
  tx.commit();
}

}  // namespace talvex
