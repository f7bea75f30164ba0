// The room library over library.sqlite3: rooms that sort chat messages, byte-bounded room
// pages, and summaries that cite exact message revisions with frozen copies of what they cite.
// The chat mailbox stays the only authority for message content and visibility: the library
// asks it through the visibility callback and never stores local text except as evidence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/sqlite.h"

namespace talvex {

// The library's refusals; the chat store's own refusals pass through unchanged.
class LibraryError : public CodedError {
 public:
  using CodedError::CodedError;
};

inline constexpr const char* kCommonRoom = "common";
inline constexpr std::size_t kRoomReadBudget = 524288;
// The canonical JSON of a whole room bundle stays within this many bytes, on export and import.
inline constexpr std::size_t kBundleByteLimit = 4194304;

// A chat export page as this actor may see it. Options: since_id, limit, compact and, when
// given, before_id.
using LibraryVisibility = std::function<Json(const std::string& actor, const Json& options)>;
// The chat text rule: throws the chat store's refusal for text it would not store.
using LibraryTextRule = std::function<void(const std::string& text)>;

struct LibraryCallbacks {
  LibraryVisibility visible;
  LibraryTextRule chat_text;
};

// Plain text of at most `maximum` code points (blank only when allowed), each 4,000-character
// window (reaching back 500) through the chat text rule.
std::string library_plain_text(const Json& value, const std::string& label, std::size_t maximum,
                               bool allow_blank, const LibraryTextRule& chat_text);

class LibraryStore {
 public:
  // Throws LIBRARY_DEVICE_MISMATCH (409) when the database belongs to another device id.
  LibraryStore(const std::filesystem::path& database, const std::string& origin_device_id,
               LibraryCallbacks callbacks, std::shared_ptr<Clock> clock);
  ~LibraryStore();
  LibraryStore(const LibraryStore&) = delete;
  LibraryStore& operator=(const LibraryStore&) = delete;

  // Optional arguments are null when absent.
  Json create_room(const std::string& actor, const Json& name, const Json& description = nullptr,
                   const Json& summary_interval = nullptr);
  Json list_rooms(const std::string& actor, const Json& include_archived = nullptr);
  Json update_room(const std::string& actor, const Json& room_id, const Json& name = nullptr,
                   const Json& description = nullptr, const Json& summary_interval = nullptr);
  Json archive_room(const std::string& actor, const Json& room_id);
  Json restore_room(const std::string& actor, const Json& room_id);
  Json assign_message(const std::string& actor, const Json& room_id, const Json& message_id,
                      const Json& local_operator);
  Json validate_room_for_send(const std::string& actor, const Json& room_id);
  Json read_room(const std::string& actor, const Json& room_id, const Json& since_id = nullptr,
                 const Json& limit = nullptr, const Json& imported_after = nullptr,
                 const Json& compact = nullptr);
  Json save_summary(const std::string& actor, const Json& room_id, const Json& text, const Json& sources,
                    const Json& decisions = nullptr, const Json& open_tasks = nullptr,
                    const Json& checked_by = nullptr);
  Json list_summaries(const std::string& actor, const Json& room_id, const Json& after_sequence = nullptr,
                      const Json& limit = nullptr);
  Json summary_status(const std::string& actor, const Json& room_id);
  // One page of a room as a portable bundle; every refusal comes before any cursor is returned.
  Json export_room(const std::string& actor, const Json& room_id, const Json& since_id = nullptr,
                   const Json& limit = nullptr, const Json& imported_after = nullptr,
                   const Json& summary_after = nullptr);
  // Stores a foreign bundle as an imported copy; `readers` is null when none was given.
  Json import_room(const std::string& actor, const Json& bundle, const Json& readers, const Json& local_operator);
  // Library sync only: must run inside a transaction the caller opened on connection(); the
  // caller commits.
  void replace_import_readers(const std::string& room_id, const std::string& origin_device_id,
                              const std::string& source_room_id, const Json& expected_readers,
                              const Json& new_readers);
  // Library sync only: where a room as `actor` sees it came from and who reads it
  // {id, origin_device_id, source_room_id, readers (list, or null for a local room)};
  // ROOM_UNAVAILABLE otherwise.
  Json room_audience(const std::string& actor, const Json& room_id);
  SqliteDatabase& connection() { return db(); }
  void close();

  const std::string& origin_device_id() const { return origin_; }
  std::recursive_mutex& lock() { return lock_; }

 private:
  struct Room;
  struct Source;
  struct SourceState;

  SqliteDatabase& db();
  std::string now() const;
  std::string check_actor(const std::string& actor) const;
  Room room(const std::string& actor, const Json& room_id, bool writable);
  Room local_writable_room(const std::string& actor, const Json& room_id);
  Json room_record(const Room& room) const;
  Json set_archived(const std::string& actor, const Json& room_id, bool archived);
  std::optional<Json> visible_message(const std::string& actor, const Json& message_id);
  std::string mapped_room(std::int64_t message_id);
  // Looks up every id in first..last as the actor sees it, with its room mapping, in as few chat
  // pages and one mapping query.
  void visible_run(const std::string& actor, std::int64_t first, std::int64_t last,
                   std::map<std::int64_t, std::optional<Json>>& found, std::map<std::int64_t, std::string>& rooms);
  Json room_page(const std::string& actor, const Json& room_id, const Json& since_id, const Json& limit,
                 const Json& imported_after, const Json& compact, std::size_t budget, bool with_imported);
  std::vector<Source> parse_sources(const Json& sources) const;
  // The revisions of the chat records of a room page just read, by message id.
  using PageRecords = std::map<std::int64_t, std::int64_t>;
  SourceState source_state(const std::string& actor, const std::string& room_id,
                           const std::vector<Source>& sources, const PageRecords* known = nullptr);
  Json summary_listing(const std::string& actor, const Room& target, std::int64_t after, std::int64_t limit,
                       const PageRecords* known);
  Json summary_record(const SqliteRow& row, const SourceState& state, bool with_changes) const;
  Json portable_message(const Json& record) const;
  Json item_list(const Json& value, const std::string& label) const;
  struct Bundle;
  Bundle validate_bundle(const Json& bundle) const;
  Json portable_summary(const Json& value) const;
  Json validated_message(const Json& value) const;

  std::recursive_mutex lock_;
  std::unique_ptr<SqliteDatabase> db_;
  std::string origin_;
  LibraryCallbacks callbacks_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace talvex
