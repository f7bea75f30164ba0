/*
 * Exercises how the broker ends tasks, records grants and decides pending approval rows, each test
 * on a fresh broker from BrokerTest with agents Alpha and Beta enrolled. Helpers write request
 * rows straight into the requests table as still pending, read back a row's status and stored
 * response, and create grants as the operator with Alpha and screen.on as defaults. The fixture's
 * manual clock is advanced by hand so creation order and expiry are deterministic. TaskLeases
 * takes the place of the input controller to record which holder and task pairs the broker
 * releases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "service/broker/test_support.h"

namespace talvex {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Input controller that ignores lease and operator releases and records each release_task call as
// holder/task in call order, so a test can check who was released when a task ends.
class TaskLeases : public InputControllerComponent {
 public:
  void release_lease_of(const std::string&) override {}
  void stop_as_operator() override {}
  void release_task(const std::string& holder, const std::string& task) override {
    released.push_back(holder + "/" + task);
  }
  std::vector<std::string> released;
};

class TasksTest : public BrokerTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it makes the temporary data directory and the manual clock
    // that start() and enrol() rely on.
    BrokerTest::SetUp();
    broker_ = start();
    alpha_ = enrol("Alpha");
    beta_ = enrol("Beta");
  }

  Actor enrol(const std::string& name) {
    Json agent = broker_->create_agent(Actor::admin(), {{"name", name}, {"provider", "openai"}});
    // Advancing one second after each agent gives Alpha and Beta distinct creation times.
    clock_->advance(1);
    return Actor(agent["id"], "agent");
  }

  Json screen_on(const Actor& actor, const std::string& request_id, Json task = nullptr) {
    Json request = {{"action", "screen.on"}, {"request_id", request_id}};
    // A null task means the request carries no task_id key at all.
    if (!task.is_null()) request["task_id"] = task;
    return broker_->execute(actor, request);
  }

  // A row as an earlier version left it: recorded but never run.
  std::string pending_row(const Actor& actor, const std::string& action, const std::string& request_id,
                          Json task = nullptr, const std::string& args = "{}") {
    // The row is stored pending with a NULL response and a 'legacy' payload; agent_id is NULL for
    // the operator and the caller's id otherwise. The returned value is the generated row id,
    // which decide() takes, not the request_id.
    const std::string id = new_uuid_hex();
    broker_->db().run(
        "INSERT INTO requests (id, caller, request_id, payload, agent_id, action, args, task_id, status, "
        "created_at, response) VALUES (?, ?, ?, 'legacy', ?, ?, ?, ?, 'pending', ?, NULL)",
        {id, actor.id(), request_id, actor.is_admin() ? SqlValue(nullptr) : SqlValue(actor.id()), action, args,
         task.is_null() ? SqlValue(nullptr) : SqlValue(task.get<std::string>()), clock_->now()});
    return id;
  }

  Json row(const std::string& id) {
    auto found = broker_->db().query_one("SELECT status, response FROM requests WHERE id = ?", {id});
    // A NULL response reads as the text null, so a row without a stored response compares as a
    // JSON null.
    return {{"status", found->text("status")}, {"response", parse_strict(found->text_or_null("response").value_or("null"))}};
  }

  Json grant(const Json& extra) {
    Json data = {{"agent_id", alpha_.id()}, {"actions", {"screen.on"}}};
    // Keys in extra replace the defaults, so an actions list overrides screen.on and an agent_id
    // of nobody points the grant at an unknown agent.
    for (const auto& [key, value] : extra.items()) data[key] = value;
    return broker_->create_grant(Actor::admin(), data);
  }

  std::shared_ptr<Broker> broker_;
  Actor alpha_{"", "agent"};
  Actor beta_{"", "agent"};
};

TEST_F(TasksTest, AnAgentsEndedTaskRefusesOnlyItsOwnRequestsWithThatTask) {
  // Alpha ends task T: afterwards only Alpha's requests naming T are refused, while Alpha without
  // a task and Beta with T still run.
  EXPECT_EQ(broker_->end_task(alpha_, "T"), Json({{"task_id", "T"}, {"status", "ended"}}));
  expect_broker_error([&] { screen_on(alpha_, "r1", "T"); }, "task_ended", "The task has already ended.", 409);
  EXPECT_TRUE(screen_on(alpha_, "r2").contains("status"));
  EXPECT_TRUE(screen_on(beta_, "r3", "T").contains("status"));
  // Ending again answers the same.
  EXPECT_EQ(broker_->end_task(alpha_, "T")["status"], "ended");
  // Both end_task calls logged an event, so ending again is answered and still recorded.
  auto events = broker_->db().query("SELECT agent_id, message FROM events WHERE kind = 'task_ended'");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text("agent_id"), alpha_.id());
  EXPECT_EQ(events[0].text("message"), "Task-bound permissions and pending requests ended.");
  // A 161-character task_id is rejected before anything is ended.
  expect_broker_error([&] { broker_->end_task(alpha_, std::string(161, 't')); }, "invalid_argument",
                      "Invalid task_id.", 400);
}

TEST_F(TasksTest, TheOperatorsEndEndsTheTaskForEveryAgent) {
  auto leases = std::make_shared<TaskLeases>();
  BrokerTestAccess::set_input_controller(*broker_, leases);
  // Beta is revoked before the operator ends the task, yet still appears among the released
  // holders.
  broker_->revoke_agent(Actor::admin(), beta_.id());
  broker_->end_task(Actor::admin(), "T");
  expect_broker_error([&] { screen_on(alpha_, "r1", "T"); }, "task_ended", "The task has already ended.", 409);
  // After the operator's end even the operator's own request naming T is refused.
  expect_broker_error([&] { screen_on(Actor::admin(), "r1", "T"); }, "task_ended", "The task has already ended.", 409);
  // Release order: the operator first, then Alpha and Beta in enrolment order.
  EXPECT_THAT(leases->released, ElementsAre("admin/T", alpha_.id() + "/T", beta_.id() + "/T"));
  // The operator's end logs its event without an agent_id.
  EXPECT_TRUE(broker_->db().query_one("SELECT agent_id FROM events WHERE kind = 'task_ended'")->text_or_null("agent_id") ==
              std::nullopt);
}

TEST_F(TasksTest, EndingATaskExpiresItsPendingRowsAndTaskRecords) {
  // Three pending rows separate the cases: Alpha's T row is the only one the end touches, while
  // the task U row and Beta's T row stay pending.
  const std::string mine = pending_row(alpha_, "screen.on", "p1", "T");
  const std::string other_task = pending_row(alpha_, "screen.on", "p2", "U");
  const std::string other_agent = pending_row(beta_, "screen.on", "p3", "T");
  const Json task_record = grant({{"duration_mode", "task"}, {"task_id", "T"}});
  // The second grant is created one second later, which fixes the order of public_grants: the
  // newer persistent record sits at index 0 and the task record at index 1.
  clock_->advance(1);
  const Json persistent = grant({{"duration_mode", "persistent"}});

  broker_->end_task(alpha_, "T");
  EXPECT_THAT(row(mine), SameJson(Json({{"status", "expired"},
                                        {"response",
                                         {{"status", "failed"},
                                          {"request_id", "p1"},
                                          {"error", {{"code", "expired"}, {"message", "The task has ended."}}}}}})));
  EXPECT_EQ(row(other_task)["status"], "pending");
  EXPECT_EQ(row(other_agent)["status"], "pending");
  Json records = broker_->public_grants(alpha_.id());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["id"], task_record["id"]);
  EXPECT_EQ(records[1]["status"], "expired");
  EXPECT_EQ(records[0]["status"], "active");
  // Once T has ended, a new task-bound grant for T is refused as well.
  expect_broker_error([&] { grant({{"duration_mode", "task"}, {"task_id", "T"}}); }, "task_ended",
                      "The task has already ended.", 409);
}

TEST_F(TasksTest, GrantRecordRules) {
  // The repeated screen.on is dropped, keeping first-seen order; fields left unset take the
  // defaults checked below.
  Json record = grant({{"actions", {"screen.on", "system.status", "screen.on"}}});
  EXPECT_EQ(record["actions"], Json::array({"screen.on", "system.status"}));
  EXPECT_EQ(record["duration_mode"], "once");
  EXPECT_EQ(record["resource"], "local");
  EXPECT_EQ(record["legacy_record_only"], true);
  EXPECT_EQ(record["expires_at"], nullptr);
  EXPECT_EQ(record["task_id"], nullptr);
  EXPECT_TRUE(is_uuid_hex(record["id"].get<std::string>()));

  // Two minutes from now gives expires_at = now + 120; a task_id is dropped unless duration_mode
  // is task.
  Json minutes = grant({{"duration_mode", "minutes"}, {"minutes", 2}, {"task_id", "ignored"}});
  EXPECT_DOUBLE_EQ(minutes["expires_at"].get<double>(), clock_->now() + 120);
  EXPECT_EQ(minutes["task_id"], nullptr);

  struct Case {
    Json data;
    std::string code;
    std::string message;
    int status;
  };
  // Each case overrides one default; minutes 0 and the boolean true both fail the integer range
  // check of 1 to 525600.
  const std::vector<Case> cases = {
      {{{"actions", {"screen.on", "bogus.action"}}}, "invalid_action",
       "Grant actions must contain only supported action names.", 400},
      {{{"actions", Json::array()}}, "invalid_action", "Grant actions must contain only supported action names.", 400},
      {{{"resource", "remote"}}, "invalid_argument", "Only the local resource is supported.", 400},
      {{{"duration_mode", "forever"}}, "invalid_argument", "Invalid duration_mode.", 400},
      {{{"duration_mode", "task"}}, "invalid_argument", "Task-bound permission requires task_id.", 400},
      {{{"duration_mode", "minutes"}, {"minutes", 0}}, "invalid_argument", "minutes must be an integer from 1 to 525600.",
       400},
      {{{"duration_mode", "minutes"}, {"minutes", true}}, "invalid_argument",
       "minutes must be an integer from 1 to 525600.", 400},
      {{{"agent_id", "nobody"}}, "invalid_agent", "The agent does not exist or has been revoked.", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    expect_broker_error([&] { grant(c.data); }, c.code, c.message, c.status);
  }
  // An agent may not create grants, not even for itself.
  expect_broker_error([&] { broker_->create_grant(alpha_, {{"agent_id", alpha_.id()}, {"actions", {"screen.on"}}}); },
                      "forbidden", "Only the operator can manage connections and legacy records.", 403);
  // Only the two grants above exist; every refused case created nothing.
  EXPECT_EQ(broker_->public_grants(std::nullopt).size(), 2u);
}

TEST_F(TasksTest, RevokingKeepsEndedStatusesAndAnswersTheRecord) {
  const Json active = grant({{"duration_mode", "persistent"}});
  const Json short_lived = grant({{"duration_mode", "minutes"}, {"minutes", 1}});
  // Sixty-one seconds passes the one-minute grant's expiry, so revoking it answers expired, while
  // the persistent grant becomes revoked.
  clock_->advance(61);
  EXPECT_EQ(broker_->revoke_grant(Actor::admin(), short_lived["id"])["status"], "expired");
  Json revoked = broker_->revoke_grant(Actor::admin(), active["id"]);
  EXPECT_EQ(revoked["status"], "revoked");
  EXPECT_EQ(revoked["id"], active["id"]);
  expect_broker_error([&] { broker_->revoke_grant(Actor::admin(), "missing"); }, "not_found", "Grant not found.", 404);
  // Both revoke calls log a grant_revoked event, including the one that answered expired.
  EXPECT_EQ(broker_->db().query("SELECT id FROM events WHERE kind = 'grant_revoked'").size(), 2u);
}

TEST_F(TasksTest, DecisionsOnRowsThatAreNotPending) {
  // approve is type-checked before the row is looked up, so yes fails with 400 even for the
  // unknown id x.
  expect_broker_error([&] { broker_->decide(Actor::admin(), "x", {{"approve", "yes"}}); }, "invalid_argument",
                      "approve must be a boolean.", 400);
  expect_broker_error([&] { broker_->decide(Actor::admin(), "x", {{"approve", true}}); }, "not_found",
                      "Approval request not found.", 404);
  // A request executed directly leaves a row that is no longer pending; deciding it answers the
  // stored response with already_decided instead of changing it.
  const Json stored = screen_on(alpha_, "done");
  const std::string id = broker_->db().query_one("SELECT id FROM requests WHERE request_id = 'done'")->text("id");
  EXPECT_THAT(broker_->decide(Actor::admin(), id, {{"approve", false}}),
              SameJson(Json({{"request", stored}, {"already_decided", true}})));
  expect_broker_error([&] { broker_->decide(alpha_, id, {{"approve", true}}); }, "forbidden",
                      "Only the operator can manage connections and legacy records.", 403);
  // chat.send rows are refused by decide even for the operator.
  const std::string chat = pending_row(alpha_, "chat.send", "c1");
  expect_broker_error([&] { broker_->decide(Actor::admin(), chat, {{"approve", true}}); }, "forbidden",
                      "Chat messages cannot be opened through approval records.", 403);
}

TEST_F(TasksTest, DenyFailsThePendingRow) {
  const std::string id = pending_row(alpha_, "screen.on", "p1");
  // The response inside the row says failed while the row itself becomes denied.
  const Json denied = {{"status", "failed"},
                       {"request_id", "p1"},
                       {"error", {{"code", "denied"}, {"message", "The operator denied this action."}}}};
  EXPECT_EQ(broker_->decide(Actor::admin(), id, {{"approve", false}}), Json({{"request", denied}}));
  EXPECT_THAT(row(id), SameJson(Json({{"status", "denied"}, {"response", denied}})));
  EXPECT_EQ(broker_->db().query_one("SELECT agent_id FROM events WHERE kind = 'approval_denied'")->text("agent_id"),
            alpha_.id());
}

TEST_F(TasksTest, ApproveRecordsAGrantAndRunsTheRowOnce) {
  const std::string id = pending_row(alpha_, "screen.on", "p1", "T");
  // With no duration_mode the grant is used up by this single run, so it comes back consumed and
  // is linked to the row in request_permissions.
  Json decided = broker_->decide(Actor::admin(), id, {{"approve", true}});
  EXPECT_EQ(decided["grant"]["status"], "consumed");
  EXPECT_EQ(decided["grant"]["actions"], Json::array({"screen.on"}));
  EXPECT_EQ(decided["request"]["request_id"], "p1");
  EXPECT_EQ(row(id)["status"], decided["request"]["status"]);
  EXPECT_EQ(broker_->db().query_one("SELECT grant_id FROM request_permissions WHERE request_id = ?", {id})->text("grant_id"),
            decided["grant"]["id"]);
  // A second approval of the same row runs nothing and answers already_decided.
  EXPECT_EQ(broker_->decide(Actor::admin(), id, {{"approve", true}})["already_decided"], true);

  const std::string task_row = pending_row(alpha_, "screen.on", "p2", "T");
  // A task grant's task_id must equal the row's T; leaving it out takes T from the row and keeps
  // the grant active.
  expect_broker_error(
      [&] { broker_->decide(Actor::admin(), task_row, {{"approve", true}, {"duration_mode", "task"}, {"task_id", "U"}}); },
      "invalid_argument", "Task permission must match the immutable pending request task_id.", 400);
  Json task_bound = broker_->decide(Actor::admin(), task_row, {{"approve", true}, {"duration_mode", "task"}});
  EXPECT_EQ(task_bound["grant"]["status"], "active");
  EXPECT_EQ(task_bound["grant"]["task_id"], "T");

  // Input arguments lived in memory only; after a restart there is nothing to run.
  const std::string input_row = pending_row(alpha_, "input.status", "p3");
  // The row exists, but approving it answers input_expired instead of running the action.
  EXPECT_EQ(broker_->decide(Actor::admin(), input_row, {{"approve", true}})["request"]["error"]["code"], "input_expired");
}

TEST_F(TasksTest, RefusedApprovalsLeaveTheRowPendingAndCreateNoRecord) {
  const std::string ended = pending_row(alpha_, "screen.on", "p1", "T");
  // Each refusal gets its own row: an ended task written straight into the tasks table, an agent
  // revoked in the agents table, and a minutes grant with no minutes.
  broker_->db().run("INSERT INTO tasks (caller, task_id, ended_at) VALUES (?, 'T', 0)", {alpha_.id()});
  expect_broker_error([&] { broker_->decide(Actor::admin(), ended, {{"approve", true}}); }, "task_ended",
                      "The task has already ended.", 409);
  const std::string revoked = pending_row(beta_, "screen.on", "p2");
  broker_->db().run("UPDATE agents SET status = 'revoked' WHERE id = ?", {beta_.id()});
  expect_broker_error([&] { broker_->decide(Actor::admin(), revoked, {{"approve", true}}); }, "invalid_agent",
                      "The agent does not exist or has been revoked.", 404);
  const std::string bad_minutes = pending_row(alpha_, "screen.on", "p3");
  expect_broker_error(
      [&] { broker_->decide(Actor::admin(), bad_minutes, {{"approve", true}, {"duration_mode", "minutes"}}); },
      "invalid_argument", "minutes must be an integer from 1 to 525600.", 400);
  // Every refusal left its row pending, created no grant and linked no permission.
  for (const auto& id : {ended, revoked, bad_minutes}) EXPECT_EQ(row(id)["status"], "pending");
  EXPECT_TRUE(broker_->public_grants(std::nullopt).empty());
  EXPECT_THAT(broker_->db().query("SELECT request_id FROM request_permissions"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace talvex
