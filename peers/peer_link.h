// The peer link's registry: the saved peer settings (settings.json in the peer-link folder)
// with their atomic owner-only writes, the listener's self-signed TLS identity, sealed
// credentials, the validators shared with pairing, the authentication and rate window of
// incoming requests and the peer status record.
//
// It also runs the listener's lifecycle: the operator's configuration, the restore of the
// saved listener, the recovery schedule after a refused or failed network check, the periodic
// recheck, the move to a new address, and disable, close and shutdown. No lock is held across a
// network query or a listener close: each operation notes its fences (network generation,
// settings snapshot, connection epoch) and commits only while they are unchanged.
//
// Construction creates no file or folder and opens no network query: only a change the
// operator saves does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "peers/peer_network.h"

namespace talvex::peers {

class PeerLinkError : public CodedError {
 public:
  using CodedError::CodedError;
};

inline constexpr std::size_t kMaxSettingsBytes = 1'048'576;
inline constexpr std::int64_t kPeerPort = 8786;
inline constexpr std::size_t kMaxPeers = 100;
inline constexpr std::size_t kMaxPublishedRooms = 100;
inline constexpr int kRateLimit = 120;
inline constexpr double kRateWindowSeconds = 60.0;
inline constexpr std::int64_t kMaxAddressRevision = 9'007'199'254'740'991;
inline constexpr std::size_t kMaxRequestBytes = 32'768;
inline constexpr std::size_t kMaxBundleBytes = 8'388'608;
inline constexpr std::size_t kMaxPostText = 32'000;

// The listener identity a certificate factory makes: the certificate and the encrypted
// PKCS#8 key, both PEM, and the key's password.
struct CertificateMaterial {
  std::string certificate_pem;
  std::string key_pem;
  std::string password;
};

// Self-signed P-256 certificate for `bind_ip`, its key encrypted under a fresh 64-character
// password. Throws PeerLinkError PEER_NOT_SUPPORTED when this system cannot make one.
CertificateMaterial create_certificate(const std::string& bind_ip);
// SHA-256 of the DER form of the first certificate in `pem`, lower-case hex; nullopt when
// `pem` holds no readable certificate.
std::optional<std::string> certificate_fingerprint(std::string_view pem);

// A new peer token (64 URL-safe characters) and peer ids ("incoming-"/"peer-" + 32 hex).
std::string new_peer_token();
std::string new_incoming_peer_id();
std::string new_outgoing_peer_id();

// The room export the listener serves (room id, the link's options).
using ExportCallback = std::function<Json(const std::string& room_id, const Json& options)>;
// A paired PC's post: incoming peer id, its saved name, room id, text, remote request id.
using ReceiptCallback =
    std::function<Json(const std::string& peer_id, const std::string& name, const std::string& room_id,
                       const std::string& text, const std::string& request_id)>;
// Current-user data protection of a byte string (seal) and its reverse (unseal); any
// exception is a protection failure.
using ProtectFunction = std::function<std::string(std::string_view bytes)>;
using CertificateFactory = std::function<CertificateMaterial(const std::string& bind_ip)>;
// Connects to `host`:8786 over TLS (1.2 or later, no chain or name check) and answers the
// SHA-256 of the presented DER certificate, nullopt when none was presented; sends nothing
// over the connection and closes it. Throws on any connection failure.
using CertificateProbe = std::function<std::optional<std::string>(const std::string& host)>;

// The read options of /library/read, checked and with defaults filled in (PEER_INVALID_ARGUMENT).
Json read_options(const Json& room_id, const Json& since_id, const Json& limit, const Json& imported_after,
                  const Json& summary_after);
// The body of /library/post: {room_id, text, remote_request_id}, checked (PEER_INVALID_ARGUMENT).
Json post_options(const Json& room_id, const Json& text, const Json& request_id);

// A bound listener that the link serves on a thread of its own.
class PeerListener {
 public:
  virtual ~PeerListener() = default;
  // Serves until shutdown(); may also end on its own.
  virtual void serve_forever() = 0;
  // Stops serve_forever (also one not yet begun) and waits for it to return.
  virtual void shutdown() = 0;
  virtual void server_close() = 0;
};
// Builds and binds a listener; any exception is a failed start.
using ListenerFactory = std::function<std::unique_ptr<PeerListener>(
    const std::string& bind_ip, std::uint16_t port, const std::filesystem::path& certificate_file,
    const std::filesystem::path& key_file, const std::string& key_password)>;
// The trust guard as the link runs it: the allowed observation, or throws (PeerNetworkError
// with its refusal observation, or anything else for a failed check).
using LinkNetworkGuard = std::function<Json(const std::string& bind_ip, bool overlay_network,
                                            NetworkQuerySource& worker, std::int64_t generation,
                                            bool listener_closed)>;

inline constexpr const char* kListenerThreadName = "tvx-peer-library";
inline constexpr double kListenerThreadWaitSeconds = 2.0;

struct PeerLinkOptions {
  ReceiptCallback receive_message;
  ProtectFunction seal;    // default: the current-user data protection
  ProtectFunction unseal;  // default: the current-user data protection
  CertificateFactory certificate_factory;  // default: create_certificate
  CertificateProbe certificate_probe;      // none: an address repair cannot verify and fails
  std::shared_ptr<Clock> clock;            // default: the system clock (wall seconds)
  // default: none, so every start fails with PEER_LISTEN_FAILED
  ListenerFactory listener_factory;
  // defaults: guard_bind_network and a NetworkQueryWorker on this system's process and network
  // query calls, opened at the first query
  LinkNetworkGuard network_guard;
  WorkerFactory worker_factory;
};

// The fence of reconnection and of every start: any change of the saved settings, any
// listener start or detach makes a new snapshot differ from an older one.
struct SettingsSnapshot {
  std::int64_t connection_epoch = 0;
  Json settings;
  bool operator==(const SettingsSnapshot& other) const {
    return connection_epoch == other.connection_epoch && settings == other.settings;
  }
};

// The invitation service behind /pair/request, /pair/poll and /pair/ack; the listener serves
// those routes only while one is attached to the link.
class PairingHandler {
 public:
  virtual ~PairingHandler() = default;
  // Before the body is read: the rate limits, the secret and the source address.
  virtual void authenticate_wire(const std::string& path, const std::string& secret,
                                 const std::string& client_address) = 0;
  // After the strict JSON read: the pairing reply.
  virtual Json handle_wire(const std::string& path, const std::string& secret, const Json& body,
                           const std::string& client_address) = 0;
};

// The listener's thread reports the end of its serve loop through a weak reference, so a
// link meant to run listeners is held in shared ownership.
class PeerLink : public std::enable_shared_from_this<PeerLink> {
 public:
  // Reads and checks settings.json in `folder` (absent: the defaults); creates nothing.
  // Throws PeerLinkError PEER_STORAGE_INVALID for a damaged file, which stays as it is.
  PeerLink(std::filesystem::path folder, ExportCallback export_room, PeerLinkOptions options = {});
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // The listener lifecycle; each answers the peer status record or throws PeerLinkError.
  Json configure(const Json& data);
  Json start_configured();
  Json retry_startup();
  Json recheck_network(std::optional<std::int64_t> expected_generation = std::nullopt);
  Json retry_saved(const Json& expected_bind_ip);
  Json rebind_saved(const Json& new_bind_ip, const Json& expected_bind_ip);
  Json disable();
  void close();
  void shutdown();
  // 503 PEER_NOT_CONNECTED unless the listener runs.
  void _require_enabled();
  SettingsSnapshot settings_snapshot();

  // Validators shared with pairing; each throws PeerLinkError (400).
  static std::string private_ipv4(const Json& value, const Json& overlay_network);
  static std::string certificate_pin(const Json& value);
  static std::string _name(const Json& value, std::string_view label, std::size_t maximum = 128);
  static std::int64_t _integer(const Json& value, std::string_view label, std::int64_t low,
                               std::int64_t high);
  static std::string _token(const Json& value);

  // The incoming peer id of a presented token, counted in that peer's rate window.
  std::string authenticate_request(std::string_view token);
  // The peer status record: a fresh copy holding no token, sealed value or digest.
  Json list_peers();

  std::string _seal(std::string_view bytes);
  std::string _open(std::string_view text);
  // Replaces `target` in the peer-link folder atomically with owner-only permissions.
  void _write(const std::filesystem::path& target, std::string_view bytes);

  // A deep copy of the live settings, and the one way a change is saved: written first,
  // then made the live settings.
  Json settings_copy();
  void save_settings(Json settings);

  // Makes the listener identity on first use (saving `settings` with its certificate block)
  // or checks the saved one; answers the key password.
  std::string prepare_identity(Json& settings, const std::string& bind_ip);

  // What the listener's start and detach change in the in-memory state (the lifecycle above
  // does both itself; these serve tests of the wire).
  void listener_started();
  void listener_detached();
  // What the client records of a request to an outgoing peer.
  void note_connection_success(const std::string& peer_id);
  void note_connection_failure(const std::string& peer_id, const std::string& code);

  // What the wire reads under the link lock: whether the listener runs, the saved bind
  // address, and for the client an outgoing record with the fence value (connection epoch
  // minus address epoch) it checks before and after its traffic.
  struct ClientSnapshot {
    bool listening = false;
    std::optional<Json> record;
    std::int64_t fence = 0;
  };
  ClientSnapshot client_snapshot(const std::string& peer_id);
  bool listener_running();
  std::string saved_bind_ip();

  // What pairing asks of the registry. Results that carry a token never leave the program.
  Json pairing_identity();
  // The one saved outgoing peer to `endpoint` {host, port, cert_sha256, overlay_network} as
  // {peer_id, token}, or nullopt when none uses its host.
  std::optional<Json> pairing_existing_outgoing(const Json& endpoint);
  // The one incoming peer that `proof` (its token) proves: {peer_id, token, publications}.
  Json pairing_existing_incoming(const Json& proof);
  // Saves both directions of a pairing in one write (or nothing).
  Json commit_pairing(const Json& remote, const Json& incoming_token, const Json& publications,
                      const Json& expected_identity, const Json& reuse_incoming_id = nullptr,
                      const Json& reuse_outgoing_id = nullptr);
  // Publishes the approved rooms once the other PC committed too; idempotent.
  Json activate_pairing(const Json& incoming_id, const Json& outgoing_id, const Json& publications,
                        const Json& expected_identity, const Json& expected_publications,
                        bool preserve_existing);

  // The operations on one peer or one room.
  Json pair_info(const Json& peer_label);
  Json add_peer(const Json& data);
  Json publish(const Json& peer_id, const Json& room_id, const Json& enabled = true,
               const Json& export_actor = "peer_public", const Json& allow_messages = false);
  Json update_address(const Json& data, const std::optional<Json>& expected_record = std::nullopt);
  Json remove_peer(const Json& peer_id, const Json& direction);
  // The services behind /library/read and /library/post, after the listener authenticated
  // the request: a room bundle, and the peer post receipt.
  Json read_published(const std::string& token, const Json& request);
  Json post_published(const std::string& token, const Json& request);

  // The one attached pairing handler, held weakly so that it ends with its owner. A second
  // one while the first lives is refused with PEER_PAIRING_ACTIVE; detaching another than the
  // attached one changes nothing.
  void attach_pairing(const std::shared_ptr<PairingHandler>& handler);
  void detach_pairing(const PairingHandler* handler);
  std::shared_ptr<PairingHandler> pairing();

  // Taken before the link lock by every change of a peer's existence or publications.
  std::recursive_mutex& post_lock() { return post_lock_; }
  // The link lock, for callers that fence a change of their own on the link's state
  // (reconnection and library sync take it after their own lock).
  std::recursive_mutex& link_lock() { return lock_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Window {
    double start = 0;
    int count = 0;
  };
  struct Connection {
    bool connected = false;
    std::optional<double> last_success_at;
    std::optional<std::string> last_error;
  };

  struct Listener;
  struct Recovery;
  struct Fence {
    std::int64_t generation;
    SettingsSnapshot snapshot;
  };

  void read_settings();
  // Under the link lock: the incoming peer id whose token_hash is `digest`, without counting.
  std::optional<std::string> incoming_by_digest(const std::string& digest);
  std::string matched_peer(const std::string& token);
  Json identity_locked();
  // Checks a publications list into a `published` map.
  Json publications_map(const Json& publications, const char* limit_message);
  SettingsSnapshot snapshot_locked();
  bool is_current_locked(const std::shared_ptr<Recovery>& record);
  void check_not_shutting_down_locked();
  std::shared_ptr<NetworkQuerySource> worker_locked(std::int64_t generation);
  std::shared_ptr<Listener> detach_locked();
  void close_listener(const std::shared_ptr<Listener>& listener);
  void serve_ended(const std::shared_ptr<Listener>& listener);
  void record_check_locked(const std::string& bind_ip);
  void schedule_locked(const std::shared_ptr<Recovery>& record, const std::string& reason);
  Json start_attempt(const std::string& bind_ip, bool overlay_network, const std::shared_ptr<Recovery>& record,
                     bool automatic, const std::optional<Fence>& expected);
  Json start_locked(const std::string& bind_ip, bool overlay_network, const std::shared_ptr<Recovery>& record);
  Json run_recovery(const std::shared_ptr<Recovery>& record, bool automatic, bool return_failure);
  Json retry_saved(const Json& expected_bind_ip, const std::optional<Fence>& expected, bool return_failure);
  std::shared_ptr<Recovery> new_record_locked(const std::string& source, const std::string& state);
  void take_down(bool shutting_down);
  // The recovery view for the status member `network_recovery` (network) or `startup_retry`.
  Json recovery_view_locked(bool network) const;

  std::filesystem::path folder_;
  ExportCallback export_room_;
  PeerLinkOptions options_;
  std::recursive_mutex post_lock_;
  std::recursive_mutex lock_;  // the link lock
  Json settings_;
  std::map<std::string, Window> windows_;
  std::map<std::string, Connection> connections_;
  bool listener_running_ = false;
  std::int64_t connection_epoch_ = 0;
  std::int64_t address_epoch_ = 0;
  std::int64_t network_generation_ = 0;
  std::weak_ptr<PairingHandler> pairing_;

  std::shared_ptr<Listener> listener_;
  std::set<std::shared_ptr<Listener>> closing_;
  std::optional<std::string> listener_error_;
  Json network_observation_;
  Json last_check_;
  std::int64_t check_sequence_ = 0;
  std::shared_ptr<NetworkQuerySource> worker_;
  std::shared_ptr<Recovery> recovery_;
  bool shutting_down_ = false;
};

}  // namespace talvex::peers
