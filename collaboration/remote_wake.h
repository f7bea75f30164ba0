// Remote wake: a paired PC's post into a shared room may start a NEW job of the outside AI tool
// on this PC, only where the operator unblocked that incoming peer and room. Rules are blocked
// by default; every trigger is recorded in remote-wake.sqlite3 without its text and answered
// with a wake receipt; nothing is retried. The peer's text reaches the job only as a quoted JSON
// string inside a fixed frame, never as an instruction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collaboration/remote_wake_receiver.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/sqlite.h"

namespace talvex::collaboration {

class RemoteWakeError : public CodedError {
 public:
  using CodedError::CodedError;
};

inline constexpr const char* REMOTE_WAKE_FOLDER = "remote-wake";
inline constexpr const char* REMOTE_WAKE_DATABASE = "remote-wake.sqlite3";
inline constexpr double COOLDOWN_SECONDS = 60.0;
inline constexpr int HOURLY_LIMIT = 10;
inline constexpr double HOURLY_WINDOW_SECONDS = 3600.0;
inline constexpr std::int64_t MAX_RULES = 100;
inline constexpr std::size_t MAX_REMOTE_TEXT_CHARACTERS = 5000;
inline constexpr std::size_t MAX_PROMPT_CHARACTERS = 10000;

// "remote-wake:" + SHA-256 hex of the compact ASCII-escaped array [peer, room, message id]; it
// is also the runner job's request id, so one stored message starts at most one job.
std::string remote_wake_request_id(const std::string& peer_id, const std::string& room_id,
                                   std::int64_t message_id);
// The fixed frame around the peer's text for a profile's work folder and sandbox.
std::string remote_wake_prompt(const std::string& cwd, const std::string& sandbox, const std::string& text);

// What remote wake uses of the peer link and the agent runner.
struct RemoteWakePorts {
  std::function<Json()> peer_status;  // the peer link's peer status record
  std::function<Json()> profiles;     // the runner's profile listing
  // owner, {profile_id, text}, request id -> the public job record; throws a coded error.
  std::function<Json(const std::string& owner, const Json& args, const std::string& request_id)> start_job;
};

class RemoteWake : public RemoteWakeReceiver {
 public:
  // Creates the folder, opens the database with its tables and turns every attempt left
  // "claimed" or "dispatching" into "uncertain" (CONTROLLER_RESTARTED). Starts nothing.
  RemoteWake(const std::filesystem::path& folder, RemoteWakePorts ports, std::shared_ptr<Clock> clock);
  ~RemoteWake() override;
  RemoteWake(const RemoteWake&) = delete;
  RemoteWake& operator=(const RemoteWake&) = delete;

  // Sets or replaces one rule; answers the status record.
  Json configure(const Json& args);
  Json status();
  Json receive(const std::string& peer_id, const std::string& room_id, std::int64_t message_id,
               const std::string& text) override;
  // Marks the component closed; the database closes now or when the last receive in flight
  // finishes, and status answers the record kept at that moment afterwards.
  void close();

 private:
  Json status_locked();
  Json receipt_of(const std::string& request_id);
  // Sets the attempt's state (and the given columns) with `updated` now, in one transaction.
  void finish(const std::string& request_id, const std::string& state, const Json& reason,
              const Json& job_id = nullptr, const Json& job_status = nullptr);
  // Throws the peer check's RemoteWakeError.
  void peer_check(const std::string& peer_id, const std::string& room_id);
  // The profile record; throws the profile check's RemoteWakeError.
  Json profile_check(const std::string& profile_id, bool available);
  // The rate limit's reason, or nullopt when a dispatch is allowed now.
  std::optional<std::string> rate_limited(const std::string& peer_id, const std::string& room_id);
  // Closes the database once nothing is in flight, keeping the status record it answered last.
  void complete_close_locked() noexcept;

  RemoteWakePorts ports_;
  std::shared_ptr<Clock> clock_;
  std::recursive_mutex lock_;  // the remote-wake lock: the database and the flags below
  std::unique_ptr<SqliteDatabase> db_;
  bool closed_ = false;
  std::int64_t epoch_ = 0;  // rises with every saved rule and at close
  int in_flight_ = 0;
  std::optional<Json> kept_status_;
};

}  // namespace talvex::collaboration
