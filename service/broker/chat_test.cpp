/*
 * Tests the broker's chat facade against its chat store, using a fixture that starts a broker on a
 * manual clock wrapped in a wall-read counter and registers two agents, Alpha and Beta. Most tests
 * call a broker chat method (send, read, edit, wait, export, status, operator read) and check
 * either the JSON result or, through expect_broker_error, the error code, message and HTTP status.
 * Wait tests run chat_wait on a second thread, spin until the store reports a registered waiter,
 * then make a change and inspect the future. The wall-read count tells whether that waiter went
 * back to the mailbox. Several tests also query the broker's database tables to check what the
 * idempotency and event records hold.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "service/chat/chat_store.h"
#include "service/broker/test_support.h"

namespace talvex {
namespace {

using ::testing::ElementsAre;

// The fixture's manual clock, counting its wall readings. Every mailbox read reads the wall
// clock (its eviction pass does), while a waiter that only waits reads the monotonic clock, so
// the count tells whether a waiter read the mailbox again.
class WallReadCounter : public Clock {
 public:
  // Shares ownership of the fixture's manual clock, so advancing clock_ in a test moves the time
  // this wrapper reports.
  explicit WallReadCounter(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}
  // Counts every wall reading before delegating; a waiter thread calls this while the test thread
  // reads the count.
  double now() override {
    ++reads_;
    return inner_->now();
  }
  // Delegates without counting, so a waiter that only checks its deadline leaves reads()
  // unchanged.
  double monotonic() override { return inner_->monotonic(); }
  std::int64_t reads() const { return reads_.load(); }

 private:
  std::shared_ptr<ManualClock> inner_;
  // Atomic because the broker's threads increment it while the test thread loads it.
  std::atomic<std::int64_t> reads_{0};
};

// SetUp starts the broker on the counting clock, then creates Alpha and Beta and keeps their
// actors and tokens for the tests.
class ChatFacadeTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // Wraps the base fixture's clock_, which tests keep advancing directly.
    wall_reads_ = std::make_shared<WallReadCounter>(clock_);
    BrokerOptions o = options();
    o.clock = wall_reads_;
    // Every wall reading the broker makes now passes through wall_reads_.
    broker_ = start(std::move(o));
    Json a = broker_->create_agent(Actor::admin(), {{"name", "Alpha"}, {"provider", "openai"}});
    // Separates the two agent creations by one second on the manual clock.
    clock_->advance(1);
    Json b = broker_->create_agent(Actor::admin(), {{"name", "Beta"}, {"provider", "anthropic"}});
    // Actor ids come from the create_agent responses; the tokens are kept for the credential
    // tests.
    alpha_ = Actor(a["id"], "agent");
    beta_ = Actor(b["id"], "agent");
    alpha_token_ = a["token"];
    beta_token_ = b["token"];
  }

  // Wraps chat_send with the three usual arguments; the task goes in the separate optional
  // parameter, never in the data.
  Json send(const Actor& actor, const std::string& to, const std::string& text, const std::string& request_id,
            const std::optional<std::string>& task = std::nullopt) {
    return broker_->chat_send(actor, {{"to", to}, {"text", text}, {"request_id", request_id}}, task);
  }
  // Reads result.message.id from a completed send response.
  std::int64_t sent_id(const Json& response) { return response["result"]["message"]["id"].get<std::int64_t>(); }
  // The store the broker opened; BrokerOpensTheRealChatStore checks that the pointer is non-null.
  ChatStore& mailbox() { return *broker_->chat()->store(); }

  // Starts a wait and returns once it waits on the change signal, its first read done (or
  // once it answered).
  std::future<Json> start_wait(const Actor& actor, const Json& data) {
    // launch::async forces a real thread, and actor and data are captured by value so they outlive
    // the caller's temporaries. The loop also stops on a ready future, because a wait that answers
    // at once never registers and would leave waiter_count at zero forever.
    auto waiting = std::async(std::launch::async, [this, actor, data] { return broker_->chat_wait(actor, data); });
    while (mailbox().waiter_count() == 0 &&
           waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
    return waiting;
  }
  // The wait's result, or its error as {"error": code, "status": status}.
  static Json outcome(std::future<Json>& waiting) {
    // get() rethrows the waiter thread's exception, and a BrokerError is reduced to its code and
    // status so check lambdas can compare plain JSON. Other exceptions propagate.
    try {
      return waiting.get()["result"];
    } catch (const BrokerError& error) {
      return {{"error", error.code()}, {"status", error.status()}};
    }
  }

  std::shared_ptr<WallReadCounter> wall_reads_;
  std::shared_ptr<Broker> broker_;
  Actor alpha_{"", "agent"};
  Actor beta_{"", "agent"};
  std::string alpha_token_, beta_token_;
};

// The store must exist and its database file must be created in the fixture directory.
TEST_F(ChatFacadeTest, BrokerOpensTheRealChatStore) {
  ASSERT_NE(broker_->chat()->store(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "chat.sqlite3"));
}

// Each case is expected to fail a single validation. Cases that pair two fields that are each
// valid, such as preview_chars with mark_read_ids, show the combined rule that applies. Some cases
// show that "after" is validated under since_id's name, that 2.0 is refused as a limit although it
// is integral, and that revision keys must match a selected id written as canonical decimal ("03"
// fails).
TEST_F(ChatFacadeTest, ReadOptionsAreCheckedInOrder) {
  struct Case {
    Json data;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"since", 1}}, "Unexpected chat query argument."},
      {{{"timeout_seconds", 1}}, "Unexpected chat query argument."},
      {{{"after", 5}, {"since_id", 6}}, "Conflicting chat cursors."},
      {{{"since_id", -1}}, "since_id must be an integer from 0 to 9223372036854775807."},
      {{{"after", true}}, "since_id must be an integer from 0 to 9223372036854775807."},
      {{{"limit", 0}}, "limit must be an integer from 1 to 100."},
      {{{"limit", 2.0}}, "limit must be an integer from 1 to 100."},
      {{{"unread_only", 1}}, "unread_only must be a boolean."},
      {{{"exclude_remote", "yes"}}, "exclude_remote must be boolean."},
      {{{"exclude_self", nullptr}}, "exclude_self must be a boolean."},
      {{{"compact", 0}}, "compact must be a boolean."},
      {{{"preview_chars", 4001}}, "preview_chars must be an integer from 1 to 4000."},
      {{{"mark_read", "false"}}, "mark_read must be a boolean."},
      {{{"mark_read_ids", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
                                       43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62,
                                       63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82,
                                       83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101})}},
       "Select at most 100 message IDs to mark read."},
      {{{"mark_read_ids", {0}}}, "message id must be an integer from 1 to 9223372036854775807."},
      {{{"mark_read_ids", {3}}, {"mark_read_revisions", {3}}},
       "mark_read_revisions must map selected IDs to their fetched revision."},
      {{{"mark_read_ids", {3}}, {"mark_read_revisions", {{"03", 0}}}}, "A revision must belong to a selected message id."},
      {{{"mark_read_ids", {3}}, {"mark_read_revisions", {{"4", 0}}}}, "A revision must belong to a selected message id."},
      {{{"mark_read_ids", {3}}, {"mark_read_revisions", {{"3", -1}}}},
       "read revision must be an integer from 0 to 9223372036854775807."},
      {{{"exclude_revisions", {{"01", 1}}}}, "Excluded revision IDs must be decimal message IDs."},
      {{{"exclude_revisions", {{"9999999999999999999", 1}}}},
       "excluded id must be an integer from 1 to 9223372036854775807."},
      {{{"exclude_revisions", {{"7", true}}}}, "excluded revision must be an integer from 0 to 9223372036854775807."},
      {{{"preview_chars", 100}, {"mark_read_ids", {3}}},
       "A preview cannot mark messages read. Use a separate full read or explicit acknowledgement."},
      {{{"before_id", 0}}, "before_id must be an integer from 1 to 9223372036854775807."},
      {{{"before_id", 9}, {"since_id", 2}}, "before_id cannot be combined with a nonzero since_id."},
  };
  // SCOPED_TRACE prints the offending data when a case fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    expect_broker_error([&] { broker_->chat_read(alpha_, c.data); }, "invalid_argument", c.message, 400);
  }
  // A non-object body is refused with the same message as an unknown argument.
  expect_broker_error([&] { broker_->chat_read(alpha_, Json::array()); }, "invalid_argument",
                      "Unexpected chat query argument.", 400);
}

// Equal after and since_id values are accepted as one cursor, unlike 5 and 6 above. Seven
// broadcasts get ids 1 to 7, so reading after 5 returns 6 and 7.
TEST_F(ChatFacadeTest, EqualCursorAliasesReadAfterThatId) {
  for (int i = 0; i < 7; ++i) send(Actor::admin(), "all", "note " + std::to_string(i), "n" + std::to_string(i));
  Json result = broker_->chat_read(alpha_, {{"after", 5}, {"since_id", 5}})["result"];
  std::vector<std::int64_t> ids;
  for (const auto& m : result["messages"]) ids.push_back(m["id"]);
  EXPECT_THAT(ids, ElementsAre(6, 7));
  EXPECT_EQ(result["current_actor_id"], alpha_.id());
  EXPECT_EQ(result["auto_reply_triggered"], false);
}

// Posts five messages from five kinds of sender: the operator directly to Alpha, a controller
// notice, a remote peer, an unregistered id, and Beta, who is then revoked. The operator reads
// with mark_read false, so Alpha's unread state survives for the checks.
TEST_F(ChatFacadeTest, ReadDecoratesSendersAndUnreadReaders) {
  send(Actor::admin(), alpha_.id(), "for alpha", "s1");
  broker_->chat()->post_notice("controller", "all", "notice");
  mailbox().send("remote-peer:abc", "all", "from afar");
  mailbox().send("ghost", "all", "who am I");
  send(beta_, "all", "beta speaks", "s2");
  broker_->revoke_agent(Actor::admin(), beta_.id());

  Json result = broker_->chat_read(Actor::admin(), {{"mark_read", false}})["result"];
  ASSERT_EQ(result["messages"].size(), 5u);
  const Json& to_alpha = result["messages"][0];
  // The operator's post is shown with the fixed user identity, and only Alpha, its recipient, is
  // listed as not having read it.
  EXPECT_EQ(to_alpha["sender"], Json({{"id", "user"}, {"name", "회장님"}, {"provider", "user"}, {"kind", "user"}}));
  EXPECT_EQ(to_alpha["unread_by"],
            Json::array({{{"actor_id", alpha_.id()}, {"name", "Alpha"}, {"provider", "openai"}, {"kind", "agent"}}}));
  EXPECT_EQ(to_alpha["unread_agent_ids"], Json::array({alpha_.id()}));
  EXPECT_EQ(to_alpha["editable"], true);
  EXPECT_EQ(result["messages"][1]["sender"]["name"], "Talvex · 시스템 알림");
  EXPECT_EQ(result["messages"][1]["editable"], false);
  // The remote sender is recognised by its "remote-peer:" prefix; the part after the prefix
  // becomes origin_peer_id, and such posts never grant authority.
  const Json& remote = result["messages"][2];
  EXPECT_EQ(remote["sender"], Json({{"id", "remote-peer:abc"}, {"name", "다른 PC · abc"}, {"provider", "remote"},
                                    {"kind", "remote_peer"}}));
  EXPECT_EQ(remote["grants_authority"], false);
  EXPECT_EQ(remote["origin_peer_id"], "abc");
  // An unregistered sender id gets a fixed placeholder name, while a revoked agent keeps its
  // registered name.
  EXPECT_EQ(result["messages"][3]["sender"]["name"], "연결 해제된 AI");
  const Json& revoked = result["messages"][4];
  EXPECT_EQ(revoked["sender"]["name"], "Beta");
  // The operator may edit an agent's post; the store still decides the lock.
  EXPECT_EQ(revoked["editable"], true);
  // Alpha, the recipient of the operator's message, cannot edit it.
  EXPECT_EQ(broker_->chat_read(alpha_, {{"compact", true}})["result"]["messages"][0]["editable"], false);

  // Participants: the operator, then active agents only.
  ASSERT_EQ(result["participants"].size(), 2u);
  EXPECT_EQ(result["participants"][1]["id"], alpha_.id());
  EXPECT_TRUE(result["participants"][1].contains("visible_unread_count"));
  EXPECT_EQ(result["unread_agent_ids"], Json::array({alpha_.id()}));
  EXPECT_EQ(result["participant_activity_scope"], "caller_visible_messages");

  // A compact read drops the participant list and flags the omission both on the result and on
  // each message.
  Json compact = broker_->chat_read(alpha_, {{"compact", true}, {"mark_read", false}})["result"];
  EXPECT_EQ(compact["participant_details_omitted"], true);
  EXPECT_FALSE(compact.contains("participants"));
  EXPECT_EQ(compact["messages"][0]["participant_details_omitted"], true);
}

// An agent's default read excludes remote posts unless exclude_remote is false; the operator's
// default read includes them.
TEST_F(ChatFacadeTest, AgentReadsHideRemotePostsUnlessAsked) {
  mailbox().send("remote-peer:abc", "all", "from afar");
  send(Actor::admin(), "all", "local", "s1");
  EXPECT_EQ(broker_->chat_read(alpha_, Json::object())["result"]["messages"].size(), 1u);
  EXPECT_EQ(broker_->chat_read(alpha_, {{"exclude_remote", false}})["result"]["messages"].size(), 2u);
  EXPECT_EQ(broker_->chat_read(Actor::admin(), Json::object())["result"]["messages"].size(), 2u);
}

// The edit moves the message to revision 1, so the replay must return the message's current state
// rather than what was first sent.
TEST_F(ChatFacadeTest, ReplayedSendReturnsTheCurrentMessageAndStoresNothingNew) {
  Json first = send(alpha_, "user", "hello", "r1");
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["result"]["delivery"], "stored");
  EXPECT_EQ(first["result"]["message"]["text"], "hello");
  const std::int64_t id = sent_id(first);
  broker_->chat_edit(alpha_, {{"message_id", id}, {"text", "hello there"}, {"expected_revision", 0}});

  // "recipient" is an alias of "to": same normalised arguments, same fingerprint.
  Json again = broker_->chat_send(alpha_, {{"recipient", "user"}, {"text", "hello"}, {"request_id", "r1"}}, std::nullopt);
  EXPECT_EQ(sent_id(again), id);
  EXPECT_EQ(again["result"]["message"]["revision"], 1);
  EXPECT_EQ(again["result"]["message"]["text"], "hello there");
  // Only one request row and one stored message exist after the replay, so the replay neither
  // re-ran the send nor recorded it again.
  EXPECT_EQ(broker_->db().query("SELECT id FROM requests WHERE action = 'chat.send'").size(), 1u);
  EXPECT_EQ(mailbox().status("user")["message_count"], 1);

  auto row = broker_->db().query_one("SELECT payload, args, agent_id FROM requests WHERE request_id = 'r1'");
  // The stored payload is an HMAC digest rather than the text, and args keeps only counts: "hello"
  // is 5 characters.
  EXPECT_EQ(row->text("payload").rfind("hmac-sha256:", 0), 0u);
  EXPECT_EQ(parse_strict(row->text("args")), Json({{"attachment_count", 0}, {"text_characters", 5}, {"to", "user"}}));
  EXPECT_EQ(row->text("agent_id"), alpha_.id());

  const std::string conflict = "This request_id already belongs to different arguments.";
  // Reusing r1 with different text, or with the same text under a task, changes the fingerprint
  // and is refused with 409.
  expect_broker_error([&] { send(alpha_, "user", "other text", "r1"); }, "idempotency_conflict", conflict, 409);
  expect_broker_error([&] { send(alpha_, "user", "hello", "r1", "task-1"); }, "idempotency_conflict", conflict, 409);
  // Another caller's id space is its own.
  EXPECT_EQ(send(beta_, "user", "other text", "r1")["status"], "completed");
}

// Each case breaks one rule of chat_send. task_id inside the data is refused because the task
// travels only in the separate parameter. A 101-character recipient is invalid, whitespace-only
// text counts as empty, and an attachment without sha256 and size_bytes is rejected.
TEST_F(ChatFacadeTest, SendRefusals) {
  struct Case {
    Json data;
    std::string code;
    std::string message;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"to", "all"}, {"text", "x"}, {"request_id", "q"}, {"task_id", "t"}}, "invalid_argument",
       "Chat send accepts to, text, attachments and request_id only.", 400},
      {{{"to", "all"}, {"recipient", "user"}, {"text", "x"}, {"request_id", "q"}}, "invalid_argument",
       "Conflicting chat recipients.", 400},
      {{{"to", std::string(101, 'a')}, {"text", "x"}, {"request_id", "q"}}, "invalid_argument", "Invalid to.", 400},
      {{{"to", "all"}, {"text", "x"}}, "invalid_argument", "Invalid request_id.", 400},
      {{{"to", "all"}, {"text", "   "}, {"request_id", "q"}}, "invalid_argument",
       "Chat accepts 1 to 32000 characters of plain text.", 400},
      {{{"to", "all"}, {"text", "x"}, {"attachments", {{{"path", "a"}}}}, {"request_id", "q"}}, "invalid_argument",
       "Attachments require path, sha256 and size_bytes only.", 400},
      {{{"to", "nobody"}, {"text", "x"}, {"request_id", "q1"}}, "invalid_agent",
       "The agent does not exist or has been revoked.", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    expect_broker_error([&] { broker_->chat_send(alpha_, c.data, std::nullopt); }, c.code, c.message, c.status);
  }
  // Ending t1 for Alpha blocks only Alpha's sends under t1; Beta's own t1 is still open.
  broker_->end_task(alpha_, "t1");
  expect_broker_error([&] { send(alpha_, "user", "x", "q2", "t1"); }, "task_ended", "The task has already ended.", 409);
  EXPECT_EQ(send(beta_, "user", "x", "q2", "t1")["status"], "completed");
  // None of Alpha's refused sends, including the task_ended one, left a request row.
  EXPECT_TRUE(broker_->db().query("SELECT id FROM requests WHERE caller = ?", {alpha_.id()}).empty());
}

// Revoking Beta first shows that a revoked agent's token is still refused.
TEST_F(ChatFacadeTest, TextsHoldingProgramCredentialsAreRefused) {
  broker_->revoke_agent(Actor::admin(), beta_.id());
  const std::string admin = broker_->admin_token();
  // Alpha's token embedded in a longer run of word characters is accepted below, while the same
  // token set off by parentheses, a space, or a path separator and extension is refused.
  const std::string long_run = std::string(10, 'x') + alpha_token_ + std::string(60, 'y');
  struct Case {
    std::string label;
    Json data;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"operator token", {{"to", "user"}, {"text", "key: " + admin}}, true},
      {"agent token", {{"to", "user"}, {"text", "(" + alpha_token_ + ")"}}, true},
      {"revoked agent token", {{"to", "user"}, {"text", beta_token_ + " was mine"}}, true},
      {"token in an attachment path",
       {{"to", "user"}, {"text", "see file"},
        {"attachments", {{{"path", "C:/x/" + alpha_token_ + ".txt"}, {"sha256", std::string(64, 'a')}, {"size_bytes", 1}}}}},
       true},
      {"token inside a longer run", {{"to", "user"}, {"text", long_run}}, false},
      {"other long text", {{"to", "user"}, {"text", std::string(64, 'Q')}}, false},
  };
  // Each case gets its own request_id, so an idempotency conflict cannot mask the result under
  // test.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Json data = c.data;
    data["request_id"] = "cred-" + std::to_string(n++);
    if (c.refused) {
      expect_broker_error([&] { broker_->chat_send(alpha_, data, std::nullopt); }, "CHAT_SENSITIVE_CONTENT",
                          "Controller credentials are not accepted in chat.", 400);
    } else {
      EXPECT_EQ(broker_->chat_send(alpha_, data, std::nullopt)["status"], "completed");
    }
  }
  // Editing a message to contain the operator token is refused the same way as sending it.
  const std::int64_t id = sent_id(send(alpha_, "user", "fine", "cred-edit"));
  expect_broker_error(
      [&] { broker_->chat_edit(alpha_, {{"message_id", id}, {"text", admin}, {"expected_revision", 0}}); },
      "CHAT_SENSITIVE_CONTENT", "Controller credentials are not accepted in chat.", 400);
}

// Moving the wall clock past retention lets the next store read evict the message. The replay then
// answers expired instead of sending again.
TEST_F(ChatFacadeTest, ReplayOfAnEvictedMessageAnswersExpired) {
  send(alpha_, "user", "old news", "r1");
  clock_->advance(RETENTION_SECONDS + 10);
  Json replay = send(alpha_, "user", "old news", "r1");
  EXPECT_EQ(replay, Json({{"status", "expired"},
                          {"request_id", "r1"},
                          {"error",
                           {{"code", "CHAT_MESSAGE_EXPIRED"},
                            {"message",
                             "The original message is no longer retained. This request ID will not send it again."}}}}));
  // The pipeline's lookup rebuilds the same way.
  EXPECT_EQ(broker_->lookup_execution(alpha_, "r1")["status"], "expired");
}

// With the store closed, the send fails; the failure is recorded under r1, and the replay returns
// that failure rather than retrying.
TEST_F(ChatFacadeTest, StoreFailureIsRecordedAndReplayedAsTheSameFailure) {
  broker_->chat()->close();
  const Json failed = {{"status", "failed"},
                       {"request_id", "r1"},
                       {"error",
                        {{"code", "CHAT_STORE_FAILED"},
                         {"message",
                          "The message could not be stored. Do not resend under a different request ID without "
                          "checking delivery."}}}};
  EXPECT_THAT(send(alpha_, "user", "lost", "r1"), SameJson(failed));
  EXPECT_THAT(send(alpha_, "user", "lost", "r1"), SameJson(failed));
  // Only the first attempt logs an event; the replay writes none.
  auto events = broker_->db().query("SELECT message FROM events WHERE kind = 'chat_send'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text("message"), "A chat send request failed.");
}

// Sending through the generic execute path records the task_id and claims r1's id in the core
// namespace for this caller.
TEST_F(ChatFacadeTest, ChatSendThroughExecuteClaimsTheCoreNamespace) {
  Json response = broker_->execute(alpha_, {{"action", "chat.send"}, {"args", {{"to", "user"}, {"text", "hi"}}},
                                            {"request_id", "e1"}, {"task_id", "t9"}});
  EXPECT_EQ(response["status"], "completed");
  EXPECT_EQ(broker_->db().query_one("SELECT task_id FROM requests WHERE request_id = 'e1'")->text("task_id"), "t9");
  EXPECT_EQ(broker_->db()
                .query_one("SELECT namespace FROM request_namespaces WHERE caller = ? AND request_id = 'e1'",
                           {alpha_.id()})
                ->text("namespace"),
            "core");
  // The same id for another broker action is a different fingerprint.
  expect_broker_error([&] { broker_->execute(alpha_, {{"action", "screen.on"}, {"request_id", "e1"}}); },
                      "idempotency_conflict", "This request_id already belongs to a different action or arguments.",
                      409);
}

// Each step below depends on the state the step before it left.
TEST_F(ChatFacadeTest, EditConflictsAndViewedLock) {
  const std::int64_t id = sent_id(send(Actor::admin(), alpha_.id(), "draft", "e1"));
  // Without expected_revision, the edit is refused before the message is looked up.
  expect_broker_error([&] { broker_->chat_edit(alpha_, {{"message_id", id}, {"text", "x"}}); }, "invalid_argument",
                      "message_id, text and expected_revision are required.", 400);
  expect_broker_error(
      [&] { broker_->chat_edit(alpha_, {{"message_id", 0}, {"text", "x"}, {"expected_revision", 0}}); },
      "invalid_argument", "message_id must be an integer from 1 to 9223372036854775807.", 400);
  // The operator's edit moves revision 0 to 1, so a second edit that still expects 0 conflicts.
  Json edited = broker_->chat_edit(Actor::admin(), {{"message_id", id}, {"text", "final"}, {"expected_revision", 0}});
  EXPECT_EQ(edited["result"]["message"]["revision"], 1);
  EXPECT_EQ(edited["result"]["message"]["sender"]["id"], "user");
  expect_broker_error(
      [&] { broker_->chat_edit(Actor::admin(), {{"message_id", id}, {"text", "again"}, {"expected_revision", 0}}); },
      "CHAT_EDIT_CONFLICT", "The message changed. Refresh it before editing again.", 409);
  // Beta is neither the sender nor the recipient, so the message is reported as unavailable rather
  // than forbidden.
  expect_broker_error(
      [&] { broker_->chat_edit(beta_, {{"message_id", id}, {"text", "mine"}, {"expected_revision", 1}}); },
      "CHAT_MESSAGE_UNAVAILABLE", "The message is unavailable to this caller.", 404);
  // Alpha's default read marks revision 1 read, and Alpha is the only receiving agent, so the
  // message is locked against further edits.
  broker_->chat_read(alpha_, Json::object());
  expect_broker_error(
      [&] { broker_->chat_edit(Actor::admin(), {{"message_id", id}, {"text", "late"}, {"expected_revision", 1}}); },
      "CHAT_ALREADY_VIEWED", "All receiving AI have read this revision. It can no longer be edited.", 409);
}

TEST_F(ChatFacadeTest, WaitTimeoutRulesAndEffectiveMaximum) {
  // Values above 60, booleans, negatives, strings and null all give the same message.
  for (const Json& bad : {Json(61), Json(true), Json(-1), Json("5"), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    expect_broker_error([&] { broker_->chat_wait(alpha_, {{"timeout_seconds", bad}}); }, "invalid_argument",
                        "timeout_seconds must be from 0 to 60 (effective maximum 50).", 400);
  }
  // mark_read is a read option that a wait does not accept.
  expect_broker_error([&] { broker_->chat_wait(alpha_, {{"mark_read", false}}); }, "invalid_argument",
                      "Unexpected chat query argument.", 400);

  // A zero timeout returns at once and times out when nothing qualifies.
  Json none = broker_->chat_wait(alpha_, {{"timeout_seconds", 0}})["result"];
  EXPECT_EQ(none["timed_out"], true);
  EXPECT_EQ(none["effective_timeout_seconds"], 0);

  send(Actor::admin(), alpha_.id(), "waiting for you", "w1");
  // A request for 60 seconds is accepted but capped at an effective 50; the message already there
  // answers immediately.
  Json found = broker_->chat_wait(alpha_, {{"timeout_seconds", 60}})["result"];
  EXPECT_EQ(found["timed_out"], false);
  EXPECT_EQ(found["requested_timeout_seconds"], 60);
  EXPECT_EQ(found["effective_timeout_seconds"], 50);
  EXPECT_EQ(found["exclude_self"], true);
  // A wait never marks read.
  EXPECT_EQ(mailbox().status(alpha_.id())["unread_count"], 1);
  // Fractional timeouts are kept as given.
  EXPECT_EQ(broker_->chat_wait(alpha_, {{"timeout_seconds", 0.5}})["result"]["effective_timeout_seconds"], 0.5);
}

// The waiter registers before Beta sends. If the waiter held the broker lock while waiting, the
// send could not take it and the test would hang until the waiter's timeout.
TEST_F(ChatFacadeTest, WaitEndsOnAnotherCallersSendWithoutHoldingTheBrokerLock) {
  auto waiting = std::async(std::launch::async, [&] { return broker_->chat_wait(alpha_, {{"timeout_seconds", 30}}); });
  while (mailbox().waiter_count() == 0) std::this_thread::yield();
  // The send takes the broker lock, which the waiter must not hold.
  send(beta_, alpha_.id(), "wake up", "w1");
  Json result = waiting.get()["result"];
  EXPECT_EQ(result["timed_out"], false);
  ASSERT_EQ(result["messages"].size(), 1u);
  EXPECT_EQ(result["messages"][0]["text"], "wake up");
}

// The count is taken once the waiter is registered, so any later mailbox read by the waiter would
// raise it.
TEST_F(ChatFacadeTest, IdleWaiterMakesNoReadWhileTheChangeSignalStays) {
  auto waiting = start_wait(alpha_, {{"timeout_seconds", 30}});
  const std::int64_t reads = wall_reads_->reads();
  // Each step is longer than a re-read interval of a polling waiter on the broker's clock, and
  // leaves it the real time to make that read.
  for (int step = 0; step < 8; ++step) {
    // Eight one-second steps stay inside the 30-second timeout, and each real 100 ms sleep gives a
    // polling waiter time to read.
    clock_->advance(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(wall_reads_->reads(), reads);
  EXPECT_EQ(mailbox().waiter_count(), 1u);
  // The deadline makes the one further read, whose answer times out.
  clock_->advance(30);
  const Json result = outcome(waiting);
  EXPECT_EQ(result["timed_out"], true);
  EXPECT_GT(wall_reads_->reads(), reads);
}

// The cases share one broker and run in order. The revocation removes Alpha, so the close case,
// which ends the broker, comes last and waits as Beta.
TEST_F(ChatFacadeTest, EveryChangeThatAltersAReadWakesTheWaiter) {
  // Past every message so far, all of them read: only what the change brings can qualify.
  const auto cursor = [&] {
    broker_->chat_read(alpha_, Json::object());
    return Json{{"since_id", mailbox().status(alpha_.id())["latest_id"]}};
  };
  std::int64_t draft = 0;
  struct Case {
    const char* change;
    const Actor* waiter;
    std::function<Json()> options;
    std::function<void()> make;
    // Whether the read after the change answers; otherwise the waiter waits on to its deadline.
    bool answers;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"send", &alpha_, cursor, [&] { send(beta_, alpha_.id(), "wake up", "c1"); }, true,
       [](const Json& result) {
         EXPECT_EQ(result["timed_out"], false);
         ASSERT_EQ(result["messages"].size(), 1u);
         EXPECT_EQ(result["messages"][0]["text"], "wake up");
       }},
      {"edit", &alpha_,
       [&] {
         // The cursor sits at the draft itself, so only the draft's edit can bring it back into
         // the result, marked revision_pending.
         draft = sent_id(send(Actor::admin(), alpha_.id(), "draft", "c2"));
         return Json{{"since_id", draft}};
       },
       [&] { broker_->chat_edit(Actor::admin(), {{"message_id", draft}, {"text", "final"}, {"expected_revision", 0}}); },
       true,
       [&](const Json& result) {
         EXPECT_EQ(result["timed_out"], false);
         ASSERT_EQ(result["messages"].size(), 1u);
         EXPECT_EQ(result["messages"][0]["id"], draft);
         EXPECT_EQ(result["messages"][0]["revision"], 1);
         EXPECT_EQ(result["messages"][0]["revision_pending"], true);
       }},
      {"rename", &alpha_, cursor,
       [&] { broker_->rename_agent(Actor::admin(), beta_.id(), {{"name", "Gamma"}, {"expected_name", "Beta"}}); },
       false,
       [&](const Json& result) {
         EXPECT_EQ(result["timed_out"], true);
         EXPECT_EQ(result["participants"][2]["id"], beta_.id());
         EXPECT_EQ(result["participants"][2]["name"], "Gamma");
       }},
      {"eviction", &alpha_, cursor,
       [&] {
         // Setting the wall clock past retention and purging archives the messages visible to
         // Alpha, leaving none active.
         clock_->set_wall(clock_->now() + RETENTION_SECONDS + 1);
         broker_->purge_expired_frames();
       },
       false,
       [](const Json& result) {
         EXPECT_EQ(result["timed_out"], true);
         EXPECT_EQ(result["retention"]["active_visible_count"], 0);
         EXPECT_EQ(result["retention"]["archived_visible_count"], 2);
       }},
      {"revocation", &alpha_, cursor, [&] { broker_->revoke_agent(Actor::admin(), alpha_.id()); }, true,
       [](const Json& result) { EXPECT_EQ(result, Json({{"error", "unauthorized"}, {"status", 401}})); }},
      {"close", &beta_, [] { return Json::object(); }, [&] { broker_->close(); }, true,
       [](const Json& result) { EXPECT_EQ(result, Json({{"error", "CHAT_CLOSED"}, {"status", 503}})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // options() may itself send or read, so it runs before the wait starts.
    Json data = c.options();
    data["timeout_seconds"] = 30;
    auto waiting = start_wait(*c.waiter, data);
    // The waiter must really be waiting; a waiter that answered at once would make the case
    // meaningless, and its outcome is printed.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << outcome(waiting).dump();
    std::int64_t reads = 0;
    {
      // Under the broker lock the waiter cannot read yet: the count starts after the change's own reads.
      std::lock_guard guard(broker_->lock());
      c.make();
      reads = wall_reads_->reads();
    }
    // A real-time bound, so a waiter that is never woken fails the case instead of hanging the
    // test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (c.answers) {
      if (waiting.wait_until(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the waiter did not answer";
        // Pushes the waiter past its deadline so its thread ends and outcome() can return.
        clock_->advance(31);
      }
    } else {
      while (wall_reads_->reads() == reads && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      EXPECT_GT(wall_reads_->reads(), reads) << "the waiter did not read again";
      while (mailbox().waiter_count() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      clock_->advance(31);
    }
    c.check(outcome(waiting));
  }
}

// Closing wakes the registered waiter, which answers CHAT_CLOSED; later chat calls get the same
// refusal.
TEST_F(ChatFacadeTest, CloseWakesWaitersWhichThenAnswerClosed) {
  auto waiting = std::async(std::launch::async, [&] { return broker_->chat_wait(alpha_, {{"timeout_seconds", 30}}); });
  while (mailbox().waiter_count() == 0) std::this_thread::yield();
  broker_->close();
  expect_broker_error([&] { waiting.get(); }, "CHAT_CLOSED", "The controller is stopping.", 503);
  expect_broker_error([&] { broker_->chat_status(alpha_); }, "CHAT_CLOSED", "The controller is stopping.", 503);
}

TEST_F(ChatFacadeTest, OperatorDisplayReadNeverAcknowledges) {
  send(alpha_, "user", "for the operator", "o1");
  send(alpha_, beta_.id(), "between agents", "o2");
  // Any acknowledgement option is refused, even an empty mark_read_revisions map: its presence
  // alone is enough.
  for (const Json& data : {Json{{"mark_read", true}}, Json{{"mark_read_ids", {1}}}, Json{{"mark_read_revisions", Json::object()}}}) {
    SCOPED_TRACE(data.dump());
    expect_broker_error([&] { broker_->chat_operator_read(Actor::admin(), data); }, "invalid_argument",
                        "Operator display cannot acknowledge messages. Use the personal mailbox for explicit receipts.",
                        400);
  }
  expect_broker_error([&] { broker_->chat_operator_read(Actor::admin(), {{"loaded_private_revisions", {1}}}); },
                      "invalid_argument", "loaded_private_revisions must map loaded message IDs to revisions.", 400);
  expect_broker_error([&] { broker_->chat_operator_read(alpha_, Json::object()); }, "forbidden",
                      "Only the operator can manage connections and legacy records.", 403);

  // By default the display covers the operator's mailbox and direct messages between local AI. The
  // AI-to-AI message is flagged read-only, and the operator's unread count stays at 1.
  Json shown = broker_->chat_operator_read(Actor::admin(), {{"mark_read", false}})["result"];
  EXPECT_EQ(shown["messages"].size(), 2u);
  EXPECT_EQ(shown["scope"], "user_and_local_ai_direct");
  EXPECT_EQ(shown["local_ai_scope"], "registered_including_revoked");
  EXPECT_EQ(shown["messages"][1]["operator_read_only"], true);
  EXPECT_EQ(mailbox().status("user")["unread_count"], 1);

  // The broker is restarted after turning the private-AI setting off, and the display then narrows
  // to the operator's own mailbox with one message.
  broker_->db().run("INSERT OR REPLACE INTO settings (key, value) VALUES ('chat_show_private_ai', 'false')");
  auto restarted = [&] {
    broker_->close();
    broker_ = start();
    return broker_;
  }();
  Json own = restarted->chat_operator_read(Actor::admin(), Json::object())["result"];
  EXPECT_EQ(own["scope"], "user_mailbox");
  EXPECT_EQ(own["local_ai_scope"], "none");
  EXPECT_EQ(own["show_private_ai"], false);
  EXPECT_EQ(own["messages"].size(), 1u);
}

// The operator's status reports the "user" actor, and its participants are the operator plus both
// agents.
TEST_F(ChatFacadeTest, StatusAndExport) {
  send(alpha_, "user", "one", "x1");
  Json status = broker_->chat_status(Actor::admin())["result"];
  EXPECT_EQ(status["current_actor_id"], "user");
  EXPECT_EQ(status["unread_count"], 1);
  EXPECT_EQ(status["notifications_enabled"], true);
  EXPECT_EQ(status["participants"].size(), 3u);
  EXPECT_EQ(broker_->chat_status(beta_)["result"]["unread_agent_ids"], Json::array());

  // Export refuses the after alias that read accepts, and caps limit at 500 instead of 100.
  expect_broker_error([&] { broker_->chat_export(alpha_, {{"after", 1}}); }, "invalid_argument",
                      "Export accepts since_id, limit, before_id and compact only.", 400);
  expect_broker_error([&] { broker_->chat_export(alpha_, {{"limit", 501}}); }, "invalid_argument",
                      "Export requires since_id >= 0, limit 1..500 and optional before_id >= 1.", 400);
  Json exported = broker_->chat_export(Actor::admin(), Json::object())["result"];
  ASSERT_EQ(exported["messages"].size(), 1u);
  EXPECT_EQ(exported["messages"][0]["sender"]["name"], "Alpha");
  EXPECT_EQ(exported["messages"][0]["archived"], false);
}

// The snapshot starts empty and follows the broker's own sends.
TEST_F(ChatFacadeTest, NotificationSnapshotNeverWaitsForTheBrokerLock) {
  EXPECT_EQ(broker_->chat_notification_snapshot(), Json({{"enabled", true}, {"unread_count", 0}, {"latest_incoming_id", 0}}));
  const std::int64_t id = sent_id(send(alpha_, "user", "ping", "n1"));
  const Json fresh = {{"enabled", true}, {"unread_count", 1}, {"latest_incoming_id", id}};
  EXPECT_EQ(broker_->chat_notification_snapshot(), fresh);

  // A message the snapshot has not seen yet: it appears only once the lock is free again.
  mailbox().send(alpha_.id(), "user", "second");
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard guard(broker_->lock());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // While another thread holds the broker lock, the snapshot returns the earlier values instead of
  // blocking.
  EXPECT_EQ(broker_->chat_notification_snapshot(), fresh);
  release.set_value();
  holder.join();
  // Once the lock is free, the directly stored message is counted.
  EXPECT_EQ(broker_->chat_notification_snapshot()["unread_count"], 2);

  broker_->close();
  // After close, notifications report disabled but the counts remain; id + 1 is the message
  // written straight to the store.
  EXPECT_EQ(broker_->chat_notification_snapshot(),
            Json({{"enabled", false}, {"unread_count", 2}, {"latest_incoming_id", id + 1}}));
}

}  // namespace
}  // namespace talvex
