// The short-number bootstrap: one invitation code carried from the inviting PC to the
// joining PC over a SPAKE2 exchange bound to the TLS certificate the joining PC saw.
//
// `BootstrapServer` (inviting PC) holds one in-memory invitation and answers the listener's
// two bootstrap routes; `bootstrap_exchange` (joining PC) dials the address of a connection
// number directly, runs side A and returns the decrypted invitation, which the caller hands
// to pairing's `request` and nowhere else. Passwords, keys and the carried code stay in
// memory: nothing here writes a file or puts them into a status.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "peers/peer_link.h"
#include "peers/peer_wire.h"
#include "peers/spake2.h"

namespace talvex::peers {

// The protocol label: context, identities, HKDF info strings and MAC messages all carry it.
inline constexpr std::string_view kBootstrapDomain = "TVX-peer-bootstrap-v1/SPAKE2-Ed25519-SHA256";
inline constexpr double kBootstrapTtlSeconds = 600.0;
inline constexpr int kBootstrapMaxAttempts = 5;
inline constexpr int kBootstrapMaxWireRequests = 20;
inline constexpr std::size_t kBootstrapMaxResponseBytes = 65'536;
inline constexpr std::size_t kBootstrapMaxInnerCode = 32'768;
inline constexpr std::string_view kBootstrapStartPath = "/pair/bootstrap/start";
inline constexpr std::string_view kBootstrapConfirmPath = "/pair/bootstrap/confirm";
inline constexpr std::chrono::milliseconds kBootstrapClientTimeout{5'000};

class BootstrapError : public PeerLinkError {
 public:
  using PeerLinkError::PeerLinkError;
};

// The refusal for one of the six bootstrap codes, with its fixed message and status.
BootstrapError bootstrap_error(std::string_view code);

// What the bootstrap (and the packaged self-test) needs, proved present by the loader.
class BootstrapCrypto {
 public:
  Spake2 side_a(std::string_view password, std::string_view id_a, std::string_view id_b,
                const ScalarSource& scalar = random_scalar) const;
  Spake2 side_b(std::string_view password, std::string_view id_a, std::string_view id_b,
                const ScalarSource& scalar = random_scalar) const;
  Spake2 side_b(const Spake2Password& password, std::string_view id_a, std::string_view id_b,
                const ScalarSource& scalar = random_scalar) const;
  std::string hkdf(std::string_view key, std::string_view salt, std::string_view info) const;
  std::string seal(std::string_view key, std::string_view nonce, std::string_view plain,
                   std::string_view associated) const;
  std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                  std::string_view associated) const;
};
using CryptoLoader = std::function<const BootstrapCrypto&()>;

// Initialises libsodium, checks M and N, and fetches SHA-256, HKDF and AES-256-GCM; throws
// PEER_BOOTSTRAP_DEPENDENCY_UNAVAILABLE (503) when any is missing.
const BootstrapCrypto& load_bootstrap_crypto();

// The packaged self-test's key-exchange check: both SPAKE2 roles through the loader with a
// fixed password, equal keys, and AES-GCM under one key opened under the other. Throws the
// loader's refusal, or std::runtime_error when the round trip does not agree.
void check_key_exchange_round_trip(const CryptoLoader& load = load_bootstrap_crypto);

// Bootstrap JSON: sorted keys, compact, ASCII only, non-finite numbers refused.
std::string bootstrap_json(const Json& value);

// A canonical standard Base64 value of at most `limit` decoded bytes (and exactly `exact`
// when given); anything else is PEER_BOOTSTRAP_INVALID.
std::string bootstrap_base64(const Json& value, std::optional<std::size_t> exact,
                             std::size_t limit = kBootstrapMaxResponseBytes);

// Whether `text` is the canonical dotted form of an address in 10/8, 172.16/12 or 192.168/16.
bool is_bootstrap_host(std::string_view text);

struct ConnectionNumber {
  std::string host;      // canonical dotted text
  std::string password;  // 8 ASCII digits
};
// "XXXXXXXX-DDDD-DDDD" (hex in either case) to its address and password;
// PEER_BOOTSTRAP_INVALID for any other form or an address outside the private ranges.
ConnectionNumber parse_connection_number(const Json& value);
std::string format_connection_number(std::string_view host, std::string_view password);

struct BootstrapServerOptions {
  CryptoLoader load = load_bootstrap_crypto;
  ScalarSource scalar = random_scalar;
};

// The inviting PC's side; one re-entrant lock covers every operation, key work included.
class BootstrapServer {
 public:
  explicit BootstrapServer(std::shared_ptr<Clock> clock, BootstrapServerOptions options = {});

  // {connection_number, expires_in_seconds 600, local_approval_still_required true}
  Json begin(const Json& code, const Json& host, const Json& pin);
  // {active, state, expires_in_seconds, attempts_remaining}
  Json status();
  Json cancel();
  Json close() { return cancel(); }

  // Called by the listener before it reads a bootstrap body.
  void preflight(const std::string& source);
  Json accept_start(const Json& body, const std::string& source);
  Json accept_confirm(const Json& body, const std::string& source);

 private:
  struct Session {
    std::string client_key;
    std::string server_key;
    std::string encryption_key;
    std::string transcript;
    std::string source;
    std::string client_nonce;
  };
  struct Invitation {
    std::string inner;
    std::string host;
    std::string pin;
    std::string password;
    std::shared_ptr<const Spake2Password> derived;  // the password's share of the key work
    double created = 0;
    double deadline = 0;
    int attempts = 0;
    int wire_requests = 0;
    std::map<std::string, Session> sessions;
    std::set<std::string> client_nonces;
  };

  // The invitation while the clock is within its life; a stale one is dropped as "expired".
  Invitation* current();
  Invitation& require_current(const std::string& source);

  std::shared_ptr<Clock> clock_;
  BootstrapServerOptions options_;
  std::recursive_mutex mutex_;
  std::optional<Invitation> invitation_;
  std::string state_ = "idle";
};

// The listener's view of a server: its preflight and the two routes.
BootstrapService bootstrap_service(std::shared_ptr<BootstrapServer> server);

// The joining PC's connection: TLS 1.2+ straight to host:8786 with no CA or host-name
// check, each socket operation bounded by 5 s. Construction connects once to learn the
// certificate's fingerprint; every later connection must show the same one.
ClientFactory bootstrap_client_factory();

class BootstrapTransport {
 public:
  explicit BootstrapTransport(const std::string& host, ClientFactory factory = bootstrap_client_factory());
  const std::string& fingerprint() const { return fingerprint_; }
  // One POST of `body` to one of the two routes; the reply's `bootstrap` object.
  Json post(std::string_view path, const Json& body);
  void close() { connection_.reset(); }

 private:
  void connect();

  std::string host_;
  ClientFactory factory_;
  std::string fingerprint_;
  std::unique_ptr<PeerConnection> connection_;
};

struct BootstrapClientOptions {
  ClientFactory factory = bootstrap_client_factory();
  CryptoLoader load = load_bootstrap_crypto;
  ScalarSource scalar = random_scalar;
};

// The joining PC's exchange: {invitation_code, server_host, server_tls_sha256}. The enrollment
// coordinator hands the result to pairing's `request` and nowhere else (no reply, status or
// ledger entry); on the inviting PC it calls `begin` with the code of pairing's `begin` and
// the running listener's host and fingerprint, and attaches `bootstrap_service` to the link.
Json bootstrap_exchange(const Json& connection_number, const Json& overlay_network,
                        const BootstrapClientOptions& options = {});

}  // namespace talvex::peers
