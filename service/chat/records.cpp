// Chat store: the message record and the per-identity message states behind every read.
#include <algorithm>
#include <map>
#include <stdexcept>

#include "common/sqlite.h"
#include "common/text.h"
#include "service/chat/chat_store.h"

namespace talvex {

using chat_detail::iso;

// A record's edit history row; a member type of RecordRows, so not file-local.
struct ChatHistoryEntry {
  std::int64_t revision = 0;
  std::string editor;
  double edited_at = 0;
  std::string before_text;
  std::string after_text;
  // Raw JSON text of the edit's change spans; history_json and compose_record parse it with
  // parse_strict only when rendering, so malformed stored text fails while a record is built, not
  // while rows are loaded.
  std::string changes;
};

namespace {

using HistoryEntry = ChatHistoryEntry;

// Renders one history row for output: the editor becomes editor_id, the timestamp becomes ISO text
// through iso, and the stored changes text is parsed back into JSON.
Json history_json(const HistoryEntry& entry) {
  Json out = Json::object();
  out["revision"] = entry.revision;
  out["editor_id"] = entry.editor;
  out["edited_at"] = iso(entry.edited_at);
  out["before_text"] = entry.before_text;
  out["after_text"] = entry.after_text;
  out["changes"] = parse_strict(entry.changes);
  return out;
}

// The newest `page` entries, oldest first (all of them when page is 0).
Json page_of(const std::vector<const HistoryEntry*>& entries, std::size_t page) {
  Json out = Json::array();
  // Worked example: with 5 entries and page 3, from is 2, so entries 2, 3 and 4 are returned. With
  // 2 entries and page 3, or with page 0, from is 0 and every entry is returned.
  const std::size_t from = (page == 0 || entries.size() <= page) ? 0 : entries.size() - page;
  for (std::size_t i = from; i < entries.size(); ++i) out.push_back(history_json(*entries[i]));
  return out;
}

}  // namespace

std::vector<ChatStore::MessageState> ChatStore::load_states(const std::string& identity) {
  // One row per message, with ?1 bound to the identity in all three correlated subqueries. The
  // LEFT JOIN plus COALESCE gives unedited messages revision 0.
  const auto rows = db().query(
      "SELECT m.id, m.sender_id, m.recipient, m.created_at, COALESCE(e.revision, 0) AS revision,"
      " (SELECT p.revision FROM chat_pending_revisions p WHERE p.message_id = m.id AND p.actor_id = ?1)"
      "   AS pending_revision,"
      " (SELECT MAX(rr.revision) FROM chat_revision_reads rr WHERE rr.message_id = m.id AND rr.actor_id = ?1)"
      "   AS max_read,"
      " EXISTS (SELECT 1 FROM chat_reads r WHERE r.message_id = m.id AND r.actor_id = ?1) AS has_read,"
      " EXISTS (SELECT 1 FROM chat_remote_origins o WHERE o.message_id = m.id) AS has_origin"
      " FROM messages m LEFT JOIN chat_edits e ON e.message_id = m.id ORDER BY m.id",
      {identity});
  std::vector<MessageState> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    MessageState s;
    s.id = row.integer("id");
    s.sender = row.text("sender_id");
    s.recipient = row.text("recipient");
    s.created_at = row.real("created_at");
    s.revision = row.integer("revision");
    s.pending_revision = row.integer_or_null("pending_revision");
    // read_level encodes how far the identity has read. It is the highest revision with a revision
    // read. Otherwise it is 0 when only a first-read receipt exists, and -1 when the identity
    // never read the message. Example: revision reads at 1 and 3 give 3.
    if (auto max_read = row.integer_or_null("max_read")) {
      s.read_level = *max_read;
    } else {
      s.read_level = row.integer("has_read") ? 0 : -1;
    }
    s.has_origin = row.integer("has_origin") != 0;
    out.push_back(std::move(s));
  }
  return out;
}

std::int64_t ChatStore::unread_count(const std::vector<MessageState>& states, const std::string& identity) {
  // Counts messages whose MessageState::unread_for reports unread for this identity, using the
  // states just loaded by load_states.
  return std::count_if(states.begin(), states.end(),
                       [&](const MessageState& s) { return s.unread_for(identity); });
}

// Everything compose_record needs for one message. load_record_rows gathers it from the message
// table and its side tables, keyed by message id.
struct ChatStore::RecordRows {
  struct RevisionRead {
    std::string actor;
    std::int64_t revision;
    double read_at;
    double last_read_at;
  };
  struct Receipt {
    std::string actor;
    double read_at;
    double last_read_at;
  };
  // Empty when no message row was found for the id; compose_record throws in that case.
  std::optional<SqliteRow> message;
  // Stays 0 and edited_at stays empty when the edits table has no row for the message.
  std::int64_t revision = 0;
  std::optional<double> edited_at;
  std::vector<ChatHistoryEntry> history;           // by revision
  // Raw JSON array text of actor ids; compose_record parses it and expects each element to be a
  // string.
  std::optional<std::string> ai_actor_ids;
  std::vector<RevisionRead> revision_reads;        // by revision, actor
  std::vector<Receipt> reads;                      // first-read receipts with their latest read
  std::optional<std::int64_t> pending_revision;    // the viewer's, active messages only
  std::optional<std::string> peer_label;
};

namespace {

// The ids as one bound JSON array: a single statement text whatever the page size.
std::string id_array(const std::vector<std::int64_t>& ids) {
  // Example: ids {3, 7} give "[3,7]". kInIds then expands that text back into rows with json_each.
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

constexpr const char* kInIds = " IN (SELECT value FROM json_each(?1))";

}  // namespace

std::map<std::int64_t, ChatStore::RecordRows> ChatStore::load_record_rows(SqliteDatabase& d,
                                                                          const std::vector<std::int64_t>& ids,
                                                                          bool archived, const std::string* viewer) {
  std::map<std::int64_t, RecordRows> out;
  // No ids means no queries at all; the caller gets an empty map.
  if (ids.empty()) return out;
  // The prefix picks the active or archive family of side tables. The message table name does not
  // follow the prefix, so it is chosen separately.
  const std::string p = archived ? "chat_archive_" : "chat_";
  const std::string messages_table = archived ? "chat_archive_messages" : "messages";
  // archived_at and archive_reason are selected only from the archive table; compose_record reads
  // them only for archived records.
  const std::string extra = archived ? ", archived_at, archive_reason" : "";
  const SqlValue list = id_array(ids);
  // Only message rows create map entries. Each later query skips ids with no entry, so side rows
  // for a message that is absent from the message table are dropped.
  for (auto& row : d.query("SELECT id, sender_id, recipient, text, created_at, attachments" + extra + " FROM " +
                               messages_table + " WHERE id" + kInIds,
                           {list})) {
    const std::int64_t id = row.integer("id");
    out[id].message = std::move(row);
  }
  // If several edit rows share a message id, the last one returned overwrites the earlier ones.
  for (const auto& row :
       d.query("SELECT message_id, revision, edited_at FROM " + p + "edits WHERE message_id" + kInIds, {list})) {
    auto found = out.find(row.integer("message_id"));
    if (found == out.end()) continue;
    found->second.revision = row.integer("revision");
    found->second.edited_at = row.real("edited_at");
  }
  // Ordered by revision, so history.back() is the newest edit. compose_record relies on this for
  // last_editor and for user_edit_spans.
  for (const auto& row : d.query("SELECT message_id, revision, editor_id, edited_at, before_text, after_text, changes"
                                 " FROM " + p + "edit_history WHERE message_id" + kInIds +
                                     " ORDER BY message_id, revision",
                                 {list})) {
    auto found = out.find(row.integer("message_id"));
    if (found == out.end()) continue;
    found->second.history.push_back({row.integer("revision"), row.text("editor_id"), row.real("edited_at"),
                                     row.text("before_text"), row.text("after_text"), row.text("changes")});
  }
  for (const auto& row :
       d.query("SELECT message_id, actor_ids FROM " + p + "ai_recipients WHERE message_id" + kInIds, {list})) {
    auto found = out.find(row.integer("message_id"));
    if (found != out.end()) found->second.ai_actor_ids = row.text("actor_ids");
  }
  for (const auto& row : d.query("SELECT message_id, actor_id, revision, read_at, last_read_at FROM " + p +
                                     "revision_reads WHERE message_id" + kInIds +
                                     " ORDER BY message_id, revision, actor_id",
                                 {list})) {
    auto found = out.find(row.integer("message_id"));
    if (found == out.end()) continue;
    found->second.revision_reads.push_back(
        {row.text("actor_id"), row.integer("revision"), row.real("read_at"), row.real("last_read_at")});
  }
  // Each first-read receipt gets its latest read time from read_activity. COALESCE falls back to
  // the first read time when there is no activity row.
  for (const auto& row : d.query("SELECT r.message_id, r.actor_id, r.read_at,"
                                 " COALESCE(a.last_read_at, r.read_at) AS last_read_at"
                                 " FROM " + p + "reads r LEFT JOIN " + p + "read_activity a"
                                 " ON a.message_id = r.message_id AND a.actor_id = r.actor_id"
                                 " WHERE r.message_id" + kInIds + " ORDER BY r.message_id, r.actor_id",
                                 {list})) {
    auto found = out.find(row.integer("message_id"));
    if (found == out.end()) continue;
    found->second.reads.push_back({row.text("actor_id"), row.real("read_at"), row.real("last_read_at")});
  }
  // Pending revisions are loaded only for a viewer and only for active messages. ?2 binds the
  // viewer while ?1 still carries the id list.
  if (viewer != nullptr && !archived) {
    for (const auto& row : d.query("SELECT message_id, revision FROM chat_pending_revisions WHERE actor_id = ?2"
                                   " AND message_id" + std::string(kInIds),
                                   {list, *viewer})) {
      auto found = out.find(row.integer("message_id"));
      if (found != out.end()) found->second.pending_revision = row.integer("revision");
    }
  }
  for (const auto& row :
       d.query("SELECT message_id, peer_label FROM " + p + "remote_origins WHERE message_id" + kInIds, {list})) {
    auto found = out.find(row.integer("message_id"));
    if (found != out.end()) found->second.peer_label = row.text("peer_label");
  }
  return out;
}

Json ChatStore::build_record(std::int64_t id, bool archived, const RecordOptions& options) {
  // A single-id batch; build_records always returns one record per requested pair, so front()
  // exists.
  return build_records({{id, archived}}, options).front();
}

std::vector<Json> ChatStore::build_records(const std::vector<std::pair<std::int64_t, bool>>& ids,
                                           const RecordOptions& options) {
  std::vector<std::int64_t> active;
  std::vector<std::int64_t> archive;
  // Ids are split by archive flag so each table family is queried once per batch. The output below
  // still follows the input order, including repeated ids.
  for (const auto& [id, archived] : ids) (archived ? archive : active).push_back(id);
  const auto active_rows = load_record_rows(db(), active, false, options.viewer);
  const auto archive_rows = load_record_rows(db(), archive, true, options.viewer);
  std::vector<Json> out;
  out.reserve(ids.size());
  // Ids with no loaded rows get this empty RecordRows, so compose_record raises its logic_error
  // instead of the lookup failing here.
  static const RecordRows kMissing;
  for (const auto& [id, archived] : ids) {
    const auto& rows = archived ? archive_rows : active_rows;
    const auto found = rows.find(id);
    out.push_back(compose_record(id, archived, options, found == rows.end() ? kMissing : found->second));
  }
  return out;
}

Json ChatStore::compose_record(std::int64_t id, bool archived, const RecordOptions& options, const RecordRows& rows) {
  using Receipt = RecordRows::Receipt;
  // A missing message row is treated as an internal inconsistency, not as an empty record.
  if (!rows.message) throw std::logic_error("chat message row vanished");
  const SqliteRow& message = *rows.message;
  const std::string sender = message.text("sender_id");
  const std::string recipient = message.text("recipient");
  const std::string full_text = message.text("text");

  const std::int64_t revision = rows.revision;
  const std::optional<double>& edited_at = rows.edited_at;
  const std::vector<HistoryEntry>& history = rows.history;
  // The newest history editor wins. An edited message with no history rows is attributed to its
  // sender.
  std::optional<std::string> last_editor;
  if (!history.empty()) {
    last_editor = history.back().editor;
  } else if (revision > 0) {
    last_editor = sender;  // edited by a version that kept no history
  }

  std::vector<std::string> required;
  if (rows.ai_actor_ids) {
    for (const Json& agent : parse_strict(*rows.ai_actor_ids)) required.push_back(agent.get<std::string>());
  }

  const auto& revision_reads = rows.revision_reads;
  // Highest revision each actor has read. Example: rows for actor a at revisions 1 and 2 leave a
  // at 2.
  std::map<std::string, std::int64_t> read_level;
  for (const auto& r : revision_reads) {
    auto [it, inserted] = read_level.emplace(r.actor, r.revision);
    if (!inserted) it->second = std::max(it->second, r.revision);
  }
  std::vector<Receipt> legacy;  // first-read receipts of identities with no revision read
  for (const auto& r : rows.reads) {
    if (read_level.count(r.actor)) continue;
    legacy.push_back(r);
  }
  // An actor is current when their read level reaches the message revision. Example: at revision
  // 2, level 1 is unread. A first-read receipt alone counts as level 0, so it satisfies only an
  // unedited message.
  auto read_current = [&](const std::string& actor) {
    auto it = read_level.find(actor);
    std::int64_t level = -1;
    if (it != read_level.end()) {
      level = it->second;
    } else if (std::any_of(legacy.begin(), legacy.end(), [&](const Receipt& r) { return r.actor == actor; })) {
      level = 0;
    }
    return level >= revision;
  };

  const bool remote = chat_detail::is_remote_sender(sender);
  const bool preview = options.view == View::kPreview;
  // Compact can come from the view or from the separate flag. Preview and compact both empty the
  // edit-history lists below.
  const bool compact = options.view == View::kCompact || options.compact;
  const bool full_history = options.view == View::kFullHistory;
  const bool lists_omitted = preview || compact;

  Json record = Json::object();
  // Room for every key up front: growing an ordered object copies the values already in it.
  record.get_ref<Json::object_t&>().reserve(64);
  record["id"] = id;
  record["sequence"] = id;
  record["sender_id"] = sender;
  record["to"] = recipient;
  record["recipient"] = recipient;
  // text_characters always counts the full text. The returned count is measured on the prefix
  // itself, and a negative preview_chars is clamped to 0, so text_truncated reflects what was
  // actually sent.
  const std::size_t total_chars = code_point_length(full_text);
  const std::string text =
      preview ? utf8_prefix(full_text, static_cast<std::size_t>(std::max<std::int64_t>(0, options.preview_chars)))
              : full_text;
  const std::size_t returned_chars = preview ? code_point_length(text) : total_chars;
  record["text"] = text;
  record["text_characters"] = total_chars;
  record["returned_text_characters"] = returned_chars;
  record["text_truncated"] = returned_chars < total_chars;
  // Most messages carry none: the stored empty list needs no parser.
  const std::string attachments = message.text("attachments");
  record["attachments"] = attachments == "[]" ? Json::array() : parse_strict(attachments);
  record["created_at"] = iso(message.real("created_at"));
  record["untrusted"] = true;
  record["revision"] = revision;
  record["edited_at"] = edited_at ? Json(iso(*edited_at)) : Json(nullptr);
  record["last_editor_id"] = last_editor ? Json(*last_editor) : Json(nullptr);

  Json read_ai = Json::array();
  Json unread_ai = Json::array();
  for (const std::string& agent : required) (read_current(agent) ? read_ai : unread_ai).push_back(agent);
  // A message with no required AI ids is never all_ai_read, so that condition alone does not block
  // editing.
  const bool all_ai_read = !required.empty() && unread_ai.empty();
  record["required_ai_ids"] = required;
  record["read_ai_ids"] = read_ai;
  record["unread_ai_ids"] = unread_ai;
  record["all_ai_read"] = all_ai_read;
  record["editable"] = !archived && sender != "controller" && !all_ai_read && !remote;
  // An empty pending_revision never equals the revision, so pending needs a viewer, an active
  // message and a pending row at exactly the current revision.
  const bool pending = options.viewer && !archived && rows.pending_revision == revision;
  record["revision_pending"] = pending;
  record["user_edit_marker"] = std::string(USER_EDIT_MARKER);

  Json spans = Json::array();
  // Spans come only from the newest history entry, and only when that entry's editor is "user";
  // preview omits them.
  if (!preview && !history.empty() && history.back().editor == "user") {
    const Json changes = parse_strict(history.back().changes);
    for (const Json& span : changes) {
      if (compact) {
        Json reduced = Json::object();
        // Compact spans keep five keys; any key missing from a span becomes null.
        for (const char* key : {"start", "end", "kind", "revision", "marker"}) reduced[key] = span.value(key, Json());
        spans.push_back(std::move(reduced));
      } else {
        spans.push_back(span);
      }
    }
  }
  record["user_edit_spans"] = spans;

  std::vector<const HistoryEntry*> all_entries;
  std::vector<const HistoryEntry*> user_entries;
  for (const auto& entry : history) {
    all_entries.push_back(&entry);
    if (entry.editor == "user") user_entries.push_back(&entry);
  }
  // Page 0 makes page_of return every entry for the full-history view; other views get the newest
  // EDIT_HISTORY_PAGE.
  const std::size_t page = full_history ? 0 : EDIT_HISTORY_PAGE;
  const Json edit_history = lists_omitted ? Json::array() : page_of(all_entries, page);
  const Json user_edits = lists_omitted ? Json::array() : page_of(user_entries, page);
  record["edit_history"] = edit_history;
  record["edit_history_count"] = all_entries.size();
  // The counts are always full totals, so when the lists are omitted, has_more is true whenever
  // any entry exists.
  record["edit_history_has_more"] = all_entries.size() > edit_history.size();
  record["user_edits"] = user_edits;
  record["user_edit_count"] = user_entries.size();
  record["user_edits_has_more"] = user_entries.size() > user_edits.size();
  // With no history rows, last_editor falls back to the sender. A sender named "user" on an edited
  // message therefore still reports user edits.
  record["has_user_edits"] = !user_entries.empty() || (history.empty() && last_editor == std::string("user"));
  record["edit_metadata_omitted"] = lists_omitted;
  record["compact"] = compact;
  record["edit_history_fetch"] = compact ? Json("read compact=false for retained detail") : Json(nullptr);
  record["legacy_edit_history_unavailable"] = revision > 0 && history.empty();

  // read_by lists receipts at the current revision only. First-read receipts without revision
  // reads join only while the message is unedited. Entries are sorted by read time, with ties
  // broken by actor.
  std::vector<Receipt> current;
  for (const auto& r : revision_reads) {
    if (r.revision == revision) current.push_back({r.actor, r.read_at, r.last_read_at});
  }
  if (revision == 0) current.insert(current.end(), legacy.begin(), legacy.end());
  std::sort(current.begin(), current.end(), [](const Receipt& a, const Receipt& b) {
    return a.read_at != b.read_at ? a.read_at < b.read_at : a.actor < b.actor;
  });
  Json read_by = Json::array();
  for (const auto& r : current) {
    read_by.push_back({{"actor_id", r.actor}, {"read_at", iso(r.read_at)}, {"last_read_at", iso(r.last_read_at)}});
  }
  record["read_by"] = read_by;

  // The full view also lists every revision read in query order, which is by revision and then by
  // actor.
  if (full_history) {
    Json read_history = Json::array();
    for (const auto& r : revision_reads) {
      read_history.push_back({{"actor_id", r.actor},
                              {"revision", r.revision},
                              {"read_at", iso(r.read_at)},
                              {"last_read_at", iso(r.last_read_at)}});
    }
    record["read_history"] = read_history;
  }

  if (remote) {
    record["remote"] = true;
    // The peer id is the sender with the length of "remote-peer:" cut from its front.
    record["origin_peer_id"] = sender.substr(std::string_view("remote-peer:").size());
    record["grants_authority"] = false;
    // Remote messages are forced non-editable whatever the rules above decided.
    record["editable"] = false;
    record["source_kind"] = "remote_peer";
    if (rows.peer_label) {
      record["origin_peer_label"] = *rows.peer_label;
      record["origin_peer_label_source"] = "local_pairing_at_receive";
    }
  }

  if (options.export_keys) {
    record["archived"] = archived;
    // Archive columns exist only on archive rows, so active records get null instead of a column
    // read.
    record["archived_at"] = archived ? Json(iso(message.real("archived_at"))) : Json(nullptr);
    record["archive_reason"] = archived ? Json(message.text("archive_reason")) : Json(nullptr);
  }
  return record;
}

}  // namespace talvex
