/*
 * Keeps saved peer-library subscriptions in a SQLite file and polls one due subscription at a
 * time, importing each fetched page of public room data into the local library. tick picks a due
 * row under the lock, marks it fetching and records its generation and endpoint fence, then pulls
 * without the lock. commit_page rechecks the generation, peer status and fence before validating
 * the page with check_library_page and importing it. Every settings change bumps a row's
 * generation, so a page fetched before the change is dropped. Peer status drives pause, resume and
 * block transitions, and change_readers attaches the sync file to the library connection so both
 * sides' reader lists change in one transaction.
 */
#include "peers/peer_sync.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "common/crypto.h"

namespace talvex::peers {
namespace {

// Upper bound for page cursors, and the exclusive upper bound for expected generations; a next
// cursor above it is rejected as invalid.
constexpr std::int64_t kMaxCursor = 9'007'199'254'740'991;

// Every key configure accepts; any other key in its arguments fails the whole call with the shape
// message.
const char* const kAllowedConfigure[] = {"peer_id",          "room_id",        "enabled", "actor",
                                         "allowed_readers", "interval_seconds", "reset_failure"};

// Column list shared by every full-row SELECT, so record, pause, fail and the others can read the
// same named fields from any row they are given.
constexpr const char* kColumns =
    "id, peer_id, room_id, actor, readers, enabled, interval_seconds, generation, state, pause_reason, "
    "paused_state, since_id, imported_after, summary_after, next_poll_at, failures, error_code, origin_device_id, "
    "imported_room_id, cycle_pages, completed_cycles, last_page_at, last_cycle_at, last_receipt, updated_at";

// Argument errors all map to SYNC_INVALID_ARGUMENT with status 400; only the message differs.
PeerSyncError invalid(const std::string& message) { return PeerSyncError("SYNC_INVALID_ARGUMENT", message, 400); }
PeerSyncError closed_error() { return PeerSyncError("SYNC_CLOSED", "Peer library polling is closed.", 400); }
PeerSyncError unknown_error() { return PeerSyncError("SYNC_UNKNOWN", "The saved subscription was not found.", 404); }

// Accepts 1 to 128 ASCII characters from letters, digits and _ . : @ -. A non-string, empty or
// longer value fails. For example "peer-7@lan" passes, while "a b" fails on the space.
bool valid_identifier(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '@' || c == '-';
  });
}

// Returns the validated string or throws an invalid-argument error naming label, such as "Invalid
// peer ID.".
std::string identifier(const Json& value, const std::string& label) {
  if (!valid_identifier(value)) throw invalid("Invalid " + label + ".");
  return value.get<std::string>();
}

// Room IDs must be either the common-room constant or a hyphenated UUID; no other identifier form
// is accepted.
std::string room_identifier(const Json& value) {
  if (value.is_string() && (value == kCommonRoom || is_uuid_hyphenated(value.get_ref<const std::string&>()))) {
    return value.get<std::string>();
  }
  throw invalid("Use a canonical room UUID or common.");
}

// Decides whether an error code from a pull or import may be stored as it is. The code must start
// with an uppercase letter, be at most 80 characters long and use only A-Z, 0-9 and _. Callers
// substitute a generic SYNC_* code otherwise.
bool code_shaped(const std::string& code) {
  if (code.empty() || code.size() > 80 || code[0] < 'A' || code[0] > 'Z') return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Only these two connection codes count as retryable. fail sends them to backoff and every other
// code to blocked, and pause uses this test to choose backoff as the state to return to.
bool transient(const std::optional<std::string>& code) {
  return code && (*code == "PEER_CONNECTION_FAILED" || *code == "PEER_ADDRESS_CHANGED");
}

// An integer from 1 up to but not including 2^53 - 1.
bool generation_shaped(const Json& value) {
  // A value json_as_int64 cannot convert fails, as do 0 and negatives.
  const auto number = json_as_int64(value);
  return number && *number >= 1 && *number < kMaxCursor;
}

// Iterating a std::set yields a sorted, duplicate-free list, so canonical_json of it is stable and
// two equal reader sets serialize identically.
Json reader_list(const std::set<std::string>& readers) {
  Json list = Json::array();
  for (const auto& reader : readers) list.push_back(reader);
  return list;
}

// Inverse of reader_list for the readers column, which configure and change_readers write as a
// canonical JSON array of strings.
std::set<std::string> stored_readers(const SqliteRow& row) {
  std::set<std::string> readers;
  for (const Json& entry : parse_strict(row.text("readers"))) readers.insert(entry.get<std::string>());
  return readers;
}

// Maps an absent optional to SQL NULL so it can be bound directly.
SqlValue optional_text(const std::optional<std::string>& value) {
  if (value) return *value;
  return nullptr;
}

// Why polling should wait, from the peer status record; none while the listener runs.
std::optional<std::string> pause_reason(const Json& status) {
  // The checks run in order. A peer that is not configured gives peer_disabled, and an enabled
  // listener gives no pause. Otherwise a refused network observation caused by a query or check
  // failure gives network_check, any other refused reason or an untrusted-network listener error
  // gives network_untrusted, and everything else falls back to connection_closed.
  if (status.value("configured", Json()) != true) return "peer_disabled";
  if (status.value("enabled", Json()) == true) return std::nullopt;
  const Json observation = status.value("network_observation", Json());
  // refused needs allowed to be exactly false; an observation without an allowed key is not
  // treated as refused.
  const bool refused = observation.is_object() && observation.value("allowed", Json()) == false;
  const Json reason = observation.is_object() ? observation.value("reason", Json()) : Json();
  if (refused && (reason == "QUERY_FAILED" || reason == "QUERY_TIMEOUT" || reason == "NETWORK_CHECK_FAILED")) {
    return "network_check";
  }
  if ((refused && !reason.is_null()) || status.value("listener_error", Json()) == "PEER_NETWORK_UNTRUSTED") {
    return "network_untrusted";
  }
  return "connection_closed";
}

std::optional<Json> outgoing_entry(const Json& status, const std::string& peer_id) {
  // An absent or non-array outgoing list, or no object with this peer_id, yields nothing, which
  // callers treat as the peer having been removed.
  const Json outgoing = status.value("outgoing", Json::array());
  if (!outgoing.is_array()) return std::nullopt;
  for (const Json& entry : outgoing) {
    if (entry.is_object() && entry.value("peer_id", Json()) == peer_id) return entry;
  }
  return std::nullopt;
}

// What a page was fetched against: the listener's and the peer's saved endpoint.
Json endpoint_fence(const Json& status, const Json& peer) {
  Json fence = Json::object();
  // Missing keys are stored as null, so a key that appears or disappears between tick and
  // commit_page still changes the fence and the page fails as PEER_ADDRESS_CHANGED.
  for (const char* key : {"connection_epoch", "bind_ip", "port", "cert_sha256", "overlay_network"}) {
    fence["listener"][key] = status.value(key, Json());
  }
  for (const char* key : {"host", "port", "address_revision", "cert_sha256", "overlay_network"}) {
    fence["peer"][key] = peer.value(key, Json());
  }
  return fence;
}

// Each row describes one cursor stream: the saved column and request key, the page's next-cursor
// key and its has-more flag. check_library_page indexes its saved array in this same order.
const char* const kCursorStreams[3][3] = {{"since_id", "next_since_id", "has_more"},
                                          {"imported_after", "next_imported_after", "imported_has_more"},
                                          {"summary_after", "next_summary_after", "summaries_has_more"}};

}  // namespace

// Rejects a fetched page unless it is plain JSON within MAX_BUNDLE_BYTES, names the subscribed
// room, carries a hyphenated-UUID origin that matches any saved one, holds only public messages
// and has well-formed cursors. The first failing check throws its PeerSyncError, and commit_page
// stores that code through fail.
void check_library_page(const Json& page, const std::string& room_id, const std::optional<std::string>& saved_origin,
                        const std::array<std::int64_t, 3>& saved) {
  std::size_t encoded = 0;
  try {
    // canonical_json_size throws JsonWriteError for values it cannot encode canonically; that case
    // is reported as an invalid bundle instead of being propagated.
    encoded = canonical_json_size(page);
  } catch (const JsonWriteError&) {
    throw PeerSyncError("SYNC_INVALID_BUNDLE", "A plain JSON library page is required.", 400);
  }
  if (encoded > MAX_BUNDLE_BYTES) {
    throw PeerSyncError("SYNC_BUNDLE_TOO_LARGE", "Library page exceeds 4 MiB.", 400);
  }
  if (!page.is_object() || !page.contains("room") || !page["room"].is_object() ||
      page["room"].value("id", Json()) != room_id) {
    throw PeerSyncError("SYNC_ROOM_MISMATCH", "The peer returned a different room.", 400);
  }
  const Json origin = page.value("origin_device_id", Json());
  // The common-room constant is not a device identity, so it gets its own error before the UUID
  // shape check.
  if (origin == kCommonRoom) throw PeerSyncError("SYNC_INVALID_BUNDLE", "A device UUID is required.", 400);
  if (!origin.is_string() || !is_uuid_hyphenated(origin.get_ref<const std::string&>())) {
    throw invalid("Use a canonical room UUID or common.");
  }
  // Once a first import has saved the origin, a page from a different device is refused, so later
  // pages cannot mix a second device's data into the same copy.
  if (saved_origin && *saved_origin != origin.get<std::string>()) {
    throw PeerSyncError("SYNC_ORIGIN_CHANGED", "Remote device identity changed; no import was performed.", 400);
  }
  if (!page.contains("messages") || !page["messages"].is_array() || !page.contains("summaries") ||
      !page["summaries"].is_array()) {
    throw PeerSyncError("SYNC_INVALID_BUNDLE", "Expected message and summary lists.", 400);
  }
  // A single message whose recipient is not "all" rejects the whole page; no partial filtering is
  // done.
  for (const Json& message : page["messages"]) {
    if (!message.is_object() || message.value("recipient", Json()) != "all") {
      throw PeerSyncError("SYNC_PRIVATE_DATA_REJECTED", "Only public message evidence may be synchronized.", 400);
    }
  }
  const Json cursors = page.value("page", Json());
  // The page object must hold exactly six keys, the three next cursors plus the three has-more
  // flags, which are checked below by name.
  bool complete = cursors.is_object() && cursors.size() == 6;
  for (const auto& stream : kCursorStreams) {
    complete = complete && cursors.contains(stream[1]) && cursors.contains(stream[2]);
  }
  if (!complete) throw PeerSyncError("SYNC_INVALID_CURSOR", "Expected all three page cursors.", 400);
  bool more = false;
  bool advanced = false;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& stream = kCursorStreams[i];
    const auto next = json_as_int64(cursors[stream[1]]);
    // Each next cursor must be an integer in [saved, kMaxCursor] and its flag a boolean. For
    // example, saved since_id 40 with next_since_id 38 throws. A next value of 40 is allowed as
    // long as another stream advances whenever more data is claimed.
    if (!next || *next < saved[i] || *next > kMaxCursor || !cursors[stream[2]].is_boolean()) {
      throw PeerSyncError("SYNC_INVALID_CURSOR", "Page cursor regressed or has an invalid type.", 400);
    }
    more = more || cursors[stream[2]].get<bool>();
    advanced = advanced || *next > saved[i];
  }
  // A page that claims more data yet moves no cursor would make the next pull repeat it
  // indefinitely, so it is refused as stalled. Example: saved {40,0,0} and next {40,0,0} with
  // has_more true throws. With all flags false the same page passes and ends the cycle.
  if (more && !advanced) {
    throw PeerSyncError("SYNC_CURSOR_STALLED", "The peer has more data but no stream advanced its cursor.", 400);
  }
}

namespace {

// The receipt checks of an import report.
Json checked_receipt(const Json& report) {
  // The outcome must be completed or conflicts, room_id a string and conflicts an array. Any other
  // shape means the library did not confirm the commit.
  if (!report.is_object() || (report.value("outcome", Json()) != "completed" && report.value("outcome", Json()) != "conflicts") ||
      !report.contains("room_id") || !report["room_id"].is_string() || !report.contains("conflicts") ||
      !report["conflicts"].is_array()) {
    throw PeerSyncError("SYNC_IMPORT_UNCONFIRMED", "The import commit was not confirmed.", 400);
  }
  // The stored receipt carries the number of conflicts, not the conflict entries themselves.
  Json receipt{{"room_id", report["room_id"]},
               {"outcome", report["outcome"]},
               {"conflict_count", report["conflicts"].size()}};
  // Each count must be present, integral and non-negative. For example, inserted_messages of -1 or
  // a report without deduplicated_summaries fails the receipt.
  for (const char* key : {"inserted_messages", "deduplicated_messages", "inserted_summaries", "deduplicated_summaries"}) {
    const auto count = report.contains(key) ? json_as_int64(report[key]) : std::nullopt;
    if (!count || *count < 0) throw PeerSyncError("SYNC_IMPORT_UNCONFIRMED", "Import counts were not confirmed.", 400);
    receipt[key] = *count;
  }
  return receipt;
}

}  // namespace

// Hashes the canonical JSON array [peer_id, room_id], so the same pair always maps to the same
// primary key, in line with the UNIQUE(peer_id, room_id) constraint.
std::string subscription_id(const std::string& peer_id, const std::string& room_id) {
  return sha256_hex(canonical_json(Json::array({peer_id, room_id})));
}

// clock_ supplies every timestamp written and every due-time comparison made in tick and
// commit_page.
PeerSync::PeerSync(const std::filesystem::path& folder, PeerSyncLink link, PeerSyncLibrary& library,
                   std::shared_ptr<Clock> clock)
    : folder_(folder), path_(folder / kPeerSyncDatabase), link_(std::move(link)), library_(library),
      clock_(std::move(clock)) {
  // The file's existence starts the collaboration services at boot, so only a saved
  // subscription creates it; until then every read answers an empty list.
  if (std::filesystem::exists(path_)) open_database();
}

// Creates the folder and the file if needed, then the two tables. The migration and crash-recovery
// steps run afterwards inside one transaction.
void PeerSync::open_database() {
  std::filesystem::create_directories(folder_);
  SqliteDatabase::OpenOptions options;
  // change_readers later requires exactly journal mode delete and synchronous level 2 on this
  // file, which these options set; other modes make reader changes refuse.
  options.journal_mode = "DELETE";
  options.synchronous = "FULL";
  db_ = SqliteDatabase::open(path_, options);
  db_->exec(
      "CREATE TABLE IF NOT EXISTS subscriptions (id TEXT PRIMARY KEY, peer_id TEXT NOT NULL, room_id TEXT NOT NULL, "
      "actor TEXT NOT NULL, readers TEXT NOT NULL, enabled INTEGER NOT NULL, interval_seconds INTEGER NOT NULL, "
      "generation INTEGER NOT NULL, state TEXT NOT NULL, pause_reason TEXT, paused_state TEXT, "
      "since_id INTEGER NOT NULL DEFAULT 0, imported_after INTEGER NOT NULL DEFAULT 0, "
      "summary_after INTEGER NOT NULL DEFAULT 0, next_poll_at REAL NOT NULL, failures INTEGER NOT NULL DEFAULT 0, "
      "error_code TEXT, origin_device_id TEXT, imported_room_id TEXT, cycle_pages INTEGER NOT NULL DEFAULT 0, "
      "completed_cycles INTEGER NOT NULL DEFAULT 0, last_page_at REAL, last_cycle_at REAL, last_receipt TEXT, "
      "updated_at REAL NOT NULL, UNIQUE(peer_id, room_id))");
  db_->exec(
      "CREATE TABLE IF NOT EXISTS reader_changes (id INTEGER PRIMARY KEY AUTOINCREMENT, subscription_id TEXT NOT NULL, "
      "generation_before INTEGER NOT NULL, generation_after INTEGER NOT NULL, readers_before TEXT NOT NULL, "
      "readers_after TEXT NOT NULL, changed_at REAL NOT NULL)");
  // Migration and crash recovery share one transaction, so a partly upgraded schema is never
  // committed.
  const double now = clock_->now();
  SqliteTransaction transaction(*db_);
  // Files created before the pause columns existed gain them here, because CREATE TABLE IF NOT
  // EXISTS leaves an existing table unchanged.
  db_->add_column_if_missing("subscriptions", "pause_reason", "TEXT");
  db_->add_column_if_missing("subscriptions", "paused_state", "TEXT");
  // Older disabled rows get a placeholder pause reason, so every disabled row carries one, just as
  // rows written by configure do.
  db_->run("UPDATE subscriptions SET pause_reason = 'legacy_unknown' WHERE state = 'disabled' AND pause_reason IS NULL");
  // A fetch the last run left open can never commit: its generation is gone.
  db_->run(
      "UPDATE subscriptions SET state = 'waiting', next_poll_at = MAX(next_poll_at, ?), generation = generation + 1, "
      "updated_at = ? WHERE state = 'fetching'",
      {now, now});
  transaction.commit();
}

// close can throw from the database; swallowing the error keeps the destructor from terminating
// the program.
PeerSync::~PeerSync() {
  try {
    close();
  } catch (...) {
    // Nothing is left to report to at destruction.
  }
}

// Mutating entry points call this under lock_. After close, each such call fails with SYNC_CLOSED,
// while status still answers with the final snapshot.
void PeerSync::require_open() const {
  if (closed_) throw closed_error();
}

// Returns nothing when no row has this ID; db_ must already be open.
std::optional<SqliteRow> PeerSync::row_by_id(const std::string& id) {
  return db_->query_one(std::string("SELECT ") + kColumns + " FROM subscriptions WHERE id = ?", {id});
}

// Builds the public view of a row. automatic_retry is true only for an enabled row in backoff.
// recovery_required is true for blocked rows, including blocked rows that were paused later. The
// trailing constant fields describe polling limits and scope, not row data.
Json PeerSync::record(const SqliteRow& row) const {
  const std::string state = row.text("state");
  const auto paused_state = row.text_or_null("paused_state");
  const bool enabled = row.integer("enabled") != 0;
  const auto optional_real = [&](const char* column) {
    const auto value = row.real_or_null(column);
    return value ? Json(*value) : Json();
  };
  const auto optional_string = [&](const char* column) {
    const auto value = row.text_or_null(column);
    return value ? Json(*value) : Json();
  };
  const auto receipt = row.text_or_null("last_receipt");
  Json out = Json::object();
  out["id"] = row.text("id");
  out["peer_id"] = row.text("peer_id");
  out["room_id"] = row.text("room_id");
  out["actor"] = row.text("actor");
  out["generation"] = row.integer("generation");
  out["interval_seconds"] = row.integer("interval_seconds");
  out["state"] = state;
  out["pause_reason"] = optional_string("pause_reason");
  out["paused_state"] = optional_string("paused_state");
  out["next_poll_at"] = row.real("next_poll_at");
  out["failures"] = row.integer("failures");
  out["error_code"] = optional_string("error_code");
  out["origin_device_id"] = optional_string("origin_device_id");
  out["imported_room_id"] = optional_string("imported_room_id");
  out["cycle_pages"] = row.integer("cycle_pages");
  out["completed_cycles"] = row.integer("completed_cycles");
  out["last_page_at"] = optional_real("last_page_at");
  out["last_cycle_at"] = optional_real("last_cycle_at");
  out["updated_at"] = row.real("updated_at");
  out["enabled"] = enabled;
  out["allowed_readers"] = parse_strict(row.text("readers"));
  out["cursors"] = {{"since_id", row.integer("since_id")},
                    {"imported_after", row.integer("imported_after")},
                    {"summary_after", row.integer("summary_after")}};
  // last_receipt stays null until a page has been imported.
  out["last_receipt"] = receipt ? parse_strict(*receipt) : Json();
  out["automatic_retry"] = state == "backoff" && enabled;
  out["recovery_required"] = state == "blocked" || (state == "paused" && paused_state == "blocked");
  out["page_limit"] = PAGE_LIMIT;
  out["catchup_interval_seconds"] = 5;
  out["scan_mode"] = "full_reconciliation";
  out["latest_message_latency_guaranteed"] = false;
  out["source_scope"] = "recipient_all_only";
  out["imported_data_is_untrusted"] = true;
  out["continuous_replication"] = false;
  out["remote_ai_started"] = false;
  return out;
}

// After close this returns the snapshot taken by close with closed forced to true. Before any
// database exists it reports an empty list. Rows are sorted by peer and then room, so the order is
// stable.
Json PeerSync::status_locked() {
  if (closed_) {
    Json out = final_status_;
    out["closed"] = true;
    return out;
  }
  Json rows = Json::array();
  if (!db_) return Json{{"subscriptions", std::move(rows)}, {"closed", false}};
  for (const auto& row : db_->query(std::string("SELECT ") + kColumns + " FROM subscriptions ORDER BY peer_id, room_id")) {
    rows.push_back(record(row));
  }
  return Json{{"subscriptions", std::move(rows)}, {"closed", false}};
}

Json PeerSync::status() {
  std::lock_guard guard(lock_);
  return status_locked();
}

// Validates the arguments before taking the lock, then inserts or updates the subscription. An
// existing row's actor and readers cannot change here; only enabled, the interval and explicit
// recovery can.
Json PeerSync::configure(const Json& args) {
  const char* const shape = "Use peer_id, room_id and enabled, with optional local reader settings.";
  if (!args.is_object() || !args.contains("peer_id") || !args.contains("room_id") || !args.contains("enabled") ||
      !args["enabled"].is_boolean()) {
    throw invalid(shape);
  }
  // Unknown keys fail the whole call even when all required keys are present.
  for (const auto& [key, value] : args.items()) {
    if (std::find(std::begin(kAllowedConfigure), std::end(kAllowedConfigure), key) == std::end(kAllowedConfigure)) {
      throw invalid(shape);
    }
  }
  const std::string peer_id = identifier(args["peer_id"], "peer ID");
  const std::string room_id = room_identifier(args["room_id"]);
  // reset_failure defaults to false when absent, but a non-boolean value is rejected.
  const Json reset_value = args.value("reset_failure", Json(false));
  if (!reset_value.is_boolean()) throw invalid("reset_failure must be boolean.");
  const bool reset = reset_value.get<bool>();
  const bool enabled = args["enabled"].get<bool>();

  std::lock_guard guard(lock_);
  require_open();
  // The database file is created lazily here, so configure is the only path that brings it into
  // existence.
  if (!db_) open_database();
  const std::string id = subscription_id(peer_id, room_id);
  const auto existing = row_by_id(id);

  // The actor defaults to the stored actor, then to "user" for a new row.
  const std::string actor = identifier(
      args.contains("actor") ? args["actor"] : existing ? Json(existing->text("actor")) : Json("user"), "local actor");
  std::set<std::string> readers;
  if (args.contains("allowed_readers")) {
    const Json& given = args["allowed_readers"];
    if (!given.is_array()) throw invalid("Invalid local reader.");
    if (given.size() > 100) throw invalid("Use at most 100 explicit local reader IDs.");
    // Duplicate reader IDs collapse in the set. The limit is checked again after the actor is
    // added, so 100 explicit readers plus a different actor fails.
    for (const Json& reader : given) readers.insert(identifier(reader, "local reader"));
  } else if (existing) {
    readers = stored_readers(*existing);
  }
  readers.insert(actor);
  if (readers.size() > 100) throw invalid("Use at most 100 explicit local reader IDs.");
  // The interval defaults to the stored value, then to 15 seconds, and must be within 15 to 30
  // inclusive, so 14 or 31 fails.
  const Json interval_value = args.contains("interval_seconds")
                                  ? args["interval_seconds"]
                                  : existing ? Json(existing->integer("interval_seconds")) : Json(15);
  const auto interval = json_as_int64(interval_value);
  if (!interval || *interval < 15 || *interval > 30) throw invalid("Polling interval must be 15..30 seconds.");

  // Comparing whole sets means sending the same readers in another order still passes. Any added
  // or removed reader, or a different actor, fails with 409.
  if (existing && (existing->text("actor") != actor || stored_readers(*existing) != readers)) {
    throw PeerSyncError("SYNC_AUDIENCE_FIXED",
                        "An existing subscription's local audience is fixed; it was not broadened.", 409);
  }
  // The cap is only checked for new rows, so updating an existing subscription never fails on it.
  if (!existing &&
      db_->query_one("SELECT COUNT(*) AS n FROM subscriptions")->integer("n") >= std::int64_t(MAX_SUBSCRIPTIONS)) {
    throw PeerSyncError("SYNC_LIMIT", "Subscription limit reached.", 409);
  }
  if (reset && !enabled) throw invalid("Explicit recovery requires an enabled subscription.");

  const double now = clock_->now();
  SqliteTransaction transaction(*db_);
  // New rows start at generation 1. An enabled row is waiting and due now; a disabled one records
  // user_off as its pause reason.
  if (!existing) {
    db_->run(
        "INSERT INTO subscriptions (id, peer_id, room_id, actor, readers, enabled, interval_seconds, generation, state, "
        "pause_reason, next_poll_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
        {id, peer_id, room_id, actor, canonical_json(reader_list(readers)), std::int64_t(enabled ? 1 : 0), *interval,
         std::string(enabled ? "waiting" : "disabled"), enabled ? SqlValue(nullptr) : SqlValue("user_off"), now, now});
  } else if (enabled != (existing->integer("enabled") != 0) || *interval != existing->integer("interval_seconds") ||
             reset) {
    // An update happens only when enabled, the interval or reset changes; otherwise the row is
    // returned untouched with its generation unchanged. A paused row is judged by the state it was
    // paused from.
    const std::string state = existing->text("state");
    const std::string previous = state == "paused" ? existing->text_or_null("paused_state").value_or("waiting") : state;
    std::int64_t failures = existing->integer("failures");
    std::optional<std::string> error = existing->text_or_null("error_code");
    double next_poll = existing->real("next_poll_at");
    std::string next_state;
    // Explicit recovery clears the failures and the error and makes the row due now, whatever its
    // state.
    if (reset) {
      next_state = "waiting";
      failures = 0;
      error.reset();
      next_poll = now;
    } else if (!enabled) {
      // Disabling keeps a blocked row blocked, so turning it off and on again cannot clear a block
      // without reset.
      next_state = previous == "blocked" ? "blocked" : "disabled";
    } else if (previous == "blocked" || previous == "backoff") {
      next_state = previous;
    } else {
      next_state = "waiting";
      next_poll = failures > 0 ? std::max(now, next_poll) : now;
    }
    // Every such update bumps the generation, so a page in flight for this row is dropped. It also
    // clears any pause, and the next tick's status check pauses the row again if needed.
    db_->run(
        "UPDATE subscriptions SET enabled = ?, interval_seconds = ?, generation = generation + 1, pause_reason = ?, "
        "paused_state = NULL, state = ?, failures = ?, error_code = ?, next_poll_at = ?, updated_at = ? WHERE id = ?",
        {std::int64_t(enabled ? 1 : 0), *interval, enabled ? SqlValue(nullptr) : SqlValue("user_off"), next_state,
         failures, optional_text(error), next_poll, now, id});
  }
  transaction.commit();
  // Re-reads the row after the commit, so the reply shows the stored generation and state.
  return record(*row_by_id(id));
}

// Pausing again for the same reason does nothing. The state to return to is the current one, or
// the saved paused_state when already paused for another reason. Anything other than waiting,
// backoff or blocked, such as disabled or fetching, becomes backoff after a transient last failure
// and waiting otherwise. The generation is left unchanged.
void PeerSync::pause(const SqliteRow& row, const std::string& reason, double now) {
  const std::string state = row.text("state");
  if (state == "paused" && row.text_or_null("pause_reason") == reason) return;
  std::string back = state == "paused" ? row.text_or_null("paused_state").value_or("") : state;
  if (back != "waiting" && back != "backoff" && back != "blocked") {
    back = row.integer("failures") > 0 && transient(row.text_or_null("error_code")) ? "backoff" : "waiting";
  }
  db_->run("UPDATE subscriptions SET state = 'paused', pause_reason = ?, paused_state = ?, updated_at = ? WHERE id = ?",
           {reason, back, now, row.text("id")});
}

// Only paused rows change; they return to the saved state, or to waiting if none was saved.
void PeerSync::resume(const SqliteRow& row, double now) {
  if (row.text("state") != "paused") return;
  db_->run(
      "UPDATE subscriptions SET state = ?, pause_reason = NULL, paused_state = NULL, updated_at = ? WHERE id = ?",
      {row.text_or_null("paused_state").value_or("waiting"), now, row.text("id")});
}

// Blocks the row with the given code and bumps the generation. Repeating the same code on a row
// already blocked writes nothing, so updated_at stays put.
void PeerSync::remove(const SqliteRow& row, const std::string& code, double now) {
  if (row.text("state") == "blocked" && row.text_or_null("error_code") == code) return;
  db_->run(
      "UPDATE subscriptions SET state = 'blocked', error_code = ?, pause_reason = NULL, paused_state = NULL, "
      "generation = generation + 1, updated_at = ? WHERE id = ?",
      {code, now, row.text("id")});
}

// Increments failures and sets the next poll to now plus the interval times 2^(failures-1), with
// the exponent capped at 5 and the delay at 300 seconds. With interval 20, failures 1 to 4 give
// 20, 40, 80 and 160 s, and the fifth gives min(320, 300) = 300. Transient codes go to backoff and
// all others to blocked; the generation is not changed.
void PeerSync::fail(const SqliteRow& row, const std::string& code, double now) {
  const std::int64_t failures = row.integer("failures") + 1;
  const double interval = double(row.integer("interval_seconds"));
  const double delay = std::min(300.0, interval * std::pow(2.0, double(std::min<std::int64_t>(failures - 1, 5))));
  const bool retry = transient(code);
  db_->run(
      "UPDATE subscriptions SET failures = ?, error_code = ?, state = ?, pause_reason = NULL, paused_state = NULL, "
      "next_poll_at = ?, updated_at = ? WHERE id = ?",
      {failures, code, std::string(retry ? "backoff" : "blocked"), now + delay, now, row.text("id")});
}

// Pauses every enabled row in one transaction; used when the peer status itself could not be read.
void PeerSync::pause_all(const std::string& reason, double now) {
  SqliteTransaction transaction(*db_);
  for (const auto& row : db_->query(std::string("SELECT ") + kColumns + " FROM subscriptions WHERE enabled = 1")) {
    pause(row, reason, now);
  }
  transaction.commit();
}

// Applies one peer status to every enabled row. Rows whose peer is no longer listed in outgoing
// are blocked; the others are paused for the shared reason or resumed. Returns true when a pause
// reason exists, which tells tick not to start a fetch.
bool PeerSync::apply_status(const Json& peer_status, double now) {
  const auto reason = pause_reason(peer_status);
  SqliteTransaction transaction(*db_);
  for (const auto& row : db_->query(std::string("SELECT ") + kColumns + " FROM subscriptions WHERE enabled = 1")) {
    if (!outgoing_entry(peer_status, row.text("peer_id"))) {
      remove(row, "SYNC_PEER_REMOVED", now);
    } else if (reason) {
      pause(row, *reason, now);
    } else {
      resume(row, now);
    }
  }
  transaction.commit();
  return reason.has_value();
}

// Runs at most one fetch. The first locked section chooses the due row, snapshots its cursors,
// generation and endpoint fence, and marks it fetching. The pull then runs unlocked, and
// commit_page decides under the lock whether the result still applies. Every path returns the
// current status.
Json PeerSync::tick() {
  InFlight flight;
  Json fence;
  Json cursors;
  std::string peer_id;
  std::string room_id;
  {
    std::lock_guard guard(lock_);
    // in_flight_ stops a second concurrent tick from starting another pull while one is
    // outstanding.
    if (closed_ || in_flight_ || !db_) return status_locked();
    // This query only checks for emptiness; the due row is chosen further down.
    const auto enabled = db_->query("SELECT id FROM subscriptions WHERE enabled = 1 ORDER BY next_poll_at, updated_at, id");
    if (enabled.empty()) return status_locked();
    const double now = clock_->now();
    Json peer_status;
    try {
      // A status read that throws pauses all enabled rows as network_check instead of failing the
      // tick.
      peer_status = link_.status();
    } catch (...) {
      pause_all("network_check", now);
      return status_locked();
    }
    if (apply_status(peer_status, now)) return status_locked();
    // Picks the earliest due time first, with the oldest update and then the ID as tie-breaks.
    // Paused, blocked, fetching and disabled rows are never picked.
    const auto due = db_->query_one(
        std::string("SELECT ") + kColumns +
            " FROM subscriptions WHERE enabled = 1 AND state IN ('waiting', 'backoff') AND next_poll_at <= ? "
            "ORDER BY next_poll_at, updated_at, id LIMIT 1",
        {now});
    if (!due) return status_locked();
    peer_id = due->text("peer_id");
    room_id = due->text("room_id");
    // apply_status has already blocked rows whose peer lacks an outgoing entry, and blocked rows
    // are not picked, so an entry exists for this peer here.
    fence = endpoint_fence(peer_status, *outgoing_entry(peer_status, peer_id));
    flight = InFlight{due->text("id"), due->integer("generation")};
    cursors = {{"since_id", due->integer("since_id")},
               {"imported_after", due->integer("imported_after")},
               {"summary_after", due->integer("summary_after")}};
    // fetching is the state open_database resets after a crash; the generation is not bumped here.
    db_->run("UPDATE subscriptions SET state = 'fetching', updated_at = ? WHERE id = ?", {now, flight.id});
    in_flight_ = flight;
  }

  // The pull runs with no lock held; the generation and the endpoint fence decide afterwards.
  std::optional<Json> page;
  std::string failure;
  try {
    page = link_.pull(peer_id, room_id, PAGE_LIMIT, cursors);
  } catch (const CodedError& error) {
    // Coded errors keep their own code when code_shaped accepts it; everything else becomes
    // SYNC_READ_FAILED.
    failure = code_shaped(error.code()) ? error.code() : "SYNC_READ_FAILED";
  } catch (...) {
    failure = "SYNC_READ_FAILED";
  }
  // commit_page takes lock_ itself, so the status is read under a fresh lock afterwards.
  commit_page(flight, fence, page, failure);
  std::lock_guard guard(lock_);
  return status_locked();
}

// Takes lock_ and, when the link supplies one, the link's recursive mutex, then clears in_flight_.
// The page is dropped if the object is closed or the row vanished, was disabled or changed
// generation since tick. The peer status is then rechecked: an unreadable status pauses, a missing
// peer blocks, a pause reason pauses, and a changed fence becomes PEER_ADDRESS_CHANGED.
void PeerSync::commit_page(const InFlight& flight, const Json& fence, const std::optional<Json>& fetched,
                           const std::string& pull_failure) {
  std::lock_guard guard(lock_);
  std::unique_lock<std::recursive_mutex> link_guard;
  if (link_.lock) link_guard = std::unique_lock(*link_.lock);
  // in_flight_ is cleared before any early return, so a dropped page never stops later ticks.
  in_flight_.reset();
  if (closed_) return;
  auto row = row_by_id(flight.id);
  if (!row || row->integer("generation") != flight.generation || row->integer("enabled") == 0) return;
  const double now = clock_->now();

  std::string failure = pull_failure;
  Json peer_status;
  try {
    peer_status = link_.status();
  } catch (...) {
    SqliteTransaction transaction(*db_);
    pause(*row, "network_check", now);
    transaction.commit();
    return;
  }
  const auto peer = outgoing_entry(peer_status, row->text("peer_id"));
  if (!peer) {
    SqliteTransaction transaction(*db_);
    remove(*row, "SYNC_PEER_REVOKED", now);
    transaction.commit();
    return;
  }
  if (const auto reason = pause_reason(peer_status)) {
    SqliteTransaction transaction(*db_);
    pause(*row, *reason, now);
    transaction.commit();
    return;
  }
  // Comparing whole fence objects means any change to the listener's epoch, address, port,
  // certificate or overlay, or to the peer's host, port, revision, certificate or overlay, fails
  // this page as transient.
  if (endpoint_fence(peer_status, *peer) != fence) failure = "PEER_ADDRESS_CHANGED";
  // fetched is only dereferenced when no failure was recorded, and a pull that threw always sets
  // one.
  if (failure.empty()) {
    try {
      check_library_page(*fetched, row->text("room_id"), row->text_or_null("origin_device_id"),
                         {row->integer("since_id"), row->integer("imported_after"), row->integer("summary_after")});
    } catch (const PeerSyncError& error) {
      failure = error.code();
    }
  }

  // Failure recording, import bookkeeping and the cursor advance share this transaction on the
  // sync database; the import itself runs through library_.
  SqliteTransaction transaction(*db_);
  if (!failure.empty()) {
    fail(*row, failure, now);
    transaction.commit();
    return;
  }
  const Json& page = *fetched;
  Json receipt;
  try {
    const Json readers = parse_strict(row->text("readers"));
    // The import runs as the row's actor with its stored readers; checked_receipt turns an
    // unconfirmed report into SYNC_IMPORT_UNCONFIRMED.
    receipt = checked_receipt(library_.import_room(row->text("actor"), page, readers, Json(true)));
  } catch (const CodedError& error) {
    fail(*row, code_shaped(error.code()) ? error.code() : "SYNC_IMPORT_FAILED", now);
    transaction.commit();
    return;
  } catch (...) {
    fail(*row, "SYNC_IMPORT_FAILED", now);
    transaction.commit();
    return;
  }
  const std::string id = row->text("id");
  // The origin and imported room are saved even when the import reports conflicts, so the next
  // page is checked against this origin.
  db_->run(
      "UPDATE subscriptions SET origin_device_id = ?, imported_room_id = ?, last_receipt = ?, last_page_at = ?, "
      "updated_at = ? WHERE id = ?",
      {page["origin_device_id"].get<std::string>(), receipt["room_id"].get<std::string>(), canonical_json(receipt), now,
       now, id});
  // The row read above still holds the failure count, interval and cycle this step needs.
  const Json& cursors = page["page"];
  // More data in any one stream keeps the cycle going.
  const bool more = cursors["has_more"] == true || cursors["imported_has_more"] == true ||
                    cursors["summaries_has_more"] == true;
  // Conflicts block the row through fail, which leaves the cursors where they were.
  if (receipt["outcome"] == "conflicts" || receipt["conflict_count"] != 0) {
    fail(*row, "SYNC_IMPORT_CONFLICT", now);
  } else if (more) {
    // Advances all three cursors, clears the failures and polls again after CATCHUP_SECONDS.
    db_->run(
        "UPDATE subscriptions SET since_id = ?, imported_after = ?, summary_after = ?, cycle_pages = cycle_pages + 1, "
        "state = 'waiting', failures = 0, error_code = NULL, next_poll_at = ?, updated_at = ? WHERE id = ?",
        {*json_as_int64(cursors["next_since_id"]), *json_as_int64(cursors["next_imported_after"]),
         *json_as_int64(cursors["next_summary_after"]), now + CATCHUP_SECONDS, now, id});
    // row still holds the cycle_pages value from before the update, hence the +1. The re-read row
    // has failures reset to 0, so fail records a single failure for SYNC_CYCLE_LIMIT.
    if (row->integer("cycle_pages") + 1 >= MAX_CYCLE_PAGES) fail(*row_by_id(id), "SYNC_CYCLE_LIMIT", now);
  } else {
    // With no more data the cycle completes: the cursors return to 0 for the next full
    // reconciliation, and the next poll is one interval away.
    db_->run(
        "UPDATE subscriptions SET since_id = 0, imported_after = 0, summary_after = 0, cycle_pages = 0, "
        "completed_cycles = completed_cycles + 1, last_cycle_at = ?, state = 'waiting', failures = 0, "
        "error_code = NULL, next_poll_at = ? + interval_seconds, updated_at = ? WHERE id = ?",
        {now, now, now, id});
  }
  transaction.commit();
}

// Lets the operator clear a failed or disabled operator-owned row, provided the caller presents
// the current generation and the saved peer still checks out. Cursors and imported data are kept.
Json PeerSync::retry_saved(const Json& args, const std::optional<Json>& expected_bind_ip,
                           const std::optional<std::int64_t>& expected_epoch) {
  bool shaped = args.is_object() && args.contains("subscription_id") && args.contains("expected_generation");
  if (shaped) {
    for (const auto& [key, value] : args.items()) {
      shaped = shaped && (key == "subscription_id" || key == "expected_generation" || key == "resume_disabled");
    }
  }
  if (!shaped) throw invalid("Use subscription_id, expected_generation and optional resume_disabled.");
  const Json& id_value = args["subscription_id"];
  const Json resume_value = args.value("resume_disabled", Json(false));
  // The ID must be 64 hex characters, the length sha256_hex produces for subscription_id, with
  // uppercase A-F refused.
  const bool id_ok = id_value.is_string() && id_value.get_ref<const std::string&>().size() == 64 &&
                     hex_decode(id_value.get_ref<const std::string&>()) &&
                     std::none_of(id_value.get_ref<const std::string&>().begin(),
                                  id_value.get_ref<const std::string&>().end(), [](char c) { return c >= 'A' && c <= 'F'; });
  if (!id_ok || !generation_shaped(args["expected_generation"]) || !resume_value.is_boolean()) {
    throw invalid("Use the saved subscription ID, current generation and boolean resume_disabled.");
  }
  const std::string id = id_value.get<std::string>();
  const std::int64_t expected = *json_as_int64(args["expected_generation"]);

  std::lock_guard guard(lock_);
  std::unique_lock<std::recursive_mutex> link_guard;
  // Locks lock_ and then the link mutex, the same order commit_page uses.
  if (link_.lock) link_guard = std::unique_lock(*link_.lock);
  require_open();
  if (!db_) throw unknown_error();
  SqliteTransaction transaction(*db_);
  const auto row = row_by_id(id);
  if (!row) throw unknown_error();
  // The write below sets the generation to expected + 1, so a second retry with the same value
  // gets SYNC_STALE_GENERATION.
  if (row->integer("generation") != expected) {
    throw PeerSyncError("SYNC_STALE_GENERATION", "Subscription settings changed; refresh before retrying.", 409);
  }
  // Only rows owned by the operator actor "user" can be retried.
  if (row->text("actor") != "user") {
    throw PeerSyncError("SYNC_RECOVERY_SCOPE_MISMATCH", "Choose an existing operator-owned subscription.", 409);
  }
  if (row->integer("enabled") == 0 && !resume_value.get<bool>()) {
    throw PeerSyncError("SYNC_DISABLED", "Explicitly choose to enable this disabled subscription.", 409);
  }
  Json peer_status;
  try {
    peer_status = link_.status();
  } catch (...) {
    throw PeerSyncError("SYNC_PEER_STATUS_UNAVAILABLE", "The current saved peer could not be checked.", 409);
  }
  if (peer_status.value("configured", Json()) != true) {
    throw PeerSyncError("SYNC_PEER_DISABLED", "Enable the saved PC connection before retrying.", 409);
  }
  // When the caller supplies the listener address or epoch it expected, a mismatch cancels the
  // retry.
  if (expected_bind_ip && peer_status.value("bind_ip", Json()) != *expected_bind_ip) {
    throw PeerSyncError("PEER_STALE_ADDRESS", "The saved listener address changed before retrying.", 409);
  }
  if (expected_epoch && peer_status.value("connection_epoch", Json()) != *expected_epoch) {
    throw PeerSyncError("PEER_STARTUP_CANCELLED", "The saved listener changed before retrying.", 409);
  }
  if (!outgoing_entry(peer_status, row->text("peer_id"))) {
    throw PeerSyncError("SYNC_PEER_REMOVED", "The subscription's saved peer no longer exists.", 409);
  }
  // If the peer currently has a pause reason, the row is stored as paused with waiting saved, so
  // it polls once the pause clears; otherwise it is due now. Cursors are not touched.
  const auto reason = pause_reason(peer_status);
  const double now = clock_->now();
  db_->run(
      "UPDATE subscriptions SET enabled = 1, generation = ?, failures = 0, error_code = NULL, next_poll_at = ?, "
      "state = ?, pause_reason = ?, paused_state = ?, updated_at = ? WHERE id = ?",
      {expected + 1, now, std::string(reason ? "paused" : "waiting"), optional_text(reason),
       reason ? SqlValue("waiting") : SqlValue(nullptr), now, id});
  transaction.commit();
  Json out = record(*row_by_id(id));
  out["changed"] = true;
  out["data_preserved"] = true;
  out["saved_cursors_preserved"] = true;
  out["remote_ai_started"] = false;
  return out;
}

namespace {

// The main database file of a connection, empty for a memory or temporary one.
std::string main_file(SqliteDatabase& db) {
  // A missing file value is treated as empty, just like a memory or temporary database.
  for (const auto& row : db.query("PRAGMA database_list")) {
    if (row.text("name") == "main") return row.text_or_null("file").value_or("");
  }
  return "";
}

// An empty path never matches, and a filesystem error counts as no match instead of throwing.
bool same_file(const std::string& a, const std::filesystem::path& b) {
  std::error_code error;
  return !a.empty() && std::filesystem::equivalent(a, b, error) && !error;
}

bool durable(SqliteDatabase& db, const std::string& schema) {
  const auto journal = db.query_one("PRAGMA " + schema + ".journal_mode");
  const auto synchronous = db.query_one("PRAGMA " + schema + ".synchronous");
  if (!journal || !synchronous) return false;
  const auto& mode = journal->value(journal->columns().at(0));
  const auto& level = synchronous->value(synchronous->columns().at(0));
  return std::holds_alternative<std::string>(mode) && std::get<std::string>(mode) == "delete" &&
         std::holds_alternative<std::int64_t>(level) && std::get<std::int64_t>(level) == 2;
}

// Schema name under which the sync file is attached to the library connection; the SQL in
// ReaderAttachment spells it literally.
constexpr const char* kReaderSchema = "tvx_reader_sync";

// Detaches the sync file from the library connection on every path.
class ReaderAttachment {
 public:
  // The attach runs in the constructor and the detach in the destructor, so an exception anywhere
  // later in change_readers still detaches.
  ReaderAttachment(SqliteDatabase& db, const std::filesystem::path& file) : db_(db) {
    db_.run("ATTACH DATABASE ? AS tvx_reader_sync", {file.string()});
  }
  ~ReaderAttachment() {
    try {
      db_.exec("DETACH DATABASE tvx_reader_sync");
    } catch (...) {
      // A detach can only fail inside a transaction, which the caller has ended by now.
    }
  }
  ReaderAttachment(const ReaderAttachment&) = delete;
  ReaderAttachment& operator=(const ReaderAttachment&) = delete;

 private:
  SqliteDatabase& db_;
};

}  // namespace

// Replaces the reader set of an operator-owned imported subscription and of its imported copy in
// one library transaction. It checks that both files are distinct, on disk and durable, then
// attaches the sync file to the library connection. Inside the transaction it rechecks the
// generation and ownership, ensures no other row shares the copy, and confirms the copy's audience
// equals the stored readers before writing.
Json PeerSync::change_readers(const Json& args) {
  bool shaped = args.is_object() && args.size() == 4;
  for (const char* key : {"peer_id", "room_id", "allowed_readers", "expected_generation"}) {
    shaped = shaped && args.contains(key);
  }
  if (!shaped) throw invalid("Use peer_id, room_id, allowed_readers and expected_generation.");
  const std::string peer_id = identifier(args["peer_id"], "peer ID");
  const std::string room_id = room_identifier(args["room_id"]);
  const Json& given = args["allowed_readers"];
  if (!given.is_array() || given.size() > 100 || !generation_shaped(args["expected_generation"])) {
    throw invalid("Use explicit local reader IDs and the current generation.");
  }
  // "user" is always in the new set and counts toward the limit, so 99 other readers pass while
  // 100 others fail.
  std::set<std::string> readers{"user"};
  for (const Json& reader : given) readers.insert(identifier(reader, "local reader"));
  if (readers.size() > 100) throw invalid("Use at most 100 local readers including the operator.");
  const std::int64_t expected = *json_as_int64(args["expected_generation"]);
  const std::string id = subscription_id(peer_id, room_id);

  std::lock_guard guard(lock_);
  // Locks lock_ before the library lock.
  std::lock_guard library_guard(library_.lock());
  require_open();
  SqliteDatabase& library_db = library_.connection();
  // SQLite does not allow ATTACH inside an open transaction, so busy connections are refused up
  // front.
  if ((db_ && db_->in_transaction()) || library_db.in_transaction()) {
    throw PeerSyncError("SYNC_READERS_BUSY", "A storage operation is in progress; refresh and try again.", 409);
  }
  if (!db_) throw unknown_error();
  const PeerSyncError unsafe("SYNC_READERS_STORAGE_UNSAFE", "Atomic on-disk reader storage is not available.", 409);
  const std::string sync_file = main_file(*db_);
  const std::string library_file = main_file(library_db);
  bool attached = false;
  for (const auto& row : library_db.query("PRAGMA database_list")) attached = attached || row.text("name") == kReaderSchema;
  // The sync connection must point at path_, the library at a different real file, and the schema
  // must not already be attached. Both connections must also use rollback journaling with FULL
  // sync, or the change refuses as unsafe.
  if (!same_file(sync_file, path_) || library_file.empty() || same_file(library_file, path_) || attached ||
      !durable(*db_, "main") || !durable(library_db, "main")) {
    throw unsafe;
  }
  ReaderAttachment attachment(library_db, path_);
  // An attached schema has its own synchronous setting, so it is raised to FULL and verified
  // before use.
  library_db.exec("PRAGMA tvx_reader_sync.synchronous = FULL");
  if (!durable(library_db, kReaderSchema)) {
    throw PeerSyncError("SYNC_READERS_STORAGE_UNSAFE", "Atomic reader storage is not available.", 409);
  }
  Json out;
  {
    SqliteTransaction transaction(library_db);
    // Reads through the attached schema, so the checks and the writes happen in the same
    // transaction as the library update.
    const auto row = library_db.query_one(std::string("SELECT ") + kColumns + " FROM tvx_reader_sync.subscriptions WHERE id = ?", {id});
    if (!row) throw unknown_error();
    if (row->integer("generation") != expected) {
      throw PeerSyncError("SYNC_STALE_GENERATION", "Reader settings changed; refresh before saving.", 409);
    }
    const auto copy_id = row->text_or_null("imported_room_id");
    const auto origin = row->text_or_null("origin_device_id");
    if (row->text("actor") != "user" || !copy_id || !origin) {
      throw PeerSyncError("SYNC_READERS_SCOPE_MISMATCH", "Choose an existing operator-owned imported subscription.", 409);
    }
    // Another row with the same copy, or with the same origin and source room, would have its
    // audience changed too, so any such row aborts the change.
    const auto shared = library_db.query_one(
        "SELECT COUNT(*) AS n FROM tvx_reader_sync.subscriptions WHERE id <> ? AND (imported_room_id = ? OR "
        "(origin_device_id = ? AND room_id = ?))",
        {id, *copy_id, *origin, room_id});
    if (shared->integer("n") > 0) {
      throw PeerSyncError("SYNC_SHARED_IMPORT", "More than one subscription shares this copy; no readers were changed.",
                          409);
    }
    const std::set<std::string> before = stored_readers(*row);
    const Json copy = library_.room_audience("user", Json(*copy_id));
    std::set<std::string> copy_readers;
    if (copy["readers"].is_array()) {
      for (const Json& reader : copy["readers"]) copy_readers.insert(reader.get<std::string>());
    }
    // The copy must come from another device, from the same origin and source room, with readers
    // exactly matching the stored set; any difference aborts without writing.
    if (!copy["readers"].is_array() || copy["origin_device_id"] == library_.origin_device_id() ||
        copy["origin_device_id"] != *origin || copy["source_room_id"] != room_id || copy_readers != before) {
      throw PeerSyncError("SYNC_READERS_SCOPE_MISMATCH",
                          "Subscription and imported copy do not match; no readers were changed.", 409);
    }
    const bool changed = readers != before;
    if (changed) {
      const double now = clock_->now();
      const std::string after_text = canonical_json(reader_list(readers));
      library_.replace_import_readers(*copy_id, *origin, room_id, reader_list(before), reader_list(readers));
      // The generation bump drops any page in flight, and a row still marked fetching goes back to
      // waiting.
      library_db.run(
          "UPDATE tvx_reader_sync.subscriptions SET readers = ?, generation = generation + 1, state = CASE state WHEN "
          "'fetching' THEN 'waiting' ELSE state END, updated_at = ? WHERE id = ?",
          {after_text, now, id});
      // Each change appends an audit row with both generations and both reader lists.
      library_db.run(
          "INSERT INTO tvx_reader_sync.reader_changes (subscription_id, generation_before, generation_after, "
          "readers_before, readers_after, changed_at) VALUES (?, ?, ?, ?, ?, ?)",
          {id, expected, expected + 1, row->text("readers"), after_text, now});
    }
    transaction.commit();
    out = Json{{"changed", changed}, {"readers_before", reader_list(before)}};
  }
  // The row is read back through db_ after the library transaction has committed.
  Json result = record(*row_by_id(id));
  result["changed"] = out["changed"];
  result["readers_before"] = out["readers_before"];
  result["data_preserved"] = true;
  result["saved_cursors_preserved"] = true;
  result["remote_ai_started"] = false;
  return result;
}

// Takes the final status snapshot before marking the object closed, so later status calls still
// answer; a second close does nothing.
void PeerSync::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  final_status_ = status_locked();
  closed_ = true;
  if (db_) db_->close();
}

}  // namespace talvex::peers
