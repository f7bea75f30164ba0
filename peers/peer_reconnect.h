// LAN reconnection: already paired PCs find each other again on one pinned physical LAN after
// an address changes, without pairing again and without touching any credential.
//
// When switched on, this PC pins the network it is on (adapter, network identity, subnet).
// Every maintenance step then observes the interfaces, moves the peer listener to this PC's new
// address inside the pinned network, answers authenticated discovery queries of the PCs that
// call it, broadcasts authenticated queries for the PCs it calls and, when one answers from a
// new address, proves that address over pinned TLS before repairing the saved address. The
// per-pair discovery keys travel only over the pinned, token-authenticated peer channel
// (/reconnect/info).
//
// Lock order: step lock (only ever tried), reconnect lock, peer link lock. Observations, pinned
// requests and the listener rebind run without the reconnect lock; their results are committed
// only while the generation (and for keys the peer record) is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "peers/discovery_socket.h"
#include "peers/peer_link.h"
#include "peers/peer_wire.h"
#include "peers/reconnect_wire.h"

namespace talvex::peers {

inline constexpr const char* kReconnectFile = "reconnect.json";
inline constexpr std::size_t kMaxReconnectFileBytes = 262'144;
inline constexpr std::size_t kMaxReconnectEntries = 100;
inline constexpr double kStepSeconds = 5.0;
inline constexpr std::size_t kDatagramsPerStep = 16;
inline constexpr double kQuerySeconds = 45.0;
inline constexpr std::size_t kMaxRememberedQueries = 512;
inline constexpr double kReplySeconds = 5.0;
inline constexpr double kQueryPassSeconds = 30.0;
inline constexpr double kKeyRetrySeconds = 60.0;
inline constexpr double kKeyRefreshSeconds = 3'600.0;
inline constexpr std::size_t kMaxInfoReplyBytes = 2'048;

// What reconnection uses of the peer link. PeerLinkReconnectPort forwards to a real link; unit
// tests give a fake.
class ReconnectLink {
 public:
  virtual ~ReconnectLink() = default;
  virtual std::recursive_mutex& lock() = 0;  // the link lock
  virtual std::filesystem::path folder() = 0;
  virtual SettingsSnapshot settings_snapshot() = 0;
  virtual Json settings_copy() = 0;
  virtual bool listener_running() = 0;
  // 503 PEER_NOT_CONNECTED unless the listener runs.
  virtual void require_enabled() = 0;
  // The incoming peer id of a token, not counted against its request limit.
  virtual std::optional<std::string> incoming_peer(const std::string& token) = 0;
  virtual std::string seal(std::string_view bytes) = 0;
  virtual std::string open(std::string_view text) = 0;
  virtual void write(const std::filesystem::path& target, std::string_view bytes) = 0;
  // Stops the listener and the network worker; the settings stay.
  virtual void close() = 0;
  virtual Json rebind_saved(const Json& new_bind_ip, const Json& expected_bind_ip) = 0;
  // The pinned POST /reconnect/info {} to an outgoing peer at its saved host or `candidate`,
  // refused unless its record still equals `expected_record`; the "reconnect" envelope's value.
  virtual Json request_info(const std::string& peer_id, const std::optional<std::string>& candidate,
                            const Json& expected_record) = 0;
  virtual Json update_address(const Json& data, const Json& expected_record) = 0;
};

// The UDP endpoint reconnection reads and writes (DiscoverySocket on a real network).
class ReconnectSocket {
 public:
  virtual ~ReconnectSocket() = default;
  virtual std::vector<Datagram> receive(std::size_t budget) = 0;
  virtual void send_to(std::string_view bytes, const std::string& ip, std::uint16_t port) = 0;
  virtual void broadcast(std::string_view bytes) = 0;
};
// Opens the endpoint on (own address, 8787); throws when it cannot.
using ReconnectSocketFactory =
    std::function<std::unique_ptr<ReconnectSocket>(const std::string& own_ip, const reconnect_wire::Subnet& subnet)>;
ReconnectSocketFactory discovery_socket_factory();

struct ReconnectOptions {
  std::shared_ptr<Clock> clock;  // its monotonic seconds time every window
  // One fresh observation (interface rows) or a ReconnectNetworkError; and its end for good.
  std::function<Json()> observe;
  std::function<void()> close_observer;
  ReconnectSocketFactory socket_factory;  // default: discovery_socket_factory()
};

class PeerReconnect {
 public:
  // Reads reconnect.json strictly; a file that fails any check counts as "off" and the status
  // reports RECONNECT_SETTINGS_INVALID until a configure saves a new one.
  PeerReconnect(std::shared_ptr<ReconnectLink> link, ReconnectOptions options);
  ~PeerReconnect();
  PeerReconnect(const PeerReconnect&) = delete;
  PeerReconnect& operator=(const PeerReconnect&) = delete;

  // Each failure is a PeerLinkError with the code, message and status it answers.
  Json configure(const Json& data);
  Json status();
  Json serve_info(const std::string& token, const Json& body);
  // Never throws: a failure becomes the status's last_error.
  void tick();
  void close();

 private:
  struct Candidate {
    std::string peer_id;
    std::string host;
  };
  struct KeyEntry {
    std::string peer_id;
    std::string key;
  };

  void read_file();
  void save_locked(const Json& file);
  void close_socket_locked();
  void forget_row_locked();
  Json status_locked();
  void step();
  // Keys by key id; a reply that answers a pending challenge becomes the candidate.
  void read_datagrams_locked(const Json& peer_settings, const Json& row, const std::map<std::string, KeyEntry>& incoming,
                             const std::map<std::string, KeyEntry>& outgoing, std::optional<Candidate>& candidate);
  void query_pass_locked(const Json& peer_settings, const Json& row, const std::map<std::string, KeyEntry>& outgoing);
  void commit_candidate(const Candidate& candidate, std::int64_t generation, const reconnect_wire::NetworkPin& pin);
  void learn_key(std::int64_t generation);
  std::optional<std::string> open_key(const Json& entry);

  std::shared_ptr<ReconnectLink> link_;
  ReconnectOptions options_;
  std::mutex step_lock_;
  std::recursive_mutex lock_;  // the reconnect lock

  Json file_;  // the saved reconnect.json
  bool closed_ = false;
  std::int64_t generation_ = 0;
  std::unique_ptr<ReconnectSocket> socket_;
  std::string socket_ip_;
  std::optional<Json> row_;
  double row_at_ = 0;
  std::optional<double> last_step_;
  std::optional<double> last_pass_;
  // The first outgoing peer (by id) of the next query pass when the last one ended at a full
  // challenge table.
  std::optional<std::string> pass_resume_;
  reconnect_wire::Challenges challenges_;
  std::map<std::string, double> key_due_;
  std::map<std::string, double> reply_next_;
  std::map<std::pair<std::string, std::string>, double> queries_;
  std::optional<std::string> last_error_;
  std::int64_t repaired_ = 0;
};

// ReconnectLink over a real peer link, its pinned requests through `client`.
std::shared_ptr<ReconnectLink> reconnect_link_for(std::shared_ptr<PeerLink> link, ClientFactory client);

}  // namespace talvex::peers
