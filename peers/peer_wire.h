// The peer channel on the wire: HTTPS (HTTP/1.1 over TLS 1.2+) on port 8786, one POST per
// connection, compact JSON bodies. The listener side is `ReadServer` with its
// `LibraryReadHandler`; the client side is `peer_request` with `pull` and `send` on top.
// Identity is the pinned certificate fingerprint plus the bearer peer token, never a CA.
//
// Asio stays inside peer_wire.cpp; this header shows only plain types.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "peers/peer_link.h"

namespace talvex::peers {

inline constexpr std::size_t kMaxMessageRequestBytes = 524'288;
inline constexpr std::size_t kBootstrapRequestBytes = 4'096;
inline constexpr int kRequestSlots = 8;
inline constexpr std::chrono::milliseconds kListenerSocketTimeout{10'000};
inline constexpr std::chrono::milliseconds kClientTimeout{15'000};

// Peer JSON: compact, non-ASCII kept; read strictly (no duplicates, no non-finite numbers).
std::string peer_json_write(const Json& value);  // PEER_INVALID_DATA when it cannot be written
Json peer_json_read(std::string_view text);      // PEER_INVALID_DATA "The peer returned invalid JSON."

// The services behind the optional routes; each is attached or not, read at every request.
using PairingService = std::function<Json(const std::string& path, const std::string& secret,
                                          const Json& body, const std::string& client_address)>;
using PairingAuthenticator =
    std::function<void(const std::string& path, const std::string& secret, const std::string& client_address)>;
struct BootstrapService {
  std::function<void(const std::string& client_address)> preflight;
  std::function<Json(const std::string& path, const Json& body, const std::string& client_address)> handle;
};
using ReconnectService = std::function<Json(const std::string& token, const Json& body)>;
using LibraryService = std::function<Json(const std::string& token, const Json& body)>;

// Answers the requests of one listener. Held in shared ownership by the server and by every
// request thread, so a thread that outlives its listener still touches live objects.
class LibraryReadHandler {
 public:
  struct Services {
    LibraryService read_published;
    LibraryService post_published;
    ReconnectService reconnect;  // empty: /reconnect/info is not served
    PairingAuthenticator pairing_authenticate;
    PairingService pairing;      // empty: the /pair/ routes are not served
    std::optional<BootstrapService> bootstrap;
  };

  LibraryReadHandler(std::shared_ptr<PeerLink> link, Services services);

  void attach_reconnect(ReconnectService service);
  void attach_pairing(PairingAuthenticator authenticate, PairingService service);
  void attach_bootstrap(std::optional<BootstrapService> service);

  // Transport-free view of one exchange, so the check order is the same on every stream.
  struct Exchange {
    std::function<std::size_t(char* buffer, std::size_t size)> read_some;  // 0: the peer closed
    std::function<void(std::string_view bytes)> write_all;
    std::string client_address;
  };
  // Reads one request and writes at most one reply. Transport failures propagate (the
  // caller closes without a reply).
  void serve(Exchange& exchange);

 private:
  Services services_copy();

  std::shared_ptr<PeerLink> link_;
  std::mutex mutex_;
  Services services_;
};

struct ReadServerOptions {
  std::chrono::milliseconds socket_timeout = kListenerSocketTimeout;
  std::chrono::milliseconds accept_poll{200};
  int request_slots = kRequestSlots;
  // false: the owner runs serve_forever on a thread of its own (the peer link does).
  bool serve_in_background = true;
};

// The threaded HTTPS server: one listener thread accepts and performs each TLS handshake
// itself, then hands the connection to a detached request thread if one of the slots is
// free; otherwise the connection is closed unanswered. Closing does not wait for request
// threads. Throws std::runtime_error when the context cannot be built or the address bound.
class ReadServer : public PeerListener {
 public:
  ReadServer(const std::string& bind_ip, std::uint16_t port, std::shared_ptr<LibraryReadHandler> handler,
             const std::filesystem::path& certificate_file, const std::filesystem::path& key_file,
             const std::string& key_password, ReadServerOptions options = {});
  ~ReadServer() override;
  ReadServer(const ReadServer&) = delete;
  ReadServer& operator=(const ReadServer&) = delete;

  std::uint16_t port() const;
  // Request threads still serving a connection. They run detached and end on their own (each
  // connection is bounded by the socket time-outs), also after close.
  int requests_in_flight() const;
  // Stops serving, closes the listening socket and joins the background thread, if any.
  void close();

  // The accept loop on the calling thread, polling every accept_poll, until shutdown().
  void serve_forever() override;
  void shutdown() override;
  void server_close() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread listener_;
};

using ServerFactory = std::function<std::unique_ptr<ReadServer>(
    const std::string& bind_ip, std::uint16_t port, std::shared_ptr<LibraryReadHandler> handler,
    const std::filesystem::path& certificate_file, const std::filesystem::path& key_file,
    const std::string& key_password)>;
ServerFactory default_server_factory();

// The peer link's listener factory: servers on `handler` that the link serves on its own
// thread. The handler is held weakly (it holds the link); a server is refused once it is gone.
ListenerFactory library_listener_factory(std::weak_ptr<LibraryReadHandler> handler);

// A client's transport failure, sorted for the client's error mapping.
class PeerTransportError : public std::runtime_error {
 public:
  enum class Kind { kTls, kSocket, kProtocol };
  PeerTransportError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// One client HTTPS connection: TLS 1.2+, no chain or host-name check (the pin is checked
// by the caller), every operation bounded by the time-out.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual void connect() = 0;                           // TCP connect and TLS handshake
  virtual std::optional<std::string> peer_certificate_der() = 0;
  virtual void write_all(std::string_view bytes) = 0;
  virtual std::size_t read_some(char* buffer, std::size_t size) = 0;  // 0 at the end
};
using ClientFactory = std::function<std::unique_ptr<PeerConnection>(const std::string& host, std::uint16_t port)>;
std::unique_ptr<PeerConnection> make_tls_connection(const std::string& host, std::uint16_t port,
                                                    std::chrono::milliseconds timeout = kClientTimeout);
ClientFactory default_client_factory();
// The address repair's probe over `factory`: connect, fingerprint the presented certificate,
// close; no HTTP request is sent.
CertificateProbe certificate_probe(ClientFactory factory);

struct RequestOptions {
  std::string path;
  Json body;
  std::string envelope;
  std::size_t reply_limit = kMaxRequestBytes;
  std::optional<std::string> candidate_host;
  std::optional<Json> expected_record;
};

// The one client routine: a pinned, authenticated POST to a saved outgoing peer.
Json peer_request(PeerLink& link, const ClientFactory& factory, const std::string& peer_id,
                  const RequestOptions& request);
Json pull(PeerLink& link, const ClientFactory& factory, const std::string& peer_id, const Json& room_id,
          const Json& since_id = 0, const Json& limit = 100, const Json& imported_after = 0,
          const Json& summary_after = 0);
Json send(PeerLink& link, const ClientFactory& factory, const std::string& peer_id, const Json& room_id,
          const Json& text, const Json& request_id);

}  // namespace talvex::peers
