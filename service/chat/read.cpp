// Chat store: mailbox reads with their byte budget, get, export, status and participant
// activity, and the read and fetch receipts they record.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "common/sqlite.h"
#include "common/text.h"
#include "service/chat/chat_store.h"

namespace talvex {

using chat_detail::iso;

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// The 500 messages and 7 days are written out here, not taken from MAX_MESSAGES and
// RETENTION_SECONDS, so this text has to be changed along with them.
constexpr char kRetentionWarning[] =
    "This active mailbox retains at most 500 messages for 7 days. Older messages are archived locally "
    "before removal and remain available through export. Archive retention is unlimited until explicit "
    "local cleanup; previously deleted history cannot be recovered and message ID gaps do not prove "
    "missing history.";

using chat_detail::invalid;

// Serialized size plus a flat 2048 bytes per record. For example, a 1000-byte record costs 3048;
// with the default 4096 reserve, 170 of them fit in 524288.
std::size_t record_cost(const Json& record) { return spaced_json_size(record) + 2048; }

bool decimal_id_key(const std::string& key) {
  // Accepts a positive decimal with no leading zero and at most 19 digits. A 19-digit key has the
  // same length as the int64 maximum, so the string comparison is numeric; this way std::stoll
  // never overflows. "0" and "07" are rejected.
  if (key.empty() || key.size() > 19 || key[0] < '1' || key[0] > '9') return false;
  if (!std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return key.size() < 19 || key <= "9223372036854775807";
}

// `out` is written only on success.
bool bounded_integer(const Json& value, std::int64_t low, std::int64_t high, std::int64_t& out) {
  if (!json_is_integer(value)) return false;
  const auto v = json_as_int64(value);
  if (!v || *v < low || *v > high) return false;
  out = *v;
  return true;
}

}  // namespace

std::map<std::int64_t, std::int64_t> ChatStore::revision_map(const Json& value, std::string_view name) {
  std::map<std::int64_t, std::int64_t> out;
  if (value.is_null()) return out;
  // Every failure, whatever its cause, throws this one message.
  const ChatError error = invalid(std::string(name) + " must map at most 500 message ids to nonnegative revisions.");
  if (!value.is_object() || value.size() > 500) throw error;
  for (const auto& [key, revision] : value.items()) {
    std::int64_t r = 0;
    if (!decimal_id_key(key) || !bounded_integer(revision, 0, kInt64Max, r)) throw error;
    out[std::stoll(key)] = r;
  }
  return out;
}

void ChatStore::mark_read(std::int64_t message_id, const std::string& identity) {
  SqliteDatabase& d = db();
  const double now = clock_->now();
  // A never-edited message has no chat_edits row and is read at revision 0.
  const auto edit = d.query_one("SELECT revision FROM chat_edits WHERE message_id = ?", {message_id});
  const std::int64_t revision = edit ? edit->integer("revision") : 0;
  // chat_reads keeps the first read time (OR IGNORE), and chat_read_activity keeps the latest.
  d.run("INSERT OR IGNORE INTO chat_reads (message_id, actor_id, read_at) VALUES (?, ?, ?)",
        {message_id, identity, now});
  d.run("INSERT OR REPLACE INTO chat_read_activity (message_id, actor_id, last_read_at) VALUES (?, ?, ?)",
        {message_id, identity, now});
  // One row per revision: read_at stays the first read, and last_read_at moves on later reads.
  d.run("INSERT INTO chat_revision_reads (message_id, actor_id, revision, read_at, last_read_at)"
        " VALUES (?, ?, ?, ?, ?) ON CONFLICT (message_id, actor_id, revision) DO UPDATE SET"
        " last_read_at = excluded.last_read_at",
        {message_id, identity, revision, now, now});
  // Clears this reader's pending re-reads up to the revision just read.
  d.run("DELETE FROM chat_pending_revisions WHERE message_id = ? AND actor_id = ? AND revision <= ?",
        {message_id, identity, revision});
}

void ChatStore::replace_fetch(std::int64_t message_id, const std::string& identity, double at) {
  // Only the latest fetch per message and actor is kept.
  db().run("INSERT OR REPLACE INTO chat_fetches (message_id, actor_id, fetched_at) VALUES (?, ?, ?)",
           {message_id, identity, at});
}

Json ChatStore::read(const std::string& identity, const ChatReadOptions& o, const ChatAgentIds& required_ai_ids) {
  // Argument checks run before the lock, so malformed options write nothing.
  if (!o.exclude_remote.is_boolean()) throw invalid("exclude_remote must be boolean.");
  if (!o.compact.is_boolean()) throw invalid("compact must be boolean.");
  const bool exclude_remote = o.exclude_remote.get<bool>();
  const bool compact = o.compact.get<bool>();
  const auto mark_revisions = revision_map(o.mark_read_revisions, "mark_read_revisions");
  const auto exclude_revisions = revision_map(o.exclude_revisions, "exclude_revisions");
  // Every acknowledged revision must name an id being marked. Ids without an entry are checked
  // against revision 0.
  for (const auto& [id, revision] : mark_revisions) {
    (void)revision;
    if (std::find(o.mark_read_ids.begin(), o.mark_read_ids.end(), id) == o.mark_read_ids.end()) {
      throw invalid("mark_read_revisions keys must be included in mark_read_ids.");
    }
  }
  // The operator display is selected by the presence of operator_ai_ids.
  const bool operator_display = o.operator_ai_ids.has_value();
  if (!o.operator_loaded_revisions.is_null() && !operator_display) {
    throw invalid("Loaded private revisions require the internal operator display scope.");
  }
  const auto loaded = revision_map(o.operator_loaded_revisions, "loaded_private_revisions");
  std::set<std::string> scope;
  if (operator_display) {
    const ChatError error = invalid("Invalid internal operator display scope.");
    // Only "user" may use the operator display, and it never marks anything read.
    if (identity != "user" || o.mark_read || !o.mark_read_ids.empty() || !mark_revisions.empty()) throw error;
    for (const std::string& id : *o.operator_ai_ids) {
      if (id.empty() || id == "all" || id == "user" || id == "controller" || chat_detail::is_remote_sender(id)) {
        throw error;
      }
      scope.insert(id);
    }
  }
  const bool preview = o.preview_chars.has_value();

  std::lock_guard lock(mutex_);
  SqliteDatabase& d = db();
  SqliteTransaction tx(d);
  // An operator-display read skips eviction and the snapshot. Below, it also writes no fetch or
  // read receipts.
  if (!operator_display) {
    prune_pass();
    snapshot_ai_recipients(required_ai_ids);
  }
  if (preview && !o.mark_read_ids.empty()) {
    throw invalid("A preview cannot mark messages read. Use a separate full read or explicit acknowledgement.");
  }

  // find_state's binary search needs `states` in ascending id order.
  std::vector<MessageState> states = load_states(identity);
  auto find_state = [&](std::int64_t id) -> const MessageState* {
    auto it = std::lower_bound(states.begin(), states.end(), id,
                               [](const MessageState& s, std::int64_t v) { return s.id < v; });
    return (it != states.end() && it->id == id) ? &*it : nullptr;
  };
  auto visible = [&](const MessageState& s) {
    if (s.visible_to(identity)) return true;
    // Through the operator scope, the user also sees messages between two scoped agents that have
    // has_origin unset.
    return !scope.empty() && scope.count(s.sender) && scope.count(s.recipient) && !s.has_origin;
  };
  auto is_private = [](const MessageState& s) {
    return s.sender != "user" && s.recipient != "user" && s.recipient != "all";
  };

  std::set<std::int64_t> marked;
  // Every requested mark is checked before any is written, so one bad id or one stale revision
  // writes nothing. For example, marking 5 with no revision map fails with 409 once 5 is at
  // revision 1.
  for (std::int64_t id : o.mark_read_ids) {
    const MessageState* s = find_state(id);
    if (!s || !visible(*s)) {
      throw ChatError("CHAT_MESSAGE_UNAVAILABLE", "A selected message is unavailable to this caller.", 404);
    }
    auto given = mark_revisions.find(id);
    if (s->revision != (given == mark_revisions.end() ? 0 : given->second)) {
      throw ChatError("CHAT_EDIT_CONFLICT",
                      "The acknowledged revision is stale. Fetch the current full message or supply its revision.",
                      409);
    }
  }
  for (std::int64_t id : o.mark_read_ids) {
    if (marked.insert(id).second) mark_read(id, identity);
  }
  // Reloaded so that the unread_only filter and the receipts reflect the marks just written.
  if (!marked.empty()) states = load_states(identity);

  auto passes_filter = [&](const MessageState& s) {
    if (!visible(s)) return false;
    if (exclude_remote && chat_detail::is_remote_sender(s.sender)) return false;
    // Own messages stay in when the caller has a pending re-read of them.
    if (o.exclude_self && s.sender == identity && !s.pending()) return false;
    if (o.unread_only && !s.unread_for(identity)) return false;
    // Drops pending messages whose pending revision the caller already holds.
    if (!exclude_revisions.empty() && s.pending()) {
      auto it = exclude_revisions.find(s.id);
      if (it != exclude_revisions.end() && it->second == s.revision) return false;
    }
    return true;
  };
  auto continues = [&](const MessageState& s) {
    if (o.since_id != 0) {
      // Pending messages come back even at or below since_id. In the operator display, private
      // messages come back whenever the loaded revision differs.
      bool ok = s.id > o.since_id || s.pending();
      if (!ok && operator_display && is_private(s)) {
        auto it = loaded.find(s.id);
        ok = it != loaded.end() && it->second != s.revision;
      }
      if (!ok) return false;
    }
    return !o.before_id || s.id < *o.before_id;
  };

  // since_id 0 pages newest-first; otherwise the scan runs forward from the cursor.
  const bool ascending = o.since_id != 0;
  std::vector<const MessageState*> candidates;
  // One extra candidate shows that more exist. For example, limit 2 collects up to 3, and a third
  // means has_more. A negative limit acts as 0.
  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(0, o.limit)) + 1;
  auto consider = [&](const MessageState& s) {
    if (candidates.size() < wanted && passes_filter(s) && continues(s)) candidates.push_back(&s);
  };
  if (ascending) {
    for (const auto& s : states) consider(s);
  } else {
    for (auto it = states.rbegin(); it != states.rend(); ++it) consider(*it);
  }
  bool has_more = candidates.size() == wanted;
  if (has_more) candidates.pop_back();

  RecordOptions view;
  view.view = preview ? View::kPreview : (compact ? View::kCompact : View::kFull);
  view.preview_chars = o.preview_chars.value_or(0);
  view.compact = compact;
  view.viewer = &identity;

  // A reserve at or above the budget leaves no room for any record.
  if (o.response_reserve >= static_cast<std::int64_t>(MAX_READ_MESSAGE_BYTES)) {
    throw ChatError("CHAT_READ_TOO_LARGE",
                    "Participant metadata exceeds the read budget. Use compact=true for full message text with "
                    "reduced metadata.",
                    413);
  }
  std::size_t total = static_cast<std::size_t>(std::max<std::int64_t>(0, o.response_reserve));
  std::vector<const MessageState*> accepted;
  // Records are measured in order until one would cross the budget, which ends the page. For
  // example, a 4096 reserve plus records costing 300000 and 250000: the second overflows, so one
  // is returned with has_more set. A first record that alone overflows is an error.
  for (const MessageState* s : candidates) {
    Json record = build_record(s->id, false, view);
    if (o.message_enricher) record = o.message_enricher(record);
    const std::size_t cost = record_cost(record);
    if (total + cost > MAX_READ_MESSAGE_BYTES) {
      if (accepted.empty()) {
        throw ChatError("CHAT_READ_TOO_LARGE",
                        "One message with edit history exceeds the read budget. Use compact=true for the full "
                        "current text.",
                        413);
      }
      has_more = true;
      break;
    }
    total += cost;
    accepted.push_back(s);
  }
  // Descending pages are flipped so messages are always returned oldest first.
  if (!ascending) std::reverse(accepted.begin(), accepted.end());

  if (!accepted.empty() && !operator_display) {
    const double now = clock_->now();
    d.run("INSERT OR REPLACE INTO chat_activity (actor_id, last_fetched_at) VALUES (?, ?)", {identity, now});
    for (const MessageState* s : accepted) replace_fetch(s->id, identity, now);
  }
  if (o.mark_read && !preview) {
    for (const MessageState* s : accepted) {
      mark_read(s->id, identity);
      marked.insert(s->id);
    }
  }

  Json messages = Json::array();
  std::int64_t cursor = o.since_id;
  for (const MessageState* s : accepted) {
    // Rebuilt after the receipts, so each record shows this read's marks. The measured, possibly
    // enriched copies are discarded.
    Json record = build_record(s->id, false, view);
    if (operator_display && s->sender != "user" && s->recipient != "user" && s->recipient != "all") {
      record["editable"] = false;
      record["operator_read_only"] = true;
    }
    // With no messages returned, the cursor stays at since_id.
    cursor = std::max(cursor, s->id);
    messages.push_back(std::move(record));
  }

  // Fresh states after the receipts, used for the unread and remote counts.
  const std::vector<MessageState> after = load_states(identity);
  Json oldest_id = nullptr;
  bool has_older = false;
  if (!accepted.empty()) {
    const std::int64_t oldest = accepted.front()->id;
    oldest_id = oldest;
    // has_older ignores the since/before bounds; it asks whether any earlier message passes the
    // filter.
    has_older = std::any_of(states.begin(), states.end(),
                            [&](const MessageState& s) { return s.id < oldest && passes_filter(s); });
  }
  std::int64_t remote_count = 0;
  Json remote_latest = nullptr;
  for (const auto& s : after) {
    if (visible(s) && chat_detail::is_remote_sender(s.sender)) {
      ++remote_count;
      // Ascending states leave the highest visible remote id here.
      remote_latest = s.id;
    }
  }
  std::string receipt_mode = operator_display ? "operator_no_receipt"
                             : preview        ? "preview_no_receipt"
                             : o.mark_read    ? "returned_messages"
                                              : "explicit_only";

  Json result = Json::object();
  result["messages"] = std::move(messages);
  result["cursor"] = cursor;
  result["since_id"] = cursor;
  result["next_since_id"] = cursor;
  // Descending pages report has_older instead, so has_more is only reported for forward paging.
  result["has_more"] = ascending && has_more;
  result["has_older"] = has_older;
  result["oldest_id"] = oldest_id;
  result["unread_count"] = unread_count(after, identity);
  result["remote_available"] = {
      {"count", remote_count}, {"latest_id", remote_latest}, {"excluded_from_this_read", exclude_remote}};
  result["exclude_self"] = o.exclude_self;
  result["exclude_remote"] = exclude_remote;
  result["preview_chars"] = o.preview_chars ? Json(*o.preview_chars) : Json(nullptr);
  result["compact"] = compact;
  result["message_byte_budget"] = MAX_READ_MESSAGE_BYTES;
  result["read_receipt_mode"] = receipt_mode;
  result["marked_read_ids"] = Json(std::vector<std::int64_t>(marked.begin(), marked.end()));
  tx.commit();
  return result;
}

std::optional<Json> ChatStore::get(const std::string& identity, std::int64_t message_id,
                                   const ChatAgentIds& required_ai_ids) {
  std::lock_guard lock(mutex_);
  SqliteDatabase& d = db();
  SqliteTransaction tx(d);
  prune_pass();
  snapshot_ai_recipients(required_ai_ids);
  // A message the caller cannot see gives nullopt, not an error.
  const auto row = d.query_one(
      "SELECT sender_id FROM messages WHERE id = ? AND (sender_id = ?2 OR recipient = ?2 OR recipient = 'all')",
      {message_id, identity});
  std::optional<Json> record;
  if (row) {
    // A fetch receipt only when someone other than the sender fetches. get never writes read
    // receipts.
    if (row->text("sender_id") != identity) replace_fetch(message_id, identity, clock_->now());
    RecordOptions view;
    view.viewer = &identity;
    record = build_record(message_id, false, view);
  }
  tx.commit();
  return record;
}

Json ChatStore::export_messages(const std::string& identity, const ChatExportOptions& o,
                                const ChatAgentIds& required_ai_ids) {
  std::int64_t since_id = 0, limit = 0, before_id = 0;
  const bool has_before = !o.before_id.is_null();
  // Each bound is checked as a JSON integer, so strings, fractions and out-of-range values all
  // fail with the same message.
  if (!bounded_integer(o.since_id, 0, kInt64Max, since_id) || !bounded_integer(o.limit, 1, MAX_EXPORT_PAGE, limit) ||
      (has_before && !bounded_integer(o.before_id, 1, kInt64Max, before_id))) {
    throw invalid("Export requires since_id >= 0, limit 1..500 and optional before_id >= 1.");
  }
  if (!o.compact.is_boolean()) throw invalid("compact must be boolean.");
  const bool compact = o.compact.get<bool>();

  std::lock_guard lock(mutex_);
  SqliteDatabase& d = db();
  SqliteTransaction tx(d);
  prune_pass();
  snapshot_ai_recipients(required_ai_ids);
  // Active and archived messages are merged by id. limit + 1 rows detect has_more.
  const auto rows = d.query(
      "SELECT id, sender_id, 0 AS archived FROM messages"
      " WHERE (sender_id = ?1 OR recipient = ?1 OR recipient = 'all') AND id > ?2 AND (?3 IS NULL OR id < ?3)"
      " UNION ALL SELECT id, sender_id, 1 AS archived FROM chat_archive_messages"
      " WHERE (sender_id = ?1 OR recipient = ?1 OR recipient = 'all') AND id > ?2 AND (?3 IS NULL OR id < ?3)"
      " ORDER BY id LIMIT ?4",
      {identity, since_id, has_before ? SqlValue(before_id) : SqlValue(nullptr), limit + 1});
  bool has_more = static_cast<std::int64_t>(rows.size()) > limit;
  RecordOptions view;
  view.view = compact ? View::kCompact : View::kFull;
  view.compact = compact;
  view.viewer = &identity;
  view.export_keys = true;
  const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(limit, rows.size()));
  std::vector<std::pair<std::int64_t, bool>> page;
  page.reserve(count);
  for (std::size_t i = 0; i < count; ++i) page.emplace_back(rows[i].integer("id"), rows[i].integer("archived") != 0);
  // Fetch marks written below touch no table a record reads, so the page is read up front.
  std::vector<Json> records = build_records(page, view);
  std::size_t total = 2;
  Json messages = Json::array();
  std::int64_t next = since_id;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& row = rows[i];
    const auto [id, archived] = page[i];
    Json record = std::move(records[i]);
    const std::size_t cost = record_cost(record);
    if (total + cost > MAX_READ_MESSAGE_BYTES) {
      if (messages.empty()) {
        throw ChatError("CHAT_READ_TOO_LARGE",
                        "One message with edit history exceeds the export budget. Use compact=true for full "
                        "current text.",
                        413);
      }
      has_more = true;
      break;
    }
    total += cost;
    // Archived messages and the caller's own messages get no fetch receipt.
    if (!archived && row.text("sender_id") != identity) replace_fetch(id, identity, clock_->now());
    // next_since_id is the last id returned, so passing it back continues the page.
    next = id;
    messages.push_back(std::move(record));
  }
  Json result = Json::object();
  // The page goes in last: growing an ordered object copies the values already in it.
  result["messages"] = nullptr;
  result["next_since_id"] = next;
  result["has_more"] = has_more;
  result["before_id"] = has_before ? Json(before_id) : Json(nullptr);
  result["compact"] = compact;
  result["message_byte_budget"] = MAX_READ_MESSAGE_BYTES;
  result["scope"] = "caller_visible_active_and_archive";
  result["read_receipt_mode"] = "no_receipt";
  result["history_continuity"] = "not_guaranteed";
  result["messages"] = std::move(messages);
  tx.commit();
  return result;
}

namespace {

// The latest read time of `identity` (read activity, else first read) over the given messages.
Json latest_read_at(SqliteDatabase& d, const std::string& identity, const std::set<std::int64_t>& ids) {
  std::optional<double> latest;
  // All of the identity's reads are scanned and filtered to `ids`. Read activity wins over the
  // first read time.
  for (const auto& row : d.query("SELECT r.message_id, COALESCE(a.last_read_at, r.read_at) AS at FROM chat_reads r"
                                 " LEFT JOIN chat_read_activity a ON a.message_id = r.message_id"
                                 " AND a.actor_id = r.actor_id WHERE r.actor_id = ?",
                                 {identity})) {
    if (!ids.count(row.integer("message_id"))) continue;
    latest = std::max(latest.value_or(row.real("at")), row.real("at"));
  }
  return latest ? Json(iso(*latest)) : Json(nullptr);
}

}  // namespace

void ChatStore::prune_tolerant() {
  try {
    prune_pass();
  } catch (const ChatError& error) {
    // A failed archive backup is swallowed so that status can still answer; any other error
    // propagates.
    if (error.code() != "CHAT_ARCHIVE_BACKUP_FAILED") throw;
  }
}

Json ChatStore::status(const std::string& identity, const ChatAgentIds& required_ai_ids, bool read_only) {
  std::lock_guard lock(mutex_);
  SqliteTransaction tx(db());
  // A read_only call skips eviction and the snapshot, so it writes nothing.
  if (!read_only) {
    prune_tolerant();
    snapshot_ai_recipients(required_ai_ids);
  }
  Json result = status_locked(identity);
  tx.commit();
  return result;
}

Json ChatStore::status_locked(const std::string& identity) {
  SqliteDatabase& d = db();
  const std::vector<MessageState> states = load_states(identity);
  std::set<std::int64_t> visible_ids;
  std::int64_t latest = 0, latest_incoming = 0;
  Json oldest = nullptr;
  for (const auto& s : states) {
    if (!s.visible_to(identity)) continue;
    visible_ids.insert(s.id);
    // States are ascending, so the first visible one is the oldest and the last is the latest.
    if (oldest.is_null()) oldest = s.id;
    latest = s.id;
    if (s.sender != identity) latest_incoming = s.id;
  }
  const auto visible_count = static_cast<std::int64_t>(visible_ids.size());
  const auto all_count = static_cast<std::int64_t>(states.size());
  const auto fetched = d.query_one("SELECT last_fetched_at FROM chat_activity WHERE actor_id = ?", {identity});
  const auto archived = d.query_one(
      "SELECT COUNT(*) AS n, MAX(archived_at) AS last FROM chat_archive_messages"
      " WHERE sender_id = ?1 OR recipient = ?1 OR recipient = 'all'",
      {identity});
  // Every archived message was moved by one batch whose creation time is its archived_at.
  const auto last_backup = archived->real_or_null("last");
  // 500 × 80 / 100 = 400 messages.
  const std::int64_t threshold = MAX_MESSAGES * ARCHIVE_WARNING_PERCENT / 100;

  Json retention = Json::object();
  retention["active_visible_count"] = visible_count;
  retention["active_limit"] = MAX_MESSAGES;
  retention["warning_threshold_percent"] = ARCHIVE_WARNING_PERCENT;
  // Rounded to one decimal. For example, 123 visible gives 123000/500 = 246, then 24.6.
  retention["capacity_percent"] = std::round(static_cast<double>(visible_count) * 1000.0 / MAX_MESSAGES) / 10.0;
  retention["capacity_warning"] = visible_count >= threshold;
  // Counts every loaded state, including ones this identity cannot see.
  retention["shared_capacity_warning"] = all_count >= threshold;
  retention["archived_visible_count"] = archived->integer("n");
  retention["archive_retention"] = "until_explicit_local_cleanup";
  retention["automatic_archive"] = true;
  retention["archive_storage"] = "same_sqlite_database_and_private_jsonl";
  retention["history_before_upgrade_recoverable"] = false;
  retention["backup_error"] = backup_error_;
  retention["last_backup_at"] = last_backup ? Json(iso(*last_backup)) : Json(nullptr);
  retention["backup_scope"] = "evicted_messages_only";
  retention["archive_batch_size"] = ARCHIVE_BATCH_SIZE;

  Json result = Json::object();
  result["unread_count"] = unread_count(states, identity);
  result["message_count"] = visible_count;
  result["latest_id"] = latest;
  result["latest_incoming_id"] = latest_incoming;
  result["oldest_available_id"] = oldest;
  result["history_continuity"] = "not_guaranteed";
  result["retention_warning"] = kRetentionWarning;
  result["retention"] = std::move(retention);
  result["last_fetched_at"] = fetched ? Json(iso(fetched->real("last_fetched_at"))) : Json(nullptr);
  result["last_read_at"] = latest_read_at(d, identity, visible_ids);
  result["retention_days"] = 7;
  result["maximum_messages"] = MAX_MESSAGES;
  result["auto_reply_triggered"] = false;
  return result;
}

Json ChatStore::participant_activity(const std::string& viewer, const std::vector<std::string>& identities,
                                     const ChatAgentIds& required_ai_ids, bool read_only) {
  std::lock_guard lock(mutex_);
  SqliteDatabase& d = db();
  SqliteTransaction tx(d);
  if (!read_only) {
    prune_tolerant();
    snapshot_ai_recipients(required_ai_ids);
  }
  Json result = Json::object();
  for (const std::string& who : identities) {
    const std::vector<MessageState> states = load_states(who);
    std::set<std::int64_t> visible_ids;
    std::int64_t unread = 0;
    for (const auto& s : states) {
      // Only messages the viewer can see count, whoever `who` is.
      if (!s.visible_to(viewer)) continue;
      visible_ids.insert(s.id);
      // Unread for `who`: addressed to them or to all, not their own, and not read at the current
      // revision; a pending re-read also counts.
      const bool addressed = (s.recipient == who || s.recipient == "all") && s.sender != who && !s.read_current();
      if (addressed || s.pending()) ++unread;
    }
    Json fetched = nullptr;
    std::optional<double> latest_fetch;
    // The mailbox-wide fetch time is used only for the viewer's own entry. When it is missing, the
    // code falls back to per-message fetches.
    if (who == viewer) {
      if (auto row = d.query_one("SELECT last_fetched_at FROM chat_activity WHERE actor_id = ?", {who})) {
        latest_fetch = row->real("last_fetched_at");
      }
    }
    if (!latest_fetch) {
      // The latest fetch by `who` among messages the viewer can see.
      for (const auto& row : d.query("SELECT message_id, fetched_at FROM chat_fetches WHERE actor_id = ?", {who})) {
        if (!visible_ids.count(row.integer("message_id"))) continue;
        latest_fetch = std::max(latest_fetch.value_or(row.real("fetched_at")), row.real("fetched_at"));
      }
    }
    if (latest_fetch) fetched = iso(*latest_fetch);
    Json entry = Json::object();
    entry["last_fetched_at"] = fetched;
    entry["last_read_at"] = latest_read_at(d, who, visible_ids);
    entry["visible_unread_count"] = unread;
    entry["activity_scope"] = "caller_visible_messages";
    // A repeated identity overwrites its earlier entry.
    result[who] = std::move(entry);
  }
  tx.commit();
  return result;
}

}  // namespace talvex
