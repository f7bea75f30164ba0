/*
 * Tests the broker's operator routes, driver-job diagnostics, diagnostics snapshot, background
 * start and schedule callbacks on a broker started by the BrokerTest fixture. Fakes override
 * single component methods and record what reaches them: FakeMail and FakeSignin collect arguments
 * and throw CodedError on chosen input, and ScriptedDriver returns whatever status the test last
 * put in next. CallRecordingCollaboration probes from another thread whether the broker lock is
 * held during its calls. Each test injects fakes through the options' component factories or
 * virtual_display before start_with, then checks results through broker calls and the events and
 * settings tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "service/broker/core.h"
#include "service/broker/test_support.h"
#include "service/broker/placeholders.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

// The refusal every operator-only route gives an agent, asserted with status 403.
constexpr const char* kForbidden = "Only the operator can manage connections and legacy records.";

// Starts with no job, so the broker records nothing until a test sets next.
class ScriptedDriver : public VirtualDisplayComponent {
 public:
  Json next = unsupported_driver_status();
  Json status() override { return next; }
};

// A ready, installed driver whose only varying part is the job. The broker's marker uses just the
// job's id and status.
Json driver_with_job(const std::string& id, const std::string& status) {
  Json record = {{"supported", true}, {"installed", true}, {"compatible", true}, {"state", "ready"},
                 {"outputs", Json::array()}, {"package", {{"available", true}, {"integrity_verified", true}}}};
  record["job"] = {{"id", id}, {"action", "driver.install"}, {"status", status}};
  return record;
}

// Counts starts so start_scheduler can be shown to start it once; close always reports success.
class FakeMonitors : public MonitorServiceComponent {
 public:
  void start() override { ++starts; }
  bool close(double) override { return true; }
  int starts = 0;
};

class FakeMail : public ArchiveMailComponent {
 public:
  void start() override { ++starts; }
  bool close(double) override { return true; }
  Json public_settings() override { return {{"enabled", false}}; }
  // Host bad is refused with 422, which the broker must turn into 400; any other change is
  // recorded and reported as enabled.
  Json settings_update(const Json& changes) override {
    if (changes.contains("host") && changes["host"] == "bad") {
      throw CodedError("MAIL_INVALID_ARGUMENT", "Unsupported mail settings fields.", 422);
    }
    updates.push_back(changes);
    return {{"enabled", true}};
  }
  Json preview(const Json& batch_id) override { return {{"batch_id", batch_id}}; }
  Json status() override { return {{"state", "idle"}}; }
  std::vector<Json> updates;
  int starts = 0;
};

class FakeSignin : public SigninSettingsComponent {
 public:
  Json status() override { return {{"supported", true}, {"mode", "custom"}}; }
  Json apply(const Json& data) override { return answer("apply", data); }
  Json restore(const Json& data) override { return answer("restore", data); }
  // Each apply or restore is logged in calls. A stale key throws a 409 CodedError; otherwise
  // changed is echoed back, defaulting to false, which decides whether the broker audits.
  Json answer(const std::string& what, const Json& data) {
    calls.push_back(what);
    if (data.contains("stale")) {
      throw CodedError("SIGNIN_STALE", "설정이나 전원 계획이 바뀌었습니다. 현재 상태를 다시 확인하세요.", 409,
                       {{"rollback", nullptr}});
    }
    return {{"supported", true}, {"changed", data.value("changed", false)}};
  }
  std::vector<std::string> calls;
};

class CallRecordingCollaboration : public CollaborationComponent {
 public:
  explicit CallRecordingCollaboration(Broker* broker) : broker_(broker) {}
  void close() override {}
  void start() override { ++starts; }
  // Tells whether the broker lock is held while the collaboration call runs.
  Json execute(const Actor& actor, const Json& action, const Json&, const Json& request_id,
               const Json&) override {
    // Another thread can take the broker lock only when this call does not hold it.
    auto other = std::async(std::launch::async, [this] {
      // A try_lock from a separate thread succeeds only when no thread holds the lock; it is
      // released at once so the broker is not blocked.
      bool free = broker_->lock().try_lock();
      if (free) broker_->lock().unlock();
      return free;
    });
    broker_lock_free = other.get();
    callers.push_back(actor.id());
    return {{"status", "completed"}, {"request_id", request_id}, {"result", {{"action", action}}}};
  }
  // Adds a prompt field that inspection must drop, and records the identity it was asked for.
  Json runner_job(const std::string& identity, const std::string& job_id) override {
    identities.push_back(identity);
    return {{"id", job_id}, {"owner", identity}, {"status", "succeeded"}, {"exit_code", 0},
            {"prompt", "not one of the inspected fields"}};
  }
  Broker* broker_;
  bool broker_lock_free = false;
  int starts = 0;
  std::vector<std::string> callers;
  std::vector<std::string> identities;
};

class SettingsTest : public BrokerTest {
 protected:
  std::shared_ptr<Broker> start_with(BrokerOptions o) { return start(std::move(o)); }

  // Messages of one event kind in the order they were written.
  std::vector<std::string> events_of(Broker& broker, const std::string& kind) {
    std::vector<std::string> messages;
    for (const auto& row : broker.db().query("SELECT message FROM events WHERE kind = ? ORDER BY id", {kind})) {
      messages.push_back(row.text("message"));
    }
    return messages;
  }

  // Empty when the row is absent; otherwise the stored JSON text, e.g. true for a switch.
  std::optional<std::string> setting(Broker& broker, const std::string& key) {
    auto row = broker.db().query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (!row) return std::nullopt;
    return row->text("value");
  }

  // Creates an agent as the operator and returns the actor that agent would call as.
  Actor enrol(Broker& broker, const std::string& name = "Helper") {
    Json created = broker.create_agent(Actor::admin(), {{"name", name}, {"provider", "codex"}});
    return Actor(created["id"].get<std::string>(), "agent");
  }
};

TEST_F(SettingsTest, UpdateSettingsRefusesAnythingButKnownBooleans) {
  auto broker = start();
  const std::string message =
      "Settings accept boolean enable_system_actions, chat_notifications, allow_force_power and "
      "chat_show_private_ai only.";
  // Each body fails for a different reason: empty object, non-boolean value, unknown key, one good
  // key beside a bad one, an array, and null.
  for (const Json& body : {Json::object(), Json{{"chat_notifications", 1}}, Json{{"verbose", true}},
                           Json{{"enable_system_actions", true}, {"allow_force_power", "yes"}},
                           Json::array(), Json(nullptr)}) {
    SCOPED_TRACE(body.dump());
    expect_broker_error([&] { broker->update_settings(Actor::admin(), body); }, "invalid_argument", message, 400);
  }
  // After all six refusals, nothing was stored or audited and the switch is still off.
  EXPECT_FALSE(setting(*broker, "system_actions"));
  EXPECT_TRUE(events_of(*broker, "settings_changed").empty());
  EXPECT_FALSE(broker->enable_system_actions());
}

TEST_F(SettingsTest, UpdateSettingsStoresAppliesAndAuditsEveryGivenSwitch) {
  auto broker = start();
  Json reply = broker->update_settings(Actor::admin(), {{"enable_system_actions", true}});
  // The reply reports all four switches, including those the body did not name.
  EXPECT_EQ(reply.dump(),
            R"({"enable_system_actions":true,"chat_notifications":true,"allow_force_power":false,"chat_show_private_ai":true})");
  EXPECT_EQ(setting(*broker, "system_actions"), "true");
  // Only after the commit is the adapter told of the switch.
  EXPECT_TRUE(adapter_->enable_system_actions());
  EXPECT_THAT(events_of(*broker, "settings_changed"), ::testing::ElementsAre("Global system actions enabled"));

  // An unchanged value is audited again; the events follow the fixed order, not the body's.
  broker->update_settings(Actor::admin(), {{"chat_show_private_ai", false},
                                           {"enable_system_actions", true},
                                           {"allow_force_power", true},
                                           {"chat_notifications", false}});
  EXPECT_THAT(events_of(*broker, "settings_changed"),
              ::testing::ElementsAre("Global system actions enabled", "Global system actions enabled",
                                     "Chat notifications disabled", "Explicit forced power enabled",
                                     "Operator private AI view disabled"));

  broker->close();
  // A fresh start on the same fixture reloads the four switches from the settings table.
  auto reopened = start();
  EXPECT_TRUE(reopened->enable_system_actions());
  EXPECT_FALSE(reopened->chat_notifications_enabled());
  EXPECT_TRUE(reopened->allow_force_power());
  EXPECT_FALSE(reopened->chat_show_private_ai());
}

TEST_F(SettingsTest, UpdateSettingsChangesNothingWhenTheCommitFails) {
  auto broker = start();
  // The chat_notifications row is written after system_actions in the fixed order, so the abort
  // hits after one row and one event were already written.
  broker->db().exec(
      "CREATE TRIGGER refuse_notifications BEFORE INSERT ON settings WHEN NEW.key = 'chat_notifications' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_ANY_THROW(broker->update_settings(Actor::admin(),
                                           {{"enable_system_actions", true}, {"chat_notifications", false}}));
  // Neither the in-memory switches, the adapter, the stored row nor the events keep anything from
  // the failed call.
  EXPECT_FALSE(broker->enable_system_actions());
  EXPECT_TRUE(broker->chat_notifications_enabled());
  EXPECT_FALSE(adapter_->enable_system_actions());
  EXPECT_FALSE(setting(*broker, "system_actions"));
  EXPECT_TRUE(events_of(*broker, "settings_changed").empty());
}

TEST_F(SettingsTest, OperatorRoutesRefuseAnAgent) {
  auto o = options();
  o.components.archive_mail = [](auto, const fs::path&, auto) { return std::make_shared<FakeMail>(); };
  auto signin = std::make_shared<FakeSignin>();
  o.components.signin_settings = [signin](const fs::path&) { return signin; };
  bool opened = false;
  // Records whether an opener was ever built, which would mean the actor check was passed.
  o.components.windows_settings = [&opened] {
    opened = true;
    return std::make_shared<WindowsSettingsComponent>();
  };
  // With the switch on, the sign-in refusals can only come from the actor check.
  o.enable_system_actions = true;
  auto broker = start_with(std::move(o));
  const Actor agent = enrol(*broker);

  const std::vector<std::pair<const char*, std::function<void()>>> routes = {
      {"settings", [&] { broker->update_settings(agent, {{"chat_notifications", false}}); }},
      {"device", [&] { broker->update_device(agent, {{"nickname", "x"}}); }},
      {"mail read", [&] { broker->mail_settings(agent, nullptr); }},
      {"mail update", [&] { broker->mail_settings(agent, {{"enabled", true}}); }},
      {"mail preview", [&] { broker->mail_preview(agent, Json::object()); }},
      {"sign-in status", [&] { broker->signin_settings_status(agent); }},
      {"sign-in apply", [&] { broker->change_signin_settings(agent, {{"changed", true}}, false); }},
      {"sign-in restore", [&] { broker->change_signin_settings(agent, {{"changed", true}}, true); }},
      {"windows settings", [&] { broker->open_windows_settings(agent, {{"page", "power"}}); }},
  };
  for (const auto& [name, call] : routes) {
    SCOPED_TRACE(name);
    expect_broker_error(call, "forbidden", kForbidden, 403);
  }
  // No route reached the sign-in controller or built an opener, and the settings route changed
  // nothing.
  EXPECT_TRUE(signin->calls.empty());
  EXPECT_FALSE(opened);
  EXPECT_TRUE(broker->chat_notifications_enabled());
}

TEST_F(SettingsTest, DeviceNicknameRules) {
  auto broker = start();
  expect_broker_error([&] { broker->update_device(Actor::admin(), {{"nickname", "a"}, {"model", "b"}}); },
                      "invalid_argument", "Only the device nickname can be changed.", 400);
  expect_broker_error([&] { broker->update_device(Actor::admin(), Json::object()); }, "invalid_argument",
                      "Only the device nickname can be changed.", 400);
  // One character over the 60 limit.
  const std::string too_long(61, 'n');
  expect_broker_error([&] { broker->update_device(Actor::admin(), {{"nickname", too_long}}); },
                      "invalid_argument", "Invalid nickname.", 400);
  EXPECT_FALSE(setting(*broker, "nickname"));

  const std::string longest = std::string(58, 'n') + "북북";  // 60 characters, more bytes
  // The limit counts characters, so this longer byte string is accepted.
  EXPECT_EQ(broker->update_device(Actor::admin(), {{"nickname", longest}}), Json({{"nickname", longest}}));
  EXPECT_EQ(setting(*broker, "nickname"), canonical_json(Json(longest)));
  // A nickname change writes no audit event.
  EXPECT_EQ(broker->db().query_one("SELECT COUNT(*) AS n FROM events")->integer("n"), 0);
}

TEST_F(SettingsTest, MailRoutesWithoutAMailerAnswerStorageInvalid) {
  auto o = options();
  // A failing mail factory leaves the broker without a mailer instead of stopping it from
  // starting.
  o.components.archive_mail = [](auto, const fs::path&, auto) -> std::shared_ptr<ArchiveMailComponent> {
    throw CodedError("MAIL_SETTINGS_INVALID", "unreadable");
  };
  auto broker = start_with(std::move(o));
  ASSERT_EQ(broker->archive_mail(), nullptr);
  const std::string settings_message =
      "메일 설정 파일을 읽을 수 없습니다. 기존 파일을 보존하고 로컬 저장소를 확인하세요.";
  // A read and an update both give the settings message with 503, while preview gives its own.
  expect_broker_error([&] { broker->mail_settings(Actor::admin(), nullptr); }, "MAIL_STORAGE_INVALID",
                      settings_message, 503);
  expect_broker_error([&] { broker->mail_settings(Actor::admin(), {{"enabled", true}}); },
                      "MAIL_STORAGE_INVALID", settings_message, 503);
  expect_broker_error([&] { broker->mail_preview(Actor::admin(), Json::object()); }, "MAIL_STORAGE_INVALID",
                      "메일 저장소를 확인하세요.", 503);
  // The body is checked before the mailer's absence.
  expect_broker_error([&] { broker->mail_preview(Actor::admin(), {{"batch", 1}}); }, "invalid_argument",
                      "Preview accepts an optional batch_id only.", 400);
}

TEST_F(SettingsTest, MailRoutesUseTheMailer) {
  auto mail = std::make_shared<FakeMail>();
  auto o = options();
  o.components.archive_mail = [mail](auto, const fs::path&, auto) { return mail; };
  auto broker = start_with(std::move(o));

  // A read answers with settings and status, and writes no event.
  EXPECT_EQ(broker->mail_settings(Actor::admin(), nullptr).dump(),
            R"({"settings":{"enabled":false},"status":{"state":"idle"}})");
  EXPECT_TRUE(events_of(*broker, "mail_settings_changed").empty());

  EXPECT_EQ(broker->mail_settings(Actor::admin(), {{"host", "smtp.example"}})["settings"],
            Json({{"enabled", true}}));
  // The update reached the mailer once and was audited without its values.
  ASSERT_EQ(mail->updates.size(), 1u);
  EXPECT_THAT(events_of(*broker, "mail_settings_changed"),
              ::testing::ElementsAre("Local user updated archive-mail settings; no credential values logged."));

  // A mailer refusal keeps its code and message and becomes a 400; nothing is audited.
  expect_broker_error([&] { broker->mail_settings(Actor::admin(), {{"host", "bad"}}); },
                      "MAIL_INVALID_ARGUMENT", "Unsupported mail settings fields.", 400);
  // The refused update added no second event.
  EXPECT_EQ(events_of(*broker, "mail_settings_changed").size(), 1u);

  // An empty body passes batch_id on as null.
  EXPECT_EQ(broker->mail_preview(Actor::admin(), Json::object()), Json({{"batch_id", nullptr}}));
  EXPECT_EQ(broker->mail_preview(Actor::admin(), {{"batch_id", "b1"}}), Json({{"batch_id", "b1"}}));
  // An array, and batch_id beside another key, are both refused.
  for (const Json& body : {Json::array(), Json{{"batch_id", "b1"}, {"extra", 1}}}) {
    expect_broker_error([&] { broker->mail_preview(Actor::admin(), body); }, "invalid_argument",
                        "Preview accepts an optional batch_id only.", 400);
  }
}

TEST_F(SettingsTest, SigninChangesNeedTheSwitchAndAuditOnlyRealChanges) {
  auto signin = std::make_shared<FakeSignin>();
  auto o = options();
  o.components.signin_settings = [signin](const fs::path&) { return signin; };
  auto broker = start_with(std::move(o));

  EXPECT_EQ(broker->signin_settings_status(Actor::admin()), Json({{"supported", true}, {"mode", "custom"}}));
  // The switch is off, so the call is refused before the controller sees it.
  expect_broker_error([&] { broker->change_signin_settings(Actor::admin(), {{"changed", true}}, false); },
                      "SYSTEM_ACTIONS_DISABLED", "전체 전원 제어를 켠 뒤 직접 적용하세요.", 403);
  EXPECT_TRUE(signin->calls.empty());

  broker->update_settings(Actor::admin(), {{"enable_system_actions", true}});
  // Reported changed false: no event. The next two report true and are audited as apply and
  // restore.
  broker->change_signin_settings(Actor::admin(), {{"changed", false}}, false);
  broker->change_signin_settings(Actor::admin(), {{"changed", true}}, false);
  broker->change_signin_settings(Actor::admin(), {{"changed", true}}, true);
  EXPECT_THAT(signin->calls, ::testing::ElementsAre("apply", "apply", "restore"));
  // The first event comes from turning the switch on in the same events table.
  EXPECT_THAT(events_of(*broker, "settings_changed"),
              ::testing::ElementsAre("Global system actions enabled", "Operator selected never require sign-in",
                                     "Operator restored sign-in settings"));

  // The controller's refusal keeps its own status.
  expect_broker_error([&] { broker->change_signin_settings(Actor::admin(), {{"stale", true}}, false); },
                      "SIGNIN_STALE", "설정이나 전원 계획이 바뀌었습니다. 현재 상태를 다시 확인하세요.", 409);
}

TEST_F(SettingsTest, SigninWithoutAWindowsControllerIsUnsupported) {
  auto o = options();
  o.enable_system_actions = true;
  auto broker = start_with(std::move(o));
  // No sign-in factory is given, so status answers unsupported with a null revision, and a change
  // is refused with 501 even with the switch on.
  Json status = broker->signin_settings_status(Actor::admin());
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["code"], "SIGNIN_UNSUPPORTED");
  EXPECT_TRUE(status["revision"].is_null());
  expect_broker_error(
      [&] { broker->change_signin_settings(Actor::admin(), Json::object(), false); }, "SIGNIN_UNSUPPORTED",
      "이 PC에서는 로그인 요구 설정을 안전하게 직접 변경할 수 없습니다. Windows 설정에서 확인하세요.", 501);
}

TEST_F(SettingsTest, WindowsSettingsPagesOpenOutsideTheBrokerLock) {
  auto broker = start();
  // Without a Windows shell: the body is still checked first.
  expect_broker_error([&] { broker->open_windows_settings(Actor::admin(), {{"page", "display"}}); },
                      "invalid_argument", "page must be power or signin, with no additional arguments.", 400);
  expect_broker_error([&] { broker->open_windows_settings(Actor::admin(), {{"page", "power"}, {"x", 1}}); },
                      "invalid_argument", "page must be power or signin, with no additional arguments.", 400);
  // A valid page then gets 501 because no Windows shell is present.
  expect_broker_error([&] { broker->open_windows_settings(Actor::admin(), {{"page", "signin"}}); },
                      "WINDOWS_SETTINGS_UNSUPPORTED", "Windows 설정 바로가기는 Windows에서만 사용할 수 있습니다.",
                      501);

  class Opener : public WindowsSettingsComponent {
   public:
    explicit Opener(Broker* b) : broker(b) {}
    Json open_page(const Json& data) override {
      // Checks the broker lock from another thread while the page is being opened.
      auto other = std::async(std::launch::async, [this] {
        bool free = broker->lock().try_lock();
        if (free) broker->lock().unlock();
        return free;
      });
      lock_free = other.get();
      return {{"page", data["page"]}, {"dispatched", true}, {"state_verified", false}, {"settings_changed", false}};
    }
    Broker* broker;
    bool lock_free = false;
  };
  BrokerOptions o = options();
  std::shared_ptr<Opener> opener;
  Broker* raw = nullptr;
  // Captures raw by reference; it is set after start, and the factory runs only inside
  // open_windows_settings, when raw already points to the second broker.
  o.components.windows_settings = [&] {
    opener = std::make_shared<Opener>(raw);
    return opener;
  };
  broker->close();
  auto second = start_with(std::move(o));
  raw = second.get();
  EXPECT_EQ(second->open_windows_settings(Actor::admin(), {{"page", "signin"}})["dispatched"], true);
  ASSERT_TRUE(opener);
  // The lock was free while open_page ran.
  EXPECT_TRUE(opener->lock_free);
}

TEST_F(SettingsTest, DriverJobChangesAreReportedOncePerMarker) {
  auto driver = std::make_shared<ScriptedDriver>();
  auto o = options();
  o.virtual_display = driver;
  auto broker = start_with(std::move(o));
  const std::string job = std::string(32, 'a');

  auto reported = [&] {
    std::vector<std::string> seen;
    Json events = broker->diagnostics()->list();
    // Reversed so the list reads oldest first; every event must come from the driver_control
    // stage.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      EXPECT_EQ((*it)["component"], "driver");
      EXPECT_EQ((*it)["stage"], "driver_control");
      seen.push_back((*it)["status"].get<std::string>() + "/" + (*it)["reason"].get<std::string>());
    }
    return seen;
  };

  driver->next = driver_with_job(job, "pending_uac");
  broker->diagnostics_state(Actor::admin());
  driver->next = driver_with_job(job, "running");
  // The running marker is seen by both this call and the next, yet appears once.
  broker->capabilities(Actor::admin());
  broker->diagnostics_state(Actor::admin());
  EXPECT_THAT(reported(), ::testing::ElementsAre("pending/uac_required", "running/started"));

  // An unlisted status is recorded as info/operation_failed, and the next distinct status is
  // recorded again.
  driver->next = driver_with_job(job, "mystery");
  broker->diagnostics_state(Actor::admin());
  driver->next = driver_with_job(job, "cancelled");
  broker->diagnostics_state(Actor::admin());
  EXPECT_THAT(reported(), ::testing::ElementsAre("pending/uac_required", "running/started", "info/operation_failed",
                                                 "cancelled/uac_cancelled"));
}

TEST_F(SettingsTest, AFinishedJobSeenBeforeARestartIsNotReportedAgain) {
  const std::string job = std::string(32, 'b');
  fs::create_directories(dir_);
  // A job file with the same id and status as the driver reports, written before start, so the
  // broker treats that marker as already seen.
  write_bytes(dir_ / "driver-job.json",
              Json({{"id", job}, {"action", "driver.install"}, {"status", "succeeded"}}).dump());
  auto driver = std::make_shared<ScriptedDriver>();
  driver->next = driver_with_job(job, "succeeded");
  auto o = options();
  o.virtual_display = driver;
  auto broker = start_with(std::move(o));
  broker->diagnostics_state(Actor::admin());
  // The remembered succeeded job records nothing.
  EXPECT_TRUE(broker->diagnostics()->list().empty());

  // A different job id is new and is recorded once.
  driver->next = driver_with_job(std::string(32, 'c'), "succeeded");
  broker->diagnostics_state(Actor::admin());
  EXPECT_EQ(broker->diagnostics()->list().size(), 1u);
}

TEST_F(SettingsTest, DiagnosticsStateIsForAnyActiveCaller) {
  auto broker = start();
  const Actor agent = enrol(*broker);
  // An agent may read diagnostics, and the snapshot includes events.
  Json snapshot = broker->diagnostics_state(agent);
  EXPECT_TRUE(snapshot.is_object());
  EXPECT_TRUE(snapshot.contains("events"));
  broker->revoke_agent(Actor::admin(), agent.id());
  // Once revoked, the same agent is refused as unauthorized.
  expect_broker_error([&] { broker->diagnostics_state(agent); }, "unauthorized",
                      "Invalid or revoked credentials.", 401);
}

TEST_F(SettingsTest, ScheduledDispatchRefusesAfterItsDeadlineOrOnceStopping) {
  auto broker = start();
  const double now = clock_->now();
  // Half a second late gives SCHEDULE_MISSED as a reply, not an exception, and no request row is
  // written.
  EXPECT_EQ(broker->dispatch_schedule("admin", "screen.on", Json::object(), "s-1", now - 0.5).dump(),
            R"({"status":"failed","error":{"code":"SCHEDULE_MISSED","message":"The schedule expired while waiting for another operation."}})");
  EXPECT_EQ(broker->db().query_one("SELECT COUNT(*) AS n FROM requests")->integer("n"), 0);

  // Within its deadline it runs through the pipeline as the owner.
  Json response = broker->dispatch_schedule("admin", "screen.on", Json::object(), "s-2", now);
  EXPECT_EQ(response["request_id"], "s-2");
  // The request is recorded with the owner as caller.
  EXPECT_EQ(broker->db().query_one("SELECT caller FROM requests WHERE request_id = 's-2'")->text("caller"), "admin");

  broker->close();
  // After close, dispatch returns SCHEDULE_CLOSED, while inspection throws it as a 503.
  EXPECT_EQ(broker->dispatch_schedule("admin", "screen.on", Json::object(), "s-3", now + 60).dump(),
            R"({"status":"failed","error":{"code":"SCHEDULE_CLOSED","message":"The controller is stopping."}})");
  expect_broker_error([&] { broker->inspect_scheduled_job("admin", "job"); }, "SCHEDULE_CLOSED",
                      "The controller is stopping.", 503);
}

TEST_F(SettingsTest, ScheduledDispatchRechecksTheOwner) {
  auto broker = start();
  const Actor agent = enrol(*broker);
  broker->revoke_agent(Actor::admin(), agent.id());
  // Both the plain path and the runner.start path refuse a revoked owner with 401.
  for (const char* action : {"screen.off", "runner.start"}) {
    SCOPED_TRACE(action);
    expect_broker_error(
        [&] { broker->dispatch_schedule(agent.id(), action, Json::object(), "r-1", clock_->now() + 5); },
        "unauthorized", "Invalid or revoked credentials.", 401);
  }
  expect_broker_error([&] { broker->inspect_scheduled_job(agent.id(), "job"); }, "unauthorized",
                      "Invalid or revoked credentials.", 401);
}

TEST_F(SettingsTest, ScheduledRunnerStartReachesTheCollaborationServicesWithoutTheBrokerLock) {
  std::shared_ptr<CallRecordingCollaboration> services;
  auto o = options();
  o.components.collaboration = [&services](Broker& broker, const fs::path&) {
    services = std::make_shared<CallRecordingCollaboration>(&broker);
    return services;
  };
  auto broker = start_with(std::move(o));
  const Actor agent = enrol(*broker);
  // runner.start goes through the collaboration services, which check whether the broker lock is
  // held during execute.
  Json response = broker->dispatch_schedule(agent.id(), "runner.start", {{"profile_id", "p"}, {"text", "t"}},
                                            "r-2", clock_->now() + 5);
  EXPECT_EQ(response["status"], "completed");
  ASSERT_TRUE(services);
  // The lock was free during the call, and the agent was the caller.
  EXPECT_TRUE(services->broker_lock_free);
  EXPECT_THAT(services->callers, ::testing::ElementsAre(agent.id()));
}

TEST_F(SettingsTest, JobInspectionReadsTheOwnersJobAsItsChatIdentity) {
  std::shared_ptr<CallRecordingCollaboration> services;
  auto o = options();
  o.components.collaboration = [&services](Broker& broker, const fs::path&) {
    services = std::make_shared<CallRecordingCollaboration>(&broker);
    return services;
  };
  auto broker = start_with(std::move(o));
  const Actor agent = enrol(*broker);

  Json fields = broker->inspect_scheduled_job("admin", "j1");
  // The operator maps to identity user. Absent listed fields come back null, and prompt is gone.
  EXPECT_EQ(fields.dump(),
            R"({"id":"j1","owner":"user","profile_id":null,"status":"succeeded","reason":null,"exit_code":0,)"
            R"("process_exit_observed":null,"result_complete":null,"partial_result_received":null,"profile_blocked":null})");
  broker->inspect_scheduled_job(agent.id(), "j2");
  EXPECT_THAT(services->identities, ::testing::ElementsAre("user", agent.id()));
  // Inspection built the services but never started them.
  EXPECT_EQ(services->starts, 0);
}

TEST_F(SettingsTest, StartSchedulerStartsTheWorkersOnce) {
  auto mail = std::make_shared<FakeMail>();
  auto monitors = std::make_shared<FakeMonitors>();
  std::shared_ptr<CallRecordingCollaboration> services;
  auto o = options();
  o.components.archive_mail = [mail](auto, const fs::path&, auto) { return mail; };
  o.components.monitor_service = [monitors](Broker&) { return monitors; };
  o.components.collaboration = [&services](Broker& broker, const fs::path&) {
    services = std::make_shared<CallRecordingCollaboration>(&broker);
    return services;
  };
  // o is copied rather than moved so it can be used again for the restart below.
  auto broker = start_with(o);
  broker->start_scheduler();
  // The second call is a no-op, so each worker starts exactly once.
  broker->start_scheduler();
  EXPECT_FALSE(broker->scheduler()) << "no schedule manager was given";
  EXPECT_EQ(monitors->starts, 1);
  EXPECT_EQ(mail->starts, 1);
  EXPECT_FALSE(services) << "no stored collaboration file, so nothing is built";
  broker->close();

  fs::create_directories(dir_ / "peer-sync");
  // An empty marker file is enough, since only its existence is checked.
  write_bytes(dir_ / "peer-sync" / "peer-sync.sqlite3", "");
  auto restarted = start_with(o);
  restarted->start_scheduler();
  ASSERT_TRUE(services);
  // With the marker present, the services are built and started once during start_scheduler.
  EXPECT_EQ(services->starts, 1);
}

}  // namespace
}  // namespace talvex
