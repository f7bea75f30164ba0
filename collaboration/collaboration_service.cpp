/*
 * Routes each collaboration action to the library, agent runner, summary automation, summary mail,
 * remote wake or peer link, after the broker has checked the caller. Read actions run directly and
 * are answered fresh every time. Every other action is first recorded in a SQLite ledger under
 * actor and request id, together with an HMAC digest of its content. A replay then gets the stored
 * answer, or "uncertain" if no answer was stored, and a reused id with different content is
 * refused. Sub-services are built lazily under init_lock_, while lock_ guards the ledger and the
 * closed check. A completed configuration, connection or recovery starts one maintenance thread,
 * which ticks the built services until close() signals it through stop_mutex_ and stop_cv_.
 */
#include "collaboration/collaboration_service.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/text.h"
#include "collaboration/library_sync_adapter.h"
#include "collaboration/remote_wake.h"
#include "collaboration/summary_automation.h"
#include "collaboration/mail/summary_mail.h"
#include "peers/interface_observer.h"
#include "peers/peer_link.h"
#include "peers/peer_reconnect.h"
#include "peers/peer_sync.h"
#include "peers/peer_wire.h"

namespace talvex {

// Read actions are neither recorded in the ledger nor given a reserved request id. execute answers
// them directly and rethrows their failures instead of storing a failure envelope.
const std::set<std::string_view> READ = {
    "runner.job",          "runner.jobs",           "runner.profiles",      "peer.status",
    "peer.sync.status",    "peer.connect.status",   "library.rooms",        "library.room.read",
    "library.room.export", "library.summary.list",  "library.summary.status", "remote.wake.status",
    "summary.auto.status", "summary.mail.status"};

// Actions for which check_caller requires an administrator actor. A name may belong to both sets,
// as peer.connect.status does; such an action is checked as an administrator action and still
// answered without recording.
const std::set<std::string_view> ADMIN = {
    "peer.add",           "peer.pair",           "peer.remove",          "peer.disable",
    "peer.publish",       "peer.recover",        "peer.configure",       "peer.update_address",
    "peer.sync.readers",  "peer.sync.configure", "peer.reconnect.configure", "runner.configure",
    "remote.wake.configure", "summary.auto.configure", "summary.mail.configure", "peer.connect.poll",
    "peer.connect.begin", "peer.connect.cancel", "peer.connect.status", "peer.connect.approve",
    "peer.connect.request"};

namespace {

// No administrator check is made for these actions. Because they are not in READ, they are still
// recorded and their request id is reserved.
const std::set<std::string_view> kOpenToAnyCaller = {
    "peer.pull",           "peer.send",           "runner.start",          "runner.cancel",
    "library.room.send",   "library.room.assign", "library.room.create",   "library.room.import",
    "library.room.update", "library.room.archive", "library.room.restore", "library.summary.save"};

// The union of the three sets. Every name in it must also have an argument hint for the
// capabilities document.
std::set<std::string_view> all_actions() {
  std::set<std::string_view> names = READ;
  names.insert(ADMIN.begin(), ADMIN.end());
  names.insert(kOpenToAnyCaller.begin(), kOpenToAnyCaller.end());
  return names;
}

// Run entirely inside the collaboration lock so that a room cannot be archived between a send's
// room check and its assignment.
const std::set<std::string_view> kLocked = {"library.room.send", "library.room.archive",
                                             "library.room.restore"};

// A first configuration, connection or recovery step starts the maintenance thread.
const std::set<std::string_view> kStartsMaintenance = {
    "summary.auto.configure", "summary.mail.configure", "peer.configure",   "peer.reconnect.configure",
    "peer.recover",           "peer.sync.configure",    "peer.connect.begin", "peer.connect.request",
    "peer.connect.approve",   "peer.connect.poll",      "peer.connect.cancel"};

// Their completed answers carry a one-time secret that a replay must not return.
const std::set<std::string_view> kRedacted = {"peer.pair", "peer.connect.begin"};

// Longer than the 15 characters Linux keeps for a thread name, so maintenance_loop cuts it down
// before applying it.
constexpr const char* kThreadName = "tvx-library-maintenance";
constexpr const char* kStopping = "The controller is stopping.";
constexpr const char* kRecordedFailure = "Could not complete this operation; no automatic retry.";
constexpr const char* kReadFailure = "Could not read this collaboration resource.";
constexpr const char* kUnavailable = "Collaboration services are unavailable in this environment.";
// Upper limit on the bytes read from the device id file; it bounds the read however large the file
// has become.
constexpr std::size_t kMaxDeviceIdBytes = 4096;


// Stored in a receipt as the wake outcome when a received post is longer than the remote text
// limit. Every flag is false, so the receipt reports that no wake, job or retry took place.
Json wake_blocked_text_too_long() {
  Json record = Json::object();
  record["state"] = "blocked";
  record["reason"] = "REMOTE_WAKE_TEXT_TOO_LONG";
  for (const char* flag : {"triggered", "request_accepted", "job_created", "automatic_retry",
                           "actual_ai_running_verified", "task_success_verified", "desktop_chat_resumed"}) {
    record[flag] = false;
  }
  return record;
}

// The wake outcome used when remote_wake().receive throws. The post itself is already stored by
// then.
Json wake_unconfirmed() {
  Json record = Json::object();
  record["state"] = "uncertain";
  record["automatic_retry"] = false;
  record["reason"] = "REMOTE_WAKE_UNCONFIRMED";
  return record;
}

// The serving operation cannot take these arguments (an unknown or missing member).
struct ArgumentMismatch {};

// Status 503 tells a caller that the hub is shutting down, not that the request was malformed.
BrokerError closed_error() { return BrokerError("CONTROLLER_CLOSED", kStopping, 503); }

// `args` as named arguments: every required member present, nothing beyond the optional ones;
// an absent optional member is handed over as null.
Json named(const Json& args, std::initializer_list<const char*> required,
           std::initializer_list<const char*> optional = {}) {
  // Counts the keys it recognises and compares that count with the size of args to detect extras.
  // Example: args {"room_id":"x","limit":5} with required {room_id} and optional {since_id, limit}
  // gives known = 2, which equals the size 2, so the result is
  // {"room_id":"x","since_id":null,"limit":5}. Adding an unknown key "foo" makes the size 3, so
  // the call throws ArgumentMismatch.
  std::size_t known = 0;
  Json out = Json::object();
  for (const char* key : required) {
    auto it = args.find(key);
    if (it == args.end()) throw ArgumentMismatch{};
    out[key] = *it;
    ++known;
  }
  for (const char* key : optional) {
    auto it = args.find(key);
    out[key] = it == args.end() ? Json(nullptr) : *it;
    if (it != args.end()) ++known;
  }
  if (known != args.size()) throw ArgumentMismatch{};
  return out;
}

// Throws a coded broker error directly rather than ArgumentMismatch, so its own message reaches
// the caller.
void no_members(const Json& args) {
  if (!args.empty()) throw BrokerError("invalid_argument", "No arguments expected.", 400);
}

// Envelope for an action that ran to completion. Its result is whatever the serving operation
// returned.
Json completed(const std::string& request_id, Json result) {
  Json out = Json::object();
  out["status"] = "completed";
  out["request_id"] = request_id;
  out["result"] = std::move(result);
  return out;
}

// Envelope for an action that ran and failed. Recorded actions store it as their permanent answer.
Json failed(const std::string& request_id, const std::string& code, const std::string& message) {
  Json out = Json::object();
  out["status"] = "failed";
  out["request_id"] = request_id;
  out["error"] = {{"code", code}, {"message", message}};
  return out;
}

// Answer given for a ledger row that exists but has no response. This happens when the action was
// started and its outcome was never written.
Json uncertain(const std::string& request_id) {
  Json out = Json::object();
  out["status"] = "uncertain";
  out["request_id"] = request_id;
  out["error"] = {{"code", "EXECUTION_UNCERTAIN"}, {"message", kExecutionUncertain}};
  return out;
}

// What the ledger keeps of an answer.
std::string stored_form(const std::string& action, const Json& envelope) {
  if (kRedacted.contains(action) && envelope["status"] == "completed") {
    Json result = Json::object();
    result["pairing_created"] = true;
    result["secret_not_replayed"] = true;
    result["message"] = "The pairing secret was displayed once. Create a new pairing explicitly if it was lost.";
    return spaced_json(completed(envelope["request_id"].get<std::string>(), std::move(result)));
  }
  return spaced_json(envelope);
}

// A NULL response means the action was recorded as started but never answered, so the outcome is
// reported as uncertain rather than running the action again.
Json answer_of(const SqliteRow& row, const std::string& request_id) {
  auto response = row.text_or_null("response");
  if (!response) return uncertain(request_id);
  return parse_strict(*response);
}

}  // namespace

// Initialised after READ, ADMIN and kOpenToAnyCaller, because variables defined in one translation
// unit are initialised in order of definition.
const std::set<std::string_view> ACTIONS = all_actions();

// Reads the stored device id, or creates the file exclusively with mode 0600 holding a fresh UUID.
// If creation fails because the file already exists, another process won the race, so the file is
// read again and that process's id is kept. Any other creation error is rethrown.
std::string device_origin_id(const std::filesystem::path& file) {
  auto existing = read_file_capped(file, kMaxDeviceIdBytes);
  if (!existing) {
    const std::string fresh = new_uuid_hyphenated();
    try {
      create_exclusive(file, fresh, 0600);
      return fresh;
    } catch (const std::system_error& error) {
      // Another process created it first: its id is the one to keep.
      if (error.code() != std::errc::file_exists) throw;
    }
    existing = read_file_capped(file, kMaxDeviceIdBytes);
    if (!existing) throw std::runtime_error("The device id file vanished while it was read.");
  }
  // Whatever the file holds must be a canonical hyphenated UUID after strip_unicode. Otherwise
  // construction of the services fails with invalid_argument.
  std::string id = strip_unicode(*existing);
  if (!is_uuid_hyphenated(id)) {
    throw CodedError("invalid_argument", "The device id is not a canonical UUID.", 400);
  }
  return id;
}

// Keyed with the broker's fingerprint key over one JSON object made of the action, the arguments
// and the task id. A replay matches only when all three match the first call; the same request id
// with another task or other arguments gives a different digest.
std::string action_digest(std::string_view key, const std::string& action, const Json& args,
                          const Json& task_id) {
  Json source = Json::object();
  source["action"] = action;
  source["args"] = args;
  source["task_id"] = task_id;
  return hmac_sha256_hex(key, sorted_spaced_json(source, false));
}

// actor, args and task_id are references into execute's parameters, so a Call must not outlive the
// execute call that built it.
struct CollaborationServices::Call {
  const Actor& actor;
  std::string identity;  // "user" for the operator, else the agent id
  std::string action;
  const Json& args;
  std::string request_id;
  const Json& task_id;
  bool admin() const { return actor.is_admin(); }
};

// Opens, in this order, the device id, the library store, the agent runner and the request ledger.
// Each lives in the broker's data directory. Any failure here aborts construction.
CollaborationServices::CollaborationServices(CollaborationHost& broker, CollaborationOptions options)
    : broker_(broker), options_(std::move(options)) {
  const auto& dir = broker_.data_dir();
  device_id_ = device_origin_id(dir / "collaboration-device-id.txt");
  LibraryCallbacks library_callbacks;
  // Captures the broker by reference, so the library must not use this callback after the broker
  // is gone.
  library_callbacks.visible = [&host = broker_](const std::string& reader, const Json& options) {
    Json page = host.chat_export_page(reader, options);
    // Posts of paired PCs are never exported to paired PCs nor summarised automatically.
    if (reader == "peer_public" || reader == "summary_public") {
      Json kept = Json::array();
      for (Json& message : page["messages"]) {
        const bool remote = message.value("remote", false) == true ||
                            message.value("sender_id", std::string()).rfind("remote-peer:", 0) == 0;
        if (!remote) kept.push_back(std::move(message));
      }
      page["messages"] = std::move(kept);
    }
    return page;
  };
  // Lets the library apply the broker's own chat text rules.
  library_callbacks.chat_text = [&host = broker_](const std::string& text) { host.check_chat_text(text); };
  library_ = std::make_unique<LibraryStore>(dir / "library.sqlite3", device_id_, std::move(library_callbacks),
                                            broker_.clock());
  AgentRunnerOptions runner_options;
  runner_options.processes = options_.processes;
  runner_options.clock = broker_.clock();
  runner_options.thread_factory = options_.runner_threads;
  runners_ = std::make_unique<AgentRunner>(dir / "agent-jobs", std::move(runner_options));
  // SQLite's defaults: the rollback journal, no pragmas.
  SqliteDatabase::OpenOptions ledger_options;
  ledger_ = SqliteDatabase::open(dir / "collaboration-requests.sqlite3", ledger_options);
  // Both tables are created in one transaction. In operations, response stays NULL while an action
  // runs. In remote_messages, message_id is filled in once the chat post is stored and response
  // once the receipt is final.
  SqliteTransaction tx(*ledger_);
  ledger_->exec(
      "CREATE TABLE IF NOT EXISTS operations (actor TEXT NOT NULL, request_id TEXT NOT NULL, "
      "digest TEXT NOT NULL, response TEXT, PRIMARY KEY (actor, request_id))");
  ledger_->exec(
      "CREATE TABLE IF NOT EXISTS remote_messages (peer_id TEXT NOT NULL, request_id TEXT NOT NULL, "
      "digest TEXT NOT NULL, message_id INTEGER, response TEXT, PRIMARY KEY (peer_id, request_id))");
  tx.commit();
}

// close() is idempotent, so an explicit close followed by destruction does nothing the second
// time.
CollaborationServices::~CollaborationServices() {
  try {
    close();
  } catch (...) {
    // Nothing is left to report to at destruction; close() is called explicitly before.
  }
}

// Runs under the broker lock. It resolves the caller's chat identity ("user" or an agent id),
// demands an administrator for ADMIN actions and refuses ended tasks. Non-read actions reserve the
// request id in the "collaboration" namespace; execute has already checked that request_id is a
// string, which get<std::string> here depends on.
std::string CollaborationServices::check_caller(const Actor& actor, const std::string& action,
                                                const Json& /*args*/, const Json& request_id,
                                                const Json& task_id) {
  std::lock_guard guard(broker_.lock());
  std::string identity = broker_.chat_actor(actor);
  if (ADMIN.contains(action)) broker_.check_actor(actor, true);
  if (task_id.is_string() && broker_.task_ended(actor.id(), task_id.get<std::string>())) {
    throw BrokerError("task_ended", "This task has ended.", 409);
  }
  if (!READ.contains(action)) {
    broker_.reserve_request_namespace(actor.id(), request_id.get<std::string>(), "collaboration");
  }
  return identity;
}

// Validates the action name, the object arguments and a request id of 1 to 200 code points that is
// not blank, and only then checks the caller. Recorded actions leave through perform_recorded and
// return an envelope even on failure. Read actions instead throw their errors as BrokerError.
Json CollaborationServices::execute(const Actor& actor, const Json& action, const Json& args,
                                    const Json& request_id, const Json& task_id) {
  if (!action.is_string() || !ACTIONS.contains(action.get_ref<const std::string&>()) || !args.is_object()) {
    throw BrokerError("invalid_action", "Unknown collaboration action.", 400);
  }
  if (!request_id.is_string() || is_blank(request_id.get_ref<const std::string&>()) ||
      code_point_length(request_id.get_ref<const std::string&>()) > 200) {
    throw BrokerError("invalid_argument", "A unique request_id is required.", 400);
  }
  const std::string& name = action.get_ref<const std::string&>();
  std::string identity = check_caller(actor, name, args, request_id, task_id);
  const Call call{actor, std::move(identity), name, args, request_id.get<std::string>(), task_id};
  if (!READ.contains(name)) return perform_recorded(call);

  {
    std::lock_guard guard(lock_);
    if (closed_.load()) throw closed_error();
  }
  try {
    // Failures map to broker errors: a bad argument set becomes invalid_argument, a coded error
    // keeps its code and status, and any other exception gets a fixed text with no detail.
    return completed(call.request_id, perform(call));
  } catch (const ArgumentMismatch&) {
    throw BrokerError("invalid_argument", "Arguments do not match the collaboration action.", 400);
  } catch (const CodedError& error) {
    throw BrokerError(error.code(), error.message(), error.status());
  } catch (const std::exception&) {
    throw BrokerError("COLLABORATION_FAILED", kReadFailure, 400);
  }
}

// Writes an unanswered ledger row before running the action. A crash or a close mid-run then
// leaves that row NULL, and a replay answers "uncertain" instead of running the action twice. The
// action's answer is stored afterwards, and only into a row that is still NULL.
Json CollaborationServices::perform_recorded(const Call& call) {
  const std::string digest =
      action_digest(broker_.request_fingerprint_key(), call.action, call.args, call.task_id);
  {
    std::lock_guard guard(lock_);
    ensure_open_locked();
    auto row = ledger_->query_one("SELECT digest, response FROM operations WHERE actor = ? AND request_id = ?",
                                  {call.actor.id(), call.request_id});
    if (row) {
      // Same actor and request id but a different digest: the id was used for another action,
      // other arguments or another task.
      if (row->text("digest") != digest) {
        throw BrokerError("idempotency_conflict", "Request ID belongs to another operation.", 409);
      }
      return answer_of(*row, call.request_id);
    }
    SqliteTransaction tx(*ledger_);
    ledger_->run("INSERT INTO operations (actor, request_id, digest, response) VALUES (?, ?, ?, NULL)",
                 {call.actor.id(), call.request_id, digest});
    tx.commit();
  }

  Json envelope;
  try {
    Json result;
    // The kLocked actions run entirely under lock_, so a send's room check and its assignment
    // cannot be split by an archive or restore.
    if (kLocked.contains(call.action)) {
      std::lock_guard guard(lock_);
      if (closed_.load()) throw closed_error();
      result = perform(call);
    } else {
      {
        std::lock_guard guard(lock_);
        if (closed_.load()) throw closed_error();
      }
      result = perform(call);
    }
    envelope = completed(call.request_id, std::move(result));
  } catch (const ArgumentMismatch&) {
    envelope = failed(call.request_id, "COLLABORATION_FAILED", kRecordedFailure);
  } catch (const CodedError& error) {
    // A closed hub found here is answered and stored too: the row must not read "uncertain"
    // for an action that never ran.
    envelope = failed(call.request_id, error.code(), error.message());
  } catch (const std::exception&) {
    envelope = failed(call.request_id, "COLLABORATION_FAILED", kRecordedFailure);
  }

  {
    std::lock_guard guard(lock_);
    // Closed meanwhile: the row stays unanswered, so the outcome is "uncertain" for good.
    if (!ledger_) throw closed_error();
    SqliteTransaction tx(*ledger_);
    ledger_->run("UPDATE operations SET response = ? WHERE actor = ? AND request_id = ? AND response IS NULL",
                 {stored_form(call.action, envelope), call.actor.id(), call.request_id});
    tx.commit();
  }
  // Starts maintenance only after a completed answer has been stored; failed configurations start
  // nothing.
  if (envelope["status"] == "completed" && kStartsMaintenance.contains(call.action)) start();
  return envelope;
}

// Tries the runner actions, then each helper in a fixed order. A helper returns nullopt for names
// that are not its own, so each name reaches exactly one handler.
Json CollaborationServices::perform(const Call& call) {
  const std::string& action = call.action;
  const Json& args = call.args;
  if (action == "runner.profiles") {
    no_members(args);
    return runners_->profiles();
  }
  if (action == "runner.configure") return runners_->configure(args);
  if (action == "runner.start") return runners_->start(call.identity, args, call.request_id);
  if (action == "runner.jobs") {
    no_members(args);
    return runners_->list(call.identity, call.admin());
  }
  if (action == "runner.job") {
    // named() with a single required key, so any argument besides job_id is refused.
    return runners_->get(call.identity, named(args, {"job_id"})["job_id"], call.admin());
  }
  if (action == "runner.cancel") {
    return runners_->cancel(call.identity, named(args, {"job_id"})["job_id"], call.admin());
  }
  if (auto answer = perform_library(call)) return std::move(*answer);
  if (action == "summary.auto.status") return automation().status(named(args, {}, {"room_id"})["room_id"]);
  if (action == "summary.auto.configure") {
    Json result = automation().configure(args);
    start();
    return result;
  }
  if (action == "summary.mail.status") return summary_mail().status(named(args, {}, {"room_id"})["room_id"]);
  if (action == "summary.mail.configure") {
    Json result = summary_mail().configure(args);
    start();
    return result;
  }
  if (action == "remote.wake.status") {
    no_members(args);
    return remote_wake().status();
  }
  if (action == "remote.wake.configure") return remote_wake().configure(args);
  if (action == "peer.status") {
    no_members(args);
    // Building the peer link is a side effect, so even a status read creates it.
    Json status = peer().list_peers();
    status["reconnect"] = reconnect().status();
    return status;
  }
  if (action == "peer.reconnect.configure") {
    Json result = reconnect().configure(args);
    start();
    return result;
  }
  if (action == "peer.configure") return peer().configure(args);
  if (auto answer = perform_sync(call)) return std::move(*answer);
  if (action == "peer.recover") return peer_recover(call);
  if (action == "peer.disable") {
    no_members(args);
    return peer_disable();
  }
  if (auto answer = perform_connect(call)) return std::move(*answer);
  // The last call below always throws, either the closed error or NOT_SUPPORTED, so control never
  // runs off the end of the function.
  if (auto answer = perform_peer(call)) return std::move(*answer);
  // The rest of the peer network is not part of this build; its getters refuse.
  unavailable_service();
}

// Holds the broker lock across all checks. "user" is always accepted. A non-string entry is passed
// to require_active_agent as its JSON text rather than skipped.
void CollaborationServices::require_active_readers(const Json& readers) {
  std::lock_guard broker(broker_.lock());
  for (const Json& reader : readers) {
    if (reader != "user") broker_.require_active_agent(reader.is_string() ? reader.get<std::string>() : reader.dump());
  }
}

std::optional<Json> CollaborationServices::perform_sync(const Call& call) {
  const std::string& action = call.action;
  const Json& args = call.args;
  if (action == "peer.sync.status") {
    no_members(args);
    Json status = peer_sync().status();
    // A non-administrator sees only the subscriptions it owns or is listed as a reader of.
    if (call.admin()) return status;
    Json mine = Json::array();
    for (const Json& row : status["subscriptions"]) {
      const Json& readers = row["allowed_readers"];
      if (row["actor"] == call.identity ||
          std::find(readers.begin(), readers.end(), Json(call.identity)) != readers.end()) {
        mine.push_back(row);
      }
    }
    status["subscriptions"] = std::move(mine);
    return status;
  }
  if (action == "peer.sync.configure") {
    // Only a missing actor or "user" passes, so agents cannot create subscriptions in their own
    // name.
    if (args.is_object() && args.contains("actor") && args["actor"] != "user") {
      throw BrokerError("invalid_argument", "The local operator owns sync subscriptions.", 400);
    }
    Json readers = Json::array();
    // A refused configuration leaves no database behind: none means no saved subscription yet.
    const bool saved = std::filesystem::exists(broker_.data_dir() / peers::kPeerSyncFolder / peers::kPeerSyncDatabase);
    if (args.is_object() && args.contains("allowed_readers")) {
      readers = args["allowed_readers"];
    } else if (args.is_object() && saved) {
      const Json status = peer_sync().status();
      for (const Json& row : status["subscriptions"]) {
        if (row["peer_id"] == args.value("peer_id", Json()) && row["room_id"] == args.value("room_id", Json())) {
          readers = row["allowed_readers"];
        }
      }
    }
    if (!readers.is_array()) throw BrokerError("invalid_argument", "Use a list of local reader IDs.", 400);
    // Readers must be active unless enabled is exactly false, so a subscription can still be
    // turned off after a reader has left.
    if (!args.is_object() || args.value("enabled", Json()) != false) require_active_readers(readers);
    return peer_sync().configure(args);
  }
  if (action == "peer.sync.readers") {
    // Exactly these four members, and a reader list of at most 100 strings, before anything is
    // checked with the broker.
    bool shaped = args.is_object() && args.size() == 4;
    for (const char* key : {"peer_id", "room_id", "allowed_readers", "expected_generation"}) {
      shaped = shaped && args.contains(key);
    }
    if (!shaped) {
      throw BrokerError("invalid_argument", "Use peer_id, room_id, allowed_readers and expected_generation.", 400);
    }
    const Json& readers = args["allowed_readers"];
    const bool texts = readers.is_array() && readers.size() <= 100 &&
                       std::all_of(readers.begin(), readers.end(), [](const Json& r) { return r.is_string(); });
    if (!texts) throw BrokerError("invalid_argument", "Use explicit local reader IDs.", 400);
    require_active_readers(readers);
    return peer_sync().change_readers(args);
  }
  return std::nullopt;
}

std::optional<Json> CollaborationServices::perform_library(const Call& call) {
  const std::string& action = call.action;
  const Json& args = call.args;
  // The resolved chat identity, not the actor id, is what the library checks rooms against.
  const std::string& who = call.identity;
  LibraryStore& library = *library_;
  if (action == "library.rooms") {
    return library.list_rooms(who, named(args, {}, {"include_archived"})["include_archived"]);
  }
  if (action == "library.room.create") {
    const Json a = named(args, {"name"}, {"description", "summary_interval"});
    return library.create_room(who, a["name"], a["description"], a["summary_interval"]);
  }
  if (action == "library.room.update") {
    const Json a = named(args, {"room_id"}, {"name", "description", "summary_interval"});
    return library.update_room(who, a["room_id"], a["name"], a["description"], a["summary_interval"]);
  }
  if (action == "library.room.archive") return library.archive_room(who, named(args, {"room_id"})["room_id"]);
  if (action == "library.room.restore") return library.restore_room(who, named(args, {"room_id"})["room_id"]);
  if (action == "library.room.read") {
    const Json a = named(args, {"room_id"}, {"since_id", "limit", "imported_after", "compact"});
    return library.read_room(who, a["room_id"], a["since_id"], a["limit"], a["imported_after"], a["compact"]);
  }
  if (action == "library.room.assign") {
    const Json a = named(args, {"room_id", "message_id"});
    // The admin flag goes to the library as a JSON boolean for its own permission check.
    return library.assign_message(who, a["room_id"], a["message_id"], Json(call.admin()));
  }
  if (action == "library.room.send") return room_send(call);
  if (action == "library.summary.save") {
    const Json a = named(args, {"room_id", "text", "sources"}, {"decisions", "open_tasks", "checked_by"});
    return library.save_summary(who, a["room_id"], a["text"], a["sources"], a["decisions"], a["open_tasks"],
                                a["checked_by"]);
  }
  if (action == "library.summary.list") {
    const Json a = named(args, {"room_id"}, {"after_sequence", "limit"});
    return library.list_summaries(who, a["room_id"], a["after_sequence"], a["limit"]);
  }
  if (action == "library.room.export") {
    const Json a = named(args, {"room_id"}, {"since_id", "limit", "imported_after", "summary_after"});
    return library.export_room(who, a["room_id"], a["since_id"], a["limit"], a["imported_after"], a["summary_after"]);
  }
  if (action == "library.room.import") {
    // An unknown key gets a specific broker error. A missing bundle raises ArgumentMismatch, which
    // becomes invalid_argument on a read path or a stored generic failure here.
    for (const auto& [key, value] : args.items()) {
      if (key != "bundle" && key != "allowed_readers") {
        throw BrokerError("invalid_argument", "Use bundle and optional local readers.", 400);
      }
    }
    if (!args.contains("bundle")) throw ArgumentMismatch{};
    // A missing allowed_readers is passed as null.
    return library.import_room(who, args["bundle"], args.value("allowed_readers", Json(nullptr)), Json(call.admin()));
  }
  if (action == "library.summary.status") {
    return library.summary_status(who, named(args, {"room_id"})["room_id"]);
  }
  return std::nullopt;
}

std::optional<Json> CollaborationServices::perform_peer(const Call& call) {
  const std::string& action = call.action;
  const Json& args = call.args;
  // Its completed answer is redacted in the ledger by stored_form.
  if (action == "peer.pair") return peer().pair_info(named(args, {"peer_label"})["peer_label"]);
  if (action == "peer.add") return peer().add_peer(args);
  if (action == "peer.update_address") return peer().update_address(args);
  if (action == "peer.remove") {
    const Json a = named(args, {"peer_id", "direction"});
    return peer().remove_peer(a["peer_id"], a["direction"]);
  }
  if (action == "peer.publish") {
    // The export reader is always "peer_public": a caller cannot name another one.
    const Json a = named(args, {"peer_id", "room_id"}, {"enabled", "allow_messages"});
    // Checked as the "peer_public" reader before publishing, matching the reader the link exports
    // with.
    library_->validate_room_for_send("peer_public", a["room_id"]);
    // An omitted enabled becomes true and an omitted allow_messages becomes false.
    return peer().publish(a["peer_id"], a["room_id"], a["enabled"].is_null() ? Json(true) : a["enabled"],
                          "peer_public", a["allow_messages"].is_null() ? Json(false) : a["allow_messages"]);
  }
  if (action == "peer.pull") {
    const Json a = named(args, {"peer_id", "room_id"}, {"since_id", "limit", "imported_after", "summary_after"});
    // Omitted cursors default to 0 and the page size to 100.
    const auto or_default = [](const Json& value, int fallback) { return value.is_null() ? Json(fallback) : value; };
    peers::PeerLink& link = peer();
    const Json bundle = peers::pull(link, peer_client_factory(), peers::PeerLink::_name(a["peer_id"], "peer_id"),
                                    a["room_id"], or_default(a["since_id"], 0), or_default(a["limit"], 100),
                                    or_default(a["imported_after"], 0), or_default(a["summary_after"], 0));
    // Readers exactly the caller: no reader list, no operator flag.
    Json out = Json::object();
    // The bundle is imported as the caller's own copy, with no extra readers and no administrator
    // flag.
    out["imported"] = library_->import_room(call.identity, bundle, nullptr, false);
    out["remote_ai_started"] = false;
    out["live_sync"] = false;
    out["page"] = bundle.contains("page") ? bundle["page"] : Json::object();
    return out;
  }
  if (action == "peer.send") {
    // Exactly peer_id, room_id and text; any extra member is refused.
    const bool shaped = args.size() == 3 && args.contains("peer_id") && args.contains("room_id") && args.contains("text");
    if (!shaped) throw BrokerError("invalid_argument", "Use peer_id, room_id and text.", 400);
    // Derived from the caller's request id: a replay of this action can never post twice,
    // and two callers never share a remote request id.
    const std::string remote_request_id = call.actor.id() + ":" + sha256_hex(call.request_id);
    peers::PeerLink& link = peer();
    return peers::send(link, peer_client_factory(), peers::PeerLink::_name(args["peer_id"], "peer_id"),
                       args["room_id"], args["text"], remote_request_id);
  }
  return std::nullopt;
}

// Runs inside the collaboration lock, so the room cannot be archived between its check and the
// assignment of the stored message.
Json CollaborationServices::room_send(const Call& call) {
  const Json& args = call.args;
  // Three members, or four when attachments is present; any other key makes the count differ.
  const bool shaped = args.contains("room_id") && args.contains("to") && args.contains("text") &&
                      args.size() == (args.contains("attachments") ? 4u : 3u);
  if (!shaped) {
    throw BrokerError("invalid_argument", "Use room_id, to, text and optional attachment metadata.", 400);
  }
  // Checked before storing, so a message is never stored for a room the caller cannot send to.
  library_->validate_room_for_send(call.identity, args["room_id"]);
  Json data = Json::object();
  data["to"] = args["to"];
  data["text"] = args["text"];
  if (args.contains("attachments")) data["attachments"] = args["attachments"];
  // Derived from the caller's collaboration request id, so a replay finds the chat's own record
  // and two room sends never share a chat request id.
  data["request_id"] = "room-" + sha256_hex(call.request_id);
  const Json response = broker_.chat_send(call.actor, data, std::nullopt);
  // A missing or non-completed status raises a coded error carrying the chat's code, or
  // CHAT_STORE_FAILED when it has none. perform_recorded stores that error.
  if (response.value("status", Json(nullptr)) != "completed") {
    const Json error = response.value("error", Json::object());
    throw CodedError(error.value("code", std::string("CHAT_STORE_FAILED")),
                     error.value("message", std::string("Message storage was not confirmed.")));
  }
  const Json& message = response.at("result").at("message");
  // The message is already stored; an assignment failure surfaces as a failed action while the
  // message remains in the chat.
  library_->assign_message(call.identity, args["room_id"], message.at("id"), Json(call.admin()));
  Json out = Json::object();
  out["message"] = message;
  out["room_id"] = args["room_id"];
  out["delivery"] = "stored";
  out["auto_reply_triggered"] = false;
  return out;
}

// Built once, under init_lock_. The handler needs the link and the link's listener needs the
// handler, so the listener captures a weak-pointer cell that is filled after the handler exists.
// peer_ is set last, so an exception midway leaves it empty and the next call builds the link
// again.
peers::PeerLink& CollaborationServices::peer() {
  std::lock_guard guard(init_lock_);
  if (closed_.load()) throw closed_error();
  if (!peer_) {
    // The handler holds the link; the link's listener factory holds the handler weakly.
    auto handler = std::make_shared<std::weak_ptr<peers::LibraryReadHandler>>();
    peers::PeerLinkOptions options;
    options.clock = broker_.clock();
    options.listener_factory = [handler](const std::string& bind_ip, std::uint16_t port,
                                         const std::filesystem::path& certificate, const std::filesystem::path& key,
                                         const std::string& password) {
      return peers::library_listener_factory(*handler)(bind_ip, port, certificate, key, password);
    };
    options.receive_message = [this](const std::string& peer_id, const std::string& name, const std::string& room_id,
                                     const std::string& text, const std::string& request_id) {
      return receive_message(peer_id, name, room_id, text, request_id);
    };
    options.certificate_probe = peers::certificate_probe(peer_client_factory());
    // The hook may change any option set above before the link is created.
    if (options_.peer_options) options_.peer_options(options);
    // Whatever reader the link names, a paired PC only ever sees the "peer_public" export.
    auto link = std::make_shared<peers::PeerLink>(
        broker_.data_dir() / "peer-link",
        [this](const std::string& room_id, const Json& cursor) {
          // Each cursor field that is absent becomes null, which the library treats as its
          // default.
          return library_->export_room("peer_public", Json(room_id), cursor.value("since_id", Json(nullptr)),
                                       cursor.value("limit", Json(nullptr)),
                                       cursor.value("imported_after", Json(nullptr)),
                                       cursor.value("summary_after", Json(nullptr)));
        },
        std::move(options));
    // The handler holds the link as its services do; the link holds the handler only weakly.
    peers::LibraryReadHandler::Services services;
    services.read_published = [link](const std::string& token, const Json& body) {
      return link->read_published(token, body);
    };
    services.post_published = [link](const std::string& token, const Json& body) {
      return link->post_published(token, body);
    };
    peer_handler_ = std::make_shared<peers::LibraryReadHandler>(link, std::move(services));
    *handler = peer_handler_;
    // The observer starts no child before its first observation.
    peers::ReconnectOptions reconnect_options;
    reconnect_options.clock = broker_.clock();
    auto observer = std::make_shared<peers::InterfaceObserver>(
        platform::open_process_api(), broker_.clock(), platform::open_network_query_api(),
        link->folder() / peers::kReconnectTempFolder);
    reconnect_options.observe = [observer] { return observer->observe(); };
    reconnect_options.close_observer = [observer] { observer->close(); };
    if (options_.reconnect_options) options_.reconnect_options(reconnect_options);
    reconnect_ = std::make_shared<peers::PeerReconnect>(
        peers::reconnect_link_for(link, peer_client_factory()), std::move(reconnect_options));
    // Reconnect requests that arrive through the handler are answered by this reconnect service.
    peer_handler_->attach_reconnect([reconnect = reconnect_](const std::string& token, const Json& body) {
      return reconnect->serve_info(token, body);
    });
    peer_ = std::move(link);
  }
  return *peer_;
}

// The reconnect service is created together with the link in peer(), so it exists once peer()
// returns.
peers::PeerReconnect& CollaborationServices::reconnect() {
  peer();
  std::lock_guard guard(init_lock_);
  return *reconnect_;
}

// The client factory from the options wins when one was given; otherwise the library default is
// used.
peers::ClientFactory CollaborationServices::peer_client_factory() const {
  return options_.peer_client_factory ? options_.peer_client_factory : peers::default_client_factory();
}

// Stores a post from a paired PC idempotently, keyed on peer and remote request id with a digest
// of room and text. The steps are: a row with an empty answer, the chat post, its message id, the
// room assignment, an optional wake, then the final receipt. The broker lock is taken while lock_
// is held, so this order must not be reversed elsewhere.
Json CollaborationServices::receive_message(const std::string& peer_id, const std::string& name,
                                             const std::string& room_id, const std::string& text,
                                             const std::string& remote_request_id) {
  broker_.check_chat_text(text);
  const std::string digest =
      hmac_sha256_hex(broker_.request_fingerprint_key(), spaced_json(Json::array({room_id, text})));
  std::lock_guard guard(lock_);
  ensure_open_locked();
  auto row = ledger_->query_one(
      "SELECT digest, message_id, response FROM remote_messages WHERE peer_id = ? AND request_id = ?",
      {peer_id, remote_request_id});
  // A matching replay returns the stored receipt. If the earlier call stopped midway, the replay
  // gets "uncertain" with the message id when one was recorded, and no retry.
  if (row) {
    if (row->text("digest") != digest) {
      throw BrokerError("idempotency_conflict", "Remote request ID was already used.", 409);
    }
    if (auto stored = row->text_or_null("response")) return parse_strict(*stored);
    Json receipt = Json::object();
    receipt["status"] = "uncertain";
    const auto message_id = row->integer_or_null("message_id");
    receipt["message_id"] = message_id ? Json(*message_id) : Json(nullptr);
    receipt["automatic_retry_allowed"] = false;
    return receipt;
  }
  // The room must accept a send from "user" before anything is recorded.
  library_->validate_room_for_send("user", room_id);
  {
    SqliteTransaction tx(*ledger_);
    ledger_->run(
        "INSERT INTO remote_messages (peer_id, request_id, digest, message_id, response) "
        "VALUES (?, ?, ?, NULL, NULL)",
        {peer_id, remote_request_id, digest});
    tx.commit();
  }
  Json message;
  {
    std::lock_guard broker(broker_.lock());
    if (broker_.stopping()) throw closed_error();
    // Stored under the sender id "remote-peer:" plus the peer id, which the library's visible
    // callback filters from public exports.
    message = broker_.chat_store_remote("remote-peer:" + peer_id, text, name);
  }
  const std::int64_t message_id = message.at("id").get<std::int64_t>();
  {
    SqliteTransaction tx(*ledger_);
    ledger_->run("UPDATE remote_messages SET message_id = ? WHERE peer_id = ? AND request_id = ?",
                 {message_id, peer_id, remote_request_id});
    tx.commit();
  }
  // Assigned as the operator with the administrator flag set, since the peer is not a local actor.
  library_->assign_message("user", Json(room_id), Json(message_id), Json(true));

  Json receipt = Json::object();
  receipt["status"] = "stored";
  receipt["message_id"] = message_id;
  receipt["room_id"] = room_id;
  receipt["origin_device_id"] = device_id_;
  receipt["remote_ai_started"] = false;
  receipt["grants_authority"] = false;
  receipt["remote_job_requested"] = false;
  // A wake is tried only if the wake service exists or has a database, so receiving a post never
  // creates wake settings.
  if (remote_wake_present()) {
    if (code_point_length(text) > collaboration::MAX_REMOTE_TEXT_CHARACTERS) {
      receipt["wake"] = wake_blocked_text_too_long();
    } else {
      try {
        Json wake = remote_wake().receive(peer_id, room_id, message_id, text);
        // True only when the wake answer is an object whose triggered flag is exactly true.
        receipt["remote_job_requested"] = wake.is_object() && wake.value("triggered", Json(false)) == true;
        receipt["wake"] = std::move(wake);
      } catch (...) {
        // The post stays stored; only the wake outcome is unknown.
        receipt["wake"] = wake_unconfirmed();
      }
    }
  }
  SqliteTransaction tx(*ledger_);
  ledger_->run("UPDATE remote_messages SET response = ? WHERE peer_id = ? AND request_id = ?",
               {spaced_json(receipt, true), peer_id, remote_request_id});
  tx.commit();
  return receipt;
}

// Uses an error_code overload, so a file system error counts as absent instead of throwing.
bool CollaborationServices::remote_wake_present() {
  {
    std::lock_guard init(init_lock_);
    if (remote_wake_) return true;
  }
  std::error_code ignored;
  return std::filesystem::exists(
      broker_.data_dir() / collaboration::REMOTE_WAKE_FOLDER / collaboration::REMOTE_WAKE_DATABASE, ignored);
}

peers::LibraryReadHandler& CollaborationServices::peer_handler() {
  peer();
  std::lock_guard guard(init_lock_);
  return *peer_handler_;
}

// Repeats the administrator and task checks without reserving a request id. peer_recover calls it
// before and after retrying the link, so a caller removed or a task ended meanwhile is refused.
void CollaborationServices::recheck_caller(const Call& call) {
  std::lock_guard guard(broker_.lock());
  broker_.chat_actor(call.actor);
  broker_.check_actor(call.actor, true);
  if (call.task_id.is_string() && broker_.task_ended(call.actor.id(), call.task_id.get<std::string>())) {
    throw BrokerError("task_ended", "This task has ended.", 409);
  }
}

// Validates the arguments first, then recovers the link. The saved address must still match after
// the retry. A chosen subscription must exist at the expected generation, be owned by "user", and
// be enabled unless resume_disabled is true.
Json CollaborationServices::peer_recover(const Call& call) {
  const Json& args = call.args;
  const Json expected = args.value("expected_bind_ip", Json());
  // An address of at most 15 code points, the length of the longest dotted IPv4 form.
  bool shaped = expected.is_string() && !expected.get_ref<const std::string&>().empty() &&
                code_point_length(expected.get_ref<const std::string&>()) <= 15;
  for (const auto& [key, value] : args.items()) {
    if (key != "expected_bind_ip" && key != "subscription_id" && key != "expected_generation" &&
        key != "resume_disabled") {
      shaped = false;
    }
  }
  if (args.contains("resume_disabled") && !args["resume_disabled"].is_boolean()) shaped = false;
  if (!shaped) {
    throw BrokerError("invalid_argument", "Use the displayed saved address and an optional existing subscription.",
                      400);
  }
  if (!args.contains("subscription_id") && (args.contains("expected_generation") || args.contains("resume_disabled"))) {
    throw BrokerError("invalid_argument", "Choose an existing subscription before requesting its retry.", 400);
  }
  const bool with_subscription = args.contains("subscription_id");
  if (with_subscription) {
    const Json& id = args["subscription_id"];
    const auto generation = json_as_int64(args.value("expected_generation", Json()));
    // The subscription id must be exactly 64 lowercase hex characters. The generation must be an
    // integer from 1 to 9,007,199,254,740,990.
    const bool id_ok = id.is_string() && id.get_ref<const std::string&>().size() == 64 &&
                       std::all_of(id.get_ref<const std::string&>().begin(), id.get_ref<const std::string&>().end(),
                                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!id_ok || !generation || *generation < 1 || *generation > 9'007'199'254'740'990) {
      throw BrokerError("invalid_argument", "Use the current subscription ID and generation.", 400);
    }
  }
  recheck_caller(call);
  {
    std::lock_guard guard(lock_);
    if (closed_.load()) throw closed_error();
  }
  if (with_subscription) {
    std::optional<Json> found;
    const Json sync_status = peer_sync().status();
    for (const Json& row : sync_status["subscriptions"]) {
      if (row["id"] == args["subscription_id"]) found = row;
    }
    if (!found) throw BrokerError("SYNC_UNKNOWN", "The saved subscription was not found.", 404);
    if ((*found)["generation"] != args["expected_generation"]) {
      throw BrokerError("SYNC_STALE_GENERATION", "Settings changed; refresh before retrying.", 409);
    }
    if ((*found)["actor"] != "user") {
      throw BrokerError("SYNC_RECOVERY_SCOPE_MISMATCH", "Choose an operator-owned subscription.", 409);
    }
    if ((*found)["enabled"] != true && args.value("resume_disabled", Json(false)) != true) {
      throw BrokerError("SYNC_DISABLED", "Explicitly choose to resume this disabled subscription.", 409);
    }
  }
  peers::PeerLink& link = peer();
  link.retry_saved(expected);
  recheck_caller(call);
  Json status = link.list_peers();
  // Checked after the retry, so a connection turned off or moved meanwhile fails instead of
  // reporting success.
  if (status["configured"] != true) {
    throw BrokerError("PEER_DISABLED", "The saved PC connection was turned off.", 409);
  }
  if (status["bind_ip"] != expected) {
    throw BrokerError("PEER_STALE_ADDRESS", "The saved address changed; refresh before retrying.", 409);
  }
  Json subscription;
  if (with_subscription) {
    Json retry{{"subscription_id", args["subscription_id"]}, {"expected_generation", args["expected_generation"]}};
    if (args.contains("resume_disabled")) retry["resume_disabled"] = args["resume_disabled"];
    // The subscription retry is pinned to the address and connection epoch just confirmed.
    subscription = peer_sync().retry_saved(retry, status["bind_ip"], json_as_int64(status["connection_epoch"]));
  }
  start();
  Json out = Json::object();
  out["peer"] = link.list_peers();
  out["subscription"] = std::move(subscription);
  out["subscription_retry_requested"] = with_subscription;
  out["saved_scope_preserved"] = true;
  out["reconciliation_confirmed"] = false;
  out["remote_ai_started"] = false;
  return out;
}

std::optional<Json> CollaborationServices::perform_connect(const Call& call) {
  const std::string& action = call.action;
  const Json& args = call.args;
  // Every name outside this prefix leaves at once, so the checks below see only connection
  // actions.
  if (!action.starts_with("peer.connect.")) return std::nullopt;
  if (action == "peer.connect.status") {
    no_members(args);
    return peer_connect()->status();
  }
  Json result;
  if (action == "peer.connect.begin") {
    const Json a = named(args, {"name", "publications", "allowed_readers"});
    result = peer_connect()->begin(a["name"], a["publications"], a["allowed_readers"]);
  } else if (action == "peer.connect.request") {
    const Json a = named(args, {"connection_number", "name", "publications", "allowed_readers"});
    result = peer_connect()->request(a["connection_number"], a["name"], a["publications"], a["allowed_readers"]);
  } else if (action == "peer.connect.approve") {
    const Json a = named(args, {"invitation_id", "publications", "allowed_readers"});
    result = peer_connect()->approve(a["invitation_id"], a["publications"], a["allowed_readers"]);
  } else if (action == "peer.connect.poll") {
    result = peer_connect()->poll(named(args, {"request_id"})["request_id"]);
  } else if (action == "peer.connect.cancel") {
    result = peer_connect()->cancel(named(args, {"pairing_id"})["pairing_id"]);
  } else {
    return std::nullopt;
  }
  // Status returned above without starting maintenance; every other connection step starts it
  // after success.
  start();
  return result;
}

// Refused while peer_disable is running. The ports come from the options hook or from
// connect_ports, and their detach function is kept for peer_disable to run.
std::shared_ptr<peers::PeerConnectService> CollaborationServices::peer_connect() {
  std::lock_guard guard(init_lock_);
  if (closed_.load()) throw closed_error();
  if (peer_disabling_) {
    throw BrokerError("PEER_CONNECT_STOPPING", "The PC connection is being disabled. Retry after it finishes.", 409);
  }
  if (!peer_connect_) {
    peers::PeerConnectPorts ports = options_.peer_connect_ports ? options_.peer_connect_ports(*this) : connect_ports();
    peer_connect_ = std::make_shared<peers::PeerConnectService>(ports.pairing, ports.bootstrap, ports.sync,
                                                                connect_host());
    peer_connect_detach_ = std::move(ports.detach);
  }
  return peer_connect_;
}

// Checks twice because peer() takes init_lock_ itself. The flag set in the second check blocks new
// coordinators. Clear's destructor runs on every exit, including a throw from link->disable(): it
// drops and detaches only the coordinator noted here, then clears the flag.
Json CollaborationServices::peer_disable() {
  std::shared_ptr<peers::PeerLink> link;
  std::shared_ptr<peers::PeerConnectService> coordinator;
  {
    std::lock_guard guard(init_lock_);
    if (closed_.load()) throw closed_error();
    if (peer_disabling_) {
      throw BrokerError("PEER_CONNECT_STOPPING", "The PC connection is already being disabled.", 409);
    }
  }
  peer();
  {
    std::lock_guard guard(init_lock_);
    if (closed_.load()) throw closed_error();
    if (peer_disabling_) {
      throw BrokerError("PEER_CONNECT_STOPPING", "The PC connection is already being disabled.", 409);
    }
    peer_disabling_ = true;
    link = peer_;
    coordinator = peer_connect_;
  }
  struct Clear {
    CollaborationServices& hub;
    const std::shared_ptr<peers::PeerConnectService>& coordinator;
    ~Clear() {
      std::lock_guard guard(hub.init_lock_);
      // A coordinator built again meanwhile is not this one; only the noted one goes.
      if (coordinator && hub.peer_connect_ == coordinator) {
        hub.peer_connect_.reset();
        if (hub.peer_connect_detach_) {
          try {
            hub.peer_connect_detach_();
          } catch (...) {
            // The link is disabled either way; its routes answer nothing once it stops.
          }
        }
        hub.peer_connect_detach_ = nullptr;
      }
      hub.peer_disabling_ = false;
    }
  } clear{*this, coordinator};
  if (coordinator) {
    try {
      coordinator->clear();
    } catch (...) {
      // Disabling goes on whether or not clearing failed.
    }
  }
  return link->disable();
}

collaboration::SummaryAutomation& CollaborationServices::automation() {
  std::lock_guard guard(init_lock_);
  if (closed_.load()) throw closed_error();
  if (!automation_) {
    // Summary jobs and summaries run under the fixed summary actor.
    const Json actor(collaboration::SUMMARY_ACTOR);
    collaboration::SummaryAutomationPorts ports;
    ports.origin_device_id = library_->origin_device_id();
    ports.read_room = [this](const Json& room_id, std::int64_t since, std::int64_t limit) {
      return library_->read_room(collaboration::SUMMARY_ACTOR, room_id, Json(since), Json(limit));
    };
    ports.save_summary = [this](const Json& room_id, const Json& text, const Json& sources, const Json& decisions,
                                const Json& open_tasks) {
      return library_->save_summary(collaboration::SUMMARY_ACTOR, room_id, text, sources, decisions, open_tasks);
    };
    ports.profiles = [this] { return runners_->profiles(); };
    ports.start_job = [this, actor](const Json& args, const std::string& request_id) {
      return runners_->start(actor, args, Json(request_id), Json(true));
    };
    ports.get_job = [this, actor](const std::string& job_id) { return runners_->get(actor, Json(job_id)); };
    automation_ = std::make_shared<collaboration::SummaryAutomation>(
        broker_.data_dir() / collaboration::SUMMARY_AUTOMATION_FOLDER, std::move(ports), broker_.clock());
  }
  return *automation_;
}

peers::PeerSync& CollaborationServices::peer_sync() {
  std::lock_guard guard(init_lock_);
  if (closed_.load()) throw closed_error();
  if (!peer_sync_) {
    // peer() takes init_lock_ again while it is held here, which requires init_lock_ to allow
    // re-entry.
    peer();
    std::shared_ptr<peers::PeerLink> link = peer_;
    peers::PeerSyncLink sync_link;
    sync_link.status = [link] { return link->list_peers(); };
    sync_link.pull = [link, factory = peer_client_factory()](
                         const std::string& peer_id, const std::string& room_id, std::int64_t limit,
                         const Json& cursors) {
      return peers::pull(*link, factory, peer_id, Json(room_id), cursors["since_id"], Json(limit),
                         cursors["imported_after"], cursors["summary_after"]);
    };
    sync_link.lock = &link->link_lock();
    sync_library_ = std::make_unique<collaboration::LibrarySyncAdapter>(*library_);
    peer_sync_ = std::make_shared<peers::PeerSync>(broker_.data_dir() / peers::kPeerSyncFolder, std::move(sync_link),
                                                   *sync_library_, broker_.clock());
  }
  return *peer_sync_;
}

collaboration::RemoteWake& CollaborationServices::remote_wake() {
  std::lock_guard guard(init_lock_);
  if (closed_.load()) throw closed_error();
  if (!remote_wake_) {
    peer();
    collaboration::RemoteWakePorts ports;
    ports.peer_status = [link = peer_] { return link->list_peers(); };
    ports.profiles = [this] { return runners_->profiles(); };
    // Jobs run under whatever owner the wake service names.
    ports.start_job = [this](const std::string& owner, const Json& args, const std::string& request_id) {
      return runners_->start(owner, args, request_id);
    };
    remote_wake_ = std::make_shared<collaboration::RemoteWake>(
        broker_.data_dir() / collaboration::REMOTE_WAKE_FOLDER, std::move(ports), broker_.clock());
  }
  return *remote_wake_;
}

collaboration::SummaryMail& CollaborationServices::summary_mail() {
  std::lock_guard guard(init_lock_);
  if (closed_.load()) throw closed_error();
  if (!summary_mail_) {
    summary_mail_ = std::make_shared<collaboration::SummaryMail>(
        broker_.data_dir() / collaboration::SUMMARY_MAIL_FOLDER,
        [this](const Json& room_id, std::int64_t after, std::int64_t limit) {
          // Lists summaries as "user".
          return library_->list_summaries("user", room_id, Json(after), Json(limit));
        },
        std::dynamic_pointer_cast<collaboration::ArchiveMail>(broker_.archive_mail()), broker_.clock());
  }
  return *summary_mail_;
}

void CollaborationServices::unavailable_service() {
  std::lock_guard guard(init_lock_);
  // A closed hub reports closing rather than NOT_SUPPORTED.
  if (closed_.load()) throw closed_error();
  throw BrokerError("NOT_SUPPORTED", kUnavailable, 503);
}

void CollaborationServices::ensure_open_locked() const {
  // The caller must already hold lock_.
  if (closed_.load() || !ledger_) throw closed_error();
}

// Returns the stored answer for an actor's request id, without comparing digests. Returns nullopt
// if the id was never recorded.
std::optional<Json> CollaborationServices::lookup(const Actor& actor, const std::string& request_id) {
  std::lock_guard guard(lock_);
  ensure_open_locked();
  auto row = ledger_->query_one("SELECT response FROM operations WHERE actor = ? AND request_id = ?",
                                {actor.id(), request_id});
  if (!row) return std::nullopt;
  return answer_of(*row, request_id);
}

Json CollaborationServices::runner_job(const std::string& identity, const std::string& job_id) {
  {
    std::lock_guard guard(lock_);
    if (closed_.load()) throw closed_error();
  }
  // Never with administrator rights, so only the identity's own jobs are visible.
  return runners_->get(identity, job_id, false);
}

// Holds lock_ throughout, so two callers cannot both start the thread. Before spawning the thread,
// it builds each service whose saved state is on disk and brings up a configured link. Any failure
// there is swallowed and the service stays unbuilt.
void CollaborationServices::start() {
  std::lock_guard guard(lock_);
  {
    std::lock_guard init(init_lock_);
    if (maintenance_.joinable() || closed_.load()) return;
  }
  // A failure leaves the service unbuilt until an action asks for it.
  if (std::filesystem::exists(broker_.data_dir() / collaboration::SUMMARY_AUTOMATION_FOLDER /
                              collaboration::SUMMARY_SETTINGS_FILE)) {
    try {
      automation();
    } catch (...) {
    }
  }
  if (std::filesystem::exists(broker_.data_dir() / collaboration::SUMMARY_MAIL_FOLDER /
                              collaboration::SUMMARY_MAIL_DATABASE)) {
    try {
      summary_mail();
    } catch (...) {
    }
  }
  if (std::filesystem::exists(broker_.data_dir() / peers::kPeerSyncFolder / peers::kPeerSyncDatabase)) {
    try {
      peer_sync();
    } catch (...) {
    }
  }
  if (std::filesystem::exists(broker_.data_dir() / "peer-link" / "settings.json")) {
    try {
      peers::PeerLink& link = peer();
      // With reconnect enabled, the reconnect tick handles the link; otherwise the saved
      // configuration is started if the link is not listening.
      if (reconnect().status()["enabled"] == true) {
        reconnect().tick();
      } else if (link.list_peers()["listening"] != true) {
        link.start_configured();
      }
    } catch (...) {
      // A background failure: the link's status shows it.
    }
  }
  std::lock_guard init(init_lock_);
  {
    std::lock_guard stop(stop_mutex_);
    // Checked again under stop_mutex_, so a close() that began meanwhile prevents the thread from
    // starting.
    if (closed_.load() || stop_requested_) return;
  }
  maintenance_ = std::thread([this] { maintenance_loop(); });
}

bool CollaborationServices::maintenance_running() const {
  std::lock_guard init(init_lock_);
  return maintenance_.joinable();
}

void CollaborationServices::maintenance_loop() {
  // Linux keeps 15 characters of a thread's name.
  const std::string name = std::string(kThreadName).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // Waits this long between passes. The wait ends early, and the loop returns, when close() sets
  // stop_requested_.
  const auto interval = std::chrono::duration<double>(options_.maintenance_interval);
  while (true) {
    std::unique_lock stop(stop_mutex_);
    if (stop_cv_.wait_for(stop, interval, [this] { return stop_requested_; })) return;
    // One pass: the peer step, then the ticks of the built sub-services, each failure
    // swallowed so the next one runs.
    stop.unlock();
    peer_step();
    {
      std::lock_guard again(stop_mutex_);
      if (stop_requested_) return;
    }
    // Copies of the service pointers are taken under init_lock_, so each tick runs without that
    // lock and its service stays alive even if it is dropped meanwhile.
    std::shared_ptr<collaboration::SummaryAutomation> automation;
    std::shared_ptr<collaboration::SummaryMail> mail;
    std::shared_ptr<peers::PeerConnectService> coordinator;
    {
      std::lock_guard init(init_lock_);
      automation = automation_;
      mail = summary_mail_;
      coordinator = peer_connect_;
    }
    if (automation) {
      try {
        automation->tick();
      } catch (...) {
      }
    }
    {
      // The stop request is checked between steps, so close() waits at most for the step that is
      // running.
      std::lock_guard again(stop_mutex_);
      if (stop_requested_) return;
    }
    if (mail) {
      try {
        mail->tick();
      } catch (...) {
      }
    }
    {
      std::lock_guard again(stop_mutex_);
      if (stop_requested_) return;
    }
    if (coordinator) {
      try {
        coordinator->tick();
      } catch (...) {
      }
    }
    std::shared_ptr<peers::PeerSync> sync;
    {
      std::lock_guard init(init_lock_);
      sync = peer_sync_;
    }
    {
      std::lock_guard again(stop_mutex_);
      if (stop_requested_) return;
    }
    if (sync) {
      try {
        sync->tick();
      } catch (...) {
      }
    }
  }
}

// Runs the reconnect tick or a startup retry, then notes a network check that the link made during
// this pass. A recheck is forced when 30.0 has passed on the broker clock since the last noted
// check. Example: last noted at 100, now 125, so nothing happens; at 131 the link rechecks and 131
// is noted.
void CollaborationServices::peer_step() {
  std::shared_ptr<peers::PeerLink> link;
  std::shared_ptr<peers::PeerReconnect> reconnect;
  {
    std::lock_guard init(init_lock_);
    link = peer_;
    reconnect = reconnect_;
  }
  if (!link) return;
  const auto stopping = [this] {
    std::lock_guard stop(stop_mutex_);
    return stop_requested_;
  };
  Clock& clock = *broker_.clock();
  const double pass_start = clock.now();
  Json earlier;
  try {
    earlier = link->list_peers()["last_network_check"];
  } catch (...) {
  }
  try {
    if (reconnect && reconnect->status()["enabled"] == true) {
      reconnect->tick();
    } else {
      link->retry_startup();
    }
  } catch (...) {
  }
  if (stopping()) return;
  try {
    const Json status = link->list_peers();
    const Json& check = status["last_network_check"];
    std::shared_ptr<peers::PeerLink> current;
    {
      std::lock_guard init(init_lock_);
      current = peer_;
    }
    // A missing earlier check counts as sequence 0.
    const Json before = earlier.is_object() ? earlier.value("sequence", Json(0)) : Json(0);
    const double now = clock.now();
    // The check counts only if the link is still the current one, its sequence grew, and its
    // generation and bind_ip match the status. Its time must also fall between the start of this
    // pass and now.
    if (current == link && check.is_object() && before.is_number_integer() && check.contains("sequence") &&
        check["sequence"].is_number_integer() && check["sequence"].get<std::int64_t>() > before.get<std::int64_t>() &&
        check.contains("generation") && check["generation"].is_number_integer() &&
        check["generation"] == status["network_generation"] && check.value("bind_ip", Json()) == status["bind_ip"] &&
        check.contains("checked_at") && check["checked_at"].is_number() &&
        check["checked_at"].get<double>() >= pass_start && check["checked_at"].get<double>() <= now) {
      last_network_check_ = check["checked_at"].get<double>();
    }
  } catch (...) {
  }
  if (stopping()) return;
  const double now = clock.now();
  if (now - last_network_check_ >= 30.0) {
    last_network_check_ = now;
    try {
      link->recheck_network();
    } catch (...) {
    }
  }
}

// closed_.exchange makes close idempotent. It sets the stop flag and wakes the thread, and it
// takes the thread out under init_lock_. Reconnect and the link stop before the join. After the
// join, the coordinator is cleared and each sub-service is closed. The ledger closes last under
// lock_.
void CollaborationServices::close() {
  std::thread thread;
  std::shared_ptr<peers::PeerLink> link;
  std::shared_ptr<peers::PeerReconnect> reconnect;
  {
    std::lock_guard init(init_lock_);
    if (closed_.exchange(true)) return;
    {
      std::lock_guard stop(stop_mutex_);
      stop_requested_ = true;
    }
    stop_cv_.notify_all();
    thread = std::move(maintenance_);
    link = peer_;
    reconnect = reconnect_;
  }
  if (reconnect) reconnect->close();
  if (link) {
    try {
      link->shutdown();
    } catch (...) {
    }
  }
  if (thread.joinable()) thread.join();
  std::shared_ptr<peers::PeerConnectService> coordinator;
  {
    std::lock_guard init(init_lock_);
    coordinator = peer_connect_;
  }
  if (coordinator) {
    try {
      coordinator->clear();
    } catch (...) {
    }
  }
  // Read without init_lock_: closed_ is already set, so the getters build nothing new.
  if (peer_sync_) peer_sync_->close();
  if (remote_wake_) remote_wake_->close();
  if (automation_) automation_->close();
  if (summary_mail_) summary_mail_->close();
  runners_->close();
  library_->close();
  std::lock_guard guard(lock_);
  if (ledger_) {
    ledger_->close();
    // Reset so that an action still running finds no ledger and leaves its row unanswered.
    ledger_.reset();
  }
}

// Returns the services as the broker's component interface, sharing ownership with the caller.
std::shared_ptr<CollaborationComponent> make_collaboration_services(CollaborationHost& broker,
                                                                    CollaborationOptions options) {
  return std::make_shared<CollaborationServices>(broker, std::move(options));
}

}  // namespace talvex
