/*
 * Tests AgentRunner, which takes one task per profile, runs an external command-line tool for it
 * on a worker thread and records each job in a SQLite ledger inside its folder. RunnerTest swaps
 * in a scripted process layer, where FakeProcesses hands out FakeChildHandle objects over one
 * shared FakeChild. It also uses a manual clock and a thread factory that holds worker bodies
 * until run_pending, so each test decides when a worker runs and when the tool exits.
 * FakeCodexTest instead puts a script from the source tree's tools folder on PATH and steers it
 * through environment variables, checking the real command line, result files, cancellation and a
 * killed service. The last test drives the platform process API directly: PATH lookup, the
 * descriptors a child receives, broken pipes and reaped processes.
 */
#include "collaboration/agent_runner.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/files.h"
#include "common/sqlite.h"
#include "common/text.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::ProcessStart;

// A tool process the test steers: it "exits" when told, or when terminated.
struct FakeChild {
  // Guards every field below; both the worker thread, through FakeChildHandle, and the test thread
  // touch them.
  std::mutex mutex;
  // Notified by exit and TerminateProcess so that a WaitForSingleObject blocked on exit_code wakes
  // up.
  std::condition_variable changed;
  // Empty while the tool "runs"; GetExitCodeProcess then reports platform::kStillActive.
  std::optional<std::int64_t> exit_code;
  bool timeout_first_wait = false;   // the 1,800 s wait runs out at once
  // When false, TerminateProcess only counts the call and leaves exit_code empty, so the job sees
  // no exit unless the test calls exit.
  bool exit_on_terminate = true;
  // When set, every WriteFile fails and last_error reports this value; the tests use 5 and EPIPE.
  std::optional<std::uint32_t> write_error;
  // Makes every wait return platform::kWaitFailed at once, before any counting or blocking.
  bool fail_wait = false;
  // All bytes written to the tool's input, appended in order; tests compare it with the task text.
  std::string input;
  // Counted on each TerminateProcess call, whether or not it ends the child.
  int terminations = 0;
  // Counts waits that got past the fail_wait check; only the first one can take the early timeout.
  int waits = 0;

  // Called from the test thread to end the tool; wakes any worker blocked in WaitForSingleObject.
  void exit(std::int64_t code) {
    std::lock_guard<std::mutex> hold(mutex);
    exit_code = code;
    changed.notify_all();
  }
};

// ChildProcess over a shared FakeChild; the handle keeps its own last error, as a real handle
// would.
class FakeChildHandle : public ChildProcess {
 public:
  explicit FakeChildHandle(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
  // Fixed value, which the tests expect to see in the job's process_id.
  std::int64_t process_id() const override { return 4242; }
  // Failure leaves input untouched and returns nullopt, with the configured code kept for
  // last_error.
  std::optional<std::size_t> WriteFile(std::string_view bytes) override {
    std::lock_guard<std::mutex> hold(child_->mutex);
    if (child_->write_error) {
      error_ = *child_->write_error;
      return std::nullopt;
    }
    child_->input += bytes;
    return bytes.size();
  }
  bool CloseInput() override { return true; }
  // The timeout argument is ignored. With timeout_first_wait, the first call times out, and later
  // calls keep timing out until exit_code is set. Example: after a terminate that sets -9, the
  // second wait returns kWaitObject0. Without the flag, a call blocks until exit_code is set.
  std::uint32_t WaitForSingleObject(std::uint32_t) override {
    std::unique_lock<std::mutex> hold(child_->mutex);
    if (child_->fail_wait) return platform::kWaitFailed;
    if (child_->waits++ == 0 && child_->timeout_first_wait) return platform::kWaitTimeout;
    if (child_->timeout_first_wait && !child_->exit_code) return platform::kWaitTimeout;
    child_->changed.wait(hold, [&] { return child_->exit_code.has_value(); });
    return platform::kWaitObject0;
  }
  // Reports platform::kStillActive until an exit code exists, like a live process.
  std::optional<std::int64_t> GetExitCodeProcess() override {
    std::lock_guard<std::mutex> hold(child_->mutex);
    return child_->exit_code.value_or(platform::kStillActive);
  }
  // -9 matches the code the Linux process API reports for a killed child in the last test here;
  // the call itself always reports success.
  bool TerminateProcess(std::uint32_t) override {
    std::lock_guard<std::mutex> hold(child_->mutex);
    ++child_->terminations;
    if (child_->exit_on_terminate && !child_->exit_code) child_->exit_code = -9;
    child_->changed.notify_all();
    return true;
  }
  std::uint32_t last_error() const override { return error_; }

 private:
  std::shared_ptr<FakeChild> child_;
  std::uint32_t error_ = 0;
};

// ProcessApi that never spawns anything; every test reads back what was asked of it through starts
// and child.
class FakeProcesses : public platform::ProcessApi {
 public:
  // Returned by SearchPath for any name; reset means the tool is not installed, and other values
  // test which paths the runner accepts.
  std::optional<std::string> found = "/opt/codex/bin/codex";
  bool needs_exe = false;
  // CreateProcess still records the request, then returns nullptr; last_error is always 2.
  bool fail_create = false;
  // Every CreateProcess request in order, including failed ones.
  std::vector<ProcessStart> starts;
  // One child shared by every process this object creates, so a test steers whichever job is
  // running.
  std::shared_ptr<FakeChild> child = std::make_shared<FakeChild>();
  // What the tool writes into its result file before it exits.
  std::optional<std::string> result_text = "all done";

  std::optional<std::string> SearchPath(const std::string&) override { return found; }
  std::unique_ptr<ChildProcess> CreateProcess(const ProcessStart& start) override {
    starts.push_back(start);
    if (fail_create) return nullptr;
    if (result_text) {
      // The runner's argv ends with the result file and then "-". With the 14 entries of the first
      // test, index size-2 = 12 is the result file. The file is written before the handle exists,
      // as if the tool had already answered.
      std::ofstream out(start.argv[start.argv.size() - 2], std::ios::binary);
      out << *result_text;
    }
    return std::make_unique<FakeChildHandle>(child);
  }
  std::uint32_t last_error() const override { return 2; }
  bool native_needs_exe_suffix() const override { return needs_exe; }
};

class RunnerTest : public testing::Test {
 protected:
  // mkdtemp needs the trailing XXXXXX and gives a fresh root per test.
  void SetUp() override {
    std::string pattern = testing::TempDir() + "talvex-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ / "work";
    fs::create_directories(work_);
    // Canonical form matters because the runner stores resolved folders; tests compare stored cwd
    // values with work_.
    work_ = fs::canonical(work_);
  }

  void TearDown() override {
    // Workers must finish before their folder is removed.
    join_threads();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Workers start only when the test says so (run_pending), on threads joined at the end.
  std::unique_ptr<AgentRunner> make_runner(bool deferred = true) {
    AgentRunnerOptions options;
    options.processes = processes_;
    options.clock = clock_;
    // Deferred bodies wait in pending_; otherwise each gets its own thread at once. Either way
    // join_threads collects them.
    options.thread_factory = [this, deferred](std::function<void()> body) {
      // Lets a test make starting a worker fail; the runner is expected to turn this into
      // WORKER_START_FAILED.
      if (fail_threads_) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::lock_guard<std::mutex> hold(threads_mutex_);
      if (deferred) pending_.push_back(std::move(body));
      else threads_.emplace_back(std::move(body));
    };
    return std::make_unique<AgentRunner>(root_ / "agent-jobs", std::move(options));
  }

  // Moves each held body onto a thread under the lock, so bodies queued concurrently are not lost.
  void run_pending() {
    std::lock_guard<std::mutex> hold(threads_mutex_);
    for (auto& body : pending_) threads_.emplace_back(std::move(body));
    pending_.clear();
  }

  // The threads are swapped out under the lock but joined outside it, so the factory and
  // run_pending stay usable while a worker finishes.
  void join_threads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(threads_mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  // Profiles default to the read-only sandbox; id, name and cwd are always given.
  void configure(AgentRunner& runner, const std::string& id, const std::string& sandbox = "read-only") {
    runner.configure({{"id", id}, {"name", "Runner " + id}, {"cwd", work_.string()}, {"sandbox", sandbox}});
  }

  // Owner defaults to "user"; the read-only requirement argument is left to AgentRunner::start's
  // default.
  Json start(AgentRunner& runner, const std::string& request_id, const std::string& text = "Summarise.",
             const std::string& profile = "p1", const std::string& owner = "user") {
    return runner.start(owner, {{"profile_id", profile}, {"text", text}}, request_id);
  }

  // Polls the job until it leaves the busy states or `until` holds (a bound, not a timing).
  Json wait_for(AgentRunner& runner, const std::string& id,
                const std::function<bool(const Json&)>& until = nullptr) {
    // Thirty seconds only keeps a broken run from hanging; on expiry the last job is returned and
    // the assertions report the state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      Json job = runner.get("user", id, true);
      const std::string status = job["status"];
      // With no predicate, stops at the first status other than queued, starting or running.
      if (until ? until(job) : (status != "queued" && status != "starting" && status != "running")) {
        return job;
      }
      if (std::chrono::steady_clock::now() > deadline) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A fresh folder and tool, set up by `prepare`; one job on profile "p1" run to its end.
  Json run_fresh_job(const std::function<void(FakeProcesses&)>& prepare,
                     std::unique_ptr<AgentRunner>* kept = nullptr) {
    // A fresh temporary root each call, so loop iterations never see an earlier ledger or result
    // file.
    TearDown();
    SetUp();
    // Must come before make_runner, which copies processes_ into the runner's options.
    processes_ = std::make_shared<FakeProcesses>();
    prepare(*processes_);
    auto runner = make_runner();
    configure(*runner, "p1");
    const std::string id = start(*runner, "r1")["id"];
    run_pending();
    // prepare must make the tool exit or time out, or this join blocks on the worker.
    join_threads();
    Json job = runner->get("user", id, true);
    // Hands the runner to the caller so it can keep using it; otherwise it is destroyed here.
    if (kept) *kept = std::move(runner);
    return job;
  }

  // Only RunnerError is caught; any other exception escapes and fails the test.
  static void expect_error(const std::function<void()>& call, const std::string& code,
                           const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no error, expected " << code << " " << message;
    } catch (const RunnerError& error) {
      EXPECT_EQ(error.code(), code);
      EXPECT_EQ(error.message(), message);
    }
  }

  fs::path root_;
  fs::path work_;
  std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  bool fail_threads_ = false;
  std::mutex threads_mutex_;
  // Worker bodies held back until run_pending.
  std::vector<std::function<void()>> pending_;
  // Started workers, joined by join_threads or TearDown.
  std::vector<std::thread> threads_;
};

TEST_F(RunnerTest, JobRunsTheToolWithItsContractAndKeepsTheLastMessage) {
  auto runner = make_runner();
  configure(*runner, "p1", "workspace-write");
  Json job = start(*runner, "r1", "Summarise the room.\nThanks");
  // The job is created synchronously with the clock's time; the worker has not run yet.
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["created"], clock_->now());
  // A queued job already blocks its profile and stops blocking it once finished.
  EXPECT_TRUE(job["profile_blocked"]);
  EXPECT_FALSE(job.contains("prompt"));
  const std::string id = job["id"];
  // Job ids are expected to be 32 characters.
  EXPECT_EQ(id.size(), 32u);
  run_pending();
  // The tool exits only after the worker is released, so the worker passes through running.
  processes_->child->exit(0);
  job = wait_for(*runner, id);
  EXPECT_EQ(job["status"], "response_received");
  EXPECT_EQ(job["result"], "all done");
  EXPECT_EQ(job["reason"], nullptr);
  EXPECT_EQ(job["exit_code"], 0);
  EXPECT_EQ(job["process_id"], 4242);
  // 8 is the character count of "all done".
  EXPECT_EQ(job["result_characters"], 8);
  EXPECT_TRUE(job["result_complete"]);
  EXPECT_FALSE(job["partial_result_received"]);
  EXPECT_TRUE(job["process_exit_observed"]);
  EXPECT_FALSE(job["profile_blocked"]);
  EXPECT_TRUE(job["result_is_untrusted_data"]);
  EXPECT_FALSE(job["automatic_retry"]);

  ASSERT_EQ(processes_->starts.size(), 1u);
  const auto result_file = (runner->folder() / ("result-" + id + ".txt")).string();
  // The task text goes on standard input ("-"), and the last message goes to a per-job file in the
  // runner's folder.
  const std::vector<std::string> argv = {
      "/opt/codex/bin/codex", "--ask-for-approval", "on-request", "exec", "--sandbox",
      "workspace-write", "--skip-git-repo-check", "--ephemeral", "--color", "never", "--json",
      "--output-last-message", result_file, "-"};
  EXPECT_EQ(processes_->starts[0].argv, argv);
  EXPECT_EQ(processes_->starts[0].cwd, work_.string());
  EXPECT_EQ(processes_->child->input, "Summarise the room.\nThanks");
  // The worker deletes the result file after recording it, so the check waits for the join.
  join_threads();
  EXPECT_FALSE(fs::exists(result_file));
}

TEST_F(RunnerTest, TimeoutTerminatesAndLeavesTheJobUncertain) {
  // Both a tool that dies on terminate and one that ignores it end the same way, apart from the
  // exit code.
  for (bool exits : {true, false}) {
    SCOPED_TRACE(exits);
    std::unique_ptr<AgentRunner> runner;
    const Json job = run_fresh_job(
        [&](FakeProcesses& p) {
          p.child->timeout_first_wait = true;
          p.child->exit_on_terminate = exits;
        },
        &runner);
    EXPECT_EQ(job["status"], "uncertain");
    EXPECT_EQ(job["reason"], "EXECUTION_TIMEOUT_NO_AUTO_RETRY");
    EXPECT_EQ(processes_->child->terminations, 1);
    // The terminated tool's last message is still kept as a partial result.
    EXPECT_EQ(job["result"], "all done");
    EXPECT_TRUE(job["partial_result_received"]);
    // -9 comes from FakeChildHandle's terminate; without it no exit was seen and the code stays
    // null.
    EXPECT_EQ(job["exit_code"], exits ? Json(-9) : Json(nullptr));
    // An uncertain job keeps its profile blocked.
    expect_error([&] { start(*runner, "r2"); }, "RUNNER_BUSY",
                 "This runner has an active or uncertain job; inspect it before starting another.");
  }
}

TEST_F(RunnerTest, InputAndWaitFailuresEndUncertainButAClosedPipeIsNot) {
  struct Case {
    std::optional<std::uint32_t> write_error;
    bool fail_wait;
    std::string status;
    Json reason;
  };
  // A write error and a failed wait both end uncertain; a broken pipe does not.
  const std::vector<Case> cases = {
      {5u, false, "uncertain", "EXECUTOR_IO_FAILED_EFFECT_UNVERIFIED"},
      {std::nullopt, true, "uncertain", "EXECUTOR_IO_FAILED_EFFECT_UNVERIFIED"},
      // The tool exited without reading its input: that is its answer, not an I/O failure.
      {static_cast<std::uint32_t>(EPIPE), false, "response_received", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Json job = run_fresh_job([&](FakeProcesses& p) {
      p.child->write_error = c.write_error;
      p.child->fail_wait = c.fail_wait;
      // The exit code is set in advance, so the wait returns at once and every case records exit
      // code 0.
      p.child->exit_code = 0;
    });
    EXPECT_EQ(job["status"], c.status);
    EXPECT_EQ(job["reason"], c.reason);
    EXPECT_EQ(job["exit_code"], 0);
  }
}

TEST_F(RunnerTest, StartFailuresEndTheJobFailed) {
  {
    std::unique_ptr<AgentRunner> runner;
    // No process and no result file: the job fails with no process id and releases its profile.
    const Json job = run_fresh_job(
        [](FakeProcesses& p) {
          p.fail_create = true;
          p.result_text.reset();
        },
        &runner);
    const std::string id = job["id"];
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["reason"], "EXECUTOR_START_OR_IO_FAILED");
    EXPECT_EQ(job["process_id"], nullptr);
    EXPECT_FALSE(job["profile_blocked"]);
    // The result file was never written, and none remains.
    EXPECT_FALSE(fs::exists(runner->folder() / ("result-" + id + ".txt")));
  }
  {
    // The root is the one run_fresh_job left, so profile p1 from the block above is still in the
    // ledger.
    fail_threads_ = true;
    auto runner = make_runner();
    // A worker that cannot start fails the job within start itself, with no run_pending.
    const Json job = start(*runner, "r2");
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["reason"], "WORKER_START_FAILED");
  }
}

TEST_F(RunnerTest, AnExistingResultFileIsLeftAloneAndFailsTheJob) {
  auto runner = make_runner();
  configure(*runner, "p1");
  const std::string id = start(*runner, "r1")["id"];
  const fs::path file = runner->folder() / ("result-" + id + ".txt");
  // A file already at the job's result path is not overwritten or removed by the runner.
  create_exclusive(file, "someone else's");
  run_pending();
  join_threads();
  const Json job = runner->get("user", id, true);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["reason"], "RESULT_PATH_ALREADY_EXISTS");
  // The job fails before any process is started.
  EXPECT_TRUE(processes_->starts.empty());
  EXPECT_EQ(read_file_capped(file, 100), "someone else's");
}

TEST_F(RunnerTest, CancelQueuedRunningAndFinishedJobs) {
  auto runner = make_runner();
  configure(*runner, "p1");
  configure(*runner, "p2");
  // Queued: no process ever starts.
  std::string id = start(*runner, "r1")["id"];
  // Cancelling a queued job ends it at once as cancelled.
  Json job = runner->cancel("user", id, true);
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_EQ(job["reason"], "CANCELLED_BEFORE_START");
  EXPECT_TRUE(job["cancel_requested"]);
  // The released worker must notice the cancel and start nothing.
  run_pending();
  join_threads();
  EXPECT_TRUE(processes_->starts.empty());
  EXPECT_EQ(runner->get("user", id, true)["status"], "cancelled");

  // Running: uncertain at once; the exit code still arrives, status and reason stay.
  processes_->child->exit_on_terminate = false;
  id = start(*runner, "r2", "Go", "p2")["id"];
  run_pending();
  // Waits for running so the cancel goes to a live process.
  wait_for(*runner, id, [](const Json& j) { return j["status"] == "running"; });
  job = runner->cancel("user", id, false);
  EXPECT_EQ(job["status"], "uncertain");
  EXPECT_EQ(job["reason"], "CANCEL_REQUESTED_EFFECT_UNVERIFIED");
  EXPECT_TRUE(job["cancel_requested"]);
  EXPECT_EQ(processes_->child->terminations, 1);
  // The later exit code and result are stored, but the uncertain status and its reason do not
  // change.
  processes_->child->exit(3);
  join_threads();
  job = runner->get("user", id, true);
  EXPECT_EQ(job["status"], "uncertain");
  EXPECT_EQ(job["reason"], "CANCEL_REQUESTED_EFFECT_UNVERIFIED");
  EXPECT_EQ(job["exit_code"], 3);
  EXPECT_EQ(job["result"], "all done");

  // Finished (or no longer tracked): nothing is asked of any process.
  job = runner->cancel("user", id, true);
  EXPECT_FALSE(job["cancel_requested"]);
  EXPECT_EQ(processes_->child->terminations, 1);
}

TEST_F(RunnerTest, CloseCancelsQueuedLeavesRunningAndNeverTerminates) {
  auto runner = make_runner();
  configure(*runner, "p1");
  configure(*runner, "p2");
  const std::string running_id = start(*runner, "r1")["id"];
  run_pending();
  wait_for(*runner, running_id, [](const Json& j) { return j["status"] == "running"; });
  // On p2 because p1 already has a running job and would refuse with RUNNER_BUSY.
  const std::string queued_id = start(*runner, "r2", "Later", "p2")["id"];

  // The second close must be harmless.
  runner->close();
  runner->close();
  // Closing marks queued jobs as cancelled before start and running jobs uncertain, and never
  // terminates a process.
  EXPECT_EQ(runner->get("user", queued_id, true)["reason"], "CONTROLLER_CLOSED_BEFORE_START");
  Json job = runner->get("user", running_id, true);
  EXPECT_EQ(job["status"], "uncertain");
  EXPECT_EQ(job["reason"], "CONTROLLER_CLOSED_EXECUTOR_MAY_REMAIN");
  EXPECT_EQ(processes_->child->terminations, 0);
  // While a worker remains the ledger still answers reads.
  const Json listing = runner->profiles();
  // After close no profile can start, though reads still work.
  EXPECT_FALSE(listing["profiles"][0]["can_start"]);
  expect_error([&] { start(*runner, "r3", "x", "p2"); }, "RUNNER_CLOSED", "Controller is stopping.");
  expect_error([&] { configure(*runner, "p3"); }, "RUNNER_CLOSED", "Controller is stopping.");

  // The queued job's worker stops at once; the running one records its exit, then the last
  // worker closes the database.
  run_pending();
  processes_->child->exit(0);
  join_threads();
  // Once the last worker has finished, every read is refused.
  expect_error([&] { runner->profiles(); }, "RUNNER_CLOSED", "Controller is stopping.");
  expect_error([&] { runner->list("user", true); }, "RUNNER_CLOSED", "Controller is stopping.");
  // Only the job that was already running ever started a process.
  EXPECT_EQ(processes_->starts.size(), 1u);

  // A new runner on the same folder sees the exit code and result written after close.
  auto reopened = make_runner();
  job = reopened->get("user", running_id, true);
  EXPECT_EQ(job["status"], "uncertain");
  EXPECT_EQ(job["reason"], "CONTROLLER_CLOSED_EXECUTOR_MAY_REMAIN");
  EXPECT_EQ(job["exit_code"], 0);
  EXPECT_EQ(job["result"], "all done");
}

TEST_F(RunnerTest, RestartLeavesUnfinishedJobsUncertainForGood) {
  auto first = make_runner();
  configure(*first, "p1");
  const std::string id = start(*first, "r1")["id"];
  run_pending();
  wait_for(*first, id, [](const Json& j) { return j["status"] == "running"; });

  // A second runner on the same folder while the first one's worker still waits for the tool.
  auto second = make_runner();
  Json job = second->get("user", id, true);
  EXPECT_EQ(job["status"], "uncertain");
  EXPECT_EQ(job["reason"], "CONTROLLER_RESTARTED");
  // The earlier runner object may no longer change the job, not even to add its result.
  processes_->child->exit(0);
  join_threads();
  job = second->get("user", id, true);
  EXPECT_EQ(job["reason"], "CONTROLLER_RESTARTED");
  EXPECT_EQ(job["result"], nullptr);
  EXPECT_EQ(job["exit_code"], nullptr);

  // The restarted job blocks its profile, with its id and reason.
  const Json profile = second->profiles()["profiles"][0];
  EXPECT_FALSE(profile["can_start"]);
  EXPECT_EQ(profile["blocked_job_id"], id);
  EXPECT_EQ(profile["block_reason"], "CONTROLLER_RESTARTED");
  expect_error([&] { start(*second, "r2"); }, "RUNNER_BUSY",
               "This runner has an active or uncertain job; inspect it before starting another.");
  // Nothing of the earlier run is cancelled or resumed by another restart.
  auto third = make_runner();
  EXPECT_EQ(third->get("user", id, true)["reason"], "CONTROLLER_RESTARTED");
  EXPECT_TRUE(processes_->child->terminations == 0);
}

TEST_F(RunnerTest, RequestIdsReplayConflictAndBelongToTheirOwner) {
  auto runner = make_runner();
  configure(*runner, "p1");
  const Json first = start(*runner, "same");
  run_pending();
  processes_->child->exit(0);
  join_threads();
  // Disabling p1 does not stop an earlier request id from replaying.
  runner->configure({{"id", "p1"}, {"name", "Off"}, {"cwd", work_.string()}, {"enabled", false}});
  // The replay returns the stored job and starts no second process.
  const Json replay = start(*runner, "same");
  EXPECT_EQ(replay["id"], first["id"]);
  EXPECT_EQ(replay["status"], "response_received");
  EXPECT_EQ(processes_->starts.size(), 1u);
  // The same owner and request id with different text is a conflict.
  expect_error([&] { start(*runner, "same", "Other text"); }, "IDEMPOTENCY_CONFLICT",
               "Request ID belongs to another task.");
  // Another owner's request id is its own: it reaches the profile check.
  expect_error([&] { start(*runner, "same", "Summarise.", "p1", "agent-1"); },
               "RUNNER_NOT_CONFIGURED", "Set up a local AI runner first.");

  const Json args = {{"profile_id", "p1"}, {"text", "t"}};
  // The read-only requirement is part of the fingerprint.
  EXPECT_NE(runner_start_fingerprint(args, true), runner_start_fingerprint(args, false));
  // Keys are sorted, with ", " and ": " as separators and non-ASCII text kept as is: profile_id is
  // hashed first though given second.
  EXPECT_EQ(runner_start_fingerprint(Json{{"text", "é"}, {"profile_id", "p"}}, false),
            sha256_hex("{\"profile_id\": \"p\", \"text\": \"é\"}"));
}

TEST_F(RunnerTest, StartChecksInOrder) {
  auto runner = make_runner();
  configure(*runner, "p1", "workspace-write");
  const std::string busy = "This runner has an active or uncertain job; inspect it before starting another.";
  // p1 is workspace-write, so the read-only requirement fails before profile lookup.
  expect_error([&] { runner->start("user", {{"profile_id", "p1"}, {"text", "t"}}, "r", true); },
               "RUNNER_READ_ONLY_REQUIRED", "Automatic summaries require a read-only runner profile.");
  expect_error([&] { start(*runner, "r", "t", "missing"); }, "RUNNER_NOT_CONFIGURED",
               "Set up a local AI runner first.");

  processes_->found.reset();
  expect_error([&] { start(*runner, "r"); }, "RUNNER_NOT_INSTALLED", "Codex CLI is not installed on this PC.");
  // A .cmd file where the .exe suffix is needed, a bare name and a relative path are each refused
  // as unsupported.
  for (const auto& [found, needs_exe] : std::vector<std::pair<std::string, bool>>{
           {"/opt/codex.cmd", true}, {"codex", false}, {"./codex", false}}) {
    processes_->found = found;
    processes_->needs_exe = needs_exe;
    expect_error([&] { start(*runner, "r"); }, "RUNNER_EXECUTABLE_UNSUPPORTED",
                 "A native Codex executable is required; shell scripts are not launched.");
    // The profile listing reports the same refusal as start.
    const Json profile = runner->profiles()["profiles"][0];
    EXPECT_FALSE(profile["installed"]);
    EXPECT_FALSE(profile["can_start"]);
    EXPECT_EQ(profile["block_reason"], "RUNNER_EXECUTABLE_UNSUPPORTED");
  }
  // An absolute path ending in .exe, in any case, is accepted where the suffix is needed.
  processes_->found = "/opt/codex/CODEX.EXE";
  processes_->needs_exe = true;
  // The folder exists when p2 is configured and is removed before start, so only start's check
  // catches it.
  fs::path gone = root_ / "gone";
  fs::create_directories(gone);
  runner->configure({{"id", "p2"}, {"name", "Gone"}, {"cwd", gone.string()}});
  fs::remove(gone);
  expect_error([&] { start(*runner, "r", "t", "p2"); }, "WORKSPACE_NOT_FOUND",
               "The configured work folder no longer exists.");

  // p1 starts now that the executable is accepted.
  const Json job = start(*runner, "r");
  EXPECT_EQ(job["status"], "queued");
  expect_error([&] { start(*runner, "r2"); }, "RUNNER_BUSY", busy);
  // p2 was added above, so p1 is checked at index 1.
  const Json profile = runner->profiles()["profiles"][1];
  EXPECT_EQ(profile["id"], "p1");
  EXPECT_EQ(profile["blocked_job_id"], job["id"]);
  EXPECT_EQ(profile["block_reason"], "RUNNER_BUSY");
  // A failed start changed nothing.
  EXPECT_EQ(runner->list("user", true)["jobs"].size(), 1u);
}

TEST_F(RunnerTest, StartArgumentsAreRefusedWithTheirMessages) {
  // No profile is configured, so each case must fail in argument checks before any profile lookup.
  auto runner = make_runner();
  const std::string shape = "Use profile_id and explicit task text.";
  struct Case {
    // Json fields let cases pass wrong types, such as a number as request id or a string as the
    // read-only flag.
    Json owner, args, request_id, read_only;
    std::string message;
  };
  const Json ok = {{"profile_id", "p1"}, {"text", "t"}};
  const std::vector<Case> cases = {
      {"a b", ok, "r", false, "Invalid actor."},
      {std::string(129, 'a'), ok, "r", false, "Invalid actor."},
      {"user", ok, "r", "yes", "Invalid internal sandbox requirement."},
      {"user", {{"profile_id", "p1"}}, "r", false, shape},
      {"user", {{"profile_id", "p1"}, {"text", "t"}, {"x", 1}}, "r", false, shape},
      {"user", Json::array(), "r", false, shape},
      {"user", {{"profile_id", "p 1"}, {"text", "t"}}, "r", false, "Invalid profile ID."},
      {"user", {{"profile_id", "p1"}, {"text", " \n\t"}}, "r", false, "Invalid task text."},
      {"user", {{"profile_id", "p1"}, {"text", "bell\x07"}}, "r", false, "Invalid task text."},
      {"user", {{"profile_id", "p1"}, {"text", "del\x7f"}}, "r", false, "Invalid task text."},
      {"user", {{"profile_id", "p1"}, {"text", std::string(10'001, 'x')}}, "r", false, "Invalid task text."},
      {"user", {{"profile_id", "p1"}, {"text", "bad \xff"}}, "r", false, "Invalid task text Unicode."},
      {"user", ok, std::string(201, 'r'), false, "Invalid request_id."},
      {"user", ok, 7, false, "Invalid request_id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error([&] { runner->start(c.owner, c.args, c.request_id, c.read_only); }, "INVALID_ARGUMENT",
                 c.message);
  }
  EXPECT_NO_THROW(runner->configure({{"id", "p1"}, {"name", "n"}, {"cwd", work_.string()}}));
  // Ten thousand characters (of several bytes each) and tabs are allowed.
  std::string long_text;
  // 10,000 characters of three bytes each, so the limit counts characters, not the 30,000 bytes.
  for (int i = 0; i < 10'000; ++i) long_text += "한";
  EXPECT_EQ(runner->start("user", {{"profile_id", "p1"}, {"text", long_text}}, "r")["status"], "queued");
}

TEST_F(RunnerTest, ConfigureValidatesAndGuardsBlockedProfiles) {
  auto runner = make_runner();
  const std::string absolute = "Choose an absolute local work folder.";
  struct Case {
    Json settings;
    std::string code, message;
  };
  const std::string cwd = work_.string();
  // Settings are checked for shape, id, name, provider, cwd form and existence, then sandbox; each
  // case expects one code and message.
  const std::vector<Case> cases = {
      {Json::array(), "INVALID_ARGUMENT", "Unexpected runner setting."},
      {{{"name", "n"}, {"cwd", cwd}, {"command", "sh"}}, "INVALID_ARGUMENT", "Unexpected runner setting."},
      {{{"id", "a/b"}, {"name", "n"}, {"cwd", cwd}}, "INVALID_ARGUMENT", "Invalid profile ID."},
      {{{"name", std::string(61, 'n')}, {"cwd", cwd}}, "INVALID_ARGUMENT", "Invalid name."},
      {{{"cwd", cwd}}, "INVALID_ARGUMENT", "Invalid name."},
      {{{"name", "n"}, {"cwd", cwd}, {"provider", "claude_desktop"}}, "NOT_SUPPORTED",
       "Only Codex CLI jobs are supported; Claude Desktop MCP is not an execution trigger."},
      {{{"name", "n"}}, "INVALID_ARGUMENT", "Invalid working directory."},
      {{{"name", "n"}, {"cwd", "relative/dir"}}, "WORKSPACE_NOT_FOUND", absolute},
      {{{"name", "n"}, {"cwd", "\\\\server\\share"}}, "WORKSPACE_NOT_FOUND", absolute},
      {{{"name", "n"}, {"cwd", "//" + cwd}}, "WORKSPACE_NOT_FOUND", absolute},
      {{{"name", "n"}, {"cwd", cwd + "/missing"}}, "WORKSPACE_NOT_FOUND", "Choose an existing work folder."},
      {{{"name", "n"}, {"cwd", cwd}, {"sandbox", "danger-full-access"}}, "INVALID_ARGUMENT",
       "Choose read-only or workspace-write; approval bypass is unavailable."},
      {{{"name", "n"}, {"cwd", cwd}, {"enabled", 1}}, "INVALID_ARGUMENT",
       "Choose read-only or workspace-write; approval bypass is unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error([&] { runner->configure(c.settings); }, c.code, c.message);
  }
  // No refused setting stored anything.
  EXPECT_TRUE(runner->profiles()["profiles"].empty());

  // A link is stored resolved; a configure without id always adds a profile.
  fs::create_directory_symlink(work_, root_ / "link");
  // Without an id a new profile is always added, and its link cwd is stored resolved; the reply
  // carries the generated profile_id.
  const Json added = runner->configure({{"name", "B"}, {"cwd", (root_ / "link").string()}});
  EXPECT_EQ(added, Json({{"profile_id", added["profile_id"]}, {"configured", true}, {"started", false}}));
  // Same name again still adds a second profile; the provider value given here is accepted.
  runner->configure({{"name", "B"}, {"cwd", cwd}, {"provider", "codex_cli"}});
  Json listing = runner->profiles();
  ASSERT_EQ(listing["profiles"].size(), 2u);
  EXPECT_EQ(listing["profiles"][0]["cwd"], cwd);
  // Sandbox defaults to read-only and enabled to true.
  EXPECT_EQ(listing["profiles"][0]["sandbox"], "read-only");
  EXPECT_TRUE(listing["profiles"][0]["enabled"]);
  EXPECT_EQ(listing["note"],
            "Configured Codex CLI jobs start new work; idle Claude Desktop MCP conversations are not "
            "automatically invoked.");

  // p1 gets a queued job, which blocks changes to its cwd or sandbox.
  configure(*runner, "p1");
  start(*runner, "r1");
  const std::string busy = "Do not change the workspace or sandbox of an active or uncertain job.";
  expect_error([&] { configure(*runner, "p1", "workspace-write"); }, "RUNNER_BUSY", busy);
  fs::create_directories(root_ / "other");
  expect_error([&] { runner->configure({{"id", "p1"}, {"name", "x"}, {"cwd", (root_ / "other").string()}}); },
               "RUNNER_BUSY", busy);
  // Name and enabled may change on a blocked profile while cwd and sandbox stay the same.
  runner->configure({{"id", "p1"}, {"name", "Renamed"}, {"cwd", cwd}, {"enabled", false}});
  listing = runner->profiles();
  EXPECT_EQ(listing["profiles"][2]["name"], "Renamed");
  EXPECT_FALSE(listing["profiles"][2]["enabled"]);
}

TEST_F(RunnerTest, AgentsSeeOnlyTheirOwnJobsNewestFirst) {
  auto runner = make_runner();
  // Odd i belong to agent-1. The clock moves one second only when i is a multiple of 3, so many
  // jobs share a created time and the id decides their order.
  for (int i = 0; i < 55; ++i) {
    const std::string profile = "p" + std::to_string(i);
    configure(*runner, profile);
    start(*runner, "r" + std::to_string(i), "t", profile, i % 2 ? "agent-1" : "user");
    clock_->advance(i % 3 == 0 ? 1.0 : 0.0);
  }
  const Json all = runner->list("user", true)["jobs"];
  // Listing returns at most 50 of the 55 jobs.
  ASSERT_EQ(all.size(), 50u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    const double a = all[i - 1]["created"], b = all[i]["created"];
    // Newest first; equal times fall back to descending id.
    EXPECT_TRUE(a > b || (a == b && all[i - 1]["id"].get<std::string>() > all[i]["id"].get<std::string>()));
  }
  const Json mine = runner->list("agent-1", false)["jobs"];
  // 27 is the count of odd i from 1 to 53.
  EXPECT_EQ(mine.size(), 27u);
  for (const auto& job : mine) EXPECT_EQ(job["owner"], "agent-1");
  const std::string users_job = runner->list("user", false)["jobs"][0]["id"];
  // Another owner's job and a job that does not exist give the same NOT_FOUND.
  expect_error([&] { runner->get("agent-1", users_job, false); }, "NOT_FOUND", "Job not found for this actor.");
  expect_error([&] { runner->cancel("agent-1", users_job, false); }, "NOT_FOUND", "Job not found for this actor.");
  expect_error([&] { runner->get("user", "0123", true); }, "NOT_FOUND", "Job not found for this actor.");
  // The role must be a boolean; the string "true" is refused.
  expect_error([&] { runner->get("user", users_job, "true"); }, "INVALID_ARGUMENT", "Invalid actor role.");
  expect_error([&] { runner->get("user", "../x", true); }, "INVALID_ARGUMENT", "Invalid job ID.");
  // With the role flag true, an actor reads another owner's job.
  EXPECT_EQ(runner->get("agent-2", users_job, true)["id"], users_job);
}

TEST_F(RunnerTest, AnOlderLedgerGainsTheAppendedColumns) {
  // A ledger with the older schema and a row left running.
  fs::create_directories(root_ / "agent-jobs");
  {
    auto db = SqliteDatabase::open(root_ / "agent-jobs" / "agent-jobs.sqlite3", {});
    db->exec(
        "CREATE TABLE jobs (id TEXT PRIMARY KEY, owner TEXT NOT NULL, request_id TEXT NOT NULL, "
        "fingerprint TEXT NOT NULL, profile_id TEXT NOT NULL, prompt TEXT NOT NULL, status TEXT NOT NULL, "
        "result TEXT, reason TEXT, created REAL NOT NULL, updated REAL NOT NULL, UNIQUE(owner, request_id))");
    db->run("INSERT INTO jobs VALUES ('j1', 'user', 'r', 'f', 'p1', 'x', 'running', NULL, NULL, 1.0, 1.0)");
  }
  auto runner = make_runner();
  auto db = SqliteDatabase::open(root_ / "agent-jobs" / "agent-jobs.sqlite3", {});
  const auto columns = db->table_columns("jobs");
  // Opening the ledger appends four columns at the end of the table.
  const std::vector<std::string> tail(columns.end() - 4, columns.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"attempt_owner", "process_id", "exit_code", "result_characters"}));
  const Json job = runner->get("user", "j1", true);
  // The old running row becomes uncertain, stamped with the manual clock's time.
  EXPECT_EQ(job["status"], "uncertain");
  EXPECT_EQ(job["reason"], "CONTROLLER_RESTARTED");
  EXPECT_EQ(job["updated"], clock_->now());
}

// --- the real tool process, played by tools/fake-codex ---

class FakeCodexTest : public RunnerTest {
 public:
  void SetUp() override {
    RunnerTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    // The tool script is linked as "codex" in a bin folder placed first on PATH.
    fs::create_symlink(fs::path(TALVEX_SOURCE_DIR) / "tools" / "fake-codex", bin_ / "codex");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("FAKE_CODEX_LOG", (root_ / "codex.log").c_str(), 1);
    clear_fake_settings();
  }

  static void clear_fake_settings() {
    // Environment variables are shared by the whole process, so each SetUp clears whatever an
    // earlier test set.
    for (const char* name : {"FAKE_CODEX_RESULT", "FAKE_CODEX_RESULT_SIZE", "FAKE_CODEX_RESULT_HEX",
                             "FAKE_CODEX_NO_RESULT", "FAKE_CODEX_DELETE_RESULT", "FAKE_CODEX_EXIT",
                             "FAKE_CODEX_SLEEP", "FAKE_CODEX_SKIP_STDIN", "FAKE_CODEX_FDS"}) {
      ::unsetenv(name);
    }
  }

  // Default process API and clock; each worker starts on its own thread at once, joined by
  // join_threads.
  std::unique_ptr<AgentRunner> real_runner() {
    AgentRunnerOptions options;
    options.thread_factory = [this](std::function<void()> body) {
      std::lock_guard<std::mutex> hold(threads_mutex_);
      threads_.emplace_back(std::move(body));
    };
    return std::make_unique<AgentRunner>(root_ / "agent-jobs", std::move(options));
  }

  // The script exits on its own, so joining waits for the whole job.
  Json run_job(AgentRunner& runner, const std::string& request_id, const std::string& text = "Do it.") {
    const std::string id = start(runner, request_id, text)["id"];
    join_threads();
    return runner.get("user", id, true);
  }

  fs::path bin_;
};

TEST_F(FakeCodexTest, ToolSeesTheExactCommandLineFolderAndInput) {
  auto runner = real_runner();
  configure(*runner, "p1");
  const Json job = run_job(*runner, "r1", "Résumé\tof the room\n");
  EXPECT_EQ(job["status"], "response_received");
  EXPECT_EQ(job["result"], "done");
  const std::string log = *read_file_capped(root_ / "codex.log", 1 << 20);
  // The first log line is one JSON object with argv, cwd, stdin and pid.
  const Json entry = parse_strict(log.substr(0, log.find('\n')));
  const auto result_file = (runner->folder() / ("result-" + job["id"].get<std::string>() + ".txt")).string();
  const Json argv = {(bin_ / "codex").string(), "--ask-for-approval", "on-request", "exec", "--sandbox",
                     "read-only", "--skip-git-repo-check", "--ephemeral", "--color", "never", "--json",
                     "--output-last-message", result_file, "-"};
  EXPECT_EQ(entry["argv"], argv);
  EXPECT_EQ(entry["cwd"], work_.string());
  EXPECT_EQ(entry["stdin"], "Résumé\tof the room\n");
  // The recorded process id is the tool's real pid.
  EXPECT_EQ(job["process_id"], entry["pid"]);
  EXPECT_FALSE(fs::exists(result_file));
}

TEST_F(FakeCodexTest, ResultFileOutcomes) {
  struct Case {
    std::string env, value;
    std::string status;
    Json reason;
    Json characters;
    std::size_t stored;  // characters of the stored result
  };
  // Each case sets one variable: result size, a missing, deleted or blank result file, a result
  // that is not UTF-8, or a nonzero exit.
  const std::vector<Case> cases = {
      {"FAKE_CODEX_RESULT_SIZE", "131072", "response_received", "RESULT_TRUNCATED", 131'072, 20'000},
      {"FAKE_CODEX_RESULT_SIZE", "131073", "failed", "RESULT_TOO_LARGE", nullptr, 0},
      {"FAKE_CODEX_RESULT_SIZE", "20001", "response_received", "RESULT_TRUNCATED", 20'001, 20'000},
      {"FAKE_CODEX_RESULT_SIZE", "20000", "response_received", nullptr, 20'000, 20'000},
      {"FAKE_CODEX_NO_RESULT", "1", "failed", "NO_RESPONSE", 0, 0},
      {"FAKE_CODEX_DELETE_RESULT", "1", "failed", "NO_RESPONSE", nullptr, 0},
      {"FAKE_CODEX_RESULT", " \n\t ", "failed", "NO_RESPONSE", 4, 0},
      {"FAKE_CODEX_RESULT_HEX", "6f6bff", "failed", "RESULT_INVALID_UTF8", nullptr, 0},
      {"FAKE_CODEX_EXIT", "1", "failed", "EXECUTOR_NONZERO_EXIT", 4, 4},
  };
  auto runner = real_runner();
  configure(*runner, "p1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + "=" + c.value);
    ::setenv(c.env.c_str(), c.value.c_str(), 1);
    // Each case needs a new request id; reusing one would replay the earlier job.
    const Json job = run_job(*runner, "r" + std::to_string(n++));
    ::unsetenv(c.env.c_str());
    EXPECT_EQ(job["status"], c.status);
    EXPECT_EQ(job["reason"], c.reason);
    EXPECT_EQ(job["result_characters"], c.characters);
    // Stored results are counted in code points; a missing result counts as 0.
    EXPECT_EQ(job["result"].is_string() ? code_point_length(job["result"].get<std::string>()) : 0u, c.stored);
    EXPECT_EQ(job["exit_code"], c.env == "FAKE_CODEX_EXIT" ? 1 : 0);
    // A partial result is one stored with a reason; for example, the 20,001-character case keeps
    // 20,000.
    EXPECT_EQ(job["partial_result_received"], c.stored > 0 && c.reason != nullptr);
    // The result file is removed in every outcome.
    EXPECT_FALSE(fs::exists(runner->folder() / ("result-" + job["id"].get<std::string>() + ".txt")));
  }
}

TEST_F(FakeCodexTest, ToolThatIgnoresItsInputStillAnswers) {
  ::setenv("FAKE_CODEX_SKIP_STDIN", "1", 1);
  auto runner = real_runner();
  configure(*runner, "p1");
  // Input of 10,000 characters that the tool never reads; as the pipe test above shows, a closed
  // input is not a failure.
  const Json job = run_job(*runner, "r1", std::string(10'000, 'x'));
  EXPECT_EQ(job["status"], "response_received");
  EXPECT_EQ(job["result"], "done");
}

TEST_F(FakeCodexTest, CancelEndsTheRunningToolAndRecordsItsExit) {
  ::setenv("FAKE_CODEX_SLEEP", "60", 1);
  auto runner = real_runner();
  configure(*runner, "p1");
  const std::string id = start(*runner, "r1")["id"];
  // The script sleeps 60 seconds, so it is surely still running when cancelled.
  wait_for(*runner, id, [](const Json& j) { return j["status"] == "running"; });
  const Json job = runner->cancel("user", id, true);
  EXPECT_EQ(job["status"], "uncertain");
  join_threads();
  const Json after = runner->get("user", id, true);
  EXPECT_EQ(after["reason"], "CANCEL_REQUESTED_EFFECT_UNVERIFIED");
  // -9 is the exit code recorded for the killed tool.
  EXPECT_EQ(after["exit_code"], -9);
  // The process is gone and reaped: a second cancel signals nothing.
  EXPECT_FALSE(runner->cancel("user", id, true)["cancel_requested"]);
}

// A service killed while its tool runs: the tool holds neither the data-folder lock nor the
// listening port, so the next service takes both at once and finds the job uncertain.
TEST_F(FakeCodexTest, ServiceKilledWhileTheToolRunsStartsAgainAtOnce) {
  ::setenv("FAKE_CODEX_SLEEP", "30", 1);
  const fs::path data = root_ / "data";
  fs::create_directories(data);
  const fs::path ready = root_ / "ready";
  // The child plays the service. It holds the directory lock and a listening socket, starts a job
  // and waits to be killed.
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    auto lock = DirectoryLock::acquire(data / ".instance.lock");
    // Opened without close-on-exec on purpose: the spawn must not pass it on even so.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose; getsockname reads it back. Any failure exits with 2, and the
    // parent then times out waiting for the ready file.
    if (!lock || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::_exit(2);
    }
    // Default options: real processes and threads.
    AgentRunner runner(data / "agent-jobs");
    runner.configure({{"id", "p1"}, {"name", "p"}, {"cwd", work_.string()}});
    const std::string id = runner.start("user", {{"profile_id", "p1"}, {"text", "t"}}, "r1")["id"];
    while (runner.get("user", id, true)["status"] != "running") ::usleep(10'000);
    // The tool has logged itself once its log line exists.
    while (!fs::exists(root_ / "codex.log")) ::usleep(10'000);
    // Written atomically, so the parent never reads a partial port number.
    atomic_write(ready, std::to_string(ntohs(address.sin_port)));
    ::pause();
    ::_exit(0);
  }
  // Waits at most 30 seconds for the service to signal ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready));
  const int port = std::stoi(*read_file_capped(ready, 16));
  const std::string log = *read_file_capped(root_ / "codex.log", 1 << 16);
  // The tool's pid comes from its own log line.
  const pid_t tool = parse_strict(log.substr(0, log.find('\n')))["pid"].get<int>();
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  ASSERT_EQ(::waitpid(service, nullptr, 0), service);
  // Signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(tool, 0), 0) << "the tool should outlive the service";

  // The lock can be taken again at once, so the tool did not inherit it.
  EXPECT_TRUE(DirectoryLock::acquire(data / ".instance.lock").has_value());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Binding the same port succeeds, so the tool did not inherit the listening socket.
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
  ::close(listener);
  // The restarted runner finds the job uncertain, keeping the tool's pid.
  AgentRunner restarted(data / "agent-jobs");
  const Json job = restarted.list("user", true)["jobs"][0];
  EXPECT_EQ(job["status"], "uncertain");
  EXPECT_EQ(job["reason"], "CONTROLLER_RESTARTED");
  EXPECT_EQ(job["process_id"], tool);
  ::kill(tool, SIGKILL);
}

TEST(LinuxProcesses, PathLookupAndInheritedDescriptors) {
  // No fixture SetUp runs here, so leftover script settings are cleared by hand.
  FakeCodexTest::clear_fake_settings();
  std::string pattern = testing::TempDir() + "talvex-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "bin");
  fs::create_symlink(fs::path(TALVEX_SOURCE_DIR) / "tools" / "fake-codex", root / "bin" / "codex");
  auto api = platform::open_process_api();
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent:" + (root / "bin").string()).c_str(), 1);
  // The nonexistent entry is skipped, and the absolute match is returned as is.
  EXPECT_EQ(api->SearchPath("codex"), (root / "bin" / "codex").string());
  EXPECT_EQ(api->SearchPath("no-such-tool-here"), std::nullopt);
  // A relative or empty entry that matches first gives a relative path, which the runner refuses.
  ::chdir(root.c_str());
  ::setenv("PATH", ("bin:" + saved).c_str(), 1);
  // A relative PATH entry gives a relative result, resolved against the directory set by chdir
  // just before.
  EXPECT_EQ(api->SearchPath("codex"), "bin/codex");
  ::setenv("PATH", (":" + saved).c_str(), 1);
  ::chdir((root / "bin").c_str());
  // An empty PATH entry means the current directory, giving "./codex".
  EXPECT_EQ(api->SearchPath("codex"), "./codex");
  ::setenv("PATH", saved.c_str(), 1);

  // A descriptor opened without close-on-exec still does not reach the tool.
  const int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  ::setenv("FAKE_CODEX_FDS", (root / "fds.json").c_str(), 1);
  ::unsetenv("FAKE_CODEX_LOG");
  // Arguments are argv and the working directory.
  auto child = api->CreateProcess({{(root / "bin" / "codex").string()}, root.string()});
  ASSERT_NE(child, nullptr);
  // Closing input gives the script end of file, so it can finish.
  ASSERT_TRUE(child->CloseInput());
  ASSERT_EQ(child->WaitForSingleObject(30'000), platform::kWaitObject0);
  EXPECT_EQ(child->GetExitCodeProcess(), 0);
  ::close(leaked);
  const Json fds = parse_strict(*read_file_capped(root / "fds.json", 1 << 16));
  // The script writes a map from each descriptor it holds to its target; none may be a socket.
  for (const auto& [fd, target] : fds.items()) {
    const std::string where = target;
    EXPECT_EQ(where.find("socket:"), std::string::npos) << fd << " " << where;
  }
  // Standard input is a pipe; standard output and standard error go to /dev/null.
  EXPECT_EQ(fds["0"].get<std::string>().find("pipe:"), 0u);
  EXPECT_EQ(fds["1"], "/dev/null");
  EXPECT_EQ(fds["2"], "/dev/null");
  // Reaped: no signal goes to whatever now has that process id.
  EXPECT_FALSE(child->TerminateProcess(1));
  EXPECT_EQ(child->last_error(), static_cast<std::uint32_t>(ESRCH));

  // Writing to a tool that has gone fails with a broken pipe instead of ending this process.
  auto gone = api->CreateProcess({{"/bin/true"}, root.string()});
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(gone->WaitForSingleObject(30'000), platform::kWaitObject0);
  EXPECT_EQ(gone->WriteFile("hello"), std::nullopt);
  EXPECT_EQ(gone->last_error(), static_cast<std::uint32_t>(EPIPE));
  auto signalled = api->CreateProcess({{"/bin/sleep", "60"}, root.string()});
  ASSERT_NE(signalled, nullptr);
  // A zero timeout only polls; the sleeper is still running.
  EXPECT_EQ(signalled->WaitForSingleObject(0), platform::kWaitTimeout);
  EXPECT_EQ(signalled->GetExitCodeProcess(), platform::kStillActive);
  EXPECT_TRUE(signalled->TerminateProcess(1));
  ASSERT_EQ(signalled->WaitForSingleObject(30'000), platform::kWaitObject0);
  // A terminated child reports -9.
  EXPECT_EQ(signalled->GetExitCodeProcess(), -9);
  // A missing working directory fails creation with ENOENT.
  EXPECT_EQ(api->CreateProcess({{"/bin/true"}, (root / "missing").string()}), nullptr);
  EXPECT_EQ(api->last_error(), static_cast<std::uint32_t>(ENOENT));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace talvex
