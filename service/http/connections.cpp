#include "service/http/connections.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace talvex {

namespace {

// How often the reader looks for connections past their time-out and for a stop request.
constexpr int kReaderTickMs = 100;
constexpr int kMaxEvents = 256;
constexpr auto kStickyWindow = std::chrono::milliseconds(10);

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Only a request thread blocks on a connection; the reader never does. So the time-outs are
// set when a connection first reaches a request thread, and a flood of connections that
// never send a head costs no system calls for them.
bool set_socket_timeouts(int fd) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(kConnectionTimeoutSeconds);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

}  // namespace

std::size_t connection_limit_for(std::uint64_t open_file_limit) {
  constexpr std::uint64_t kCeiling = 1 << 20;
  const std::uint64_t limit = std::min<std::uint64_t>(open_file_limit, kCeiling);
  // A quarter of a small limit, at most 256 descriptors, stays for the broker's files.
  const std::uint64_t reserve = std::min<std::uint64_t>(256, std::max<std::uint64_t>(limit / 4, 8));
  return limit > reserve ? static_cast<std::size_t>(limit - reserve) : 1;
}

struct ConnectionHub::Connection {
  enum class Phase { kHead, kDraining };

  std::uint64_t id = 0;
  int fd = -1;
  Phase phase = Phase::kHead;
  double last_activity = 0;
  bool timeouts_set = false;
  std::size_t drained = 0;
  std::string pending;  // received bytes not yet given to the head reader
  http::RequestHeadReader reader;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

ConnectionHub::ConnectionHub(std::shared_ptr<const ServerContext> context, std::size_t max_connections)
    : context_(std::move(context)), max_connections_(std::max<std::size_t>(max_connections, 1)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

ConnectionHub::~ConnectionHub() {
  // Threads hold shared ownership, so none is left when this runs.
  waiting_.clear();
  order_ = ShedOrder();
  ready_.clear();
  ::close(epoll_fd_);
}

void ConnectionHub::add(int fd) {
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  if (!reader_started_) {
    try {
      std::thread([self = shared_from_this()] { self->reader_loop(); }).detach();
    } catch (const std::system_error&) {
      return;  // no reader yet: drop this connection, the next one tries again
    }
    reader_started_ = true;
  }
  connection->id = next_id_++;
  connection->last_activity = context_->clock->monotonic();
  watch_locked(std::move(connection));
}

bool ConnectionHub::has_room() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size() + busy_ < max_connections_;
}

bool ConnectionHub::shed_one() {
  ConnectionPtr victim;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unread bytes are asked of candidates in drop order only: in a flood of idle
    // connections the first one qualifies, so a choice costs one look whatever the number
    // waiting.
    std::vector<ShedOrder::Entry> strays;
    const auto quiet = [&](const ShedOrder::Entry& entry) {
      const auto it = waiting_.find(entry.id);
      if (it == waiting_.end()) {
        // The order and the waiting connections disagree: a fault here, but one that costs
        // only this entry, never the accept loop that asked for room.
        assert(false && "a shed candidate without a waiting connection");
        strays.push_back(entry);
        return false;
      }
      int unread = 0;
      return ::ioctl(it->second->fd, FIONREAD, &unread) == 0 && unread == 0;
    };
    ShedOrder::Entry chosen;
    const bool found = order_.first(quiet, chosen);
    for (const ShedOrder::Entry& stray : strays) order_.remove(stray);
    if (!found) return false;
    victim = take_locked(chosen.id, false);
  }
  return true;  // the socket closes here, outside the lock the reader needs
}

std::vector<std::uint64_t> ShedOrder::expired(double now, double draining_allowance,
                                              double head_allowance) const {
  std::vector<std::uint64_t> ids;
  // Each phase is sorted quietest first, so each walk stops at its first live entry.
  for (auto it = entries_.begin(); it != entries_.end() && it->rank == 0; ++it) {
    if (now - it->last_activity < draining_allowance) break;
    ids.push_back(it->id);
  }
  const Key first_waiting{1, -std::numeric_limits<double>::infinity(), 0};
  for (auto it = entries_.lower_bound(first_waiting); it != entries_.end(); ++it) {
    if (now - it->last_activity < head_allowance) break;
    ids.push_back(it->id);
  }
  return ids;
}

ShedOrder::Entry ConnectionHub::order_entry(const Connection& connection) {
  return ShedOrder::Entry{connection.phase == Connection::Phase::kDraining, connection.last_activity,
                          connection.id};
}

void ConnectionHub::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  while (!waiting_.empty()) forget_locked(waiting_.begin()->first);
  work_.notify_all();
}

std::size_t ConnectionHub::open_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size() + busy_;
}

std::size_t ConnectionHub::request_threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_;
}

ConnectionHub::ConnectionPtr ConnectionHub::take_locked(std::uint64_t id, bool keep) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return nullptr;
  ConnectionPtr connection = std::move(it->second);
  waiting_.erase(it);
  order_.remove(order_entry(*connection));
  // Closing the socket takes it out of the epoll set (it is never duplicated); one that is
  // handed on stays open and must be taken out here.
  if (keep) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection->fd, nullptr);
  return connection;
}

void ConnectionHub::forget_locked(std::uint64_t id) { take_locked(id, false); }

void ConnectionHub::watch_locked(ConnectionPtr connection) {
  if (stopping_) return;
  // A kept-alive connection may already hold its next request head.
  if (connection->phase == Connection::Phase::kHead && !connection->pending.empty()) {
    const std::size_t used = connection->reader.feed(connection->pending);
    connection->pending.erase(0, used);
    if (connection->reader.state() != http::RequestHeadReader::State::kNeedMore) {
      make_ready_locked(std::move(connection));
      return;
    }
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = connection->id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection->fd, &event) != 0) return;
  const std::uint64_t id = connection->id;
  order_.add(order_entry(*connection));
  waiting_.emplace(id, std::move(connection));
}

void ConnectionHub::make_ready_locked(ConnectionPtr connection) {
  ready_.push_back(std::move(connection));
  ++busy_;
  spawn_workers_locked();
  work_.notify_one();
}

// Every request whose head arrived gets a thread at once: a request may hold its thread for
// long (a chat long-poll for up to 50 s, a body or reply at the client's pace), and with a
// fixed number of threads such requests would hold back every other caller. Threads stay
// bounded by the connection limit, and idle ones end.
void ConnectionHub::spawn_workers_locked() {
  while (idle_workers_ < ready_.size()) {
    try {
      std::thread([self = shared_from_this()] { self->worker_loop(); }).detach();
    } catch (const std::system_error&) {
      return;  // the reader tries again at its next tick; queued requests wait
    }
    ++workers_;
    ++idle_workers_;
  }
}

void ConnectionHub::reader_loop() {
  name_thread("tvx-http-heads");
  std::vector<epoll_event> events(kMaxEvents);
  for (;;) {
    const int count = ::epoll_wait(epoll_fd_, events.data(), kMaxEvents, kReaderTickMs);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    for (int i = 0; i < count; ++i) on_readable(events[static_cast<std::size_t>(i)].data.u64);
    expire_locked(context_->clock->monotonic());
    if (!ready_.empty()) spawn_workers_locked();
  }
}

// Called with the lock held.
void ConnectionHub::on_readable(std::uint64_t id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;  // shed or handed on since the event was queued
  Connection& connection = *it->second;
  char buffer[kReadChunk];
  const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    forget_locked(id);  // closed or reset by the client
    return;
  }
  order_.remove(order_entry(connection));
  connection.last_activity = context_->clock->monotonic();
  order_.add(order_entry(connection));
  if (connection.phase == Connection::Phase::kDraining) {
    connection.drained += static_cast<std::size_t>(n);
    if (connection.drained >= kLingerBytes) forget_locked(id);
    return;
  }
  const std::size_t used = connection.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (connection.reader.state() == http::RequestHeadReader::State::kNeedMore) return;
  connection.pending.append(buffer + used, static_cast<std::size_t>(n) - used);
  make_ready_locked(take_locked(id, true));
}

void ConnectionHub::expire_locked(double now) {
  for (std::uint64_t id : order_.expired(now, kLingerSeconds, kConnectionTimeoutSeconds)) forget_locked(id);
}

void ConnectionHub::worker_loop() {
  name_thread("tvx-http-worker");
  const auto idle = std::chrono::duration<double>(kRequestThreadIdleSeconds);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!work_.wait_for(lock, idle, [this] { return !ready_.empty() || stopping_; }) ||
        ready_.empty()) {
      // Idle long enough, or stopping with nothing left to answer.
      --idle_workers_;
      --workers_;
      return;
    }
    ConnectionPtr connection = std::move(ready_.front());
    ready_.pop_front();
    --idle_workers_;
    lock.unlock();
    // Without its time-outs the connection could stall this thread forever: closed instead.
    if (!connection->timeouts_set && !(connection->timeouts_set = set_socket_timeouts(connection->fd))) {
      give_back(std::move(connection), static_cast<int>(Handler::Outcome::kGone));
      lock.lock();
      ++idle_workers_;
      continue;
    }
    Handler::Outcome outcome;
    for (;;) {
      Handler handler(context_, connection->fd, std::move(connection->pending));
      outcome = handler.serve(connection->reader);
      connection->pending = handler.take_pending();
      if (outcome != Handler::Outcome::kKeepAlive) break;
      connection->reader = http::RequestHeadReader();
      if (!next_head_soon(*connection)) break;
    }
    give_back(std::move(connection), static_cast<int>(outcome));
    lock.lock();
    ++idle_workers_;
  }
}

// A busy keep-alive client sends its next request within a round trip: waiting that long
// here saves two thread hand-overs per request. An idle connection still goes back to the
// reader at once after the short window, and nobody waits for it while others queue.
bool ConnectionHub::next_head_soon(Connection& connection) {
  const auto complete = [&] {
    return connection.reader.state() != http::RequestHeadReader::State::kNeedMore;
  };
  const std::size_t used = connection.reader.feed(connection.pending);
  connection.pending.erase(0, used);
  if (complete()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_.empty() || stopping_) return false;
  }
  const auto until = std::chrono::steady_clock::now() + kStickyWindow;
  char buffer[kReadChunk];
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
    pollfd entry{connection.fd, POLLIN, 0};
    const int ready = ::ppoll(&entry, 1, &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;  // the reader sees the close or reset and ends the connection
    const std::size_t taken = connection.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (complete()) {
      connection.pending.append(buffer + taken, static_cast<std::size_t>(n) - taken);
      return true;
    }
  }
}

void ConnectionHub::give_back(ConnectionPtr connection, int outcome) {
  const auto result = static_cast<Handler::Outcome>(outcome);
  if (result == Handler::Outcome::kFinal) {
    // Our FIN follows the reply; what the client still sends is drained by the reader.
    ::shutdown(connection->fd, SHUT_WR);
    connection->phase = Connection::Phase::kDraining;
    connection->pending.clear();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --busy_;
  if (result == Handler::Outcome::kGone) return;  // closed as it goes out of scope
  connection->last_activity = context_->clock->monotonic();
  watch_locked(std::move(connection));
}

}  // namespace talvex
