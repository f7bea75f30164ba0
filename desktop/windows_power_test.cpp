/*
 * Tests WindowsPowerComponents against a simulated PC, power API and private display-state
 * holders. screen.on is tested with and without a display-state subscription and with a
 * notification arriving during the wait. A hung wake call must block sleep, shutdown and restart
 * before any Windows call, while power.cancel still goes through. System power calls made before
 * any screen.on must go straight to Windows.
 */
#include "desktop/windows_power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_system_power.h"

namespace talvex::desktop {
namespace {

using sim::SimulatedPc;

// The result the fake native wake call hands to the controller for every successful request.
const Json kDispatch{{"method", "DefWindowProcW"},
                     {"recipient", "private_hidden_window"},
                     {"command_count", 1},
                     {"parameter", -1},
                     {"result", 0}};

// Uses its own holders and journal so tests share no process-wide state. The controller factory
// captures this, so a Rig must stay in place.
struct Rig {
  std::shared_ptr<SimulatedPc> pc = SimulatedPc::in_memory();
  std::shared_ptr<sim::SimulatedPowerApi> api = std::make_shared<sim::SimulatedPowerApi>(pc);
  // Fresh holders are unregistered, so subscription_active stays false until a test registers
  // them.
  DisplayStateHolder session{kSessionDisplayStateGuid, "session_display_state"};
  DisplayStateHolder console{kConsoleDisplayStateGuid, "console_display_state"};
  // Read at each wake call, so a test can swap it after the controller exists.
  std::function<Json()> on = [] { return kDispatch; };
  std::unique_ptr<WindowsPowerComponents> power;

  // Calls that return at once get the longest time-out, so a busy machine cannot turn them into
  // time-outs; a test of a hung call gives a short one.
  explicit Rig(double on_timeout = 10.0) {
    WindowsPowerOptions options;
    options.power_api = api;
    options.errors = sim::simulated_display_services(pc).errors;
    options.session_holder = &session;
    options.console_holder = &console;
    // One second bounds the wait in tests where no notification comes.
    options.notification_wait_seconds = 1.0;
    options.make_controller = [this, on_timeout] {
      DisplayPowerOptions o;
      // Calls through rig.on instead of copying it, so reassigning rig.on changes an existing
      // controller.
      o.calls.on = [this] { return on(); };
      o.calls.idle = [] {};
      o.on_timeout_seconds = on_timeout;
      o.idle_timeout_seconds = 10.0;
      o.close_wait_seconds = 0.1;
      return std::make_unique<DisplayPowerController>(o);
    };
    power = std::make_unique<WindowsPowerComponents>(options);
  }
  // Searches the simulated PC's journal for a native call of that name.
  bool called(const char* call) {
    for (const Json& e : pc->journal_entries()) {
      if (e["call"] == call) return true;
    }
    return false;
  }
};

// Returns "code: message" and the details, or "no failure" with null. Other exception types
// propagate.
std::pair<std::string, Json> adapter_failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const AdapterError& error) {
    return {error.code() + ": " + error.message(), error.details()};
  }
  return {"no failure", nullptr};
}

TEST(WindowsPowerScreenOn, WithoutASubscriptionTheStateIsUnknownAndStale) {
  Rig rig;
  EXPECT_EQ(rig.power->screen_on_state(), std::nullopt);
  const Json record = rig.power->power("screen.on", Json::object());
  EXPECT_EQ(record["dispatched"], true);
  EXPECT_EQ(record["request_accepted"], true);
  EXPECT_EQ(record["os_dispatched"], true);
  EXPECT_EQ(record["display_state"], "unknown");
  EXPECT_EQ(record["display_state_source"], "none");
  EXPECT_EQ(record["notification_after_request"], false);
  EXPECT_EQ(record["stale_for_request"], true);
  EXPECT_EQ(record["state_changed_after_request"], false);
  EXPECT_EQ(record["last_change_age_seconds"], nullptr);
  EXPECT_EQ(record["physical_screen_state_verified"], false);
  // Nine keys: request_accepted through physical_screen_state_verified.
  EXPECT_EQ(record["outcome"].size(), 9u);
  EXPECT_EQ(record["outcome"]["display_state"], "unknown");
  EXPECT_EQ(record["display_observation"]["observation_after_request"], false);
  EXPECT_EQ(record["summary_ko"],
            "Windows에 화면 켜기 요청을 전달했습니다. Windows의 마지막 화면 상태: 확인되지 않음. 실제 모니터 점등은 별도 확인이 필요합니다.");
  // The first screen.on created the controller, so the state is now available.
  EXPECT_EQ((*rig.power->screen_on_state())["status"], "wake_requested");
}

TEST(WindowsPowerScreenOn, ANotificationAfterTheRequestIsReportedAsAChange) {
  Rig rig;
  // Registering makes the subscription active. record(0) sets sequence 1 before the request, so
  // the earlier state is known.
  rig.session.begin_registration();
  rig.session.finish_registration(true);
  rig.session.record(0);
  // The notification arrives while screen.on waits for it.
  rig.on = [&rig] {
    // Records 20 ms later, inside the one-second wait, which moves the sequence to 2.
    std::thread([&rig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rig.session.record(1);
    }).detach();
    return kDispatch;
  };
  const Json record = rig.power->power("screen.on", Json::object());
  EXPECT_EQ(record["display_state"], "on");
  EXPECT_EQ(record["display_state_source"], "session_display_state");
  EXPECT_EQ(record["notification_after_request"], true);
  EXPECT_EQ(record["state_changed_after_request"], true);
  EXPECT_TRUE(record["last_change_age_seconds"].is_number());
  EXPECT_EQ(record["display_observation"]["sequence"], 2);
  EXPECT_EQ(record["summary_ko"],
            "Windows에 화면 켜기 요청을 전달했습니다. Windows의 마지막 화면 상태: 켜짐. 실제 모니터 점등은 별도 확인이 필요합니다.");

  // No newer notification: the last known state, stale.
  rig.on = [] { return kDispatch; };
  // No notification comes, so the full wait passes and the last state is returned as stale and
  // unchanged.
  const Json again = rig.power->power("screen.on", Json::object());
  EXPECT_EQ(again["display_state"], "on");
  EXPECT_EQ(again["stale_for_request"], true);
  EXPECT_EQ(again["state_changed_after_request"], false);
}

TEST(WindowsPowerScreenOn, AHungCommandRefusesSystemPowerBeforeWindowsIsAsked) {
  // A 0.05 s timeout makes the hung wake fail quickly.
  Rig rig(0.05);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hang{true};
  // Blocks until released; the atomic flag lets later wake calls pass once the test releases it.
  rig.on = [&, released] {
    if (hang) released.wait();
    return kDispatch;
  };
  // The controller's detail stays inside; the caller sees the code and message.
  EXPECT_EQ(adapter_failure([&] { rig.power->power("screen.on", Json::object()); }),
            std::make_pair(std::string("DISPLAY_WAKE_FAILED: One or more display recovery requests failed."), Json(nullptr)));
  // Each action is refused in prepare_system_power and turned into an AdapterError by power().
  for (const char* action : {"power.sleep", "power.shutdown", "power.restart"}) {
    EXPECT_EQ(adapter_failure([&] { rig.power->power(action, Json::object()); }).first,
              "DISPLAY_NATIVE_BUSY: A native display operation is still running; the system power request was not prepared.")
        << action;
  }
  // Shows the refusal happened before any privilege token or suspend call.
  EXPECT_FALSE(rig.called("OpenProcessToken"));
  EXPECT_FALSE(rig.called("SetSuspendState"));
  // power.cancel prepares nothing and goes through.
  EXPECT_EQ(rig.power->power("power.cancel", Json::object())["nothing_pending"], true);

  hang = false;
  release.set_value();
  // Polls up to 200 × 5 ms = 1 s for the native worker to finish the released call.
  for (int i = 0; i < 200 && (*rig.power->screen_on_state())["native_worker"]["busy"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Prepare now succeeds and cancels the controller's wake, which is recorded as triggered by
  // system power.
  EXPECT_EQ(rig.power->power("power.sleep", Json::object())["dispatched"], true);
  const Json state = *rig.power->screen_on_state();
  EXPECT_EQ(state["status"], "cancelled");
  EXPECT_EQ(state["trigger"], "system_power_prepared");
  rig.power->close();
  EXPECT_EQ((*rig.power->screen_on_state())["controller_closed"], true);
  EXPECT_EQ(adapter_failure([&] { rig.power->power("screen.on", Json::object()); }).first,
            "DISPLAY_CONTROLLER_CLOSED: Display power controller is closed.");
}

TEST(WindowsPowerSystem, WithoutAControllerSleepAndShutdownGoStraightToWindows) {
  Rig rig;
  // No screen.on ran, so there is no controller to prepare.
  EXPECT_EQ(rig.power->power("power.shutdown", Json{{"delay_seconds", 60}})["cancellation_window_seconds"], 60);
  EXPECT_EQ(rig.power->power("power.cancel", Json::object())["cancelled"], true);
  EXPECT_EQ(rig.power->power("power.sleep", Json::object())["action"], "power.sleep");
  EXPECT_EQ(rig.power->screen_on_state(), std::nullopt);
  // The test expects every privilege scope to have released its token.
  EXPECT_EQ(rig.api->open_tokens(), 0u);
}

}  // namespace
}  // namespace talvex::desktop
