// Which private IPv4 interfaces this PC has right now, with their adapter, their Windows
// network identity and their connection profiles: the observation LAN reconnection acts on.
//
// One hidden child (PowerShell on Windows, talvex-netquery elsewhere) serves every call of an
// observer; each call asks it afresh with its own request id, and a child is discarded at the
// first doubtful sign, so late output can never answer a later request.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "platform/network_query.h"
#include "platform/process.h"

namespace talvex::peers {

inline constexpr double QUERY_TIMEOUT_SECONDS = 20.0;
inline constexpr std::size_t MAX_RESPONSE = 65536;
inline constexpr std::size_t MAX_RECORDS = 64;
inline constexpr std::size_t kObserverQueue = 4;
inline constexpr double kObserverRetireSeconds = 0.5;
// The child's private temporary folder, in the peer-link folder.
inline constexpr const char* kReconnectTempFolder = "reconnect-temp";

class ReconnectNetworkError : public std::runtime_error {
 public:
  explicit ReconnectNetworkError(std::string reason)
      : std::runtime_error("The local network interfaces could not be observed safely."), reason_(std::move(reason)) {}
  static constexpr const char* kCode = "RECONNECT_NETWORK_UNVERIFIED";
  const char* code() const { return kCode; }
  // WINDOWS_REQUIRED, QUERY_BUSY, OBSERVER_CLOSED, QUERY_FAILED, QUERY_TIMEOUT or
  // UNSAFE_TEMP_DIRECTORY.
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The interface row of one raw row as the child wrote it, or nullopt when any check fails
// (such a row is left out, never repaired).
std::optional<Json> interface_row(const Json& raw);

struct ObserverChild;

class InterfaceObserver {
 public:
  // No child is started here: the first observe starts it. `temp_folder` becomes the child's
  // TEMP and TMP.
  InterfaceObserver(std::shared_ptr<platform::ProcessApi> processes, std::shared_ptr<Clock> clock,
                    std::shared_ptr<platform::NetworkQueryApi> platform, std::filesystem::path temp_folder,
                    double timeout_seconds = QUERY_TIMEOUT_SECONDS);
  ~InterfaceObserver();
  InterfaceObserver(const InterfaceObserver&) = delete;
  InterfaceObserver& operator=(const InterfaceObserver&) = delete;

  // The interface rows, sorted by address and then adapter id; throws ReconnectNetworkError.
  Json observe();
  // Ends the child; every later observe fails with OBSERVER_CLOSED.
  void close();

 private:
  std::shared_ptr<ObserverChild> child_for_call();
  std::shared_ptr<ObserverChild> start_child();
  void retire_locked();
  void retire(const std::shared_ptr<ObserverChild>& child);
  Json answer(const std::shared_ptr<ObserverChild>& child, const std::string& request_id, double deadline);

  std::shared_ptr<platform::ProcessApi> processes_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<platform::NetworkQueryApi> platform_;
  std::filesystem::path temp_folder_;
  double timeout_seconds_;
  std::mutex observation_;
  std::mutex lifecycle_;
  std::shared_ptr<ObserverChild> child_;
  bool closed_ = false;
};

}  // namespace talvex::peers
