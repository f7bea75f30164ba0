// The network trust guard, its query worker and the set-up suggestions.
//
// The guard observes, afresh at every call, whether the peer listener's bind address exists
// once on this PC, is Preferred and sits on an interface whose connection profiles are all
// Private or DomainAuthenticated (or is a consented local 100.64.0.0/10 overlay address). It
// changes nothing and caches nothing: every doubt is a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "platform/network_query.h"
#include "platform/process.h"
#include "peers/network_probe.h"

namespace talvex::peers {

inline constexpr std::size_t kMaxQueryRequestBytes = 512;
inline constexpr std::size_t kMaxFrameBytes = 65536;
inline constexpr std::size_t kMaxWorkerRows = 16;
inline constexpr std::size_t kMaxCandidateRows = 128;
inline constexpr std::size_t kMaxOneShotBytes = 65536;
inline constexpr std::size_t kFrameQueue = 8;
inline constexpr double kColdTimeoutSeconds = 30.0;
inline constexpr double kWarmTimeoutSeconds = 5.0;
inline constexpr double kCandidateTimeoutSeconds = 30.0;
inline constexpr std::int64_t kMaxGeneration = 9007199254740991;

class NetworkWorkerError : public std::runtime_error {
 public:
  NetworkWorkerError(std::string reason, Json diagnostics)
      : std::runtime_error("The bounded local network query did not complete safely."),
        reason_(std::move(reason)), diagnostics_(std::move(diagnostics)) {}
  const std::string& reason() const { return reason_; }
  const Json& diagnostics() const { return diagnostics_; }

 private:
  std::string reason_;
  Json diagnostics_;
};

class PeerNetworkError : public std::runtime_error {
 public:
  PeerNetworkError(std::string reason, Json observation);
  static constexpr const char* kCode = "PEER_NETWORK_UNTRUSTED";
  const char* code() const { return kCode; }
  const std::string& reason() const { return reason_; }
  const Json& observation() const { return observation_; }

 private:
  std::string reason_;
  Json observation_;
};

// What the guard asks: the address rows of one bind address with the worker diagnostics.
class NetworkQuerySource {
 public:
  virtual ~NetworkQuerySource() = default;
  // {"addresses": rows, "diagnostics": ...}, or throws NetworkWorkerError.
  virtual Json query(const std::string& bind_ip, std::int64_t generation, bool listener_closed) = 0;
  virtual void close() = 0;
};

struct ChildSlot;

// One hidden child at a time, one request at a time; the child is discarded at the first
// doubtful sign so that a late answer can never authorise a later request.
class NetworkQueryWorker : public NetworkQuerySource {
 public:
  NetworkQueryWorker(std::shared_ptr<platform::ProcessApi> processes, std::shared_ptr<Clock> clock,
                     std::shared_ptr<platform::NetworkQueryApi> platform);
  ~NetworkQueryWorker() override;
  NetworkQueryWorker(const NetworkQueryWorker&) = delete;
  NetworkQueryWorker& operator=(const NetworkQueryWorker&) = delete;

  Json query(const std::string& bind_ip, std::int64_t generation, bool listener_closed) override;
  void close() override;

 private:
  // The child for this query, and whether it was started now; throws std::runtime_error.
  std::shared_ptr<ChildSlot> obtain(bool& cold);
  Json run(const std::string& bind_ip, std::int64_t generation, bool listener_closed, Json& diagnostics,
           double started, std::shared_ptr<ChildSlot>& child);
  bool still_current(const std::shared_ptr<ChildSlot>& child);
  void retire_child(const std::shared_ptr<ChildSlot>& child);

  std::shared_ptr<platform::ProcessApi> processes_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<platform::NetworkQueryApi> platform_;
  std::mutex slot_;
  std::mutex lifecycle_;
  std::shared_ptr<ChildSlot> current_;
  std::shared_ptr<ChildSlot> retired_;
  bool closed_ = false;
};

// Retires one child: invalid at once, killed if running, its pipes and reader cleaned up by a
// "tvx-network-cleanup" thread. Answers whether the cleanup finished within `wait_seconds`.
bool retire(const std::shared_ptr<ChildSlot>& child, double wait_seconds);

struct NetworkServices {
  std::shared_ptr<platform::ProcessApi> processes;
  std::shared_ptr<platform::NetworkQueryApi> platform;
};

// The allowed network observation, or throws PeerNetworkError. Without a worker one is made
// for this call and closed afterwards.
Json guard_bind_network(const NetworkServices& services, const std::string& bind_ip, bool overlay_network,
                        Clock& clock, NetworkQuerySource* worker = nullptr, std::int64_t generation = 0,
                        bool listener_closed = false);

// Read-only suggestions for the connection set-up view; throws PeerNetworkError.
Json local_private_addresses(const NetworkServices& services, bool overlay_network = false);

// The canonical text of an IPv4 literal (four decimal octets, no leading zeros), else nullopt.
std::optional<std::string> canonical_ipv4(std::string_view text);

using WorkerFactory = std::function<std::unique_ptr<NetworkQuerySource>()>;
using NetworkGuard = std::function<Json(const std::string& bind_ip, NetworkQuerySource& worker,
                                        std::int64_t generation, bool listener_closed)>;

// The hidden probe of a packaged build: cold, warm and (idle_seconds > 0) after_idle queries
// of one worker. Throws std::invalid_argument for a bad address or idle interval.
Json network_self_test(const std::string& address, std::int64_t idle_seconds, const WorkerFactory& factory,
                       const NetworkGuard& guard, Sleeper& sleeper, Clock& monotonic);

}  // namespace talvex::peers
