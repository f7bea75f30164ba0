// The chat facade: the broker's view of the chat store. It maps actors to chat identities,
// supplies the active agents, checks query options, decorates messages with sender details and
// unread readers, refuses texts that hold one of the program's own credentials, records
// `chat.send` idempotently, serves the operator's display read, the icon's snapshot and the
// long-poll wait.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "service/broker/shared.h"
#include "common/crypto.h"
#include "common/text.h"
#include "service/chat/chat_store.h"
#include "service/broker/core.h"

namespace talvex {

namespace {

// The largest std::int64_t value, used as the upper bound for message ids, cursors and revisions.
constexpr std::int64_t kMaxId = 9223372036854775807;
// Longest time chat_wait blocks, in seconds; requests may ask for up to 60 but are held to this.
constexpr double kWaitMaxSeconds = 50;
// Longest piece that is hashed; a longer run of token characters is cut into consecutive pieces of
// this size.
constexpr std::size_t kCredentialPieceMax = 128;
// Pieces shorter than this are not hashed at all.
constexpr std::size_t kCredentialPieceMin = 32;

// Code and message of the refusal when a chat text or attachment field holds a known credential.
constexpr const char* kSensitiveCode = "CHAT_SENSITIVE_CONTENT";
constexpr const char* kSensitiveMessage = "Controller credentials are not accepted in chat.";
constexpr const char* kScope = "caller_visible_messages";

// Wraps a ChatStore, owned by value, in the ChatStoreComponent interface the broker holds. Every
// call forwards to the store, and post_notice uses the three-argument send.
class ChatStoreService : public ChatStoreComponent {
 public:
  ChatStoreService(const std::filesystem::path& file, std::shared_ptr<Clock> clock)
      : store_(file, std::move(clock)) {}
  void wake_waiters() override { store_.notify(); }
  void close() override { store_.close(); }
  void post_notice(const std::string& sender, const std::string& recipient,
                   const std::string& text) override {
    store_.send(sender, recipient, text);
  }
  Json status(const std::string& identity) override { return store_.status(identity); }
  ChatStore* store() override { return &store_; }
  Json archive_batches(std::int64_t limit, std::int64_t after_sequence) override {
    return store_.archive_batches(limit, after_sequence);
  }
  Json archive_batch_messages(const std::string& batch_id, const std::string& identity) override {
    return store_.archive_batch_messages(batch_id, identity);
  }

 private:
  ChatStore store_;
};

using broker_detail::invalid;

// Returns a pointer to the member, or null when object is not a JSON object or lacks the key; this
// tells an absent argument from one given as null.
const Json* find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

using broker_detail::member;
// True only when data is an object and each of its keys is in allowed. An empty object passes,
// while arrays and scalars fail, so argument checks refuse them too.
bool keys_among(const Json& data, std::initializer_list<const char*> allowed) {
  if (!data.is_object()) return false;
  for (const auto& [key, value] : data.items()) {
    (void)value;
    if (std::none_of(allowed.begin(), allowed.end(), [&key = key](const char* name) { return key == name; })) {
      return false;
    }
  }
  return true;
}

// The store's own refusals keep their code, message and status on their way to the caller.
template <class F>
auto chat_call(F&& f) -> decltype(f()) {
  // Converts a ChatError into a BrokerError with the same code, message, status and details; other
  // exceptions pass through unchanged.
  try {
    return f();
  } catch (const ChatError& error) {
    throw BrokerError(error.code(), error.message(), error.status(), error.details());
  }
}

// A missing chat component or store is refused with NOT_SUPPORTED and status 503 instead of being
// dereferenced.
ChatStore& mailbox(Broker& broker) {
  ChatStore* store = broker.chat() ? broker.chat()->store() : nullptr;
  if (!store) throw BrokerError("NOT_SUPPORTED", "The chat mailbox is unavailable in this environment.", 503);
  return *store;
}

// Maps the operator's caller name to the chat identity "user"; any other caller is its own
// identity.
std::string identity_of_caller(const std::string& caller) { return caller == "admin" ? "user" : caller; }

// Every enrolled agent (active or revoked), by enrolment time and id.
struct AgentEntry {
  std::string id;
  std::string name;
  std::string provider;
  bool active = false;
};
// Lookup by id is a linear scan. Revoked agents are found too, so messages from later revoked
// agents still show the recorded name.
struct AgentDirectory {
  std::vector<AgentEntry> agents;
  const AgentEntry* find(const std::string& id) const {
    for (const auto& agent : agents) {
      if (agent.id == id) return &agent;
    }
    return nullptr;
  }
  std::vector<std::string> active_ids() const {
    std::vector<std::string> ids;
    for (const auto& agent : agents) {
      if (agent.active) ids.push_back(agent.id);
    }
    return ids;
  }
};

// Reads every agent row regardless of status; active is true only for status "active".
AgentDirectory agent_directory(Broker& broker) {
  AgentDirectory directory;
  for (const auto& row :
       broker.db().query("SELECT id, name, provider, status FROM agents ORDER BY created_at, id")) {
    directory.agents.push_back(
        {row.text("id"), row.text("name"), row.text("provider"), row.text("status") == "active"});
  }
  return directory;
}

Json participant(const std::string& id, const std::string& name, const std::string& provider,
                 const std::string& kind) {
  Json entry = Json::object();
  entry["id"] = id;
  entry["name"] = name;
  entry["provider"] = provider;
  entry["kind"] = kind;
  return entry;
}

// The viewer is whose activity gets merged in; read_only is passed on to the store's activity
// query.
struct ParticipantQuery {
  std::optional<std::string> viewer;  // none: no activity fields
  bool read_only = false;
};

// The operator, then every active agent; with a viewer, extended with the store's activity.
Json participants_of(ChatStore* store, const AgentDirectory& directory, const ParticipantQuery& query) {
  // The operator always comes first with kind "user", followed by active agents in enrolment
  // order; revoked agents are never listed.
  Json list = Json::array();
  list.push_back(participant("user", "회장님", "user", "user"));
  for (const auto& agent : directory.agents) {
    if (agent.active) list.push_back(participant(agent.id, agent.name, agent.provider, "agent"));
  }
  // Activity is merged only when both a viewer and a store are given. The store answers a map from
  // participant id to fields, and each field overwrites or extends the entry; entries with no
  // object in the map keep their base fields.
  if (query.viewer && store) {
    std::vector<std::string> ids;
    for (const auto& entry : list) ids.push_back(entry["id"].get<std::string>());
    const Json activity = store->participant_activity(*query.viewer, ids, directory.active_ids(), query.read_only);
    for (auto& entry : list) {
      const Json* fields = find(activity, entry["id"].get_ref<const std::string&>().c_str());
      if (!fields || !fields->is_object()) continue;
      for (const auto& [key, value] : fields->items()) entry[key] = value;
    }
  }
  return list;
}

// Chooses how a sender is shown: the controller as a system entry; a remote-peer sender by its
// peer label or, without a string label, by the id after the "remote-peer:" prefix; the operator;
// any directory agent, revoked ones included; and last, an agent entry with a fixed name for ids
// not in the directory.
Json sender_details(const std::string& sender, const Json& message, const AgentDirectory& directory) {
  if (sender == "controller") return participant("controller", "Talvex · 시스템 알림", "system", "system");
  if (chat_detail::is_remote_sender(sender)) {
    const std::string peer = sender.substr(std::string_view("remote-peer:").size());
    const Json& label = member(message, "origin_peer_label");
    const std::string shown = label.is_string() ? label.get<std::string>() : peer;
    return participant(sender, "다른 PC · " + shown, "remote", "remote_peer");
  }
  if (sender == "user") return participant("user", "회장님", "user", "user");
  if (const AgentEntry* agent = directory.find(sender)) {
    return participant(agent->id, agent->name, agent->provider, "agent");
  }
  return participant(sender, "연결 해제된 AI", "other", "agent");
}

bool contains_text(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Json& entry) { return entry == value; });
}

// Returns a copy of the message with sender details and unread readers added; a remote sender's
// copy also gets its peer id and grants_authority false.
Json decorate(const Json& message, const Json& participants, const std::string& viewer,
              const AgentDirectory& directory) {
  Json out = message;
  const std::string sender = member(message, "sender_id").is_string() ? message["sender_id"].get<std::string>() : "";
  out["sender"] = sender_details(sender, message, directory);
  if (chat_detail::is_remote_sender(sender)) {
    out["remote"] = true;
    out["origin_peer_id"] = sender.substr(std::string_view("remote-peer:").size());
    out["grants_authority"] = false;
  }
  // A message is editable for this viewer only when the store allows it and the viewer is the
  // operator or the sender; controller messages never are.
  const bool store_editable = member(message, "editable") == true;
  out["editable"] = store_editable && (viewer == "user" || viewer == sender) && sender != "controller";
  // Compact messages skip per-reader work and report only the store's unread_ai_ids, or an empty
  // array when that member is missing or not an array.
  if (member(message, "compact") == true) {
    out["participant_details_omitted"] = true;
    const Json& unread = member(message, "unread_ai_ids");
    out["unread_agent_ids"] = unread.is_array() ? unread : Json::array();
    return out;
  }
  const Json& read_by = member(message, "read_by");
  const Json& required = member(message, "required_ai_ids");
  const Json& recipient = member(message, "recipient");
  const bool to_user = recipient == "all" || recipient == "user";
  Json unread_by = Json::array();
  Json unread_agent_ids = Json::array();
  // A participant is listed as unread when it is not the sender, has no receipt in read_by, and is
  // either in required_ai_ids or is the operator on a message to all or to user. Example: an
  // agent's message to all, with required [a1, a2] and a receipt from a1, gives unread_by user and
  // a2, and unread_agent_ids [a2].
  for (const auto& entry : participants) {
    const std::string id = entry["id"].get<std::string>();
    if (id == sender) continue;
    bool has_receipt = false;
    if (read_by.is_array()) {
      for (const auto& receipt : read_by) {
        if (member(receipt, "actor_id") == id) has_receipt = true;
      }
    }
    if (has_receipt) continue;
    if (!contains_text(required, id) && !(id == "user" && to_user)) continue;
    Json reader = Json::object();
    reader["actor_id"] = id;
    reader["name"] = entry["name"];
    reader["provider"] = entry["provider"];
    reader["kind"] = entry["kind"];
    if (entry["kind"] == "agent") unread_agent_ids.push_back(id);
    unread_by.push_back(std::move(reader));
  }
  out["unread_by"] = std::move(unread_by);
  out["unread_agent_ids"] = std::move(unread_agent_ids);
  return out;
}

// Lists the agent participants whose visible_unread_count is a nonzero integer; a missing or
// non-integer count counts as none.
void add_unread_agents(Json& result, const Json& participants) {
  Json agents = Json::array();
  Json ids = Json::array();
  for (const auto& entry : participants) {
    if (entry["kind"] != "agent") continue;
    const auto count = json_as_int64(member(entry, "visible_unread_count"));
    if (!count || *count == 0) continue;
    agents.push_back(entry);
    ids.push_back(entry["id"]);
  }
  result["unread_agents"] = std::move(agents);
  result["unread_agent_ids"] = std::move(ids);
  result["participant_activity_scope"] = kScope;
}

// Runs of token characters cut into pieces of at most 128; pieces of 32 or more are candidates.
std::vector<std::string_view> credential_candidates(std::string_view text) {
  // Letters, digits, underscore and hyphen: the characters that runs are built from.
  auto token_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && token_char(text[end])) ++end;
    // Example: a 300-character run gives pieces of 128, 128 and 44, all kept; a 140-character run
    // gives 128 and 12, and only the first is kept.
    for (std::size_t start = i; start < end; start += kCredentialPieceMax) {
      const std::size_t length = std::min(kCredentialPieceMax, end - start);
      if (length >= kCredentialPieceMin) out.push_back(text.substr(start, length));
    }
    i = end;
  }
  return out;
}

// Decimal message id key without leading zeros, 1 to 19 digits.
bool decimal_id_key(const std::string& key) {
  // Rejects empty keys, keys over 19 digits and leading zeros, so "007" and "0" fail while "7"
  // passes. Nineteen digits can still exceed the std::int64_t range, which key_number catches.
  if (key.empty() || key.size() > 19 || key[0] < '1' || key[0] > '9') return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the whole key as std::int64_t; an out-of-range value or trailing characters give nullopt.
// Example: "9999999999999999999" passes decimal_id_key but overflows here.
std::optional<std::int64_t> key_number(const std::string& key) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

enum class QueryKind { kRead, kWait };

struct ChatQuery {
  ChatReadOptions options;
  bool exclude_remote_given = false;
};

// Validates a read or wait request into store options. The two kinds accept different keys: a wait
// takes timeout_seconds but no before_id or mark_read fields. Any unknown key is refused before
// any value is examined.
ChatQuery query_options(const Json& data, QueryKind kind) {
  const bool wait = kind == QueryKind::kWait;
  const bool keys_ok =
      wait ? keys_among(data, {"after", "since_id", "limit", "compact", "unread_only", "exclude_self",
                               "preview_chars", "exclude_remote", "exclude_revisions", "timeout_seconds"})
           : keys_among(data, {"after", "since_id", "limit", "compact", "before_id", "mark_read", "unread_only",
                               "exclude_self", "mark_read_ids", "mark_read_revisions", "preview_chars",
                               "exclude_remote", "exclude_revisions"});
  if (!keys_ok) throw invalid("Unexpected chat query argument.");

  ChatQuery query;
  ChatReadOptions& o = query.options;
  const Json* since = find(data, "since_id");
  const Json* after = find(data, "after");
  // since_id and after are aliases; both may be given only with equal values, and the cursor
  // defaults to 0.
  if (since && after && *since != *after) throw invalid("Conflicting chat cursors.");
  const Json* cursor = since ? since : after;
  o.since_id = cursor ? integer_rule(*cursor, "since_id", 0, kMaxId) : 0;
  if (const Json* limit = find(data, "limit")) o.limit = integer_rule(*limit, "limit", 1, 100);

  // An absent flag takes its fallback; a present non-boolean is refused with the given message
  // rather than coerced.
  auto flag = [&](const char* key, bool fallback, const char* message) {
    const Json* value = find(data, key);
    if (!value) return fallback;
    if (!value->is_boolean()) throw invalid(message);
    return value->get<bool>();
  };
  o.unread_only = flag("unread_only", false, "unread_only must be a boolean.");
  if (const Json* value = find(data, "exclude_remote")) {
    if (!value->is_boolean()) throw invalid("exclude_remote must be boolean.");
    o.exclude_remote = *value;
    query.exclude_remote_given = true;
  }
  // A wait leaves out the caller's own messages unless told otherwise; a read includes them.
  o.exclude_self = flag("exclude_self", wait, "exclude_self must be a boolean.");
  o.compact = flag("compact", false, "compact must be a boolean.");
  if (const Json* preview = find(data, "preview_chars")) {
    o.preview_chars = integer_rule(*preview, "preview_chars", 1, 4000);
  }
  // Waits never mark messages read, and mark_read is not even an accepted wait key; reads mark
  // read unless mark_read is false.
  o.mark_read = wait ? false : flag("mark_read", true, "mark_read must be a boolean.");

  if (const Json* ids = find(data, "mark_read_ids")) {
    if (!ids->is_array() || ids->size() > 100) throw invalid("Select at most 100 message IDs to mark read.");
    for (const auto& id : *ids) o.mark_read_ids.push_back(integer_rule(id, "message id", 1, kMaxId));
  }
  if (const Json* revisions = find(data, "mark_read_revisions")) {
    if (!revisions->is_object() || revisions->size() > 100) {
      throw invalid("mark_read_revisions must map selected IDs to their fetched revision.");
    }
    // Every key must be a canonical decimal id that also appears in mark_read_ids, so revisions
    // cannot name messages outside the selection. This is why mark_read_ids is parsed above this
    // block.
    for (const auto& [key, value] : revisions->items()) {
      const auto number = decimal_id_key(key) ? key_number(key) : std::nullopt;
      if (!number || std::find(o.mark_read_ids.begin(), o.mark_read_ids.end(), *number) == o.mark_read_ids.end()) {
        throw invalid("A revision must belong to a selected message id.");
      }
      integer_rule(value, "read revision", 0, kMaxId);
    }
    o.mark_read_revisions = *revisions;
  }
  if (const Json* excluded = find(data, "exclude_revisions")) {
    if (!excluded->is_object() || excluded->size() > 500) {
      throw invalid("exclude_revisions accepts up to 500 notified revisions.");
    }
    for (const auto& [key, value] : excluded->items()) {
      if (!decimal_id_key(key)) throw invalid("Excluded revision IDs must be decimal message IDs.");
      // The key's numeric value must lie in 1 to kMaxId, and each value must be a revision from 0
      // to kMaxId.
      integer_rule(make_big_integer(key), "excluded id", 1, kMaxId);
      integer_rule(value, "excluded revision", 0, kMaxId);
    }
    o.exclude_revisions = *excluded;
  }
  // A preview may not acknowledge messages, so preview_chars together with selected ids is
  // refused.
  if (o.preview_chars && !o.mark_read_ids.empty()) {
    throw invalid("A preview cannot mark messages read. Use a separate full read or explicit acknowledgement.");
  }
  // A null before_id counts as absent; a before_id cannot be combined with a nonzero since_id.
  if (const Json* before = find(data, "before_id"); before && !before->is_null()) {
    o.before_id = integer_rule(*before, "before_id", 1, kMaxId);
    if (o.since_id != 0) throw invalid("before_id cannot be combined with a nonzero since_id.");
  }
  return query;
}

// Value for response_reserve: 4096 for compact reads, otherwise 8192 plus three times the length
// of the participants JSON. Example: a 600-character participants list gives 8192 + 1800 = 9992.
std::int64_t response_reserve(bool compact, const Json& participants) {
  if (compact) return 4096;
  return 8192 + 3 * static_cast<std::int64_t>(spaced_json(participants, false).size());
}

// The status's retention object, or an empty object when it is absent or not an object.
Json retention_of(const Json& status) {
  const Json& retention = member(status, "retention");
  return retention.is_object() ? retention : Json::object();
}

// One mailbox read for this identity, decorated; call with the broker lock held.
Json mailbox_read(Broker& broker, const std::string& identity, ChatQuery query) {
  ChatStore& store = mailbox(broker);
  const AgentDirectory directory = agent_directory(broker);
  const std::vector<std::string> ai_ids = directory.active_ids();
  ChatReadOptions& o = query.options;
  // Unless the caller chose, agents do not see remote-peer messages and the operator does.
  if (!query.exclude_remote_given) o.exclude_remote = identity != "user";
  const bool compact = o.compact == true;
  Json participants = Json::array();
  if (!compact) participants = participants_of(&store, directory, {identity, false});
  o.response_reserve = response_reserve(compact, participants);
  // During the store read, each message is decorated with the participants known before the read,
  // or with the plain list for compact reads. The lambda refers to this frame's locals and is
  // cleared once the read returns.
  o.message_enricher = [&](const Json& message) {
    return decorate(message, compact ? participants_of(nullptr, directory, {}) : participants, identity, directory);
  };
  Json result = store.read(identity, o, ai_ids);
  o.message_enricher = nullptr;
  // After the read, participants are fetched again and every returned message is decorated afresh,
  // so activity and unread readers match the store as the read left it.
  if (!compact) {
    participants = participants_of(&store, directory, {identity, false});
    for (auto& message : result["messages"]) message = decorate(message, participants, identity, directory);
  } else {
    const Json plain = participants_of(nullptr, directory, {});
    for (auto& message : result["messages"]) message = decorate(message, plain, identity, directory);
  }
  // Retention comes from a separate status call for the same identity and active agents.
  result["retention"] = retention_of(store.status(identity, ai_ids));
  result["current_actor_id"] = identity;
  result["auto_reply_triggered"] = false;
  if (compact) {
    result["participant_details_omitted"] = true;
    result["participant_activity_scope"] = kScope;
  } else {
    result["participants"] = participants;
    add_unread_agents(result, participants);
  }
  return result;
}

}  // namespace

// Opens the store file and returns it behind the ChatStoreComponent interface.
std::shared_ptr<ChatStoreComponent> open_chat_store(const std::filesystem::path& file,
                                                    std::shared_ptr<Clock> clock) {
  return std::make_shared<ChatStoreService>(file, std::move(clock));
}

// Refuses with CHAT_CLOSED and 503 once the broker is stopping or closed, then checks the actor.
// The operator's chat identity is "user"; any other actor's is its id.
std::string Broker::chat_actor(const Actor& actor) {
  std::lock_guard guard(lock_);
  if (stopping_.load() || closed_.load()) {
    throw BrokerError("CHAT_CLOSED", "The controller is stopping.", 503);
  }
  check_actor(actor, false);
  return actor.is_admin() ? "user" : actor.id();
}

// Active agent ids in enrolment order, read under the broker lock.
std::vector<std::string> Broker::chat_ai_ids() {
  std::lock_guard guard(lock_);
  return agent_directory(*this).active_ids();
}

// Options are validated before the lock is taken, so malformed requests are refused without
// waiting on other work.
Json Broker::chat_read(const Actor& actor, const Json& data) {
  ChatQuery query = query_options(data, QueryKind::kRead);
  std::lock_guard guard(lock_);
  const std::string identity = chat_actor(actor);
  Json reply = Json::object();
  reply["status"] = "completed";
  reply["result"] = chat_call([&] { return mailbox_read(*this, identity, std::move(query)); });
  return reply;
}

// Long-poll read. It returns as soon as a read finds messages or the deadline passes; between
// reads it blocks on the store's change signal with the broker lock released.
Json Broker::chat_wait(const Actor& actor, const Json& data) {
  Json requested = 30;
  if (const Json* timeout = find(data, "timeout_seconds")) requested = *timeout;
  const ChatQuery query = query_options(data, QueryKind::kWait);
  // Only a finite number from 0 to 60 is accepted, and the default is 30. Example: 55 is accepted,
  // reported as effective 50, and waits at most 50 seconds; 61 or a string is refused.
  const auto seconds = json_is_number(requested) ? json_as_double(requested) : std::nullopt;
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 60) {
    throw invalid("timeout_seconds must be from 0 to 60 (effective maximum 50).");
  }
  // A request of 50 or less is echoed as given, so 12.5 stays 12.5.
  const Json effective = *seconds > kWaitMaxSeconds ? Json(50) : requested;
  const double deadline = clock_->monotonic() + std::min(*seconds, kWaitMaxSeconds);
  while (true) {
    std::shared_ptr<ChatStoreComponent> component;
    std::uint64_t seen = 0;
    {
      std::lock_guard guard(lock_);
      // Taken before the stopping check and the read, under the same lock: whatever changes
      // the answer after this point moves the signal, so the wait below cannot miss it.
      if (ChatStore* store = chat_ ? chat_->store() : nullptr) seen = store->change_signal();
      const std::string identity = chat_actor(actor);
      Json result = chat_call([&] { return mailbox_read(*this, identity, query); });
      result["requested_timeout_seconds"] = requested;
      result["effective_timeout_seconds"] = effective;
      const bool found = !result["messages"].empty();
      // A zero timeout reads once and returns at once, with timed_out true when nothing was found.
      if (found || clock_->monotonic() >= deadline) {
        result["timed_out"] = !found;
        Json reply = Json::object();
        reply["status"] = "completed";
        reply["result"] = std::move(result);
        return reply;
      }
      // Called for its refusal: with no chat store it throws NOT_SUPPORTED here, so component
      // always has a store to wait on.
      mailbox(*this);
      component = chat_;
    }
    // Without the broker lock, so other requests (and the send that ends this wait) proceed.
    // Nothing the read answers changes without moving the signal, so the next read waits for
    // that or for the deadline: an idle waiter reads nothing. The store stays valid: close
    // moves the signal and the next pass answers CHAT_CLOSED.
    component->store()->wait_for_change(seen, std::max(0.0, deadline - clock_->monotonic()));
  }
}

// The operator's display read. It never acknowledges, shows remote messages unless excluded, and
// with chat_show_private_ai_ passes every registered agent id, revoked ones included, as
// operator_ai_ids.
Json Broker::chat_operator_read(const Actor& actor, const Json& data) {
  std::lock_guard guard(lock_);
  if (!actor.is_admin()) {
    throw BrokerError("forbidden", "Only the operator can manage connections and legacy records.", 403);
  }
  const std::string identity = chat_actor(actor);
  const char* acknowledge =
      "Operator display cannot acknowledge messages. Use the personal mailbox for explicit receipts.";
  // Any request that could acknowledge is refused: a non-object body, explicit id or revision
  // lists, or a mark_read other than false.
  if (!data.is_object() || data.contains("mark_read_ids") || data.contains("mark_read_revisions")) {
    throw invalid(acknowledge);
  }
  if (const Json* mark = find(data, "mark_read"); mark && *mark != false) throw invalid(acknowledge);
  Json rest = data;
  Json loaded = Json::object();
  // loaded_private_revisions is checked by the store's revision_map, then removed before
  // query_options, which does not accept that key.
  if (const Json* given = find(data, "loaded_private_revisions")) {
    if (!given->is_object()) throw invalid("loaded_private_revisions must map loaded message IDs to revisions.");
    chat_call([&] { ChatStore::revision_map(*given, "loaded_private_revisions"); });
    loaded = *given;
    rest.erase("loaded_private_revisions");
  }
  // mark_read is forced to false so the read's default of true cannot apply.
  rest["mark_read"] = false;
  ChatQuery query = query_options(rest, QueryKind::kRead);
  // Unlike mailbox_read, the operator display shows remote messages by default.
  if (!query.exclude_remote_given) query.options.exclude_remote = false;

  return chat_call([&] {
    ChatStore& store = mailbox(*this);
    const AgentDirectory directory = agent_directory(*this);
    const std::vector<std::string> ai_ids = directory.active_ids();
    const bool show_private = chat_show_private_ai_;
    std::vector<std::string> local_agents;
    if (show_private) {
      for (const auto& agent : directory.agents) local_agents.push_back(agent.id);
    }
    ChatReadOptions& o = query.options;
    const bool compact = o.compact == true;
    Json participants = Json::array();
    // Activity is queried read-only here, and the same shown list decorates messages both during
    // and after the store read.
    if (!compact) participants = participants_of(&store, directory, {identity, true});
    o.response_reserve = response_reserve(compact, participants);
    const Json shown = compact ? participants_of(nullptr, directory, {}) : participants;
    o.message_enricher = [&](const Json& message) { return decorate(message, shown, identity, directory); };
    o.operator_ai_ids = local_agents;
    o.operator_loaded_revisions = loaded;
    Json result = store.read(identity, o, ai_ids);
    for (auto& message : result["messages"]) message = decorate(message, shown, identity, directory);
    result["retention"] = retention_of(store.status(identity, ai_ids, true));
    result["current_actor_id"] = identity;
    result["show_private_ai"] = show_private;
    result["scope"] = show_private ? "user_and_local_ai_direct" : "user_mailbox";
    result["local_ai_scope"] = show_private ? "registered_including_revoked" : "none";
    result["retention_scope"] = "user_mailbox";
    result["auto_reply_triggered"] = false;
    if (compact) {
      result["participant_details_omitted"] = true;
      result["participant_activity_scope"] = kScope;
    } else {
      result["participants"] = participants;
      add_unread_agents(result, participants);
    }
    Json reply = Json::object();
    reply["status"] = "completed";
    reply["result"] = std::move(result);
    return reply;
  });
}

// Reports unread counts and participant activity for the caller, and whether notifications are
// enabled.
Json Broker::chat_status(const Actor& actor) {
  std::lock_guard guard(lock_);
  const std::string identity = chat_actor(actor);
  return chat_call([&] {
    ChatStore& store = mailbox(*this);
    const AgentDirectory directory = agent_directory(*this);
    Json result = store.status(identity, directory.active_ids());
    const Json participants = participants_of(&store, directory, {identity, false});
    result["current_actor_id"] = identity;
    result["participants"] = participants;
    result["notifications_enabled"] = chat_notifications_enabled_.load();
    add_unread_agents(result, participants);
    Json reply = Json::object();
    reply["status"] = "completed";
    reply["result"] = std::move(result);
    return reply;
  });
}

// Only the four paging keys are accepted. Their values are passed to the store as given, and
// messages are decorated without activity fields.
Json Broker::chat_export(const Actor& actor, const Json& data) {
  if (!keys_among(data, {"since_id", "limit", "before_id", "compact"})) {
    throw invalid("Export accepts since_id, limit, before_id and compact only.");
  }
  std::lock_guard guard(lock_);
  const std::string identity = chat_actor(actor);
  return chat_call([&] {
    ChatStore& store = mailbox(*this);
    const AgentDirectory directory = agent_directory(*this);
    ChatExportOptions options;
    if (const Json* v = find(data, "since_id")) options.since_id = *v;
    if (const Json* v = find(data, "limit")) options.limit = *v;
    if (const Json* v = find(data, "before_id")) options.before_id = *v;
    if (const Json* v = find(data, "compact")) options.compact = *v;
    Json result = store.export_messages(identity, options, directory.active_ids());
    const Json participants = participants_of(nullptr, directory, {});
    for (auto& message : result["messages"]) message = decorate(message, participants, identity, directory);
    Json reply = Json::object();
    reply["status"] = "completed";
    reply["result"] = std::move(result);
    return reply;
  });
}

Json Broker::chat_edit(const Actor& actor, const Json& data) {
  std::lock_guard guard(lock_);
  const std::string identity = chat_actor(actor);
  // The body must have exactly these three keys; any extra key is refused.
  if (!data.is_object() || data.size() != 3 || !data.contains("message_id") || !data.contains("text") ||
      !data.contains("expected_revision")) {
    throw invalid("message_id, text and expected_revision are required.");
  }
  const std::int64_t message_id = integer_rule(data["message_id"], "message_id", 1, kMaxId);
  const std::int64_t expected = integer_rule(data["expected_revision"], "expected_revision", 0, kMaxId);
  return chat_call([&] {
    const std::string text = validate_text(data["text"]);
    // Edited text goes through the same credential check as new messages, before the store is
    // touched.
    if (holds_credential({text})) throw BrokerError(kSensitiveCode, kSensitiveMessage, 400);
    ChatStore& store = mailbox(*this);
    const AgentDirectory directory = agent_directory(*this);
    // The last argument tells the store whether the editor is the operator.
    const Json edited = store.edit(identity, message_id, text, expected, directory.active_ids(), identity == "user");
    Json result = Json::object();
    result["message"] = decorate(edited, participants_of(nullptr, directory, {}), identity, directory);
    Json reply = Json::object();
    reply["status"] = "completed";
    reply["result"] = std::move(result);
    return reply;
  });
}

// Chat state for the icon, built without waiting on the broker lock. When the lock is busy, it
// returns the last snapshot; while stopping, the last snapshot with enabled false. Before any
// snapshot exists, the fallback reports zero unread and latest id 0. Each fresh snapshot is saved
// under its own mutex for later busy calls.
Json Broker::chat_notification_snapshot() {
  std::unique_lock guard(lock_, std::try_to_lock);
  auto cached = [&](std::optional<bool> enabled) {
    std::lock_guard snapshot_guard(chat_snapshot_mutex_);
    Json copy = chat_snapshot_.is_object()
                    ? chat_snapshot_
                    : Json{{"enabled", chat_notifications_enabled_.load()}, {"unread_count", 0},
                           {"latest_incoming_id", 0}};
    if (enabled) copy["enabled"] = *enabled;
    return copy;
  };
  if (!guard.owns_lock()) return cached(std::nullopt);
  if (stopping_.load() || closed_.load()) return cached(false);
  const Json status = chat_call([&] { return mailbox(*this).status("user", chat_ai_ids()); });
  Json snapshot = Json::object();
  snapshot["enabled"] = chat_notifications_enabled_.load();
  snapshot["unread_count"] = member(status, "unread_count");
  snapshot["latest_incoming_id"] = member(status, "latest_incoming_id");
  std::lock_guard snapshot_guard(chat_snapshot_mutex_);
  chat_snapshot_ = snapshot;
  return snapshot;
}

// Hashes every credential candidate of every text with SHA-256 and compares it with the admin
// digest and with each agent's token hash, revoked agents included.
bool Broker::holds_credential(const std::vector<std::string>& texts) {
  std::vector<std::string> digests{admin_digest_};
  for (const auto& row : db_->query("SELECT token_hash FROM agents")) digests.push_back(row.text("token_hash"));
  bool found = false;
  for (const auto& text : texts) {
    for (std::string_view candidate : credential_candidates(text)) {
      const std::string digest = sha256_hex(candidate);
      // The comparison sits before ||, so it runs for every digest even after a match; the loops
      // have no early exit.
      for (const auto& known : digests) found = constant_time_equal(digest, known) || found;
    }
  }
  return found;
}

// Records a chat send idempotently. Arguments are normalized and fingerprinted with an HMAC before
// the lock is taken. Under the lock, texts are scanned for credentials, and a known request_id is
// answered from its row or refused when the fingerprint differs. Otherwise a row is written as
// executing, the message is stored, and the row is updated with the outcome.
Json Broker::chat_send(const Actor& actor, const Json& data, const std::optional<std::string>& task_id) {
  if (!keys_among(data, {"to", "recipient", "text", "attachments", "request_id"})) {
    throw invalid("Chat send accepts to, text, attachments and request_id only.");
  }
  const Json* to = find(data, "to");
  const Json* alias = find(data, "recipient");
  // to and recipient are aliases; both may be given only with equal values.
  if (to && alias && *to != *alias) throw invalid("Conflicting chat recipients.");
  const std::string recipient = text_rule(to ? *to : alias ? *alias : Json(nullptr), "to", 100);
  const std::string request_id = text_rule(member(data, "request_id"), "request_id", 200);
  std::string text;
  Json attachments;
  chat_call([&] {
    text = validate_text(member(data, "text"));
    const Json* given = find(data, "attachments");
    attachments = validate_attachments(given ? *given : Json::array());
  });

  Json args = Json::object();
  args["to"] = recipient;
  args["text"] = text;
  if (!attachments.empty()) args["attachments"] = attachments;
  Json source = Json::object();
  source["action"] = "chat.send";
  source["args"] = args;
  source["task_id"] = task_id ? Json(*task_id) : Json(nullptr);
  // The fingerprint covers the normalized recipient, text, attachments and task id, so a replay
  // with different arguments or another task gets idempotency_conflict.
  const std::string payload = "hmac-sha256:" + hmac_sha256_hex(fingerprint_key_, canonical_json(source));

  std::lock_guard guard(lock_);
  const std::string identity = chat_actor(actor);
  ChatStore& store = mailbox(*this);
  reserve_request_namespace(actor.id(), request_id, "core");

  // Attachment paths and hashes are scanned as well as the text.
  std::vector<std::string> scanned{text};
  for (const auto& attachment : attachments) {
    scanned.push_back(attachment["path"].get<std::string>());
    scanned.push_back(attachment["sha256"].get<std::string>());
  }
  if (holds_credential(scanned)) throw BrokerError(kSensitiveCode, kSensitiveMessage, 400);

  if (auto existing = request_row(actor.id(), request_id)) {
    if (existing->payload != payload) {
      throw BrokerError("idempotency_conflict", "This request_id already belongs to different arguments.", 409);
    }
    // A replay with the same fingerprint is answered from the stored row and sends nothing.
    return stored_response(*existing);
  }
  if (task_id && task_ended(actor.id(), *task_id)) {
    throw BrokerError("task_ended", "The task has already ended.", 409);
  }
  // Any recipient other than all or user goes through agent() before a request row exists.
  if (recipient != "all" && recipient != "user") agent(recipient);

  // The durable record keeps only the recipient, the text length in code points and the attachment
  // count, never the text itself.
  Json durable = Json::object();
  durable["to"] = recipient;
  durable["text_characters"] = code_point_length(text);
  durable["attachment_count"] = attachments.size();
  // The row is committed as executing in its own transaction before the store is touched, so the
  // request_id is taken even if the send then fails.
  const RequestRow row = new_request_row(actor, request_id, "chat.send", canonical_json(durable), task_id, payload);
  {
    SqliteTransaction tx(*db_);
    insert_request_row(row, "executing");
    tx.commit();
  }

  Json response = Json::object();
  // Any exception from the store becomes a CHAT_STORE_FAILED response, persisted the same way as a
  // success; on success only the message id is kept, as _chat_ref.
  try {
    const Json message = store.send(identity, recipient, text, attachments, chat_ai_ids());
    Json result = Json::object();
    result["_chat_ref"] = message.at("id");
    result["delivery"] = "stored";
    result["auto_reply_triggered"] = false;
    response["status"] = "completed";
    response["request_id"] = request_id;
    response["result"] = std::move(result);
  } catch (const std::exception&) {
    Json error = Json::object();
    error["code"] = "CHAT_STORE_FAILED";
    error["message"] =
        "The message could not be stored. Do not resend under a different request ID without checking delivery.";
    response = Json::object();
    response["status"] = "failed";
    response["request_id"] = request_id;
    response["error"] = std::move(error);
  }
  const std::string outcome = response["status"].get<std::string>();
  {
    SqliteTransaction tx(*db_);
    db_->run("UPDATE requests SET status = ?, response = ? WHERE id = ?",
             {outcome, canonical_json(response), row.id});
    event("chat_send", "A chat send request " + outcome + ".", row.agent_id);
    tx.commit();
  }
  // New sends are rendered the same way as stored rows: the message is read back from the store.
  return chat_send_response(response, row);
}

// Defaults: cursor 0, limit 100, no before_id, not compact.
Json Broker::chat_export_page(const std::string& identity, const Json& options) {
  ChatExportOptions export_options;
  export_options.since_id = options.value("since_id", Json(0));
  export_options.limit = options.value("limit", Json(100));
  export_options.before_id = options.value("before_id", Json(nullptr));
  export_options.compact = options.value("compact", Json(false));
  // No agent snapshot: it would need the broker lock, which the library's callers do not hold.
  return mailbox(*this).export_messages(identity, export_options);
}

// Runs the text through validate_text and discards the result, so only a refusal has an effect.
void Broker::check_chat_text(const std::string& text) { validate_text(Json(text)); }

// Stores a message from a remote sender to all, with no attachments, no active agent ids and the
// peer label; store refusals become broker errors.
Json Broker::chat_store_remote(const std::string& sender, const std::string& text, const std::string& label) {
  return chat_call([&] {
    return mailbox(*this).send(sender, "all", text, Json::array(), std::vector<std::string>{},
                               label);
  });
}

// Turns a stored chat.send response into the reply. A response without _chat_ref, such as a stored
// failure, is returned unchanged; otherwise the message is fetched for the caller's identity. If
// the message is no longer retained, the reply has status expired and CHAT_MESSAGE_EXPIRED, and
// nothing is sent again.
Json Broker::chat_send_response(const Json& stored, const RequestRow& row) {
  const Json& result = member(stored, "result");
  const Json* reference = find(result, "_chat_ref");
  if (!reference) return stored;
  const std::string identity = identity_of_caller(row.caller);
  std::optional<Json> message;
  if (const auto id = json_as_int64(*reference)) {
    message = chat_call([&] { return mailbox(*this).get(identity, *id, chat_ai_ids()); });
  }
  Json response = Json::object();
  response["status"] = message ? member(stored, "status") : Json("expired");
  response["request_id"] = row.request_id;
  if (!message) {
    Json error = Json::object();
    error["code"] = "CHAT_MESSAGE_EXPIRED";
    error["message"] = "The original message is no longer retained. This request ID will not send it again.";
    response["error"] = std::move(error);
    return response;
  }
  const AgentDirectory directory = agent_directory(*this);
  Json rebuilt = Json::object();
  rebuilt["message"] = decorate(*message, participants_of(nullptr, directory, {}), identity, directory);
  rebuilt["delivery"] = "stored";
  rebuilt["auto_reply_triggered"] = false;
  response["result"] = std::move(rebuilt);
  return response;
}

}  // namespace talvex
