// What library sync uses of the room library: the import of a fetched page as a foreign copy,
// the reader change of an imported copy, and the connection and lock that let sync change its
// own database and the library's in one transaction. The hub fills it from the real library
// store (collaboration/library_sync_adapter.h), so peers/ never builds against collaboration/.
#pragma once

#include <mutex>
#include <string>

#include "common/json.h"
#include "common/sqlite.h"

namespace talvex::peers {

// The id of the library's common room, the one room every PC has.
inline constexpr const char* kCommonRoom = "common";

class PeerSyncLibrary {
 public:
  virtual ~PeerSyncLibrary() = default;
  // Stores a foreign bundle as an imported copy (the library's import) and answers its receipt.
  virtual Json import_room(const std::string& actor, const Json& bundle, const Json& readers,
                           const Json& local_operator) = 0;
  // Inside a transaction the caller opened on connection(); the caller commits.
  virtual void replace_import_readers(const std::string& room_id, const std::string& origin_device_id,
                                      const std::string& source_room_id, const Json& expected_readers,
                                      const Json& new_readers) = 0;
  // {id, origin_device_id, source_room_id, readers} of a room as `actor` sees it.
  virtual Json room_audience(const std::string& actor, const Json& room_id) = 0;
  virtual SqliteDatabase& connection() = 0;
  virtual const std::string& origin_device_id() const = 0;
  // The library lock, taken before connection() is used.
  virtual std::recursive_mutex& lock() = 0;
};

}  // namespace talvex::peers
