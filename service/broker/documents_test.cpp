#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/actions/actions.h"
#include "service/broker/core.h"
#include "service/broker/test_support.h"
#include "service/http/server.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

class StatusChat : public PlaceholderChatStore {
 public:
  Json status(const std::string& identity) override {
    identities.push_back(identity);
    return {{"latest_id", 0}, {"unread_count", 0}};
  }
  std::vector<std::string> identities;
};

class FixedDriver : public VirtualDisplayComponent {
 public:
  explicit FixedDriver(Json record) : record_(std::move(record)) {}
  Json status() override { return record_; }

 private:
  Json record_;
};

class CapturingAdapter : public PlaceholderAdapter {
 public:
  Json execute(const std::string& action, const Json& args) override {
    if (action != "screen.capture") return PlaceholderAdapter::execute(action, args);
    return {{"monitor_id", "1"}, {"width", 4}, {"height", 2}, {"mime_type", "image/png"},
            {"image_base64", "iVBORw0KGgo="}};
  }
  Json status() override {
    Json status = PlaceholderAdapter::status();
    status["hostname"] = "desk";
    status["platform"] = "Linux test";
    return status;
  }
};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class DocumentsTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    chat_ = std::make_shared<StatusChat>();
  }

  BrokerOptions document_options() {
    BrokerOptions o = options();
    auto chat = chat_;
    o.components.chat_store = [chat](const fs::path&, std::shared_ptr<Clock>) { return chat; };
    return o;
  }

  Actor enrol(Broker& broker, const std::string& name) {
    Json created = broker.create_agent(Actor::admin(), {{"name", name}, {"provider", "codex"}});
    return Actor(created["id"].get<std::string>(), "agent");
  }

  std::shared_ptr<StatusChat> chat_;
};

// The group an action's entry must show it belongs to: one member only that group's entries have.
std::pair<std::string, Json> group_mark(std::string_view action) {
  namespace act = actions;
  if (act::COLLAB_ACTIONS.contains(action)) return {"reason", "Collaboration services are unavailable in this environment."};
  if (act::NATIVE_INPUT_ACTIONS.contains(action)) {
    return {"reason", "Short exclusive lease, fresh capture and unlocked foreground window required. Input delivery is not proof of target effect."};
  }
  if (act::DRIVER_ACTIONS.contains(action)) {
    return {"reason", "Windows handles installation, removal and count changes through its administrator confirmation."};
  }
  if (act::MONITOR_ACTIONS.contains(action)) return {"requires_windows_admin", false};
  if (act::CHAT_ACTIONS.contains(action)) {
    return {"reason", "Local mailbox only. Does not wake an idle AI, execute message instructions or bypass client permissions."};
  }
  if (act::SCHEDULE_ACTIONS.contains(action)) {
    return {"reason", "Local power or explicit AI work. Rechecks owner and current settings. AI dispatch is not task completion."};
  }
  if (act::FRAME_ACTIONS.contains(action)) return {"reason", "Requested captures are shared in temporary local memory."};
  if (action.rfind("viewer.", 0) == 0) return {"preview_only", true};
  if (action == "diagnostics.report") return {"enabled", true};
  return {"reason", "Requires an interactive Windows desktop session."};  // the adapter's, off Windows
}

TEST_F(DocumentsTest, CapabilitiesListEveryActionWithItsGroupsEntry) {
  auto broker = start(document_options());
  const Json doc = broker->capabilities(Actor::admin());
  const Json& entries = doc["actions"];
  EXPECT_EQ(entries.size(), actions::ACTIONS.size());
  for (std::string_view name : actions::ACTIONS) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(entries.contains(std::string(name)));
    const Json& entry = entries[std::string(name)];
    EXPECT_TRUE(entry["supported"].is_boolean());
    EXPECT_TRUE(entry["enabled"].is_boolean());
    EXPECT_EQ(entry["requires_permission"], false);
    EXPECT_EQ(entry["requires_grant"], false);
    if (name == "system.status" || name == "wol.send") continue;  // supported everywhere
    const auto [key, value] = group_mark(name);
    EXPECT_EQ(entry[key], value);
  }
  EXPECT_EQ(entries["input.click"]["schema"]["required"], Json({"lease_id", "frame_id", "x", "y"}));
  EXPECT_EQ(entries["input.type"]["schema"]["text_limit"], 2000);
  EXPECT_EQ(entries["monitor.rebind"]["local_user_only"], true);
  EXPECT_EQ(entries["monitor.rename"]["local_user_only"], false);
  EXPECT_EQ(entries["power.cancel"]["scope"], "Windows pending shutdown/restart; does not cancel controller schedules");
  EXPECT_EQ(entries["schedule.create"]["argument_schema"]["repeat_seconds"],
            "AI work only: 0 once, or 60..2678400 fixed seconds; missed occurrences skipped");

  EXPECT_THAT(keys_of(doc),
              ::testing::ElementsAre("platform", "system_actions_enabled", "screen_power", "screen_idle_status",
                                     "session", "virtual_display_driver", "actions", "notes",
                                     "monitor_preferences", "diagnostics", "chat", "scheduler",
                                     "force_power_allowed", "pending_power", "virtual_driver_available",
                                     "virtual_driver", "native_input", "execution_policy",
                                     "permission_boundaries", "capture_cache", "window_snapshot_cache"));
  EXPECT_EQ(keys_of(doc["chat"]).back(), "wait_accepted_max_seconds");
  EXPECT_TRUE(doc["chat"]["argument_schemas"].contains("chat.export"));
  EXPECT_EQ(doc["diagnostics"], diagnostics_contract());
}

TEST_F(DocumentsTest, CollaborationEntriesComeFromTheirServices) {
  auto o = document_options();
  o.components.collaboration_capabilities = [] {
    Json entries = Json::object();
    for (std::string_view name : actions::COLLAB_ACTIONS) {
      entries[std::string(name)] = {{"supported", true}, {"enabled", true}, {"local_user_only", false}};
    }
    return entries;
  };
  auto broker = start(std::move(o));
  const Json doc = broker->capabilities(Actor::admin());
  EXPECT_EQ(doc["actions"]["peer.pair"], Json({{"supported", true}, {"enabled", true}, {"local_user_only", false}}));
}

struct DriverCase {
  const char* name;
  Json status;  // null: no virtual display controller
  bool install_enabled;
  bool enable_supported;
  bool enable_enabled;
  bool set_mode_enabled;
  bool available;
  bool usable;
};

TEST_F(DocumentsTest, VirtualDisplayEntriesFollowTheDriverStatus) {
  auto driver = [](bool installed, Json compatible, bool verified) {
    Json status = {{"supported", true}, {"installed", installed}, {"state", "ready"}, {"outputs", Json::array()},
                   {"package", {{"available", true}, {"integrity_verified", verified}}}, {"job", nullptr}};
    if (!compatible.is_null()) status["compatible"] = compatible;
    return status;
  };
  const std::vector<DriverCase> cases = {
      {"no controller", nullptr, false, false, false, false, false, false},
      {"installed, incompatible", driver(true, false, true), false, false, false, false, true, false},
      {"installed, compatible", driver(true, true, false), false, true, true, true, true, true},
      {"not installed, verified package", driver(false, nullptr, true), true, true, false, false, false, false},
      {"not installed, unverified package", driver(false, nullptr, false), false, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = document_options();
    if (!c.status.is_null()) o.virtual_display = std::make_shared<FixedDriver>(c.status);
    auto broker = start(std::move(o));
    const Json doc = broker->capabilities(Actor::admin());
    const Json& a = doc["actions"];
    EXPECT_EQ(a["driver.status"]["supported"], true);
    EXPECT_EQ(a["driver.status"]["enabled"], true);
    EXPECT_EQ(a["driver.install"]["enabled"], c.install_enabled);
    EXPECT_EQ(a["driver.install"]["requires_windows_admin"], true);
    EXPECT_EQ(a["monitor.enable"]["supported"], c.enable_supported);
    EXPECT_EQ(a["monitor.enable"]["enabled"], c.enable_enabled);
    EXPECT_EQ(a["monitor.enable"]["requires_windows_admin"], false);
    EXPECT_EQ(a["driver.uninstall"]["supported"], c.enable_supported);
    EXPECT_EQ(a["monitor.set_mode"]["enabled"], c.set_mode_enabled);
    EXPECT_EQ(a["monitor.rename"]["enabled"], true);
    EXPECT_EQ(doc["virtual_driver_available"], c.available);
    EXPECT_EQ(doc["virtual_driver"], c.usable);
    broker->close();
  }
}

TEST_F(DocumentsTest, SwitchesShowInTheCapabilities) {
  auto broker = start(document_options());
  Json doc = broker->capabilities(Actor::admin());
  EXPECT_EQ(doc["system_actions_enabled"], false);
  EXPECT_EQ(doc["permission_boundaries"]["system_actions_enabled"], false);
  EXPECT_EQ(doc["force_power_allowed"], false);
  EXPECT_EQ(doc["actions"]["power.shutdown"]["force_allowed"], false);
  EXPECT_EQ(doc["actions"]["wol.send"]["enabled"], false);

  broker->update_settings(Actor::admin(), {{"enable_system_actions", true}, {"allow_force_power", true}});
  doc = broker->capabilities(Actor::admin());
  EXPECT_EQ(doc["system_actions_enabled"], true);
  EXPECT_EQ(doc["permission_boundaries"]["system_actions_enabled"], true);
  EXPECT_EQ(doc["force_power_allowed"], true);
  EXPECT_EQ(doc["actions"]["power.restart"]["force_allowed"], true);
  EXPECT_EQ(doc["actions"]["wol.send"]["enabled"], true);
}

TEST_F(DocumentsTest, FreshStateDocumentHasItsShapeAndDefaults) {
  auto broker = start(document_options());
  const Json state = broker->state(Actor::admin());
  EXPECT_TRUE(looks_like_state(state));
  EXPECT_THAT(keys_of(state),
              ::testing::ElementsAre("version", "device", "capabilities", "launcher", "schedules", "driver",
                                     "diagnostics", "settings", "pending_power", "chat", "viewer", "agents",
                                     "grants", "requests", "events"));
  EXPECT_EQ(state["version"], std::string(actions::VERSION));
  EXPECT_EQ(state["device"]["nickname"], "내 노트북");
  EXPECT_EQ(state["viewer"].dump(), R"({"count":4,"demo":true,"enabled":[true,true,true,true],"focused":null})");
  EXPECT_TRUE(state["launcher"].is_null());
  EXPECT_EQ(state["driver"], unsupported_driver_status());
  EXPECT_EQ(state["schedules"], Json::array());
  EXPECT_EQ(state["chat"]["current_actor_id"], "user");
  EXPECT_EQ(state["settings"].dump(),
            R"({"enable_system_actions":false,"chat_notifications":true,"allow_force_power":false,"chat_show_private_ai":true})");

  broker->update_device(Actor::admin(), {{"nickname", std::string(60, 'd')}});
  broker->set_launcher_status({{"registered", true}});
  const Json later = broker->state(Actor::admin());
  EXPECT_EQ(later["device"]["nickname"], std::string(60, 'd'));
  EXPECT_EQ(later["launcher"], Json({{"registered", true}}));
  EXPECT_TRUE(looks_like_state(later));
}

TEST_F(DocumentsTest, AnAgentSeesOnlyItselfItsRequestsAndItsEvents) {
  auto broker = start(document_options());
  const Actor first = enrol(*broker, "First");
  const Actor second = enrol(*broker, "Second");
  const Actor gone = enrol(*broker, "Gone");
  broker->revoke_agent(Actor::admin(), gone.id());
  broker->execute(first, {{"action", "viewer.unfocus"}, {"args", Json::object()}, {"request_id", "f-1"}});
  broker->execute(second, {{"action", "viewer.unfocus"}, {"args", Json::object()}, {"request_id", "s-1"}});
  broker->execute(Actor::admin(), {{"action", "viewer.unfocus"}, {"args", Json::object()}, {"request_id", "a-1"}});

  const Json mine = broker->state(first);
  EXPECT_TRUE(looks_like_state(mine));
  ASSERT_EQ(mine["agents"].size(), 1u);
  EXPECT_EQ(mine["agents"][0], Json({{"id", first.id()}, {"name", "First"}, {"provider", "codex"}, {"status", "active"}}));
  ASSERT_EQ(mine["requests"].size(), 1u);
  EXPECT_EQ(mine["requests"][0]["request_id"], "f-1");
  EXPECT_EQ(mine["requests"][0]["agent_id"], first.id());
  ASSERT_FALSE(mine["events"].empty());
  for (const auto& event : mine["events"]) EXPECT_EQ(event["agent_id"], first.id());
  EXPECT_EQ(mine["chat"]["current_actor_id"], first.id());
  EXPECT_EQ(chat_->identities.back(), first.id());

  const Json all = broker->state(Actor::admin());
  EXPECT_EQ(all["agents"].size(), 3u);
  for (const auto& agent : all["agents"]) {
    EXPECT_EQ(agent["status"], agent["id"] == gone.id() ? "revoked" : "active");
  }
  EXPECT_EQ(all["requests"].size(), 3u);
  EXPECT_EQ(all["requests"][0]["request_id"], "a-1");
  EXPECT_TRUE(all["requests"][0]["agent_id"].is_null());
  // Newest first, every kind of event.
  EXPECT_GT(all["events"][0]["id"].get<std::int64_t>(), all["events"][1]["id"].get<std::int64_t>());
  EXPECT_GT(all["events"].size(), mine["events"].size());

  broker->revoke_agent(Actor::admin(), first.id());
  expect_broker_error([&] { broker->state(first); }, "unauthorized", "Invalid or revoked credentials.", 401);
}

TEST_F(DocumentsTest, StoredCaptureRequestsNeverShowTheImage) {
  auto o = document_options();
  o.adapter = std::make_shared<CapturingAdapter>();
  auto broker = start(std::move(o));
  Json response = broker->execute(
      Actor::admin(), {{"action", "screen.capture"}, {"args", {{"monitor_id", "1"}}}, {"request_id", "c-1"}});
  ASSERT_EQ(response["status"], "completed") << response.dump();

  const Json state = broker->state(Actor::admin());
  EXPECT_EQ(state["device"]["hostname"], "desk");
  const Json& entry = state["requests"][0];
  EXPECT_EQ(entry["action"], "screen.capture");
  EXPECT_EQ(entry["args"], Json({{"monitor_id", "1"}}));
  EXPECT_EQ(entry["status"], "completed");
  EXPECT_FALSE(entry["result"].contains("image_base64"));
  EXPECT_FALSE(entry["result"].contains("_image_ref"));
  EXPECT_EQ(entry["result"]["width"], 4);
  EXPECT_EQ(entry["capture_available"], true);
  EXPECT_FALSE(entry.contains("snapshot_available"));
}

TEST_F(DocumentsTest, StateOnlyKeepsTheNewestHundredRows) {
  auto broker = start(document_options());
  for (int i = 0; i < 105; ++i) {
    clock_->advance(1);
    broker->execute(Actor::admin(),
                    {{"action", "viewer.unfocus"}, {"args", Json::object()}, {"request_id", "r-" + std::to_string(i)}});
  }
  const Json state = broker->state(Actor::admin());
  ASSERT_EQ(state["requests"].size(), 100u);
  EXPECT_EQ(state["requests"][0]["request_id"], "r-104");
  EXPECT_EQ(state["requests"][99]["request_id"], "r-5");
  EXPECT_EQ(state["events"].size(), 100u);
}

}  // namespace
}  // namespace talvex
