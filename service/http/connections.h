// The local API's connections between accept and reply. A connection that is only waiting
// (for its request head, for the next request on keep-alive, or for the client to finish
// after a final reply) holds no thread: one reader thread watches them all with epoll. Only
// a connection whose request head has arrived is handed to a request thread, so idle
// connections can neither exhaust threads nor delay a fresh request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/http_codec.h"
#include "service/http/server.h"

namespace talvex {

// A request thread with nothing to do for this long ends; the pool grows again on demand.
inline constexpr double kRequestThreadIdleSeconds = 2.0;
// After a final reply, what the client still sends is read and dropped for this long (and
// up to this many bytes): closing with unread data would reset the reply in flight.
inline constexpr double kLingerSeconds = 2.0;
inline constexpr std::size_t kLingerBytes = 1 << 20;

// Descriptors kept back from connections when the open-file limit is low, so the broker
// can still open its files while the server is at its connection limit.
std::size_t connection_limit_for(std::uint64_t open_file_limit);

// The waiting connections in the order they are closed to make room: those draining after
// their final reply first, then those waiting for a head, each quietest first. Kept sorted
// as connections come and go, so in a flood of idle connections a choice takes one look,
// however many are waiting. It walks on past every candidate that cannot be closed (one
// with unread bytes), so a choice among many of those costs a look at each.
class ShedOrder {
 public:
  struct Entry {
    bool draining = false;
    double last_activity = 0;
    std::uint64_t id = 0;
  };

  void add(const Entry& entry) { entries_.insert(key(entry)); }
  void remove(const Entry& entry) { entries_.erase(key(entry)); }
  std::size_t size() const { return entries_.size(); }

  // The first entry in drop order that `usable` accepts (it is asked only of entries in
  // that order, up to the first it accepts); false when none is.
  template <typename Usable>
  bool first(Usable&& usable, Entry& chosen) const {
    for (const Key& k : entries_) {
      const Entry entry{k.rank == 0, k.last_activity, k.id};
      if (usable(entry)) {
        chosen = entry;
        return true;
      }
    }
    return false;
  }

  // The ids of the entries quiet for at least their phase's allowance at `now`.
  std::vector<std::uint64_t> expired(double now, double draining_allowance, double head_allowance) const;

 private:
  struct Key {
    int rank;  // 0 draining, 1 waiting for a head
    double last_activity;
    std::uint64_t id;
    bool operator<(const Key& other) const {
      if (rank != other.rank) return rank < other.rank;
      if (last_activity != other.last_activity) return last_activity < other.last_activity;
      return id < other.id;
    }
  };
  static Key key(const Entry& entry) { return Key{entry.draining ? 0 : 1, entry.last_activity, entry.id}; }

  std::set<Key> entries_;
};

class ConnectionHub : public std::enable_shared_from_this<ConnectionHub> {
 public:
  ConnectionHub(std::shared_ptr<const ServerContext> context, std::size_t max_connections);
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  // Takes ownership of an accepted socket. Its socket time-outs are set before a request
  // thread first reads from it; one whose time-outs cannot be set is closed then.
  void add(int fd);
  // True when another connection may be accepted without passing the limit.
  bool has_room();
  // Closes the waiting connection that matters least: one draining after its final reply,
  // else the one without a complete request head that was quiet the longest. A connection
  // whose head has arrived is never chosen, nor one with received bytes the reader has not
  // taken yet (they may be a request head, and closing over unread bytes resets the reply
  // in flight). A candidate of the order without a connection is dropped from the order and
  // passed over (a debug build stops at it). False when there is none.
  bool shed_one();
  // Closes every waiting connection and lets the request threads finish what was handed to
  // them; a kept-alive connection returning afterwards is closed. Idempotent.
  void stop();

  std::size_t open_connections();
  std::size_t request_threads();
  std::size_t max_connections() const { return max_connections_; }

 private:
  struct Connection;
  using ConnectionPtr = std::unique_ptr<Connection>;

  void reader_loop();
  void worker_loop();
  bool next_head_soon(Connection& connection);
  void on_readable(std::uint64_t id);
  void expire_locked(double now);
  void watch_locked(ConnectionPtr connection);
  void make_ready_locked(ConnectionPtr connection);
  void spawn_workers_locked();
  void give_back(ConnectionPtr connection, int outcome);
  ConnectionPtr take_locked(std::uint64_t id, bool keep);
  void forget_locked(std::uint64_t id);
  static ShedOrder::Entry order_entry(const Connection& connection);

  friend struct ConnectionHubProbe;  // tests: reaches order_ to break its agreement with waiting_

  std::shared_ptr<const ServerContext> context_;
  const std::size_t max_connections_;
  int epoll_fd_ = -1;

  std::mutex mutex_;
  std::condition_variable work_;
  bool stopping_ = false;
  bool reader_started_ = false;
  std::uint64_t next_id_ = 1;
  std::size_t busy_ = 0;  // connections owned by a request thread or waiting for one
  std::unordered_map<std::uint64_t, ConnectionPtr> waiting_;
  ShedOrder order_;  // the same connections as waiting_
  std::deque<ConnectionPtr> ready_;
  std::size_t workers_ = 0;
  std::size_t idle_workers_ = 0;
};

}  // namespace talvex
