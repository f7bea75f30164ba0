/*
 * Carries peer requests as one HTTP/1.1 POST with a JSON body over TLS, in both directions. On the
 * serving side, ReadServer accepts connections and completes the TLS handshake on one loop, then
 * gives each connection a detached thread; that thread wraps a TlsLink in an Exchange, and
 * LibraryReadHandler::serve reads one bounded request, checks it, dispatches it to an attached
 * service and writes one JSON reply before the connection closes. On the calling side,
 * peer_request opens a TlsConnection through a ClientFactory, pins the certificate fingerprint,
 * sends the request, validates the reply and turns every failure into a PeerLinkError. Each socket
 * operation, in either direction, runs through a TlsLink that owns its io_context and its
 * time-out. The client takes PeerLink snapshots before and after the exchange, so a configuration
 * change during a request fails that request.
 */
#include "peers/peer_wire.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/crypto.h"
#include "common/files.h"
#include "common/http_codec.h"
#include "common/text.h"
#include "platform/socket_options.h"

namespace talvex::peers {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// kBoundedBody and kOldPostLimit are also compared byte for byte against replies from other peers
// in old_peer_refusal, so editing either text changes which refusals are recognised there.
const char* const kInvalidData = "The library data is not valid bounded JSON.";
const char* const kInvalidJson = "The peer returned invalid JSON.";
const char* const kBoundedBody = "A bounded JSON request body is required.";
const char* const kIncomplete = "The request body was incomplete.";
const char* const kNotConnected = "The peer read channel is disabled or not configured.";
const char* const kUnauthorized = "Peer authentication failed.";
const char* const kOldPostLimit = "Peer messages must contain 1..4000 Unicode characters.";

// Status 503 with the default text; check_fences passes its own message for a fence change.
PeerLinkError not_connected(const char* message = kNotConnected) {
  return PeerLinkError("PEER_NOT_CONNECTED", message, 503);
}

// --- deadline-bound Asio operations -------------------------------------------------------

// Each connection runs its own io_context, one operation at a time, so a time-out is simply
// "the context ran out of time before the handler ran": the socket is closed and the
// cancelled operation drained before the error is raised.
class TlsLink {
 public:
  // stream_ is built on this link's own io_, so io_ must stay declared before stream_ for it to
  // exist when stream_ is constructed.
  TlsLink(asio::ssl::context& context, std::chrono::milliseconds timeout)
      : stream_(io_, context), timeout_(timeout) {}

  tcp::socket& socket() { return stream_.next_layer(); }
  asio::ssl::stream<tcp::socket>& stream() { return stream_; }
  asio::io_context& io() { return io_; }

  template <typename Start>
  std::size_t run(Start start) {
    // Each call gets the full link time-out; no time is carried over from earlier calls.
    return run_for(start, timeout_);
  }
  // As run, bounded by `budget` instead of the link's time-out; no budget left is a time-out
  // before anything starts.
  template <typename Start>
  std::size_t run_for(Start start, std::chrono::milliseconds budget) {
    // Closing first means a caller that catches the time-out finds the socket already shut,
    // exactly as after a time-out that expired mid-operation.
    if (budget <= std::chrono::milliseconds::zero()) {
      error_code ignored;
      socket().close(ignored);
      throw boost::system::system_error(asio::error::timed_out);
    }
    // would_block works as a sentinel: a completed operation reports success or a real error, so a
    // value still equal to would_block after run_for means the handler never ran.
    error_code result = asio::error::would_block;
    std::size_t bytes = 0;
    // The defaulted byte count lets the same handler serve reads and writes, which report a size,
    // and connect and handshake, which report only an error.
    start([&](const error_code& ec, std::size_t n = 0) {
      result = ec;
      bytes = n;
    });
    // An earlier run that ran out of work or time leaves the context stopped; without restart,
    // run_for would return at once and every operation would look timed out.
    io_.restart();
    io_.run_for(budget);
    if (result == asio::error::would_block) {
      error_code ignored;
      socket().close(ignored);
      // Closing the socket cancels the pending operation, and running to completion delivers its
      // aborted handler now, so the lambda that writes into this frame's locals never runs after
      // the frame has returned.
      io_.restart();
      io_.run();
      throw boost::system::system_error(asio::error::timed_out);
    }
    if (result) throw boost::system::system_error(result);
    return bytes;
  }

  std::size_t read_some(char* buffer, std::size_t size) {
    // A plain read waits up to the full time-out; copying it means the shared budget logic is
    // reused without charging any outside budget.
    std::chrono::milliseconds budget = timeout_;
    return read_some_within(buffer, size, budget);
  }
  // A read that waits at most what is left of `budget` (and never longer than the link's
  // time-out), and takes the time it waited from it: reads that share one budget give the
  // other side that long in all to send what they ask for.
  std::size_t read_some_within(char* buffer, std::size_t size, std::chrono::milliseconds& budget) {
    const auto started = std::chrono::steady_clock::now();
    // The destructor charges the wait whether run_for returns or throws, so time spent on a read
    // that timed out still counts. Rounding up means a 5000 ms budget and a wait of 1200.3 ms
    // leave 3799 ms.
    struct Charge {
      std::chrono::milliseconds& budget;
      std::chrono::steady_clock::time_point started;
      ~Charge() {
        budget -= std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      }
    } charge{budget, started};
    try {
      // When the budget is gone, run_for sees zero or less and throws a time-out without starting
      // the read.
      return run_for([&](auto handler) { stream_.async_read_some(asio::buffer(buffer, size), handler); },
                     std::min(timeout_, budget));
    } catch (const boost::system::system_error& error) {
      // A clean end of stream and a TLS close without close_notify both come back as zero bytes,
      // which callers take to mean the other side has stopped sending.
      if (error.code() == asio::error::eof || error.code() == asio::ssl::error::stream_truncated) return 0;
      throw;
    }
  }
  void write_all(std::string_view bytes) {
    // async_write completes only when every byte is written, so one time-out bounds the whole
    // reply, not each chunk.
    run([&](auto handler) { asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), handler); });
  }
  // Best-effort close_notify, bounded by a short wait: the reply is already out.
  void close() {
    error_code ignored;
    if (socket().is_open()) {
      // The shutdown handler ignores its result; whatever happens, the socket is closed after at
      // most 200 ms and the context is drained so the handler is finished before close returns.
      stream_.async_shutdown([](const error_code&) {});
      io_.restart();
      io_.run_for(std::chrono::milliseconds(200));
      socket().close(ignored);
      io_.restart();
      io_.run();
    }
  }

 private:
  asio::io_context io_;
  asio::ssl::stream<tcp::socket> stream_;
  std::chrono::milliseconds timeout_;
};

// Both ends are this program, so nothing older needs to be met: under TLS 1.2 only forward-
// secret AEAD suites are offered or accepted (TLS 1.3 has no others).
constexpr const char* kTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// Both the server context and the client context pass through here, so the two ends offer the same
// protocol floor and suites. OpenSSL returns failure when none of the listed suites can be used,
// and construction then stops.
void restrict_protocols(asio::ssl::context& context) {
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(native, kTls12Suites) != 1) {
    throw std::runtime_error("the TLS 1.2 cipher suites could not be set");
  }
}

// Keeps only the part before the first semicolon, trims spaces and tabs at both ends and
// lowercases it; " Application/JSON ; charset=utf-8" gives "application/json". With no semicolon,
// find returns npos and the whole value is used.
std::string media_type(std::string_view value) {
  const auto semicolon = value.find(';');
  std::string type(value.substr(0, semicolon));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(type.begin());
  return http::ascii_lower(type);
}

bool is_bootstrap(std::string_view path) {
  // Exact matches only: a query string, a trailing slash or a different case is a different path.
  return path == "/pair/bootstrap/start" || path == "/pair/bootstrap/confirm";
}
bool is_pairing(std::string_view path) {
  return path == "/pair/request" || path == "/pair/poll" || path == "/pair/ack";
}
// Names the key under which the reply object is wrapped; the client expects the same key through
// RequestOptions::envelope. The final fallback is reached only for bootstrap paths, since serve
// refuses any other route before this point.
std::string envelope_for(std::string_view path) {
  if (path == "/library/read") return "bundle";
  if (path == "/library/post") return "receipt";
  if (path == "/reconnect/info") return "reconnect";
  if (is_pairing(path)) return "pairing";
  return "bootstrap";
}

// Any invalid text comes back as 0: empty, longer than 18 digits, or holding a non-digit such as a
// sign. serve refuses 0, so a literal "0" and garbage are refused alike. Leading zeros are
// accepted: "0012" gives 12. Eighteen digits stay below 10^18, so a 64-bit size_t cannot overflow.
std::size_t decimal_length(std::string_view text) {
  if (text.empty() || text.size() > 18) return 0;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Raised by the handler's own stream functions: the connection is closed without a reply.
struct ConnectionLost {};

}  // namespace

// --- peer JSON -----------------------------------------------------------------------------

std::string peer_json_write(const Json& value) {
  try {
    // Any exception thrown during serialisation becomes the same 400 error, so callers see one
    // error type for data that cannot be written.
    return compact_json(value);
  } catch (const std::exception&) {
    throw PeerLinkError("PEER_INVALID_DATA", kInvalidData, 400);
  }
}

Json peer_json_read(std::string_view text) {
  // Strict parsing is all or nothing: a parse failure gives no partial value, and it becomes a
  // 400.
  auto parsed = try_parse_strict(text);
  if (!parsed) throw PeerLinkError("PEER_INVALID_DATA", kInvalidJson, 400);
  return std::move(*parsed);
}

// --- handler -------------------------------------------------------------------------------

LibraryReadHandler::LibraryReadHandler(std::shared_ptr<PeerLink> link, Services services)
    : link_(std::move(link)), services_(std::move(services)) {}

void LibraryReadHandler::attach_reconnect(ReconnectService service) {
  // The lock lets services be attached while connection threads are serving; each request works
  // from its own copy taken in services_copy.
  std::lock_guard guard(mutex_);
  services_.reconnect = std::move(service);
}
void LibraryReadHandler::attach_pairing(PairingAuthenticator authenticate, PairingService service) {
  std::lock_guard guard(mutex_);
  services_.pairing_authenticate = std::move(authenticate);
  services_.pairing = std::move(service);
}
void LibraryReadHandler::attach_bootstrap(std::optional<BootstrapService> service) {
  std::lock_guard guard(mutex_);
  services_.bootstrap = std::move(service);
}

// Copies under the lock and then works on the copy, so a later attach does not change a request
// that is already running.
LibraryReadHandler::Services LibraryReadHandler::services_copy() {
  Services services;
  {
    std::lock_guard guard(mutex_);
    services = services_;
  }
  // The pairing attached to the link serves the /pair/ routes when none was attached here;
  // the copy keeps it alive for this request.
  if (!services.pairing) {
    // Only the pairing functions are filled in from the link; when a pairing service was attached
    // here, its authenticator is kept as it is, even when it is empty.
    if (auto pairing = link_->pairing()) {
      // The lambdas hold the shared pointer, so the pairing object stays alive for as long as this
      // request's copy exists, even if the link drops it.
      services.pairing_authenticate = [pairing](const std::string& path, const std::string& secret,
                                                const std::string& address) {
        pairing->authenticate_wire(path, secret, address);
      };
      services.pairing = [pairing](const std::string& path, const std::string& secret, const Json& body,
                                   const std::string& address) {
        return pairing->handle_wire(path, secret, body, address);
      };
    }
  }
  return services;
}

void LibraryReadHandler::serve(Exchange& exchange) {
  std::array<char, 4096> buffer{};
  http::RequestHeadReader reader(http::HeadLimits{8192, 8192, 100});
  std::string rest;
  // Bytes that follow the head in the same read are the start of the body; they are kept in rest
  // so that read_body uses them before reading more from the socket.
  while (reader.state() == http::RequestHeadReader::State::kNeedMore) {
    const std::size_t n = exchange.read_some(buffer.data(), buffer.size());
    // The client closed before the head was complete, so the connection ends without a reply.
    if (n == 0) throw ConnectionLost{};
    const std::size_t used = reader.feed(std::string_view(buffer.data(), n));
    if (reader.state() == http::RequestHeadReader::State::kComplete) rest.assign(buffer.data() + used, n - used);
  }

  // Set only for a HEAD request, so its 405 reply keeps the Content-Length header but sends no
  // body.
  bool head_only = false;
  // Each reply declares its length and Connection: close, and the connection is closed after one
  // reply, so one exchange is served per connection.
  auto reply = [&](int status, const Json& body) {
    const std::string text = compact_json(body);
    const std::vector<http::HeaderField> headers{
        {"Server", "TVXPeerLibrary"},
        {"Date", http::http_date(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count())},
        {"Content-Type", "application/json; charset=utf-8"},
        {"Content-Length", std::to_string(text.size())},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Connection", "close"}};
    std::string bytes = http::write_response_head(status, headers);
    if (!head_only) bytes += text;
    exchange.write_all(bytes);
  };
  auto error_body = [](const std::string& code, const std::string& message) {
    return Json{{"error", Json{{"code", code}, {"message", message}}}};
  };

  // A head the reader refused is answered with the reader's own status and the generic body error.
  if (reader.state() == http::RequestHeadReader::State::kFailed) {
    reply(reader.error().status, error_body("PEER_INVALID_REQUEST", kBoundedBody));
    return;
  }
  const http::RequestHead head = reader.take_head();
  try {
    // Known methods other than POST get 405; any other method, such as "TRACE", gets 501 from the
    // check below.
    static const std::array<std::string_view, 6> kRefused{"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"};
    if (std::find(kRefused.begin(), kRefused.end(), head.method) != kRefused.end()) {
      head_only = head.method == "HEAD";
      throw PeerLinkError("PEER_METHOD_NOT_ALLOWED", "Only POST /library/read and /library/post are available.", 405);
    }
    if (head.method != "POST") {
      reply(501, error_body("PEER_INVALID_REQUEST", kBoundedBody));
      return;
    }
    // Taken once, so the route check and the dispatch below use the same set of services.
    const Services services = services_copy();
    const std::string& path = head.target;
    // The library routes are always served; reconnect, pairing and bootstrap routes exist only
    // while their service is attached, and otherwise get 404.
    const bool known = path == "/library/read" || path == "/library/post" ||
                       (path == "/reconnect/info" && services.reconnect) ||
                       (is_pairing(path) && services.pairing) || (is_bootstrap(path) && services.bootstrap);
    if (!known) {
      throw PeerLinkError("PEER_NOT_FOUND", "Only library reads and explicitly enabled peer messages are available.",
                          404);
    }
    const auto hosts = head.values("Host");
    // Exactly one Host header, equal to the saved bind address joined with ":" and kPeerPort. This
    // check runs before any authentication.
    if (hosts.size() != 1 || hosts[0] != link_->saved_bind_ip() + ":" + std::to_string(kPeerPort)) {
      throw PeerLinkError("PEER_INVALID_HOST", "Use the explicitly configured private peer endpoint.", 403);
    }
    const auto fetch_site = head.first("Sec-Fetch-Site");
    // Any Origin header, or a fetch marked cross-site, is refused, so browser requests are turned
    // away.
    if (head.count("Origin") > 0 || (fetch_site && *fetch_site == "cross-site")) {
      throw PeerLinkError("PEER_INVALID_ORIGIN", "Browser cross-origin access is not supported.", 403);
    }
    // Chunked or other transfer codings are refused; the body must be sized by exactly one
    // Content-Length.
    if (head.count("Transfer-Encoding") > 0 || head.count("Content-Length") != 1) {
      throw PeerLinkError("PEER_INVALID_REQUEST", kBoundedBody, 400);
    }
    // first always has a value here, since the count above is exactly one.
    const std::size_t length = decimal_length(*head.first("Content-Length"));
    // Bootstrap and post have their own size caps; every other route uses kMaxRequestBytes.
    const std::size_t limit = is_bootstrap(path)      ? kBootstrapRequestBytes
                              : path == "/library/post" ? kMaxMessageRequestBytes
                                                        : kMaxRequestBytes;
    const auto type = head.first("Content-Type");
    // A length of 0 also stands for a malformed Content-Length, so it is refused together with
    // oversize bodies and a missing or non-JSON Content-Type.
    if (length == 0 || length > limit || !type || media_type(*type) != "application/json") {
      throw PeerLinkError("PEER_INVALID_REQUEST", kBoundedBody, 400);
    }
    // Starts from the buffered prefix, cut to the declared length, and asks each read for no more
    // than what is still missing, so no bytes past the body are read. If the stream ends early,
    // the request gets a 400.
    auto read_body = [&]() {
      std::string body = rest.substr(0, std::min(rest.size(), length));
      body.reserve(length);
      while (body.size() < length) {
        const std::size_t n = exchange.read_some(buffer.data(), std::min(buffer.size(), length - body.size()));
        if (n == 0) throw PeerLinkError("PEER_INVALID_REQUEST", kIncomplete, 400);
        body.append(buffer.data(), n);
      }
      return peer_json_read(body);
    };
    const std::string envelope = envelope_for(path);
    // Bootstrap routes take no bearer token. They need a running listener and a preflight for the
    // client address, and both checks run before any body bytes are read.
    if (is_bootstrap(path)) {
      if (!link_->listener_running()) throw not_connected();
      services.bootstrap->preflight(exchange.client_address);
      const Json body = read_body();
      reply(200, Json{{envelope, services.bootstrap->handle(path, body, exchange.client_address)}});
      return;
    }
    // Exactly one Authorization header using the case-sensitive "Bearer " scheme; the seven
    // characters of that prefix are removed to get the credential.
    const auto authorizations = head.values("Authorization");
    if (authorizations.size() != 1 || authorizations[0].rfind("Bearer ", 0) != 0) {
      throw PeerLinkError("PEER_UNAUTHORIZED", kUnauthorized, 401);
    }
    const std::string credential = authorizations[0].substr(7);
    // Authentication runs before read_body, so a refused credential ends the request before its
    // body is read. A pairing route with no authenticator passes this step, and its pairing
    // service receives the credential as well.
    if (is_pairing(path)) {
      if (services.pairing_authenticate) services.pairing_authenticate(path, credential, exchange.client_address);
    } else {
      link_->authenticate_request(credential);
    }
    const Json body = read_body();
    Json result;
    // The final branch can only be /library/post, since the known check above allowed no other
    // route.
    if (is_pairing(path)) {
      result = services.pairing(path, credential, body, exchange.client_address);
    } else if (path == "/reconnect/info") {
      result = services.reconnect(credential, body);
    } else if (path == "/library/read") {
      result = services.read_published(credential, body);
    } else {
      result = services.post_published(credential, body);
    }
    // The result is wrapped under the route's envelope key.
    reply(200, Json{{envelope, std::move(result)}});
  } catch (const PeerLinkError& error) {
    reply(error.status(), error_body(error.code(), error.message()));
  } catch (const ConnectionLost&) {
    throw;
  } catch (const PeerTransportError&) {
    throw;
  } catch (const std::exception&) {
    reply(500, error_body("PEER_READ_FAILED", "The published library could not be read."));
  }
}

// --- server --------------------------------------------------------------------------------

struct ReadServer::State {
  // Shared through a shared_ptr by the server, the accept loop and every connection thread, so it
  // outlives ReadServer while detached threads still hold it. acceptor and io are used only by the
  // accept loop, and by server_close after that loop has finished.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  // Counts connections being served; accept_loop compares it with request_slots.
  std::atomic<int> busy{0};
  // Whether serve_forever runs; shutdown waits for it to return.
  std::mutex serve_mutex;
  std::condition_variable serve_cv;
  bool serving = false;
  std::shared_ptr<LibraryReadHandler> handler;
  ReadServerOptions options;
};

namespace {

// The accept loop has already counted this connection in busy; SlotRelease gives the slot back
// however this function ends.
void serve_connection(std::shared_ptr<ReadServer::State> state, std::shared_ptr<TlsLink> link,
                      std::string client_address) {
  struct SlotRelease {
    ReadServer::State& state;
    ~SlotRelease() { --state.busy; }
  } release{*state};
  // The whole request, head and body, must arrive within one time-out: a client that drips
  // its head a byte at a time would otherwise keep a slot for as long as it drips. Only the
  // time spent waiting for the client counts, so a request that came in time is still read
  // after the handler waited (for the pairing lock, say) between its head and its body. Each
  // write of the reply has a time-out of its own.
  std::chrono::milliseconds request_budget = state->options.socket_timeout;
  try {
    // Transport errors and time-outs from the link become ConnectionLost, so serve never tries to
    // answer over a link that has already failed.
    LibraryReadHandler::Exchange exchange{
        [&](char* buffer, std::size_t size) {
          try {
            return link->read_some_within(buffer, size, request_budget);
          } catch (const boost::system::system_error&) {
            throw ConnectionLost{};
          }
        },
        [&](std::string_view bytes) {
          try {
            link->write_all(bytes);
          } catch (const boost::system::system_error&) {
            throw ConnectionLost{};
          }
        },
        std::move(client_address)};
    state->handler->serve(exchange);
    // Reached after any reply, error replies included; it sends close_notify before the socket
    // closes.
    link->close();
  } catch (...) {
    // A reset, a time-out or a failed write: the connection ends without a reply.
    error_code ignored;
    link->socket().close(ignored);
  }
}

// Each pass prepares a fresh TlsLink for the next client. The accept waits on the shared io in
// steps of accept_poll, so a shutdown is noticed within one step.
void accept_loop(std::shared_ptr<ReadServer::State> state) {
  while (!state->stopping) {
    auto link = std::make_shared<TlsLink>(state->tls, state->options.socket_timeout);
    error_code result = asio::error::would_block;
    // The handler writes into this frame's result; both exits below make sure it has run before
    // the frame goes away.
    state->acceptor.async_accept(link->socket(), [&](const error_code& ec) { result = ec; });
    while (result == asio::error::would_block && !state->stopping) {
      state->io.restart();
      state->io.run_for(state->options.accept_poll);
    }
    // Stopping: the pending accept is cancelled and its handler drained, and then the loop
    // returns.
    if (result == asio::error::would_block) {
      error_code ignored;
      state->acceptor.cancel(ignored);
      state->io.restart();
      state->io.run();
      return;
    }
    if (result) {
      // A failed accept (out of descriptors, say) is retried after a poll interval, not in a spin.
      std::this_thread::sleep_for(state->options.accept_poll);
      continue;
    }
    std::string client_address;
    try {
      // The TLS handshake runs on this thread, bounded by the socket time-out, so the next accept
      // waits until it finishes or times out. Any failure, including a vanished peer in
      // remote_endpoint, just drops this connection.
      client_address = link->socket().remote_endpoint().address().to_string();
      // One small reply per connection: waiting to coalesce it only adds latency.
      link->socket().set_option(tcp::no_delay(true));
      link->run([&](auto handler) { link->stream().async_handshake(asio::ssl::stream_base::server, handler); });
    } catch (const std::exception&) {
      error_code ignored;
      link->socket().close(ignored);
      continue;
    }
    // fetch_add returns the count before this connection; with request_slots 4, a previous count
    // of 4 is refused and undone, while 3 is accepted and leaves 4.
    if (state->busy.fetch_add(1) >= state->options.request_slots) {
      --state->busy;
      error_code ignored;
      link->socket().close(ignored);
      continue;
    }
    try {
      // The thread holds its own copies of state and link, keeping both alive until it finishes.
      // If the thread cannot be started, the slot is returned and the connection dropped.
      std::thread(serve_connection, state, link, std::move(client_address)).detach();
    } catch (const std::exception&) {
      --state->busy;
      error_code ignored;
      link->socket().close(ignored);
    }
  }
}

// The listener's certificate or key: capped, opened without blocking, a regular file only.
std::string read_pem_file(const std::filesystem::path& file) {
  constexpr std::size_t kMaxPemBytes = 1'048'576;
  // A missing, oversized or otherwise unreadable file returns nothing and is reported as a missing
  // file under its path.
  std::optional<std::string> bytes = read_file_capped(file, kMaxPemBytes);
  if (!bytes) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), file.string());
  return std::move(*bytes);
}

}  // namespace

// Steps run in order: protocol limits, key password, certificate and key from memory, then open,
// address reuse, bind and listen. Any failure throws before a listener thread exists.
ReadServer::ReadServer(const std::string& bind_ip, std::uint16_t port, std::shared_ptr<LibraryReadHandler> handler,
                       const std::filesystem::path& certificate_file, const std::filesystem::path& key_file,
                       const std::string& key_password, ReadServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  restrict_protocols(state_->tls);
  state_->tls.set_password_callback(
      [key_password](std::size_t, asio::ssl::context::password_purpose) { return key_password; });
  // Read here rather than by OpenSSL's own file open, which would wait on a FIFO planted
  // under either name.
  const std::string certificate = read_pem_file(certificate_file);
  const std::string key = read_pem_file(key_file);
  state_->tls.use_certificate_chain(asio::buffer(certificate));
  state_->tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  // Only IPv4 literals are accepted; make_address_v4 throws on anything else, including host
  // names.
  const tcp::endpoint endpoint(asio::ip::make_address_v4(bind_ip), port);
  state_->acceptor.open(endpoint.protocol());
  // Every reply closes its connection, so this side holds TIME_WAIT entries; without
  // SO_REUSEADDR a quick restart could not bind again. A live listener still refuses a
  // second bind (no SO_REUSEPORT).
  if (const int failure = platform::set_listener_address_use(state_->acceptor.native_handle()); failure != 0) {
    throw boost::system::system_error(error_code(failure, boost::system::system_category()), "set_option");
  }
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // The thread captures this; the destructor's close joins it before any member is destroyed.
  if (options.serve_in_background) listener_ = std::thread([this] { serve_forever(); });
}

ReadServer::~ReadServer() { close(); }

// Asks the acceptor for the port it is bound to, which is the one the system picked when port 0
// was requested.
std::uint16_t ReadServer::port() const { return state_->acceptor.local_endpoint().port(); }

// Counts only connections past the handshake and given a slot; threads still running after
// shutdown are counted too.
int ReadServer::requests_in_flight() const { return state_->busy.load(); }

// Only one caller runs the loop; a second call, or a call after shutdown, returns at once.
void ReadServer::serve_forever() {
  {
    std::lock_guard guard(state_->serve_mutex);
    // A shutdown that came first is kept: the loop never starts.
    if (state_->stopping || state_->serving) return;
    state_->serving = true;
  }
  // The destructor clears serving and wakes shutdown even when accept_loop throws.
  struct Done {
    ReadServer::State& state;
    ~Done() {
      std::lock_guard guard(state.serve_mutex);
      state.serving = false;
      state.serve_cv.notify_all();
    }
  } done{*state_};
  accept_loop(state_);
}

// Waits only for the accept loop, which stops within one accept_poll interval. Connection threads
// that are still serving are not waited for.
void ReadServer::shutdown() {
  std::unique_lock guard(state_->serve_mutex);
  state_->stopping = true;
  state_->serve_cv.wait(guard, [this] { return !state_->serving; });
}

void ReadServer::server_close() {
  error_code ignored;
  state_->acceptor.close(ignored);
}

// The acceptor is closed only after the loop has returned and its thread is joined, so no thread
// is using it when it closes.
void ReadServer::close() {
  shutdown();
  if (listener_.joinable()) listener_.join();
  server_close();
}

// Uses default options, so the server starts its own listener thread.
ServerFactory default_server_factory() {
  return [](const std::string& bind_ip, std::uint16_t port, std::shared_ptr<LibraryReadHandler> handler,
            const std::filesystem::path& certificate_file, const std::filesystem::path& key_file,
            const std::string& key_password) {
    return std::make_unique<ReadServer>(bind_ip, port, std::move(handler), certificate_file, key_file, key_password);
  };
}

// The factory holds the handler weakly and takes a strong reference only when a listener is built.
// Its server does not start a thread; the owner must call serve_forever.
ListenerFactory library_listener_factory(std::weak_ptr<LibraryReadHandler> handler) {
  return [handler](const std::string& bind_ip, std::uint16_t port, const std::filesystem::path& certificate_file,
                   const std::filesystem::path& key_file,
                   const std::string& key_password) -> std::unique_ptr<PeerListener> {
    auto live = handler.lock();
    if (!live) throw std::runtime_error("the listener's request handler is gone");
    ReadServerOptions options;
    options.serve_in_background = false;
    return std::make_unique<ReadServer>(bind_ip, port, std::move(live), certificate_file, key_file, key_password,
                                        options);
  };
}

// --- client connection ---------------------------------------------------------------------

namespace {

// One outgoing connection per instance; all instances share one client context.
class TlsConnection final : public PeerConnection {
 public:
  TlsConnection(std::string host, std::uint16_t port, std::chrono::milliseconds timeout)
      : host_(std::move(host)), port_(port), link_(context(), timeout) {}
  // Closes the socket directly, without close_notify.
  ~TlsConnection() override {
    error_code ignored;
    link_.socket().close(ignored);
  }

  void connect() override {
    error_code parse_error;
    // Only an IPv4 literal is accepted; no name lookup is done.
    const auto address = asio::ip::make_address_v4(host_, parse_error);
    if (parse_error) throw PeerTransportError(PeerTransportError::Kind::kSocket, "bad address");
    // The handshake fails on TLS grounds only with the TLS library's own error (an alert, no
    // shared version or suite, a record that is not TLS). A host that never answers, or closes
    // or resets the connection mid-handshake (a busy or restarting listener does), is a
    // transport failure like a refused connect, one that is worth retrying.
    guard([&] {
      // Connect and handshake each get their own full time-out.
      link_.run([&](auto handler) { link_.socket().async_connect(tcp::endpoint(address, port_), handler); });
      link_.socket().set_option(tcp::no_delay(true));
      link_.run([&](auto handler) { link_.stream().async_handshake(asio::ssl::stream_base::client, handler); });
    });
  }
  std::optional<std::string> peer_certificate_der() override {
    // The get1 call returns a counted reference, which is released right after DER encoding. No
    // certificate, or an encoding failure, gives nullopt.
    X509* certificate = SSL_get1_peer_certificate(link_.stream().native_handle());
    if (certificate == nullptr) return std::nullopt;
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    X509_free(certificate);
    if (size <= 0) return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
  }
  void write_all(std::string_view bytes) override {
    // The whole write is bounded by one link time-out.
    guard([&] { link_.write_all(bytes); });
  }
  std::size_t read_some(char* buffer, std::size_t size) override {
    std::size_t n = 0;
    // Returns 0 when the peer ends the stream; read_reply_head and read_reply_body treat that as a
    // close.
    guard([&] { n = link_.read_some(buffer, size); });
    return n;
  }

 private:
  // No chain and no host name are checked: the caller compares the pinned fingerprint.
  static asio::ssl::context& context() {
    // Built once on first use, even when first calls happen at the same time. With verify_none the
    // handshake accepts any certificate, so the fingerprint check in peer_request is the only
    // check made on it.
    static asio::ssl::context shared = [] {
      asio::ssl::context made(asio::ssl::context::tls_client);
      restrict_protocols(made);
      made.set_verify_mode(asio::ssl::verify_none);
      return made;
    }();
    return shared;
  }
  // Only the TLS library's own errors are TLS failures; the rest belong to the transport.
  template <typename F>
  static void guard(F f) {
    try {
      f();
    } catch (const boost::system::system_error& error) {
      const bool tls = error.code().category() == asio::error::get_ssl_category();
      throw PeerTransportError(tls ? PeerTransportError::Kind::kTls : PeerTransportError::Kind::kSocket, error.what());
    }
  }

  std::string host_;
  std::uint16_t port_;
  TlsLink link_;
};

}  // namespace

std::unique_ptr<PeerConnection> make_tls_connection(const std::string& host, std::uint16_t port,
                                                    std::chrono::milliseconds timeout) {
  return std::make_unique<TlsConnection>(host, port, timeout);
}

ClientFactory default_client_factory() {
  // Relies on make_tls_connection's default time-out.
  return [](const std::string& host, std::uint16_t port) { return make_tls_connection(host, port); };
}

// --- client --------------------------------------------------------------------------------

namespace {

using ReplyHead = http::ResponseHead;

PeerTransportError protocol_error() {
  return PeerTransportError(PeerTransportError::Kind::kProtocol, "invalid HTTP response");
}

// Reads a response head of at most 65,536 bytes; what follows it stays in `rest`.
ReplyHead read_reply_head(PeerConnection& connection, std::string& rest) {
  std::string data;
  std::array<char, 4096> buffer{};
  for (;;) {
    // The whole buffer is parsed again after each read, so a head split across reads is found once
    // its last bytes arrive. Bytes past the head are handed on as the start of the body.
    auto parsed = http::parse_response_head(data);
    if (parsed.state == http::ParsedResponseHead::State::kFailed) throw protocol_error();
    if (parsed.state == http::ParsedResponseHead::State::kComplete) {
      rest = data.substr(parsed.consumed);
      return std::move(parsed.head);
    }
    const std::size_t n = connection.read_some(buffer.data(), buffer.size());
    if (n == 0) throw PeerTransportError(PeerTransportError::Kind::kSocket, "closed before the reply");
    data.append(buffer.data(), n);
  }
}

// Reads the body up to `cap` bytes (the limit plus one); a body announced longer than it
// arrives is a transport failure.
std::string read_reply_body(PeerConnection& connection, const ReplyHead& head, std::string rest, std::size_t cap) {
  std::optional<std::size_t> announced;
  // Content-Length must be 1 to 18 digits, so stoull cannot overflow; a malformed value, or any
  // Transfer-Encoding, is a protocol error.
  if (auto length = head.first("Content-Length")) {
    if (length->empty() || length->size() > 18 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw protocol_error();
    }
    announced = std::stoull(*length);
  }
  if (head.first("Transfer-Encoding")) throw protocol_error();
  // A cap below the declared length stops the read early: with a limit of 1000 the cap is 1001, so
  // a reply declaring 5000 bytes is read only to 1001 bytes, and the caller refuses it by size
  // without reading the rest. Without a Content-Length, the read stops when the stream closes.
  const std::size_t want = announced ? std::min(*announced, cap) : cap;
  std::string body = rest.substr(0, std::min(rest.size(), want));
  std::array<char, 16384> buffer{};
  while (body.size() < want) {
    const std::size_t n = connection.read_some(buffer.data(), std::min(buffer.size(), want - body.size()));
    if (n == 0) {
      if (announced) throw PeerTransportError(PeerTransportError::Kind::kSocket, "short body");
      break;
    }
    body.append(buffer.data(), n);
  }
  return body;
}

bool is_json_type(const ReplyHead& head) {
  const auto type = head.first("Content-Type");
  return type && media_type(*type) == "application/json";
}

// The one refusal of an older peer that proves the post was not stored.
bool old_peer_refusal(const Json& error, std::size_t text_length, std::size_t body_size) {
  // The error must have exactly one "error" key holding exactly a string code and a string
  // message.
  if (!error.is_object() || error.size() != 1 || !error.contains("error")) return false;
  const Json& inner = error["error"];
  if (!inner.is_object() || inner.size() != 2 || !inner.contains("code") || !inner.contains("message")) return false;
  if (!inner["code"].is_string() || !inner["message"].is_string()) return false;
  const auto& code = inner["code"].get_ref<const std::string&>();
  const auto& message = inner["message"].get_ref<const std::string&>();
  // Each refusal counts only when this request exceeded that same limit: more than 4000 code
  // points of text, or a body over kMaxRequestBytes. An unrelated 400 is therefore never read as
  // proof that the post was not stored.
  return (text_length > 4000 && code == "PEER_INVALID_ARGUMENT" && message == kOldPostLimit) ||
         (body_size > kMaxRequestBytes && code == "PEER_INVALID_REQUEST" && message == kBoundedBody);
}

}  // namespace

Json peer_request(PeerLink& link, const ClientFactory& factory, const std::string& peer_id,
                  const RequestOptions& request) {
  const bool post = request.path == "/library/post";
  const std::string body = peer_json_write(request.body);
  // Oversize bodies are refused before any snapshot or connection is taken.
  if (body.size() > (post ? kMaxMessageRequestBytes : kMaxRequestBytes)) {
    throw PeerLinkError("PEER_INVALID_ARGUMENT", "The peer request exceeds the JSON size limit.", 400);
  }
  const auto before = link.client_snapshot(peer_id);
  if (!before.listening) throw not_connected();
  if (!before.record) throw PeerLinkError("PEER_UNKNOWN", "The remote peer is not configured.", 404);
  // expected_record lets a caller require that the saved record is still the one it checked
  // before.
  if (request.expected_record && *request.expected_record != *before.record) {
    throw PeerLinkError("PEER_ADDRESS_CHANGED", "Saved peer changed before candidate verification.", 409);
  }
  const Json& record = *before.record;
  // Only requests to the saved host update the saved record's success or failure; a request to a
  // candidate host changes neither.
  const bool saved_host = !request.candidate_host;

  // Listening state, fence and record must all be unchanged since the first snapshot. This runs
  // just before sending and again after the reply is read, so a result is never returned for a
  // configuration that changed in between.
  auto check_fences = [&]() {
    const auto now = link.client_snapshot(peer_id);
    if (!now.listening) throw not_connected();
    if (now.fence != before.fence) throw not_connected("The peer configuration changed during the request.");
    if (!now.record || *now.record != record) {
      throw PeerLinkError("PEER_ADDRESS_CHANGED",
                          "The saved peer address changed during the request. Retry the saved read cursor.", 409);
    }
  };

  // Set just before the request bytes go out; from then on a post may have been stored by the
  // peer.
  bool attempted = false;
  try {
    try {
      const std::string host = PeerLink::private_ipv4(
          saved_host ? record["host"] : Json(*request.candidate_host), record["overlay_network"]);
      auto connection = factory(host, static_cast<std::uint16_t>(kPeerPort));
      connection->connect();
      const auto der = connection->peer_certificate_der();
      // The client accepts any certificate during the handshake, so this comparison against the
      // stored fingerprint decides whether the peer is accepted.
      if (!der || !constant_time_equal(sha256_hex(*der), record["cert_sha256"].get<std::string>())) {
        throw PeerLinkError("PEER_CERTIFICATE_MISMATCH", "The peer certificate does not match the approved fingerprint.",
                            403);
      }
      std::string token;
      try {
        // Any failure while opening or checking the stored token is reported as an unavailable
        // credential, without the underlying error.
        token = PeerLink::_token(Json(link._open(record["token_ciphertext"].get<std::string>())));
      } catch (const std::exception&) {
        throw PeerLinkError("PEER_CREDENTIAL_UNAVAILABLE", "The existing connection credential cannot be opened safely.",
                            400);
      }
      check_fences();
      attempted = true;
      // The Host value matches what the peer's serve expects: address, ":" and kPeerPort.
      const std::vector<http::HeaderField> headers{{"Host", host + ":" + std::to_string(kPeerPort)},
                                                   {"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"},
                                                   {"Accept", "application/json"},
                                                   {"Content-Length", std::to_string(body.size())}};
      std::string head = "POST " + request.path + " HTTP/1.1\r\n";
      for (const auto& field : headers) head += field.name + ": " + field.value + "\r\n";
      connection->write_all(head + "\r\n" + body);

      std::string rest;
      const ReplyHead reply = read_reply_head(*connection, rest);
      // Rate limiting and server errors are reported as temporary; the reply body is not read.
      if (reply.status == 429 || (reply.status >= 500 && reply.status <= 599)) {
        throw PeerLinkError("PEER_CONNECTION_FAILED",
                            "The remote library is temporarily unavailable; retry the saved read cursor.", 502);
      }
      if (reply.status != 200) {
        // For a post, a 400 JSON body up to kMaxRequestBytes is read and parsed, to tell a proven
        // old-limit refusal from other rejections. A longer body is not parsed.
        if (post && reply.status == 400 && is_json_type(reply)) {
          const std::string error_text = read_reply_body(*connection, reply, rest, kMaxRequestBytes + 1);
          const auto parsed = error_text.size() <= kMaxRequestBytes ? try_parse_strict(error_text) : std::nullopt;
          // Counts code points rather than bytes, since the older limit is in Unicode characters;
          // a missing or non-string text counts as 0, which cannot meet that limit.
          const std::size_t text_length =
              request.body.contains("text") && request.body["text"].is_string()
                  ? code_point_length(request.body["text"].get_ref<const std::string&>())
                  : 0;
          if (parsed && old_peer_refusal(*parsed, text_length, body.size())) {
            throw PeerLinkError("PEER_MESSAGE_LIMIT_UNSUPPORTED",
                                "The peer explicitly rejected this message under its older size limit. Update the "
                                "peer; the message was not accepted.",
                                409);
          }
        }
        // Every other non-200 reply, including a 400 that is not a recognised old-peer refusal,
        // ends here.
        throw PeerLinkError("PEER_READ_REJECTED", "The remote peer rejected the library read.", 502);
      }
      if (!is_json_type(reply)) {
        throw PeerLinkError("PEER_INVALID_RESPONSE", "The remote peer did not return a JSON library bundle.", 502);
      }
      // Reading one byte past reply_limit is how an oversized bundle is told apart from one
      // exactly at the limit.
      const std::string text = read_reply_body(*connection, reply, rest, request.reply_limit + 1);
      if (text.size() > request.reply_limit) {
        throw PeerLinkError("PEER_RESPONSE_TOO_LARGE", "The remote library bundle exceeded the size limit.", 502);
      }
      const auto parsed = try_parse_strict(text);
      // The reply must be an object with exactly one key, the expected envelope, and that key must
      // hold an object.
      if (!parsed || !parsed->is_object() || parsed->size() != 1 || !parsed->contains(request.envelope) ||
          !(*parsed)[request.envelope].is_object()) {
        throw PeerLinkError("PEER_INVALID_RESPONSE", "The remote library bundle has an invalid envelope.", 502);
      }
      check_fences();
      // Success is recorded only after the second fence check has passed.
      if (saved_host) link.note_connection_success(peer_id);
      return std::move((*parsed)[request.envelope]);  // a page is large: no copy of it
    } catch (const PeerLinkError&) {
      throw;
    } catch (const PeerTransportError& error) {
      switch (error.kind()) {
        case PeerTransportError::Kind::kTls:
          throw PeerLinkError("PEER_TLS_FAILED",
                              "The TLS connection could not be verified. Review the saved peer connection.", 502);
        case PeerTransportError::Kind::kSocket:
          throw PeerLinkError("PEER_CONNECTION_FAILED", "The remote library transport is temporarily unavailable.",
                              502);
        case PeerTransportError::Kind::kProtocol:
          throw PeerLinkError("PEER_INVALID_RESPONSE", "The remote peer returned an invalid HTTP response.", 502);
      }
      throw;
    } catch (const std::exception&) {
      // Any other exception, from the token, the address or the JSON code, becomes one generic
      // error.
      throw PeerLinkError("PEER_REQUEST_FAILED", "The peer request could not be completed. Review the saved connection.",
                          502);
    }
  } catch (const PeerLinkError& error) {
    PeerLinkError outcome = error;
    // Once a post's bytes may have gone out, any error other than the proven old-limit refusal
    // becomes PEER_MESSAGE_UNCERTAIN; a 503 reply to a post, for example, is reported that way.
    // Before attempted is set, the error keeps its own code.
    if (post && attempted && error.code() != "PEER_MESSAGE_LIMIT_UNSUPPORTED") {
      outcome = PeerLinkError("PEER_MESSAGE_UNCERTAIN",
                              "The peer message result is unconfirmed. Keep the same remote request ID; do not "
                              "automatically resend.",
                              502);
    }
    if (saved_host) {
      const auto now = link.client_snapshot(peer_id);
      // A failure is recorded only when the configuration still matches the one used, so it is
      // never charged to a record that replaced it during the request.
      if (now.listening && now.fence == before.fence && now.record && *now.record == record) {
        link.note_connection_failure(peer_id, outcome.code());
      }
    }
    throw outcome;
  }
}

CertificateProbe certificate_probe(ClientFactory factory) {
  // Connects and reads the certificate but sends no HTTP request; transport failures propagate as
  // PeerTransportError.
  return [factory = std::move(factory)](const std::string& host) -> std::optional<std::string> {
    auto connection = factory(host, static_cast<std::uint16_t>(kPeerPort));
    connection->connect();
    const auto der = connection->peer_certificate_der();
    if (!der) return std::nullopt;
    return sha256_hex(*der);
  };
}

Json pull(PeerLink& link, const ClientFactory& factory, const std::string& peer_id, const Json& room_id,
          const Json& since_id, const Json& limit, const Json& imported_after, const Json& summary_after) {
  // A library read goes to the saved host, is bounded by kMaxBundleBytes, and expects a "bundle"
  // envelope.
  RequestOptions request{"/library/read", read_options(room_id, since_id, limit, imported_after, summary_after),
                         "bundle", kMaxBundleBytes, std::nullopt, std::nullopt};
  return peer_request(link, factory, peer_id, request);
}

Json send(PeerLink& link, const ClientFactory& factory, const std::string& peer_id, const Json& room_id,
          const Json& text, const Json& request_id) {
  Json body = post_options(room_id, text, request_id);
  // A post expects a "receipt" envelope and caps its reply at kMaxRequestBytes.
  RequestOptions request{"/library/post", std::move(body), "receipt", kMaxRequestBytes, std::nullopt, std::nullopt};
  return peer_request(link, factory, peer_id, request);
}

}  // namespace talvex::peers
