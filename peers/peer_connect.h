// The operator's side of enrolling another PC: it joins pairing by invitation with the
// short-number bootstrap, keeps the operator's reader plan for each pairing in memory and,
// once a pairing completes, creates the library-sync subscriptions for every room the other PC
// offered. The readers always come from the local operator; nothing the other PC sends names a
// local reader. Tokens and secrets stay in the pairing and bootstrap; nothing here writes a file.
// This PC's address candidates are cached and asked again at most every
// kCandidateRefreshSeconds while no listener runs.
//
// The coordinator reaches pairing, the bootstrap, library sync and its host (peer link, broker,
// library, network guard) through the narrow interfaces below, so the hub supplies adapters
// from the real components and tests supply fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"

namespace talvex::peers {

class PeerConnectError : public CodedError {
 public:
  using CodedError::CodedError;
};

inline constexpr std::size_t kMaxPlanAgents = 99;
inline constexpr double kCandidateRefreshSeconds = 10.0;
inline constexpr std::int64_t kSyncIntervalSeconds = 15;

// What the coordinator asks of pairing by invitation; every operation answers a pairing row.
class ConnectPairing {
 public:
  virtual ~ConnectPairing() = default;
  // The checked publications list ({room_id, allow_messages}, no room twice).
  virtual Json publications(const Json& publications) = 0;
  // The row plus `invitation_code` and `shown_once`.
  virtual Json begin(const Json& name, const Json& publications) = 0;
  virtual Json request(const Json& invitation_code, const Json& name, const Json& publications) = 0;
  virtual Json poll(const Json& request_id) = 0;
  virtual Json approve(const Json& invitation_id, const Json& publications) = 0;
  virtual Json cancel(const Json& id) = 0;
  // {invitations: [row...], requests: [row...], ...}
  virtual Json status() = 0;
  virtual void clear() = 0;
};

// What it asks of the short-number bootstrap: the inviting PC's server and the joining PC's
// client exchange.
class ConnectBootstrap {
 public:
  virtual ~ConnectBootstrap() = default;
  // {connection_number, expires_in_seconds, local_approval_still_required}
  virtual Json begin(const Json& code, const Json& host, const Json& pin) = 0;
  virtual Json status() = 0;
  virtual Json cancel() = 0;
  // {invitation_code, server_host, server_tls_sha256}
  virtual Json exchange(const Json& connection_number, const Json& overlay_network) = 0;
};

// What it asks of library sync.
class ConnectSync {
 public:
  virtual ~ConnectSync() = default;
  virtual Json configure(const Json& args) = 0;
};

// What it asks of the rest of the program. Each call takes the owner's own lock.
struct ConnectHost {
  // The running listener's pairing identity {host, port, cert_sha256, overlay_network, epoch}.
  std::function<Json()> identity;
  // The peer status record.
  std::function<Json()> peer_status;
  // Under the broker lock: every id must be an active agent (else invalid_agent).
  std::function<void(const std::vector<std::string>& agents)> check_agents;
  // The library's check that a room may be published to "peer_public".
  std::function<void(const Json& room_id)> check_publishable;
  // The network guard's address-candidate query; throws PeerNetworkError with a reason.
  std::function<Json(bool overlay_network)> candidates;
  std::shared_ptr<Clock> clock;  // only its monotonic side is read
};

// The pieces a coordinator is built from; `detach` removes their routes from the peer link.
struct PeerConnectPorts {
  std::shared_ptr<ConnectPairing> pairing;
  std::shared_ptr<ConnectBootstrap> bootstrap;
  std::shared_ptr<ConnectSync> sync;
  std::function<void()> detach;
};

class PeerConnectService {
 public:
  PeerConnectService(std::shared_ptr<ConnectPairing> pairing, std::shared_ptr<ConnectBootstrap> bootstrap,
                     std::shared_ptr<ConnectSync> sync, ConnectHost host);
  PeerConnectService(const PeerConnectService&) = delete;
  PeerConnectService& operator=(const PeerConnectService&) = delete;

  Json begin(const Json& name, const Json& publications, const Json& allowed_readers);
  Json request(const Json& connection_number, const Json& name, const Json& publications,
               const Json& allowed_readers);
  Json approve(const Json& invitation_id, const Json& publications, const Json& allowed_readers);
  Json poll(const Json& request_id);
  Json cancel(const Json& pairing_id);
  // Not serialised with the operations above.
  Json status();
  // Creates the subscriptions of completed pairings; never raises a subscription failure.
  void tick();
  void clear();

 private:
  struct Plan {
    std::vector<std::string> readers;  // sorted, "user" included
    Json sync_setup;
  };
  struct Candidates {
    double checked_at = 0;
    bool overlay_network = false;
    Json addresses = Json::array();
    Json error;
  };

  void require_open();
  Json checked_publications(const Json& publications);
  std::vector<std::string> checked_readers(const Json& allowed_readers);
  void save_plan(const Json& row, std::vector<std::string> readers);
  Json coordinator_row(const Json& row);
  Json local_candidates(bool overlay_network, bool listening);

  std::shared_ptr<ConnectPairing> pairing_;
  std::shared_ptr<ConnectBootstrap> bootstrap_;
  std::shared_ptr<ConnectSync> sync_;
  ConnectHost host_;

  std::recursive_mutex mutation_lock_;  // serialises every operation but status
  std::recursive_mutex lock_;           // plans and candidates; never held across a call out
  std::map<std::string, Plan> plans_;
  std::optional<std::string> active_invitation_;
  bool closed_ = false;
  std::optional<Candidates> candidates_;
  bool query_running_ = false;
};

// The key of a pairing row's plan: its request id, else its invitation id.
std::string plan_key(const Json& row);

}  // namespace talvex::peers
