// Pairing by invitation: the inviting PC makes a short-lived invitation whose code carries a
// one-time secret, its pinned endpoint and the rooms it offers; the joining PC presents that
// secret to the inviting PC's listener (/pair/request, /pair/poll, /pair/ack) and files a
// request with its own endpoint, a fresh token for the way back and its own rooms. After local
// approval each PC saves both directions in one write of its peer settings, and rooms are
// published only once both PCs committed. Invitations, requests, secrets and pending tokens
// stay in memory; only the registry's saves reach the disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "peers/peer_link.h"
#include "peers/peer_wire.h"

namespace talvex::peers {

inline constexpr double kPairingTtl = 600.0;
inline constexpr double kPairingApprovalTtl = 300.0;
inline constexpr std::size_t kPairingMaxPending = 16;
inline constexpr const char* kInvitationPrefix = "TVX1-";
inline constexpr std::size_t kMaxInvitationCode = 32'768;
inline constexpr int kPairingRateOverall = 240;
inline constexpr int kPairingRatePerSource = 60;
inline constexpr std::size_t kPairingRateSources = 64;
inline constexpr double kPairingRateWindow = 60.0;

// An invitation code read back: {invitation_id, secret, name, endpoint, publications}, the
// endpoint's pin lower-cased. `own_identity` is this PC's pairing identity (its host may not
// be the endpoint's; its overlay flag decides whether the endpoint may use the overlay range).
// Every failure is PEER_PAIRING_INVALID with one message.
Json read_invitation_code(const Json& code, const Json& own_identity);
// "TVX1-" + unpadded URL-safe Base64 of the compact invitation JSON.
std::string write_invitation_code(const std::string& invitation_id, const std::string& secret,
                                  const std::string& name, const Json& endpoint, const Json& publications);
// A checked publications list: at most 100 {room_id, allow_messages}, no room twice.
Json pairing_publications(const Json& publications);
// SHA-256 (raw) of `body` written with sorted keys, "," and ":", non-ASCII kept.
std::string pairing_request_hash(const Json& body);

// The counters of the three routes, taken before the secret is looked at.
class PairingRateLimiter {
 public:
  // Counts one request from `source` at wall-or-monotonic time `now`; throws
  // PEER_PAIRING_RATE_LIMIT (429) when a limit is reached.
  void admit(const std::string& source, double now);
  // Forgets the per-source counters; the overall window stays.
  void clear_sources();

 private:
  struct Window {
    double start = 0;
    int count = 0;
  };
  Window overall_;
  bool overall_started_ = false;
  std::map<std::string, Window> sources_;
};

struct PeerPairingOptions {
  std::shared_ptr<Clock> clock;  // default: the system clock; only its monotonic side is read
  ClientFactory client_factory;  // default: default_client_factory()
};

class PeerPairing : public PairingHandler {
 public:
  // Builds one and attaches it as the link's pairing handler; while it lives a second one for
  // the same link is refused with PEER_PAIRING_ACTIVE.
  static std::shared_ptr<PeerPairing> attach(std::shared_ptr<PeerLink> link, PeerPairingOptions options = {});
  ~PeerPairing() override;
  PeerPairing(const PeerPairing&) = delete;
  PeerPairing& operator=(const PeerPairing&) = delete;

  // Removes the /pair/ routes (the PC connection was disabled); records stay until clear().
  void detach();

  // The operator's operations (through the enrollment coordinator); each answers a pairing row.
  Json begin(const Json& name, const Json& publications = Json::array());
  Json request(const Json& invitation_code, const Json& name, const Json& publications = Json::array());
  Json poll(const Json& request_id);
  Json approve(const Json& invitation_id, const Json& publications = Json());
  Json cancel(const Json& id);
  Json status();
  void clear();

  void authenticate_wire(const std::string& path, const std::string& secret,
                         const std::string& client_address) override;
  Json handle_wire(const std::string& path, const std::string& secret, const Json& body,
                   const std::string& client_address) override;

  struct Record;

 private:
  PeerPairing(std::shared_ptr<PeerLink> link, PeerPairingOptions options);

  std::optional<Json> current_identity();
  void expire_locked();
  Json row(const Record& record) const;
  Record& authenticated_locked(const std::string& secret, const std::string& client_address);
  void requester_step(Record& record);
  // One pinned POST of `text` to the inviting PC; the `pairing` object of its reply.
  Json exchange(Record& record, const std::string& path, const std::string& text);
  Record* find_invitation(const std::string& invitation_id);
  Record* find_request(const std::string& request_id);

  std::shared_ptr<PeerLink> link_;
  std::shared_ptr<Clock> clock_;
  ClientFactory client_factory_;
  std::recursive_mutex lock_;  // the pairing lock
  // In the order they were made, which status shows; at most 16 each.
  std::vector<std::unique_ptr<Record>> invitations_;
  std::vector<std::unique_ptr<Record>> requests_;
  PairingRateLimiter rate_;
};

}  // namespace talvex::peers
