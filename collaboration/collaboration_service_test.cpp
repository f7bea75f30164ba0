/*
 * Drives CollaborationServices through its public surface against FakeBroker, an in-memory
 * CollaborationHost that keeps agents, ended tasks and request-id reservations in plain
 * containers. Runner job bodies are collected but never run, and GatedProcesses can hold the tool
 * lookup shut, so started jobs stay queued and a start can be caught mid-flight. The fixtures
 * build on each other: HubTest makes a hub over a fresh data directory, LibraryActionsTest adds a
 * real ChatStore, PeerReceiptTest and PeerActionsTest drive paired-PC posts and operator peer
 * actions, and ConnectHubTest swaps in the enrollment ports. The checks cover the order of
 * refusals, ledger recording and replay, maintenance-thread lifetime and the close order.
 */
#include "collaboration/collaboration_service.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "collaboration/remote_wake.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/sqlite.h"
#include "common/test_temp_folder.h"
#include "peers/peer_connect_fakes.h"
#include "peers/peer_link.h"
#include "peers/peer_reconnect.h"
#include "service/chat/chat_store.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

// `peer.connect.status` asks the network query helper for address suggestions, and the helper
// runs as a child process on the simulated PC named by TALVEX_SIMULATED_PC: without a machine of
// this run's own, it would make and write the user's default one.
class OwnSimulatedPc : public ::testing::Environment {
 public:
  // Each run gets a private temporary folder. The variable is set with overwrite enabled, so any
  // value inherited from the shell is replaced for the whole run.
  void SetUp() override {
    folder_ = std::make_unique<TestTempFolder>("talvex-collaboration-pc");
    ::setenv("TALVEX_SIMULATED_PC", (folder_->path() / "pc").c_str(), 1);
  }
  // The variable is removed before the folder is deleted, so it never names a folder that is
  // already gone.
  void TearDown() override {
    ::unsetenv("TALVEX_SIMULATED_PC");
    folder_.reset();
  }

 private:
  std::unique_ptr<TestTempFolder> folder_;
};
// Registering at static initialisation puts the environment in place before any test runs. gtest
// takes ownership of the object. The constant exists only to force that registration, so nothing
// reads it.
[[maybe_unused]] ::testing::Environment* const kOwnSimulatedPc = ::testing::AddGlobalTestEnvironment(new OwnSimulatedPc);

// The broker as the hub sees it: agents, ended tasks and the request-id namespace in memory.
class FakeBroker : public CollaborationHost {
 public:
  // The 32-byte fingerprint key is the HMAC key behind every ledger and remote-post digest. Tests
  // recompute expected digests from key_ directly.
  explicit FakeBroker(fs::path dir) : dir_(std::move(dir)), key_(32, 'k') {}
  std::recursive_mutex& lock() override { return lock_; }
  const fs::path& data_dir() const override { return dir_; }
  const std::shared_ptr<Clock>& clock() const override { return clock_; }
  const std::string& request_fingerprint_key() const override { return key_; }
  bool stopping() const override { return stopping_; }
  // The stopping flag is checked first and under the lock, so a stopping broker answers
  // CHAT_CLOSED 503 before any credential is looked at. The returned identity is "user" for the
  // operator and the agent id otherwise, which is the form the hub's caller check returns.
  std::string chat_actor(const Actor& actor) override {
    std::lock_guard guard(lock_);
    if (stopping_) throw BrokerError("CHAT_CLOSED", "The controller is stopping.", 503);
    check_actor(actor, false);
    return actor.is_admin() ? "user" : actor.id();
  }
  // The operator passes every check. A non-operator on an operator-only action gets 403 before its
  // id is looked up, so even a revoked agent sees "forbidden" there rather than "unauthorized".
  void check_actor(const Actor& actor, bool admin_only) override {
    if (actor.is_admin()) return;
    if (admin_only) {
      throw BrokerError("forbidden", "Only the operator can manage connections and legacy records.", 403);
    }
    if (!agents_.contains(actor.id())) throw BrokerError("unauthorized", "Invalid or revoked credentials.", 401);
  }
  // Ended tasks are keyed by (caller, task id), so ending "done-task" for agent-a leaves the same
  // task id open for agent-b.
  bool task_ended(const std::string& caller, const std::string& task_id) override {
    return ended_.contains({caller, task_id});
  }
  void require_active_agent(const std::string& agent_id) override {
    if (!agents_.contains(agent_id)) {
      throw BrokerError("invalid_agent", "The agent does not exist or has been revoked.", 404);
    }
  }
  // The first reservation of (caller, request id) records its namespace. A later reservation in
  // the same namespace succeeds, and one in a different namespace is refused with 409. For
  // example, CallerCheckRefusesInItsOrder seeds ("admin", "core-id") as "core", so a collaboration
  // action under "core-id" conflicts.
  void reserve_request_namespace(const std::string& caller, const std::string& request_id,
                                 std::string_view space) override {
    auto [it, inserted] = spaces_.emplace(std::make_pair(caller, request_id), std::string(space));
    if (!inserted && it->second != space) {
      throw BrokerError("idempotency_conflict", "This request ID belongs to another controller operation.", 409);
    }
  }
  // The chat side the library sees: a real chat store when a test gives one.
  Json chat_export_page(const std::string& identity, const Json& options) override {
    // Without a chat store, the base host's page is returned. Otherwise the options are copied
    // member by member, and an absent before_id becomes null.
    if (!chat_) return CollaborationHost::chat_export_page(identity, options);
    ChatExportOptions export_options;
    export_options.since_id = options["since_id"];
    export_options.limit = options["limit"];
    export_options.before_id = options.value("before_id", Json(nullptr));
    export_options.compact = options["compact"];
    return chat_->export_messages(identity, export_options);
  }
  // The hub's text check goes through the same validate_text rule that chat messages use.
  void check_chat_text(const std::string& text) override { validate_text(Json(text)); }
  // When remote_failure_ is set, this throws 503 before anything is stored. PeerReceiptTest uses
  // that to leave a receipt row without an answer. A successful store goes to "all" with no
  // attachments or required AI ids, and the peer's label is kept as the origin label.
  Json chat_store_remote(const std::string& sender, const std::string& text, const std::string& label) override {
    if (remote_failure_) throw BrokerError("CHAT_STORE_FAILED", "The chat store failed.", 503);
    return chat_->send(sender, "all", text, Json::array(), std::vector<std::string>{}, label);
  }
  bool remote_failure_ = false;
  // The chat facade's part: one stored answer per (caller, request id), or the scripted failure.
  Json chat_send(const Actor& actor, const Json& data, const std::optional<std::string>&) override {
    const std::string request_id = data["request_id"].get<std::string>();
    chat_request_ids_.push_back(request_id);
    if (!chat_failure_.is_null()) return chat_failure_;
    auto& reply = chat_replies_[{actor.id(), request_id}];
    if (reply.is_null()) {
      const std::string sender = actor.is_admin() ? "user" : actor.id();
      const Json message = chat_->send(sender, data["to"].get<std::string>(), data["text"].get<std::string>());
      reply = {{"status", "completed"},
               {"request_id", request_id},
               {"result", {{"message", message}, {"delivery", "stored"}, {"auto_reply_triggered", false}}}};
    }
    return reply;
  }

  // This is a non-owning pointer, set only by LibraryActionsTest. The export page checks it for
  // null, but chat_store_remote and chat_send dereference it directly.
  ChatStore* chat_ = nullptr;
  Json chat_failure_ = nullptr;
  std::vector<std::string> chat_request_ids_;
  std::map<std::pair<std::string, std::string>, Json> chat_replies_;

  fs::path dir_;
  std::string key_;
  // Time on a ManualClock moves only when a test advances it. The 30-second listener recheck
  // relies on that.
  std::shared_ptr<Clock> clock_ = std::make_shared<ManualClock>();
  std::recursive_mutex lock_;
  bool stopping_ = false;
  // These are the only ids that check_actor and require_active_agent accept. Any other agent id
  // counts as revoked.
  std::set<std::string> agents_ = {"agent-a", "agent-b"};
  std::set<std::pair<std::string, std::string>> ended_;
  std::map<std::pair<std::string, std::string>, std::string> spaces_;
};

// The tool lookup can be held shut, so that a start stays inside the runner while a test looks.
class GatedProcesses : public platform::ProcessApi {
 public:
  // The call is counted and the waiters are woken before it blocks. That lets wait_entered observe
  // a start that is still inside the runner. Once the gate opens, the same fixed path is returned
  // every time.
  std::optional<std::string> SearchPath(const std::string&) override {
    std::unique_lock hold(mutex_);
    ++searches_;
    entered_.notify_all();
    opened_.wait(hold, [this] { return open_; });
    return std::string("/usr/bin/codex");
  }
  // No child process is ever made. The jobs in these tests stay queued because their bodies are
  // kept, not run.
  std::unique_ptr<platform::ChildProcess> CreateProcess(const platform::ProcessStart&) override { return nullptr; }
  std::uint32_t last_error() const override { return 2; }
  bool native_needs_exe_suffix() const override { return false; }

  // Shutting affects only later lookups. A lookup already past the wait is not held.
  void shut() {
    std::lock_guard hold(mutex_);
    open_ = false;
  }
  // Opening wakes every lookup that is blocked, not just one.
  void open() {
    std::lock_guard hold(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // The count is cumulative since construction. For example, wait_entered(1) returns as soon as
  // the first lookup of the whole test has begun.
  void wait_entered(int count) {
    std::unique_lock hold(mutex_);
    entered_.wait(hold, [&] { return searches_ >= count; });
  }
  int searches() {
    std::lock_guard hold(mutex_);
    return searches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_, entered_;
  bool open_ = true;
  int searches_ = 0;
};

class HubTest : public ::testing::Test {
 protected:
  // A random hex suffix gives each test its own data directory. The "work" folder is the cwd that
  // configure_profile hands to runner.configure. The broker and the process API must exist before
  // make_hub, which reads both.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tvx-hub-" + new_uuid_hex());
    fs::create_directories(dir_ / "work");
    broker_ = std::make_unique<FakeBroker>(dir_);
    processes_ = std::make_shared<GatedProcesses>();
    hub_ = make_hub();
  }
  // The hub is closed before the directory is removed, so its maintenance thread and ledger are
  // finished first. Removal errors are ignored so that cleanup never fails a test.
  void TearDown() override {
    if (hub_) hub_->close();
    hub_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The peer hook is given per call, while the reconnection hook is read from reconnect_hook_. A
  // test must therefore set that field before calling make_hub. A 0.01 s maintenance interval
  // makes passes come roughly every 10 ms, so polling loops see them quickly.
  std::unique_ptr<CollaborationServices> make_hub(std::function<void(peers::PeerLinkOptions&)> peer = {}) {
    CollaborationOptions options;
    options.peer_options = std::move(peer);
    options.reconnect_options = reconnect_hook_;
    options.processes = processes_;
    // Job bodies are kept, never run: the jobs stay queued and no tool is started.
    options.runner_threads = [this](std::function<void()> body) { bodies_.push_back(std::move(body)); };
    options.maintenance_interval = 0.01;
    return std::make_unique<CollaborationServices>(*broker_, options);
  }

  // A null task id means the call belongs to no task. The action string is wrapped into Json here,
  // so only the Case table in CallerCheckRefusesInItsOrder can pass a non-text action.
  Json run(const Actor& actor, const std::string& action, Json args, const std::string& request_id,
           Json task_id = nullptr) {
    return hub_->execute(actor, action, args, request_id, task_id);
  }
  // runner.configure is operator-only. Because the default request id is fixed as "cfg", a second
  // call in one test would replay the first answer, and AClosedHubRefusesWith503 looks that id up
  // after close.
  Json configure_profile(const std::string& request_id = "cfg") {
    Json out = run(Actor::admin(), "runner.configure",
                   {{"id", "p1"}, {"name", "Work"}, {"cwd", (dir_ / "work").string()}}, request_id);
    EXPECT_EQ(out["status"], "completed") << out.dump();
    return out;
  }
  // The two members are exactly what runner.start accepts. Dropping "text" gives the
  // INVALID_ARGUMENT envelope shown in ArgumentFramesOfTheRunnerRows.
  Json start_args(const std::string& text = "hello") { return {{"profile_id", "p1"}, {"text", text}}; }

  fs::path dir_;
  std::unique_ptr<FakeBroker> broker_;
  std::shared_ptr<GatedProcesses> processes_;
  std::vector<std::function<void()>> bodies_;
  std::unique_ptr<CollaborationServices> hub_;
  std::function<void(peers::ReconnectOptions&)> reconnect_hook_;
  // agent-a is one of the two agents the broker knows, so it passes the credential check.
  const Actor agent_{"agent-a", "agent"};
};

// A call that returns counts as a failure. Only BrokerError is caught, so any other exception
// escapes and fails the test with its own message.
void expect_refusal(const std::function<void()>& call, const std::string& code, const std::string& message,
                    int status) {
  try {
    call();
    ADD_FAILURE() << "expected " << code;
  } catch (const BrokerError& error) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.status(), status);
  }
}

// Each thread of the process has a directory under /proc/self/task, and its comm file holds the
// thread's name. Linux truncates that name to 15 characters, which is why callers search for
// "tvx-library-mai".
int named_threads_now(const std::string& name) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// A new thread names itself once it runs, so a count that should change is given a moment.
int named_threads(const std::string& name, int expected) {
  int count = named_threads_now(name);
  for (int i = 0; i < 200 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = named_threads_now(name);
  }
  return count;
}

// The sets overlap in exactly one name. 14 reads plus 21 operator actions, less the shared
// peer.connect.status, is 34, and twelve actions open to any authenticated caller bring the total
// to 46.
TEST(ActionSets, HoldTheFortySixNamesWithTheOverlapOfConnectStatus) {
  EXPECT_EQ(READ.size(), 14u);
  EXPECT_EQ(ADMIN.size(), 21u);
  EXPECT_EQ(ACTIONS.size(), 46u);
  EXPECT_TRUE(READ.contains("peer.connect.status") && ADMIN.contains("peer.connect.status"));
}

// Records are keyed by action name. local_user_only must be true for exactly the 21 ADMIN names.
// canonical_json is used so the schema comparisons are exact strings with sorted keys.
TEST(CapabilityRecords, OnePerActionOperatorOnlyExactlyForTheAdminNames) {
  const Json records = collaboration_capabilities();
  ASSERT_EQ(records.size(), 46u);
  int operator_only = 0;
  for (const auto& [name, record] : records.items()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ACTIONS.contains(name));
    EXPECT_EQ(record["local_user_only"], ADMIN.contains(name));
    operator_only += record["local_user_only"].get<bool>() ? 1 : 0;
    EXPECT_EQ(record["supported"], true);
    EXPECT_EQ(record["enabled"], true);
    for (const char* flag : {"requires_permission", "requires_grant", "requires_system_actions"}) {
      EXPECT_EQ(record[flag], false);
    }
    EXPECT_EQ(record["reason"], "Data sharing and explicit configured jobs. Not an OS permission bypass.");
    EXPECT_TRUE(record["schema"].is_object());
  }
  EXPECT_EQ(operator_only, 21);
  EXPECT_EQ(records["runner.jobs"]["schema"], Json::object());
  EXPECT_EQ(canonical_json(records["library.room.export"]["schema"]),
            R"({"imported_after":0,"limit":20,"room_id":"UUID/common","since_id":0,"summary_after":0})");
  EXPECT_EQ(canonical_json(records["library.summary.save"]["schema"]),
            R"({"decisions":[],"open_tasks":[],"room_id":"UUID/common","sources":[{"id":"local message ID",)"
            R"("revision":"exact fetched revision"}],"text":"up to 10000 chars"})");
  EXPECT_EQ(records["runner.configure"]["schema"]["sandbox"], "read-only|workspace-write");
}

// The cases follow the check order. First the action must be a known name with object args. Then
// the request id must be present, non-blank and not overlong, where a 201-character id is refused.
// Then come the credentials, the operator-only rule, an ended task and finally the namespace
// reservation. "revoked, bad id" shows the id check winning: a revoked agent still gets 400, not
// 401.
TEST_F(HubTest, CallerCheckRefusesInItsOrder) {
  broker_->ended_.insert({"agent-a", "done-task"});
  broker_->spaces_[{"admin", "core-id"}] = "core";
  const Actor revoked{"gone", "agent"};
  struct Case {
    const char* label;
    Actor actor;
    Json action;
    Json args;
    Json request_id;
    Json task_id;
    const char* code;
    const char* message;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown action", Actor::admin(), "chat.send", Json::object(), "r", nullptr, "invalid_action",
       "Unknown collaboration action.", 400},
      {"action not text", Actor::admin(), 5, Json::object(), "r", nullptr, "invalid_action",
       "Unknown collaboration action.", 400},
      {"args not an object", Actor::admin(), "runner.jobs", Json::array(), "r", nullptr, "invalid_action",
       "Unknown collaboration action.", 400},
      // The action is checked before the request id.
      {"both wrong", Actor::admin(), "nope", Json::object(), 7, nullptr, "invalid_action",
       "Unknown collaboration action.", 400},
      {"request id missing", Actor::admin(), "runner.jobs", Json::object(), nullptr, nullptr, "invalid_argument",
       "A unique request_id is required.", 400},
      {"request id blank", Actor::admin(), "runner.jobs", Json::object(), " \t", nullptr, "invalid_argument",
       "A unique request_id is required.", 400},
      {"request id too long", Actor::admin(), "runner.jobs", Json::object(), std::string(201, 'x'), nullptr,
       "invalid_argument", "A unique request_id is required.", 400},
      // Before the caller is looked at: a revoked agent with a bad request id still gets 400.
      {"revoked, bad id", revoked, "runner.jobs", Json::object(), "", nullptr, "invalid_argument",
       "A unique request_id is required.", 400},
      {"revoked agent", revoked, "runner.jobs", Json::object(), "r", nullptr, "unauthorized",
       "Invalid or revoked credentials.", 401},
      {"agent on an admin read", Actor("agent-a", "agent"), "peer.connect.status", Json::object(), "r", nullptr,
       "forbidden", "Only the operator can manage connections and legacy records.", 403},
      {"agent on an admin action", Actor("agent-a", "agent"), "runner.configure", Json::object(), "r", nullptr,
       "forbidden", "Only the operator can manage connections and legacy records.", 403},
      {"ended task", Actor("agent-a", "agent"), "runner.jobs", Json::object(), "r", "done-task", "task_ended",
       "This task has ended.", 409},
      {"id held by core", Actor::admin(), "runner.cancel", {{"job_id", "x"}}, "core-id", nullptr,
       "idempotency_conflict", "This request ID belongs to another controller operation.", 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_refusal([&] { hub_->execute(c.actor, c.action, c.args, c.request_id, c.task_id); }, c.code, c.message,
                   c.status);
  }
  // With the broker stopping, an otherwise valid call is refused by the broker's chat_actor path
  // with CHAT_CLOSED.
  broker_->stopping_ = true;
  expect_refusal([&] { run(Actor::admin(), "runner.jobs", Json::object(), "r"); }, "CHAT_CLOSED",
                 "The controller is stopping.", 503);
  // None of the refusals was recorded.
  auto db = SqliteDatabase::open(dir_ / "collaboration-requests.sqlite3", {});
  // The operations table already exists because the constructor creates the ledger's tables. All
  // of the refusals above were thrown before any row was written, so it is empty.
  EXPECT_EQ(db->query_one("SELECT COUNT(*) AS n FROM operations")->integer("n"), 0);
}

// Two refusal shapes are checked. Reads throw a 400 BrokerError, while recorded actions return a
// "failed" envelope that carries their request id. A shared counter keeps every request id unique,
// so no case replays an earlier one.
TEST_F(HubTest, ArgumentFramesOfTheRunnerRows) {
  struct Case {
    const char* action;
    Json args;
    const char* code;
    const char* message;
  };
  // Reads raise their refusal.
  const std::vector<Case> reads = {
      {"runner.profiles", {{"x", 1}}, "invalid_argument", "No arguments expected."},
      {"runner.jobs", {{"owner", "user"}}, "invalid_argument", "No arguments expected."},
      {"runner.job", Json::object(), "invalid_argument", "Arguments do not match the collaboration action."},
      {"runner.job", {{"job_id", "a"}, {"admin", true}}, "invalid_argument",
       "Arguments do not match the collaboration action."},
      {"runner.job", {{"job_id", "nope"}}, "NOT_FOUND", "Job not found for this actor."},
  };
  // The counter continues into the recorded loop, so read and recorded ids never collide.
  int n = 0;
  for (const auto& c : reads) {
    SCOPED_TRACE(c.action);
    expect_refusal([&] { run(Actor::admin(), c.action, c.args, "read-" + std::to_string(n++)); }, c.code,
                   c.message, 400);
  }
  // Recorded actions answer theirs as a failed envelope.
  const std::vector<Case> recorded = {
      {"runner.cancel", Json::object(), "COLLABORATION_FAILED", "Could not complete this operation; no automatic retry."},
      {"runner.cancel", {{"job_id", "a"}, {"extra", 1}}, "COLLABORATION_FAILED",
       "Could not complete this operation; no automatic retry."},
      {"runner.start", {{"profile_id", "p1"}}, "INVALID_ARGUMENT", "Use profile_id and explicit task text."},
      {"runner.configure", {{"bogus", 1}}, "INVALID_ARGUMENT", "Unexpected runner setting."},
  };
  for (const auto& c : recorded) {
    SCOPED_TRACE(c.action);
    const std::string id = "rec-" + std::to_string(n++);
    const Json out = run(Actor::admin(), c.action, c.args, id);
    EXPECT_EQ(out, Json({{"status", "failed"}, {"request_id", id}, {"error", {{"code", c.code}, {"message", c.message}}}}));
  }
}

// Reading twice under "same" is allowed because reads neither reserve nor record. lookup therefore
// finds nothing and the broker holds no reservation. The first recorded action under that id then
// reserves it in the "collaboration" namespace.
TEST_F(HubTest, ReadsReserveNothingAndAreNotRecorded) {
  configure_profile();
  const Json first = run(agent_, "runner.jobs", Json::object(), "same");
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(run(agent_, "runner.profiles", Json::object(), "same")["status"], "completed");
  EXPECT_FALSE(hub_->lookup(agent_, "same"));
  EXPECT_FALSE(broker_->spaces_.contains({"agent-a", "same"}));
  // The same id may later be used once for a recorded action.
  EXPECT_EQ(run(agent_, "runner.start", start_args(), "same")["status"], "completed");
  EXPECT_EQ(broker_->spaces_.at({"agent-a", "same"}), "collaboration");
}

// The unchanged search count proves the replay never re-entered the runner. Exactly one job exists
// for agent-a, and the lookup returns the same envelope as the replay.
TEST_F(HubTest, ReplaysAnswerTheStoredEnvelopeWithoutRunningAgain) {
  configure_profile();
  const Json started = run(agent_, "runner.start", start_args(), "s1");
  ASSERT_EQ(started["status"], "completed") << started.dump();
  const int searches = processes_->searches();
  EXPECT_EQ(run(agent_, "runner.start", start_args(), "s1"), started);
  EXPECT_EQ(processes_->searches(), searches);
  EXPECT_EQ(hub_->runners().list("agent-a")["jobs"].size(), 1u);
  EXPECT_EQ(hub_->lookup(agent_, "s1"), started);
  // The schedule manager's inspection sees the job as its owner does.
  const Json job_id = started["result"]["id"];
  // runner_job applies the same owner rule as the caller's own view, so agent-b asking for
  // agent-a's job throws RunnerError.
  EXPECT_EQ(hub_->runner_job("agent-a", job_id.get<std::string>())["status"], "queued");
  EXPECT_THROW(hub_->runner_job("agent-b", job_id.get<std::string>()), RunnerError);

  // A stored failure replays too, even once the cause is gone.
  const Json busy = run(agent_, "runner.start", start_args("again"), "s2");
  EXPECT_EQ(busy["error"]["code"], "RUNNER_BUSY");
  hub_->runners().cancel("agent-a", started["result"]["id"]);
  EXPECT_EQ(run(agent_, "runner.start", start_args("again"), "s2"), busy);

  // Other arguments, another task id or another action under the same id conflict.
  for (const auto& [action, args, task] : std::vector<std::tuple<std::string, Json, Json>>{
           {"runner.start", start_args("other"), nullptr},
           {"runner.start", start_args(), "task-1"},
           {"runner.cancel", {{"job_id", "x"}}, nullptr}}) {
    expect_refusal([&, &action = action, &args = args, &task = task] { run(agent_, action, args, "s1", task); }, "idempotency_conflict",
                   "Request ID belongs to another operation.", 409);
  }
  // Ids are per caller.
  EXPECT_FALSE(hub_->lookup(Actor::admin(), "s1"));
}

// With the gate shut, the first start blocks inside the tool lookup after its ledger row exists
// but before the row has an answer. A replay during that window returns the uncertain envelope at
// once instead of waiting. Once the first attempt finishes, replays return its completed envelope.
TEST_F(HubTest, ReplayWhileTheFirstAttemptRunsIsUncertain) {
  configure_profile();
  processes_->shut();
  Json first;
  std::thread attempt([&] { first = run(agent_, "runner.start", start_args(), "slow"); });
  processes_->wait_entered(1);
  const Json uncertain = {{"status", "uncertain"},
                          {"request_id", "slow"},
                          {"error",
                           {{"code", "EXECUTION_UNCERTAIN"},
                            {"message", "The controller cannot confirm this attempt; it will not repeat it automatically."}}}};
  EXPECT_EQ(run(agent_, "runner.start", start_args(), "slow"), uncertain);
  EXPECT_EQ(hub_->lookup(agent_, "slow"), uncertain);
  processes_->open();
  attempt.join();
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(run(agent_, "runner.start", start_args(), "slow"), first);
}

// A ledger row with a NULL response stands for an attempt whose outcome was never written. A fresh
// hub treats such a row as uncertain and starts no job. The columns are actor, request id, digest
// and response, in that order.
TEST_F(HubTest, AnUnansweredRowStaysUncertainAcrossInstances) {
  configure_profile();
  const std::string digest = action_digest(broker_->key_, "runner.start", start_args(), nullptr);
  // The hub is closed first so the test can write the ledger while no hub is using it.
  hub_->close();
  {
    auto db = SqliteDatabase::open(dir_ / "collaboration-requests.sqlite3", {});
    db->run("INSERT INTO operations VALUES ('agent-a', 'cut', ?, NULL)", {digest});
  }
  hub_ = make_hub();
  EXPECT_EQ(run(agent_, "runner.start", start_args(), "cut")["error"]["code"], "EXECUTION_UNCERTAIN");
  EXPECT_EQ(hub_->runners().list("agent-a")["jobs"].size(), 0u);
}

TEST_F(HubTest, LedgerRowsHoldTheDigestAndTheStoredForm) {
  configure_profile();
  const Json args = start_args("caf\u00e9");
  run(agent_, "runner.start", args, "d1", "t1");
  const std::string expected_source =
      "{\"action\": \"runner.start\", \"args\": {\"profile_id\": \"p1\", \"text\": \"caf\u00e9\"}, \"task_id\": \"t1\"}";
  EXPECT_EQ(action_digest(broker_->key_, "runner.start", args, "t1"), hmac_sha256_hex(broker_->key_, expected_source));
  EXPECT_EQ(action_digest(broker_->key_, "runner.start", args, nullptr),
            hmac_sha256_hex(broker_->key_, "{\"action\": \"runner.start\", \"args\": {\"profile_id\": \"p1\", "
                                           "\"text\": \"caf\u00e9\"}, \"task_id\": null}"));
  auto db = SqliteDatabase::open(dir_ / "collaboration-requests.sqlite3", {});
  auto row = db->query_one("SELECT digest, response FROM operations WHERE actor = 'agent-a' AND request_id = 'd1'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("digest"), action_digest(broker_->key_, "runner.start", args, "t1"));
  const std::string stored = row->text("response");
  EXPECT_EQ(stored.rfind("{\"status\": \"completed\", \"request_id\": \"d1\", \"result\": {\"id\": ", 0), 0u)
      << stored;
}

// A configure missing its other members fails validation with SYNC_INVALID_ARGUMENT. Because
// nothing was saved, the maintenance thread is not started.
TEST_F(HubTest, AFailedConfigurationStartsNothing) {
  const Json out = run(Actor::admin(), "peer.sync.configure", {{"enabled", true}}, "p1");
  EXPECT_EQ(out["status"], "failed");
  EXPECT_EQ(out["error"]["code"], "SYNC_INVALID_ARGUMENT");
  EXPECT_FALSE(hub_->maintenance_running());
}

// Sync subscriptions belong to the operator, so naming an "actor" is refused. Readers must be a
// list of active agents. All three refusals happen before the sync database is created, and only
// the first successful configure creates it and starts maintenance.
TEST_F(HubTest, SyncActionsCheckTheAudienceAndAgentsSeeOnlyTheirRows) {
  const std::string peer = "peer-0123456789abcdef0123456789abcdef";
  const auto configure = [&](Json args, const std::string& request_id) {
    args["peer_id"] = peer;
    if (!args.contains("enabled")) args["enabled"] = true;
    return run(Actor::admin(), "peer.sync.configure", args, request_id);
  };
  Json out = configure({{"room_id", "common"}, {"actor", "agent-a"}}, "s1");
  EXPECT_EQ(out["error"]["code"], "invalid_argument");
  EXPECT_EQ(out["error"]["message"], "The local operator owns sync subscriptions.");
  out = configure({{"room_id", "common"}, {"allowed_readers", {"agent-gone"}}}, "s2");
  EXPECT_EQ(out["error"]["code"], "invalid_agent");
  out = configure({{"room_id", "common"}, {"allowed_readers", "agent-a"}}, "s3");
  EXPECT_EQ(out["error"]["message"], "Use a list of local reader IDs.");
  EXPECT_FALSE(fs::exists(dir_ / "peer-sync" / "peer-sync.sqlite3"));

  out = configure({{"room_id", "common"}, {"allowed_readers", {"agent-a"}}}, "s4");
  ASSERT_EQ(out["status"], "completed") << out.dump();
  // "user" is added to the reader list even though the request named only agent-a.
  EXPECT_EQ(out["result"]["allowed_readers"], Json::array({"agent-a", "user"}));
  EXPECT_TRUE(hub_->maintenance_running());
  EXPECT_TRUE(fs::exists(dir_ / "peer-sync" / "peer-sync.sqlite3"));
  // A disabled subscription may name a reader that is gone.
  out = configure({{"room_id", new_uuid_hyphenated()}, {"enabled", false}, {"allowed_readers", {"agent-gone"}}}, "s5");
  EXPECT_EQ(out["status"], "completed") << out.dump();

  // peer.sync.status is a read, so every call can reuse "q" without conflict. Rows are filtered by
  // reader: the operator sees both, agent-a sees the one naming it, and agent-b sees none.
  const auto rows = [&](const Actor& actor) { return run(actor, "peer.sync.status", Json::object(), "q")["result"]; };
  EXPECT_EQ(rows(Actor::admin())["subscriptions"].size(), 2u);
  EXPECT_EQ(rows(agent_)["subscriptions"].size(), 1u);
  EXPECT_EQ(rows(Actor("agent-b", "agent"))["subscriptions"].size(), 0u);

  const auto common = [&] {
    const Json status = rows(Actor::admin());
    for (const Json& r : status["subscriptions"]) {
      if (r["room_id"] == "common") return r;
    }
    return Json();
  };
  // The maintenance pass ticks library sync: the peer is not saved, so the row is blocked.
  Json row;
  // The loop polls for up to 5 s, giving the 10 ms maintenance passes time to tick library sync at
  // least once.
  for (int i = 0; i < 500; ++i) {
    row = common();
    if (row["state"] == "blocked") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(row["state"], "blocked");
  EXPECT_EQ(row["error_code"], "SYNC_PEER_REMOVED");

  // A reader change must name the generation just observed, so it applies only to the row as last
  // seen.
  const auto readers = [&](Json list, const std::string& request_id) {
    return run(Actor::admin(), "peer.sync.readers",
               {{"peer_id", peer}, {"room_id", "common"}, {"allowed_readers", std::move(list)},
                {"expected_generation", row["generation"]}},
               request_id);
  };
  // A gone agent is refused as invalid_agent and a non-text entry by shape. agent-b is valid, but
  // nothing has been imported yet, so the scope check refuses the change.
  EXPECT_EQ(readers({"agent-gone"}, "r1")["error"]["code"], "invalid_agent");
  EXPECT_EQ(readers({1}, "r2")["error"]["message"], "Use explicit local reader IDs.");
  // Nothing was imported yet: there is no copy whose readers could change.
  EXPECT_EQ(readers({"agent-b"}, "r3")["error"]["code"], "SYNC_READERS_SCOPE_MISMATCH");

  // peer.recover with a subscription checks it before any network step.
  const auto recover = [&](Json args, const std::string& request_id) {
    args["expected_bind_ip"] = "10.0.0.1";
    return run(Actor::admin(), "peer.recover", args, request_id);
  };
  // The checks run from shape to existence to freshness. "ABC" is not a valid id, 64 'e's form a
  // well-shaped id that matches no subscription, and the real id with generation + 1 is stale.
  out = recover({{"subscription_id", "ABC"}, {"expected_generation", 1}}, "v1");
  EXPECT_EQ(out["error"]["message"], "Use the current subscription ID and generation.");
  out = recover({{"subscription_id", std::string(64, 'e')}, {"expected_generation", 1}}, "v2");
  EXPECT_EQ(out["error"]["code"], "SYNC_UNKNOWN");
  out = recover({{"subscription_id", row["id"]}, {"expected_generation", row["generation"].get<int>() + 1}}, "v3");
  EXPECT_EQ(out["error"]["code"], "SYNC_STALE_GENERATION");
  EXPECT_EQ(out["error"]["message"], "Settings changed; refresh before retrying.");

  // After close the getter throws instead of building a new sync service.
  hub_->close();
  EXPECT_THROW(hub_->peer_sync(), BrokerError);
}

// Serves until shut down.
class HeldListener : public peers::PeerListener {
 public:
  explicit HeldListener(std::atomic<int>& serving) : serving_(serving) {}
  void serve_forever() override {
    std::unique_lock lock(mutex_);
    if (stop_) return;
    ++serving_;
    running_ = true;
    cv_.wait(lock, [this] { return stop_; });
    --serving_;
    running_ = false;
    cv_.notify_all();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !running_; });
  }
  void server_close() override {}

 private:
  std::atomic<int>& serving_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool running_ = false;
};

// The worker answers every network query with an empty object and has nothing to release on close.
class NoWorker : public peers::NetworkQuerySource {
 public:
  Json query(const std::string&, std::int64_t, bool) override { return Json::object(); }
  void close() override {}
};

// A peer link that seals nothing, serves HeldListeners counted in `serving` and queries no
// network worker; the network guard is the test's.
void held_link_options(peers::PeerLinkOptions& options, std::atomic<int>& serving) {
  options.seal = [](std::string_view b) { return std::string(b); };
  options.unseal = [](std::string_view b) { return std::string(b); };
  options.listener_factory = [&serving](const std::string&, std::uint16_t, const fs::path&, const fs::path&,
                                        const std::string&) { return std::make_unique<HeldListener>(serving); };
  options.worker_factory = [] { return std::make_unique<NoWorker>(); };
}

// The configure runs one network check. The first maintenance pass has no accepted check yet and
// runs a second. After that, checks come only every 30 s of broker time: at 29 s there is none,
// and at 30 s, with trust withdrawn, the guard throws and the listener is shut down.
TEST_F(HubTest, MaintenanceRechecksTheListenerEveryThirtySecondsAndCloseShutsItDown) {
  hub_->close();
  std::atomic<int> queries{0};
  std::atomic<bool> trusted{true};
  std::atomic<int> serving{0};
  // The broker keeps a Clock pointer, and the cast gives access to ManualClock's advance.
  auto clock = std::static_pointer_cast<ManualClock>(broker_->clock_);
  hub_ = make_hub([&](peers::PeerLinkOptions& options) {
    held_link_options(options, serving);
    // The guard counts each call and stamps the observation with broker time. Throwing
    // PeerNetworkError is how it reports an untrusted network.
    options.network_guard = [&](const std::string& bind_ip, bool, peers::NetworkQuerySource&, std::int64_t, bool) {
      ++queries;
      Json observation{{"bind_ip", bind_ip}, {"checked_at", clock->now()}};
      if (!trusted) throw peers::PeerNetworkError("NETWORK_PROFILE_UNTRUSTED", observation);
      observation["allowed"] = true;
      observation["mode"] = "windows_private_or_domain";
      return observation;
    };
  });
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  const Json out = run(Actor::admin(), "peer.configure", {{"bind_ip", "192.168.7.2"}}, "p1");
  ASSERT_EQ(out["status"], "completed") << out.dump();
  EXPECT_TRUE(hub_->maintenance_running());
  // The first pass finds no accepted check yet and rechecks at once...
  EXPECT_TRUE(wait_for([&] { return queries == 2; }));
  // ...then not again until 30 s have passed on the broker's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock->advance(29);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(queries, 2);
  trusted = false;
  clock->advance(1);
  EXPECT_TRUE(wait_for([&] { return queries == 3 && serving == 0; }));
  const Json status = run(Actor::admin(), "peer.status", Json::object(), "s1")["result"];
  EXPECT_EQ(status["listening"], false);
  // network_recovery.source "runtime" marks a listener stopped by the maintenance recheck rather
  // than by configuration.
  EXPECT_EQ(status["network_recovery"]["source"], "runtime");

  // The restored listener goes down with the hub.
  trusted = true;
  // With trust restored, peer.recover reopens the listener on the expected address. The wait then
  // confirms that the HeldListener is being served again.
  const Json recovered = run(Actor::admin(), "peer.recover", {{"expected_bind_ip", "192.168.7.2"}}, "p2");
  ASSERT_EQ(recovered["result"]["peer"]["listening"], true) << recovered.dump();
  EXPECT_TRUE(wait_for([&] { return serving == 1; }));
  // close returns only after the listener's shutdown has waited it out, so serving is 0
  // immediately after.
  hub_->close();
  EXPECT_EQ(serving, 0);
  EXPECT_FALSE(hub_->maintenance_running());
}

// The socket receives nothing and discards whatever it is asked to send, so reconnection can step
// without any real network.
class SilentSocket : public peers::ReconnectSocket {
 public:
  std::vector<peers::Datagram> receive(std::size_t) override { return {}; }
  void send_to(std::string_view, const std::string&, std::uint16_t) override {}
  void broadcast(std::string_view) override {}
};

// The observer counts interface observations and the close hook records how many listeners were
// serving when reconnection closed. Before anything is configured, status reports reconnection as
// disabled and gives its discovery port.
TEST_F(HubTest, EnabledReconnectionTakesTheStartAndMaintenanceStepsAndClosesBeforeTheLink) {
  hub_->close();
  std::atomic<int> serving{0};
  std::atomic<int> observations{0};
  std::atomic<int> observer_closed{0};
  std::atomic<int> serving_at_close{-1};
  const auto peer_hook = [&](peers::PeerLinkOptions& options) {
    held_link_options(options, serving);
    options.network_guard = [&](const std::string& bind_ip, bool, peers::NetworkQuerySource&, std::int64_t, bool) {
      return Json{{"bind_ip", bind_ip}, {"allowed", true}, {"mode", "windows_private_or_domain"}};
    };
  };
  reconnect_hook_ = [&](peers::ReconnectOptions& options) {
    options.observe = [&] {
      ++observations;
      return Json::array({Json{{"ip", "192.168.7.2"},
                               {"prefix_length", 24},
                               {"up", true},
                               {"hardware", true},
                               {"adapter_id", "{adapter}"},
                               {"network_id", "{network}"},
                               {"profiles", Json::array({"Private"})}}});
    };
    options.close_observer = [&] {
      ++observer_closed;
      serving_at_close = serving.load();
    };
    options.socket_factory = [](const std::string&, const peers::reconnect_wire::Subnet&) {
      return std::make_unique<SilentSocket>();
    };
  };
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  hub_ = make_hub(peer_hook);
  Json status = run(Actor::admin(), "peer.status", Json::object(), "s0")["result"];
  EXPECT_EQ(status["reconnect"]["enabled"], false);
  EXPECT_EQ(status["reconnect"]["requires_windows_login"], true);
  EXPECT_EQ(status["reconnect"]["discovery_port"], 8787);

  ASSERT_EQ(run(Actor::admin(), "peer.configure", {{"bind_ip", "192.168.7.2"}}, "p1")["status"], "completed");
  ASSERT_TRUE(wait_for([&] { return serving == 1; }));
  const Json out = run(Actor::admin(), "peer.reconnect.configure",
                       {{"enabled", true}, {"expected_bind_ip", "192.168.7.2"}}, "r1");
  ASSERT_EQ(out["status"], "completed") << out.dump();
  // Configuring with expected_bind_ip pins reconnection to the listener's address.
  EXPECT_EQ(out["result"]["network_pinned"], true);
  // The maintenance pass steps reconnection once; the broker clock does not move, so only once.
  EXPECT_TRUE(wait_for([&] { return observations == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(observations, 2);
  status = run(Actor::admin(), "peer.status", Json::object(), "s1")["result"];
  EXPECT_EQ(status["reconnect"]["discovery_listening"], true);
  EXPECT_EQ(status["reconnect"]["last_error"], nullptr);
  // Without expected_bind_ip the enable is refused, and the refusal is recorded as a failed
  // envelope.
  const Json refused = run(Actor::admin(), "peer.reconnect.configure", {{"enabled", true}}, "r2");
  EXPECT_EQ(refused["error"]["code"], "PEER_INVALID_ARGUMENT");
  // serving_at_close equal to 1 shows the header's close order: reconnection closes while the
  // link's listener is still up, and only then is the link shut down.
  hub_->close();
  EXPECT_EQ(observer_closed, 1);
  EXPECT_EQ(serving_at_close, 1) << "reconnection closes while the listener still runs";
  EXPECT_EQ(serving, 0);

  // After a restart the start takes one reconnection step instead of restoring the listener,
  // and that step brings the listener back on the pinned address.
  observations = 0;
  hub_ = make_hub(peer_hook);
  hub_->start();
  EXPECT_EQ(observations, 1);
  EXPECT_TRUE(wait_for([&] { return serving == 1; }));
  status = run(Actor::admin(), "peer.status", Json::object(), "s2")["result"];
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(status["reconnect"]["enabled"], true);
  EXPECT_EQ(status["reconnect"]["discovery_listening"], true);
}

// peer.status is a read open to agents. An unconfigured link reports port 8786 and no incoming
// peers, and nothing is written to disk.
TEST_F(HubTest, PeerStatusAnswersThePeerLinksRecord) {
  const Json out = run(agent_, "peer.status", Json::object(), "s1");
  EXPECT_EQ(out["status"], "completed");
  EXPECT_EQ(out["result"]["configured"], false);
  EXPECT_EQ(out["result"]["port"], 8786);
  EXPECT_TRUE(out["result"]["incoming"].empty());
  EXPECT_FALSE(fs::exists(dir_ / "peer-link")) << "reading the status creates nothing";
  expect_refusal([&] { run(agent_, "peer.status", {{"x", 1}}, "s2"); }, "invalid_argument",
                 "No arguments expected.", 400);

  // A damaged settings file refuses every peer action until it is repaired.
  fs::create_directories(dir_ / "peer-link");
  std::ofstream(dir_ / "peer-link" / "settings.json") << "{\"version\":1}";
  // The second hub shares hub_'s data directory and ledger and is closed here, while hub_ is
  // closed by TearDown.
  auto other = make_hub();
  expect_refusal([&] { other->execute(agent_, "peer.status", Json::object(), "s3", nullptr); },
                 "PEER_STORAGE_INVALID", "Peer settings are invalid; remote access remains disabled.", 400);
  other->close();
}

// Unlike the peer status, the wake status creates its database on first use. The default is to
// block remote wake. Configuring is operator-only, and replaying w4 returns the saved answer.
TEST_F(HubTest, RemoteWakeActionsServeItsRulesAndCloseWithTheHub) {
  const Json status = run(agent_, "remote.wake.status", Json::object(), "w1");
  EXPECT_EQ(status["status"], "completed");
  EXPECT_TRUE(status["result"]["rules"].empty());
  EXPECT_EQ(status["result"]["default_block_remote_wake"], true);
  EXPECT_TRUE(fs::exists(dir_ / "remote-wake" / "remote-wake.sqlite3"));
  expect_refusal([&] { run(agent_, "remote.wake.status", {{"x", 1}}, "w2"); }, "invalid_argument",
                 "No arguments expected.", 400);

  const Json rule = {{"peer_id", "incoming-a"}, {"room_id", "room-1"}, {"block_remote_wake", true}};
  expect_refusal([&] { run(agent_, "remote.wake.configure", rule, "w3"); }, "forbidden",
                 "Only the operator can manage connections and legacy records.", 403);
  const Json saved = run(Actor::admin(), "remote.wake.configure", rule, "w4");
  EXPECT_EQ(saved["status"], "completed");
  EXPECT_EQ(saved["result"]["rules"][0]["block_remote_wake"], true);
  EXPECT_EQ(run(Actor::admin(), "remote.wake.configure", rule, "w4"), saved);

  // Unblocking needs a listening peer channel; the failure is answered and recorded.
  Json unblock = rule;
  unblock["block_remote_wake"] = false;
  unblock["profile_id"] = "p1";
  const Json refused = run(Actor::admin(), "remote.wake.configure", unblock, "w5");
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"], Json({{"code", "REMOTE_WAKE_PEER_DISABLED"}, {"message", "The peer channel is disabled."}}));
  const Json shapeless = run(Actor::admin(), "remote.wake.configure", {{"peer_id", "incoming-a"}}, "w6");
  EXPECT_EQ(shapeless["error"]["code"], "REMOTE_WAKE_INVALID_ARGUMENT");
  // A wake rule alone does not start maintenance, unlike sync or mail configuration.
  EXPECT_FALSE(hub_->maintenance_running()) << "saving a wake rule starts nothing";

  // The reference taken before close lets the test reach the service afterwards. The closed
  // service answers a post with REMOTE_WAKE_CLOSED rather than throwing, and the hub's getter then
  // refuses with CONTROLLER_CLOSED.
  collaboration::RemoteWake& wake = hub_->remote_wake();
  hub_->close();
  EXPECT_EQ(wake.receive("incoming-a", "room-1", 1, "Hello.")["reason"], "REMOTE_WAKE_CLOSED");
  expect_refusal([&] { hub_->remote_wake(); }, "CONTROLLER_CLOSED", "The controller is stopping.", 503);
}

// A second start adds no thread and a second close does nothing. A start after close never
// restarts the thread, so a closed hub stays closed. The thread's 23-character name shows
// truncated in /proc.
TEST_F(HubTest, StartRunsOneMaintenanceThreadAndCloseEndsIt) {
  EXPECT_FALSE(hub_->maintenance_running());
  EXPECT_EQ(named_threads("tvx-library-mai", 0), 0);
  hub_->start();
  hub_->start();
  EXPECT_TRUE(hub_->maintenance_running());
  EXPECT_EQ(named_threads("tvx-library-mai", 1), 1);
  hub_->close();
  EXPECT_EQ(named_threads("tvx-library-mai", 0), 0);
  hub_->close();
  hub_->start();
  EXPECT_EQ(named_threads("tvx-library-mai", 0), 0);
}

// After close, every kind of action is refused with 503: a read, a recorded action, a library read
// and a peer read. So is the lookup of "cfg", which was recorded before close.
TEST_F(HubTest, AClosedHubRefusesWith503) {
  configure_profile();
  hub_->close();
  for (const auto& [action, args] : std::vector<std::pair<std::string, Json>>{
           {"runner.jobs", Json::object()}, {"runner.start", Json({{"profile_id", "p1"}, {"text", "x"}})},
           {"library.rooms", Json::object()}, {"peer.status", Json::object()}}) {
    SCOPED_TRACE(action);
    expect_refusal([&, &action = action, &args = args] { run(Actor::admin(), action, args, "after"); }, "CONTROLLER_CLOSED",
                   "The controller is stopping.", 503);
  }
  expect_refusal([&] { hub_->lookup(Actor::admin(), "cfg"); }, "CONTROLLER_CLOSED", "The controller is stopping.",
                 503);
}

// The constructor writes the id with no line end, so the whole file equals the UUID. Its mode is
// owner read and write only. A new hub over the same directory reads the same id back.
TEST_F(HubTest, DeviceIdIsCreatedOnceOwnerOnlyWithoutLineEnd) {
  const fs::path file = dir_ / "collaboration-device-id.txt";
  const std::string id = *read_file_capped(file, 100);
  EXPECT_TRUE(is_uuid_hyphenated(id)) << id;
  EXPECT_EQ(hub_->device_id(), id);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  hub_->close();
  hub_ = make_hub();
  EXPECT_EQ(hub_->device_id(), id);

  // When reading, surrounding spaces and the newline are stripped. Invalid content throws, and the
  // file is left as it was rather than regenerated.
  const fs::path other = dir_ / "other-id.txt";
  {
    std::ofstream(other) << "  " << id << "\n";
  }
  EXPECT_EQ(device_origin_id(other), id);
  std::ofstream(other, std::ios::trunc) << "not-a-uuid";
  EXPECT_THROW(device_origin_id(other), CodedError);
  EXPECT_EQ(*read_file_capped(other, 100), "not-a-uuid");
}

// The hub's library rows over a real chat store.
class LibraryActionsTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    chat_ = std::make_unique<ChatStore>(dir_ / "chat.sqlite3", broker_->clock_);
    broker_->chat_ = chat_.get();
  }
  // HubTest's TearDown closes the hub before the chat store is destroyed, because the broker still
  // points at that store.
  void TearDown() override {
    HubTest::TearDown();
    chat_.reset();
  }
  // The default request id "room" means a second call in the same test would replay the first and
  // return the same room, so callers needing two rooms must pass distinct ids.
  std::string room(const std::string& request_id = "room") {
    const Json out = run(agent_, "library.room.create", {{"name", "Work"}}, request_id);
    EXPECT_EQ(out["status"], "completed") << out.dump();
    return out["result"]["id"].get<std::string>();
  }
  Json send(const std::string& room_id, const std::string& request_id, const std::string& text = "hello") {
    return run(agent_, "library.room.send", {{"room_id", room_id}, {"to", "user"}, {"text", text}}, request_id);
  }
  std::unique_ptr<ChatStore> chat_;
};

// A successful mail configure creates its database and starts maintenance. With no archive mailer
// on this broker, the room's state reports that mail is not configured. A configure without
// "enabled" is refused with the usage message.
TEST_F(LibraryActionsTest, SummaryMailConfigureIsRecordedAndStartsMaintenance) {
  const std::string room_id = room();
  EXPECT_FALSE(hub_->maintenance_running());
  const Json out = run(Actor::admin(), "summary.mail.configure", {{"room_id", room_id}, {"enabled", true}}, "m1");
  ASSERT_EQ(out["status"], "completed") << out.dump();
  // This broker has no archive mailer.
  EXPECT_EQ(out["result"]["rooms"][0]["state"], "mail_not_configured_for_one_recipient");
  EXPECT_TRUE(hub_->maintenance_running());
  EXPECT_TRUE(fs::exists(dir_ / "library-mail" / "summary-mail.sqlite3"));
  const Json status = run(Actor::admin(), "summary.mail.status", {{"room_id", room_id}}, "s1");
  EXPECT_EQ(status["result"]["rooms"].size(), 1u);
  EXPECT_EQ(status["result"]["transport_configured"], false);
  expect_refusal([&] { run(Actor::admin(), "summary.mail.status", {{"room", room_id}}, "s2"); }, "invalid_argument",
                 "Arguments do not match the collaboration action.", 400);
  const Json refused = run(Actor::admin(), "summary.mail.configure", {{"room_id", room_id}}, "m2");
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(refused["error"]["message"], "Use room_id and enabled boolean.");
}

// Each room send reaches the chat facade under "room-" plus the SHA-256 hex of the collaboration
// request id, which gives s1 and s2 their own derived ids. The replay of s1 is answered from the
// ledger, so the facade log holds only two ids.
TEST_F(LibraryActionsTest, RoomSendStoresUnderADerivedChatRequestIdAndAssigns) {
  const std::string id = room();
  const Json first = send(id, "s1");
  ASSERT_EQ(first["status"], "completed") << first.dump();
  EXPECT_EQ(first["result"]["room_id"], id);
  EXPECT_EQ(first["result"]["delivery"], "stored");
  const Json second = send(id, "s2", "again");
  ASSERT_EQ(second["status"], "completed") << second.dump();
  EXPECT_EQ(send(id, "s1"), first);  // answered from the ledger
  EXPECT_EQ(broker_->chat_request_ids_,
            (std::vector<std::string>{"room-" + sha256_hex("s1"), "room-" + sha256_hex("s2")}));
  const Json page = run(agent_, "library.room.read", {{"room_id", id}}, "read")["result"];
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][0]["id"], first["result"]["message"]["id"]);
}

// An export takes room_id and limit, and "after" is not a member. Importing this hub's own bundle
// is refused as BUNDLE_SAME_DEVICE. A missing bundle gets the generic failure, while an extra
// member gets the usage message. An agent sharing with another reader needs the operator.
TEST_F(LibraryActionsTest, ExportAndImportRowsShapeTheirArguments) {
  send(room(), "s1");
  const Json bundle = run(agent_, "library.room.export", {{"room_id", "common"}, {"limit", 20}}, "e1")["result"];
  EXPECT_EQ(bundle["format"], "tvx.room.bundle");
  expect_refusal([&] { run(agent_, "library.room.export", {{"room_id", "common"}, {"after", 1}}, "e2"); },
                 "invalid_argument", "Arguments do not match the collaboration action.", 400);
  // This hub's own export is refused as a foreign copy; the refusal is recorded.
  const Json own = run(agent_, "library.room.import", {{"bundle", bundle}}, "i1");
  EXPECT_EQ(own["status"], "failed");
  EXPECT_EQ(own["error"]["code"], "BUNDLE_SAME_DEVICE");
  const Json missing = run(agent_, "library.room.import", {{"allowed_readers", Json::array()}}, "i2");
  EXPECT_EQ(missing["error"]["code"], "COLLABORATION_FAILED");
  const Json extra = run(agent_, "library.room.import", {{"bundle", bundle}, {"settings", 1}}, "i3");
  EXPECT_EQ(extra["error"], Json({{"code", "invalid_argument"}, {"message", "Use bundle and optional local readers."}}));
  // An agent naming another reader is not the operator.
  const Json shared =
      run(agent_, "library.room.import", {{"bundle", bundle}, {"allowed_readers", Json::array({"agent-b"})}}, "i4");
  EXPECT_EQ(shared["error"]["code"], "IMPORT_SHARE_REQUIRES_OPERATOR");
}

// The archive check and the shape checks refuse before the chat facade is called. The two scripted
// replies show that a facade failure passes its code through, while an uncertain reply becomes
// CHAT_STORE_FAILED. That is why the facade sees only two ids and no message is stored.
TEST_F(LibraryActionsTest, RoomSendRefusalsStoreNoMessage) {
  const std::string id = room();
  ASSERT_EQ(run(agent_, "library.room.archive", {{"room_id", id}}, "arch")["status"], "completed");
  struct Case {
    Json args;
    Json chat_failure;
    std::string code, message;
  } cases[] = {
      {{{"room_id", id}, {"to", "user"}, {"text", "x"}}, nullptr, "ROOM_ARCHIVED",
       "Restore the room before changing its contents."},
      {{{"room_id", "common"}, {"text", "x"}}, nullptr, "invalid_argument",
       "Use room_id, to, text and optional attachment metadata."},
      {{{"room_id", "common"}, {"to", "user"}, {"text", "x"}, {"task_id", "t"}}, nullptr, "invalid_argument",
       "Use room_id, to, text and optional attachment metadata."},
      {{{"room_id", "common"}, {"to", "user"}, {"text", "x"}},
       {{"status", "failed"}, {"error", {{"code", "invalid_agent"}, {"message", "No such agent."}}}}, "invalid_agent",
       "No such agent."},
      {{{"room_id", "common"}, {"to", "user"}, {"text", "x"}}, {{"status", "uncertain"}}, "CHAT_STORE_FAILED",
       "Message storage was not confirmed."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    broker_->chat_failure_ = c.chat_failure;
    const Json out = run(agent_, "library.room.send", c.args, "bad-" + std::to_string(n++));
    EXPECT_EQ(out["status"], "failed");
    EXPECT_EQ(out["error"]["code"], c.code);
    EXPECT_EQ(out["error"]["message"], c.message);
  }
  EXPECT_EQ(broker_->chat_request_ids_.size(), 2u);  // only the two scripted chat failures reached it
  EXPECT_EQ(chat_->export_messages("user")["messages"].size(), 0u);
}

// Messages whose sender starts with "remote-peer:" are hidden from the peer_public and
// summary_public readers. Only the local user reader sees them.
TEST_F(LibraryActionsTest, PublicReadersNeverSeePostsOfPairedPcs) {
  chat_->send("remote-peer:pc1", "all", "from the other PC");
  chat_->send("user", "all", "local note");
  auto texts = [&](const std::string& reader) {
    std::vector<std::string> out;
    const Json page = hub_->library().read_room(reader, Json("common"));
    for (const Json& m : page["messages"]) out.push_back(m["text"]);
    return out;
  };
  EXPECT_EQ(texts("user"), (std::vector<std::string>{"from the other PC", "local note"}));
  EXPECT_EQ(texts("peer_public"), (std::vector<std::string>{"local note"}));
  EXPECT_EQ(texts("summary_public"), (std::vector<std::string>{"local note"}));
}

// A paired PC's posts as the peer link hands them over.
class PeerReceiptTest : public LibraryActionsTest {
 protected:
  Json post(const std::string& room_id, const std::string& text, const std::string& request_id = "r1") {
    return hub_->receive_message(kPeer, "Desk PC", room_id, text, request_id);
  }
  std::optional<SqliteRow> row(const std::string& request_id) {
    auto db = SqliteDatabase::open(dir_ / "collaboration-requests.sqlite3", {});
    return db->query_one("SELECT * FROM remote_messages WHERE peer_id = ? AND request_id = ?", {kPeer, request_id});
  }
  int messages() { return static_cast<int>(chat_->export_messages("user")["messages"].size()); }
  void make_wake_database() {
    fs::create_directories(dir_ / "remote-wake");
    std::ofstream(dir_ / "remote-wake" / "remote-wake.sqlite3") << "";
  }
  const std::string kPeer = "incoming-0123456789abcdef0123456789abcdef";
};

// The receipt's member order is fixed. The message is stored as from "remote-peer:" plus the peer
// id, addressed to "all", and assigned to the room. Its digest covers the JSON array of room id
// and text, with raw UTF-8. The same post replays the receipt, while a changed text or room under
// the same request id is refused.
TEST_F(PeerReceiptTest, APostIsStoredOnceAssignedAndReplayedFromItsReceipt) {
  const std::string id = room();
  const Json receipt = post(id, "안녕하세요, from the other PC");
  std::vector<std::string> keys;
  for (const auto& [key, value] : receipt.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message_id", "room_id", "origin_device_id", "remote_ai_started",
                                            "grants_authority", "remote_job_requested"}))
      << "without a remote wake database the receipt has no wake member";
  EXPECT_EQ(receipt["status"], "stored");
  EXPECT_EQ(receipt["origin_device_id"], hub_->device_id());
  EXPECT_EQ(receipt["remote_job_requested"], false);

  const Json message = chat_->export_messages("user")["messages"][0];
  EXPECT_EQ(message["id"], receipt["message_id"]);
  EXPECT_EQ(message["sender_id"], "remote-peer:" + kPeer);
  EXPECT_EQ(message["to"], "all");
  EXPECT_EQ(message["origin_peer_label"], "Desk PC");
  EXPECT_EQ(message["required_ai_ids"], Json::array());
  EXPECT_EQ(hub_->library().read_room("user", Json(id))["messages"][0]["id"], receipt["message_id"]);

  const auto stored = row("r1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text("digest"),
            hmac_sha256_hex(broker_->key_, "[\"" + id + "\", \"안녕하세요, from the other PC\"]"));
  EXPECT_EQ(stored->integer("message_id"), receipt["message_id"].get<std::int64_t>());
  EXPECT_EQ(parse_strict(stored->text("response")), receipt);

  EXPECT_EQ(post(id, "안녕하세요, from the other PC"), receipt);
  EXPECT_EQ(messages(), 1);
  for (const auto& [other_room, other_text] : {std::pair{id, std::string("changed")}, {"common", "안녕하세요, from the other PC"}}) {
    expect_refusal([&, &other_room = other_room, &other_text = other_text] { post(other_room, other_text); }, "idempotency_conflict", "Remote request ID was already used.",
                   409);
  }
  EXPECT_EQ(messages(), 1);
}

// The first post has no wake member. Once the empty database file exists, wake is consulted and
// blocks by default. A 5001-character text is stored but answered TEXT_TOO_LONG without consulting
// wake, while exactly 5000 characters reach it, so all four posts are stored.
TEST_F(PeerReceiptTest, RemoteWakeIsConsultedOnlyWhenItsDatabaseExists) {
  const std::string id = room();
  EXPECT_FALSE(post(id, "first", "r1").contains("wake"));
  make_wake_database();
  const Json blocked = post(id, "second", "r2");
  EXPECT_EQ(blocked["remote_job_requested"], false);
  EXPECT_EQ(blocked["wake"]["state"], "blocked");
  EXPECT_EQ(blocked["wake"]["reason"], "REMOTE_WAKE_BLOCKED");
  EXPECT_EQ(blocked["wake"]["message_id"], blocked["message_id"]);
  EXPECT_EQ(blocked["wake"]["triggered"], false);

  // Stored, but never handed to remote wake.
  const Json long_post = post(id, std::string(5001, 'x'), "r3");
  EXPECT_EQ(long_post["status"], "stored");
  EXPECT_EQ(long_post["wake"],
            (Json{{"state", "blocked"}, {"reason", "REMOTE_WAKE_TEXT_TOO_LONG"}, {"triggered", false},
                  {"request_accepted", false}, {"job_created", false}, {"automatic_retry", false},
                  {"actual_ai_running_verified", false}, {"task_success_verified", false},
                  {"desktop_chat_resumed", false}}));
  EXPECT_EQ(post(id, std::string(5000, 'y'), "r4")["wake"]["reason"], "REMOTE_WAKE_BLOCKED");
  EXPECT_EQ(messages(), 4);
}

// Remote wake reads the hub's own peer link and starts through the hub's runner.
TEST_F(PeerReceiptTest, APostIntoARoomWithAnUnblockedRuleStartsOneJob) {
  const std::string id = room();
  fs::create_directories(dir_ / "peer-link");
  std::ofstream(dir_ / "peer-link" / "settings.json")
      << Json{{"version", 1}, {"enabled", true}, {"bind_ip", "192.168.7.2"}, {"port", 8786}, {"certificate", nullptr},
              {"incoming",
               {{kPeer,
                 {{"name", "Desk PC"},
                  {"token_hash", std::string(64, 'a')},
                  {"token_ciphertext", "c2VhbGVk"},
                  {"published", {{id, {{"export_actor", "peer_public"}, {"allow_messages", true}}}}}}}}},
              {"outgoing", Json::object()}}
             .dump();
  configure_profile();
  hub_->peer().listener_started();
  const Json rule = {{"peer_id", kPeer}, {"room_id", id}, {"profile_id", "p1"}, {"block_remote_wake", false}};
  ASSERT_EQ(run(Actor::admin(), "remote.wake.configure", rule, "w1")["status"], "completed");

  const Json receipt = post(id, "Run the tests.", "r1");
  EXPECT_EQ(receipt["remote_job_requested"], true) << receipt.dump();
  const Json& wake = receipt["wake"];
  EXPECT_EQ(wake["state"], "job_created");
  EXPECT_EQ(wake["message_id"], receipt["message_id"]);
  // The job belongs to "remote:" plus the peer id, so it is read under that owner.
  const Json job = hub_->runners().get("remote:" + kPeer, wake["job_id"]);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["profile_id"], "p1");
  // The paired PC repeating its post gets the stored receipt; no second job.
  EXPECT_EQ(post(id, "Run the tests.", "r1"), receipt);
  EXPECT_EQ(hub_->runners().list("user", true)["jobs"].size(), 1u);

  // With the listener stopped, the next post is stored and its wake blocked by the peer check.
  hub_->peer().listener_detached();
  const Json blocked = post(id, "Again.", "r2");
  EXPECT_EQ(blocked["remote_job_requested"], false);
  EXPECT_EQ(blocked["wake"]["reason"], "REMOTE_WAKE_PEER_DISABLED");
  EXPECT_EQ(messages(), 2);
}

// A wake database holding 512 arbitrary bytes cannot answer. The post is still stored, and the
// wake result is marked uncertain with no automatic retry.
TEST_F(PeerReceiptTest, AWakeThatCannotAnswerLeavesThePostStoredAndUnconfirmed) {
  const std::string id = room();
  fs::create_directories(dir_ / "remote-wake");
  std::ofstream(dir_ / "remote-wake" / "remote-wake.sqlite3") << std::string(512, 'x');
  const Json receipt = post(id, "hello", "r1");
  EXPECT_EQ(receipt["status"], "stored");
  EXPECT_EQ(receipt["remote_job_requested"], false);
  EXPECT_EQ(receipt["wake"],
            (Json{{"state", "uncertain"}, {"automatic_retry", false}, {"reason", "REMOTE_WAKE_UNCONFIRMED"}}));
  EXPECT_EQ(messages(), 1);
}

// The receipt row is written before the chat store is called. After the store throws, the row has
// no answer and every repeat returns uncertain with a null message id, never storing again. The
// stopping case shows the same thing: the row already existed when CONTROLLER_CLOSED was thrown.
TEST_F(PeerReceiptTest, AFailureAfterTheRowLeavesItUncertainForGood) {
  const std::string id = room();
  broker_->remote_failure_ = true;
  expect_refusal([&] { post(id, "lost?"); }, "CHAT_STORE_FAILED", "The chat store failed.", 503);
  broker_->remote_failure_ = false;
  const Json uncertain{{"status", "uncertain"}, {"message_id", nullptr}, {"automatic_retry_allowed", false}};
  EXPECT_EQ(post(id, "lost?"), uncertain);
  EXPECT_EQ(messages(), 0);

  broker_->stopping_ = true;
  expect_refusal([&] { post(id, "while stopping", "r2"); }, "CONTROLLER_CLOSED", "The controller is stopping.", 503);
  broker_->stopping_ = false;
  EXPECT_EQ(post(id, "while stopping", "r2"), uncertain);
}

// Posts to an archived room, blank text and invalid UTF-8 are refused before any receipt row is
// written. After close, posts are refused with 503.
TEST_F(PeerReceiptTest, RefusedPostsRecordNothing) {
  const std::string id = room();
  ASSERT_EQ(run(agent_, "library.room.archive", {{"room_id", id}}, "a1")["status"], "completed");
  try {
    post(id, "to an archived room");
    ADD_FAILURE() << "an archived room took a post";
  } catch (const CodedError& error) {
    EXPECT_EQ(error.code(), "ROOM_ARCHIVED");
  }
  EXPECT_THROW(post("common", "   "), CodedError);
  EXPECT_THROW(post("common", "bad \xff text", "r3"), CodedError);
  EXPECT_FALSE(row("r1"));
  EXPECT_FALSE(row("r3"));
  hub_->close();
  expect_refusal([&] { post("common", "after close", "r4"); }, "CONTROLLER_CLOSED", "The controller is stopping.", 503);
  EXPECT_EQ(messages(), 0);
}

// The operator's peer actions over a link whose listener is marked as running.
class PeerActionsTest : public LibraryActionsTest {
 protected:
  // Only messages whose sender starts with "remote-peer:" are counted, which is the prefix
  // paired-PC posts are stored under.
  int messages_from_peers() {
    int count = 0;
    const Json page = chat_->export_messages("user");
    for (const Json& m : page["messages"]) {
      count += m["sender_id"].get<std::string>().rfind("remote-peer:", 0) == 0;
    }
    return count;
  }
  // The folder is static, so every test of this fixture uses the same simulated PC for the life of
  // the process. This overrides the global environment's value. listener_started then lets the
  // peer actions see a running listener.
  void SetUp() override {
    LibraryActionsTest::SetUp();
    // The link seals its credentials with the simulated PC's data protection, which the
    // process opens once.
    static const TestTempFolder simulated_pc{"tvx-hub-simulated-pc"};
    ::setenv("TALVEX_SIMULATED_PC", simulated_pc.path().c_str(), 1);
    hub_->peer().listener_started();
  }
};

// The 64-character token appears only in the live answer. The replay carries the redacted notice,
// and the token is absent from both the ledger and the settings file, each read whole under a 4
// MiB cap.
TEST_F(PeerActionsTest, PairShowsItsTokenOnceAndReplaysRedacted) {
  const Json live = run(Actor::admin(), "peer.pair", {{"peer_label", "Laptop"}}, "pair-1");
  ASSERT_EQ(live["status"], "completed") << live.dump();
  const std::string token = live["result"]["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  const Json replay = run(Actor::admin(), "peer.pair", {{"peer_label", "Laptop"}}, "pair-1");
  EXPECT_EQ(replay["result"],
            (Json{{"pairing_created", true},
                  {"secret_not_replayed", true},
                  {"message", "The pairing secret was displayed once. Create a new pairing explicitly if it was lost."}}));
  for (const char* file : {"collaboration-requests.sqlite3", "peer-link/settings.json"}) {
    EXPECT_EQ(read_file_capped(dir_ / file, 1 << 22).value().find(token), std::string::npos) << file;
  }
  EXPECT_EQ(hub_->peer().list_peers()["incoming"][0]["name"], "Laptop");
  expect_refusal([&] { run(agent_, "peer.pair", {{"peer_label", "x"}}, "pair-2"); }, "forbidden",
                 "Only the operator can manage connections and legacy records.", 403);
}

// An explicit export_actor is refused, so publishing always uses peer_public. allow_messages lists
// the room among message_rooms, and an unknown room fails as ROOM_UNAVAILABLE. After the removal,
// peer.send without text fails on shape, and an unknown peer fails for both send and pull.
TEST_F(PeerActionsTest, PublishAlwaysExportsAsPeerPublic) {
  const Json paired = run(Actor::admin(), "peer.pair", {{"peer_label", "B"}}, "p");
  ASSERT_EQ(paired["status"], "completed") << paired.dump();
  const std::string peer = paired["result"]["peer_id"];
  const std::string id = room();
  const Json refused = run(Actor::admin(), "peer.publish",
                           {{"peer_id", peer}, {"room_id", id}, {"export_actor", "user"}}, "pub-1");
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"]["code"], "COLLABORATION_FAILED");
  const Json published =
      run(Actor::admin(), "peer.publish", {{"peer_id", peer}, {"room_id", id}, {"allow_messages", true}}, "pub-2");
  ASSERT_EQ(published["status"], "completed") << published.dump();
  EXPECT_EQ(published["result"]["allow_messages"], true);
  EXPECT_EQ(hub_->peer().list_peers()["incoming"][0]["message_rooms"], Json::array({id}));
  const Json missing = run(Actor::admin(), "peer.publish", {{"peer_id", peer}, {"room_id", new_uuid_hyphenated()}}, "pub-3");
  EXPECT_EQ(missing["status"], "failed");
  EXPECT_EQ(missing["error"]["code"], "ROOM_UNAVAILABLE");

  const Json removed = run(Actor::admin(), "peer.remove", {{"peer_id", peer}, {"direction", "incoming"}}, "rm");
  EXPECT_EQ(removed["result"]["removed"], true);
  const Json send = run(agent_, "peer.send", {{"peer_id", "peer-x"}, {"room_id", id}}, "send-1");
  EXPECT_EQ(send["error"]["code"], "invalid_argument");
  EXPECT_EQ(send["error"]["message"], "Use peer_id, room_id and text.");
  const Json unknown = run(agent_, "peer.send", {{"peer_id", "peer-x"}, {"room_id", id}, {"text", "hi"}}, "send-2");
  EXPECT_EQ(unknown["error"]["code"], "PEER_UNKNOWN");
  EXPECT_EQ(run(agent_, "peer.pull", {{"peer_id", "peer-x"}, {"room_id", id}}, "pull")["error"]["code"], "PEER_UNKNOWN");
}

// post_published goes through the same receipt path as receive_message, so a repeat with "b:1"
// replays the receipt. The published bundle holds only the local note.
TEST_F(PeerActionsTest, ThePeerSeesThePeerPublicBundleAndPostsThroughTheReceipt) {
  const Json info = run(Actor::admin(), "peer.pair", {{"peer_label", "B"}}, "p")["result"];
  const std::string token = info["token"].get<std::string>();
  const std::string id = room();
  ASSERT_EQ(run(agent_, "library.room.send", {{"room_id", id}, {"to", "all"}, {"text", "local note"}}, "s1")["status"],
            "completed");
  ASSERT_EQ(run(Actor::admin(), "peer.publish", {{"peer_id", info["peer_id"]}, {"room_id", id}, {"allow_messages", true}},
                "pub")["status"],
            "completed");
  const Json receipt = hub_->peer().post_published(
      token, Json{{"text", "from B"}, {"room_id", id}, {"remote_request_id", "b:1"}});
  EXPECT_EQ(receipt["status"], "stored");
  EXPECT_EQ(hub_->peer().post_published(token, Json{{"text", "from B"}, {"room_id", id}, {"remote_request_id", "b:1"}}),
            receipt);
  const Json bundle = hub_->peer().read_published(token, Json{{"room_id", id}});
  EXPECT_EQ(bundle["format"], "tvx.room.bundle");
  std::vector<std::string> texts;
  for (const Json& message : bundle["messages"]) texts.push_back(message["text"]);
  EXPECT_EQ(texts, std::vector<std::string>{"local note"}) << "a paired PC's posts never travel back to peers";
  EXPECT_EQ(messages_from_peers(), 1);
}

// The enrollment coordinator on fakes of pairing, the bootstrap and library sync, over a peer
// link whose listener and network check are held in memory.
class ConnectHubTest : public HubTest {
 protected:
  // A pairing whose clear can be held shut, so a disable stays inside it while a test looks.
  class HeldPairing : public peers::FakePairing {
   public:
    // clear signals that it was entered, then waits until the gate is open, and releases the gate
    // before the real clear runs.
    void clear() override {
      std::unique_lock hold(gate_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(hold, [this] { return open_; });
      hold.unlock();
      peers::FakePairing::clear();
    }
    void shut() {
      std::lock_guard hold(gate_);
      open_ = false;
    }
    void open() {
      std::lock_guard hold(gate_);
      open_ = true;
      cv_.notify_all();
    }
    void wait_entered() {
      std::unique_lock hold(gate_);
      cv_.wait(hold, [this] { return entered_; });
    }

   private:
    std::mutex gate_;
    std::condition_variable cv_;
    bool open_ = true;
    bool entered_ = false;
  };

  // The default hub from HubTest is closed and replaced by one with the enrollment ports below.
  void SetUp() override {
    HubTest::SetUp();
    hub_->close();
    hub_ = make_connect_hub();
  }

  // The listener, network guard and seal mirror held_link_options, with serving_ as the counter.
  std::unique_ptr<CollaborationServices> make_connect_hub() {
    CollaborationOptions options;
    options.processes = processes_;
    options.runner_threads = [this](std::function<void()> body) { bodies_.push_back(std::move(body)); };
    options.maintenance_interval = 0.01;
    options.peer_options = [this](peers::PeerLinkOptions& link) {
      link.seal = [](std::string_view b) { return std::string(b); };
      link.unseal = [](std::string_view b) { return std::string(b); };
      link.listener_factory = [this](const std::string&, std::uint16_t, const fs::path&, const fs::path&,
                                     const std::string&) { return std::make_unique<HeldListener>(serving_); };
      link.worker_factory = [] { return std::make_unique<NoWorker>(); };
      link.network_guard = [](const std::string& bind_ip, bool, peers::NetworkQuerySource&, std::int64_t, bool) {
        return Json{{"bind_ip", bind_ip}, {"allowed", true}, {"mode", "windows_private_or_domain"}};
      };
    };
    // The ports factory runs each time the hub builds a coordinator. Every build makes a fresh
    // pairing and bootstrap, so pairing_ and bootstrap_ always refer to the latest one. The sync
    // is shared across builds, and the detach callback only counts.
    options.peer_connect_ports = [this](CollaborationServices&) {
      ++builds_;
      pairing_ = std::make_shared<HeldPairing>();
      bootstrap_ = std::make_shared<peers::FakeBootstrap>();
      return peers::PeerConnectPorts{pairing_, bootstrap_, sync_, [this] { ++detaches_; }};
    };
    return std::make_unique<CollaborationServices>(*broker_, options);
  }

  // The link must be configured so that its listener runs before an invitation can be offered.
  void configure_link() {
    const Json out = run(Actor::admin(), "peer.configure", {{"bind_ip", "192.168.50.10"}}, "cfg-peer");
    ASSERT_EQ(out["status"], "completed") << out.dump();
  }
  // The three members are exactly what begin accepts, with agent-a as the only named reader.
  Json begin(const std::string& request_id) {
    return run(Actor::admin(), "peer.connect.begin",
               {{"name", "A"}, {"publications", Json::array()}, {"allowed_readers", Json::array({"agent-a"})}},
               request_id);
  }

  std::atomic<int> serving_{0};
  int builds_ = 0;
  int detaches_ = 0;
  std::shared_ptr<HeldPairing> pairing_;
  std::shared_ptr<peers::FakeBootstrap> bootstrap_;
  std::shared_ptr<peers::FakeSync> sync_ = std::make_shared<peers::FakeSync>();
};

// Before the link is configured, status reports setup_required and no listener. A begin then fails
// and leaves no active bootstrap. Enrollment alone does not create the peer-sync folder.
TEST_F(HubTest, ConnectStatusBeforeThePcConnectionIsConfigured) {
  const Json status = run(Actor::admin(), "peer.connect.status", Json::object(), "c1")["result"];
  EXPECT_EQ(status["listening"], false);
  EXPECT_EQ(status["setup_required"], true);
  EXPECT_EQ(status["bootstrap"]["active"], false);
  EXPECT_EQ(status["invitations"], Json::array());
  EXPECT_EQ(status["requests"], Json::array());
  EXPECT_TRUE(status["local_private_addresses"].is_array());
  // Nothing can be offered before the listener runs, and nothing is left open.
  const Json out = run(Actor::admin(), "peer.connect.begin",
                       {{"name", "A"}, {"publications", Json::array()}, {"allowed_readers", Json::array()}}, "c2");
  EXPECT_EQ(out["status"], "failed") << out.dump();
  EXPECT_EQ(run(Actor::admin(), "peer.connect.status", Json::object(), "c3")["result"]["bootstrap"]["active"], false);
  EXPECT_FALSE(fs::exists(dir_ / "peer-sync")) << "enrolling alone opens no sync database";
}

// The connection number appears only in the live answer. A replay and a lookup both return the
// redacted envelope, and status never contains the number. "user" is added to the readers, the
// bootstrap is offered on the link's bind address, and the coordinator has been built once.
TEST_F(ConnectHubTest, BeginShowsTheNumberOnceAndItsReplayIsRedacted) {
  configure_link();
  const Json live = begin("b1");
  ASSERT_EQ(live["status"], "completed") << live.dump();
  EXPECT_EQ(live["result"]["connection_number"], "C0A8320A-1234-5678");
  EXPECT_EQ(live["result"]["shown_once"], true);
  EXPECT_EQ(live["result"]["allowed_readers"], Json::array({"agent-a", "user"}));
  EXPECT_EQ(bootstrap_->begun["host"], "192.168.50.10");
  const Json redacted{{"status", "completed"},
                      {"request_id", "b1"},
                      {"result",
                       {{"pairing_created", true},
                        {"secret_not_replayed", true},
                        {"message",
                         "The pairing secret was displayed once. Create a new pairing explicitly if it was lost."}}}};
  EXPECT_EQ(begin("b1"), redacted);
  EXPECT_EQ(hub_->lookup(Actor::admin(), "b1"), redacted);
  EXPECT_EQ(builds_, 1);

  const Json status = run(Actor::admin(), "peer.connect.status", Json::object(), "s1")["result"];
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(status["invitations"].size(), 1u);
  EXPECT_EQ(status["invitations"][0]["reader_plan_saved"], true);
  EXPECT_EQ(status.dump().find("C0A8320A-1234-5678"), std::string::npos);
  // The arguments are exact: a missing or extra member is refused before anything runs.
  for (const Json& args : {Json{{"name", "A"}, {"publications", Json::array()}},
                           Json{{"name", "A"}, {"publications", Json::array()}, {"allowed_readers", Json::array()},
                                {"x", 1}}}) {
    // The request id is built from the args so that each case is a new recorded request.
    const Json out = run(Actor::admin(), "peer.connect.begin", args, "b-" + args.dump());
    EXPECT_NE(out.value("status", Json()), "completed") << out.dump();
  }
  expect_refusal([&] { run(agent_, "peer.connect.status", Json::object(), "s2"); }, "forbidden",
                 "Only the operator can manage connections and legacy records.", 403);
}

// Marking the invitation complete and giving it a remote publication is enough for a maintenance
// tick to make the coordinator subscribe through sync, once, with the saved reader plan.
TEST_F(ConnectHubTest, MaintenanceTicksTheCoordinator) {
  configure_link();
  const std::string id = begin("b1")["result"]["invitation_id"];
  EXPECT_TRUE(hub_->maintenance_running());
  {
    // The pairing mutex is held while the row is edited because the maintenance thread reads the
    // same rows.
    std::lock_guard hold(pairing_->mutex);
    Json& row = pairing_->row(id);
    row["state"] = "complete";
    row["outgoing_peer_id"] = "peer-b";
    row["remote_publications"] = Json::array({{{"room_id", "room-b"}, {"allow_messages", false}}});
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard hold(sync_->mutex);
      if (!sync_->calls.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard hold(sync_->mutex);
  ASSERT_EQ(sync_->calls.size(), 1u);
  EXPECT_EQ(sync_->calls[0]["allowed_readers"], Json::array({"agent-a", "user"}));
}

// The disable is held inside pairing.clear. While it waits, connect actions throw
// PEER_CONNECT_STOPPING, and a second disable gets the same code in a failed envelope because
// disable is recorded. Once it completes, the bootstrap has been cancelled, the ports detached
// once and the invitations cleared.
TEST_F(ConnectHubTest, DisablingClearsTheCoordinatorAndRefusesItsActionsUntilDone) {
  configure_link();
  ASSERT_EQ(begin("b1")["status"], "completed");
  pairing_->shut();
  std::thread disabling([&] {
    const Json out = run(Actor::admin(), "peer.disable", Json::object(), "d1");
    EXPECT_EQ(out["status"], "completed") << out.dump();
  });
  pairing_->wait_entered();
  expect_refusal([&] { run(Actor::admin(), "peer.connect.status", Json::object(), "s1"); }, "PEER_CONNECT_STOPPING",
                 "The PC connection is being disabled. Retry after it finishes.", 409);
  const Json refused = run(Actor::admin(), "peer.disable", Json::object(), "d2");
  EXPECT_EQ(refused["error"]["code"], "PEER_CONNECT_STOPPING") << refused.dump();
  pairing_->open();
  disabling.join();
  EXPECT_EQ(bootstrap_->cancels, 1);
  EXPECT_EQ(detaches_, 1);
  EXPECT_TRUE(pairing_->invitations.empty());

  // The next action builds a new coordinator.
  run(Actor::admin(), "peer.connect.status", Json::object(), "s2");
  EXPECT_EQ(builds_, 2);
}

// Closing the hub cancels the bootstrap and clears the pairing's invitations. The copied pointer
// keeps that pairing reachable after close.
TEST_F(ConnectHubTest, CloseClearsTheCoordinator) {
  configure_link();
  ASSERT_EQ(begin("b1")["status"], "completed");
  auto pairing = pairing_;
  hub_->close();
  EXPECT_TRUE(pairing->invitations.empty());
  EXPECT_EQ(bootstrap_->cancels, 1);
}

}  // namespace
}  // namespace talvex
