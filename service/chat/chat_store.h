// Folder service/chat/: the chat store and its archive. It calls only common/; the broker's chat
// facade is its one caller.
//
// The chat mailbox between the operator, the agents, the program's notices and paired PCs:
// a bounded active mailbox with revisions and receipts in chat.sqlite3, and an archive that
// evicted messages move into (archive tables plus content-addressed JSON-lines backups).
//
// The store authenticates nobody: it trusts the chat identity its caller passes. Every text
// it keeps is untrusted data.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"

namespace talvex {

class SqliteDatabase;

inline constexpr std::int64_t MAX_MESSAGES = 500;
inline constexpr double RETENTION_SECONDS = 604800;
inline constexpr std::size_t MAX_TEXT = 32000;
inline constexpr std::size_t MAX_MESSAGE_REQUEST_BYTES = 524288;
inline constexpr std::size_t MAX_READ_MESSAGE_BYTES = 524288;
inline constexpr std::int64_t MAX_DIFF_PRODUCT = 1000000;
inline constexpr std::size_t MAX_ATTACHMENTS = 8;
inline constexpr std::size_t MAX_ATTACHMENT_PATH = 1024;
inline constexpr std::int64_t MAX_ATTACHMENT_SIZE = 9007199254740991;
inline constexpr int ARCHIVE_WARNING_PERCENT = 80;
inline constexpr std::int64_t MAX_EXPORT_PAGE = 500;
inline constexpr std::int64_t ARCHIVE_BATCH_SIZE = 100;
inline constexpr std::size_t EDIT_HISTORY_PAGE = 5;
inline constexpr std::string_view USER_EDIT_MARKER = "*** 사용자 수정 ***";
inline constexpr std::string_view CHAT_ARCHIVE_SCHEMA = "talvex-chat-archive-v1";

class ChatError : public CodedError {
 public:
  ChatError(std::string code, std::string message, int status = 400)
      : CodedError(std::move(code), std::move(message), status) {}
};

// The message text rule (also used by the broker, the room library and the collaboration
// services). Returns the text unchanged.
std::string validate_text(const Json& value);
// A paired PC's display label.
std::string validate_remote_peer_label(const Json& value);
// Checked attachment references: a new list of {path, sha256 (lower case), size_bytes}.
Json validate_attachments(const Json& value);

// Difference spans between two texts (code point sequences) for the history entry of
// `revision` made by `editor`: longest-matching-block spans, or one prefix/suffix span when
// the product of the lengths exceeds MAX_DIFF_PRODUCT.
Json chat_edit_changes(std::string_view before, std::string_view after, std::int64_t revision,
                       std::string_view editor);

namespace chat_detail {
inline ChatError invalid(std::string message) { return ChatError("invalid_argument", std::move(message)); }
// "YYYY-MM-DDTHH:MM:SS.mmm+00:00" of epoch seconds.
std::string iso(double epoch_seconds);
bool is_remote_sender(std::string_view sender);
}  // namespace chat_detail

// Active agent ids, in enrolment order, as the broker passes them; nullopt takes no snapshot.
using ChatAgentIds = std::optional<std::vector<std::string>>;

struct ChatReadOptions {
  std::int64_t since_id = 0;
  std::int64_t limit = 100;
  bool unread_only = false;
  std::vector<std::int64_t> mark_read_ids;
  std::optional<std::int64_t> before_id;
  bool mark_read = false;
  bool exclude_self = false;
  std::optional<std::int64_t> preview_chars;
  Json mark_read_revisions = nullptr;  // revision map (null: none)
  Json exclude_revisions = nullptr;    // revision map (null: none)
  Json exclude_remote = false;         // must be a boolean
  Json compact = false;                // must be a boolean
  // Broker-internal: decorates a record only to measure it against the byte budget.
  std::function<Json(const Json&)> message_enricher;
  // Broker-internal: bytes kept free for the rest of the reply.
  std::int64_t response_reserve = 4096;
  // Broker-internal: the operator display scope (local agents whose direct chats are shown).
  std::optional<std::vector<std::string>> operator_ai_ids;
  // Broker-internal: revisions the operator display already holds (revision map).
  Json operator_loaded_revisions = nullptr;
};

// Export arguments arrive unchecked from the broker; the store checks them.
struct ChatExportOptions {
  Json since_id = 0;
  Json limit = 100;
  Json before_id = nullptr;
  Json compact = false;
};

class ChatStore {
 public:
  // Opens (creating or migrating) the database. The archive folder defaults to
  // "chat-archives" beside the database file.
  explicit ChatStore(const std::filesystem::path& database_path,
                     std::shared_ptr<Clock> clock = nullptr,
                     std::optional<std::filesystem::path> archive_dir = std::nullopt);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // Stores a message unvalidated (callers validate) and returns its record.
  Json send(const std::string& sender, const std::string& recipient, const std::string& text,
            const Json& attachments = Json::array(), const ChatAgentIds& required_ai_ids = std::nullopt,
            const std::optional<std::string>& remote_label = std::nullopt);

  Json read(const std::string& identity, const ChatReadOptions& options = {},
            const ChatAgentIds& required_ai_ids = std::nullopt);
  std::optional<Json> get(const std::string& identity, std::int64_t message_id,
                          const ChatAgentIds& required_ai_ids = std::nullopt);
  Json export_messages(const std::string& identity, const ChatExportOptions& options = {},
                       const ChatAgentIds& required_ai_ids = std::nullopt);
  Json status(const std::string& identity, const ChatAgentIds& required_ai_ids = std::nullopt,
              bool read_only = false);
  Json participant_activity(const std::string& viewer, const std::vector<std::string>& identities,
                            const ChatAgentIds& required_ai_ids = std::nullopt, bool read_only = false);
  Json edit(const std::string& identity, std::int64_t message_id, const std::string& text,
            std::int64_t expected_revision, const ChatAgentIds& required_ai_ids = std::nullopt,
            bool allow_user_override = false);

  // Checks a map of decimal message ids to revisions; `name` leads the error message.
  static std::map<std::int64_t, std::int64_t> revision_map(const Json& value, std::string_view name);

  // The change signal: a count that moves with everything that can change what a read
  // answers (a send, an edit, an eviction, close, and the broker's notify after a rename or a
  // revocation). notify moves it and wakes every waiter. A waiter takes the signal's value
  // before it reads and then waits for a change from that value, so a change that lands
  // between its read and its wait is not lost.
  void notify();
  std::uint64_t change_signal() const;
  // Waits until the signal differs from `seen` or `seconds` passed (on the store's monotonic
  // clock); answers whether it moved.
  bool wait_for_change(std::uint64_t seen, double seconds);
  // The same from the signal's value now.
  bool wait(double seconds);
  std::size_t waiter_count() const;

  // One eviction pass in its own transaction.
  void prune();
  Json archive_batches(const Json& limit = 100, const Json& after_sequence = 0);
  Json archive_batch_messages(const Json& batch_id, const std::string& identity);

  // Wakes every waiter, then closes the connection; later operations fail.
  void close();

  const std::filesystem::path& archive_dir() const { return archive_dir_; }

 private:
  // One active message as seen by one identity.
  struct MessageState {
    std::int64_t id = 0;
    std::string sender;
    std::string recipient;
    double created_at = 0;
    std::int64_t revision = 0;
    std::optional<std::int64_t> pending_revision;
    std::int64_t read_level = -1;  // highest revision read (0: legacy receipt only, -1: none)
    bool has_origin = false;
    bool visible_to(const std::string& identity) const {
      return sender == identity || recipient == identity || recipient == "all";
    }
    bool read_current() const { return read_level >= revision; }
    bool pending() const { return pending_revision && *pending_revision == revision; }
    bool unread_for(const std::string& identity) const {
      return visible_to(identity) && ((sender != identity && !read_current()) || pending());
    }
  };
  enum class View { kFull, kPreview, kCompact, kFullHistory };
  struct RecordOptions {
    View view = View::kFull;
    std::int64_t preview_chars = 0;
    bool compact = false;
    const std::string* viewer = nullptr;
    bool export_keys = false;
  };

  SqliteDatabase& db();
  void open_schema();
  void snapshot_ai_recipients(const ChatAgentIds& required_ai_ids);
  void prune_pass();
  void prune_tolerant();
  struct BackupResult {
    std::string digest;
    std::string filename;
    std::int64_t size = 0;
  };
  BackupResult write_backup(const std::string& payload, double now);
  void record_backup_failure(double now);

  std::vector<MessageState> load_states(const std::string& identity);
  Json build_record(std::int64_t id, bool archived, const RecordOptions& options);
  // The records of `ids` (id, archived) in the given order, read with one query per kind of
  // per-message data instead of one per message.
  std::vector<Json> build_records(const std::vector<std::pair<std::int64_t, bool>>& ids,
                                  const RecordOptions& options);
  struct RecordRows;
  static std::map<std::int64_t, RecordRows> load_record_rows(SqliteDatabase& d, const std::vector<std::int64_t>& ids,
                                                             bool archived, const std::string* viewer);
  static Json compose_record(std::int64_t id, bool archived, const RecordOptions& options, const RecordRows& rows);
  void mark_read(std::int64_t message_id, const std::string& identity);
  void replace_fetch(std::int64_t message_id, const std::string& identity, double at);
  std::int64_t unread_count(const std::vector<MessageState>& states, const std::string& identity);
  Json status_locked(const std::string& identity);

  std::shared_ptr<Clock> clock_;
  std::filesystem::path database_path_;
  std::filesystem::path archive_dir_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<SqliteDatabase> db_;
  Json backup_error_ = nullptr;

  mutable std::mutex change_mutex_;
  std::condition_variable_any change_;
  std::uint64_t change_generation_ = 0;
  std::size_t waiters_ = 0;
};

}  // namespace talvex
