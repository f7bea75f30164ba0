/*
 * Exercises the broker's agent lifecycle. The fixture starts a broker whose chat store is a
 * placeholder it keeps a handle on, so tests can count chat wake-ups, and it reads the database
 * directly to check stored rows and the event log. The tests cover token authentication, enrolment
 * that stores only a SHA-256 digest of the token, name and provider validation, operator-only
 * management, the per-operation actor recheck, rename with an expected-name comparison, revocation
 * and its rollback, grant expiry, and event writes that join a caller's transaction. Each test
 * enrols its own agents through the admin actor before acting on them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "service/broker/core.h"
#include "service/broker/test_support.h"
#include "service/broker/placeholders.h"

namespace talvex {
namespace {

// Records each holder whose lease the broker releases, so a test can assert exactly which agents
// lost the input lease. Stopping as operator does nothing here.
class LeaseLog : public InputControllerComponent {
 public:
  void release_lease_of(const std::string& holder) override { released.push_back(holder); }
  void stop_as_operator() override {}
  // Holders in the order release_lease_of received them; repeated calls add repeated entries.
  std::vector<std::string> released;
};

class AgentsTest : public BrokerTest {
 protected:
  // Overrides the chat-store factory before start receives the options, so chat_ points at the
  // placeholder the broker builds. The factory ignores the path and clock it is given.
  void SetUp() override {
    BrokerTest::SetUp();
    BrokerOptions o = options();
    o.components.chat_store = [this](const std::filesystem::path&, std::shared_ptr<Clock>) {
      chat_ = std::make_shared<PlaceholderChatStore>();
      return chat_;
    };
    broker_ = start(o);
  }

  // Enrols through the admin actor and returns the broker's reply, which the enrolment test shows
  // holds exactly id, name, provider and token.
  Json enrol(const std::string& name = "Helper", const std::string& provider = "openai") {
    return broker_->create_agent(Actor::admin(), {{"name", name}, {"provider", provider}});
  }

  // Event kinds logged for one agent, ordered by row id, so tests can assert the exact sequence of
  // lifecycle events.
  std::vector<std::string> event_kinds(const std::string& agent_id) {
    std::vector<std::string> kinds;
    for (const auto& row :
         broker_->db().query("SELECT kind FROM events WHERE agent_id = ? ORDER BY id", {agent_id})) {
      kinds.push_back(row.text("kind"));
    }
    return kinds;
  }

  std::shared_ptr<Broker> broker_;
  // Set only when the broker calls the factory installed in SetUp.
  std::shared_ptr<PlaceholderChatStore> chat_;
};

// Tokens shorter than 20 or longer than 512 characters, counted as code points, are refused as
// missing credentials. Tokens within that range that match neither the admin token nor an active
// agent are refused as invalid, and both cases give 401. The admin token with one character less,
// one extra, or a leading space fails, and so does an agent token missing its first character, so
// matching is exact with no trimming.
TEST_F(AgentsTest, AuthenticateMapsTokensToActors) {
  Json agent = enrol();
  Json other = enrol("Other");
  broker_->revoke_agent(Actor::admin(), other["id"]);
  const std::string admin = broker_->admin_token();
  const std::string required = "Authentication required.";
  const std::string invalid = "Invalid or revoked credentials.";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", required},
      {std::string(19, 'a'), required},
      {std::string(513, 'a'), required},
      // 19 code points in 38 bytes: characters are counted, not bytes.
      {[] { std::string s; for (int i = 0; i < 19; ++i) s += "\xc3\xa9"; return s; }(), required},
      {std::string(20, 'a'), invalid},
      {std::string(512, 'a'), invalid},
      {other["token"], invalid},  // revoked
      {admin.substr(0, 63), invalid},
      {admin + "x", invalid},
      {" " + admin, invalid},
      {std::string(agent["token"]).substr(1), invalid},
  };
  for (const auto& [token, message] : refused) {
    // Only the first 40 characters go into the trace, so the 512- and 513-character cases stay
    // readable.
    SCOPED_TRACE(token.substr(0, 40));
    // The token binding is captured by name because C++17 lambdas cannot capture structured
    // bindings implicitly.
    expect_broker_error([&, &token = token] { broker_->authenticate(token); }, "unauthorized", message, 401);
  }
  // The admin token maps to the admin actor, and an agent token maps to an actor with the agent's
  // id and the role "agent".
  EXPECT_EQ(broker_->authenticate(admin), Actor::admin());
  EXPECT_EQ(broker_->authenticate(agent["token"].get<std::string>()), Actor(agent["id"], "agent"));
}

TEST_F(AgentsTest, EnrolmentStoresOnlyTheTokenDigest) {
  // A fixed wall time lets created_at and the event time be compared exactly with 1'800'000'123.5.
  clock_->set_wall(1'800'000'123.5);
  Json agent = enrol("Claude desk", "anthropic");
  // The reply has exactly four keys, and it is the only place the plaintext token appears.
  ASSERT_EQ(agent.size(), 4u);
  const std::string id = agent["id"];
  const std::string token = agent["token"];
  EXPECT_TRUE(is_uuid_hex(id));
  EXPECT_EQ(agent["name"], "Claude desk");
  EXPECT_EQ(agent["provider"], "anthropic");
  // 64 characters is the length of 32 bytes written as hexadecimal.
  EXPECT_EQ(token.size(), 64u);

  auto row = broker_->db().query_one("SELECT * FROM agents WHERE id = ?", {id});
  ASSERT_TRUE(row);
  // Only the SHA-256 hex digest is kept, so a presented token can only be matched by hashing it
  // the same way.
  EXPECT_EQ(row->text("token_hash"), sha256_hex(token));
  EXPECT_EQ(row->text("status"), "active");
  EXPECT_EQ(row->real("created_at"), 1'800'000'123.5);
  EXPECT_THAT(event_kinds(id), ::testing::ElementsAre("agent_created"));
  auto event = broker_->db().query_one("SELECT * FROM events WHERE agent_id = ?", {id});
  EXPECT_EQ(event->text("message"), "An agent was enrolled.");
  EXPECT_EQ(event->real("time"), 1'800'000'123.5);
  // The token appears nowhere in the database.
  EXPECT_EQ(read_bytes(dir_ / "state.sqlite3").find(token), std::string::npos);
  // The write-ahead log is scanned as well, because recent writes can sit there before they reach
  // the main file.
  EXPECT_EQ(read_bytes(dir_ / "state.sqlite3-wal").find(token), std::string::npos);
  // Two enrolments never share an id or a token.
  Json second = enrol("Claude desk", "anthropic");
  EXPECT_NE(second["id"], agent["id"]);
  EXPECT_NE(second["token"], agent["token"]);
}

// Names must be strings that are not empty, not blank, at most 80 characters long and free of a
// tab. Providers must be present and at most 40 characters long. Every failure is a 400
// invalid_argument and writes no row.
TEST_F(AgentsTest, EnrolmentValidatesNameAndProvider) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "Invalid name."},
      {Json::array(), "Invalid name."},
      {{{"name", ""}, {"provider", "p"}}, "Invalid name."},
      {{{"name", "  "}, {"provider", "p"}}, "Invalid name."},
      {{{"name", 7}, {"provider", "p"}}, "Invalid name."},
      {{{"name", std::string(81, 'n')}, {"provider", "p"}}, "Invalid name."},
      {{{"name", "a\tb"}, {"provider", "p"}}, "Invalid name."},
      {{{"name", "A"}}, "Invalid provider."},
      {{{"name", "A"}, {"provider", std::string(41, 'p')}}, "Invalid provider."},
  };
  for (const auto& [data, message] : cases) {
    SCOPED_TRACE(data.dump());
    expect_broker_error([&, &data = data] { broker_->create_agent(Actor::admin(), data); }, "invalid_argument", message, 400);
  }
  // Confirms that no refused case inserted an agent before failing.
  EXPECT_EQ(broker_->db().query_one("SELECT COUNT(*) AS n FROM agents")->integer("n"), 0);
  // Longest values pass; other keys are ignored.
  Json agent = broker_->create_agent(
      Actor::admin(), {{"name", std::string(80, 'n')}, {"provider", std::string(40, 'p')}, {"role", "admin"}});
  EXPECT_EQ(agent["name"], std::string(80, 'n'));
}

// An agent actor gets 403 forbidden for create, rename and revoke, and all three share one
// message.
TEST_F(AgentsTest, OnlyTheOperatorManagesAgents) {
  Json agent = enrol();
  const Actor as_agent(agent["id"], "agent");
  const std::string message = "Only the operator can manage connections and legacy records.";
  expect_broker_error([&] { broker_->create_agent(as_agent, {{"name", "x"}, {"provider", "y"}}); }, "forbidden",
                      message, 403);
  expect_broker_error(
      [&] { broker_->rename_agent(as_agent, agent["id"], {{"name", "x"}, {"expected_name", "Helper"}}); },
      "forbidden", message, 403);
  expect_broker_error([&] { broker_->revoke_agent(as_agent, agent["id"]); }, "forbidden", message, 403);
  // A forged operator role under another id is not the operator.
  expect_broker_error([&] { broker_->check_actor(Actor(agent["id"], "admin"), true); }, "forbidden", message, 403);
}

// check_actor revalidates an actor against stored state on each call. The admin role on an agent
// id, an unknown agent id, and the id "admin" with the agent role all give 401 with the same
// message.
TEST_F(AgentsTest, ActorRecheckFollowsTheAgentsRow) {
  Json agent = enrol();
  const Actor as_agent(agent["id"], "agent");
  const std::string invalid = "Invalid or revoked credentials.";
  EXPECT_NO_THROW(broker_->check_actor(Actor::admin(), true));
  EXPECT_NO_THROW(broker_->check_actor(as_agent, false));
  expect_broker_error([&] { broker_->check_actor(Actor(agent["id"], "admin"), false); }, "unauthorized", invalid,
                      401);
  expect_broker_error([&] { broker_->check_actor(Actor(new_uuid_hex(), "agent"), false); }, "unauthorized",
                      invalid, 401);
  expect_broker_error([&] { broker_->check_actor(Actor("admin", "agent"), false); }, "unauthorized", invalid, 401);

  // agent() returns a live agent's record. After revocation it answers invalid_agent 404 instead.
  EXPECT_EQ(broker_->agent(agent["id"]).name, "Helper");
  broker_->revoke_agent(Actor::admin(), agent["id"]);
  // The connection that authenticated before the revocation is refused at its next operation.
  expect_broker_error([&] { broker_->check_actor(as_agent, false); }, "unauthorized", invalid, 401);
  expect_broker_error([&] { broker_->agent(agent["id"]); }, "invalid_agent",
                      "The agent does not exist or has been revoked.", 404);
}

// Data must be an object with exactly name and expected_name, and an extra key counts as missing.
// The name is checked before expected_name. A newline fails as an invalid name, while DEL gets its
// own control-character message. An unknown agent id gives invalid_agent 404. No failed case
// changes the name or logs an event.
TEST_F(AgentsTest, RenameValidatesItsData) {
  Json agent = enrol("Helper");
  const std::string id = agent["id"];
  const std::string required = "Name and expected_name are required.";
  const std::vector<std::tuple<Json, std::string, std::string>> cases = {
      {Json::array(), "invalid_argument", required},
      {{{"name", "New"}}, "invalid_argument", required},
      {{{"name", "New"}, {"expected_name", "Helper"}, {"extra", 1}}, "invalid_argument", required},
      {{{"name", std::string(81, 'n')}, {"expected_name", "Helper"}}, "invalid_argument", "Invalid name."},
      {{{"name", "a\nb"}, {"expected_name", "Helper"}}, "invalid_argument", "Invalid name."},
      // name is checked before expected_name
      {{{"name", ""}, {"expected_name", ""}}, "invalid_argument", "Invalid name."},
      {{{"name", "New"}, {"expected_name", 5}}, "invalid_argument", "Invalid expected_name."},
      {{{"name", "Del\x7f"}, {"expected_name", "Helper"}}, "invalid_argument",
       "The name cannot contain control characters."},
  };
  for (const auto& [data, code, message] : cases) {
    SCOPED_TRACE(data.dump());
    expect_broker_error([&, &data = data] { broker_->rename_agent(Actor::admin(), id, data); }, code, message, 400);
  }
  expect_broker_error(
      [&] { broker_->rename_agent(Actor::admin(), new_uuid_hex(), {{"name", "New"}, {"expected_name", "Helper"}}); },
      "invalid_agent", "The agent does not exist or has been revoked.", 404);
  EXPECT_EQ(broker_->agent(id).name, "Helper");
  EXPECT_THAT(event_kinds(id), ::testing::ElementsAre("agent_created"));
}

// Rename works as a compare-and-set. It applies when expected_name equals the stored name. If it
// does not, but the new name already equals the stored name, the call succeeds without a wake-up
// or an event. Otherwise it fails with 409 AGENT_NAME_CHANGED and leaves the name unchanged.
TEST_F(AgentsTest, RenameComparesWithTheNameTheOperatorSaw) {
  Json agent = enrol("Helper", "openai");
  const std::string id = agent["id"];
  // The baseline makes each later assertion count only wake-ups caused by this test's calls.
  int wakes = chat_->wake_count();

  Json renamed = broker_->rename_agent(Actor::admin(), id, {{"name", "Desk GPT"}, {"expected_name", "Helper"}});
  // The rename reply carries id, name and provider, never the token.
  EXPECT_EQ(renamed, (Json{{"id", id}, {"name", "Desk GPT"}, {"provider", "openai"}}));
  EXPECT_EQ(broker_->agent(id).name, "Desk GPT");
  EXPECT_EQ(chat_->wake_count(), wakes + 1);
  EXPECT_THAT(event_kinds(id), ::testing::ElementsAre("agent_created", "agent_renamed"));

  // Stale expected name, but the same new name: nothing changes and nothing is logged.
  Json again = broker_->rename_agent(Actor::admin(), id, {{"name", "Desk GPT"}, {"expected_name", "Helper"}});
  EXPECT_EQ(again["name"], "Desk GPT");
  EXPECT_EQ(chat_->wake_count(), wakes + 1);
  EXPECT_THAT(event_kinds(id), ::testing::ElementsAre("agent_created", "agent_renamed"));

  // Stale expected name and a different new name: another window changed it.
  expect_broker_error(
      [&] { broker_->rename_agent(Actor::admin(), id, {{"name", "Third"}, {"expected_name", "Helper"}}); },
      "AGENT_NAME_CHANGED", "The name changed in another window. Refresh first.", 409);
  EXPECT_EQ(broker_->agent(id).name, "Desk GPT");
}

// Seeds rows for the revoked agent and for a bystander, then checks that revocation touches only
// the revoked agent's rows. Its active grant becomes revoked, its pending requests become denied
// with a stored failed response, and its consumed and completed rows keep their status.
TEST_F(AgentsTest, RevocationEndsAccessGrantsPendingRowsAndTheLease) {
  auto lease = std::make_shared<LeaseLog>();
  // The recorder is installed before any revocation, so the broker's release call reaches it.
  BrokerTestAccess::set_input_controller(*broker_, lease);
  Json agent = enrol();
  Json bystander = enrol("Bystander");
  const std::string id = agent["id"];
  const std::string other = bystander["id"];
  auto& db = broker_->db();
  // The inserts fill columns by position, so they depend on the table's column order.
  auto add_request = [&](const std::string& row_id, const std::string& owner, const std::string& status) {
    db.run("INSERT INTO requests VALUES (?, ?, ?, 'fp', ?, 'screen.on', '{}', NULL, ?, 1.0, NULL)",
           {row_id, owner, "req-" + row_id, owner, status});
  };
  add_request("p1", id, "pending");
  add_request("p2", id, "pending");
  add_request("c1", id, "completed");
  add_request("o1", other, "pending");
  auto add_grant = [&](const std::string& grant_id, const std::string& owner, const std::string& status) {
    db.run("INSERT INTO grants VALUES (?, ?, '[]', 'local', 'persistent', 1.0, NULL, ?, NULL, NULL)",
           {grant_id, owner, status});
  };
  add_grant("g1", id, "active");
  add_grant("g2", id, "consumed");
  add_grant("g3", other, "active");
  const std::string token = agent["token"];
  int wakes = chat_->wake_count();

  Json reply = broker_->revoke_agent(Actor::admin(), id);
  EXPECT_EQ(reply, (Json{{"id", id}, {"status", "revoked"}}));
  expect_broker_error([&] { broker_->authenticate(token); }, "unauthorized", "Invalid or revoked credentials.", 401);
  // The lease is released exactly once, and only for the revoked agent.
  EXPECT_THAT(lease->released, ::testing::ElementsAre(id));
  EXPECT_EQ(chat_->wake_count(), wakes + 1);

  auto status_of = [&](const char* table, const std::string& row_id) {
    return db.query_one(std::string("SELECT status FROM ") + table + " WHERE id = ?", {row_id})->text("status");
  };
  EXPECT_EQ(status_of("grants", "g1"), "revoked");
  EXPECT_EQ(status_of("grants", "g2"), "consumed");
  EXPECT_EQ(status_of("grants", "g3"), "active");
  EXPECT_EQ(status_of("requests", "p1"), "denied");
  EXPECT_EQ(status_of("requests", "c1"), "completed");
  EXPECT_EQ(status_of("requests", "o1"), "pending");
  // The exact string comparison relies on the stored response being canonical JSON with its keys
  // in sorted order.
  EXPECT_EQ(db.query_one("SELECT response FROM requests WHERE id = 'p2'")->text("response"),
            R"({"error":{"code":"denied","message":"Agent access was revoked."},"request_id":"req-p2","status":"failed"})");
  auto event = db.query_one("SELECT message FROM events WHERE kind = 'agent_revoked' AND agent_id = ?", {id});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->text("message"), "Agent access and active grants were revoked.");

  // Revoking again answers the same; the row stays to name the agent's history.
  EXPECT_EQ(broker_->revoke_agent(Actor::admin(), id), reply);
  EXPECT_EQ(status_of("agents", id), "revoked");
  // The bystander's access is untouched by the other agent's revocation.
  EXPECT_NO_THROW(broker_->check_actor(Actor(other, "agent"), false));
  // An unknown id gives not_found 404 here, unlike the invalid_agent code used by agent() and
  // rename.
  expect_broker_error([&] { broker_->revoke_agent(Actor::admin(), new_uuid_hex()); }, "not_found",
                      "Agent not found.", 404);
}

// The lease step throws partway through revocation. The runtime_error reaches the caller
// unchanged, the token still authenticates, and no agent_revoked event remains, so the database
// steps are undone.
TEST_F(AgentsTest, FailedRevocationRollsBackEveryStep) {
  class FailingLease : public InputControllerComponent {
   public:
    void release_lease_of(const std::string&) override { throw std::runtime_error("input controller failed"); }
    void stop_as_operator() override {}
  };
  BrokerTestAccess::set_input_controller(*broker_, std::make_shared<FailingLease>());
  Json agent = enrol();
  EXPECT_THROW(broker_->revoke_agent(Actor::admin(), agent["id"]), std::runtime_error);
  EXPECT_EQ(broker_->authenticate(agent["token"].get<std::string>()), Actor(agent["id"], "agent"));
  EXPECT_THAT(event_kinds(agent["id"]), ::testing::ElementsAre("agent_created"));
}

// Expiry is inclusive: a grant whose expires_at equals now expires. A null expires_at never
// expires, and rows that are not active keep their status.
TEST_F(AgentsTest, ExpireMarksOnlyElapsedTimedGrants) {
  auto& db = broker_->db();
  const double now = clock_->now();
  const std::vector<std::tuple<const char*, const char*, SqlValue, const char*>> grants = {
      // id, status, expires_at, status after expire
      {"past", "active", now - 1, "expired"},
      {"now", "active", now, "expired"},
      {"future", "active", now + 1, "active"},
      {"no-end", "active", nullptr, "active"},
      {"revoked", "revoked", now - 1, "revoked"},
  };
  for (const auto& [id, status, expires, _] : grants) {
    // expires_at is bound as an SqlValue so the nullptr case inserts SQL NULL.
    db.run("INSERT INTO grants VALUES (?, 'a', '[]', 'local', 'minutes', 1.0, ?, ?, NULL, NULL)",
           {std::string(id), expires, std::string(status)});
  }
  broker_->expire();
  for (const auto& [id, _, expires, after] : grants) {
    EXPECT_EQ(db.query_one("SELECT status FROM grants WHERE id = ?", {std::string(id)})->text("status"), after) << id;
  }
}

// event() opens no transaction of its own here, so whether its row survives depends on the
// caller's commit. An event logged without an agent leaves agent_id NULL.
TEST_F(AgentsTest, EventJoinsTheCallersTransaction) {
  {
    SqliteTransaction tx(broker_->db());
    broker_->event("settings_changed", "Chat notifications disabled");
    // Not committed: rolled back with the caller's transaction.
  }
  EXPECT_EQ(broker_->db().query_one("SELECT COUNT(*) AS n FROM events")->integer("n"), 0);
  {
    SqliteTransaction tx(broker_->db());
    broker_->event("settings_changed", "Chat notifications disabled");
    tx.commit();
  }
  auto row = broker_->db().query_one("SELECT * FROM events");
  EXPECT_EQ(row->text("kind"), "settings_changed");
  EXPECT_TRUE(row->is_null("agent_id"));
}

}  // namespace
}  // namespace talvex
