#include "service/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "service/http/connections.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

fs::path resolve_web_root(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (!ec) return real;
  // A missing folder still names where pages would be; every page then answers 404.
  fs::path absolute = fs::absolute(folder, ec);
  return ec ? folder.lexically_normal() : absolute.lexically_normal();
}

bool is_plain_int(const Json& v) { return v.is_number_integer(); }

std::uint64_t as_limit(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(value);
}

std::uint64_t current_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return as_limit(limit.rlim_cur);
}

// Accepting can fail for want of descriptors or memory while the listen queue still holds
// the connection: the loop then makes room or pauses instead of failing or spinning.
bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Only a lack of descriptors is relieved by closing a connection; memory shortage is not.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Connections taken from the listen queue per poll, so maintenance still runs in a flood.
constexpr int kAcceptBatch = 128;
constexpr auto kResourcePause = std::chrono::milliseconds(50);

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return as_limit(raised.rlim_cur);
  }
  return as_limit(limit.rlim_cur);
}

fs::path default_web_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("web");
  return exe.parent_path().parent_path() / "share" / "talvex" / "web";
}

ControlServer::ControlServer(const std::string& host, std::uint16_t port,
                             std::shared_ptr<BrokerApi> broker,
                             std::optional<fs::path> web_folder, std::shared_ptr<Clock> clock) {
  if (host != "127.0.0.1") {
    throw std::invalid_argument("Only the loopback address 127.0.0.1 is allowed.");
  }
  if (!broker) throw std::invalid_argument("ControlServer needs a broker");
  auto context = std::make_shared<ServerContext>();
  context->broker = std::move(broker);
  context->clock = clock ? std::move(clock) : SystemClock::instance();
  context->web_root = resolve_web_root(web_folder ? *web_folder : default_web_folder());

  // A second server on a held port must fail to bind. On Windows that means no address reuse
  // at all (reuse there lets another socket share the port). Linux's SO_REUSEADDR never lets
  // two listeners share a port; it only lets a restarted service bind while connections it
  // closed earlier linger in TIME_WAIT, which would otherwise keep it from starting for a
  // minute after it served anything.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  try {
#if defined(__linux__)
    const int reuse = 1;
    if (::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
      throw_errno("setsockopt");
    }
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw_errno("bind");
    }
    if (::listen(listen_fd_, SOMAXCONN) != 0) throw_errno("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw_errno("getsockname");
    }
    port_ = ntohs(address.sin_port);
    const std::string suffix = ":" + std::to_string(port_);
    context->allowed_hosts = {"127.0.0.1" + suffix, "localhost" + suffix};
    for (const auto& allowed : context->allowed_hosts) {
      context->allowed_origins.push_back("http://" + allowed);
    }
    context_ = context;
    hub_ = std::make_shared<ConnectionHub>(context_, connection_limit_for(current_open_file_limit()));
    // The broker's workers start only once the port is held.
    context_->broker->start_scheduler();
  } catch (...) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw;
  }
}

ControlServer::~ControlServer() { server_close(); }

void ControlServer::serve_forever(double poll_interval) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) throw std::logic_error("serve_forever is already running");
    if (listen_fd_ < 0) throw std::logic_error("the server is closed");
    running_ = true;
  }
  const int timeout_ms =
      poll_interval <= 0 ? 0 : static_cast<int>(std::ceil(poll_interval * 1000.0));
  auto finish = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    shutdown_requested_ = false;
    stopped_.notify_all();
  };
  try {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_requested_) break;
      }
      pollfd entry{listen_fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, timeout_ms);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_requested_) break;
      }
      if (ready > 0 && (entry.revents & POLLIN)) accept_ready();
      service_actions();
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void ControlServer::accept_ready() {
  // accept() reports a lack of descriptors even when the queue is empty, so a connection is
  // dropped to make room only when one is known to be waiting.
  const auto queued = [this] {
    pollfd entry{listen_fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
  };
  for (int accepted = 0; accepted < kAcceptBatch;) {
    // At the limit, a connection still without its request head makes room for the new one.
    if (!hub_->has_room()) {
      if (!queued()) return;
      if (!hub_->shed_one()) {
        std::this_thread::sleep_for(kResourcePause);
        return;
      }
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      hub_->add(fd);
      ++accepted;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the queue is empty
    if (out_of_resources(errno)) {
      if (out_of_descriptors(errno) && queued() && hub_->shed_one()) continue;
      std::this_thread::sleep_for(kResourcePause);
    }
    // Otherwise the client vanished between poll and accept: no failure of the server.
    return;
  }
}

std::size_t ControlServer::open_connections() const { return hub_->open_connections(); }

std::size_t ControlServer::request_threads() const { return hub_->request_threads(); }

void ControlServer::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  shutdown_requested_ = true;
  stopped_.wait(lock, [this] { return !running_; });
}

void ControlServer::server_close() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_) {
    shutdown_requested_ = true;
    stopped_.wait(lock, [this] { return !running_; });
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (hub_) hub_->stop();
}

void ControlServer::service_actions() {
  std::lock_guard<std::mutex> lock(maintenance_mutex_);
  if (backoff_until_ && context_->clock->monotonic() < *backoff_until_) return;
  backoff_until_.reset();
  try {
    context_->broker->purge_expired_frames();
  } catch (...) {
    // A failed maintenance only pauses maintenance; serving goes on.
    backoff_until_ = context_->clock->monotonic() + kMaintenanceBackoffSeconds;
  }
}

bool looks_like_state(const Json& value) {
  if (!value.is_object()) return false;
  for (const char* key : {"agents", "grants", "requests", "events"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_array()) return false;
  }
  for (const char* key : {"device", "capabilities"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_object()) return false;
  }
  const Json& device = value.at("device");
  auto hostname = device.find("hostname");
  auto platform = device.find("platform");
  if (hostname == device.end() || !hostname->is_string()) return false;
  if (platform == device.end() || !platform->is_string()) return false;
  if (!device.contains("uptime_seconds")) return false;

  auto viewer_it = value.find("viewer");
  if (viewer_it == value.end() || !viewer_it->is_object()) return false;
  const Json& viewer = *viewer_it;
  auto count = viewer.find("count");
  if (count == viewer.end() || !is_plain_int(*count)) return false;
  const auto n = json_as_int64(*count);
  if (!n || *n < 1 || *n > 4) return false;
  auto demo = viewer.find("demo");
  if (demo == viewer.end() || !demo->is_boolean()) return false;
  auto enabled = viewer.find("enabled");
  if (enabled == viewer.end() || !enabled->is_array() || enabled->size() != 4) return false;
  for (const auto& flag : *enabled) {
    if (!flag.is_boolean()) return false;
  }
  auto focused = viewer.find("focused");
  if (focused == viewer.end()) return false;
  if (focused->is_null()) return true;
  if (!is_plain_int(*focused)) return false;
  const auto f = json_as_int64(*focused);
  return f && *f >= 1 && *f <= *n;
}

std::string dashboard_address(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string dashboard_address_with_token(std::uint16_t port, std::string_view token) {
  std::string out = dashboard_address(port) + "#token=";
  for (unsigned char c : token) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace talvex
