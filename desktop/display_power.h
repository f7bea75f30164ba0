// The screen-on controller and the display-state holders.
//
// DisplayPowerController sends the display-on command and resets the display idle timer on
// its own native thread, one call at a time and without a queue, so a Windows call that never
// returns blocks no caller for more than its time-out. The two process-wide holders keep what
// Windows last reported through its power-setting notifications; they never call Windows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "platform/power_scheme.h"
#include "platform/system_power.h"

namespace talvex::desktop {

inline constexpr const char* kNativeDisplayThreadName = "Talvex-native-display";

class DisplayPowerError : public CodedError {
 public:
  DisplayPowerError(std::string code, std::string message, Json detail = Json::object())
      : CodedError(std::move(code), std::move(message), 400, std::move(detail)) {}
  const Json& detail() const noexcept { return details(); }
};

// The Windows layer: both calls run on the native thread.
class WindowsDisplayPower {
 public:
  // Null: the machine's user32 and kernel32; NOT_SUPPORTED when they cannot be loaded.
  explicit WindowsDisplayPower(std::shared_ptr<platform::DisplayPowerApi> api = nullptr);
  // Creates the private window, sends the display-on command once and destroys the window;
  // the dispatch result.
  Json display_on();
  // SetThreadExecutionState(ES_DISPLAY_REQUIRED) alone.
  void reset_idle_timer();

 private:
  std::shared_ptr<platform::DisplayPowerApi> api_;
};

// What the native thread runs; a test replaces the Windows layer by these.
struct DisplayNativeCalls {
  std::function<Json()> on;
  std::function<void()> idle;
};

struct DisplayPowerOptions {
  // Replaces the Windows layer when both are set.
  DisplayNativeCalls calls;
  // The Windows layer's calls when `calls` is empty (null: the machine's).
  std::shared_ptr<platform::DisplayPowerApi> api;
  double on_timeout_seconds = 3.0;
  double idle_timeout_seconds = 2.0;
  // How long close waits for the native thread.
  double close_wait_seconds = 2.0;
};

class DisplayPowerController {
 public:
  explicit DisplayPowerController(DisplayPowerOptions options = {});
  ~DisplayPowerController();
  DisplayPowerController(const DisplayPowerController&) = delete;
  DisplayPowerController& operator=(const DisplayPowerController&) = delete;

  // {"action": "screen.on", "dispatched": true, "state_verified": false, "recovery"};
  // DisplayPowerError DISPLAY_WAKE_FAILED when either call failed.
  Json on();
  // The published display power state record with `native_worker`.
  Json snapshot();
  // Refuses with DISPLAY_NATIVE_BUSY while a native call runs; the snapshot after.
  Json prepare_system_power();
  // Idempotent; the snapshot after closing.
  Json close();

  struct Worker;  // shared with the native thread, which may outlive the controller

 private:
  Json run_native(const char* operation);
  Json fresh_record(const char* status, const char* trigger);
  void publish();

  std::recursive_mutex lock_;  // serialises on, preparation and close
  std::shared_ptr<Worker> worker_;
  double on_timeout_;
  double idle_timeout_;
  double close_wait_;
  std::int64_t generation_ = 0;
  bool closed_ = false;
  Json record_;
  std::mutex publish_lock_;
  Json published_;
};

// One of the two display-state holders.
class DisplayStateHolder {
 public:
  DisplayStateHolder(std::string setting_guid, std::string state_field,
                     std::shared_ptr<Clock> clock = nullptr);

  void begin_registration();
  void finish_registration(bool active);
  void set_subscription(bool active);
  // Records the 24-byte power-setting notification when it is one of this holder's setting.
  bool accept_payload(const std::string& bytes);
  bool record(std::int64_t value);
  Json snapshot();
  // Waits at most `timeout` seconds (0 to 3) for a notification newer than `sequence` in the
  // registration generation (default: the current one); the snapshot with
  // `observation_after_request` and `stale_for_request`. Malformed arguments throw
  // std::invalid_argument.
  Json wait_after(const Json& sequence, const Json& timeout = Json(3.0),
                  const Json& registration_generation = Json(nullptr));

  const std::string& state_field() const { return field_; }

 private:
  bool fresh_locked(std::int64_t sequence, std::int64_t generation) const;
  Json snapshot_locked() const;
  void forget_locked();
  // A subscription change: a new registration generation, the value forgotten.
  void new_generation(bool active, bool registering);

  const std::string field_;
  platform::Guid guid_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool active_ = false;
  bool registering_ = false;
  std::optional<std::int64_t> value_;
  double changed_wall_ = 0;
  double changed_mono_ = 0;
  std::int64_t sequence_ = 0;
  std::int64_t registration_generation_ = 0;
  std::int64_t event_generation_ = -1;
};

inline constexpr const char* kConsoleDisplayStateGuid = "6fe69556-704a-47a0-8f24-c28d936fda47";
inline constexpr const char* kSessionDisplayStateGuid = "2b84c20e-ad23-4ddf-93db-05ffbd7efca5";

// The process-wide holders, shared by every component of the process.
DisplayStateHolder& CONSOLE_DISPLAY_STATE();
DisplayStateHolder& SESSION_DISPLAY_STATE();

}  // namespace talvex::desktop
