/*
 * Keeps a SQLite library that sorts chat messages into rooms, stores summaries that cite exact
 * message revisions, and moves rooms between devices as JSON bundles. Local chat messages are not
 * stored here: they are read through callbacks_.visible, and message_rooms only maps a message id
 * to a room, with unmapped ids counted in the common room. Copies from other devices live in
 * imported_messages and library_summaries under the foreign origin and a readers list. Public
 * methods take lock_ and check the actor and room through room(), which applies the readers list
 * and the archive flag. Writes run in a SqliteTransaction. Summary listings and exports re-check
 * every cited source through source_state; import_room accepts only what validate_bundle has
 * rebuilt.
 */
#include "collaboration/library_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/text.h"

namespace talvex {

namespace {

// One below the int64 maximum, so visible_message can form id + 1 as before_id without overflow;
// also the upper bound for every cursor argument.
constexpr std::int64_t kMaxMessageId = 9223372036854775806;
// Revisions take the full int64 range because no code adds to them.
constexpr std::int64_t kMaxRevision = 9223372036854775807;
// Counts every row of rooms, including the common room, archived rooms and imported copies.
constexpr std::int64_t kMaxRooms = 500;
// A per-room count, checked before each insert in save_summary and import_room.
constexpr std::int64_t kMaxSummaries = 10000;
// Upper bound for an attachment's size_bytes in portable_attachments.
constexpr std::int64_t kMaxAttachmentSize = 9007199254740991;
// Code points handed to chat_text per window in library_plain_text.
constexpr std::size_t kWindow = 4000;
// How far each window after the first reaches back into the previous one.
constexpr std::size_t kWindowReach = 500;
// room_page asks the chat for at most this many pages of kExportPageSize, so one read scans at
// most 2000 chat messages whatever the limit.
constexpr int kExportPages = 20;
constexpr std::int64_t kExportPageSize = 100;
// summary_listing loads this many summaries per call and one more to learn whether more remain.
constexpr std::size_t kSummaryPass = 1000;

// Every rejected argument uses this code and status 400, with a message naming the field and its
// rule.
LibraryError invalid(const std::string& message) { return LibraryError("invalid_argument", message, 400); }

// A missing room and a room the actor may not read both raise this, so the caller cannot tell them
// apart.
LibraryError unavailable() {
  return LibraryError("ROOM_UNAVAILABLE", "Room is unavailable to this actor.", 404);
}

// Allows tab, LF, CR and every code point from space upward except DEL; the other C0 control
// characters are refused.
bool plain_code_point(char32_t cp) { return (cp >= 32 || cp == '\t' || cp == '\n' || cp == '\r') && cp != 127; }

// Only a JSON integer inside [low, high] passes; floats, strings, null and out-of-range values all
// throw, e.g. label "limit" with 1..200 gives "limit must be 1..200.".
std::int64_t integer_value(const Json& value, const std::string& label, std::int64_t low, std::int64_t high) {
  const auto number = json_is_integer(value) ? json_as_int64(value) : std::nullopt;
  if (!number || *number < low || *number > high) {
    throw invalid(label + " must be " + std::to_string(low) + ".." + std::to_string(high) + ".");
  }
  return *number;
}

// Null stands for an omitted argument and yields `fallback`, which is returned without a range
// check.
std::int64_t integer_or(const Json& value, std::int64_t fallback, const std::string& label, std::int64_t low,
                        std::int64_t high) {
  return value.is_null() ? fallback : integer_value(value, label, low, high);
}

// Null yields `fallback`; any other non-boolean, including 0 and 1, throws `message`.
bool boolean_or(const Json& value, bool fallback, const std::string& message) {
  if (value.is_null()) return fallback;
  if (!value.is_boolean()) throw invalid(message);
  return value.get<bool>();
}

// ASCII letters are lowered before the check, so an upper-case UUID is accepted and returned in
// lower case; a non-string becomes empty and fails.
std::string uuid_value(const Json& value, const std::string& label) {
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!is_uuid_hyphenated(text)) throw invalid(label + " must be a canonical UUID.");
  return text;
}

// Byte cost of one array element in a budget: its canonical size plus one, budgeting a separator
// per element.
std::size_t item_cost(const Json& item) { return canonical_json_size(item) + 1; }

// A NULL readers column means the room is open to every actor; otherwise the stored JSON array is
// parsed on each call and the actor must equal one entry exactly.
bool readers_contain(const std::optional<std::string>& readers, const std::string& actor) {
  if (!readers) return true;
  const Json list = parse_strict(*readers);
  return std::any_of(list.begin(), list.end(), [&](const Json& reader) { return reader == actor; });
}

// A missing or non-integer revision counts as revision 0.
std::int64_t revision_of(const Json& record) {
  auto it = record.find("revision");
  if (it == record.end()) return 0;
  return json_as_int64(*it).value_or(0);
}

}  // namespace

// Checks that `value` is a string of valid UTF-8 with at most `maximum` code points (not bytes),
// only plain code points, and not blank unless allowed; then gives the text to `chat_text` in
// overlapping windows, where the callback may throw to refuse it. Returns the text unchanged. With
// 9000 code points the windows start at 0, 4000 and 8000 and cover [0,4000), [3500,8000) and
// [7500,9000).
std::string library_plain_text(const Json& value, const std::string& label, std::size_t maximum,
                               bool allow_blank, const LibraryTextRule& chat_text) {
  // One message for a wrong type, an overlong text, a blank text and a control character alike.
  const std::string refused = label + " requires plain text up to " + std::to_string(maximum) + " characters.";
  if (!value.is_string()) throw invalid(refused);
  const std::string& text = value.get_ref<const std::string&>();
  // decode_utf8 gives no value for malformed UTF-8, which is reported apart from the other
  // failures.
  const auto cps = decode_utf8(text);
  if (!cps) throw invalid(label + " must be valid Unicode.");
  if (cps->size() > maximum || (!allow_blank && is_blank(text)) ||
      !std::all_of(cps->begin(), cps->end(), plain_code_point)) {
    throw invalid(refused);
  }
  // The window scan is skipped for blank text and when no callback is set; callers pass nullptr to
  // check form only.
  if (is_blank(text) || !chat_text) return text;
  // Each window overlaps the previous one so a credential cut at a boundary is still seen whole.
  for (std::size_t start = 0; start < cps->size(); start += kWindow) {
    // The first window starts at 0; each later one begins kWindowReach code points before its
    // start, e.g. start 4000 reads from 3500.
    const std::size_t from = start >= kWindowReach ? start - kWindowReach : 0;
    const std::size_t to = std::min(cps->size(), start + kWindow);
    // The window is cut by code point and re-encoded, so no UTF-8 sequence is split and the
    // callback sees valid text.
    const std::string window = encode_utf8(std::u32string_view(*cps).substr(from, to - from));
    // Blank windows are not handed to the callback, matching the whole-text skip above.
    if (!is_blank(window)) chat_text(window);
  }
  return text;
}

// One row of rooms in memory; the readers column is not kept here and is read separately where
// needed.
struct LibraryStore::Room {
  std::string id;
  std::string origin;
  std::string source_room_id;
  std::string name;
  std::string description;
  // Default matches create_room's fallback; stored values stay within 200..500.
  std::int64_t summary_interval = 300;
  bool archived = false;
  std::string created_at;
  std::string updated_at;
  // A room is local when its origin is this device; imported copies carry the foreign device's id.
  bool local(const std::string& device) const { return origin == device; }
};

// One citation of a summary: a message of one origin at one exact revision.
struct LibraryStore::Source {
  std::string origin;
  std::int64_t message_id = 0;
  std::int64_t revision = 0;
  // Set from origin == origin_ by every code that builds a Source.
  bool local = true;
  // The three-member form stored in summary bodies and bundles; parse_sources accepts the same
  // shape back.
  Json reference() const {
    return {{"origin_device_id", origin}, {"source_message_id", message_id}, {"revision", revision}};
  }
};

// Result of checking a summary's sources: `available` drops to false at the first source that
// cannot be seen, `all_local` stays true only if no source is foreign, and `changed` lists each
// source whose current revision or room differs from the citation.
struct LibraryStore::SourceState {
  bool available = true;
  bool all_local = true;
  Json changed = Json::array();
};

// Lowers and checks origin_device_id as a UUID, opens the database, creates the schema, pins the
// device identity and ensures the common room, all in one transaction; a clock can be injected,
// otherwise the system clock is used.
LibraryStore::LibraryStore(const std::filesystem::path& database, const std::string& origin_device_id,
                           LibraryCallbacks callbacks, std::shared_ptr<Clock> clock)
    : origin_(uuid_value(Json(origin_device_id), "origin_device_id")),
      callbacks_(std::move(callbacks)),
      clock_(clock ? std::move(clock) : SystemClock::instance()) {
  // Foreign keys are enforced, so message_rooms, summaries and imported messages can only point at
  // existing rooms.
  db_ = SqliteDatabase::open(
      database, {.journal_mode = "DELETE", .synchronous = "FULL", .secure_delete = true, .foreign_keys = true});
  try {
    // Schema, identity check and common room are committed together, so a mismatch commits none of
    // them.
    SqliteTransaction tx(*db_);
    // The unique pair on rooms lets import_room find an earlier copy of a foreign room; the unique
    // triple on imported_messages drives the ON CONFLICT dedupe in import_room; message_rooms
    // holds one row per message id.
    db_->exec(
        "CREATE TABLE IF NOT EXISTS library_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS rooms (id TEXT PRIMARY KEY, origin_device_id TEXT NOT NULL,"
        " source_room_id TEXT NOT NULL, name TEXT NOT NULL, description TEXT NOT NULL,"
        " summary_interval INTEGER NOT NULL, archived INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL, readers TEXT, UNIQUE (origin_device_id, source_room_id));"
        "CREATE TABLE IF NOT EXISTS message_rooms (message_id INTEGER PRIMARY KEY,"
        " room_id TEXT NOT NULL REFERENCES rooms(id));"
        "CREATE TABLE IF NOT EXISTS library_summaries (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " id TEXT UNIQUE NOT NULL, room_id TEXT NOT NULL REFERENCES rooms(id), origin_device_id TEXT NOT NULL,"
        " source_summary_id TEXT NOT NULL, body TEXT NOT NULL, digest TEXT NOT NULL,"
        " UNIQUE (origin_device_id, source_summary_id));"
        "CREATE TABLE IF NOT EXISTS imported_messages (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " room_id TEXT NOT NULL REFERENCES rooms(id), origin_device_id TEXT NOT NULL,"
        " source_message_id INTEGER NOT NULL, revision INTEGER NOT NULL, body TEXT NOT NULL,"
        " digest TEXT NOT NULL, UNIQUE (origin_device_id, source_message_id, revision));"
        "CREATE TABLE IF NOT EXISTS summary_evidence (summary_id TEXT NOT NULL REFERENCES library_summaries(id),"
        " origin_device_id TEXT NOT NULL, source_message_id INTEGER NOT NULL, revision INTEGER NOT NULL,"
        " body TEXT NOT NULL, PRIMARY KEY (summary_id, origin_device_id, source_message_id, revision));"
        "CREATE INDEX IF NOT EXISTS message_rooms_room ON message_rooms(room_id, message_id);"
        "CREATE INDEX IF NOT EXISTS imported_room ON imported_messages(room_id, seq);"
        "CREATE INDEX IF NOT EXISTS summary_room ON library_summaries(room_id, seq);");
    // A library belongs to one device id for life; opening it with another id throws instead of
    // rewriting the stored one.
    auto saved = db_->query_one("SELECT value FROM library_meta WHERE key = 'origin_device_id'");
    if (saved && saved->text("value") != origin_) {
      throw LibraryError("LIBRARY_DEVICE_MISMATCH",
                         "Use this library's saved device identity; do not silently replace it.", 409);
    }
    // First open only: the given id becomes the saved identity.
    if (!saved) db_->run("INSERT INTO library_meta (key, value) VALUES ('origin_device_id', ?)", {origin_});
    const std::string at = now();
    // The common room has the fixed id 'common', belongs to this device and has NULL readers, so
    // every actor can read it; INSERT OR IGNORE leaves an existing row, including any later edits,
    // untouched.
    db_->run(
        "INSERT OR IGNORE INTO rooms (id, origin_device_id, source_room_id, name, description, summary_interval,"
        " archived, created_at, updated_at, readers) VALUES ('common', ?, 'common', ?, ?, 300, 0, ?, ?, NULL)",
        {origin_, std::string("전체 공통"), std::string("기존 대화와 공통 업무"), at, at});
    tx.commit();
  } catch (...) {
    db_->close();
    db_.reset();
    throw;
  }
}

// Destructors must not throw, so close() failures end here.
LibraryStore::~LibraryStore() {
  try {
    close();
  } catch (...) {
    // Closing a connection reports nothing worth raising from a destructor.
  }
}

// Repeat calls are harmless; after the first, every method that reaches db() throws
// LIBRARY_CLOSED.
void LibraryStore::close() {
  std::lock_guard guard(lock_);
  if (db_) {
    db_->close();
    db_.reset();
  }
}

// All database access goes through here, so use after close() gives error 503 instead of
// dereferencing an empty pointer.
SqliteDatabase& LibraryStore::db() {
  if (!db_) throw LibraryError("LIBRARY_CLOSED", "The library is closed.", 503);
  return *db_;
}

// Timestamps carry an explicit offset: a clock text ending in "hh:mm:ss.mmmZ" becomes
// "hh:mm:ss.mmm+00:00".
std::string LibraryStore::now() const {
  std::string text = iso_utc_millis_z(clock_->now());
  // Relies on iso_utc_millis_z ending its text with the single character Z.
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

// Two checks: plain non-blank text of at most 128 code points that chat_text also scans, then a
// byte-wise charset of ASCII letters, digits and _ . : @ -; bytes above 127 fail isalnum in the
// default C locale.
std::string LibraryStore::check_actor(const std::string& actor) const {
  library_plain_text(Json(actor), "actor", 128, false, callbacks_.chat_text);
  const bool allowed = std::all_of(actor.begin(), actor.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == ':' || c == '@' || c == '-';
  });
  if (!allowed) throw invalid("Actor identifier is invalid.");
  return actor;
}

// Resolves a room for `actor`: checks the actor and the id, loads the row, applies the readers
// list and, when `writable`, refuses archived rooms.
LibraryStore::Room LibraryStore::room(const std::string& actor, const Json& room_id, bool writable) {
  check_actor(actor);
  // Only the common room's id skips the UUID form; a non-string id throws here, before
  // get<std::string> below.
  if (room_id != kCommonRoom) uuid_value(room_id, "room_id");
  // Only the exact stored (lower-case) form finds a room.
  auto row = db().query_one(
      "SELECT id, origin_device_id, source_room_id, name, description, summary_interval, archived,"
      " created_at, updated_at, readers FROM rooms WHERE id = ?",
      {room_id.get<std::string>()});
  // A missing row and a reader list without the actor end in the same 404.
  if (!row || !readers_contain(row->text_or_null("readers"), actor)) throw unavailable();
  Room out{row->text("id"),
           row->text("origin_device_id"),
           row->text("source_room_id"),
           row->text("name"),
           row->text("description"),
           row->integer("summary_interval"),
           row->integer("archived") != 0,
           row->text("created_at"),
           row->text("updated_at")};
  // Archived rooms stay readable; only callers asking for write access are refused, with 409.
  if (writable && out.archived) {
    throw LibraryError("ROOM_ARCHIVED", "Restore the room before changing its contents.", 409);
  }
  return out;
}

// Used for new chat content: on top of room()'s checks, rooms copied from another device are
// refused.
LibraryStore::Room LibraryStore::local_writable_room(const std::string& actor, const Json& room_id) {
  Room target = room(actor, room_id, true);
  if (!target.local(origin_)) {
    throw LibraryError("IMPORTED_ROOM_READ_ONLY",
                       "Imported rooms contain reference copies; create a local room for new work.", 409);
  }
  return target;
}

// The public view of a room; the readers list is left out and is only returned by room_audience.
Json LibraryStore::room_record(const Room& room) const {
  Json out = Json::object();
  out["id"] = room.id;
  out["origin_device_id"] = room.origin;
  out["source_room_id"] = room.source_room_id;
  out["name"] = room.name;
  out["description"] = room.description;
  out["summary_interval"] = room.summary_interval;
  out["archived"] = room.archived;
  out["created_at"] = room.created_at;
  out["updated_at"] = room.updated_at;
  return out;
}

// Validates name (1..80), description (0..1000, empty when null) and interval before the
// transaction; the room limit is checked inside it so the count and the insert see the same table.
Json LibraryStore::create_room(const std::string& actor, const Json& name, const Json& description,
                               const Json& summary_interval) {
  std::lock_guard guard(lock_);
  check_actor(actor);
  Room created;
  created.name = library_plain_text(name, "name", 80, false, callbacks_.chat_text);
  created.description = description.is_null()
                            ? std::string()
                            : library_plain_text(description, "description", 1000, true, callbacks_.chat_text);
  // Null gives 300; any other value must be an integer in 200..500.
  created.summary_interval = integer_or(summary_interval, 300, "summary_interval", 200, 500);
  SqliteTransaction tx(db());
  if (db().query_one("SELECT COUNT(*) AS n FROM rooms")->integer("n") >= kMaxRooms) {
    throw LibraryError("LIBRARY_ROOM_LIMIT", "Room limit reached; no existing room was deleted.", 409);
  }
  // For a local room the source id equals the id, and export_room sends source_room_id as the
  // bundle's room id.
  created.id = new_uuid_hyphenated();
  created.origin = origin_;
  created.source_room_id = created.id;
  created.created_at = created.updated_at = now();
  // New rooms get NULL readers, so every actor can read them.
  db().run(
      "INSERT INTO rooms (id, origin_device_id, source_room_id, name, description, summary_interval, archived,"
      " created_at, updated_at, readers) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, NULL)",
      {created.id, created.origin, created.source_room_id, created.name, created.description,
       created.summary_interval, created.created_at, created.updated_at});
  tx.commit();
  return room_record(created);
}

// Lists the rooms the actor can read, the common room first, skipping archived ones unless
// include_archived is true.
Json LibraryStore::list_rooms(const std::string& actor, const Json& include_archived) {
  std::lock_guard guard(lock_);
  check_actor(actor);
  const bool archived = boolean_or(include_archived, false, "include_archived must be boolean.");
  Json rooms = Json::array();
  for (const auto& row : db().query(
           "SELECT id, readers, archived FROM rooms ORDER BY id = 'common' DESC, created_at, id")) {
    if (!readers_contain(row.text_or_null("readers"), actor)) continue;
    if (!archived && row.integer("archived") != 0) continue;
    // room() loads each full row again and repeats the readers check; with writable false,
    // archived rooms pass when they are requested.
    rooms.push_back(room_record(room(actor, Json(row.text("id")), false)));
  }
  Json out = Json::object();
  out["rooms"] = std::move(rooms);
  out["origin_device_id"] = origin_;
  return out;
}

// Null arguments keep the stored value. It uses room() with write access, so archived rooms are
// refused while imported copies are not.
Json LibraryStore::update_room(const std::string& actor, const Json& room_id, const Json& name,
                               const Json& description, const Json& summary_interval) {
  std::lock_guard guard(lock_);
  Room target = room(actor, room_id, true);
  if (!name.is_null()) target.name = library_plain_text(name, "name", 80, false, callbacks_.chat_text);
  if (!description.is_null()) {
    target.description = library_plain_text(description, "description", 1000, true, callbacks_.chat_text);
  }
  if (!summary_interval.is_null()) {
    target.summary_interval = integer_value(summary_interval, "summary_interval", 200, 500);
  }
  // updated_at moves even when every argument was null.
  target.updated_at = now();
  SqliteTransaction tx(db());
  db().run("UPDATE rooms SET name = ?, description = ?, summary_interval = ?, updated_at = ? WHERE id = ?",
           {target.name, target.description, target.summary_interval, target.updated_at, target.id});
  tx.commit();
  return room_record(target);
}

Json LibraryStore::archive_room(const std::string& actor, const Json& room_id) {
  return set_archived(actor, room_id, true);
}

Json LibraryStore::restore_room(const std::string& actor, const Json& room_id) {
  return set_archived(actor, room_id, false);
}

// Shared by archive_room and restore_room; write access is not requested, so an archived room can
// be restored. Archiving the common room is refused, and restoring it just rewrites the flag.
Json LibraryStore::set_archived(const std::string& actor, const Json& room_id, bool archived) {
  std::lock_guard guard(lock_);
  Room target = room(actor, room_id, false);
  if (archived && target.id == kCommonRoom) {
    throw LibraryError("COMMON_ROOM_REQUIRED", "The common room cannot be archived.", 409);
  }
  target.archived = archived;
  target.updated_at = now();
  SqliteTransaction tx(db());
  // The flag is stored as 0 or 1.
  db().run("UPDATE rooms SET archived = ?, updated_at = ? WHERE id = ?",
           {static_cast<std::int64_t>(archived), target.updated_at, target.id});
  tx.commit();
  return room_record(target);
}

// Asks the chat for one id through a window around it, e.g. id 42 gives since_id 41, before_id 43
// and limit 1, and returns the record only if its id matches; a message hidden from the actor
// gives no value.
std::optional<Json> LibraryStore::visible_message(const std::string& actor, const Json& message_id) {
  const std::int64_t id = integer_value(message_id, "message_id", 1, kMaxMessageId);
  Json options = Json::object();
  options["since_id"] = id - 1;
  options["before_id"] = id + 1;
  options["limit"] = 1;
  options["compact"] = true;
  const Json page = callbacks_.visible(actor, options);
  // A page without "messages" counts as empty, so the message is treated as unavailable.
  for (const Json& message : page.value("messages", Json::array())) {
    if (json_as_int64(message.value("id", Json(nullptr))) == id) return message;
  }
  return std::nullopt;
}

// A message with no mapping row belongs to the common room.
std::string LibraryStore::mapped_room(std::int64_t message_id) {
  auto row = db().query_one("SELECT room_id FROM message_rooms WHERE message_id = ?", {message_id});
  return row ? row->text("room_id") : std::string(kCommonRoom);
}

// Moves one visible message into a local writable room; the chat message itself is not touched,
// hence recipient_unchanged.
Json LibraryStore::assign_message(const std::string& actor, const Json& room_id, const Json& message_id,
                                  const Json& local_operator) {
  std::lock_guard guard(lock_);
  check_actor(actor);
  // Whether the caller is a local operator comes from the broker and must be a real boolean; no
  // default is assumed.
  if (!local_operator.is_boolean()) throw invalid("local_operator is a broker supplied boolean.");
  const Room target = local_writable_room(actor, room_id);
  const auto message = visible_message(actor, message_id);
  if (!message) {
    throw LibraryError("CHAT_MESSAGE_UNAVAILABLE", "Message is unavailable to this actor.", 404);
  }
  // A non-operator may only move messages they sent; a record without sender_id compares as null
  // and is refused.
  if (!local_operator.get<bool>() && message->value("sender_id", Json(nullptr)) != actor) {
    throw LibraryError("ROOM_ASSIGN_FORBIDDEN",
                       "Only the sender or a local operator may reclassify a visible message.", 403);
  }
  // visible_message already accepted message_id as an integer in 1..kMaxMessageId, so the value is
  // present.
  const std::int64_t id = *json_as_int64(message_id);
  SqliteTransaction tx(db());
  // The old room is read inside the transaction, right before the row is replaced.
  const std::string previous = mapped_room(id);
  // message_id is the key, so a message keeps one mapping; moving it to the common room stores a
  // row naming it rather than deleting the old row.
  db().run("INSERT OR REPLACE INTO message_rooms (message_id, room_id) VALUES (?, ?)", {id, target.id});
  tx.commit();
  Json out = Json::object();
  out["message_id"] = id;
  out["room_id"] = target.id;
  out["previous_room_id"] = previous;
  out["recipient_unchanged"] = true;
  return out;
}

// Returns the room record only when the actor may post new content there: readable, local and not
// archived; otherwise the matching error is thrown.
Json LibraryStore::validate_room_for_send(const std::string& actor, const Json& room_id) {
  std::lock_guard guard(lock_);
  return room_record(local_writable_room(actor, room_id));
}

// The public read: imported copies included and the room read budget applied.
Json LibraryStore::read_room(const std::string& actor, const Json& room_id, const Json& since_id,
                             const Json& limit, const Json& imported_after, const Json& compact) {
  std::lock_guard guard(lock_);
  return room_page(actor, room_id, since_id, limit, imported_after, compact, kRoomReadBudget, true);
}

// Walks the chat from since_id in pages of 100, keeping the messages mapped to this room until
// `limit`, the byte `budget` or 20 pages is reached, then adds stored imported copies after
// `imported_after`; both sections share one byte count, `used`.
Json LibraryStore::room_page(const std::string& actor, const Json& room_id, const Json& since_value,
                             const Json& limit_value, const Json& imported_value, const Json& compact_value,
                             std::size_t budget, bool with_imported) {
  check_actor(actor);
  const std::int64_t since_id = integer_or(since_value, 0, "since_id", 0, kMaxMessageId);
  // limit defaults to 100 and applies to each section separately.
  const std::int64_t limit = integer_or(limit_value, 100, "limit", 1, 200);
  const std::int64_t imported_after = integer_or(imported_value, 0, "imported_after", 0, kMaxMessageId);
  const bool compact = boolean_or(compact_value, false, "compact must be boolean.");
  const Room target = room(actor, room_id, false);
  const Json record = room_record(target);
  // 4096 bytes are reserved for the response's other members on top of the room record.
  std::size_t used = canonical_json_size(record) + 4096;

  Json messages = Json::array();
  std::int64_t cursor = since_id;
  bool has_more = false;
  // Only a local room has chat messages; for an imported copy `messages` stays empty and
  // next_since_id echoes since_id.
  if (target.local(origin_)) {
    bool done = false;
    for (int page_number = 0; page_number < kExportPages && !done; ++page_number) {
      // The cursor sent for this page, kept to detect a chat that stops advancing.
      const std::int64_t requested = cursor;
      Json options = Json::object();
      options["since_id"] = cursor;
      options["limit"] = kExportPageSize;
      options["compact"] = compact;
      Json page = callbacks_.visible(actor, options);
      // at() throws when the chat's page has no messages member.
      Json& listed = page.at("messages");
      // One mapping query per export page rather than one per message.
      std::map<std::int64_t, std::string> rooms;
      // The mapping query spans the first and last listed ids, which covers each listed id when
      // the chat lists them in ascending order.
      if (!listed.empty()) {
        const auto first = json_as_int64(listed.front().at("id")).value_or(0);
        const auto last = json_as_int64(listed.back().at("id")).value_or(0);
        for (const auto& row : db().query(
                 "SELECT message_id, room_id FROM message_rooms WHERE message_id BETWEEN ? AND ?", {first, last})) {
          rooms[row.integer("message_id")] = row.text("room_id");
        }
      }
      for (std::size_t i = 0; i < listed.size(); ++i) {
        Json& message = listed[i];
        const std::int64_t id = json_as_int64(message.at("id")).value_or(0);
        auto mapped = rooms.find(id);
        // Unmapped messages are counted in the common room.
        const std::string& owner = mapped == rooms.end() ? std::string(kCommonRoom) : mapped->second;
        // Messages of other rooms are dropped, but the cursor below still moves past them, so they
        // are not scanned again.
        if (owner == target.id) {
          // Adding to a full ordered object would copy every value already in it: a record with
          // room for the two added members (the chat reserves it) takes them in place, another
          // one has its members moved into an object sized for them.
          Json item;
          if (message.get_ref<Json::object_t&>().capacity() >= message.size() + 2) {
            item = std::move(message);
          } else {
            item = Json::object();
            auto& members = item.get_ref<Json::object_t&>();
            members.reserve(message.size() + 2);
            for (auto& [key, value] : message.get_ref<Json::object_t&>()) members.emplace_back(key, std::move(value));
          }
          message = nullptr;
          // These are the two members the capacity check above makes room for.
          item["origin_device_id"] = origin_;
          item["source_message_id"] = id;
          // The cost includes the two added members.
          const std::size_t cost = item_cost(item);
          if (used + cost > budget) {
            // A first message that alone exceeds the budget would leave the cursor where it was
            // and every later read would stall, so this is an error, not an empty page.
            if (messages.empty()) {
              throw LibraryError("LIBRARY_READ_TOO_LARGE",
                                 "Use compact=true to read the full current text without edit history bodies.",
                                 413);
            }
            // The cursor is not moved to this message, so the next read starts with it.
            has_more = true;
            done = true;
            break;
          }
          used += cost;
          messages.push_back(std::move(item));
        }
        // Every listed id advances the cursor, whichever room owns it.
        cursor = id;
        // When the limit is reached, has_more tells whether more chat messages remain, not whether
        // any of them belong to this room.
        if (static_cast<std::int64_t>(messages.size()) == limit) {
          has_more = i + 1 < listed.size() || page.value("has_more", false);
          done = true;
          break;
        }
      }
      if (done) break;
      // The chat's own cursor may skip past ids it did not list; a missing one counts as 0.
      const std::int64_t next = json_as_int64(page.value("next_since_id", Json(0))).value_or(0);
      // max keeps the cursor from going back if the chat reports an older position.
      cursor = std::max(cursor, next);
      has_more = page.value("has_more", false);
      // Stops when the chat has nothing more, or when an empty page did not move past the
      // requested cursor and would repeat forever; after 20 pages has_more stays true.
      if (!has_more || (listed.empty() && next <= requested)) break;
    }
  }

  Json imported = Json::array();
  bool imported_has_more = false;
  std::int64_t next_imported = imported_after;
  // summary_status passes false to count chat messages only.
  if (with_imported) {
    // One row beyond the limit shows whether more remain: with limit 100, 101 rows set has_more
    // and only the first 100 are used.
    const auto rows = db().query(
        "SELECT seq, body FROM imported_messages WHERE room_id = ? AND seq > ? ORDER BY seq LIMIT ?",
        {target.id, imported_after, limit + 1});
    imported_has_more = static_cast<std::int64_t>(rows.size()) > limit;
    for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < limit; ++i) {
      // The stored body is the normalized message from validated_message; the markers below are
      // added on each read, not stored.
      Json item = parse_strict(rows[i].text("body"));
      item["import_sequence"] = rows[i].integer("seq");
      item["imported"] = true;
      item["untrusted"] = true;
      const std::string sender = item.value("sender_id", std::string());
      // "remote-peer:" is 12 characters, so "remote-peer:abc" gives origin_peer_id "abc".
      if (sender.rfind("remote-peer:", 0) == 0) {
        item["remote"] = true;
        item["origin_peer_id"] = sender.substr(12);
        item["source_kind"] = "remote_peer";
        item["grants_authority"] = false;
        item["foreign_identity_authenticated"] = false;
        // A label is marked as part of the imported snapshot, not confirmed on this device.
        if (item.contains("origin_peer_label")) item["origin_peer_label_scope"] = "imported_snapshot";
      }
      const std::size_t cost = item_cost(item);
      // Imported items draw on the budget already used by the chat messages.
      if (used + cost > budget) {
        // Only an oversized item with nothing else returned throws; otherwise the page ends early
        // and the cursor stays before that item.
        if (messages.empty() && imported.empty()) {
          throw LibraryError("LIBRARY_READ_TOO_LARGE",
                             "A complete imported message exceeds the bounded read budget.", 413);
        }
        imported_has_more = true;
        break;
      }
      used += cost;
      // The imported cursor moves only over items actually returned.
      next_imported = rows[i].integer("seq");
      imported.push_back(std::move(item));
    }
  }

  Json out = Json::object();
  // Room for every key up front: growing an ordered object copies the values already in it.
  out.get_ref<Json::object_t&>().reserve(16);
  out["room"] = record;
  out["messages"] = std::move(messages);
  out["next_since_id"] = cursor;
  out["has_more"] = has_more;
  out["imported_messages"] = std::move(imported);
  out["next_imported_after"] = next_imported;
  out["imported_has_more"] = imported_has_more;
  out["read_receipt_mode"] = "no_receipt";
  out["compact"] = compact;
  // The budget used is reported to the caller.
  out["message_byte_budget"] = budget;
  out["scope"] = "caller_visible_active_and_archive";
  out["history_continuity"] = "not_guaranteed";
  return out;
}

// Accepts 1..500 references, each either {id, revision} for this device's messages or the full
// three-member form, with no other members. Returns them sorted by origin and message id; two
// references to one message are refused even with different revisions.
std::vector<LibraryStore::Source> LibraryStore::parse_sources(const Json& sources) const {
  if (!sources.is_array() || sources.empty() || sources.size() > 500) {
    throw invalid("Summaries require 1..500 exact source references.");
  }
  std::vector<Source> out;
  for (const Json& entry : sources) {
    if (!entry.is_object()) throw invalid("Source references must be objects.");
    Source source;
    // Short form, e.g. {"id": 5, "revision": 2}, means this device's message 5 at revision 2.
    if (entry.size() == 2 && entry.contains("id") && entry.contains("revision")) {
      source.origin = origin_;
      source.message_id = integer_value(entry["id"], "id", 1, kMaxMessageId);
    } else if (entry.size() == 3 && entry.contains("origin_device_id") && entry.contains("source_message_id") &&
               entry.contains("revision")) {
      // The full form may name this device's own id, and then the source counts as local.
      source.origin = uuid_value(entry["origin_device_id"], "source origin");
      source.message_id = integer_value(entry["source_message_id"], "source_message_id", 1, kMaxMessageId);
    } else {
      throw invalid("Source references require origin_device_id, source_message_id and revision.");
    }
    // Revision 0 is allowed, matching revision_of's default for records without one.
    source.revision = integer_value(entry["revision"], "revision", 0, kMaxRevision);
    source.local = source.origin == origin_;
    out.push_back(std::move(source));
  }
  // Sorting puts duplicates next to each other for the check below, and lines up consecutive local
  // ids for the runs in source_state.
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) {
    return std::tie(a.origin, a.message_id) < std::tie(b.origin, b.message_id);
  });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].origin == out[i - 1].origin && out[i].message_id == out[i - 1].message_id) {
      throw invalid("Each source message may appear once in a summary.");
    }
  }
  return out;
}

namespace {

// Ids bound per IN list in imported_rows and the largest chat page asked for in visible_run.
constexpr std::size_t kLookupChunk = 500;

// Rows of imported_messages for these message ids of one origin, `columns` first, one query per
// chunk of ids instead of one per id.
std::vector<SqliteRow> imported_rows(SqliteDatabase& db, const std::string& columns, const std::string& origin,
                                     const std::vector<std::int64_t>& ids) {
  std::vector<SqliteRow> out;
  // 1200 ids take three queries of 500, 500 and 200 ids; every stored revision of a listed id is
  // returned, in any room.
  for (std::size_t start = 0; start < ids.size(); start += kLookupChunk) {
    const std::size_t count = std::min(kLookupChunk, ids.size() - start);
    std::string sql = "SELECT " + columns +
                      ", source_message_id, revision FROM imported_messages WHERE origin_device_id = ?"
                      " AND source_message_id IN (?";
    // The first id binds the "?" already in the text; each further id appends ",?".
    std::vector<SqlValue> params{origin, ids[start]};
    for (std::size_t i = 1; i < count; ++i) {
      sql += ",?";
      params.emplace_back(ids[start + i]);
    }
    sql += ")";
    for (auto& row : db.query(sql, params)) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Looks up the consecutive ids first..last as the chat shows them to `actor`: every id is entered
// in `found` as unavailable, visible records replace those entries, and room mappings for the
// range go into `rooms`.
void LibraryStore::visible_run(const std::string& actor, std::int64_t first, std::int64_t last,
                               std::map<std::int64_t, std::optional<Json>>& found,
                               std::map<std::int64_t, std::string>& rooms) {
  // Pre-filling marks each id as looked up, so source_state does not ask for it again and a hidden
  // id reads as unavailable.
  for (std::int64_t id = first; id <= last; ++id) found[id] = std::nullopt;
  // The chat is asked for exactly this id range, so it reports (and marks fetched) only the
  // messages a lookup of each id would.
  std::int64_t since = first - 1;
  while (since < last) {
    Json options = Json::object();
    options["since_id"] = since;
    options["before_id"] = last + 1;
    // The page size is the count of ids still outstanding, capped at 500: for ids 10..1209 the
    // first request has since_id 9 and limit 500.
    options["limit"] = std::min<std::int64_t>(last - since, kLookupChunk);
    options["compact"] = true;
    Json page = callbacks_.visible(actor, options);
    // The records are moved out of the page, not copied: a run can hold hundreds of them.
    const auto listed = page.find("messages");
    if (listed != page.end() && listed->is_array()) {
      for (Json& message : *listed) {
        const auto id = json_as_int64(message.value("id", Json(nullptr)));
        // Records outside the run are ignored.
        if (id && *id >= first && *id <= last) found[*id] = std::move(message);
      }
    }
    // Stops when the chat reports nothing more or its cursor does not advance.
    const std::int64_t next = json_as_int64(page.value("next_since_id", Json(since))).value_or(since);
    if (!page.value("has_more", false) || next <= since) break;
    since = next;
  }
  // Ids without a mapping row stay absent from `rooms` and are read as common-room messages.
  for (const auto& row :
       db().query("SELECT message_id, room_id FROM message_rooms WHERE message_id BETWEEN ? AND ?", {first, last})) {
    rooms[row.integer("message_id")] = row.text("room_id");
  }
}

// Checks each sorted source of a summary kept in `room_id`: a local source against the chat and
// message_rooms, a foreign one against the stored imported copies and the visibility of the room
// holding them. `known` holds id-to-revision pairs from export_room's page of this room.
LibraryStore::SourceState LibraryStore::source_state(const std::string& actor, const std::string& room_id,
                                                     const std::vector<Source>& sources, const PageRecords* known) {
  SourceState state;
  // Foreign sources are read for the whole summary at once; local ones a run of consecutive ids
  // at a time, when the walk reaches the run, so a missing source still ends the walk before later
  // runs are asked for.
  std::map<std::pair<std::string, std::int64_t>, std::vector<std::pair<std::int64_t, std::string>>> foreign;
  // Foreign ids are grouped by origin, one imported_rows call per origin.
  std::map<std::string, std::vector<std::int64_t>> foreign_ids;
  for (const Source& source : sources) {
    if (!source.local) foreign_ids[source.origin].push_back(source.message_id);
  }
  for (const auto& [origin, ids] : foreign_ids) {
    for (const auto& row : imported_rows(db(), "room_id", origin, ids)) {
      // For each foreign message, every stored revision with the room that holds it.
      foreign[{origin, row.integer("source_message_id")}].emplace_back(row.integer("revision"), row.text("room_id"));
    }
  }
  // Each room's visibility is checked once per call.
  std::map<std::string, bool> room_visible;
  std::map<std::int64_t, std::optional<Json>> local;
  std::map<std::int64_t, std::string> mapped_rooms;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    const Source& source = sources[index];
    std::int64_t current_revision = 0;
    std::string current_room;
    const auto on_page = known && source.local ? known->find(source.message_id) : PageRecords::const_iterator();
    // A message on the known page belongs to this room, so its room is taken as `room_id`.
    if (known && source.local && on_page != known->end()) {
      // Read moments ago from this room's page for the same actor, under the same lock.
      current_revision = on_page->second;
      current_room = room_id;
    } else if (source.local) {
      // The first local id not yet looked up starts a run.
      if (!local.contains(source.message_id)) {
        std::size_t end = index;
        // The run grows while the next source is local, its id is one higher and it is not on the
        // known page: local ids 7, 8, 9 and 12 give runs 7..9 and 12..12.
        while (end + 1 < sources.size() && sources[end + 1].local &&
               sources[end + 1].message_id == sources[end].message_id + 1 &&
               !(known && known->contains(sources[end + 1].message_id))) {
          ++end;
        }
        visible_run(actor, source.message_id, sources[end].message_id, local, mapped_rooms);
      }
      const std::optional<Json>& message = local[source.message_id];
      // One unavailable source makes the whole summary unavailable, and later runs are not asked
      // for.
      if (!message) {
        state.available = false;
        return state;
      }
      // The current revision of a local message is whatever the chat reports now, 0 if it reports
      // none.
      current_revision = revision_of(*message);
      auto mapped = mapped_rooms.find(source.message_id);
      current_room = mapped == mapped_rooms.end() ? std::string(kCommonRoom) : mapped->second;
    } else {
      // Any foreign source turns the status into a snapshot.
      state.all_local = false;
      const auto& stored = foreign[{source.origin, source.message_id}];
      auto exact = std::find_if(stored.begin(), stored.end(),
                                [&](const auto& entry) { return entry.first == source.revision; });
      // The exact cited revision must be stored here; a newer one alone does not count.
      if (exact == stored.end()) {
        state.available = false;
        return state;
      }
      current_room = exact->second;
      auto visible = room_visible.find(current_room);
      if (visible == room_visible.end()) {
        bool seen = true;
        try {
          // Only ROOM_UNAVAILABLE means the room is hidden; any other error ends the whole call.
          room(actor, Json(current_room), false);
        } catch (const LibraryError& error) {
          if (error.code() != "ROOM_UNAVAILABLE") throw;
          seen = false;
        }
        visible = room_visible.emplace(current_room, seen).first;
      }
      if (!visible->second) {
        state.available = false;
        return state;
      }
      // The current revision is the highest stored in the cited revision's room: with (3, A), (5,
      // A) and (4, B) stored and 3 cited in A, it is 5, so the source is reported as changed.
      for (const auto& [revision, owner] : stored) {
        if (owner == current_room) current_revision = std::max(current_revision, revision);
      }
    }
    // A source is changed when its revision moved or it sits in another room than the summary.
    if (current_revision != source.revision || current_room != room_id) {
      Json changed = source.reference();
      changed["current_revision"] = current_revision;
      changed["room_changed"] = current_room != room_id;
      state.changed.push_back(std::move(changed));
    }
  }
  return state;
}

// Null gives an empty list; otherwise at most 50 items, each non-blank plain text of at most 1000
// code points, returned unchanged.
Json LibraryStore::item_list(const Json& value, const std::string& label) const {
  if (value.is_null()) return Json::array();
  const std::string refused = label + " accepts up to 50 short text items.";
  if (!value.is_array() || value.size() > 50) throw invalid(refused);
  for (const Json& item : value) library_plain_text(item, label, 1000, false, callbacks_.chat_text);
  return value;
}

namespace {

// The portable form of an attachment list: base names, lower-case digests and sizes only.
Json portable_attachments(const Json& list) {
  Json attachments = Json::array();
  for (const Json& attachment : list) {
    std::string name;
    // An explicit name wins, and a non-string name becomes empty and fails below; without a name
    // the base name of "path" is used.
    if (attachment.contains("name")) {
      name = attachment["name"].is_string() ? attachment["name"].get<std::string>() : std::string();
    } else {
      const std::string path = attachment.value("path", std::string());
      const auto cut = path.find_last_of("/\\");
      // "dir/sub/file.txt" gives "file.txt" and "a\\b.png" gives "b.png".
      name = cut == std::string::npos ? path : path.substr(cut + 1);
    }
    // Names are checked for form only, with no chat_text scan: non-blank, at most 255 code points.
    library_plain_text(Json(name), "attachment name", 255, false, nullptr);
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
      throw invalid("Portable attachments contain basenames only.");
    }
    std::string digest = attachment.value("sha256", std::string());
    std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::tolower(c); });
    // The digest is lowered first and must be 64 hex characters.
    if (digest.size() != 64 || !hex_decode(digest)) throw invalid("Attachment hash is invalid.");
    Json portable = Json::object();
    portable["name"] = name;
    portable["sha256"] = digest;
    // A missing size_bytes reads as null and throws.
    portable["size_bytes"] =
        integer_value(attachment.value("size_bytes", Json(nullptr)), "size_bytes", 0, kMaxAttachmentSize);
    attachments.push_back(std::move(portable));
  }
  return attachments;
}

}  // namespace

// Builds the portable message form from either a chat record (id, to) or a portable one
// (source_message_id, recipient); a missing origin means this device and a missing revision means
// 0, while sender_id, text and created_at must be present.
Json LibraryStore::portable_message(const Json& record) const {
  Json out = Json::object();
  // Room for every member up front: growing an ordered object moves the values already in it.
  out.get_ref<Json::object_t&>().reserve(10);
  out["origin_device_id"] = record.value("origin_device_id", origin_);
  out["source_message_id"] = record.contains("source_message_id") ? record["source_message_id"] : record.at("id");
  out["revision"] = record.value("revision", Json(0));
  out["sender_id"] = record.at("sender_id");
  out["recipient"] = record.contains("recipient") ? record["recipient"] : record.at("to");
  out["text"] = record.at("text");
  out["created_at"] = record.at("created_at");
  static const Json kNoAttachments = Json::array();
  // A record without attachments gets an empty list.
  out["attachments"] = portable_attachments(record.contains("attachments") ? record["attachments"] : kNoAttachments);
  const std::string sender = out["sender_id"].is_string() ? out["sender_id"].get<std::string>() : std::string();
  // A display label is carried only for remote-peer senders, with its source defaulting to
  // local_pairing_at_receive.
  if (sender.rfind("remote-peer:", 0) == 0 && record.contains("origin_peer_label")) {
    out["origin_peer_label"] = record["origin_peer_label"];
    out["origin_peer_label_source"] = record.value("origin_peer_label_source", std::string("local_pairing_at_receive"));
  }
  return out;
}

// The stored body plus id, sequence and a status: "changed" if any source changed, else "current"
// when all sources are local, else "snapshot".
Json LibraryStore::summary_record(const SqliteRow& row, const SourceState& state, bool with_changes) const {
  Json out = parse_strict(row.text("body"));
  out["id"] = row.text("id");
  out["sequence"] = row.integer("seq");
  out["source_status"] = !state.changed.empty() ? "changed" : state.all_local ? "current" : "snapshot";
  // save_summary passes false: it only gets here when nothing changed.
  if (with_changes) out["changed_sources"] = state.changed;
  out["semantic_accuracy_verified"] = false;
  out["source_verification_scope"] = state.all_local ? "local_chat_current_revision" : "imported_snapshot_only";
  out["remote_freshness_verified"] = false;
  return out;
}

// Validates every argument before the transaction, checks the sources inside it, then stores the
// summary and a frozen evidence copy for each source; any throw before commit stores nothing.
Json LibraryStore::save_summary(const std::string& actor, const Json& room_id, const Json& text,
                                const Json& sources, const Json& decisions, const Json& open_tasks,
                                const Json& checked_by) {
  std::lock_guard guard(lock_);
  check_actor(actor);
  const std::string body_text = library_plain_text(text, "summary", 10000, false, callbacks_.chat_text);
  const std::vector<Source> references = parse_sources(sources);
  const Json decision_items = item_list(decisions, "decisions");
  const Json task_items = item_list(open_tasks, "open_tasks");
  // checked_by may only name the author, and is stored as the actor with the save time.
  if (!checked_by.is_null() && checked_by != actor) {
    throw invalid("A check can only be attributed to the authenticated author.");
  }

  SqliteTransaction tx(db());
  // Write access refuses archived rooms; imported copies are not refused here.
  const Room target = room(actor, room_id, true);
  // No known page here: every local source is asked of the chat.
  const SourceState state = source_state(actor, target.id, references);
  if (!state.available) {
    throw LibraryError("SUMMARY_SOURCE_UNAVAILABLE", "Every source must be visible to the summary author.", 404);
  }
  if (!state.changed.empty()) {
    throw LibraryError("SUMMARY_SOURCE_CHANGED",
                       "Source revisions or room membership changed; read them again before saving.", 409);
  }
  if (db().query_one("SELECT COUNT(*) AS n FROM library_summaries WHERE room_id = ?", {target.id})->integer("n") >=
      kMaxSummaries) {
    throw LibraryError("SUMMARY_LIMIT", "Summary limit reached. No previous summary was removed.", 409);
  }

  const std::string id = new_uuid_hyphenated();
  const std::string at = now();
  Json cited = Json::array();
  for (const Source& source : references) cited.push_back(source.reference());
  Json summary = Json::object();
  summary["origin_device_id"] = origin_;
  summary["source_summary_id"] = id;
  summary["text"] = body_text;
  summary["sources"] = std::move(cited);
  summary["decisions"] = decision_items;
  summary["open_tasks"] = task_items;
  summary["author"] = actor;
  summary["created_at"] = at;
  summary["checked_by"] = checked_by.is_null() ? Json(nullptr) : Json(actor);
  summary["checked_at"] = checked_by.is_null() ? Json(nullptr) : Json(at);
  summary["untrusted"] = true;
  summary["grants_authority"] = false;
  // The canonical body and its digest are stored; import_room compares digests to spot duplicates.
  const std::string body = canonical_json(summary);
  db().run(
      "INSERT INTO library_summaries (id, room_id, origin_device_id, source_summary_id, body, digest)"
      " VALUES (?, ?, ?, ?, ?, ?)",
      {id, target.id, origin_, id, body, sha256_hex(body)});
  // The new row's seq, used as the summary's sequence.
  const std::int64_t sequence = db().last_insert_rowid();

  for (const Source& source : references) {
    Json evidence;
    if (source.local) {
      // Looked up again: the chat may have changed since the state check above.
      const auto message = visible_message(actor, Json(source.message_id));
      // A local source must still be visible at the cited revision; otherwise the whole save is
      // undone.
      if (!message || revision_of(*message) != source.revision) {
        throw LibraryError("SUMMARY_SOURCE_CHANGED", "A source changed during save; no summary was saved.", 409);
      }
      // Local evidence is the portable form of the chat record as it is now.
      evidence = portable_message(*message);
    } else {
      // source_state already found this exact stored revision, so the row exists.
      evidence = parse_strict(db().query_one(
                                      "SELECT body FROM imported_messages WHERE origin_device_id = ? AND"
                                      " source_message_id = ? AND revision = ?",
                                      {source.origin, source.message_id, source.revision})
                                  ->text("body"));
    }
    db().run(
        "INSERT INTO summary_evidence (summary_id, origin_device_id, source_message_id, revision, body)"
        " VALUES (?, ?, ?, ?, ?)",
        {id, source.origin, source.message_id, source.revision, canonical_json(evidence)});
  }
  // Read back so the returned record carries the stored body and seq.
  auto row = db().query_one("SELECT seq, id, body FROM library_summaries WHERE seq = ?", {sequence});
  tx.commit();
  return summary_record(*row, state, false);
}

// after_sequence defaults to 0 and limit to 50 (1..200).
Json LibraryStore::list_summaries(const std::string& actor, const Json& room_id, const Json& after_sequence,
                                  const Json& limit_value) {
  std::lock_guard guard(lock_);
  check_actor(actor);
  const std::int64_t after = integer_or(after_sequence, 0, "after_sequence", 0, kMaxMessageId);
  const std::int64_t limit = integer_or(limit_value, 50, "limit", 1, 200);
  return summary_listing(actor, room(actor, room_id, false), after, limit, nullptr);
}

// Reads at most 1000 summaries after `after`, re-checks the sources of each and returns those
// whose sources are all available, up to `limit`. Hidden summaries are skipped without notice, but
// the cursor moves past them.
Json LibraryStore::summary_listing(const std::string& actor, const Room& target, std::int64_t after,
                                   std::int64_t limit, const PageRecords* known) {
  const auto rows = db().query(
      "SELECT seq, id, body FROM library_summaries WHERE room_id = ? AND seq > ? ORDER BY seq LIMIT ?",
      {target.id, after, static_cast<std::int64_t>(kSummaryPass + 1)});
  Json summaries = Json::array();
  std::int64_t cursor = after;
  // has_more starts true only if more than 1000 rows follow the cursor.
  bool has_more = rows.size() > kSummaryPass;
  for (std::size_t i = 0; i < rows.size() && i < kSummaryPass; ++i) {
    // The cursor covers skipped summaries too, so the next call does not recheck them.
    cursor = rows[i].integer("seq");
    std::vector<Source> sources;
    const Json body = parse_strict(rows[i].text("body"));
    // Bodies were written by save_summary or import_room, so these members are read without
    // checks.
    for (const Json& reference : body.at("sources")) {
      Source source;
      source.origin = reference.at("origin_device_id").get<std::string>();
      source.message_id = *json_as_int64(reference.at("source_message_id"));
      source.revision = *json_as_int64(reference.at("revision"));
      source.local = source.origin == origin_;
      sources.push_back(std::move(source));
    }
    const SourceState state = source_state(actor, target.id, sources, known);
    // A summary with any unavailable source is left out.
    if (!state.available) continue;
    summaries.push_back(summary_record(rows[i], state, true));
    if (static_cast<std::int64_t>(summaries.size()) == limit) {
      // With limit 2, stopping on the second of five rows sets has_more because rows remain.
      has_more = i + 1 < rows.size();
      break;
    }
  }
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(4);  // no copies of the listing as keys are added
  out["summaries"] = std::move(summaries);
  out["next_after_sequence"] = cursor;
  out["has_more"] = has_more;
  out["untrusted"] = true;
  return out;
}

// Finds the latest visible summary by paging list_summaries (up to 10 pages of 200), then counts
// this room's chat messages after the highest local message id it cites; the summary is due once
// that count reaches the room's interval.
Json LibraryStore::summary_status(const std::string& actor, const Json& room_id) {
  std::lock_guard guard(lock_);
  const Room target = room(actor, room_id, false);
  Json latest = nullptr;
  bool complete = false;
  std::int64_t after = 0;
  for (int page = 0; page < 10; ++page) {
    const Json listed = list_summaries(actor, room_id, Json(after), Json(200));
    // Each page's last entry replaces the previous one, so the latest scanned summary remains.
    if (!listed["summaries"].empty()) latest = listed["summaries"].back();
    if (!listed["has_more"].get<bool>()) {
      complete = true;
      break;
    }
    after = listed["next_after_sequence"].get<std::int64_t>();
  }
  std::int64_t since = 0;
  if (!latest.is_null()) {
    for (const Json& source : latest["sources"]) {
      // Only this device's sources set the start; with no summary, counting starts from the first
      // message.
      if (source["origin_device_id"] == origin_) since = std::max(since, source["source_message_id"].get<std::int64_t>());
    }
  }
  std::int64_t count = 0;
  bool read_to_end = false;
  // At most 20 reads of up to 200 messages; count_complete is false if either loop stopped early.
  for (int page = 0; page < 20; ++page) {
    // Imported copies are left out of the count and compact defaults to false.
    const Json read =
        room_page(actor, room_id, Json(since), Json(200), nullptr, nullptr, kRoomReadBudget, false);
    count += static_cast<std::int64_t>(read["messages"].size());
    if (!read["has_more"].get<bool>()) {
      read_to_end = true;
      break;
    }
    since = read["next_since_id"].get<std::int64_t>();
  }
  // With interval 300, 310 new messages make the summary due.
  const bool due = count >= target.summary_interval;
  Json out = Json::object();
  out["room_id"] = target.id;
  out["summary_interval"] = target.summary_interval;
  out["new_visible_messages"] = count;
  out["count_complete"] = complete && read_to_end;
  out["summary_due"] = due;
  out["latest_visible_summary_id"] = latest.is_null() ? Json(nullptr) : latest["id"];
  // Only reports the threshold; nothing here starts a generation or sends anything.
  out["generation_state"] = due ? "awaiting_ai" : "below_threshold";
  out["automatic_ai_generation"] = false;
  out["email_sent"] = false;
  return out;
}


// ---- Room bundles ----

namespace {

using Revision = std::tuple<std::string, std::int64_t, std::int64_t>;

// The exact top-level members export_room writes and validate_bundle requires.
const std::set<std::string> kBundleMembers = {"format",   "version",     "origin_device_id", "room",
                                              "messages", "summaries",   "page",             "untrusted",
                                              "attachments_mode", "audience"};
// The room members of a bundle; source room id is sent as "id".
const std::set<std::string> kRoomMembers = {"id", "name", "description", "summary_interval"};
// A message must have exactly these members, or these plus both label members.
const std::set<std::string> kMessageMembers = {"origin_device_id", "source_message_id", "revision",
                                               "sender_id",        "recipient",         "text",
                                               "created_at",       "attachments"};
const std::set<std::string> kLabelMembers = {"origin_peer_label", "origin_peer_label_source"};
const std::set<std::string> kAttachmentMembers = {"name", "sha256", "size_bytes"};
// A summary must have exactly these twelve members; portable_summary copies the same set.
const std::set<std::string> kSummaryMembers = {"origin_device_id", "source_summary_id", "text",
                                               "sources",          "decisions",         "open_tasks",
                                               "author",           "created_at",        "checked_by",
                                               "checked_at",       "untrusted",         "grants_authority"};
// Page members: three booleans and three integer cursors.
const std::set<std::string> kPageFlags = {"has_more", "imported_has_more", "summaries_has_more"};
const std::set<std::string> kPageCursors = {"next_since_id", "next_imported_after", "next_summary_after"};

// Union of a member set with both label members.
std::set<std::string> with_labels(std::set<std::string> names) {
  names.insert(kLabelMembers.begin(), kLabelMembers.end());
  return names;
}
const std::set<std::string> kLabelledMessageMembers = with_labels(kMessageMembers);

// Whether an object's member names are exactly `names`; an object's keys are unique, so equal
// counts and every key known decide it without collecting the keys (one check per message).
bool has_members(const Json& object, const std::set<std::string>& names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  for (const auto& member : object.get_ref<const Json::object_t&>()) {
    if (!names.contains(member.first)) return false;
  }
  return true;
}

// The same charset as check_actor, 1..128 bytes, without the chat_text scan.
bool valid_actor_id(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == ':' || c == '@' || c == '-';
  });
}

// At most 40 characters of ISO 8601 with a UTC offset, naming a real instant.
bool valid_timestamp(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() <= 40 && is_iso_time_with_offset(text);
}

// Reads members without checks; only applied to validated messages, stored references or
// portable_message output.
Revision revision_key(const Json& item) {
  return {item.at("origin_device_id").get<std::string>(), *json_as_int64(item.at("source_message_id")),
          *json_as_int64(item.at("revision"))};
}

LibraryError audience_invalid() { return invalid("Import audience is invalid."); }

// Entries must be strings; callers check them first.
std::set<std::string> reader_set(const Json& list) {
  std::set<std::string> out;
  for (const Json& entry : list) out.insert(entry.get<std::string>());
  return out;
}

}  // namespace

// A bundle after validate_bundle: normalized room fields, messages and summaries, ready for
// import_room.
struct LibraryStore::Bundle {
  std::string origin;
  std::string room_id;
  std::string name;
  std::string description;
  std::int64_t summary_interval = 300;
  std::vector<Json> messages;
  std::vector<Json> summaries;
};

// Copies exactly the bundle's summary members, dropping id, sequence and status fields added by
// summary_record; a missing member throws.
Json LibraryStore::portable_summary(const Json& record) const {
  Json out = Json::object();
  for (const std::string& key : kSummaryMembers) out[key] = record.at(key);
  return out;
}

// Builds one bundle page: summaries come first, each with the exact evidence it cites, then the
// room's chat messages and imported copies, all within kBundleByteLimit and 1000 messages. Each
// cursor moves only over what was included, so a repeated call with the returned cursors continues
// where this one stopped.
Json LibraryStore::export_room(const std::string& actor, const Json& room_id, const Json& since_value,
                               const Json& limit_value, const Json& imported_value, const Json& summary_value) {
  std::lock_guard guard(lock_);
  check_actor(actor);
  const std::int64_t since_id = integer_or(since_value, 0, "since_id", 0, kMaxMessageId);
  // Export pages default to 200 messages.
  const std::int64_t limit = integer_or(limit_value, 200, "limit", 1, 200);
  const std::int64_t imported_after = integer_or(imported_value, 0, "imported_after", 0, kMaxMessageId);
  const std::int64_t summary_after = integer_or(summary_value, 0, "summary_after", 0, kMaxMessageId);
  const Room target = room(actor, room_id, false);
  // compact=true and the bundle limit as budget keep each record small enough to fit.
  const Json page = room_page(actor, Json(target.id), Json(since_id), Json(limit), Json(imported_after), Json(true),
                              kBundleByteLimit, true);
  // The page's own messages need not be asked of the chat again for the summaries' sources.
  PageRecords known;
  // Page message id to revision, so source_state treats these as current without asking the chat.
  for (const Json& message : page.at("messages")) known.emplace(*json_as_int64(message.at("id")), revision_of(message));
  // At most 50 summaries, the cap validate_bundle enforces.
  const Json listing = summary_listing(actor, target, summary_after, std::min<std::int64_t>(limit, 50), &known);

  Json bundle = Json::object();
  bundle["format"] = "tvx.room.bundle";
  bundle["version"] = 1;
  // An imported copy is exported under its original device's id, so a bundle of it cannot be
  // imported back into that device.
  bundle["origin_device_id"] = target.origin;
  // The source room id travels, so copies of copies keep pointing at the original room.
  bundle["room"] = {{"id", target.source_room_id},
                    {"name", target.name},
                    {"description", target.description},
                    {"summary_interval", target.summary_interval}};
  bundle["messages"] = Json::array();
  bundle["summaries"] = Json::array();
  // Cursors start at the request's values; the loops below move them only past included items, and
  // flags are turned true when something is left out.
  bundle["page"] = {{"next_since_id", since_id},
                    {"has_more", page.at("has_more")},
                    {"next_imported_after", imported_after},
                    {"imported_has_more", page.at("imported_has_more")},
                    {"next_summary_after", summary_after},
                    {"summaries_has_more", listing.at("has_more")}};
  bundle["untrusted"] = true;
  bundle["attachments_mode"] = "metadata_only";
  bundle["audience"] = "caller_visible_only";
  // The empty bundle's size plus 1024 bytes of slack for cursor values that grow as they are
  // filled in.
  const std::size_t skeleton = canonical_json_size(bundle) + 1024;
  std::size_t used = skeleton;
  // Messages already in the bundle, by origin, id and revision; evidence shared by several
  // summaries or repeated in the page is written once.
  std::set<Revision> included;
  Json& messages = bundle["messages"];
  Json& summaries = bundle["summaries"];
  Json& cursors = bundle["page"];

  // Summaries first, each with the exact revisions it cites, so a reader can always check one.
  bool all_taken = true;
  for (const Json& record : listing.at("summaries")) {
    const Json summary = portable_summary(record);
    const std::string summary_id = record.at("id").get<std::string>();
    // The frozen evidence of the summary in one query; a foreign source without it falls back to
    // the stored copy of that exact revision, read for all such sources at once.
    std::map<Revision, std::string> bodies;
    // Frozen evidence is written by save_summary; import_room writes none, so an imported
    // summary's foreign sources fall back to the stored copies.
    for (const auto& row : db().query(
             "SELECT origin_device_id, source_message_id, revision, body FROM summary_evidence WHERE summary_id = ?",
             {summary_id})) {
      bodies.emplace(Revision{row.text("origin_device_id"), row.integer("source_message_id"), row.integer("revision")},
                     row.text("body"));
    }
    std::map<std::string, std::vector<std::int64_t>> missing;
    for (const Json& source : summary.at("sources")) {
      const Revision key = revision_key(source);
      // Local sources have no fallback: without a frozen row they fail at the check below.
      if (!bodies.contains(key) && std::get<0>(key) != origin_) missing[std::get<0>(key)].push_back(std::get<1>(key));
    }
    std::map<Revision, std::string> copies;
    for (const auto& [origin, ids] : missing) {
      for (const auto& row : imported_rows(db(), "body", origin, ids)) {
        copies.emplace(Revision{origin, row.integer("source_message_id"), row.integer("revision")}, row.text("body"));
      }
    }
    std::vector<std::pair<Revision, Json>> evidence;
    std::set<Revision> seen;
    for (const Json& source : summary.at("sources")) {
      const Revision key = revision_key(source);
      // A revision cited twice is handled once.
      if (!seen.insert(key).second) continue;
      auto frozen = bodies.find(key);
      auto copy = copies.find(key);
      const std::string* body = frozen != bodies.end() ? &frozen->second : copy != copies.end() ? &copy->second : nullptr;
      if (!body) {
        throw LibraryError("SUMMARY_EVIDENCE_UNAVAILABLE",
                           "Exact historical evidence is unavailable; no cursor was advanced.", 409);
      }
      // Evidence is normalized through portable_message.
      evidence.emplace_back(key, portable_message(parse_strict(*body)));
    }
    // `standalone` is the summary with all its evidence in an otherwise empty bundle; if even that
    // exceeds the limit, no page could ever carry it.
    const std::size_t summary_cost = item_cost(summary);
    std::size_t standalone = skeleton + summary_cost;
    std::size_t cost = summary_cost;
    std::size_t additions = 0;
    for (const auto& [key, message] : evidence) {
      const std::size_t size = item_cost(message);
      standalone += size;
      // Only evidence not yet in the bundle adds to the cost and the message count.
      if (!included.contains(key)) {
        cost += size;
        ++additions;
      }
    }
    if (standalone > kBundleByteLimit) {
      throw LibraryError("SUMMARY_EVIDENCE_TOO_LARGE",
                         "One summary and its exact evidence exceed the 4 MiB atomic bundle limit; no cursor was "
                         "advanced. Split the summary's source range.",
                         413);
    }
    // A summary that does not fit ends the section; its cursor stays on the last summary taken, so
    // the next page starts with it.
    if (used + cost > kBundleByteLimit || messages.size() + additions > 1000) {
      cursors["summaries_has_more"] = true;
      all_taken = false;
      break;
    }
    // Evidence goes in before its summary, so every summary in a bundle can be checked against its
    // sources.
    for (auto& [key, message] : evidence) {
      if (included.insert(key).second) messages.push_back(std::move(message));
    }
    summaries.push_back(summary);
    used += cost;
    cursors["next_summary_after"] = record.at("sequence");
  }
  // When all fit, the listing's cursor is used, which also moves past summaries skipped as
  // unavailable.
  if (all_taken) cursors["next_summary_after"] = listing.at("next_after_sequence");

  // Then the local messages and the imported copies, each section with its own cursor.
  const auto section = [&](const Json& items, const char* cursor, const char* flag, const char* position,
                           const Json& page_cursor) {
    for (const Json& item : items) {
      Json message = portable_message(item);
      const Revision key = revision_key(message);
      const bool repeated = included.contains(key);
      const std::size_t cost = repeated ? 0 : item_cost(message);
      // A repeated item costs nothing and never counts against the 1000-message cap.
      if (used + cost > kBundleByteLimit || (cost > 0 && messages.size() >= 1000)) {
        cursors[flag] = true;
        return;
      }
      if (!repeated) {
        included.insert(key);
        messages.push_back(std::move(message));
      }
      used += cost;
      // The cursor follows the last item taken, e.g. the "id" of a chat message or the
      // import_sequence of an imported one.
      cursors[cursor] = item.at(position);
    }
    // The page's cursor may lie past the last item, covering chat messages of other rooms that
    // were skipped.
    cursors[cursor] = page_cursor;
  };
  // Chat messages come before imported copies, so the imported section only gets the space left
  // over.
  section(page.at("messages"), "next_since_id", "has_more", "id", page.at("next_since_id"));
  section(page.at("imported_messages"), "next_imported_after", "imported_has_more", "import_sequence",
          page.at("next_imported_after"));

  // The sums above are estimates; the real canonical size has the last word.
  if (canonical_json_size(bundle) > kBundleByteLimit) {
    throw LibraryError("BUNDLE_TOO_LARGE",
                       "The complete export page exceeds its finite byte budget; no cursor was advanced.", 413);
  }
  return bundle;
}

// Rebuilds one foreign message from a bundle: exact members, a foreign origin, integer id and
// revision, actor ids for sender and recipient, text of at most 32000 code points scanned by
// chat_text, an offset timestamp, and at most 8 inert attachments.
Json LibraryStore::validated_message(const Json& value) const {
  if (!value.is_object()) throw invalid("Message fields are invalid.");
  const bool labelled = has_members(value, kLabelledMessageMembers);
  if (!labelled && !has_members(value, kMessageMembers)) throw invalid("Message fields are invalid.");
  Json out = Json::object();
  // Room for every member up front: growing an ordered object moves the values already in it.
  out.get_ref<Json::object_t&>().reserve(kLabelledMessageMembers.size());
  // The stored origin is the lowered form.
  out["origin_device_id"] = uuid_value(value["origin_device_id"], "origin_device_id");
  if (out["origin_device_id"] == origin_) {
    throw LibraryError("BUNDLE_LOCAL_SOURCE",
                       "Foreign imports cannot overwrite or impersonate local message evidence.", 409);
  }
  out["source_message_id"] = integer_value(value["source_message_id"], "source_message_id", 1, kMaxMessageId);
  out["revision"] = integer_value(value["revision"], "revision", 0, kMaxRevision);
  for (const char* key : {"sender_id", "recipient"}) {
    if (!valid_actor_id(value[key])) throw invalid("Actor identifier is invalid.");
    out[key] = value[key];
  }
  out["text"] = library_plain_text(value["text"], "text", 32000, false, callbacks_.chat_text);
  if (!valid_timestamp(value["created_at"])) throw invalid("created_at must be an ISO 8601 time with offset.");
  out["created_at"] = value["created_at"];
  const Json& attachments = value["attachments"];
  // Attachments must be a list of at most 8 objects with exactly name, sha256 and size_bytes.
  if (!attachments.is_array() || attachments.size() > 8) {
    throw invalid("Imported attachments require inert metadata only.");
  }
  for (const Json& attachment : attachments) {
    if (!attachment.is_object() || !has_members(attachment, kAttachmentMembers)) {
      throw invalid("Imported attachments require inert metadata only.");
    }
  }
  // The metadata rules are the library's own portable form; files are never opened.
  out["attachments"] = portable_attachments(attachments);
  if (labelled) {
    const std::string sender = out["sender_id"].get<std::string>();
    // Labels are accepted only for a remote-peer sender with a non-empty suffix and the exact
    // label source.
    if (sender.rfind("remote-peer:", 0) != 0 || sender.size() <= 12 ||
        value["origin_peer_label_source"] != "local_pairing_at_receive") {
      throw invalid("Remote display metadata has an invalid source.");
    }
    out["origin_peer_label"] =
        library_plain_text(value["origin_peer_label"], "origin_peer_label", 128, false, callbacks_.chat_text);
    out["origin_peer_label_source"] = "local_pairing_at_receive";
  }
  return out;
}

// Checks a whole bundle in order (members, size, format, origin, room, messages, summaries, page)
// and returns the normalized parts; the first failure throws and nothing is stored.
LibraryStore::Bundle LibraryStore::validate_bundle(const Json& bundle) const {
  if (!has_members(bundle, kBundleMembers)) {
    throw invalid("Bundle contains unsupported fields; settings and credentials are never imported.");
  }
  std::size_t size = 0;
  try {
    // Any failure to measure the bundle is reported as invalid JSON.
    size = canonical_json_size(bundle);
  } catch (const std::exception&) {
    throw invalid("Bundle must be plain JSON.");
  }
  if (size > kBundleByteLimit) throw LibraryError("BUNDLE_TOO_LARGE", "Bundle exceeds the import limit.", 413);
  const Json& version = bundle["version"];
  // version must be the integer 1, and the trust markers must match what export_room writes.
  if (bundle["format"] != "tvx.room.bundle" || !json_is_integer(version) || json_as_int64(version) != 1 ||
      bundle["untrusted"] != true || bundle["attachments_mode"] != "metadata_only" ||
      bundle["audience"] != "caller_visible_only") {
    throw invalid("Unsupported bundle format.");
  }
  Bundle out;
  out.origin = uuid_value(bundle["origin_device_id"], "origin_device_id");
  // A device's own room would turn into a foreign copy of itself.
  if (out.origin == origin_) {
    throw LibraryError("BUNDLE_SAME_DEVICE", "Do not import this device's own room as a foreign copy.", 409);
  }
  const Json& room = bundle["room"];
  if (!has_members(room, kRoomMembers)) throw invalid("Room fields are invalid.");
  // A room id is either the common room's id or a UUID.
  out.room_id = room["id"] == kCommonRoom ? std::string(kCommonRoom) : uuid_value(room["id"], "room id");
  out.name = library_plain_text(room["name"], "name", 80, false, callbacks_.chat_text);
  out.description = library_plain_text(room["description"], "description", 1000, true, callbacks_.chat_text);
  out.summary_interval = integer_value(room["summary_interval"], "summary_interval", 200, 500);
  const Json& messages = bundle["messages"];
  const Json& summaries = bundle["summaries"];
  // The same caps export_room keeps: 1000 messages and 50 summaries.
  if (!messages.is_array() || messages.size() > 1000 || !summaries.is_array() || summaries.size() > 50) {
    throw invalid("Bundle page limits exceeded.");
  }
  for (const Json& message : messages) out.messages.push_back(validated_message(message));
  for (const Json& value : summaries) {
    if (!has_members(value, kSummaryMembers)) throw invalid("Summary fields are invalid.");
    // checked_by and checked_at must be both null or both set.
    if (value["untrusted"] != true || value["grants_authority"] != false ||
        value["checked_by"].is_null() != value["checked_at"].is_null()) {
      throw invalid("Summary trust or attribution fields are invalid.");
    }
    Json summary = Json::object();
    summary["origin_device_id"] = uuid_value(value["origin_device_id"], "origin_device_id");
    summary["source_summary_id"] = uuid_value(value["source_summary_id"], "source_summary_id");
    summary["text"] = library_plain_text(value["text"], "summary", 10000, false, callbacks_.chat_text);
    const Json& sources = value["sources"];
    // Each reference must name its origin, so the short {id, revision} form, which parse_sources
    // would read as this device's message, is refused here.
    if (sources.is_array()) {
      for (const Json& source : sources) {
        if (!source.is_object() || !source.contains("origin_device_id")) {
          throw invalid("Source references require origin_device_id, source_message_id and revision.");
        }
      }
    }
    // Summaries by this device or citing any of its messages are refused once all fields have
    // passed.
    bool local_source = summary["origin_device_id"] == origin_;
    Json cited = Json::array();
    for (const Source& source : parse_sources(sources)) {
      local_source = local_source || source.local;
      cited.push_back(source.reference());
    }
    summary["sources"] = std::move(cited);
    for (const char* key : {"decisions", "open_tasks"}) {
      // Both lists must be arrays; item_list alone would accept null.
      if (!value[key].is_array()) throw invalid(std::string(key) + " accepts up to 50 short text items.");
      summary[key] = item_list(value[key], key);
    }
    if (!valid_actor_id(value["author"]) ||
        (!value["checked_by"].is_null() && !valid_actor_id(value["checked_by"]))) {
      throw invalid("Actor identifier is invalid.");
    }
    if (!valid_timestamp(value["created_at"]) ||
        (!value["checked_at"].is_null() && !valid_timestamp(value["checked_at"]))) {
      throw invalid("created_at must be an ISO 8601 time with offset.");
    }
    for (const char* key : {"author", "created_at", "checked_by", "checked_at"}) summary[key] = value[key];
    summary["untrusted"] = true;
    summary["grants_authority"] = false;
    if (local_source) {
      throw LibraryError("BUNDLE_LOCAL_SOURCE", "Foreign summary evidence cannot impersonate local sources.", 409);
    }
    out.summaries.push_back(std::move(summary));
  }
  const Json& page = bundle["page"];
  std::set<std::string> page_members = kPageFlags;
  page_members.insert(kPageCursors.begin(), kPageCursors.end());
  // The page must hold exactly the six flags and cursors.
  if (!has_members(page, page_members)) throw invalid("Bundle pagination fields are invalid.");
  for (const std::string& flag : kPageFlags) {
    if (!page[flag].is_boolean()) throw invalid("Bundle page flags must be boolean.");
  }
  // Cursors are checked for range only and are not kept.
  for (const std::string& cursor : kPageCursors) integer_value(page[cursor], cursor, 0, kMaxMessageId);
  return out;
}

// Stores a validated bundle as a read-only copy for a reader audience that always includes the
// actor. Later imports of the same room reuse the copy; duplicate revisions and summaries are
// counted, and mismatches are reported as conflicts instead of stopping the import.
Json LibraryStore::import_room(const std::string& actor, const Json& bundle, const Json& readers_value,
                               const Json& local_operator) {
  std::lock_guard guard(lock_);
  check_actor(actor);
  if (!local_operator.is_boolean()) throw audience_invalid();
  if (!readers_value.is_null() && (!readers_value.is_array() || readers_value.size() > 100)) {
    throw audience_invalid();
  }
  // The importing actor is always a reader.
  std::set<std::string> readers{actor};
  for (const Json& entry : readers_value.is_null() ? Json::array() : readers_value) {
    if (!valid_actor_id(entry)) throw audience_invalid();
    readers.insert(entry.get<std::string>());
  }
  // Null or [actor] leaves one reader; naming anyone else requires a local operator.
  if (readers.size() != 1 && !local_operator.get<bool>()) {
    throw LibraryError("IMPORT_SHARE_REQUIRES_OPERATOR",
                       "Sharing an import requires an explicit local operator audience.", 403);
  }
  // The bundle is validated before the transaction begins.
  const Bundle parsed = validate_bundle(bundle);

  SqliteTransaction tx(db());
  Json conflicts = Json::array();
  std::string copy_id;
  // The audience as a sorted, duplicate-free array.
  Json local_readers(readers);
  auto existing = db().query_one(
      "SELECT id, name, description, summary_interval, readers FROM rooms WHERE origin_device_id = ? AND"
      " source_room_id = ?",
      {parsed.origin, parsed.room_id});
  if (existing) {
    const auto stored = existing->text_or_null("readers");
    // An existing copy must be readable by the actor; NULL readers count as open.
    if (!readers_contain(stored, actor)) throw unavailable();
    const Json stored_list = stored ? parse_strict(*stored) : Json::array();
    // With no readers given, the stored audience stays, or an empty list if none is stored.
    if (readers_value.is_null()) {
      local_readers = stored_list;
    } else if (reader_set(stored_list) != readers) {
      throw LibraryError("IMPORT_AUDIENCE_CONFLICT",
                         "An existing import's audience is fixed; it was not silently broadened.", 409);
    }
    // Changed metadata is reported, not applied.
    if (existing->text("name") != parsed.name || existing->text("description") != parsed.description ||
        existing->integer("summary_interval") != parsed.summary_interval) {
      conflicts.push_back({{"kind", "room_metadata"}, {"source_room_id", parsed.room_id}});
    }
    copy_id = existing->text("id");
  } else {
    // A new copy counts toward the room limit.
    if (db().query_one("SELECT COUNT(*) AS n FROM rooms")->integer("n") >= kMaxRooms) {
      throw LibraryError("LIBRARY_ROOM_LIMIT", "Room limit reached; no room was deleted.", 409);
    }
    copy_id = new_uuid_hyphenated();
    const std::string at = now();
    db().run(
        "INSERT INTO rooms (id, origin_device_id, source_room_id, name, description, summary_interval, archived,"
        " created_at, updated_at, readers) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?)",
        {copy_id, parsed.origin, parsed.room_id, parsed.name, parsed.description, parsed.summary_interval, at, at,
         canonical_json(local_readers)});
  }

  std::int64_t inserted_messages = 0, deduplicated_messages = 0, inserted_summaries = 0, deduplicated_summaries = 0;
  // Revisions whose stored copy has another digest or lives in another room; summaries citing them
  // are not imported.
  std::set<Revision> bad;
  for (const Json& message : parsed.messages) {
    const std::string body = canonical_json(message);
    const std::string digest = sha256_hex(body);
    const Revision key = revision_key(message);
    const auto& [origin, message_id, revision] = key;
    // Nearly every message of a page is new: the insert is tried first and the stored copy is
    // only read back when that exact revision is already held.
    if (db().run("INSERT INTO imported_messages (room_id, origin_device_id, source_message_id, revision, body, digest)"
                 " VALUES (?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT (origin_device_id, source_message_id, revision) DO NOTHING",
                 {copy_id, origin, message_id, revision, body, digest}) == 1) {
      ++inserted_messages;
      continue;
    }
    auto row = db().query_one(
        "SELECT room_id, digest FROM imported_messages WHERE origin_device_id = ? AND source_message_id = ? AND"
        " revision = ?",
        {origin, message_id, revision});
    if (row) {
      // A duplicate must match in both room and digest.
      if (row->text("room_id") == copy_id && row->text("digest") == digest) {
        ++deduplicated_messages;
      } else {
        conflicts.push_back({{"kind", "message"},
                             {"origin_device_id", origin},
                             {"source_message_id", message_id},
                             {"revision", revision}});
        bad.insert(key);
      }
      continue;
    }
    // Neither inserted nor found should not happen; throwing before commit leaves nothing stored.
    throw std::logic_error("an imported message was neither stored nor found");
  }

  for (const Json& summary : parsed.summaries) {
    const std::string source_summary_id = summary["source_summary_id"].get<std::string>();
    bool sources_available = true;
    for (const Json& source : summary["sources"]) {
      const Revision key = revision_key(source);
      const auto& [origin, message_id, revision] = key;
      // Every source must be stored in this copy at its exact revision.
      if (bad.contains(key) ||
          !db().query_one("SELECT 1 AS present FROM imported_messages WHERE room_id = ? AND origin_device_id = ? AND"
                          " source_message_id = ? AND revision = ?",
                          {copy_id, origin, message_id, revision})) {
        sources_available = false;
        break;
      }
    }
    if (!sources_available) {
      conflicts.push_back({{"kind", "summary_sources_unavailable"}, {"source_summary_id", source_summary_id}});
      continue;
    }
    const std::string body = canonical_json(summary);
    const std::string digest = sha256_hex(body);
    // Summaries are matched by origin and source summary id.
    auto row = db().query_one(
        "SELECT room_id, digest FROM library_summaries WHERE origin_device_id = ? AND source_summary_id = ?",
        {summary["origin_device_id"].get<std::string>(), source_summary_id});
    if (row) {
      if (row->text("room_id") == copy_id && row->text("digest") == digest) {
        ++deduplicated_summaries;
      } else {
        conflicts.push_back({{"kind", "summary"}, {"source_summary_id", source_summary_id}});
      }
      continue;
    }
    // Throwing here, before commit, discards the whole import.
    if (db().query_one("SELECT COUNT(*) AS n FROM library_summaries WHERE room_id = ?", {copy_id})->integer("n") >=
        kMaxSummaries) {
      throw LibraryError("SUMMARY_LIMIT", "Import exceeded the summary limit; this import was rolled back.", 409);
    }
    // The summary gets a new local id and no frozen evidence.
    db().run(
        "INSERT INTO library_summaries (id, room_id, origin_device_id, source_summary_id, body, digest)"
        " VALUES (?, ?, ?, ?, ?, ?)",
        {new_uuid_hyphenated(), copy_id, summary["origin_device_id"].get<std::string>(), source_summary_id, body,
         digest});
    ++inserted_summaries;
  }
  // Inserts and reported conflicts are committed together.
  tx.commit();

  Json report = Json::object();
  report["room_id"] = copy_id;
  report["inserted_messages"] = inserted_messages;
  report["deduplicated_messages"] = deduplicated_messages;
  report["inserted_summaries"] = inserted_summaries;
  report["deduplicated_summaries"] = deduplicated_summaries;
  report["outcome"] = conflicts.empty() ? "completed" : "conflicts";
  report["conflicts"] = std::move(conflicts);
  report["local_readers"] = std::move(local_readers);
  report["untrusted"] = true;
  report["original_chat_unchanged"] = true;
  report["foreign_identity_authenticated"] = false;
  report["transport_authentication_required"] = true;
  return report;
}

// Returns the stored readers of a room the actor can read, or null when the room is open to
// everyone.
Json LibraryStore::room_audience(const std::string& actor, const Json& room_id) {
  std::lock_guard guard(lock_);
  const Room target = room(actor, room_id, false);
  const auto stored = db().query_one("SELECT readers FROM rooms WHERE id = ?", {target.id})->text_or_null("readers");
  return Json{{"id", target.id},
              {"origin_device_id", target.origin},
              {"source_room_id", target.source_room_id},
              {"readers", stored ? parse_strict(*stored) : Json()}};
}

// Swaps the reader list of an existing foreign copy inside a transaction the caller has already
// opened and will commit; the check runs as the actor "user", whom both the saved and the new list
// must include.
void LibraryStore::replace_import_readers(const std::string& room_id, const std::string& origin_device_id,
                                          const std::string& source_room_id, const Json& expected_readers,
                                          const Json& new_readers) {
  std::lock_guard guard(lock_);
  if (!db().in_transaction()) {
    throw LibraryError("IMPORT_READERS_TRANSACTION_REQUIRED", "A coordinated reader transaction is required.", 409);
  }
  // Reads as "user", so a room hidden from that actor is unavailable.
  const Room target = room("user", Json(room_id), false);
  auto row = db().query_one("SELECT readers FROM rooms WHERE id = ?", {target.id});
  const auto stored = row->text_or_null("readers");
  // Refuses the common room, local rooms, another origin or source room, and copies with open
  // (NULL) readers.
  if (target.id == kCommonRoom || target.local(origin_) || target.origin != origin_device_id ||
      target.source_room_id != source_room_id || !stored) {
    throw LibraryError("IMPORT_READERS_SCOPE_MISMATCH", "Only the subscription's existing foreign copy may be changed.",
                       409);
  }
  const auto actor_list = [](const Json& list) {
    if (!list.is_array()) throw audience_invalid();
    for (const Json& entry : list) {
      if (!valid_actor_id(entry)) throw audience_invalid();
    }
    return reader_set(list);
  };
  const std::set<std::string> saved = reader_set(parse_strict(*stored));
  // The saved set must include "user" and equal the expected list, so a concurrent change is
  // noticed.
  if (!saved.contains("user") || saved != actor_list(expected_readers)) {
    throw LibraryError("IMPORT_AUDIENCE_CONFLICT",
                       "Saved library and subscription readers do not match; nothing was changed.", 409);
  }
  if (!actor_list(new_readers).contains("user")) {
    throw LibraryError("IMPORT_READERS_SCOPE_MISMATCH", "The local operator must retain access.", 409);
  }
  // The new list is stored in the order given, not as the sorted set.
  db().run("UPDATE rooms SET readers = ?, updated_at = ? WHERE id = ?", {canonical_json(new_readers), now(), target.id});
}

}  // namespace talvex
