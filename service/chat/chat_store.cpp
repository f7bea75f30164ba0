// Chat store: validators, schema and migrations, the AI recipient snapshot, sending, the
// change condition and closing.
#include "service/chat/chat_store.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "common/sqlite.h"
#include "common/text.h"

namespace talvex {

namespace fs = std::filesystem;

namespace chat_detail {

// Gives the same millisecond UTC text as iso_utc_millis_z, but with a "+00:00" offset in place of
// the trailing "Z".
std::string iso(double epoch_seconds) {
  std::string text = iso_utc_millis_z(epoch_seconds);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

bool is_remote_sender(std::string_view sender) { return sender.starts_with("remote-peer:"); }

}  // namespace chat_detail

namespace {

constexpr char kTextMessage[] = "Chat accepts 1 to 32000 characters of plain text.";
constexpr char kTextUnicode[] = "Chat text must contain valid Unicode.";
constexpr char kSensitive[] =
    "Credentials or encoded images are not accepted in chat. Remove them before sending.";

// Decodes possibly invalid UTF-8. Encoded surrogates decode to their code point and any other
// invalid byte to U+FFFD; `valid` turns false in both cases, so the plain-text checks run
// first and the Unicode check after them.
struct LenientText {
  // One entry per decoded code point, so its size is the character count that plain_characters
  // compares with its maximum.
  std::u32string cps;
  bool valid = true;
};

// Advances one byte on every invalid sequence and emits U+FFFD for it. For example, C0 80 yields
// two U+FFFD, because C0 is no valid lead byte and the lone 80 is then invalid too. Overlong forms
// are rejected by the C2 lower bound, the E0 second-byte check and the 4-byte range check.
LenientText decode_lenient(std::string_view s) {
  LenientText out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Also checks bounds, so a sequence cut off at the end of the input falls through to the
    // invalid branch.
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
      out.cps.push_back(b0);
      ++i;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
      out.cps.push_back((char32_t(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2) &&
               !(b0 == 0xE0 && static_cast<unsigned char>(s[i + 1]) < 0xA0)) {
      const char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) |
                          (s[i + 2] & 0x3F);
      // A surrogate keeps its value in `cps` but marks the text invalid. For example, ED A0 80
      // decodes to U+D800.
      if (cp >= 0xD800 && cp <= 0xDFFF) out.valid = false;
      out.cps.push_back(cp);
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      const char32_t cp = (char32_t(b0 & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) |
                          (char32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      // Catches overlong 4-byte forms (below U+10000) and values past U+10FFFF. Only the lead byte
      // is consumed, so each continuation byte after it becomes its own U+FFFD. For example, F4 90
      // 80 80 gives four replacements.
      if (cp < 0x10000 || cp > 0x10FFFF) {
        out.valid = false;
        out.cps.push_back(0xFFFD);
        ++i;
        continue;
      }
      out.cps.push_back(cp);
      i += 4;
    } else {
      out.valid = false;
      out.cps.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

// Rejects text over `maximum` code points and text that is empty or only whitespace (all_of is
// true on empty input). It also rejects DEL and every C0 control, except tab, LF and CR when they
// are allowed.
bool plain_characters(const std::u32string& cps, std::size_t maximum, bool allow_line_controls) {
  if (cps.size() > maximum) return false;
  if (std::all_of(cps.begin(), cps.end(), [](char32_t c) { return is_unicode_space(c); })) return false;
  for (char32_t c : cps) {
    if (c == 127) return false;
    if (c < 32 && !(allow_line_controls && (c == '\t' || c == '\n' || c == '\r'))) return false;
  }
  return true;
}

// The sensitive-content patterns. Word boundaries are written as "not preceded by a Unicode
// letter, digit or underscore" (each boundary precedes a word character), which is exactly
// what \b means for Python str patterns, independent of the PCRE2 version's \w set.
#define TVX_WORD_START "(?<![\\p{L}\\p{N}_])"
// Matched against the raw UTF-8 text. The patterns cover a PEM private-key header, bearer tokens,
// "sk-" style keys, case-insensitive key/token/password assignments, image or octet-stream data
// URLs, and long base64-alphabet runs after one of two fixed prefixes.
constexpr std::array<const char*, 6> kSensitivePatterns = {
    "-----BEGIN (?:[A-Z0-9]+ )?PRIVATE KEY-----",
    TVX_WORD_START "Bearer\\s+[A-Za-z0-9._~+/=-]{16,}",
    TVX_WORD_START "sk-(?:proj-|ant-)?[A-Za-z0-9_-]{20,}",
    "(?i)" TVX_WORD_START "(?:api[_ -]?key|access[_ -]?token|password|passwd)\\s*[:=]\\s*\\S{4,}",
    "(?i)data\\s*:\\s*(?:image/|application/octet-stream)",
    "(?<![A-Za-z0-9+/])(?:iVBORw0KGgo|/9j/)[A-Za-z0-9+/=]{40,}",
};
#undef TVX_WORD_START

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Pcre2Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using Pcre2MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Compiled once on first use. Function-local static initialisation is thread-safe, and if
// compilation throws, the next call tries again.
const std::vector<Pcre2Code>& sensitive_patterns() {
  static const std::vector<Pcre2Code> compiled = [] {
    std::vector<Pcre2Code> out;
    for (const char* pattern : kSensitivePatterns) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
      if (code == nullptr) throw std::logic_error("chat sensitive pattern does not compile");
      out.emplace_back(code);
    }
    return out;
  }();
  return compiled;
}

// Stops at the first pattern that matches. A match error other than no-match throws rather than
// letting the text pass. The subject must already be valid UTF-8 because of PCRE2_UTF, which
// validate_text ensures before calling.
bool holds_sensitive_content(std::string_view utf8) {
  for (const auto& code : sensitive_patterns()) {
    Pcre2MatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0,
                               0, data.get(), nullptr);
    if (rc >= 0) return true;
    if (rc != PCRE2_ERROR_NOMATCH) throw std::runtime_error("chat sensitive pattern match failed");
  }
  return false;
}

using chat_detail::invalid;

// Accepts both letter cases. validate_attachments lowercases the digest afterwards.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// The checks run in a fixed order: type, then character count and plain characters (MAX_TEXT code
// points, line controls allowed), then Unicode validity, then sensitive content. The original
// bytes are returned unchanged.
std::string validate_text(const Json& value) {
  if (!value.is_string()) throw invalid(kTextMessage);
  const std::string& text = value.get_ref<const std::string&>();
  const LenientText decoded = decode_lenient(text);
  if (!plain_characters(decoded.cps, MAX_TEXT, true)) throw invalid(kTextMessage);
  if (!decoded.valid) throw invalid(kTextUnicode);
  if (holds_sensitive_content(text)) throw ChatError("CHAT_SENSITIVE_CONTENT", kSensitive);
  return text;
}

// Same checks as chat text, but limited to 128 code points with no tab, CR or LF, and without the
// sensitive-content scan.
std::string validate_remote_peer_label(const Json& value) {
  constexpr char kMessage[] = "Remote PC display name must be 1..128 plain characters.";
  if (!value.is_string()) throw invalid(kMessage);
  const std::string& text = value.get_ref<const std::string&>();
  const LenientText decoded = decode_lenient(text);
  if (!plain_characters(decoded.cps, 128, false)) throw invalid(kMessage);
  if (!decoded.valid) throw invalid("Remote PC display name must be valid Unicode.");
  return text;
}

// Each item must have exactly the keys path, sha256 and size_bytes. The path goes through the
// attachment-path check and then through validate_text, so the sensitive patterns apply to it too.
// The result is rebuilt from the checked values, with the digest in lowercase.
Json validate_attachments(const Json& value) {
  if (!value.is_array() || value.size() > MAX_ATTACHMENTS) {
    throw invalid("Attach at most 8 file metadata references.");
  }
  Json out = Json::array();
  for (const Json& item : value) {
    if (!item.is_object() || item.size() != 3 || !item.contains("path") || !item.contains("sha256") ||
        !item.contains("size_bytes")) {
      throw invalid("Attachments require path, sha256 and size_bytes only.");
    }
    const Json& path = item["path"];
    if (!path.is_string() ||
        !plain_characters(decode_lenient(path.get_ref<const std::string&>()).cps, MAX_ATTACHMENT_PATH,
                          false)) {
      throw invalid("Attachment paths require 1 to 1024 plain characters.");
    }
    validate_text(path);
    const Json& digest = item["sha256"];
    if (!digest.is_string() || !is_hex64(digest.get_ref<const std::string&>())) {
      throw invalid("Attachment sha256 must be 64 hexadecimal characters.");
    }
    const Json& size = item["size_bytes"];
    // Non-integers, and integers that json_as_int64 cannot represent, both fail the check below.
    const auto size_value = json_is_integer(size) ? json_as_int64(size) : std::nullopt;
    if (!size_value || *size_value < 0 || *size_value > MAX_ATTACHMENT_SIZE) {
      throw invalid("Attachment size_bytes must be an integer from 0 to 9007199254740991.");
    }
    std::string lower = digest.get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c; });
    Json entry = Json::object();
    entry["path"] = path;
    entry["sha256"] = lower;
    entry["size_bytes"] = *size_value;
    out.push_back(std::move(entry));
  }
  return out;
}

// ---------------------------------------------------------------------------------------

ChatStore::ChatStore(const fs::path& database_path, std::shared_ptr<Clock> clock,
                     std::optional<fs::path> archive_dir)
    : clock_(clock ? std::move(clock) : SystemClock::instance()),
      database_path_(fs::absolute(database_path)) {
  // Without an explicit directory, backups go to "chat-archives" beside the database file.
  archive_dir_ = archive_dir ? fs::absolute(*archive_dir) : database_path_.parent_path() / "chat-archives";
  SqliteDatabase::OpenOptions options;
  options.journal_mode = "DELETE";
  options.synchronous = "FULL";
  options.secure_delete = true;
  // Foreign keys must be on for the ON DELETE CASCADE clauses that prune_pass relies on when it
  // deletes from `messages`.
  options.foreign_keys = true;
  db_ = SqliteDatabase::open(database_path_, options);
  // The schema must exist before the opening prune pass queries it.
  open_schema();
  try {
    prune();
  } catch (const ChatError& error) {
    // The store opens with its active messages intact; status reports the backup error.
    if (error.code() != "CHAT_ARCHIVE_BACKUP_FAILED") throw;
  }
}

// close() can throw, and an exception must not leave a destructor.
ChatStore::~ChatStore() {
  try {
    close();
  } catch (...) {
  }
}

// Every database access goes through this method, so any use after close() throws logic_error.
SqliteDatabase& ChatStore::db() {
  if (!db_ || !db_->is_open()) throw std::logic_error("The chat store is closed.");
  return *db_;
}

namespace {

// Revision tables of one prefix ("chat_" or "chat_archive_"), referencing `parent`.
void create_revision_tables(SqliteDatabase& db, const std::string& p, const std::string& parent) {
  // Rows in these tables are deleted together with their parent message.
  const std::string ref = " REFERENCES " + parent + "(id) ON DELETE CASCADE";
  db.exec("CREATE TABLE IF NOT EXISTS " + p + "remote_origins (message_id INTEGER PRIMARY KEY" + ref +
          ", peer_label TEXT NOT NULL)");
  db.exec("CREATE TABLE IF NOT EXISTS " + p + "ai_recipients (message_id INTEGER PRIMARY KEY" + ref +
          ", actor_ids TEXT NOT NULL)");
  db.exec("CREATE TABLE IF NOT EXISTS " + p + "revision_reads (message_id INTEGER NOT NULL" + ref +
          ", actor_id TEXT NOT NULL, revision INTEGER NOT NULL, read_at REAL NOT NULL,"
          " last_read_at REAL NOT NULL, PRIMARY KEY (message_id, actor_id, revision))");
  db.exec("CREATE TABLE IF NOT EXISTS " + p + "pending_revisions (message_id INTEGER NOT NULL" + ref +
          ", actor_id TEXT NOT NULL, revision INTEGER NOT NULL, PRIMARY KEY (message_id, actor_id))");
  db.exec("CREATE TABLE IF NOT EXISTS " + p + "edit_history (message_id INTEGER NOT NULL" + ref +
          ", revision INTEGER NOT NULL, editor_id TEXT NOT NULL, edited_at REAL NOT NULL,"
          " before_text TEXT NOT NULL, after_text TEXT NOT NULL, changes TEXT NOT NULL,"
          " PRIMARY KEY (message_id, revision))");
}

// Receipt tables shared by the active and archive groups.
void create_receipt_tables(SqliteDatabase& db, const std::string& p, const std::string& parent) {
  const std::string ref = " REFERENCES " + parent + "(id) ON DELETE CASCADE";
  db.exec("CREATE TABLE IF NOT EXISTS " + p + "reads (message_id INTEGER NOT NULL" + ref +
          ", actor_id TEXT NOT NULL, read_at REAL NOT NULL, PRIMARY KEY (message_id, actor_id))");
  db.exec("CREATE TABLE IF NOT EXISTS " + p + "read_activity (message_id INTEGER NOT NULL" + ref +
          ", actor_id TEXT NOT NULL, last_read_at REAL NOT NULL, PRIMARY KEY (message_id, actor_id))");
  db.exec("CREATE TABLE IF NOT EXISTS " + p + "fetches (message_id INTEGER NOT NULL" + ref +
          ", actor_id TEXT NOT NULL, fetched_at REAL NOT NULL, PRIMARY KEY (message_id, actor_id))");
}

}  // namespace

// Creates the active tables, then the archive tables, then the revision tables of both groups. Two
// column migrations each run in their own transaction: `attachments` gets a '[]' default, and
// `size_bytes` stays nullable, so batches written before it read back as NULL.
void ChatStore::open_schema() {
  std::lock_guard lock(mutex_);
  SqliteDatabase& d = db();
  d.exec(
      "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " sender_id TEXT NOT NULL, recipient TEXT NOT NULL, text TEXT NOT NULL, created_at REAL NOT NULL)");
  create_receipt_tables(d, "chat_", "messages");
  d.exec("CREATE TABLE IF NOT EXISTS chat_activity (actor_id TEXT PRIMARY KEY, last_fetched_at REAL NOT NULL)");
  d.exec(
      "CREATE TABLE IF NOT EXISTS chat_edits (message_id INTEGER PRIMARY KEY REFERENCES messages(id)"
      " ON DELETE CASCADE, revision INTEGER NOT NULL, edited_at REAL NOT NULL)");
  {
    SqliteTransaction tx(d);
    d.add_column_if_missing("messages", "attachments", "TEXT NOT NULL DEFAULT '[]'");
    tx.commit();
  }
  d.exec(
      "CREATE TABLE IF NOT EXISTS chat_archive_messages (id INTEGER PRIMARY KEY, sender_id TEXT NOT NULL,"
      " recipient TEXT NOT NULL, text TEXT NOT NULL, created_at REAL NOT NULL, attachments TEXT NOT NULL,"
      " archived_at REAL NOT NULL, archive_reason TEXT NOT NULL)");
  create_receipt_tables(d, "chat_archive_", "chat_archive_messages");
  d.exec(
      "CREATE TABLE IF NOT EXISTS chat_archive_edits (message_id INTEGER PRIMARY KEY REFERENCES"
      " chat_archive_messages(id) ON DELETE CASCADE, revision INTEGER NOT NULL, edited_at REAL NOT NULL)");
  d.exec(
      "CREATE TABLE IF NOT EXISTS chat_archive_batches (batch_id TEXT PRIMARY KEY, created_at REAL NOT NULL,"
      " backup_filename TEXT NOT NULL, sha256 TEXT NOT NULL, first_id INTEGER NOT NULL,"
      " last_id INTEGER NOT NULL, message_count INTEGER NOT NULL, message_ids TEXT NOT NULL)");
  {
    SqliteTransaction tx(d);
    d.add_column_if_missing("chat_archive_batches", "size_bytes", "INTEGER");
    tx.commit();
  }
  for (const auto& [p, parent] : {std::pair<std::string, std::string>{"chat_", "messages"},
                                  {"chat_archive_", "chat_archive_messages"}}) {
    create_revision_tables(d, p, parent);
    // Receipts from before revision reads existed count as reads of the revision current now.
    // Existing revision reads are left alone, so this is a no-op on later opens.
    SqliteTransaction tx(d);
    // A read of a message whose edit row has revision 2 becomes a revision-2 read. A never-edited
    // message gives revision 0. Without read activity, last_read_at falls back to read_at.
    d.run("INSERT INTO " + p + "revision_reads (message_id, actor_id, revision, read_at, last_read_at)"
          " SELECT r.message_id, r.actor_id, COALESCE(e.revision, 0), r.read_at,"
          " COALESCE(a.last_read_at, r.read_at) FROM " + p + "reads r"
          " LEFT JOIN " + p + "edits e ON e.message_id = r.message_id"
          " LEFT JOIN " + p + "read_activity a ON a.message_id = r.message_id AND a.actor_id = r.actor_id"
          " WHERE NOT EXISTS (SELECT 1 FROM " + p + "revision_reads x"
          " WHERE x.message_id = r.message_id AND x.actor_id = r.actor_id)");
    tx.commit();
  }
}

// Gives every message that has no ai_recipients row the sorted list of required agents it was
// addressed to. The reserved ids, the sender itself, and agents other than the recipient (unless
// the recipient is "all") are left out. Remote senders get an empty list. For example, agents {a,
// b}, sender a and recipient "all" give ["b"]. Null ids write nothing.
void ChatStore::snapshot_ai_recipients(const ChatAgentIds& required_ai_ids) {
  if (!required_ai_ids) return;
  for (const std::string& id : *required_ai_ids) {
    // Every id is checked before any row is written.
    if (id.empty()) throw invalid("AI recipients must be actor identifiers.");
  }
  const std::set<std::string> agents(required_ai_ids->begin(), required_ai_ids->end());
  SqliteDatabase& d = db();
  const auto rows = d.query(
      "SELECT m.id, m.sender_id, m.recipient FROM messages m WHERE NOT EXISTS"
      " (SELECT 1 FROM chat_ai_recipients a WHERE a.message_id = m.id) ORDER BY m.id");
  for (const auto& row : rows) {
    const std::string sender = row.text("sender_id");
    const std::string recipient = row.text("recipient");
    Json ids = Json::array();
    if (!chat_detail::is_remote_sender(sender)) {
      for (const std::string& agent : agents) {  // std::set: already sorted
        if (agent == "all" || agent == "user" || agent == "controller" || agent == sender) continue;
        if (recipient != "all" && agent != recipient) continue;
        ids.push_back(agent);
      }
    }
    d.run("INSERT INTO chat_ai_recipients (message_id, actor_ids) VALUES (?, ?)",
          {row.integer("id"), spaced_json(ids, true)});
  }
}

// Checks only the remote metadata. It prunes before the insert and again after, since the new
// message can push the count over capacity. Waiters are woken only after commit and after the lock
// is released.
Json ChatStore::send(const std::string& sender, const std::string& recipient, const std::string& text,
                     const Json& attachments, const ChatAgentIds& required_ai_ids,
                     const std::optional<std::string>& remote_label) {
  if (remote_label) {
    // The sender needs something after the "remote-peer:" prefix.
    if (!chat_detail::is_remote_sender(sender) || sender.size() <= std::string_view("remote-peer:").size()) {
      throw invalid("Remote PC metadata requires a remote-peer sender.");
    }
    validate_remote_peer_label(*remote_label);
  }
  Json record;
  {
    std::lock_guard lock(mutex_);
    SqliteDatabase& d = db();
    SqliteTransaction tx(d);
    prune_pass();
    d.run("INSERT INTO messages (sender_id, recipient, text, created_at, attachments) VALUES (?, ?, ?, ?, ?)",
          {sender, recipient, text, clock_->now(), spaced_json(attachments.is_null() ? Json::array() : attachments)});
    const std::int64_t id = d.last_insert_rowid();
    if (remote_label) {
      d.run("INSERT INTO chat_remote_origins (message_id, peer_label) VALUES (?, ?)", {id, *remote_label});
    }
    snapshot_ai_recipients(required_ai_ids);
    prune_pass();
    record = build_record(id, false, {});
    tx.commit();
  }
  notify();
  return record;
}

// The generation is bumped under change_mutex_, so a waiter that compares it under the same lock
// cannot miss it.
void ChatStore::notify() {
  {
    std::lock_guard lock(change_mutex_);
    ++change_generation_;
  }
  change_.notify_all();
}

// Read this before reading the store, then pass it to wait_for_change. A change made in between
// ends that wait at once instead of being lost.
std::uint64_t ChatStore::change_signal() const {
  std::lock_guard lock(change_mutex_);
  return change_generation_;
}

// Takes the generation at the moment of the call, so changes made before it do not end this wait.
bool ChatStore::wait(double seconds) { return wait_for_change(change_signal(), seconds); }

bool ChatStore::wait_for_change(std::uint64_t seen, double seconds) {
  // On the system clock the condition's own timed wait keeps the deadline (in slices of a
  // minute, which no waiter of the broker reaches). An injected clock is followed in short
  // slices, so that a test clock moved past the deadline ends the wait within one slice; on
  // the system clock such slices would only wake every idle waiter twenty times a second.
  const bool system_clock = dynamic_cast<SystemClock*>(clock_.get()) != nullptr;
  const double slice = system_clock ? 60.0 : 0.05;
  const double deadline = clock_->monotonic() + std::max(0.0, seconds);
  std::unique_lock lock(change_mutex_);
  ++waiters_;
  bool woken = false;
  while (true) {
    if (change_generation_ != seen) {
      woken = true;
      break;
    }
    // Returns true only when the generation differs from `seen`. Zero or negative seconds still
    // return true if a change is already visible. waiters_ counts the callers currently inside
    // this loop.
    const double remaining = deadline - clock_->monotonic();
    if (remaining <= 0) break;
    change_.wait_for(lock, std::chrono::duration<double>(std::min(remaining, slice)));
  }
  --waiters_;
  return woken;
}

std::size_t ChatStore::waiter_count() const {
  std::lock_guard lock(change_mutex_);
  return waiters_;
}

// Wakes waiters first so they return promptly. Closing under the store lock waits for any
// operation in progress. A second call finds db_ empty and does nothing.
void ChatStore::close() {
  notify();
  std::lock_guard lock(mutex_);
  if (db_) {
    db_->close();
    db_.reset();
  }
}

}  // namespace talvex
