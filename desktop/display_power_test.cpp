/*
 * Exercises the display-power controller and the display-state holders against either the
 * simulated machine or injected callables. Controller tests drive the simulated display API, whose
 * journal records each Windows call in order, or pass `on` and `idle` callables through
 * `with_calls`. `Gate` holds a native call open so time-outs, busy refusals and closing during a
 * hang can be observed. `eventually` polls for changes that the native thread makes after a
 * request has already answered. Holder tests build 24-byte notifications with `payload` and use a
 * manual clock, so timestamps and ages come out exact.
 */
#include "desktop/display_power.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/simulated/simulated_system_power.h"

namespace talvex::desktop {
namespace {

using sim::SimulatedPc;

// A call that blocks until the test releases it, telling when it started and returned.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // `entered` is counted before blocking, so a test can see that a call started while it is still
  // held. `returned` is counted only after the release.
  std::atomic<int> entered{0};
  std::atomic<int> returned{0};

  // Runs on the native thread. The predicate covers spurious wake-ups and a release that happened
  // before the wait began.
  void pass() {
    ++entered;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
    ++returned;
  }
  // `open` is set under the mutex, so a caller of `pass` cannot miss it between its check and its
  // wait. `notify_all` frees every blocked call.
  void release() {
    std::lock_guard guard(mutex);
    open = true;
    cv.notify_all();
  }
};

// Polls up to 500 times with 5 ms sleeps, about 2.5 seconds plus the predicate's own time. Returns
// false if the predicate never became true.
template <typename Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The dispatch record the injected `on` calls return. The first test shows the simulated Windows
// layer reports exactly this record, so both kinds of test compare `native_request` the same way.
const Json kDispatch{{"method", "DefWindowProcW"},
                     {"recipient", "private_hidden_window"},
                     {"command_count", 1},
                     {"parameter", -1},
                     {"result", 0}};

// Calls that return at once get the longest time-out, so a busy machine cannot turn them into
// time-outs; a test of a hung call gives `on` a short one (the reset after it is refused as busy
// and never waits).
DisplayPowerOptions with_calls(std::function<Json()> on, std::function<void()> idle,
                               double on_timeout = 10.0, double idle_timeout = 10.0) {
  DisplayPowerOptions options;
  options.calls.on = std::move(on);
  options.calls.idle = std::move(idle);
  options.on_timeout_seconds = on_timeout;
  options.idle_timeout_seconds = idle_timeout;
  // A short close wait keeps tests that close during a hung call fast. The close-while-hung test
  // requires close to return in under 2 seconds.
  options.close_wait_seconds = 0.2;
  return options;
}

// Expects `on` to throw DISPLAY_WAKE_FAILED and returns the recovery record carried in the error's
// detail. If `on` returns normally, the test is marked failed and null is returned.
Json wake_failure(DisplayPowerController& controller) {
  try {
    controller.on();
  } catch (const DisplayPowerError& error) {
    EXPECT_EQ(error.code(), "DISPLAY_WAKE_FAILED");
    EXPECT_EQ(error.message(), "One or more display recovery requests failed.");
    return error.detail()["recovery"];
  }
  ADD_FAILURE() << "screen.on did not fail";
  return nullptr;
}

// Turns a DisplayPowerError into "code: message", or returns "no failure" when the action returns.
// Other exception types propagate.
std::string failure_code(const std::function<void()>& action) {
  try {
    action();
  } catch (const DisplayPowerError& error) {
    return error.code() + ": " + error.message();
  }
  return "no failure";
}

// Keeps the order of the errors, so a test can check which failure came from the on call (first)
// and which from the idle reset (second).
Json codes(const Json& errors) {
  Json out = Json::array();
  for (const Json& e : errors) out.push_back(e["code"]);
  return out;
}

TEST(DisplayPowerController, ScreenOnSendsOneCommandToAPrivateWindowThenResetsTheIdleTimer) {
  auto pc = SimulatedPc::in_memory();
  auto api = std::make_shared<sim::SimulatedDisplayPowerApi>(pc);
  DisplayPowerOptions options;
  options.api = api;
  DisplayPowerController controller(options);
  // Before any request the record is idle and has no trigger key at all.
  EXPECT_EQ(controller.snapshot()["status"], "idle");
  EXPECT_FALSE(controller.snapshot().contains("trigger"));

  const Json result = controller.on();
  EXPECT_EQ(result["action"], "screen.on");
  EXPECT_EQ(result["dispatched"], true);
  EXPECT_EQ(result["state_verified"], false);
  const Json& recovery = result["recovery"];
  EXPECT_EQ(recovery["status"], "wake_requested");
  EXPECT_EQ(recovery["trigger"], "explicit_on");
  // The first `on` request is generation 1.
  EXPECT_EQ(recovery["generation"], 1);
  EXPECT_EQ(recovery["native_request"], kDispatch);
  EXPECT_EQ(recovery["on_request_dispatched"], true);
  EXPECT_EQ(recovery["idle_timer_reset"], true);
  EXPECT_FALSE(recovery.contains("errors"));
  EXPECT_EQ(recovery["native_worker"]["busy"], false);
  // The last completion is the idle reset, because it runs after the display-on command.
  EXPECT_EQ(recovery["native_worker"]["last_completion"],
            (Json{{"operation", "idle"}, {"timed_out", false}, {"succeeded", true}, {"late_recovery", nullptr}}));

  // Five journal entries: module handle, window creation, one dispatch, window destruction, then
  // the execution-state call.
  std::vector<Json> calls = pc->journal_entries();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]["call"], "GetModuleHandleW");
  EXPECT_EQ(calls[1]["call"], "CreateWindowExW");
  EXPECT_EQ(calls[1]["class"], "STATIC");
  EXPECT_EQ(calls[1]["title"], "");
  EXPECT_EQ(calls[1]["style"], 2147483648u);
  EXPECT_EQ(calls[1]["rect"], Json::array({0, 0, 0, 0}));
  EXPECT_EQ(calls[1]["parent"], 0);
  EXPECT_EQ(calls[1]["instance"], 0x400000);
  EXPECT_EQ(calls[2]["call"], "DefWindowProcW");
  EXPECT_EQ(calls[2]["message"], 274);
  EXPECT_EQ(calls[2]["wparam"], 61808);
  EXPECT_EQ(calls[2]["lparam"], -1);
  EXPECT_EQ(calls[3]["call"], "DestroyWindow");
  // The dispatch goes to the same window that is destroyed afterwards.
  EXPECT_EQ(calls[3]["window"], calls[2]["window"]);
  EXPECT_EQ(calls[4], (Json{{"call", "SetThreadExecutionState"}, {"flags", 2}, {"pid", calls[4]["pid"]}}));
  // No window survives the request.
  EXPECT_EQ(api->live_windows(), 0u);
}

TEST(DisplayPowerController, WindowsFailuresAreRecordedAndTheAnswerIsNotJudged) {
  struct Case {
    const char* call;
    std::uint32_t error;
    Json expected_codes;
    const char* message;  // of the first error
    bool dispatched;
  };
  const Case cases[] = {
      {"GetModuleHandleW", 5, Json::array({"DISPLAY_NATIVE_ERROR"}), "GetModuleHandleW failed (Windows error 5).", false},
      {"CreateWindowExW", 1407, Json::array({"DISPLAY_NATIVE_ERROR"}), "CreateWindowExW failed (Windows error 1407).", false},
      {"DestroyWindow", 1400, Json::array({"DISPLAY_NATIVE_ERROR"}), "DestroyWindow failed (Windows error 1400).", false},
      {"SetThreadExecutionState", 87, Json::array({"DISPLAY_NATIVE_ERROR"}), "SetThreadExecutionState failed (Windows error 87).", true},
  };
  for (const Case& c : cases) {
    auto pc = SimulatedPc::in_memory();
    // Each fault fails the first call of that name (`at` 1, `times` 1) with the given Windows
    // error code.
    pc->update([&](Json& s) { s["faults"] = Json::array({Json{{"call", c.call}, {"at", 1}, {"error", c.error}, {"times", 1}, {"seen", 0}}}); });
    auto api = std::make_shared<sim::SimulatedDisplayPowerApi>(pc);
    DisplayPowerOptions options;
    options.api = api;
    DisplayPowerController controller(options);
    const Json record = wake_failure(controller);
    EXPECT_EQ(record["status"], "recovery_failed") << c.call;
    EXPECT_EQ(codes(record["errors"]), c.expected_codes) << c.call;
    EXPECT_EQ(record["errors"][0]["message"], c.message) << c.call;
    // The on request counts as dispatched only when the whole display-on sequence succeeded. A
    // failed DestroyWindow, although it comes after the dispatch, leaves it false. Only the
    // separate idle call's failure leaves it true.
    EXPECT_EQ(record["on_request_dispatched"], c.dispatched) << c.call;
    // The idle reset still runs after the display-on sequence failed. It is marked false only when
    // its own call fails.
    EXPECT_EQ(record["idle_timer_reset"], std::string(c.call) != "SetThreadExecutionState") << c.call;
    // No window is left behind in any case, including failures after the window was created.
    EXPECT_EQ(api->live_windows(), 0u) << c.call;
  }

  // Whatever DefWindowProcW answers is reported as its result.
  auto pc = SimulatedPc::in_memory();
  // A fault on DefWindowProcW only changes its return value. `on` still succeeds and reports 7 as
  // the result without judging it.
  pc->update([&](Json& s) { s["faults"] = Json::array({Json{{"call", "DefWindowProcW"}, {"at", 1}, {"error", 7}, {"times", 1}, {"seen", 0}}}); });
  DisplayPowerOptions options;
  options.api = std::make_shared<sim::SimulatedDisplayPowerApi>(pc);
  DisplayPowerController controller(options);
  EXPECT_EQ(controller.on()["recovery"]["native_request"]["result"], 7);
}

TEST(DisplayPowerController, AFailureWithoutACodeIsARecoveryError) {
  // An exception without a code becomes DISPLAY_RECOVERY_ERROR with its what() text. The idle
  // reset still runs and succeeds.
  DisplayPowerController controller(with_calls([]() -> Json { throw std::runtime_error("boom"); }, [] {}));
  const Json record = wake_failure(controller);
  EXPECT_EQ(record["errors"], Json::array({Json{{"code", "DISPLAY_RECOVERY_ERROR"}, {"message", "boom"}}}));
  EXPECT_EQ(record["idle_timer_reset"], true);
}

TEST(DisplayPowerController, CallsRunOnTheNamedNativeThread) {
  std::string name;
  std::thread::id id;
  DisplayPowerController controller(with_calls(
      [&] {
        char buffer[32] = {};
        ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
        name = buffer;
        id = std::this_thread::get_id();
        return kDispatch;
      },
      [] {}));
  controller.on();
  EXPECT_EQ(name, std::string(kNativeDisplayThreadName).substr(0, 15));
  // The call ran on a thread other than the caller's.
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(DisplayPowerController, AHungCommandTimesOutThenKeepsTheSlotBusyUntilItReturns) {
  auto gate = std::make_shared<Gate>();
  // Long enough for the call after the release to return within it on a busy machine.
  DisplayPowerController controller(with_calls([gate] { gate->pass(); return kDispatch; }, [] {}, 1.0));

  // First call: the command outlives its time-out, the reset finds the slot taken.
  Json record = wake_failure(controller);
  EXPECT_EQ(record["status"], "recovery_failed");
  // The command outlived its 1-second time-out and still holds the slot, so the idle reset that
  // follows is refused rather than queued.
  EXPECT_EQ(codes(record["errors"]), Json::array({"DISPLAY_NATIVE_TIMEOUT", "DISPLAY_NATIVE_BUSY"}));
  EXPECT_EQ(record["errors"][0]["message"], "The native display operation has not returned; its final state is unknown.");
  EXPECT_EQ(record["errors"][1]["message"], "A previous native display operation is still running; no request was queued.");
  // The worker still shows the timed-out `on` as running.
  Json worker = controller.snapshot()["native_worker"];
  EXPECT_EQ(worker["busy"], true);
  EXPECT_EQ(worker["operation"], "on");
  EXPECT_EQ(worker["timed_out"], true);
  EXPECT_EQ(worker["late_recovery_suppressed"], false);

  // Later calls are refused at once for both, with nothing queued.
  record = wake_failure(controller);
  EXPECT_EQ(codes(record["errors"]), Json::array({"DISPLAY_NATIVE_BUSY", "DISPLAY_NATIVE_BUSY"}));
  // The refused request still got its own generation, 2.
  EXPECT_EQ(record["generation"], 2);
  EXPECT_EQ(failure_code([&] { controller.prepare_system_power(); }),
            "DISPLAY_NATIVE_BUSY: A native display operation is still running; the system power request was not prepared.");
  // The refused preparation left the published record unchanged.
  EXPECT_EQ(controller.snapshot()["status"], "recovery_failed");
  // Only the first call ever reached the injected callable; refused requests never ran it.
  EXPECT_EQ(gate->entered, 1);

  // The late return frees the slot.
  gate->release();
  // The slot is freed by the native thread itself once the call returns, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return controller.snapshot()["native_worker"]["busy"] == false; }));
  // The late return is recorded as succeeded, but flagged as timed out.
  EXPECT_EQ(controller.snapshot()["native_worker"]["last_completion"],
            (Json{{"operation", "on"}, {"timed_out", true}, {"succeeded", true}, {"late_recovery", nullptr}}));
  // This request is generation 3.
  EXPECT_EQ(controller.on()["recovery"]["status"], "wake_requested");

  // Preparation starts a fresh record (generation 4, cancelled, not dispatched) instead of editing
  // the last one.
  const Json prepared = controller.prepare_system_power();
  EXPECT_EQ(prepared["status"], "cancelled");
  EXPECT_EQ(prepared["trigger"], "system_power_prepared");
  EXPECT_EQ(prepared["generation"], 4);
  EXPECT_EQ(prepared["on_request_dispatched"], false);
}

TEST(DisplayPowerController, CallsAfterAPreparationReportSuppressedLateRecovery) {
  auto gate = std::make_shared<Gate>();
  DisplayPowerController controller(with_calls([gate] { gate->pass(); return kDispatch; }, [] {}, 0.05));
  controller.prepare_system_power();
  wake_failure(controller);
  // A call that started after a preparation and is still running is flagged as suppressed late
  // recovery.
  EXPECT_EQ(controller.snapshot()["native_worker"]["late_recovery_suppressed"], true);
  gate->release();
  ASSERT_TRUE(eventually([&] { return controller.snapshot()["native_worker"]["busy"] == false; }));
  // The flag clears once the hung call returns.
  EXPECT_EQ(controller.snapshot()["native_worker"]["late_recovery_suppressed"], false);
}

TEST(DisplayPowerController, CloseIsIdempotentAndRefusesLaterRequests) {
  DisplayPowerController controller(with_calls([] { return kDispatch; }, [] {}));
  controller.on();
  // Close takes a new generation (1 to 2) but keeps the status of the last record.
  const Json closed = controller.close();
  EXPECT_EQ(closed["controller_closed"], true);
  EXPECT_EQ(closed["input_monitoring"], false);
  EXPECT_EQ(closed["generation"], 2);
  EXPECT_EQ(closed["status"], "wake_requested");
  EXPECT_EQ(closed["native_worker"]["closed"], true);
  // A second close returns the same snapshot.
  EXPECT_EQ(controller.close(), closed);
  EXPECT_EQ(failure_code([&] { controller.on(); }), "DISPLAY_CONTROLLER_CLOSED: Display power controller is closed.");
  EXPECT_EQ(failure_code([&] { controller.prepare_system_power(); }),
            "DISPLAY_CONTROLLER_CLOSED: Display power controller is closed.");
  // After closing, the snapshot is the close result.
  EXPECT_EQ(controller.snapshot(), closed);
}

TEST(DisplayPowerController, ClosingWhileACallHangsWaitsBoundedlyAndTheThreadEndsSafelyLater) {
  auto gate = std::make_shared<Gate>();
  {
    DisplayPowerController controller(with_calls([gate] { gate->pass(); return kDispatch; }, [] {}, 0.05));
    wake_failure(controller);
    const auto started = std::chrono::steady_clock::now();
    const Json closed = controller.close();
    // Close waits only for the short close wait, not for the hung call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(closed["native_worker"]["busy"], true);
    EXPECT_EQ(closed["native_worker"]["closed"], true);
  }
  // The controller is gone; the thread still holds its share of the worker state.
  gate->release();
  // The native thread returned after its controller was destroyed.
  ASSERT_TRUE(eventually([&] { return gate->returned == 1; }));
}

TEST(DisplayPowerController, TimeOutsOutsideTheirRangeAreRefused) {
  // Zero, negative, and above 10 seconds are refused; `with_calls` uses 10 itself, so 10 is
  // accepted. Constructing the temporary throws.
  for (double t : {0.0, -1.0, 10.5}) {
    EXPECT_THROW(DisplayPowerController(with_calls([] { return kDispatch; }, [] {}, t, t)), std::invalid_argument) << t;
  }
}

// Builds a notification in little-endian order: GUID fields of 4, 2, 2 and 8 bytes, then a 4-byte
// length and a 4-byte value, 24 bytes in all. For example, length 4 and value 1 end in 04 00 00 00
// 01 00 00 00.
std::string payload(const char* guid, std::uint32_t length, std::uint32_t value) {
  const platform::Guid g = *platform::guid_from_text(guid);
  std::string bytes;
  auto put = [&](std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(g.Data1, 4);
  put(g.Data2, 2);
  put(g.Data3, 2);
  for (std::uint8_t b : g.Data4) bytes.push_back(static_cast<char>(b));
  put(length, 4);
  put(value, 4);
  return bytes;
}

struct HolderRig {
  // The two clock arguments set the wall and monotonic start times, so ages and timestamps are
  // exact.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.25, 50.0);
  DisplayStateHolder holder{kSessionDisplayStateGuid, "session_display_state", clock};
  HolderRig() {
    // Registration is begun and finished active, so the holder accepts notifications in
    // registration generation 1.
    holder.begin_registration();
    holder.finish_registration(true);
  }
};

TEST(DisplayStateHolder, AcceptsOnlyItsOwnWellFormedNotifications) {
  struct Case {
    const char* name;
    std::string bytes;
    bool recorded;
  };
  // Refused: the other holder's GUID, a length other than 4, a value outside 0 to 2, and any size
  // other than 24 bytes.
  const Case cases[] = {
      {"console GUID", payload(kConsoleDisplayStateGuid, 4, 1), false},
      {"data length 8", payload(kSessionDisplayStateGuid, 8, 1), false},
      {"value 3", payload(kSessionDisplayStateGuid, 4, 3), false},
      {"23 bytes", payload(kSessionDisplayStateGuid, 4, 1).substr(0, 23), false},
      {"25 bytes", payload(kSessionDisplayStateGuid, 4, 1) + "x", false},
      {"off", payload(kSessionDisplayStateGuid, 4, 0), true},
      {"dimmed", payload(kSessionDisplayStateGuid, 4, 2), true},
      {"on", payload(kSessionDisplayStateGuid, 4, 1), true},
  };
  HolderRig rig;
  std::int64_t sequence = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(rig.holder.accept_payload(c.bytes), c.recorded) << c.name;
    // The sequence grows only on accepted notifications.
    if (c.recorded) ++sequence;
    EXPECT_EQ(rig.holder.snapshot()["sequence"], sequence) << c.name;
  }
  // The last change happened at the clock's start, so advancing 2.5 seconds gives an age of 2.5.
  rig.clock->advance(2.5);
  EXPECT_EQ(rig.holder.snapshot(), (Json{{"session_display_state", "on"},
                                         {"changed_at", "2023-11-14T22:13:20.250+00:00"},
                                         {"last_change_age_seconds", 2.5},
                                         {"display_state_source", "session_display_state"},
                                         {"subscription_active", true},
                                         {"sequence", 3},
                                         {"registration_generation", 1},
                                         {"physical_screen_state_verified", false}}));
  // The console holder takes the console GUID only.
  DisplayStateHolder console(kConsoleDisplayStateGuid, "console_display_state", rig.clock);
  // Setting the subscription active alone lets the console holder accept notifications, without a
  // begin and finish.
  console.set_subscription(true);
  EXPECT_FALSE(console.accept_payload(payload(kSessionDisplayStateGuid, 4, 1)));
  EXPECT_TRUE(console.accept_payload(payload(kConsoleDisplayStateGuid, 4, 0)));
  EXPECT_EQ(console.snapshot()["console_display_state"], "off");
}

TEST(DisplayStateHolder, InlineDeliveryDuringRegistrationShowsOnlyOnceFinished) {
  for (bool finished : {true, false}) {
    auto clock = std::make_shared<ManualClock>(1'700'000'000.0, 10.0);
    DisplayStateHolder holder(kSessionDisplayStateGuid, "session_display_state", clock);
    // Before any registration, a recorded value is refused.
    EXPECT_FALSE(holder.record(1)) << "inactive";
    holder.begin_registration();
    // A delivery during registration is accepted and counted, but hidden until registration
    // finishes.
    EXPECT_TRUE(holder.accept_payload(payload(kSessionDisplayStateGuid, 4, 1)));
    EXPECT_EQ(holder.snapshot()["session_display_state"], "unknown");
    clock->advance(1.0);
    holder.finish_registration(finished);
    const Json snapshot = holder.snapshot();
    // Finishing active shows the value with its delivery time, hence age 1.0. Finishing inactive
    // forgets it. Either way the sequence stays 1 and the generation 1.
    EXPECT_EQ(snapshot["session_display_state"], finished ? "on" : "unknown") << finished;
    EXPECT_EQ(snapshot["changed_at"], finished ? Json("2023-11-14T22:13:20.000+00:00") : Json(nullptr));
    EXPECT_EQ(snapshot["last_change_age_seconds"], finished ? Json(1.0) : Json(nullptr));
    EXPECT_EQ(snapshot["sequence"], 1);
    EXPECT_EQ(snapshot["registration_generation"], 1);
  }
}

TEST(DisplayStateHolder, ClosingTheSubscriptionForgetsTheValueButKeepsTheCount) {
  HolderRig rig;
  rig.holder.record(1);
  // Closing the subscription starts generation 2 and forgets the value. The sequence is kept, and
  // later records are refused.
  rig.holder.set_subscription(false);
  const Json snapshot = rig.holder.snapshot();
  EXPECT_EQ(snapshot["session_display_state"], "unknown");
  EXPECT_EQ(snapshot["display_state_source"], "none");
  EXPECT_EQ(snapshot["subscription_active"], false);
  EXPECT_EQ(snapshot["sequence"], 1);
  EXPECT_EQ(snapshot["registration_generation"], 2);
  EXPECT_FALSE(rig.holder.record(0));
}

TEST(DisplayStateHolder, WaitAfterReturnsAtOnceWhenNothingFreshCanCome) {
  struct Case {
    const char* name;
    std::function<void(DisplayStateHolder&)> setup;
    Json generation;
    bool fresh;
  };
  // Three cases return at once: a generation (0) older than the current one (1), an inactive
  // subscription, and a notification already newer than sequence 0.
  const Case cases[] = {
      {"stale generation", [](DisplayStateHolder&) {}, Json(0), false},
      {"inactive subscription", [](DisplayStateHolder& h) { h.set_subscription(false); }, Json(nullptr), false},
      {"already fresh", [](DisplayStateHolder& h) { h.record(1); }, Json(1), true},
  };
  for (const Case& c : cases) {
    HolderRig rig;
    c.setup(rig.holder);
    const auto started = std::chrono::steady_clock::now();
    const Json observation = rig.holder.wait_after(Json(0), Json(3.0), c.generation);
    // These cases return well before their 3-second time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.name;
    EXPECT_EQ(observation["observation_after_request"], c.fresh) << c.name;
    EXPECT_EQ(observation["stale_for_request"], !c.fresh) << c.name;
  }
}

TEST(DisplayStateHolder, WaitAfterWakesForANewerNotificationAndTimesOutOtherwise) {
  HolderRig rig;
  rig.holder.record(0);
  // `record(0)` made the sequence 1; the wait is for anything newer than 1 in generation 1.
  auto waiting = std::async(std::launch::async, [&] { return rig.holder.wait_after(Json(1), Json(3.0), Json(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rig.holder.record(1);
  const Json observation = waiting.get();
  EXPECT_EQ(observation["observation_after_request"], true);
  EXPECT_EQ(observation["session_display_state"], "on");
  // The notification arriving after 20 ms woke the wait at sequence 2.
  EXPECT_EQ(observation["sequence"], 2);

  // With no generation given, the current one is used. Nothing new arrives in 0.02 seconds, so the
  // result is stale but keeps the last value.
  const Json timed_out = rig.holder.wait_after(Json(2), Json(0.02));
  EXPECT_EQ(timed_out["stale_for_request"], true);
  EXPECT_EQ(timed_out["session_display_state"], "on");

  // A new registration while waiting ends the wait.
  auto interrupted = std::async(std::launch::async, [&] { return rig.holder.wait_after(Json(2), Json(3.0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Beginning a registration starts a new generation and ends the pending wait as stale.
  rig.holder.begin_registration();
  EXPECT_EQ(interrupted.get()["stale_for_request"], true);
}

TEST(DisplayStateHolder, WaitAfterRefusesMalformedArguments) {
  HolderRig rig;
  // A non-integer sequence is refused, while the integer time-out 1 further down is accepted.
  EXPECT_THROW(rig.holder.wait_after(Json(1.5)), std::invalid_argument);
  EXPECT_THROW(rig.holder.wait_after(Json(0), Json(3.5)), std::invalid_argument);
  EXPECT_THROW(rig.holder.wait_after(Json(0), Json(-0.1)), std::invalid_argument);
  EXPECT_THROW(rig.holder.wait_after(Json(0), Json(true)), std::invalid_argument);
  EXPECT_THROW(rig.holder.wait_after(Json(0), Json(1), Json("1")), std::invalid_argument);
}

// The process-wide holders are shared across the process, so only their identity and initial
// unknown state are checked.
TEST(DisplayStateHolder, TheProcessWideHoldersAreDistinctAndStartUnknown) {
  EXPECT_NE(&CONSOLE_DISPLAY_STATE(), &SESSION_DISPLAY_STATE());
  EXPECT_EQ(CONSOLE_DISPLAY_STATE().state_field(), "console_display_state");
  EXPECT_EQ(SESSION_DISPLAY_STATE().snapshot()["session_display_state"], "unknown");
  EXPECT_EQ(SESSION_DISPLAY_STATE().snapshot()["display_state_source"], "none");
}

}  // namespace
}  // namespace talvex::desktop
