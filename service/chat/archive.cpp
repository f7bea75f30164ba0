// Chat store: eviction into the archive tables with a content-addressed JSON-lines backup
// written first, and the batch reads of the archive mailer.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "common/sqlite.h"
#include "service/chat/chat_store.h"

namespace talvex {

namespace fs = std::filesystem;
using chat_detail::iso;

namespace {

// The same text is stored in the status record and carried by the thrown error. write_backup runs
// before any archive insert or delete, so when it fails no message has been moved out of
// `messages`.
constexpr char kBackupFailed[] =
    "The local archive backup could not be verified. Active messages were kept; check storage and retry.";

// Tables copied row for row into their archive twins, with their columns.
struct TwinTable {
  const char* name;
  const char* columns;
};
// Every per-message table copied before the cascading delete in prune_pass. A table that
// references `messages` but is left out here loses its rows when the message is evicted.
constexpr TwinTable kTwinTables[] = {
    {"edits", "message_id, revision, edited_at"},
    {"remote_origins", "message_id, peer_label"},
    {"ai_recipients", "message_id, actor_ids"},
    {"revision_reads", "message_id, actor_id, revision, read_at, last_read_at"},
    {"pending_revisions", "message_id, actor_id, revision"},
    {"edit_history", "message_id, revision, editor_id, edited_at, before_text, after_text, changes"},
    {"reads", "message_id, actor_id, read_at"},
    {"read_activity", "message_id, actor_id, last_read_at"},
    {"fetches", "message_id, actor_id, fetched_at"},
};

}  // namespace

// Runs one eviction pass in a transaction of its own, for callers that are not already inside one,
// such as the constructor.
void ChatStore::prune() {
  std::lock_guard lock(mutex_);
  SqliteTransaction tx(db());
  prune_pass();
  tx.commit();
}

// Sets the status record that the store reports after a failed backup. The next successful
// write_backup clears it.
void ChatStore::record_backup_failure(double now) {
  backup_error_ = {{"code", "CHAT_ARCHIVE_BACKUP_FAILED"}, {"at", iso(now)}, {"message", kBackupFailed}};
}

// Moves evictable messages into the archive tables in id order. A message is evictable when it is
// at or before the retention cutoff, or when it falls outside the newest `retain` of the newer
// messages. The backup file is written before any row moves. When nothing qualifies, the pass
// commits, writes no file and wakes no waiter.
void ChatStore::prune_pass() {
  std::lock_guard lock(mutex_);
  SqliteDatabase& d = db();
  SqliteTransaction tx(d);  // joins the caller's transaction when one is open
  const double now = clock_->now();
  const double cutoff = now - RETENTION_SECONDS;
  // Counts only messages newer than the cutoff. Older ones are evicted by age whatever the count.
  const std::int64_t remaining =
      d.query_one("SELECT COUNT(*) AS n FROM messages WHERE created_at > ?", {cutoff})->integer("n");
  // The least number of extra messages to evict when over capacity, never below 1. For example,
  // with a cap of 1000 and a batch size of 500, this gives min(500, max(1, 200)) = 200.
  const std::int64_t batch = std::min<std::int64_t>(ARCHIVE_BATCH_SIZE, std::max<std::int64_t>(1, MAX_MESSAGES / 5));
  // Over capacity, at least `batch` messages go, so a full store does not archive one message per
  // send. With a cap of 1000 and a batch of 200, remaining 1003 gives 1003 - max(3, 200) = 803,
  // while remaining 1500 gives 1500 - 500 = 1000. Within capacity, retain equals the cap, so the
  // next test holds.
  const std::int64_t retain =
      remaining > MAX_MESSAGES ? remaining - std::max(remaining - MAX_MESSAGES, batch) : MAX_MESSAGES;
  // Within capacity every message newer than the cutoff is kept, so only age can evict: the
  // common case needs no set of the newest ids.
  const auto rows = remaining <= retain
                        ? d.query("SELECT id, created_at FROM messages WHERE created_at <= ?1 ORDER BY id", {cutoff})
                        : d.query("SELECT id, created_at FROM messages WHERE created_at <= ?1 OR id NOT IN"
                                  " (SELECT id FROM messages WHERE created_at > ?1 ORDER BY id DESC LIMIT ?2)"
                                  " ORDER BY id",
                                  {cutoff, retain});
  if (rows.empty()) {
    tx.commit();
    return;
  }

  // The payload is one canonical JSON line per evicted message, in id order. Its SHA-256 names
  // both the backup file and the batch row.
  std::string payload;
  Json ids = Json::array();
  for (const auto& row : rows) {
    const std::int64_t id = row.integer("id");
    ids.push_back(id);
    RecordOptions options;
    options.view = View::kFullHistory;
    Json record = build_record(id, false, options);
    record["editable"] = false;
    // Fetch receipts are added to the record separately, sorted by actor_id so the same data
    // always serialises to the same bytes.
    Json fetches = Json::array();
    for (const auto& fetch :
         d.query("SELECT actor_id, fetched_at FROM chat_fetches WHERE message_id = ? ORDER BY actor_id", {id})) {
      fetches.push_back({{"actor_id", fetch.text("actor_id")}, {"fetched_at", iso(fetch.real("fetched_at"))}});
    }
    record["fetch_receipts"] = std::move(fetches);
    // Canonical serialisation keeps equal content byte-identical, which the content-addressed file
    // name relies on.
    payload += canonical_json(Json{{"message", std::move(record)}, {"schema", std::string(CHAT_ARCHIVE_SCHEMA)}});
    payload += '\n';
  }
  // Throws ChatError when the file cannot be written or verified. No archive insert or delete has
  // happened yet.
  const BackupResult backup = write_backup(payload, now);

  // The batch row stores the ids as a JSON array, which archive_batch_messages later reads back.
  // `ids` follows the query's id order, so front and back are the lowest and highest ids.
  d.run("INSERT INTO chat_archive_batches (batch_id, created_at, backup_filename, sha256, first_id, last_id,"
        " message_count, message_ids, size_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {backup.digest, now, backup.filename, backup.digest, ids.front().get<std::int64_t>(),
         ids.back().get<std::int64_t>(), static_cast<std::int64_t>(ids.size()), spaced_json(ids, true),
         backup.size});
  for (const auto& row : rows) {
    const std::int64_t id = row.integer("id");
    // A message older than the cutoff counts as an age eviction even when the capacity clause
    // would also have selected it.
    const char* reason = row.real("created_at") <= cutoff ? "age_limit" : "capacity_limit";
    d.run("INSERT INTO chat_archive_messages (id, sender_id, recipient, text, created_at, attachments,"
          " archived_at, archive_reason) SELECT id, sender_id, recipient, text, created_at, attachments, ?, ?"
          " FROM messages WHERE id = ?",
          {now, std::string(reason), id});
    // The twin rows must be copied before the delete below, because that delete cascades through
    // these tables.
    for (const TwinTable& table : kTwinTables) {
      const std::string columns = table.columns;
      d.run("INSERT INTO chat_archive_" + std::string(table.name) + " (" + columns + ") SELECT " + columns +
                " FROM chat_" + table.name + " WHERE message_id = ?",
            {id});
    }
    d.run("DELETE FROM messages WHERE id = ?", {id});  // receipts and revisions cascade
  }
  tx.commit();
  // Reads answer differently now, so waiters read again. Inside a caller's transaction the
  // wake comes before that commits, which is harmless: a woken waiter's read waits for the
  // store's lock, and a rollback only costs it one read that finds nothing new.
  notify();
}

// Writes the payload to `<sha256>.jsonl` in the archive directory, or accepts an existing file
// only if its content hashes the same. It refuses a symlinked directory or target. Every failure
// is recorded in the status and thrown as CHAT_ARCHIVE_BACKUP_FAILED with status 503.
ChatStore::BackupResult ChatStore::write_backup(const std::string& payload, double now) {
  BackupResult result;
  result.digest = sha256_hex(payload);
  result.filename = result.digest + ".jsonl";
  result.size = static_cast<std::int64_t>(payload.size());
  const fs::path dir = archive_dir_;
  const fs::path destination = dir / result.filename;
  fs::path temporary;
  // Records the failure as a side effect and returns the error for the caller to throw.
  auto fail = [&]() -> ChatError {
    record_backup_failure(now);
    return ChatError("CHAT_ARCHIVE_BACKUP_FAILED", kBackupFailed, 503);
  };
  auto remove_temporary = [&]() {
    if (!temporary.empty()) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
    }
  };
  try {
    if (fs::is_symlink(dir)) throw fail();
    // symlink_status means even a dangling link counts as existing, so nothing is created through
    // it. The directory gets mode 0700. EEXIST is tolerated when another creator wins the race.
    if (!fs::exists(fs::symlink_status(dir))) {
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "mkdir");
      }
    }
    // Checked again after creation, since the path may have been replaced in between.
    if (fs::is_symlink(dir) || !fs::is_directory(fs::symlink_status(dir))) throw fail();
    const auto existing = fs::symlink_status(destination);
    if (fs::is_symlink(existing)) throw fail();
    if (fs::exists(existing)) {
      // Content-addressed: a file of this name is reused only when it holds exactly this payload.
      if (!fs::is_regular_file(existing)) throw fail();
      std::optional<std::string> content;
      try {
        // Reads at most the payload's size. The catch below treats std::length_error from this
        // capped read as a mismatch.
        content = read_file_capped(destination, payload.size());
      } catch (const std::length_error&) {
        throw fail();
      }
      if (!content || sha256_hex(*content) != result.digest) throw fail();
    } else {
      // The temporary name is made unique with 16 random bytes and created exclusively with mode
      // 0600. The file only appears under its final name through the rename, and the directory is
      // then synced so that rename is kept.
      temporary = dir / (result.digest + "." + hex_lower(random_bytes(16)) + ".tmp");
      create_exclusive(temporary, payload, 0600);
      if (fs::is_symlink(destination)) throw fail();
      fs::rename(temporary, destination);
      // After the rename the temporary path names nothing of ours, and clearing it keeps the
      // cleanup from touching that path.
      temporary.clear();
      sync_directory(dir);
    }
  } catch (const ChatError&) {
    remove_temporary();
    throw;
  } catch (const std::exception&) {
    remove_temporary();
    throw fail();
  }
  remove_temporary();
  backup_error_ = nullptr;
  return result;
}

// Pages through batches by rowid, reported as `sequence`. A reader passes the last sequence it
// saw. For example, after_sequence 0 with limit 2 returns the first two batches. Arguments are
// checked before the lock is taken.
Json ChatStore::archive_batches(const Json& limit, const Json& after_sequence) {
  const auto lim = json_is_integer(limit) ? json_as_int64(limit) : std::nullopt;
  const auto after = json_is_integer(after_sequence) ? json_as_int64(after_sequence) : std::nullopt;
  if (!lim || *lim < 1 || *lim > MAX_EXPORT_PAGE || !after || *after < 0) {
    throw ChatError("invalid_argument",
                    "Archive batch limit must be from 1 to 500; after_sequence must be a nonnegative 64-bit "
                    "integer.");
  }
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& row : db().query(
           "SELECT rowid AS sequence, batch_id, created_at, backup_filename, sha256, size_bytes, first_id,"
           " last_id, message_count FROM chat_archive_batches WHERE rowid > ? ORDER BY rowid LIMIT ?",
           {*after, *lim})) {
    Json batch = Json::object();
    batch["batch_id"] = row.text("batch_id");
    batch["sequence"] = row.integer("sequence");
    batch["created_at"] = iso(row.real("created_at"));
    batch["backup_filename"] = row.text("backup_filename");
    batch["sha256"] = row.text("sha256");
    // size_bytes can be NULL, because the column is added later without a default (see
    // open_schema).
    const auto size = row.integer_or_null("size_bytes");
    batch["size_bytes"] = size ? Json(*size) : Json(nullptr);
    batch["first_id"] = row.integer("first_id");
    batch["last_id"] = row.integer("last_id");
    batch["message_count"] = row.integer("message_count");
    out.push_back(std::move(batch));
  }
  return out;
}

// Returns the archived messages of one batch that the identity may see: those it sent, those
// addressed to it, and those addressed to "all". Only a lowercase 64-hex id is accepted. An
// unknown batch gives an empty array.
Json ChatStore::archive_batch_messages(const Json& batch_id, const std::string& identity) {
  const bool valid = batch_id.is_string() && batch_id.get_ref<const std::string&>().size() == 64 &&
                     std::all_of(batch_id.get_ref<const std::string&>().begin(),
                                 batch_id.get_ref<const std::string&>().end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!valid) throw ChatError("invalid_argument", "Archive batch id must be a SHA256 identifier.");
  std::lock_guard lock(mutex_);
  SqliteDatabase& d = db();
  Json out = Json::array();
  const auto batch = d.query_one("SELECT message_ids FROM chat_archive_batches WHERE batch_id = ?",
                                 {batch_id.get<std::string>()});
  if (!batch) return out;
  std::vector<std::int64_t> ids;
  // The ids come from the JSON array written by prune_pass and are sorted so the output follows id
  // order.
  for (const Json& id : parse_strict(batch->text("message_ids"))) ids.push_back(id.get<std::int64_t>());
  std::sort(ids.begin(), ids.end());
  RecordOptions options;
  options.export_keys = true;
  for (std::int64_t id : ids) {
    // The visibility filter runs per message, so a batch can answer fewer messages than its
    // message_count.
    const auto row = d.query_one(
        "SELECT id FROM chat_archive_messages WHERE id = ?1 AND (sender_id = ?2 OR recipient = ?2 OR recipient = 'all')",
        {id, identity});
    // Built with export keys from the archive copy that prune_pass wrote.
    if (row) out.push_back(build_record(id, true, options));
  }
  return out;
}

}  // namespace talvex
