// Library sync: imported copies of rooms that paired PCs publish, kept by paged polling. Each
// subscription (one outgoing peer, one of its published rooms) reads the room in full every
// cycle through the three cursors of the room bundle and merges each page into the library as
// a foreign copy. All state lives in peer-sync.sqlite3; the remote PC runs nothing for us and
// imported data stays untrusted reference material.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "peers/peer_sync_library.h"

namespace talvex::peers {

class PeerSyncError : public CodedError {
 public:
  using CodedError::CodedError;
};

inline constexpr std::int64_t PAGE_LIMIT = 100;
inline constexpr double CATCHUP_SECONDS = 5;
inline constexpr std::size_t MAX_BUNDLE_BYTES = 4'194'304;
inline constexpr std::size_t MAX_SUBSCRIPTIONS = 100;
inline constexpr std::int64_t MAX_CYCLE_PAGES = 10'000;
inline constexpr const char* kPeerSyncFolder = "peer-sync";
inline constexpr const char* kPeerSyncDatabase = "peer-sync.sqlite3";

// The subscription id: SHA-256 of the compact JSON array [peer id, room id].
std::string subscription_id(const std::string& peer_id, const std::string& room_id);

// The checks of one fetched page against the subscription's room, its saved origin and its
// three saved cursors (since_id, imported_after, summary_after); throws PeerSyncError (400).
void check_library_page(const Json& page, const std::string& room_id, const std::optional<std::string>& saved_origin,
                        const std::array<std::int64_t, 3>& saved);

// What library sync uses of the peer link.
struct PeerSyncLink {
  // The peer status record; throws when it cannot be read.
  std::function<Json()> status;
  // One page of /library/read with limit and cursors {since_id, imported_after, summary_after};
  // throws (a CodedError carries the failure's code).
  std::function<Json(const std::string& peer_id, const std::string& room_id, std::int64_t limit,
                     const Json& cursors)>
      pull;
  // The link lock, taken after the sync lock; none: nothing to take.
  std::recursive_mutex* lock = nullptr;
};

class PeerSync {
 public:
  // Opens (and migrates) the database in `folder` when it exists; the first saved
  // subscription creates the folder and the database. `library` outlives the sync.
  PeerSync(const std::filesystem::path& folder, PeerSyncLink link, PeerSyncLibrary& library,
           std::shared_ptr<Clock> clock);
  ~PeerSync();
  PeerSync(const PeerSync&) = delete;
  PeerSync& operator=(const PeerSync&) = delete;

  Json configure(const Json& args);
  Json status();
  Json change_readers(const Json& args);
  // Optional fences: the listener address and connection epoch the caller saw.
  Json retry_saved(const Json& args, const std::optional<Json>& expected_bind_ip = std::nullopt,
                   const std::optional<std::int64_t>& expected_epoch = std::nullopt);
  Json tick();
  void close();

  const std::filesystem::path& database_path() const { return path_; }

 private:
  struct InFlight {
    std::string id;
    std::int64_t generation = 0;
  };

  // Creates the folder and the tables when missing, adds late columns and reopens
  // interrupted fetches.
  void open_database();
  Json status_locked();
  std::optional<SqliteRow> row_by_id(const std::string& id);
  Json record(const SqliteRow& row) const;
  void require_open() const;
  void pause(const SqliteRow& row, const std::string& reason, double now);
  void resume(const SqliteRow& row, double now);
  void remove(const SqliteRow& row, const std::string& code, double now);
  void fail(const SqliteRow& row, const std::string& code, double now);
  // Pauses, resumes or removes every enabled row from this status record; true when paused.
  bool apply_status(const Json& peer_status, double now);
  void pause_all(const std::string& reason, double now);
  // Steps 8 to 10 of a tick once the page (or its failure) is back.
  void commit_page(const InFlight& flight, const Json& fence, const std::optional<Json>& page,
                   const std::string& failure);

  std::filesystem::path folder_;
  std::filesystem::path path_;
  PeerSyncLink link_;
  PeerSyncLibrary& library_;
  std::shared_ptr<Clock> clock_;
  std::recursive_mutex lock_;  // the sync lock
  std::unique_ptr<SqliteDatabase> db_;
  std::optional<InFlight> in_flight_;
  bool closed_ = false;
  Json final_status_;
};

}  // namespace talvex::peers
