/*
 * Sends display wake and idle-timer reset requests through a Windows API wrapper.
 * DisplayPowerController runs each request on one detached worker thread, so a call that never
 * returns costs the caller only a bounded wait. The controller serializes wake, system-power
 * preparation and close under its own lock and publishes a status record that snapshot joins with
 * the worker's slot state. DisplayStateHolder keeps the latest display state parsed from setting
 * payloads, tagged with a sequence and a registration generation so waiters can tell new
 * observations from stale ones. Two process-wide holders cover console and session state.
 */
#include "desktop/display_power.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace talvex::desktop {
namespace {

using std::chrono::duration;
using steady = std::chrono::steady_clock;

// Converts fractional seconds to steady-clock ticks; 0.25 becomes 250 ms.
steady::duration seconds(double value) {
  return std::chrono::duration_cast<steady::duration>(duration<double>(value));
}

// Copies at most 15 characters and always terminates the buffer. The result of the naming call is
// ignored.
void name_this_thread() {
  // Linux keeps 15 characters of a thread name; Windows would take it whole.
  char shortened[16];
  std::strncpy(shortened, kNativeDisplayThreadName, sizeof shortened - 1);
  shortened[sizeof shortened - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), shortened);
}

DisplayPowerError native_error(const std::string& operation, std::uint32_t code) {
  return DisplayPowerError("DISPLAY_NATIVE_ERROR",
                           operation + " failed (Windows error " + std::to_string(code) + ").",
                           Json{{"operation", operation}, {"win32_error", code}});
}

// Turns a caught failure into {code, message}. An empty CodedError code, a plain exception or an
// unknown throw all report DISPLAY_RECOVERY_ERROR.
Json error_entry(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CodedError& error) {
    return Json{{"code", error.code().empty() ? "DISPLAY_RECOVERY_ERROR" : error.code()},
                {"message", error.message()}};
  } catch (const std::exception& error) {
    return Json{{"code", "DISPLAY_RECOVERY_ERROR"}, {"message", error.what()}};
  } catch (...) {
    return Json{{"code", "DISPLAY_RECOVERY_ERROR"}, {"message", "unknown failure"}};
  }
}

}  // namespace

// A null api opens the platform one. If that is also unavailable, construction fails with
// NOT_SUPPORTED.
WindowsDisplayPower::WindowsDisplayPower(std::shared_ptr<platform::DisplayPowerApi> api)
    : api_(api ? std::move(api) : platform::open_display_power_api()) {
  if (!api_) throw DisplayPowerError("NOT_SUPPORTED", "Display power requests require Windows.");
}

// Creates a hidden, zero-sized STATIC popup window only to receive a monitor-power system command
// through DefWindowProcW, destroys the window, then reports the command and its raw result.
Json WindowsDisplayPower::display_on() {
  // The last error is cleared before each call, so a code read after a failure belongs to that
  // call.
  api_->SetLastError(0);
  const platform::Handle instance = api_->GetModuleHandleW();
  if (instance == 0) throw native_error("GetModuleHandleW", api_->last_error());
  api_->SetLastError(0);
  const platform::Handle window = api_->CreateWindowExW(0, u"STATIC", u"", platform::kWsPopup, 0,
                                                        0, 0, 0, 0, 0, instance);
  if (window == 0) throw native_error("CreateWindowExW", api_->last_error());
  std::intptr_t result = 0;
  // If the request throws, the window is destroyed before rethrowing, so it does not outlive the
  // call.
  try {
    api_->SetLastError(0);
    result = api_->DefWindowProcW(window, platform::kWmSysCommand, platform::kScMonitorPower, -1);
  } catch (...) {
    api_->DestroyWindow(window);
    throw;
  }
  api_->SetLastError(0);
  // A failed DestroyWindow throws even though the power command was already sent, and its result
  // is lost.
  if (!api_->DestroyWindow(window)) throw native_error("DestroyWindow", api_->last_error());
  return Json{{"method", "DefWindowProcW"},
              {"recipient", "private_hidden_window"},
              {"command_count", 1},
              {"parameter", -1},
              {"result", static_cast<std::int64_t>(result)}};
}

// A zero return from SetThreadExecutionState is treated as failure and reported with the last
// error.
void WindowsDisplayPower::reset_idle_timer() {
  api_->SetLastError(0);
  if (api_->SetThreadExecutionState(platform::kEsDisplayRequired) == 0) {
    throw native_error("SetThreadExecutionState", api_->last_error());
  }
}

// One request shared between the caller and the worker. Flags are changed under the worker mutex.
// result and error are written while the worker runs unlocked, but read by the caller only after
// done is seen under the lock.
struct NativeCall {
  std::string operation;
  std::function<Json()> work;
  bool started = false;
  bool done = false;
  bool timed_out = false;
  bool late_recovery_suppressed = false;
  Json result;
  std::exception_ptr error;
};

// The single slot that holds at most one call in flight. A new call is refused while the slot is
// occupied, even after its caller has timed out.
struct DisplayPowerController::Worker {
  DisplayNativeCalls calls;
  std::mutex mutex;  // the single slot
  std::condition_variable work;
  std::condition_variable finished;
  std::shared_ptr<NativeCall> active;
  bool closed = false;
  bool power_prepared = false;
  bool thread_done = false;
  Json last_completion = nullptr;
  std::thread::id thread_id;

  // Waits until the worker is closed or an unstarted call is in the slot. A call found after close
  // is still completed with DISPLAY_NATIVE_CLOSED, so its waiter wakes. The loop exits only when
  // closed with no unstarted call.
  static void loop(const std::shared_ptr<Worker>& self) {
    name_this_thread();
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->work.wait(lock, [&] { return self->closed || (self->active && !self->active->started); });
      if (self->active && !self->active->started) {
        std::shared_ptr<NativeCall> call = self->active;
        call->started = true;
        if (self->closed) {
          call->error = std::make_exception_ptr(
              DisplayPowerError("DISPLAY_NATIVE_CLOSED", "Native display worker is closed."));
        } else {
          // Unlocked during the native call, so callers can time out and snapshots can read the
          // slot meanwhile.
          lock.unlock();
          try {
            call->result = call->work();
          } catch (...) {
            call->error = std::current_exception();
          }
          lock.lock();
        }
        call->done = true;
        // timed_out is whatever the caller set, so a call that returned after its caller gave up
        // is recorded as timed out.
        self->last_completion = Json{{"operation", call->operation},
                                     {"timed_out", call->timed_out},
                                     {"succeeded", !call->error},
                                     {"late_recovery", nullptr}};
        // The slot is freed only here, after the native call really returns.
        self->active.reset();
        self->finished.notify_all();
        continue;
      }
      if (self->closed) break;
    }
    self->thread_done = true;
    self->finished.notify_all();
  }

  // The caller must hold mutex. last_recovery is always null here.
  Json snapshot_locked() const {
    return Json{{"busy", active != nullptr},
                {"closed", closed},
                {"operation", active ? Json(active->operation) : Json(nullptr)},
                {"timed_out", active && active->timed_out},
                {"late_recovery_suppressed", active && active->late_recovery_suppressed},
                {"last_completion", last_completion},
                {"last_recovery", nullptr}};
  }
};

// The wake and idle time-outs must lie in (0, 10] seconds; close_wait_ is not checked. Injected
// calls are used only when both are given; otherwise both go through one WindowsDisplayPower,
// whose construction may throw.
DisplayPowerController::DisplayPowerController(DisplayPowerOptions options)
    : worker_(std::make_shared<Worker>()),
      on_timeout_(options.on_timeout_seconds),
      idle_timeout_(options.idle_timeout_seconds),
      close_wait_(options.close_wait_seconds) {
  auto valid_timeout = [](double t) { return t > 0 && t <= 10; };
  if (!valid_timeout(on_timeout_) || !valid_timeout(idle_timeout_)) {
    throw std::invalid_argument("native display time-outs must be above 0 and at most 10 s");
  }
  if (options.calls.on && options.calls.idle) {
    worker_->calls = std::move(options.calls);
  } else {
    auto layer = std::make_shared<WindowsDisplayPower>(std::move(options.api));
    worker_->calls.on = [layer] { return layer->display_on(); };
    worker_->calls.idle = [layer] { layer->reset_idle_timer(); };
  }
  record_ = fresh_record("idle", nullptr);
  published_ = record_;
  // The thread holds its own shared_ptr to the worker. Its id is saved before detaching so close
  // can recognise a call made from the worker thread.
  std::thread thread(&Worker::loop, worker_);
  worker_->thread_id = thread.get_id();
  // The thread owns its share of the worker; close waits for it a bounded time, so it is
  // never joined here.
  thread.detach();
}

DisplayPowerController::~DisplayPowerController() {
  try {
    close();
  } catch (...) {
    // A destructor reports nothing; close only fails on a broken lock.
  }
}

// A record with every progress flag false for the current generation_. A trigger is added only
// when one is given.
Json DisplayPowerController::fresh_record(const char* status, const char* trigger) {
  Json record{{"status", status},
              {"generation", generation_},
              {"input_monitoring", false},
              {"input_contents_read", false},
              {"on_request_dispatched", false},
              {"idle_timer_reset", false},
              {"state_verified", false}};
  if (trigger) record["trigger"] = trigger;
  return record;
}

// Copies record_ under publish_lock_. snapshot can then read progress without lock_, which on()
// holds across slow native calls.
void DisplayPowerController::publish() {
  std::lock_guard guard(publish_lock_);
  published_ = record_;
}

// The two locks are taken one after the other, never together. The published record and the worker
// state may therefore come from slightly different moments.
Json DisplayPowerController::snapshot() {
  Json copy;
  {
    std::lock_guard guard(publish_lock_);
    copy = published_;
  }
  std::lock_guard guard(worker_->mutex);
  copy["native_worker"] = worker_->snapshot_locked();
  return copy;
}

// Puts one call in the slot and waits up to on_timeout_ for "on", or idle_timeout_ otherwise. The
// idle request is wrapped to return null. A closed or occupied slot is refused at once without
// queueing.
Json DisplayPowerController::run_native(const char* operation) {
  const bool on = std::string(operation) == "on";
  std::shared_ptr<NativeCall> call = std::make_shared<NativeCall>();
  call->operation = operation;
  if (on) {
    call->work = worker_->calls.on;
  } else {
    auto idle = worker_->calls.idle;
    call->work = [idle] {
      idle();
      return Json(nullptr);
    };
  }
  std::unique_lock lock(worker_->mutex);
  if (worker_->closed) {
    throw DisplayPowerError("DISPLAY_NATIVE_CLOSED", "Native display worker is closed.");
  }
  if (worker_->active) {
    throw DisplayPowerError("DISPLAY_NATIVE_BUSY",
                            "A previous native display operation is still running; no request "
                            "was queued.");
  }
  // Once system power has been prepared, every later call carries late_recovery_suppressed, which
  // snapshots report.
  call->late_recovery_suppressed = worker_->power_prepared;
  worker_->active = call;
  worker_->work.notify_all();
  const bool done = worker_->finished.wait_for(lock, seconds(on ? on_timeout_ : idle_timeout_),
                                               [&] { return call->done; });
  if (!done) {
    // The call stays in the slot until Windows returns: later calls are refused as busy.
    call->timed_out = true;
    throw DisplayPowerError(
        "DISPLAY_NATIVE_TIMEOUT",
        "The native display operation has not returned; its final state is unknown.",
        Json{{"operation", operation}, {"state_verified", false}});
  }
  if (call->error) std::rethrow_exception(call->error);
  return call->result;
}

// Starts a new generation, then attempts the wake and the idle reset in that order. The reset runs
// even when the wake failed. Both failures are collected into one DISPLAY_WAKE_FAILED carrying the
// final record. Publishing after each step lets snapshot show progress.
Json DisplayPowerController::on() {
  std::lock_guard guard(lock_);
  if (closed_) throw DisplayPowerError("DISPLAY_CONTROLLER_CLOSED", "Display power controller is closed.");
  ++generation_;
  record_ = fresh_record("waking", "explicit_on");
  publish();
  Json errors = Json::array();
  try {
    record_["native_request"] = run_native("on");
    record_["on_request_dispatched"] = true;
  } catch (...) {
    errors.push_back(error_entry(std::current_exception()));
  }
  publish();
  try {
    run_native("idle");
    record_["idle_timer_reset"] = true;
  } catch (...) {
    errors.push_back(error_entry(std::current_exception()));
  }
  if (errors.empty()) {
    record_["status"] = "wake_requested";
  } else {
    record_["status"] = "recovery_failed";
    record_["errors"] = errors;
  }
  publish();
  if (!errors.empty()) {
    throw DisplayPowerError("DISPLAY_WAKE_FAILED", "One or more display recovery requests failed.",
                            Json{{"recovery", record_}});
  }
  return Json{{"action", "screen.on"},
              {"dispatched", true},
              {"state_verified", false},
              {"recovery", snapshot()}};
}

// Refused while a native call occupies the slot. Otherwise it flags the worker and publishes a
// cancelled record in a new generation.
Json DisplayPowerController::prepare_system_power() {
  std::lock_guard guard(lock_);
  if (closed_) throw DisplayPowerError("DISPLAY_CONTROLLER_CLOSED", "Display power controller is closed.");
  {
    std::lock_guard slot(worker_->mutex);
    if (worker_->active) {
      throw DisplayPowerError("DISPLAY_NATIVE_BUSY",
                              "A native display operation is still running; the system power "
                              "request was not prepared.");
    }
    worker_->power_prepared = true;
  }
  ++generation_;
  record_ = fresh_record("cancelled", "system_power_prepared");
  publish();
  return snapshot();
}

// A second close returns a snapshot at once. The first keeps the current status, marks the record
// closed in a new generation, closes the worker and waits up to close_wait_ for its thread to end.
Json DisplayPowerController::close() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return snapshot();
    closed_ = true;
    ++generation_;
    record_["generation"] = generation_;
    record_["controller_closed"] = true;
    record_["input_monitoring"] = false;
    publish();
  }
  std::unique_lock slot(worker_->mutex);
  worker_->closed = true;
  worker_->work.notify_all();
  // On the worker thread itself, waiting for thread_done could never succeed, so the wait is
  // skipped.
  if (std::this_thread::get_id() != worker_->thread_id) {
    // A thread stuck in a Windows call is left to end by itself; it keeps the worker alive.
    worker_->finished.wait_for(slot, seconds(close_wait_), [&] { return worker_->thread_done; });
  }
  slot.unlock();
  return snapshot();
}

// The setting text is parsed once into the GUID that accept_payload compares against. A null clock
// uses the system clock.
DisplayStateHolder::DisplayStateHolder(std::string setting_guid, std::string state_field,
                                       std::shared_ptr<Clock> clock)
    : field_(std::move(state_field)),
      guid_(platform::guid_from_text(setting_guid).value()),
      clock_(clock ? std::move(clock) : SystemClock::instance()) {}

void DisplayStateHolder::forget_locked() {
  value_.reset();
  changed_wall_ = 0;
  changed_mono_ = 0;
}

// A new registration generation ends waits tied to the old one, and clears the value so earlier
// events no longer count.
void DisplayStateHolder::new_generation(bool active, bool registering) {
  std::lock_guard guard(mutex_);
  active_ = active;
  registering_ = registering;
  ++registration_generation_;
  forget_locked();
  changed_.notify_all();
}

// Events are accepted while registering, but snapshots report the state as unknown until active.
void DisplayStateHolder::begin_registration() { new_generation(false, true); }

// Keeps the generation, so an event received during registration stays fresh once active. A failed
// registration forgets it.
void DisplayStateHolder::finish_registration(bool active) {
  std::lock_guard guard(mutex_);
  active_ = active;
  registering_ = false;
  if (!active) forget_locked();
  changed_.notify_all();
}

void DisplayStateHolder::set_subscription(bool active) { new_generation(active, false); }

// Expects exactly 24 bytes: the setting GUID in little-endian field order, a 32-bit data length
// that must be 4, then the 32-bit value.
bool DisplayStateHolder::accept_payload(const std::string& bytes) {
  if (bytes.size() != 24) return false;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Little-endian: bytes 01 00 00 00 give 1.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  if (u32(0) != guid_.Data1 || u16(4) != guid_.Data2 || u16(6) != guid_.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (static_cast<unsigned char>(bytes[8 + i]) != guid_.Data4[i]) return false;
  }
  if (u32(16) != 4) return false;
  return record(u32(20));
}

// Accepts only values 0 to 2, and only while active or registering. Stamps wall and monotonic
// time, advances sequence_ and tags the event with the current generation.
bool DisplayStateHolder::record(std::int64_t value) {
  if (value < 0 || value > 2) return false;
  std::lock_guard guard(mutex_);
  if (!active_ && !registering_) return false;
  value_ = value;
  changed_wall_ = clock_->now();
  changed_mono_ = clock_->monotonic();
  ++sequence_;
  event_generation_ = registration_generation_;
  changed_.notify_all();
  return true;
}

// Values 0, 1 and 2 read as off, on and dimmed. The state is known only while active, with a
// value.
Json DisplayStateHolder::snapshot_locked() const {
  static const char* const kLabels[] = {"off", "on", "dimmed"};
  const bool known = active_ && value_.has_value();
  Json snapshot = Json::object();
  snapshot[field_] = known ? kLabels[*value_] : "unknown";
  if (known) {
    std::string at = iso_utc_millis_z(changed_wall_);
    // The formatted time's last character is replaced by "+00:00".
    at.pop_back();
    snapshot["changed_at"] = at + "+00:00";
    const double age = clock_->monotonic() - changed_mono_;
    // A monotonic clock that reads earlier than the stamp yields an age of 0.
    snapshot["last_change_age_seconds"] = age > 0 ? age : 0.0;
  } else {
    snapshot["changed_at"] = nullptr;
    snapshot["last_change_age_seconds"] = nullptr;
  }
  snapshot["display_state_source"] = known ? field_ : "none";
  snapshot["subscription_active"] = active_;
  snapshot["sequence"] = sequence_;
  snapshot["registration_generation"] = registration_generation_;
  snapshot["physical_screen_state_verified"] = false;
  return snapshot;
}

Json DisplayStateHolder::snapshot() {
  std::lock_guard guard(mutex_);
  return snapshot_locked();
}

// Fresh means active, the caller's generation is current, the last event belongs to it and
// sequence_ has passed the caller's sequence. A caller holding 5 becomes fresh when an event
// raises sequence_ to 6.
bool DisplayStateHolder::fresh_locked(std::int64_t sequence, std::int64_t generation) const {
  return active_ && registration_generation_ == generation && event_generation_ == generation &&
         sequence_ > sequence;
}

// Waits up to timeout seconds, from 0 to 3, for an event newer than sequence. A null generation
// means the current one. The snapshot is returned with flags saying whether it answers the
// request.
Json DisplayStateHolder::wait_after(const Json& sequence, const Json& timeout,
                                    const Json& registration_generation) {
  if (!sequence.is_number_integer()) throw std::invalid_argument("sequence must be an integer");
  if (!timeout.is_number() || timeout.get<double>() < 0 || timeout.get<double>() > 3) {
    throw std::invalid_argument("timeout must be a number from 0 to 3 seconds");
  }
  if (!registration_generation.is_null() && !registration_generation.is_number_integer()) {
    throw std::invalid_argument("registration_generation must be an integer");
  }
  const std::int64_t after = sequence.get<std::int64_t>();
  std::unique_lock lock(mutex_);
  const std::int64_t generation = registration_generation.is_null()
                                      ? registration_generation_
                                      : registration_generation.get<std::int64_t>();
  // Waits only while freshness is still possible. Deactivation or a new generation ends the wait
  // early and reports stale.
  if (active_ && generation == registration_generation_ && !fresh_locked(after, generation)) {
    changed_.wait_for(lock, seconds(timeout.get<double>()), [&] {
      return fresh_locked(after, generation) || !active_ || registration_generation_ != generation;
    });
  }
  const bool fresh = fresh_locked(after, generation);
  Json observation = snapshot_locked();
  observation["observation_after_request"] = fresh;
  observation["stale_for_request"] = !fresh;
  return observation;
}

// A function-local static, built on first use, shared by every caller.
DisplayStateHolder& CONSOLE_DISPLAY_STATE() {
  static DisplayStateHolder holder(kConsoleDisplayStateGuid, "console_display_state");
  return holder;
}

DisplayStateHolder& SESSION_DISPLAY_STATE() {
  static DisplayStateHolder holder(kSessionDisplayStateGuid, "session_display_state");
  return holder;
}

}  // namespace talvex::desktop
