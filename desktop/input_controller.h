// The input lease: one caller at a time (an agent or the operator) may move, click, scroll,
// type and press keys in the present foreground window, after proving with a fresh capture
// frame that it has seen that window, until the lease expires, is released or is broken by
// any change of the desktop. No typed text or key name stays here after an action returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"

namespace talvex::desktop {

class InputControlError : public CodedError {
 public:
  InputControlError(std::string code, std::string message, Json details = Json::object())
      : CodedError(std::move(code), std::move(message), 400, std::move(details)) {}
};

// One event between the controller and the native back end.
struct InputEvent {
  enum class Kind { move, button, wheel, key, unicode };
  Kind kind = Kind::move;
  std::int64_t x = 0;        // move: desktop physical pixels
  std::int64_t y = 0;
  std::string name;          // button: "left", "right", "middle"; key: a KEY_CODES name
  bool up = false;           // button, key, unicode
  bool horizontal = false;   // wheel
  std::int32_t delta = 0;    // wheel: steps times 120
  char16_t scan = 0;         // unicode: one UTF-16 code unit

  static InputEvent move_to(std::int64_t x, std::int64_t y);
  static InputEvent button(std::string name, bool up);
  static InputEvent wheel(bool horizontal, std::int32_t delta);
  static InputEvent key(std::string name, bool up);
  static InputEvent unicode(char16_t scan, bool up);

  // Kind with key name, button or code unit; empty for moves and wheel events, which have
  // no identity.
  std::string identity() const;
  bool is_down() const { return !identity().empty() && !up; }
  // The event as a record: {kind, ...} as the controller describes it.
  Json to_json() const;
  bool operator==(const InputEvent&) const = default;
};

// The native back end (NativeInputWindows on the real machine).
class InputNative {
 public:
  virtual ~InputNative() = default;
  // The number of events Windows accepted.
  virtual std::int64_t send(const std::vector<InputEvent>& events) = 0;
  // Sends up events for everything that may still be held; whether nothing is held any more.
  virtual bool release_all() = 0;
};

// Virtual-key codes of the key names callers may press.
std::optional<std::uint16_t> key_code(const std::string& name);
bool is_modifier_key(const std::string& name);
bool is_extended_key(const std::string& name);

class InputController {
 public:
  // A record whose `valid` is exactly true when the frame is fresh and shows the present
  // foreground window; anything else, or a throw, is an invalid frame.
  using FrameCheck = std::function<Json(const std::string& frame_id, const std::string& actor_id)>;
  // The point mapping record of (x, y) in the frame, or a throw when the point is not on the
  // foreground window.
  using PointMapper = std::function<Json(const std::string& frame_id, const Json& x,
                                         const Json& y, const std::string& actor_id)>;
  // The input context record.
  using ContextReader = std::function<Json()>;

  static constexpr std::int64_t kDefaultTtlSeconds = 15;
  static constexpr std::int64_t kMaxTtlSeconds = 30;
  static constexpr std::size_t kTextLimit = 2000;

  InputController(FrameCheck frame_check, PointMapper point, ContextReader context,
                  std::shared_ptr<InputNative> native, std::shared_ptr<Clock> clock);

  InputController(const InputController&) = delete;
  InputController& operator=(const InputController&) = delete;

  // Runs one input action for `actor_id`; throws InputControlError.
  Json execute(const std::string& actor_id, const std::string& action, const Json& args);
  // Ends the actor's lease (if it holds one) and releases held input; whether that release
  // completed (true when the actor held nothing).
  bool release_actor(const std::string& actor_id);
  // The same for the actor's lease of one task.
  bool release_task(const std::string& actor_id, const std::string& task_id);

  // The input actions, in the order callers see them.
  static const std::vector<std::string>& actions();
  // The schema published for each input action.
  static Json argument_schemas();

 private:
  struct Lease {
    std::string lease_id;
    std::string actor_id;
    std::string task_id;
    Json hwnd;
    Json session_id;
    Json topology_hash;
    Json last_input_tick;
    double expires_at = 0;
    Json foreground_pid;
    Json foreground_rect;
  };

  bool drop();
  [[noreturn]] void deny(const std::string& code, const std::string& message);
  Json read_context();
  void check_frame(const std::string& frame_id, const std::string& actor_id);
  void guard(const Json& context);
  bool lease_expired() const;
  Json acquire(const std::string& actor_id, const Json& args);
  Json inject(const std::string& actor_id, const std::string& action, const Json& args);
  std::vector<InputEvent> build_events(const std::string& actor_id, const std::string& action,
                                       const std::string& frame_id, const Json& args);
  InputEvent mapped_move(const std::string& actor_id, const std::string& frame_id,
                         const Json& args);

  FrameCheck frame_check_;
  PointMapper point_;
  ContextReader context_;
  std::shared_ptr<InputNative> native_;
  std::shared_ptr<Clock> clock_;

  std::recursive_mutex mutex_;
  std::optional<Lease> lease_;
  bool cleanup_pending_ = false;
};

}  // namespace talvex::desktop
