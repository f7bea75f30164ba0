// Folder service/http/: the local HTTP API (server, handler), the interface it calls on the
// broker (broker_api.h) and the direct server entry. The server and handler call only common/
// and that interface; the entry builds the broker and the platform adapter.
//
// The local HTTP API: `ControlServer` (the loopback listener, its accept loop and the
// broker's maintenance), `ConnectionHub` (connections.h: accepted connections between
// requests) and `Handler` (one request at a time: the checks in their fixed order, the
// routes, the page files and the replies).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/http_codec.h"
#include "common/json.h"
#include "service/actions/actions.h"
#include "service/http/broker_api.h"

namespace talvex {

inline constexpr std::string_view kProgramVersion = actions::VERSION;

inline constexpr double kConnectionTimeoutSeconds = 15.0;
// Bytes a connection reads from its socket at a time.
inline constexpr std::size_t kReadChunk = 65536;
inline constexpr double kMaintenanceBackoffSeconds = 30.0;
inline constexpr double kServicePollSeconds = 0.1;

inline constexpr std::size_t kDefaultBodyLimit = 65536;
// The chat store's message request limit: execute (for chat.send and chat.edit only), chat
// send and chat edit.
inline constexpr std::size_t kMessageBodyLimit = 524288;
inline constexpr std::size_t kCollaborationBodyLimit = 4198400;

class ConnectionHub;

// Raises the soft open-file limit to the hard limit, so that many client connections do not
// starve the service of descriptors. Returns the soft limit now in force (unchanged when it
// cannot be raised; the maximum value when there is no limit).
std::uint64_t raise_open_file_limit();

// What the server and its connection threads share. Connection threads may outlive the
// server object, so they hold this (and through it the broker) by shared ownership.
struct ServerContext {
  std::shared_ptr<BrokerApi> broker;
  std::shared_ptr<Clock> clock;
  std::filesystem::path web_root;  // real path of the page folder
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_origins;
};

class ControlServer {
 public:
  // Refuses any host other than 127.0.0.1 (std::invalid_argument "Only the loopback address
  // 127.0.0.1 is allowed."); binds without address reuse (port 0 picks a free port), listens
  // and then starts the broker's workers. Bind and listen failures throw std::system_error.
  ControlServer(const std::string& host, std::uint16_t port, std::shared_ptr<BrokerApi> broker,
                std::optional<std::filesystem::path> web_folder = std::nullopt,
                std::shared_ptr<Clock> clock = nullptr);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::vector<std::string>& allowed_hosts() const { return context_->allowed_hosts; }
  const std::vector<std::string>& allowed_origins() const { return context_->allowed_origins; }
  const std::filesystem::path& web_root() const { return context_->web_root; }

  // Accepts connections until shutdown(), polling every `poll_interval` seconds and running
  // service_actions() after every poll. Accepted connections wait for their request heads
  // without a thread of their own; each complete request runs on a request thread of its own (ConnectionHub).
  void serve_forever(double poll_interval = 0.5);
  // Asks the loop to stop and waits until it has left its poll. A request made while no loop
  // runs makes the next serve_forever() return at once.
  void shutdown();
  // Closes the listening socket (stopping a running loop first) and the connections still
  // waiting for a request; requests already received are answered. Idempotent.
  void server_close();

  // The maintenance step: purge_expired_frames unless a back-off runs; a failure starts a
  // 30-second back-off on the monotonic clock.
  void service_actions();

  // Connections accepted and not yet closed, and the request threads now running.
  std::size_t open_connections() const;
  std::size_t request_threads() const;

 private:
  // Accepts what the listen queue holds (a bounded batch), making room at the limit.
  void accept_ready();

  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<ConnectionHub> hub_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;
  bool shutdown_requested_ = false;

  std::mutex maintenance_mutex_;
  std::optional<double> backoff_until_;
};

// Answers the requests of one connection, one at a time: the connection's owner reads each
// request head and hands it here, with the bytes received beyond it.
class Handler {
 public:
  enum class Outcome {
    kKeepAlive,  // answered; the connection waits for its next request
    kFinal,      // a final reply was sent; the connection is to be closed gracefully
    kGone,       // the client closed, reset or timed out, or the state is unknown: close now
  };

  // Borrows the connected socket `fd`; `pending` holds the bytes received after the head.
  Handler(std::shared_ptr<const ServerContext> context, int fd, std::string pending);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers the request whose head `reader` holds, complete or refused.
  Outcome serve(http::RequestHeadReader& reader);
  // The bytes received beyond the request just answered: the start of the next one.
  std::string take_pending();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The state-shape check that recognises a running instance's state document.
bool looks_like_state(const Json& value);

// "http://127.0.0.1:{port}/"
std::string dashboard_address(std::uint16_t port);
// The dashboard address with "#token=" and the token percent-encoded (every reserved
// character encoded), so the token travels only in the fragment.
std::string dashboard_address_with_token(std::uint16_t port, std::string_view token);

// The page folder beside the installed program: <prefix>/share/talvex/web for an
// executable in <prefix>/bin.
std::filesystem::path default_web_folder();

}  // namespace talvex
