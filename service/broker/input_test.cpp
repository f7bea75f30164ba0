#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "desktop/input_controller.h"
#include "desktop/native_monitors.h"
#include "service/broker/test_support.h"

namespace talvex {
namespace {

using desktop::InputEvent;

// One 8x4 monitor whose captures show the foreground window; the input context is the
// adapter's, as on an unlocked desktop.
class InputDesktop : public PlaceholderAdapter {
 public:
  InputDesktop() {
    monitors = Json::array({{{"id", "m1"}, {"x", 0}, {"y", 0}, {"width", 8}, {"height", 4}, {"primary", true}}});
    context = {{"allowed", true},
               {"foreground_hwnd", kForeground},
               {"foreground_pid", 77},
               {"foreground_rect", rect(0, 0, 4, 2)},
               {"session_id", 1},
               {"topology_hash", *desktop::display_topology_hash(monitors)},
               {"last_input_tick", 500}};
  }

  Json execute(const std::string& action, const Json& args) override {
    if (action == "monitor.list") return {{"monitors", monitors}, {"virtual_driver_managed", false}};
    if (action == "screen.capture") {
      return {{"monitor_id", "m1"},
              {"width", 4},
              {"height", 2},
              {"mime_type", "image/png"},
              {"image_base64", base64_encode("PNG bytes")},
              {"display_topology_hash", *desktop::display_topology_hash(monitors)},
              {"monitor_bounds", rect(0, 0, 8, 4)},
              {"crop", rect(0, 0, 4, 2)},
              {"window_context",
               {{"windows", Json::array({{{"hwnd", "0x1a2b"}, {"pid", 77}, {"title", "editor"},
                                          {"rect_desktop", rect(0, 0, 4, 2)}}})}}}};
    }
    return PlaceholderAdapter::execute(action, args);
  }
  bool reads_input_context() override { return true; }
  Json input_context() override { return context; }
  std::int64_t input_target_at(double, double) override { return target; }

  Json monitors;
  Json context;
  std::int64_t target = kForeground;
};

// Accepts every event and remembers what it was asked.
class RecordingNative : public desktop::InputNative {
 public:
  std::int64_t send(const std::vector<InputEvent>& events) override {
    sent.push_back(events);
    return static_cast<std::int64_t>(events.size());
  }
  bool release_all() override {
    ++releases;
    return true;
  }

  std::vector<std::vector<InputEvent>> sent;
  int releases = 0;
};

class InputWiringTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    desktop_ = std::make_shared<InputDesktop>();
    native_ = std::make_shared<RecordingNative>();
    BrokerOptions o = options();
    o.adapter = desktop_;
    o.input_native = native_;
    broker_ = start(std::move(o));
    agent_a_ = enrol("Agent A");
    agent_b_ = enrol("Agent B");
  }

  Actor enrol(const std::string& name) {
    const Json agent = broker_->create_agent(Actor::admin(), {{"name", name}, {"provider", "test"}});
    return Actor(agent["id"].get<std::string>(), "agent");
  }

  Json run(const Actor& actor, const std::string& action, Json args) {
    return broker_->execute(actor, {{"action", action},
                                    {"args", std::move(args)},
                                    {"request_id", "r" + std::to_string(++requests_)}});
  }

  std::string capture(const Actor& actor) {
    const Json reply = run(actor, "screen.capture", {{"monitor_id", "m1"}});
    EXPECT_EQ(reply["status"], "completed") << reply.dump();
    return reply["result"]["frame_id"].get<std::string>();
  }

  // The lease id of a fresh lease for this task.
  std::string acquire(const Actor& actor, const std::string& task_id) {
    const Json reply = run(actor, "input.acquire",
                           {{"task_id", task_id}, {"hwnd", kForeground}, {"frame_id", capture(actor)}});
    EXPECT_EQ(reply["status"], "completed") << reply.dump();
    return reply.value("result", Json::object()).value("lease_id", "");
  }

  bool lease_active() { return run(Actor::admin(), "input.status", Json::object())["result"]["active"]; }

  std::shared_ptr<InputDesktop> desktop_;
  std::shared_ptr<RecordingNative> native_;
  std::shared_ptr<Broker> broker_;
  Actor agent_a_ = Actor::admin();
  Actor agent_b_ = Actor::admin();
  int requests_ = 0;
};

TEST_F(InputWiringTest, LeaseIsExclusiveAndAClickGoesToTheMappedPoint) {
  EXPECT_EQ(broker_->input_controller(), nullptr);  // nothing is built before the first input action
  const std::string frame = capture(agent_a_);
  const Json acquired = run(agent_a_, "input.acquire", {{"task_id", "t1"}, {"hwnd", kForeground}, {"frame_id", frame}});
  ASSERT_EQ(acquired["status"], "completed") << acquired.dump();
  EXPECT_EQ(acquired["result"]["ttl_seconds"], 15);
  const std::string lease = acquired["result"]["lease_id"];
  EXPECT_NE(broker_->input_controller(), nullptr);

  const Json busy = run(agent_b_, "input.acquire", {{"task_id", "t1"}, {"hwnd", kForeground}, {"frame_id", capture(agent_b_)}});
  EXPECT_EQ(busy["status"], "failed");
  EXPECT_EQ(busy["error"]["code"], "INPUT_BUSY");
  EXPECT_EQ(busy["error"]["message"], "Another input lease is active.");
  // The other caller sees a lease that is not its own, and none of its fields.
  const Json seen = run(agent_b_, "input.status", Json::object())["result"];
  EXPECT_EQ(seen, (Json{{"active", true}, {"owned", false}, {"cleanup_pending", false}}));

  const Json click = run(agent_a_, "input.click", {{"lease_id", lease}, {"frame_id", frame}, {"x", 3}, {"y", 1}, {"count", 2}});
  ASSERT_EQ(click["status"], "completed") << click.dump();
  EXPECT_EQ(click["result"]["dispatched"], true);
  EXPECT_EQ(click["result"]["lease_active"], true);
  ASSERT_EQ(native_->sent.size(), 1u);
  EXPECT_THAT(native_->sent[0],
              ::testing::ElementsAre(InputEvent::move_to(3, 1), InputEvent::button("left", false),
                                     InputEvent::button("left", true), InputEvent::button("left", false),
                                     InputEvent::button("left", true)));
  // The caller's lease id is not enough for someone else.
  const Json foreign = run(agent_b_, "input.move", {{"lease_id", lease}, {"frame_id", frame}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(foreign["error"]["code"], "INPUT_LEASE_REQUIRED");
  EXPECT_TRUE(lease_active());
}

TEST_F(InputWiringTest, AFailedInputActionKeepsItsDetailsAndEndsTheLease) {
  const std::string lease = acquire(agent_a_, "t1");
  const std::string frame = capture(agent_a_);
  desktop_->target = 0x9999;  // another window now covers the point
  const Json reply = run(agent_a_, "input.click", {{"lease_id", lease}, {"frame_id", frame}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(reply["error"]["code"], "INPUT_POINT_INVALID");
  EXPECT_EQ(reply["error"]["message"], "The point could not be mapped to the current frame.");
  EXPECT_EQ(reply["error"]["details"], (Json{{"lease_active", false}, {"cleanup_complete", true}}));
  EXPECT_TRUE(native_->sent.empty());
  EXPECT_FALSE(lease_active());
}

TEST_F(InputWiringTest, RevokingAnAgentEndsOnlyItsLease) {
  acquire(agent_a_, "t1");
  broker_->revoke_agent(Actor::admin(), agent_b_.id());
  EXPECT_TRUE(lease_active());

  const int releases = native_->releases;
  broker_->revoke_agent(Actor::admin(), agent_a_.id());
  EXPECT_FALSE(lease_active());
  EXPECT_EQ(native_->releases, releases + 1);  // held input is released with the lease

  const Actor agent_c = enrol("Agent C");
  EXPECT_FALSE(acquire(agent_c, "t1").empty());
}

TEST_F(InputWiringTest, EndingATaskEndsTheLeaseOfThatTask) {
  acquire(agent_a_, "t1");
  broker_->end_task(agent_a_, "t2");
  EXPECT_TRUE(lease_active());
  broker_->end_task(agent_b_, "t1");  // another caller's task of the same name
  EXPECT_TRUE(lease_active());
  broker_->end_task(agent_a_, "t1");
  EXPECT_FALSE(lease_active());

  const Json again = run(agent_a_, "input.acquire", {{"task_id", "t1"}, {"hwnd", kForeground}, {"frame_id", capture(agent_a_)}});
  EXPECT_EQ(again["status"], "failed");
  EXPECT_EQ(again["error"]["code"], "task_ended");

  // The operator ending a task ends every caller's lease of that task.
  acquire(agent_b_, "t3");
  broker_->end_task(Actor::admin(), "t3");
  EXPECT_FALSE(lease_active());
}

TEST_F(InputWiringTest, CloseEndsTheLeaseAndInputIsRefusedAfterwards) {
  acquire(agent_a_, "t1");
  const auto input = broker_->input_controller();
  const int releases = native_->releases;
  broker_->close();
  EXPECT_EQ(native_->releases, releases + 1);

  expect_broker_error([&] { run(agent_a_, "input.status", Json::object()); }, "CONTROLLER_CLOSED",
                      "The controller is stopping.", 503);
  // A controller still held elsewhere (the icon) refuses actions but can still stop.
  expect_broker_error([&] { input->perform("input.status", Json::object(), agent_a_); },
                      "CONTROLLER_CLOSED", "The controller is stopping.", 503);
  EXPECT_NO_THROW(input->stop_as_operator());
  EXPECT_TRUE(native_->sent.empty());
}

TEST_F(InputWiringTest, IconStopEndsAnyLeaseWhileTheBrokerLockIsHeld) {
  acquire(agent_a_, "t1");
  std::promise<void> locked;
  std::promise<void> done;
  std::thread holder([&] {
    std::lock_guard guard(broker_->lock());
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  broker_->input_controller()->stop_as_operator();  // would never return if it took the broker lock
  done.set_value();
  holder.join();
  EXPECT_FALSE(lease_active());
}

TEST_F(InputWiringTest, CapabilitiesShowTheControllersActionsAndSchemas) {
  const Json entries = broker_->capabilities(Actor::admin())["actions"];
  const Json schemas = desktop::InputController::argument_schemas();
  for (const std::string& name : desktop::InputController::actions()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(entries.contains(name));
    EXPECT_EQ(entries[name]["schema"], schemas[name]);
    EXPECT_EQ(entries[name]["supported"], true);
  }
}

TEST_F(BrokerTest, InputNeedsAnAdapterThatReadsTheInputContext) {
  auto broker = start();
  const Json reply = broker->execute(Actor::admin(), {{"action", "input.stop"}, {"args", Json::object()}, {"request_id", "s1"}});
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(reply["error"]["code"], "NOT_SUPPORTED");
  EXPECT_EQ(reply["error"]["message"], "This adapter cannot verify native input context.");
  EXPECT_EQ(broker->input_controller(), nullptr);
  EXPECT_EQ(broker->capabilities(Actor::admin())["actions"]["input.click"]["supported"], false);
}

}  // namespace
}  // namespace talvex
