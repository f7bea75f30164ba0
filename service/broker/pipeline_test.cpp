/*
 * Exercises the broker's request pipeline from validation through replay, namespace claims, system
 * and power gating, redaction and audit. Test doubles for the adapter, chat store, collaboration,
 * input controller, monitor service and schedule manager are injected through BrokerOptions
 * component factories. Each test drives Broker::execute, collaborate or lookup_execution. It then
 * checks both the reply and the SQLite tables requests, request_namespaces, events and settings.
 * Several tests close a broker and open another on the same data directory, so they rely on the
 * fixture holding the doubles across both instances.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "service/broker/test_support.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the exact reply the broker gives for a recorded failure: status, request_id and an error
// holding only code and message. Tests compare whole replies to it, so a reply that also carried
// error details would not be equal.
Json failed_response_for(const std::string& request_id, const std::string& code, const std::string& message) {
  return {{"status", "failed"}, {"request_id", request_id}, {"error", {{"code", code}, {"message", message}}}};
}

// An adapter whose actions answer what the test scripts; unscripted actions answer as the
// placeholder does.
class ScriptedAdapter : public PlaceholderAdapter {
 public:
  // Every action name is appended before dispatch. An empty calls list therefore proves the
  // pipeline stopped before the adapter was reached. A scripted action gets the request args; any
  // other action defers to the placeholder behaviour.
  Json execute(const std::string& action, const Json& args) override {
    calls.push_back(action);
    auto it = scripts.find(action);
    if (it == scripts.end()) return PlaceholderAdapter::execute(action, args);
    return it->second(args);
  }
  // Defaults to null. The pending-power test sets it to a moment after the shutdown request, which
  // makes the stored record read as belonging to an earlier boot.
  Json boot_time() override { return boot; }

  // Keyed by action name. A script may throw CodedError to stand for a native failure, and its
  // code, message, status and details then flow through the broker's failure handling.
  std::map<std::string, std::function<Json(const Json&)>> scripts;
  std::vector<std::string> calls;
  Json boot = nullptr;
};

// Records board notices as "sender>recipient: text" strings so tests can compare whole lines in
// posting order.
class NoticeChat : public PlaceholderChatStore {
 public:
  void post_notice(const std::string& sender, const std::string& recipient,
                   const std::string& text) override {
    // Setting fail makes every post throw. This lets tests check that an unstorable notice is
    // refused or audited, depending on the power action.
    if (fail) throw std::runtime_error("disk full");
    notices.push_back(sender + ">" + recipient + ": " + text);
  }
  bool fail = false;
  std::vector<std::string> notices;
};

// Claims request ids as the collaboration services do, under the broker lock.
class ClaimingCollaboration : public CollaborationComponent {
 public:
  explicit ClaimingCollaboration(Broker& broker) : broker_(broker) {}
  void close() override {}
  // Takes the broker's own lock and reserves the id in the "collaboration" namespace, so a later
  // core request with the same id from the same caller must conflict. The echoed action shows the
  // reply came from this component.
  Json execute(const Actor& actor, const Json& action, const Json&, const Json& request_id,
               const Json&) override {
    std::lock_guard guard(broker_.lock());
    broker_.reserve_request_namespace(actor.id(), request_id.get<std::string>(), "collaboration");
    return {{"status", "completed"}, {"request_id", request_id}, {"action", action}};
  }
  // Only "collab-1" is known. The lookup test shows the broker consults this only once the ledger
  // file exists in the data directory.
  std::optional<Json> lookup(const Actor&, const std::string& request_id) override {
    if (request_id != "collab-1") return std::nullopt;
    return Json{{"status", "completed"}, {"request_id", request_id}, {"source", "ledger"}};
  }

 private:
  Broker& broker_;
};

// Input controller double that performs nothing and remembers what it was asked.
class RecordingInputController : public InputControllerComponent {
 public:
  void release_lease_of(const std::string&) override {}
  void stop_as_operator() override {}
  Json perform(const std::string& action, const Json& args, const Actor& caller) override {
    // Action, canonical args and caller id are joined into one string. A test can then prove the
    // unredacted arguments reached the controller even though the stored row keeps only a summary.
    seen.push_back(action + " " + canonical_json(args) + " " + caller.id());
    return {{"ok", true}};
  }
  std::vector<std::string> seen;
};

// Fixture that wires the pipeline doubles into each broker it opens and offers small helpers for
// requests and table reads.
class PipelineTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    scripted_ = std::make_shared<ScriptedAdapter>();
    // scripted_ keeps the typed handle for setting scripts and reading calls, while adapter_ holds
    // the same object for the base fixture.
    adapter_ = scripted_;
    chat_ = std::make_shared<NoticeChat>();
  }

  // The chat pointer is captured by value, so every broker opened from these options gets the same
  // NoticeChat. Its notices and fail flag therefore persist across a close and reopen.
  // Collaboration gets a new ClaimingCollaboration bound to whichever broker calls the factory.
  BrokerOptions pipeline_options() {
    BrokerOptions o = options();
    auto chat = chat_;
    o.components.chat_store = [chat](const fs::path&, std::shared_ptr<Clock>) { return chat; };
    o.components.collaboration = [](Broker& broker, const fs::path&) {
      return std::make_shared<ClaimingCollaboration>(broker);
    };
    return o;
  }
  // system_actions defaults to false, the setting under which power actions are refused with
  // system_actions_disabled.
  std::shared_ptr<Broker> open_broker(bool system_actions = false) {
    BrokerOptions o = pipeline_options();
    o.enable_system_actions = system_actions;
    return start(std::move(o));
  }

  static Json request(const std::string& action, Json args, const std::string& request_id,
                      Json task_id = nullptr) {
    Json r = {{"action", action}, {"args", std::move(args)}, {"request_id", request_id}};
    // task_id is only added when given, so the field is absent rather than null. Adding one to a
    // repeated request changes its fingerprint and triggers idempotency_conflict.
    if (!task_id.is_null()) r["task_id"] = std::move(task_id);
    return r;
  }

  static std::vector<std::string> event_kinds(Broker& broker) {
    std::vector<std::string> kinds;
    // Ordering by id yields events in insertion order, so ElementsAre checks both the "kind |
    // message" text and the sequence.
    for (const auto& row : broker.db().query("SELECT kind, message FROM events ORDER BY id")) {
      kinds.push_back(row.text("kind") + " | " + row.text("message"));
    }
    return kinds;
  }

  // Filters on caller 'admin', so an agent's request that reuses the same request_id is never
  // returned here.
  static std::optional<SqliteRow> row_of(Broker& broker, const std::string& request_id) {
    return broker.db().query_one("SELECT * FROM requests WHERE caller = 'admin' AND request_id = ?",
                                 {request_id});
  }

  Actor enroll(Broker& broker, const std::string& name, const std::string& provider) {
    // The reply's id becomes an actor of type "agent". Requests made with it carry that id into
    // the agent_id columns of requests and events.
    Json reply = broker.create_agent(Actor::admin(), {{"name", name}, {"provider", provider}});
    return Actor(reply["id"].get<std::string>(), "agent");
  }

  std::shared_ptr<ScriptedAdapter> scripted_;
  std::shared_ptr<NoticeChat> chat_;
  const Actor admin_ = Actor::admin();
};

TEST_F(PipelineTest, RefusalsBeforeRecordingFollowTheValidationOrderAndLeaveNoTrace) {
  auto broker = open_broker();
  // 201 characters is rejected as a request id both here and in the lookup test.
  const std::string long_id(201, 'r');
  struct Case {
    Json request;
    const char* message;
  };
  // Each case carries flaws that only the earliest check should report. The first case, for
  // example, has an unknown action and an over-long id, and expects the action error.
  const std::vector<Case> cases = {
      // The action name is checked before the request id.
      {{{"action", "screen.warp"}, {"request_id", long_id}}, "Unknown action."},
      {{{"action", 7}, {"request_id", "r1"}}, "Unknown action."},
      {{{"action", "screen.on"}, {"args", Json::array()}, {"request_id", "r1"}}, "args must be an object."},
      {{{"action", "screen.on"}, {"args", nullptr}, {"request_id", "r1"}}, "args must be an object."},
      {{{"action", "screen.on"}, {"args", {{"x", 1}}}, {"request_id", long_id}},
       "Missing or unexpected action arguments."},
      {{{"action", "window.find"}, {"args", {{"limit", 5}}}, {"request_id", "r1"}},
       "window.find requires app, title or monitor_id."},
      {{{"action", "screen.on"}}, "Invalid request_id."},
      {{{"action", "screen.on"}, {"request_id", long_id}}, "Invalid request_id."},
      {{{"action", "screen.on"}, {"request_id", "a\tb"}}, "Invalid request_id."},
      {{{"action", "screen.on"}, {"request_id", "r1"}, {"task_id", std::string(161, 't')}},
       "Invalid task_id."},
      {{{"action", "screen.on"}, {"request_id", "r1"}, {"task_id", 3}}, "Invalid task_id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // Only the unknown-action message maps to invalid_action; every other refusal is
    // invalid_argument, and all of them are HTTP 400 thrown errors rather than stored replies.
    const std::string code = std::string(c.message) == "Unknown action." ? "invalid_action" : "invalid_argument";
    expect_broker_error([&] { broker->execute(admin_, c.request); }, code, c.message, 400);
  }
  // These refusals happen before the claim: no adapter call, no request row, no namespace
  // reservation and no audit event.
  EXPECT_TRUE(scripted_->calls.empty());
  EXPECT_TRUE(broker->db().query("SELECT * FROM requests").empty());
  EXPECT_TRUE(broker->db().query("SELECT * FROM request_namespaces").empty());
  EXPECT_TRUE(broker->db().query("SELECT * FROM events").empty());

  // The refused request id is still free for a valid request; `args` may be left out.
  scripted_->scripts["screen.on"] = [](const Json&) { return Json{{"on", true}}; };
  Json reply = broker->execute(admin_, {{"action", "screen.on"}, {"request_id", "r1"}});
  // A completed reply holds exactly status, request_id and the adapter's result, with nothing else
  // added.
  EXPECT_EQ(reply, (Json{{"status", "completed"}, {"request_id", "r1"}, {"result", {{"on", true}}}}));
}

// A monitor service whose rule refuses one alias and whose change carries details.
class ScriptedMonitors : public MonitorServiceComponent {
 public:
  void start() override {}
  bool close(double) override { return true; }
  // Every validated action is recorded. Only the alias "bad/alias" is refused with a coded error;
  // otherwise the args come back unchanged.
  Json validate(const std::string& action, const Json& args) override {
    validated.push_back(action);
    if (args.value("alias", "") == "bad/alias") {
      throw CodedError("INVALID_ARGUMENT", "별칭에는 글자·숫자·공백과 . _ - ( ) [ ]만 사용할 수 있습니다.");
    }
    return args;
  }
  Json perform(const std::string& action, const Json&, const Actor&) override {
    // monitor.set_mode always fails with a details object, so the test can see details kept in the
    // stored failure. Other actions report saved.
    if (action == "monitor.set_mode") {
      throw CodedError("MODE_STATE_UNCONFIRMED", "가상 화면 변경 검증에 실패했습니다. 복구 결과를 확인하세요.", 400,
                       Json{{"requires_new_capture", true}, {"rollback", {{"verified", true}}}});
    }
    return {{"saved", true}};
  }
  std::vector<std::string> validated;
};

TEST_F(PipelineTest, MonitorActionsAreCheckedByTheMonitorServiceRule) {
  auto monitors = std::make_shared<ScriptedMonitors>();
  BrokerOptions o = pipeline_options();
  o.components.monitor_service = [monitors](Broker&) { return monitors; };
  auto broker = start(std::move(o));
  // A rule failure in validation is thrown with the service's own code and message at status 400,
  // before any row is written.
  expect_broker_error(
      [&] {
        broker->execute(admin_, request("monitor.rename", {{"monitor_id", "m"}, {"alias", "bad/alias"}}, "r1"));
      },
      "INVALID_ARGUMENT", "별칭에는 글자·숫자·공백과 . _ - ( ) [ ]만 사용할 수 있습니다.", 400);
  EXPECT_TRUE(broker->db().query("SELECT * FROM requests").empty());
  // The rule ran exactly once, for the refused rename, before anything was recorded.
  EXPECT_EQ(monitors->validated, std::vector<std::string>{"monitor.rename"});

  const Json renamed = broker->execute(admin_, request("monitor.rename", {{"monitor_id", "m"}, {"alias", "a"}}, "r2"));
  EXPECT_EQ(renamed["status"], "completed");
  // A failed change keeps the service's details in the stored response.
  const Json failed = broker->execute(admin_, request("monitor.set_mode", {{"monitor_id", "m"}}, "r3"));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"]["code"], "MODE_STATE_UNCONFIRMED");
  // Unlike failed_response_for, this stored failure keeps the service's details object under
  // error.
  EXPECT_EQ(failed["error"]["details"]["rollback"]["verified"], true);
}

TEST_F(PipelineTest, WithoutAMonitorServiceMonitorActionsFailAndListsAreTheAdapters) {
  auto broker = open_broker();
  // With no monitor service configured, monitor.modes is not a thrown refusal but a stored failure
  // with NOT_SUPPORTED.
  const Json reply = broker->execute(admin_, request("monitor.modes", {{"monitor_id", "m"}}, "r1"));
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(reply["error"]["code"], "NOT_SUPPORTED");
  EXPECT_EQ(reply["error"]["message"], "가상 모니터 제어가 없는 환경입니다.");
  // monitor.list still works without the service because it is answered from the adapter.
  scripted_->scripts["monitor.list"] = [](const Json&) { return Json{{"monitors", Json::array()}}; };
  EXPECT_EQ(broker->execute(admin_, request("monitor.list", Json::object(), "r2"))["result"],
            (Json{{"monitors", Json::array()}}));
}

TEST_F(PipelineTest, ReplayReturnsTheStoredResponseWithoutRunningAgain) {
  auto broker = open_broker();
  int runs = 0;
  // runs increases only when the adapter is really called. A value of 1 after two executes shows
  // the second reply was read from the record.
  scripted_->scripts["screen.on"] = [&](const Json&) { return Json{{"run", ++runs}}; };
  Json first = broker->execute(admin_, request("screen.on", Json::object(), "same"));
  Json second = broker->execute(admin_, request("screen.on", Json::object(), "same"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(canonical_json(first), canonical_json(second));
  EXPECT_EQ(first["result"]["run"], 1);

  auto row = row_of(*broker, "same");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("status"), "completed");
  // The payload is canonical JSON with sorted keys and an explicit null task_id. This is the form
  // compared when a request id is reused with non-sensitive arguments.
  EXPECT_EQ(row->text("payload"), R"({"action":"screen.on","args":{},"task_id":null})");
  EXPECT_EQ(row->text("response"), canonical_json(first));
  // The admin caller is stored with a null agent_id.
  EXPECT_TRUE(row->is_null("agent_id"));
  EXPECT_EQ(canonical_json(broker->lookup_execution(admin_, "same")), canonical_json(first));
  // One audit event for the one run.
  EXPECT_THAT(event_kinds(*broker), ElementsAre("execution_completed | screen.on: completed"));

  // Another caller's identical request id is its own request.
  Actor agent = enroll(*broker, "Helper", "OpenAI");
  // Rows are keyed by caller and request id, so the agent's "same" is a new request and the script
  // runs a second time.
  broker->execute(agent, request("screen.on", Json::object(), "same"));
  EXPECT_EQ(runs, 2);
}

// Keeps what the broker hands to create and answers it back as the schedule.
class RecordingSchedules : public ScheduleManagerComponent {
 public:
  void start() override {}
  bool close(double) override { return true; }
  Json create(const std::string&, const std::string& action, const std::string&, const Json& args,
              const Json&) override {
    // dump() keeps the key order the broker passed in, so the recorded string reveals whether
    // arguments were reordered on the way.
    created.push_back(args.dump());
    return Json{{"action", action}, {"args", args}};
  }
  std::vector<std::string> created;
};

TEST_F(PipelineTest, ScheduledArgumentsReachTheManagerInTheCallersOrder) {
  auto schedules = std::make_shared<RecordingSchedules>();
  BrokerOptions o = pipeline_options();
  o.enable_system_actions = true;
  o.components.schedule_manager = [schedules](Broker&, const fs::path&, std::shared_ptr<Clock>) {
    return schedules;
  };
  auto broker = start(std::move(o));
  // parse_strict keeps the text's key order, with force before delay_seconds, which sorted
  // canonical JSON would reverse.
  const Json scheduled = parse_strict(R"({"force":false,"delay_seconds":5})");
  const Json args{{"action", "power.restart"}, {"run_at", "2030-01-02T03:04:05Z"}, {"args", scheduled}};
  const Json reply = broker->execute(admin_, request("schedule.create", args, "s-1"));
  ASSERT_EQ(reply["status"], "completed") << reply.dump();
  // The manager received force first, the caller's order, even though the stored row is canonical.
  EXPECT_EQ(schedules->created, std::vector<std::string>{R"({"force":false,"delay_seconds":5})"});
  EXPECT_EQ(reply["result"]["schedule"]["args"].dump(), R"({"force":false,"delay_seconds":5})");

  // The row and its fingerprint stay canonical, so the same arguments in another order are
  // the same request: answered from the record, not created again.
  auto row = row_of(*broker, "s-1");
  ASSERT_TRUE(row);
  // The row's args column is sorted canonical JSON, unlike what the manager saw.
  EXPECT_EQ(row->text("args"), canonical_json(args));
  EXPECT_EQ(row->text("payload"),
            canonical_json(Json{{"action", "schedule.create"}, {"args", args}, {"task_id", nullptr}}));
  Json reordered = args;
  reordered["args"] = parse_strict(R"({"delay_seconds":5,"force":false})");
  const Json replay = broker->execute(admin_, request("schedule.create", reordered, "s-1"));
  EXPECT_EQ(canonical_json(replay), canonical_json(reply));
  // Reordered keys give the same canonical fingerprint, so the second call is a replay and create
  // ran only once.
  EXPECT_EQ(schedules->created.size(), 1u);
}

TEST_F(PipelineTest, SameRequestIdWithOtherArgumentsOrTaskConflicts) {
  auto broker = open_broker();
  // Every refusal below reuses "v" with one change: a different count, an added task_id, or a
  // different action.
  broker->execute(admin_, request("viewer.set_count", {{"count", 2}}, "v"));
  const char* message = "This request_id already belongs to a different action or arguments.";
  expect_broker_error([&] { broker->execute(admin_, request("viewer.set_count", {{"count", 3}}, "v")); },
                      "idempotency_conflict", message, 409);
  expect_broker_error(
      [&] { broker->execute(admin_, request("viewer.set_count", {{"count", 2}}, "v", "task-a")); },
      "idempotency_conflict", message, 409);
  expect_broker_error([&] { broker->execute(admin_, request("viewer.unfocus", Json::object(), "v")); },
                      "idempotency_conflict", message, 409);
  // Conflicting requests add no row; only the first request is stored.
  EXPECT_EQ(broker->db().query("SELECT * FROM requests").size(), 1u);
}

TEST_F(PipelineTest, RequestIdsBelongToOneNamespace) {
  auto broker = open_broker();
  const char* message = "This request ID belongs to another controller operation.";
  // library.rooms is routed to the collaboration component, which claims "shared" in its own
  // namespace.
  Json collab = broker->execute(admin_, request("library.rooms", Json::object(), "shared"));
  EXPECT_EQ(collab["action"], "library.rooms");
  // The core action finds "shared" claimed by collaboration and is refused with the namespace
  // message. This message differs from the argument-conflict message. The adapter is not called
  // and no requests row appears.
  expect_broker_error([&] { broker->execute(admin_, request("screen.on", Json::object(), "shared")); },
                      "idempotency_conflict", message, 409);
  EXPECT_TRUE(scripted_->calls.empty());
  EXPECT_FALSE(row_of(*broker, "shared"));

  broker->execute(admin_, request("screen.on", Json::object(), "core-first"));
  // The reverse order conflicts too: a core claim blocks collaborate from reusing the id.
  expect_broker_error(
      [&] { broker->collaborate(admin_, request("library.rooms", Json::object(), "core-first")); },
      "idempotency_conflict", message, 409);

  expect_broker_error(
      [&] { broker->collaborate(admin_, {{"action", "library.rooms"}, {"request_id", "x"}, {"extra", 1}}); },
      "invalid_argument", "Use action, args, request_id and optional task_id.", 400);
}

TEST_F(PipelineTest, GateRefusalIsAStoredFailureThatOutlivesTheSwitch) {
  {
    auto broker = open_broker(false);
    // The gate refusal is returned as a stored failed reply, not thrown, so it occupies the
    // request id.
    Json reply = broker->execute(admin_, request("power.sleep", Json::object(), "sleep-1"));
    EXPECT_EQ(reply, failed_response_for("sleep-1", "system_actions_disabled",
                                         "Enable global screen and power operations in Settings."));
    auto row = row_of(*broker, "sleep-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("status"), "failed");
    // Closing lets the next broker open the same data directory with system actions enabled.
    broker->close();
  }
  auto broker = open_broker(true);
  scripted_->scripts["power.sleep"] = [](const Json&) { return Json{{"slept", true}}; };
  // The stored refusal is replayed even though the gate is now open, and the adapter is never
  // called.
  Json replay = broker->execute(admin_, request("power.sleep", Json::object(), "sleep-1"));
  EXPECT_EQ(replay["status"], "failed");
  EXPECT_EQ(replay["error"]["code"], "system_actions_disabled");
  EXPECT_TRUE(scripted_->calls.empty());
  // A new request id runs now.
  EXPECT_EQ(broker->execute(admin_, request("power.sleep", Json::object(), "sleep-2"))["status"], "completed");
}

TEST_F(PipelineTest, FailedActionWritesAuditEventAndFailureDiagnostic) {
  auto broker = open_broker(false);
  Actor agent = enroll(*broker, "Helper", "OpenAI");
  broker->execute(agent, request("power.sleep", Json::object(), "sleep-1"));
  // The row's internal id is read here because the diagnostic refers to that id, not to the
  // caller's request_id.
  auto row = broker->db().query_one("SELECT id, agent_id FROM requests WHERE request_id = 'sleep-1'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("agent_id"), agent.id());

  // Only execution_* events are selected, leaving aside any events written while enrolling the
  // agent.
  auto events = broker->db().query("SELECT kind, message, agent_id FROM events WHERE kind LIKE 'execution_%'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text("kind"), "execution_failed");
  EXPECT_EQ(events[0].text("message"), "power.sleep: failed");
  EXPECT_EQ(events[0].text("agent_id"), agent.id());

  Json recorded = broker->diagnostics()->list();
  ASSERT_EQ(recorded.size(), 1u);
  const Json& event = recorded[0];
  // A gate refusal is filed as an observed, blocked controller diagnostic with reason
  // power_disabled and the error code that was returned.
  EXPECT_EQ(event["component"], "controller");
  EXPECT_EQ(event["stage"], "execution");
  EXPECT_EQ(event["status"], "blocked");
  EXPECT_EQ(event["reason"], "power_disabled");
  EXPECT_EQ(event["error_code"], "system_actions_disabled");
  EXPECT_EQ(event["source"], "observed");
  EXPECT_EQ(event["actor_id"], agent.id());
  EXPECT_EQ(event["request_id"], row->text("id"));
  EXPECT_EQ(event["action"], "power.sleep");
  // The real registry keeps it in the data directory.
  EXPECT_THAT(read_bytes(dir_ / "diagnostics.json"), HasSubstr(row->text("id")));

  // A completed action records no diagnostic.
  broker->execute(agent, request("viewer.unfocus", Json::object(), "v"));
  // The completed viewer action leaves the count at one.
  EXPECT_EQ(broker->diagnostics()->list().size(), 1u);
}

TEST_F(PipelineTest, WindowQueryFailuresUseTheWindowMessageAndKnownCodesOnly) {
  auto broker = open_broker();
  scripted_->scripts["window.list"] = [](const Json&) -> Json {
    // A code the broker does not know is replaced by execution_failed with a fixed message, so the
    // adapter's own message never reaches the caller.
    throw CodedError("WEIRD_FAILURE", "secret detail");
  };
  scripted_->scripts["window.find"] = [](const Json&) -> Json {
    throw CodedError("WINDOW_ENUMERATION_FAILED", "EnumWindows failed");
  };
  Json unknown = broker->execute(admin_, request("window.list", Json::object(), "w1"));
  EXPECT_EQ(unknown, failed_response_for("w1", "execution_failed",
                                         "Window query failed; inspect its error code and the current desktop state."));
  Json known = broker->execute(admin_, request("window.find", {{"title", "Notepad"}}, "w2"));
  // A known window code is kept, but its message is still replaced by the fixed window-query text.
  EXPECT_EQ(known["error"]["code"], "WINDOW_ENUMERATION_FAILED");
  EXPECT_EQ(known["error"]["message"], "Window query failed; inspect its error code and the current desktop state.");

  // The filters never reach the disk: the row keeps their names and a keyed fingerprint.
  auto row = row_of(*broker, "w2");
  ASSERT_TRUE(row);
  // Only the names of the filters supplied are stored, so the title value stays in memory.
  EXPECT_EQ(row->text("args"), R"({"filter_fields":["title"]})");
  const std::string canonical = R"({"action":"window.find","args":{"title":"Notepad"},"task_id":null})";
  // The fingerprint is "hmac-sha256:" followed by the hex HMAC-SHA256 of the canonical payload
  // under the broker's key. A replay with the same filters still matches without the filters being
  // kept.
  EXPECT_EQ(row->text("payload"), "hmac-sha256:" + hmac_sha256_hex(broker->request_fingerprint_key(), canonical));

  Json diagnostics = broker->diagnostics()->list();
  // Each of the two failed queries adds a diagnostic; the first listed has stage inspection and
  // reason platform_error, the second reason operation_failed.
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0]["stage"], "inspection");
  EXPECT_EQ(diagnostics[0]["reason"], "platform_error");
  EXPECT_EQ(diagnostics[1]["reason"], "operation_failed");
}

TEST_F(PipelineTest, InputArgumentsStayInMemoryAndReachTheController) {
  auto broker = open_broker();
  // Without an input controller the run fails as the adapter cannot verify the input context.
  Json refused = broker->execute(admin_, request("input.status", Json::object(), "i0"));
  EXPECT_EQ(refused, failed_response_for("i0", "NOT_SUPPORTED", "This adapter cannot verify native input context."));

  auto input = std::make_shared<RecordingInputController>();
  // Installs the recording controller into the running broker, so input actions reach it from now
  // on.
  BrokerTestAccess::set_input_controller(*broker, input);
  const Json args = {{"lease_id", "L"}, {"frame_id", "F"}, {"text", "비밀번호 hunter2"}};
  Json reply = broker->execute(admin_, request("input.type", args, "i1"));
  EXPECT_EQ(reply["status"], "completed");
  ASSERT_EQ(input->seen.size(), 1u);
  // The controller receives the complete arguments, typed text included, plus the caller's id.
  EXPECT_EQ(input->seen[0], "input.type " + canonical_json(args) + " admin");
  auto row = row_of(*broker, "i1");
  ASSERT_TRUE(row);
  // The row keeps sorted field names and a character count. The text is four Hangul syllables, a
  // space and seven ASCII letters, which makes 12 characters; its UTF-8 form would be 20 bytes.
  EXPECT_EQ(row->text("args"), R"({"fields":["frame_id","lease_id","text"],"text_characters":12})");
  EXPECT_EQ(row->text("payload").rfind("hmac-sha256:", 0), 0u);
  // 12 is the length of "hmac-sha256:" and 64 is the hex length of a 32-byte SHA-256 digest, so
  // the payload is a fingerprint only.
  EXPECT_EQ(row->text("payload").size(), 12u + 64u);
  broker->close();
  // Reading the raw database and its WAL file shows the typed secret was never written to disk in
  // either.
  EXPECT_EQ(read_bytes(dir_ / "state.sqlite3").find("hunter2"), std::string::npos);
  EXPECT_EQ(read_bytes(dir_ / "state.sqlite3-wal").find("hunter2"), std::string::npos);
}

TEST_F(PipelineTest, EndedTaskIsRefusedAfterTheClaim) {
  auto broker = open_broker();
  // The task is inserted directly as already ended for the admin caller.
  broker->db().run("INSERT INTO tasks (caller, task_id, ended_at) VALUES ('admin', 'done', 1)");
  expect_broker_error([&] { broker->execute(admin_, request("screen.on", Json::object(), "t1", "done")); },
                      "task_ended", "The task has already ended.", 409);
  // The refusal happens after the claim: no requests row exists, yet the namespace reservation
  // remains, so "t1" stays used.
  EXPECT_FALSE(row_of(*broker, "t1"));
  EXPECT_TRUE(broker->db().query_one("SELECT 1 AS claimed FROM request_namespaces WHERE request_id = 't1'"));

  // input.acquire naming an ended task in its arguments is a recorded failure.
  BrokerTestAccess::set_input_controller(*broker, std::make_shared<RecordingInputController>());
  // This task id sits inside the action's arguments and is checked during execution, so the result
  // is a stored failure rather than a thrown error.
  Json reply = broker->execute(
      admin_, request("input.acquire", {{"task_id", "done"}, {"hwnd", "0x1"}, {"frame_id", "F"}}, "t2"));
  EXPECT_EQ(reply, failed_response_for("t2", "task_ended", "The task has already ended."));
}

TEST_F(PipelineTest, InterruptedRequestIsAnsweredAsUncertainAfterRestart) {
  {
    auto broker = open_broker();
    // Simulates a process that stopped mid-run: the row is left in status executing with a null
    // response.
    broker->db().run(
        "INSERT INTO requests (id, caller, request_id, payload, agent_id, action, args, task_id, status, "
        "created_at, response) VALUES ('0123456789abcdef0123456789abcdef', 'admin', 'crash', ?, NULL, "
        "'screen.on', '{}', NULL, 'executing', 1, NULL)",
        {std::string(R"({"action":"screen.on","args":{},"task_id":null})")});
    broker->close();
  }
  auto broker = open_broker();
  scripted_->scripts["screen.on"] = [](const Json&) { return Json{{"on", true}}; };
  // On seeing an executing row after restart, the broker answers execution_uncertain and does not
  // run the adapter.
  Json reply = broker->execute(admin_, request("screen.on", Json::object(), "crash"));
  EXPECT_EQ(canonical_json(reply),
            canonical_json(failed_response_for("crash", "execution_uncertain",
                                               "The previous process stopped during execution. This request will "
                                               "not be executed again.")));
  EXPECT_TRUE(scripted_->calls.empty());
}

TEST_F(PipelineTest, PowerActionsPostNoticesAndKeepThePendingRecord) {
  auto broker = open_broker(true);
  scripted_->scripts["power.shutdown"] = [](const Json&) { return Json{{"dispatched", true}}; };
  scripted_->scripts["power.restart"] = [](const Json&) -> Json {
    // The native failure carries details, which the stored reply keeps under error.details.
    throw CodedError("POWER_NATIVE_ERROR", "InitiateSystemShutdownExW failed", 400, {{"win32", 5}});
  };
  scripted_->scripts["power.cancel"] = [](const Json&) { return Json{{"nothing_pending", true}}; };

  Json shutdown = broker->execute(admin_, request("power.shutdown", {{"delay_seconds", 60}}, "p1"));
  ASSERT_EQ(shutdown["status"], "completed");
  // The broker builds the pending record itself: requested_at is now, and with delay 60
  // scheduled_at is now plus 60.
  const Json& record = shutdown["result"]["pending_power"];
  EXPECT_EQ(record["status"], "countdown_requested");
  EXPECT_EQ(record["requested_at"], clock_->now());
  EXPECT_EQ(record["scheduled_at"], clock_->now() + 60);
  EXPECT_EQ(record["delay_seconds"], 60);
  EXPECT_EQ(record["force"], false);
  EXPECT_EQ(record["actor_id"], "admin");
  EXPECT_EQ(record["source"], "controller_accepted_request");
  // The same record is kept by the broker and returned by pending_power().
  EXPECT_EQ(canonical_json(*broker->pending_power()), canonical_json(record));

  Json restart = broker->execute(admin_, request("power.restart", Json::object(), "p2"));
  EXPECT_EQ(restart["error"]["code"], "POWER_NATIVE_ERROR");
  EXPECT_EQ(restart["error"]["details"], (Json{{"win32", 5}}));

  Json cancel = broker->execute(admin_, request("power.cancel", Json::object(), "p3"));
  // Cancelling replaces the pending record with status none_pending and a null scheduled_at.
  EXPECT_EQ(cancel["result"]["pending_power"]["status"], "none_pending");
  EXPECT_TRUE(cancel["result"]["pending_power"]["scheduled_at"].is_null());

  // Every power outcome, failed included, posts one notice from controller to all, in request
  // order.
  EXPECT_THAT(chat_->notices,
              ElementsAre("controller>all: [전원 요청] 회장님 · power.shutdown · completed · 지연 60초 · 강제 "
                          "False. 취소: power.cancel (Windows 대기 시간 안에서만 가능).",
                          "controller>all: [전원 요청] 회장님 · power.restart · failed · 지연 0초 · 강제 False. "
                          "오류: POWER_NATIVE_ERROR",
                          "controller>all: [전원 요청] 회장님 · power.cancel · completed · 지연 0초 · 강제 "
                          "False. 취소: power.cancel (Windows 대기 시간 안에서만 가능)."));

  // A notice that cannot be stored leaves the outcome and adds an audit event instead.
  chat_->fail = true;
  Json again = broker->execute(admin_, request("power.shutdown", Json::object(), "p4"));
  EXPECT_EQ(again["status"], "completed");
  // With the chat store failing, shutdown still completes, and the audit log ends with a
  // power_notice_failed event.
  EXPECT_EQ(event_kinds(*broker).back(),
            "power_notice_failed | Power result saved; board notification could not be stored.");
}

TEST_F(PipelineTest, ForcedPowerNeedsThePermissionAndAStoredNotice) {
  {
    auto broker = open_broker(true);
    Json reply = broker->execute(admin_, request("power.shutdown", {{"force", true}}, "f1"));
    // Forced power is refused while the allow_force_power setting is missing.
    EXPECT_EQ(reply["error"]["code"], "POWER_FORCE_DISABLED");
    // The permission is written straight into settings, and the reopened broker reads it.
    broker->db().run("INSERT INTO settings (key, value) VALUES ('allow_force_power', 'true')");
    broker->close();
  }
  // chat_ is shared by both brokers, so earlier notices are cleared before counting.
  chat_->notices.clear();
  auto broker = open_broker(true);
  scripted_->scripts["power.shutdown"] = [](const Json&) { return Json{{"dispatched", true}}; };
  chat_->fail = true;
  Json refused = broker->execute(admin_, request("power.shutdown", {{"force", true}, {"delay_seconds", 30}}, "f2"));
  // A forced shutdown needs its warning stored first. When storing fails, the request is refused
  // before the adapter runs.
  EXPECT_EQ(refused["error"]["code"], "POWER_NOTICE_UNAVAILABLE");
  EXPECT_TRUE(scripted_->calls.empty());

  chat_->fail = false;
  Json sent = broker->execute(admin_, request("power.shutdown", {{"force", true}, {"delay_seconds", 30}}, "f3"));
  EXPECT_EQ(sent["status"], "completed");
  // A forced shutdown posts a warning before dispatch, then the usual result notice, which shows
  // the force flag as True.
  ASSERT_EQ(chat_->notices.size(), 2u);
  EXPECT_EQ(chat_->notices[0],
            "controller>all: [강제 전원 요청 시작] 회장님 · power.shutdown · 30초 뒤 · 저장하지 않은 내용이 "
            "사라질 수 있습니다. Windows 대기 중 취소: power.cancel. 이 알림은 다른 AI의 업무 종료 확인을 뜻하지 "
            "않습니다.");
  EXPECT_THAT(chat_->notices[1], HasSubstr("강제 True."));
}

TEST_F(PipelineTest, PendingPowerRecordIsShownAsItsCurrentMeaning) {
  auto broker = open_broker(true);
  scripted_->scripts["power.shutdown"] = [](const Json&) { return Json{{"dispatched", true}}; };
  broker->execute(admin_, request("power.shutdown", {{"delay_seconds", 60}}, "p1"));
  // The displayed status is derived on each read from the clock and boot time.
  EXPECT_EQ((*broker->pending_power())["status"], "countdown_requested");
  clock_->advance(60);
  // Once the clock reaches scheduled_at, the record is shown as elapsed but unverified.
  EXPECT_EQ((*broker->pending_power())["status"], "deadline_elapsed_unverified");
  scripted_->boot = clock_->now() - 10;  // the machine started after the request
  Json shown = *broker->pending_power();
  // A boot time later than the request marks the record as belonging to an earlier boot and
  // historical.
  EXPECT_EQ(shown["status"], "prior_boot_record");
  EXPECT_EQ(shown["historical"], true);
  EXPECT_EQ(shown["summary_ko"], "이전 Windows 부팅 전에 전달한 요청 기록입니다. 현재 종료 대기가 아닙니다.");
  // The stored record itself is unchanged.
  auto stored = broker->db().query_one("SELECT value FROM settings WHERE key = 'pending_power'");
  // Only the displayed form changes; the settings row still holds countdown_requested.
  EXPECT_EQ(parse_strict(stored->text("value"))["status"], "countdown_requested");
}

TEST_F(PipelineTest, ViewerActionsChangeTheStoredLayout) {
  auto broker = open_broker();
  auto viewer = [&](const std::string& action, Json args, const std::string& id) {
    return broker->execute(admin_, request(action, std::move(args), id));
  };
  // The focused tile is reported inside the stored viewer layout.
  EXPECT_EQ(viewer("viewer.focus", {{"monitor_id", 3}}, "a")["result"]["viewer"]["focused"], 3);
  Json shrunk = viewer("viewer.set_count", {{"count", 2}}, "b");
  // Setting the count to 2 clears the focus on tile 3, while the enabled array keeps four entries.
  EXPECT_EQ(shrunk["result"],
            (Json{{"viewer", {{"count", 2}, {"demo", true}, {"enabled", {true, true, true, true}}, {"focused", nullptr}}},
                  {"preview_only", true}}));
  // With count 2, tile 3 is inactive, so focusing it is a stored failure.
  EXPECT_EQ(viewer("viewer.focus", {{"monitor_id", 3}}, "c")["error"]["message"], "The preview tile is not active.");
  viewer("viewer.focus", {{"monitor_id", 2}}, "d");
  Json disabled = viewer("viewer.set_enabled", {{"monitor_id", 2}, {"enabled", false}}, "e");
  // Disabling the focused tile 2 also clears the focus.
  EXPECT_TRUE(disabled["result"]["viewer"]["focused"].is_null());
  Json refused = viewer("viewer.focus", {{"monitor_id", 2}}, "f");
  EXPECT_EQ(refused["error"], (Json{{"code", "invalid_argument"}, {"message", "The preview tile is disabled."}}));
  broker->close();

  auto reopened = open_broker();
  auto stored = reopened->db().query_one("SELECT value FROM settings WHERE key = 'viewer'");
  // The layout survives a restart as canonical JSON in settings, with only tile 2 disabled.
  EXPECT_EQ(stored->text("value"), R"({"count":2,"demo":true,"enabled":[true,false,true,true],"focused":null})");
}

TEST_F(PipelineTest, CursorPositionIsAnsweredLiveAndLeavesNoRecord) {
  auto broker = open_broker();
  scripted_->scripts["cursor.position"] = [](const Json&) { return Json{{"x", 5}, {"y", 6}}; };
  // "used" is taken by a recorded viewer action, yet cursor.position below may reuse it without
  // conflict.
  broker->execute(admin_, request("viewer.unfocus", Json::object(), "used"));
  Json sample = broker->execute(admin_, request("cursor.position", Json::object(), "used"));
  EXPECT_EQ(sample, (Json{{"status", "completed"}, {"request_id", "used"}, {"result", {{"x", 5}, {"y", 6}}}}));
  broker->execute(admin_, request("cursor.position", Json::object(), "only-cursor"));
  // Cursor samples are neither recorded nor claimed, so lookup does not find the id.
  expect_broker_error([&] { broker->lookup_execution(admin_, "only-cursor"); }, "not_found",
                      "Request not found for this caller.", 404);
  EXPECT_FALSE(broker->db().query_one("SELECT 1 AS c FROM request_namespaces WHERE request_id = 'only-cursor'"));

  scripted_->scripts["cursor.position"] = [](const Json&) -> Json { throw CodedError("LOCKED", "Session locked.", 409); };
  // Failures are thrown rather than stored. The status is 400 even though the adapter's error said
  // 409.
  expect_broker_error([&] { broker->execute(admin_, request("cursor.position", Json::object(), "x")); }, "LOCKED",
                      "Session locked.", 400);
  // cursor.position takes no arguments, so any key is refused.
  expect_broker_error([&] { broker->execute(admin_, request("cursor.position", {{"a", 1}}, "x")); },
                      "invalid_argument", "Missing or unexpected action arguments.", 400);
}

TEST_F(PipelineTest, LookupFallsBackToTheCollaborationLedgerWhenItExists) {
  auto broker = open_broker();
  expect_broker_error([&] { broker->lookup_execution(admin_, "collab-1"); }, "not_found",
                      "Request not found for this caller.", 404);
  // An empty ledger file is enough to enable the fallback to the collaboration component's lookup.
  write_bytes(dir_ / "collaboration-requests.sqlite3", "");
  EXPECT_EQ(broker->lookup_execution(admin_, "collab-1")["source"], "ledger");
  // Lookup applies the same request_id validation as execute.
  expect_broker_error([&] { broker->lookup_execution(admin_, std::string(201, 'x')); }, "invalid_argument",
                      "Invalid request_id.", 400);
}

TEST_F(PipelineTest, DiagnosticsReportIsFiledUnderTheCallersComponent) {
  auto broker = open_broker();
  // The agent's component name is chosen from the provider it was enrolled with.
  Actor claude = enroll(*broker, "Desk helper", "Anthropic");
  Json report = {{"stage", "communication"}, {"status", "blocked"}, {"reason", "external_permission_required"}};
  Json reply = broker->execute(claude, request("diagnostics.report", report, "d1"));
  ASSERT_EQ(reply["status"], "completed");
  // Reports made through execute are filed under the caller's component with source reported. The
  // admin's reports are filed under controller.
  EXPECT_EQ(reply["result"]["event"]["component"], "claude");
  EXPECT_EQ(reply["result"]["event"]["source"], "reported");
  EXPECT_EQ(reply["result"]["event"]["actor_id"], claude.id());
  Json own = broker->execute(admin_, request("diagnostics.report", report, "d2"));
  EXPECT_EQ(own["result"]["event"]["component"], "controller");
  expect_broker_error(
      [&] {
        Json bad = report;
        // Any free-text field makes the report invalid, so only coded fields are accepted.
        bad["message"] = "free text";
        broker->execute(admin_, request("diagnostics.report", bad, "d3"));
      },
      "invalid_argument", "Diagnostics accept known status codes only; no messages or credentials.", 400);
}

TEST_F(PipelineTest, AbsentComponentsAnswerAsUnsupported) {
  auto broker = open_broker(true);
  struct Case {
    const char* action;
    Json args;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"driver.uninstall", Json::object(), "NOT_SUPPORTED", "Virtual display control is unavailable in this environment."},
      {"monitor.enable", {{"monitor_id", "m"}}, "NOT_SUPPORTED", "Virtual display control is unavailable in this environment."},
      {"screen.capture", {{"monitor_id", "m"}}, "NOT_SUPPORTED", "This action requires an interactive Windows desktop session."},
      {"monitor.list", Json::object(), "NOT_SUPPORTED", "This action requires an interactive Windows desktop session."},
      {"frame.get", {{"frame_id", "f"}}, "FRAME_EXPIRED", "Frame is missing or expired. Capture a new frame; coordinates were not executed."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string id = "u" + std::to_string(n++);
    // Each missing component yields a stored failure with its own code and message, and ids u0 to
    // u4 keep the cases apart.
    EXPECT_EQ(broker->execute(admin_, request(c.action, c.args, id)), failed_response_for(id, c.code, c.message));
  }
  Json status = broker->execute(admin_, request("driver.status", Json::object(), "ds"));
  // driver.status still completes, reporting the unsupported state instead of failing.
  EXPECT_EQ(status["result"]["state"], "unsupported");
  EXPECT_EQ(broker->execute(admin_, request("frame.list", Json::object(), "fl"))["result"],
            (Json{{"frames", Json::array()}}));
}

TEST_F(PipelineTest, CaptureImagesNeverReachTheDatabase) {
  auto broker = open_broker();
  scripted_->scripts["screen.capture"] = [](const Json&) {
    return Json{{"monitor_id", "m"}, {"width", 2}, {"height", 2}, {"image_base64", "SU1BR0VEQVRB"}};
  };
  Json reply = broker->execute(admin_, request("screen.capture", {{"monitor_id", "m"}}, "c1"));
  // The reply carries the image from memory; the row keeps only its reference.
  EXPECT_EQ(reply["status"], "completed");
  EXPECT_EQ(reply["result"]["width"], 2);
  // The caller receives the image directly in the reply.
  EXPECT_EQ(reply["result"]["image_base64"], "SU1BR0VEQVRB");
  auto row = row_of(*broker, "c1");
  EXPECT_EQ(row->text("status"), "completed");
  // The stored response omits the image data, so a replay cannot return it.
  EXPECT_EQ(row->text("response").find("SU1BR0VEQVRB"), std::string::npos);
}

TEST_F(PipelineTest, ScreenOffAuditMessageNamesTheIdlePolicy) {
  auto broker = open_broker(true);
  scripted_->scripts["screen.off"] = [](const Json&) {
    return Json{{"mode", "windows_idle"}, {"automatic_sleep_disabled", true}};
  };
  scripted_->scripts["screen.keep_on"] = [](const Json&) { return Json{{"mode", "windows_never"}}; };
  broker->execute(admin_, request("screen.off", Json::object(), "o1"));
  broker->execute(admin_, request("screen.keep_on", Json::object(), "o2"));
  // The screen.off message adds timeout_seconds=300, which the adapter result lacks, along with
  // the adapter's mode and sleep flag. screen.keep_on gets no detail.
  EXPECT_THAT(event_kinds(*broker),
              ElementsAre("execution_completed | screen.off: completed (windows_idle, timeout_seconds=300, "
                          "automatic_sleep_disabled=true)",
                          "execution_completed | screen.keep_on: completed"));
}

}  // namespace
}  // namespace talvex
