// The room library behind library sync's port: the hub hands this to peers::PeerSync, which
// reaches the library only through it.
#pragma once

#include <string>
#include <string_view>

#include "collaboration/library_store.h"
#include "peers/peer_sync_library.h"

namespace talvex::collaboration {

// Library sync and the library must name the common room identically; a mismatch fails the build.
static_assert(std::string_view(peers::kCommonRoom) == std::string_view(kCommonRoom));

// Each override forwards straight to the store and keeps no state of its own.
class LibrarySyncAdapter final : public peers::PeerSyncLibrary {
 public:
  // Holds a reference, so the store must outlive the adapter.
  explicit LibrarySyncAdapter(LibraryStore& store) : store_(store) {}
  Json import_room(const std::string& actor, const Json& bundle, const Json& readers,
                   const Json& local_operator) override {
    return store_.import_room(actor, bundle, readers, local_operator);
  }
  void replace_import_readers(const std::string& room_id, const std::string& origin_device_id,
                              const std::string& source_room_id, const Json& expected_readers,
                              const Json& new_readers) override {
    // As on the store, the caller must already be inside a transaction opened on connection() and
    // does the commit.
    store_.replace_import_readers(room_id, origin_device_id, source_room_id, expected_readers, new_readers);
  }
  Json room_audience(const std::string& actor, const Json& room_id) override {
    return store_.room_audience(actor, room_id);
  }
  SqliteDatabase& connection() override { return store_.connection(); }
  const std::string& origin_device_id() const override { return store_.origin_device_id(); }
  // Lends out the store's own recursive mutex, so sync work and store calls serialize on the same
  // lock.
  std::recursive_mutex& lock() override { return store_.lock(); }

 private:
  LibraryStore& store_;
};

}  // namespace talvex::collaboration
