/*
 * Tests ScheduleManager and its free helpers against a fixture that holds a temporary folder, a
 * ManualClock and recording callbacks. The dispatcher logs each call in calls_ and returns
 * answer_, raising a ScheduleError when answer_ is a string. The job inspector logs owner/job in
 * inspected_ and returns job_, throwing when job_ is a string. Time moves only through the clock:
 * create() sets it just before the run time, then tests move it and call run_due_once, or reopen
 * the manager to trigger restart recovery. Some tests edit schedules.sqlite3 directly to plant
 * states.
 */
#include "collaboration/schedule_manager.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/sqlite.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;

// 2030-01-02T03:04:05Z
constexpr double kT0 = 1893553445.0;
// Runner arguments that pass every creation check, used wherever an entry must be allowed to
// repeat.
const Json kWork = Json{{"profile_id", "p1"}, {"text", "Summarise the notes."}};

// One recorded dispatch, with its arguments in the order the manager passes them.
struct Call {
  std::string owner;
  std::string action;
  Json args;
  std::string request_id;
  double expires_at;
};

// A job record as the runner shows it, ready for a repeat unless changed.
Json finished_job(const std::string& id, const std::string& owner = "user") {
  // Every field the repeat gate reads is set to a passing value; the gate test changes one field
  // at a time.
  return Json{{"id", id},           {"owner", owner},         {"profile_id", "p1"},
              {"status", "response_received"}, {"reason", nullptr}, {"exit_code", 0},
              {"process_exit_observed", true}, {"result_complete", true},
              {"partial_result_received", false}, {"profile_blocked", false}};
}

class Schedules : public ::testing::Test {
 protected:
  // The clock starts an hour before kT0, so kT0 is already a valid future run time.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tvx-sched-" + new_uuid_hex());
    clock_ = std::make_shared<ManualClock>(kT0 - 3600.0);
    open();
  }
  // The manager goes first so its database is closed before the folder is removed, including any
  // subfolders tests add.
  void TearDown() override {
    manager_.reset();
    fs::remove_all(dir_);
  }

  // Resetting first releases the old manager before another opens the same folder; construction
  // runs restart recovery at the current wall time. calls_ and inspected_ survive reopening.
  void open() {
    manager_.reset();
    ScheduleManagerOptions options;
    options.clock = clock_;
    // Without an inspector the repeat gate reports SCHEDULE_JOB_INSPECTOR_UNAVAILABLE.
    if (with_inspector_) {
      options.job_inspector = [this](const std::string& owner, const std::string& job) {
        inspected_.push_back(owner + "/" + job);
        if (job_.is_string()) throw std::runtime_error("runner closed");
        return job_;
      };
    }
    manager_ = std::make_unique<ScheduleManager>(
        dir_,
        [this](const std::string& owner, const std::string& action, const Json& args,
               const std::string& request_id, double expires_at) {
          calls_.push_back({owner, action, args, request_id, expires_at});
          // A string answer_ is raised as a ScheduleError with that code, so tests can check how
          // raised errors are stored.
          if (answer_.is_string()) throw ScheduleError(answer_.get<std::string>(), "raised");
          return answer_;
        },
        options);
  }

  // The wall is set 10 s before the run time, so the future-time check always passes and each test
  // isolates the checks it targets.
  Json create(const std::string& action, const Json& args, double at, std::int64_t repeat = 0,
              const std::string& owner = "admin") {
    clock_->set_wall(at - 10.0);
    return manager_->create(owner, action, iso_utc_micros_z(at), args, Json(repeat));
  }

  // Returns null when the id is absent.
  Json find(const std::string& id) {
    for (const auto& r : manager_->list(std::nullopt)) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  // Passes only on a CodedError with exactly this code and message; other exception types escape
  // and fail the test.
  void expect_error(const std::function<void()>& body, const std::string& code, const std::string& message) {
    try {
      body();
      ADD_FAILURE() << "no error, expected " << code;
    } catch (const CodedError& error) {
      EXPECT_EQ(error.code(), code);
      EXPECT_EQ(error.message(), message);
    }
  }

  fs::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<ScheduleManager> manager_;
  std::vector<Call> calls_;
  // A completed action with an empty result, which non-runner actions record as completed.
  Json answer_ = Json{{"status", "completed"}, {"result", Json::object()}};
  bool with_inspector_ = true;
  Json job_ = nullptr;
  std::vector<std::string> inspected_;
};

// Shape errors and calendar errors get separate messages. Accepted texts end in Z or +00:00 with 0
// to 6 fractional digits, stored padded to six, so .5 becomes .500000.
TEST(ScheduleRunAt, FormsAndCalendar) {
  const std::string form = "run_at must be an ISO UTC timestamp ending in Z or +00:00.";
  const std::string calendar = "run_at is not a valid UTC date and time.";
  struct Case {
    std::string text;
    std::string stored;  // empty: refused with `message`
    std::string message;
  };
  // 2028 is a leap year, so its February 29 is kept while 2029's is refused; hour 24, second 60
  // and year 0 are out of range, while a lowercase z, seven digits or a bare dot fail the shape.
  const std::vector<Case> cases = {
      {"2030-01-02T03:04:05+00:00", "2030-01-02T03:04:05.000000Z", ""},
      {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05.000000Z", ""},
      {"2030-01-02T03:04:05.5Z", "2030-01-02T03:04:05.500000Z", ""},
      {"2030-01-02T03:04:05.123456Z", "2030-01-02T03:04:05.123456Z", ""},
      {"2028-02-29T00:00:00Z", "2028-02-29T00:00:00.000000Z", ""},
      {"2030-01-02T03:04:05+09:00", "", form},
      {"2030-01-02T03:04:05", "", form},
      {"2030-01-02 03:04:05Z", "", form},
      {"2030-01-02T03:04:05.1234567Z", "", form},
      {"2030-01-02T03:04:05.Z", "", form},
      {"2030-1-02T03:04:05Z", "", form},
      {"2030-01-02T03:04:05z", "", form},
      {"2030-02-30T00:00:00Z", "", calendar},
      {"2029-02-29T00:00:00Z", "", calendar},
      {"2030-13-01T00:00:00Z", "", calendar},
      {"2030-01-01T24:00:00Z", "", calendar},
      {"2030-01-01T23:59:60Z", "", calendar},
      {"0000-01-01T00:00:00Z", "", calendar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.stored.empty()) {
      try {
        parse_run_at(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const ScheduleError& error) {
        EXPECT_EQ(error.code(), "INVALID_ARGUMENT");
        EXPECT_EQ(error.message(), c.message);
      }
    } else {
      EXPECT_EQ(parse_run_at(c.text).text, c.stored);
    }
  }
  // The epoch keeps the fraction: kT0 + 0.25.
  EXPECT_DOUBLE_EQ(parse_run_at("2030-01-02T03:04:05.250000Z").epoch, kT0 + 0.25);
}

// Repeat 0 gives schedule:<id>; repeating entries append the run time in microseconds, truncated:
// 1.0000015 s is 1000001.5 and yields 1000001.
TEST(ScheduleRequestId, RepeatingEntriesCarryTheTruncatedMicroseconds) {
  EXPECT_EQ(schedule_request_id("ab", 0, kT0), "schedule:ab");
  EXPECT_EQ(schedule_request_id("ab", 60, kT0), "schedule:ab:1893553445000000");
  EXPECT_EQ(schedule_request_id("ab", 60, 1.0000015), "schedule:ab:1000001");
}

// The result is the first point first + k*interval, with k at least 1, that is strictly after now.
// For first kT0, step 60 and now kT0+250, kT0+300 wins over kT0+240. A now on a point moves one
// step further, and a now before first still gives first + interval. Whole seconds print without a
// fraction.
TEST(ScheduleGrid, NextPointIsStrictlyAfterNowOnTheFirstRunsGrid) {
  EXPECT_EQ(next_grid_point(kT0, 3600, kT0).epoch, kT0 + 3600);
  EXPECT_EQ(next_grid_point(kT0, 3600, kT0 + 3600).epoch, kT0 + 7200);
  EXPECT_EQ(next_grid_point(kT0, 60, kT0 + 250).epoch, kT0 + 300);
  EXPECT_EQ(next_grid_point(kT0, 3600, kT0 - 5).epoch, kT0 + 3600);
  EXPECT_EQ(next_grid_point(kT0, 3600, kT0).text, "2030-01-02T04:04:05Z");
  EXPECT_EQ(next_grid_point(kT0 + 0.5, 60, kT0).text, "2030-01-02T03:05:05.500000Z");
}

// run_at is an hour ahead of the fixture clock, so each case fails only on the check it targets.
// screen.on with repeat 59 shows the range check runs before the repeatable-action check.
TEST_F(Schedules, CreateChecksInOrderAndStoresTheCallersForm) {
  const std::string future = iso_utc_micros_z(kT0);
  struct Case {
    std::string owner, action;
    Json args, repeat;
    std::string code, message;
  };
  // The repeat must be an integer JSON value, 0 or 60..2678400 (31 days), so true and 60.0 fail
  // just as 59 does. An empty owner, one with a line break and one of 201 characters are all
  // refused.
  const std::vector<Case> cases = {
      {"", "screen.on", Json::object(), 0, "INVALID_ARGUMENT", "A valid schedule owner is required."},
      {"a\nb", "screen.on", Json::object(), 0, "INVALID_ARGUMENT", "A valid schedule owner is required."},
      {std::string(201, 'a'), "screen.on", Json::object(), 0, "INVALID_ARGUMENT", "A valid schedule owner is required."},
      {"admin", "input.click", Json::object(), 0, "INVALID_ARGUMENT", "This action cannot be scheduled."},
      {"admin", "screen.on", Json::object(), 59, "INVALID_ARGUMENT",
       "Repeat interval must be 60..2678400 seconds, or 0 for once."},
      {"admin", "runner.start", kWork, 2678401, "INVALID_ARGUMENT",
       "Repeat interval must be 60..2678400 seconds, or 0 for once."},
      {"admin", "runner.start", kWork, true, "INVALID_ARGUMENT",
       "Repeat interval must be 60..2678400 seconds, or 0 for once."},
      {"admin", "runner.start", kWork, 60.0, "INVALID_ARGUMENT",
       "Repeat interval must be 60..2678400 seconds, or 0 for once."},
      {"admin", "screen.off", Json::object(), 60, "INVALID_ARGUMENT", "Only explicit AI work can repeat."},
      {"admin", "runner.start", Json{{"profile_id", "p1"}}, 0, "INVALID_ARGUMENT",
       "Choose a configured runner and explicit work text."},
      {"admin", "runner.start", Json{{"profile_id", "p 1"}, {"text", "x"}}, 0, "INVALID_ARGUMENT",
       "Invalid profile ID."},
      {"admin", "runner.start", Json{{"profile_id", "p1"}, {"text", std::string(10001, 'x')}}, 0,
       "INVALID_ARGUMENT", "Invalid work text."},
      {"admin", "power.sleep", Json{{"force", true}}, 0, "INVALID_ARGUMENT", "Unexpected power arguments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error([&] { manager_->create(c.owner, c.action, future, c.args, c.repeat); }, c.code, c.message);
  }
  // A run_at equal to now is refused; it must be strictly later.
  clock_->set_wall(kT0);
  expect_error([&] { manager_->create("admin", "screen.on", future, Json::object(), 0); }, "INVALID_ARGUMENT",
               "The schedule time must be in the future.");

  // Only run_at is normalised; arguments are stored as given, and internal columns stay out of the
  // returned record.
  clock_->set_wall(kT0 - 100);
  const Json args = Json{{"force", false}, {"comment", "밤 점검"}};
  const Json r = manager_->create("admin", "power.restart", "2030-01-02T03:04:05+00:00", args, 0);
  EXPECT_EQ(r["run_at"], "2030-01-02T03:04:05.000000Z");
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["args"], args);  // defaults are not filled in
  EXPECT_EQ(r["request_id"], "schedule:" + r["id"].get<std::string>());
  EXPECT_TRUE(is_uuid_hex(r["id"].get<std::string>()));
  EXPECT_FALSE(r.contains("args_json"));
  EXPECT_FALSE(r.contains("run_at_epoch"));
  auto db = SqliteDatabase::open(dir_ / "schedules.sqlite3", {});
  EXPECT_EQ(db->query_one("SELECT args_json FROM schedules")->text("args_json"),
            "{\"force\":false,\"comment\":\"\\ubc24 \\uc810\\uac80\"}");
}

// Both texts are 10000 characters, which the length check allows. Escaped, they take about 120000
// and 60000 characters, so the refusal of the first comes from the escaped size of stored
// arguments.
TEST_F(Schedules, EscapedArgumentsBeyondWhatIsReadBackAreRefusedAtCreation) {
  std::string astral;
  for (int i = 0; i < 10000; ++i) astral += "\xF0\x9F\x98\x80";  // 12 escaped characters each
  expect_error([&] { create("runner.start", Json{{"profile_id", "p1"}, {"text", astral}}, kT0); },
               "INVALID_ARGUMENT", "Choose a configured runner and explicit work text.");
  std::string korean;
  for (int i = 0; i < 10000; ++i) korean += "\xEA\xB0\x80";  // 6 escaped characters each
  EXPECT_EQ(create("runner.start", Json{{"profile_id", "p1"}, {"text", korean}}, kT0)["status"], "pending");
}

// Only pending or running entries count toward MAX_PENDING, so cancelling one frees a slot.
TEST_F(Schedules, TheHundredAndFirstActiveEntryIsRefusedUntilOneIsCancelled) {
  Json first;
  for (int i = 0; i < MAX_PENDING; ++i) {
    const Json r = create("screen.on", Json::object(), kT0 + i);
    if (i == 0) first = r;
  }
  expect_error([&] { create("screen.on", Json::object(), kT0 + 500); }, "SCHEDULE_LIMIT",
               "At most 100 pending or running schedules are allowed.");
  EXPECT_EQ(manager_->cancel(first["id"].get<std::string>(), std::nullopt)["status"], "cancelled");
  EXPECT_EQ(create("screen.on", Json::object(), kT0 + 500)["status"], "pending");
}

// A short id and 32 uppercase letters are refused as malformed before any lookup. With an owner
// given, another owner's entry reads as not found, like an unknown id, and list filters the same
// way.
TEST_F(Schedules, CancelRefusalsAndOwnerScope) {
  const std::string mine = create("runner.start", kWork, kT0, 0, "agent-a")["id"];
  const std::string theirs = create("screen.on", Json::object(), kT0 + 1, 0, "agent-b")["id"];
  expect_error([&] { manager_->cancel("ABC", std::nullopt); }, "INVALID_ARGUMENT", "A valid schedule id is required.");
  expect_error([&] { manager_->cancel(std::string(32, 'A'), std::nullopt); }, "INVALID_ARGUMENT",
               "A valid schedule id is required.");
  expect_error([&] { manager_->cancel(new_uuid_hex(), std::nullopt); }, "SCHEDULE_NOT_FOUND",
               "The schedule was not found.");
  expect_error([&] { manager_->cancel(theirs, "agent-a"); }, "SCHEDULE_NOT_FOUND", "The schedule was not found.");

  const Json listed = manager_->list("agent-a");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], mine);
  EXPECT_EQ(manager_->list(std::nullopt).size(), 2u);

  const Json cancelled = manager_->cancel(mine, "agent-a");
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["finished_at"], cancelled["updated_at"]);
  expect_error([&] { manager_->cancel(mine, std::nullopt); }, "SCHEDULE_NOT_PENDING",
               "Only a pending schedule can be cancelled.");
}

// Pending entries come first by run_at, soon (kT0+20) before late (kT0+50). Finished ones follow,
// newest cancel first, so recent (kT0+1) precedes old (kT0).
TEST_F(Schedules, ListShowsActiveEntriesByTimeThenTheRestMostRecentFirst) {
  const std::string late = create("screen.on", Json::object(), kT0 + 50)["id"];
  const std::string soon = create("screen.on", Json::object(), kT0 + 20)["id"];
  const std::string old = create("screen.on", Json::object(), kT0 + 30)["id"];
  const std::string recent = create("screen.on", Json::object(), kT0 + 40)["id"];
  clock_->set_wall(kT0);
  manager_->cancel(old, std::nullopt);
  clock_->set_wall(kT0 + 1);
  manager_->cancel(recent, std::nullopt);
  std::vector<std::string> order;
  for (const auto& r : manager_->list(std::nullopt)) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{soon, late, recent, old}));
}

// At kT0+61 the kT0 entry is 61 s late and is missed without a dispatch, while the kT0+1 entry is
// exactly 60 s late and runs, so the limit is inclusive; run_due_once counts both.
TEST_F(Schedules, LatenessUpToSixtySecondsRunsBeyondIsSkipped) {
  const std::string on_time = create("screen.on", Json::object(), kT0)["id"];
  const std::string too_late = create("screen.off", Json::object(), kT0 + 1)["id"];
  clock_->set_wall(kT0 + 61);
  // The earlier entry is 61 s late, the later one 60 s.
  EXPECT_EQ(manager_->run_due_once(), 2);
  EXPECT_EQ(find(on_time)["status"], "missed");
  EXPECT_EQ(find(on_time)["error_code"], "SCHEDULE_TOO_LATE");
  EXPECT_EQ(find(too_late)["status"], "completed");
  EXPECT_EQ(find(too_late)["execution_status"], "completed");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].action, "screen.off");
  EXPECT_EQ(calls_[0].owner, "admin");
  EXPECT_EQ(calls_[0].request_id, "schedule:" + too_late);
  // kT0+61 is here both the wall time and run_at plus 60 s.
  EXPECT_EQ(calls_[0].expires_at, kT0 + 61);
  EXPECT_EQ(find(too_late)["last_run_at"], find(too_late)["run_at"]);
  EXPECT_EQ(manager_->run_due_once(), 0);
}

// An accepted runner job becomes dispatched and keeps its id, while a job that is uncertain or has
// an empty id fails as not accepted. A SCHEDULE_MISSED code becomes missed. The needs approval
// answer and a non-object answer become SCHEDULE_EXECUTION_FAILED, and a raised error keeps its
// code. execution_status is what the dispatcher reported.
TEST_F(Schedules, DispatchAnswersMapToOutcomes) {
  struct Case {
    std::string action;
    Json answer;  // a string: raised as that code
    std::string status, execution_status;
    Json error_code;
    Json last_job_id;
  };
  const Json job = Json{{"id", "j1"}, {"status", "queued"}};
  const std::vector<Case> cases = {
      {"screen.on", Json{{"status", "completed"}}, "completed", "completed", nullptr, nullptr},
      {"runner.start", Json{{"status", "completed"}, {"result", job}}, "dispatched", "completed", nullptr, "j1"},
      {"runner.start", Json{{"status", "completed"}, {"result", Json{{"id", "j2"}, {"status", "uncertain"}}}},
       "failed", "completed", "SCHEDULE_JOB_NOT_ACCEPTED", "j2"},
      {"runner.start", Json{{"status", "completed"}, {"result", Json{{"id", ""}, {"status", "queued"}}}}, "failed",
       "completed", "SCHEDULE_JOB_NOT_ACCEPTED", nullptr},
      {"screen.off", Json{{"status", "failed"}, {"error", Json{{"code", "system_actions_disabled"}}}}, "failed",
       "failed", "system_actions_disabled", nullptr},
      {"screen.off", Json{{"status", "failed"}, {"error", Json{{"code", "SCHEDULE_MISSED"}}}}, "missed", "failed",
       "SCHEDULE_MISSED", nullptr},
      {"screen.off", Json{{"status", "needs approval"}, {"error", Json{{"code", "bad code!"}}}}, "failed", "failed",
       "SCHEDULE_EXECUTION_FAILED", nullptr},
      {"screen.off", Json::array(), "failed", "failed", "SCHEDULE_EXECUTION_FAILED", nullptr},
      {"runner.start", "RUNNER_BUSY", "failed", "failed", "RUNNER_BUSY", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    answer_ = c.answer;
    // Each case gets a new entry due at kT0+1000, run with no lateness.
    const std::string id = create(c.action, c.action == "runner.start" ? kWork : Json::object(), kT0 + 1000)["id"];
    clock_->set_wall(kT0 + 1000);
    EXPECT_EQ(manager_->run_due_once(), 1);
    const Json r = find(id);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["execution_status"], c.execution_status);
    EXPECT_EQ(r["error_code"], c.error_code);
    EXPECT_EQ(r["last_status"], c.status);
    EXPECT_EQ(r["last_job_id"], c.last_job_id);
    EXPECT_EQ(r["last_run_at"], r["run_at"]);
    EXPECT_EQ(manager_->run_due_once(), 0);  // never retried
  }
}

TEST_F(Schedules, InvalidStoredArgumentsFailWithoutADispatch) {
  const std::string id = create("screen.on", Json::object(), kT0)["id"];
  {
    auto db = SqliteDatabase::open(dir_ / "schedules.sqlite3", {});
    db->run("UPDATE schedules SET args_json = '{\"force\":' WHERE id = ?", {id});
  }
  const Json listed = find(id);
  EXPECT_TRUE(listed["args"].is_null());
  EXPECT_EQ(listed["args_error"], "SCHEDULE_ARGS_INVALID");
  clock_->set_wall(kT0);
  manager_->run_due_once();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(find(id)["status"], "failed");
  EXPECT_EQ(find(id)["error_code"], "SCHEDULE_ARGS_INVALID");
  EXPECT_TRUE(find(id)["last_run_at"].is_null());
}

// Before the second occurrence dispatches, the inspector fetches the previous job as admin/j1.
// Running or queued leaves the entry pending as waiting, and failed or cancelled fails it. An exit
// code of 0.0 instead of integer 0, a partial result, any reason or an uncertain status makes it
// unknown. Another owner or profile, or a non-object, is a mismatch. Only the ready record
// dispatches j2.
TEST_F(Schedules, RepeatGateClassifiesThePreviousJob) {
  struct Case {
    std::string name;
    Json job;  // a string: the inspector throws
    std::string status, last_status;
    Json error_code;
    bool dispatched;
  };
  // A copy of the record with one field replaced.
  auto with = [](Json job, const char* key, Json value) {
    job[key] = std::move(value);
    return job;
  };
  const Json ready = finished_job("j1");
  const std::vector<Case> cases = {
      {"ready", ready, "pending", "dispatched", nullptr, true},
      {"running", with(ready, "status", "running"), "pending", "waiting", "SCHEDULE_PREVIOUS_JOB_RUNNING", false},
      {"queued", with(ready, "status", "queued"), "pending", "waiting", "SCHEDULE_PREVIOUS_JOB_RUNNING", false},
      {"failed", with(ready, "status", "failed"), "failed", "failed", "SCHEDULE_PREVIOUS_JOB_FAILED", false},
      {"cancelled", with(ready, "status", "cancelled"), "failed", "failed", "SCHEDULE_PREVIOUS_JOB_FAILED", false},
      {"uncertain", with(ready, "status", "uncertain"), "unknown", "unknown", "SCHEDULE_PREVIOUS_JOB_UNVERIFIED", false},
      {"exit 1", with(ready, "exit_code", 1), "unknown", "unknown", "SCHEDULE_PREVIOUS_JOB_UNVERIFIED", false},
      {"exit 0.0", with(ready, "exit_code", 0.0), "unknown", "unknown", "SCHEDULE_PREVIOUS_JOB_UNVERIFIED", false},
      {"partial", with(ready, "partial_result_received", true), "unknown", "unknown",
       "SCHEDULE_PREVIOUS_JOB_UNVERIFIED", false},
      {"reason", with(ready, "reason", "truncated"), "unknown", "unknown", "SCHEDULE_PREVIOUS_JOB_UNVERIFIED", false},
      {"other owner", with(ready, "owner", "agent-x"), "unknown", "unknown", "SCHEDULE_PREVIOUS_JOB_MISMATCH", false},
      {"other profile", with(ready, "profile_id", "p2"), "unknown", "unknown", "SCHEDULE_PREVIOUS_JOB_MISMATCH",
       false},
      {"not an object", Json::array(), "unknown", "unknown", "SCHEDULE_PREVIOUS_JOB_MISMATCH", false},
      {"inspector fails", "boom", "unknown", "unknown", "SCHEDULE_PREVIOUS_JOB_UNVERIFIED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    answer_ = Json{{"status", "completed"}, {"result", Json{{"id", "j1"}, {"status", "queued"}}}};
    const std::string id = create("runner.start", kWork, kT0 + 10000, 3600)["id"];
    clock_->set_wall(kT0 + 10000);
    manager_->run_due_once();
    ASSERT_EQ(find(id)["last_job_id"], "j1");
    answer_ = Json{{"status", "completed"}, {"result", Json{{"id", "j2"}, {"status", "queued"}}}};
    job_ = c.job;
    // One hour after the first occurrence, which dispatched j1 at kT0+10000.
    clock_->set_wall(kT0 + 13600);
    manager_->run_due_once();
    const Json r = find(id);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["last_status"], c.last_status);
    EXPECT_EQ(r["error_code"], c.error_code);
    EXPECT_EQ(calls_.size(), c.dispatched ? 2u : 1u);
    EXPECT_EQ(r["execution_status"], c.dispatched ? "completed" : "not_dispatched");
    EXPECT_EQ(r["last_job_id"], c.dispatched ? "j2" : "j1");
    EXPECT_EQ(inspected_.back(), "admin/j1");
    if (c.status == "pending") {
      // Pending outcomes, waiting included, move to the next hour point: kT0+10000+7200.
      EXPECT_EQ(r["run_at"], iso_utc_seconds_z(kT0 + 17200));
    }
    if (c.dispatched) {
      // The occurrence time in seconds, 1893553445+10000+3600, followed by six zeros for
      // microseconds.
      EXPECT_EQ(calls_[1].request_id, "schedule:" + id + ":" + std::to_string(1893563445 + 3600) + "000000");
    }
    // Active entries are cancelled so none carries into the next case.
    if (c.status == "pending") manager_->cancel(id, std::nullopt);
    clock_->set_wall(kT0);
  }
}

TEST_F(Schedules, RepeatGateWithoutAJobOrAnInspector) {
  answer_ = Json{{"status", "failed"}, {"error", Json{{"code", "RUNNER_BUSY"}}}};
  {
    // An occurrence that ran but left no job: the repeat cannot be verified.
    const std::string id = create("runner.start", kWork, kT0, 3600)["id"];
    auto db = SqliteDatabase::open(dir_ / "schedules.sqlite3", {});
    // A past run recorded with no job id, so the gate has no previous job to look up.
    db->run("UPDATE schedules SET last_run_at = 'x' WHERE id = ?", {id});
    clock_->set_wall(kT0);
    manager_->run_due_once();
    EXPECT_EQ(find(id)["status"], "unknown");
    EXPECT_EQ(find(id)["error_code"], "SCHEDULE_PREVIOUS_JOB_MISSING");
  }
  with_inspector_ = false;
  open();
  const std::string id = create("runner.start", kWork, kT0 + 100, 3600)["id"];
  {
    auto db = SqliteDatabase::open(dir_ / "schedules.sqlite3", {});
    db->run("UPDATE schedules SET last_job_id = 'j0' WHERE id = ?", {id});
  }
  clock_->set_wall(kT0 + 100);
  manager_->run_due_once();
  EXPECT_EQ(find(id)["status"], "unknown");
  EXPECT_EQ(find(id)["error_code"], "SCHEDULE_JOB_INSPECTOR_UNAVAILABLE");
  // calls_ was never cleared, so this also shows the first block dispatched nothing.
  EXPECT_TRUE(calls_.empty());
}

// The slow dispatcher moves the clock 250 s, so the next point is taken after the dispatch: after
// kT0+250 on a 60 s grid, that is kT0+300. last_run_at keeps the occurrence time kT0.
TEST_F(Schedules, RepeatsAdvancePastSkippedPointsAndKeepTheLastRun) {
  // A dispatch that took longer than the interval.
  answer_ = Json{{"status", "completed"}, {"result", Json{{"id", "j1"}, {"status", "running"}}}};
  auto slow = [this](const std::string&, const std::string&, const Json&, const std::string&, double) {
    clock_->advance(250);
    return answer_;
  };
  ScheduleManagerOptions options;
  options.clock = clock_;
  // No inspector, and a dispatcher that never records into calls_.
  manager_ = std::make_unique<ScheduleManager>(dir_, slow, options);
  const std::string id = create("runner.start", kWork, kT0, 60)["id"];
  clock_->set_wall(kT0);
  manager_->run_due_once();
  Json r = find(id);
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["run_at"], iso_utc_seconds_z(kT0 + 300));
  EXPECT_EQ(r["last_run_at"], iso_utc_micros_z(kT0));
  EXPECT_EQ(r["last_status"], "dispatched");

  // Found 61 s late: skipped to the next point, the last run kept.
  open();
  clock_->set_wall(kT0 + 361);
  manager_->run_due_once();
  r = find(id);
  EXPECT_EQ(r["status"], "pending");
  EXPECT_EQ(r["last_status"], "missed");
  EXPECT_EQ(r["error_code"], "SCHEDULE_TOO_LATE");
  EXPECT_EQ(r["run_at"], iso_utc_seconds_z(kT0 + 420));
  EXPECT_EQ(r["last_run_at"], iso_utc_micros_z(kT0));
  EXPECT_EQ(r["last_job_id"], "j1");
  EXPECT_TRUE(calls_.empty());
}

// Recovery at kT0+1 makes a claimed entry unknown. A one-shot entry only 1 s past is still missed,
// so the lateness window does not apply across a restart, and a past repeat stays pending at its
// next hour point. A future entry runs later as usual, and the single call shows recovery
// dispatched nothing.
TEST_F(Schedules, RestartRecoveryRunsNothingLate) {
  const std::string claimed = create("screen.on", Json::object(), kT0 + 100)["id"];
  const std::string once = create("screen.off", Json::object(), kT0)["id"];
  const std::string repeating = create("runner.start", kWork, kT0, 3600)["id"];
  const std::string future = create("screen.on", Json::object(), kT0 + 5)["id"];
  manager_.reset();
  {
    auto db = SqliteDatabase::open(dir_ / "schedules.sqlite3", {});
    db->run("UPDATE schedules SET status = 'claimed' WHERE id = ?", {claimed});
  }
  clock_->set_wall(kT0 + 1);
  open();
  EXPECT_EQ(find(claimed)["status"], "unknown");
  EXPECT_EQ(find(claimed)["error_code"], "SCHEDULE_INTERRUPTED");
  EXPECT_EQ(find(once)["status"], "missed");
  EXPECT_EQ(find(once)["error_code"], "SCHEDULE_PASSED_WHILE_STOPPED");
  EXPECT_EQ(find(repeating)["status"], "pending");
  EXPECT_EQ(find(repeating)["last_status"], "missed");
  EXPECT_EQ(find(repeating)["run_at"], iso_utc_seconds_z(kT0 + 3600));
  EXPECT_EQ(find(future)["status"], "pending");
  clock_->set_wall(kT0 + 5);
  manager_->run_due_once();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].request_id, "schedule:" + future);
}

// The database path becomes a link to a file that does not exist, which opening must refuse.
TEST_F(Schedules, StorageThatIsALinkRefusesToOpen) {
  manager_.reset();
  const fs::path other = dir_ / "elsewhere";
  fs::create_directories(other);
  fs::remove(dir_ / "schedules.sqlite3");
  fs::create_symlink(other / "schedules.sqlite3", dir_ / "schedules.sqlite3");
  try {
    open();
    ADD_FAILURE() << "opened a link";
  } catch (const ScheduleError& error) {
    EXPECT_EQ(error.code(), "SCHEDULE_STORAGE_INVALID");
    EXPECT_EQ(error.message(), "Schedule storage cannot be a link.");
  }
}

// Refused: a zero poll interval, a 61 s poll against a 60 s lateness, a lateness of -1 or 3601 s,
// and a null dispatcher. Each build uses a subfolder of dir_.
TEST_F(Schedules, ConstructionRefusesBadTimings) {
  auto build = [&](double poll, double lateness) {
    ScheduleManagerOptions options;
    options.poll_interval = poll;
    options.max_lateness_seconds = lateness;
    ScheduleManager(dir_ / "x", [](auto&&...) { return Json(); }, options);
  };
  EXPECT_THROW(build(0.0, 60), std::invalid_argument);
  EXPECT_THROW(build(61.0, 60), std::invalid_argument);
  EXPECT_THROW(build(1.0, 3601), std::invalid_argument);
  EXPECT_THROW(build(1.0, -1), std::invalid_argument);
  EXPECT_THROW(ScheduleManager(dir_ / "y", nullptr), std::invalid_argument);
}

// The worker polls every 10 ms; the test waits up to 10 s for its first dispatch.
TEST_F(Schedules, WorkerRunsDueEntriesAndCloseStopsEverything) {
  ScheduleManagerOptions options;
  options.clock = clock_;
  options.poll_interval = 0.01;
  std::mutex mutex;
  std::condition_variable ran;
  int dispatched = 0;
  manager_ = std::make_unique<ScheduleManager>(
      dir_,
      [&](auto&&...) {
        std::lock_guard guard(mutex);
        ++dispatched;
        ran.notify_all();
        return Json{{"status", "completed"}};
      },
      options);
  const std::string id = create("screen.on", Json::object(), kT0)["id"];
  clock_->set_wall(kT0);
  manager_->start();
  // A second start does not throw.
  manager_->start();
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(ran.wait_for(guard, std::chrono::seconds(10), [&] { return dispatched == 1; }));
  }
  // Closing stops the worker while this test's mutex and counter, which the dispatcher uses, are
  // still alive. Afterwards list, start and cancel fail with SCHEDULE_CLOSED, and a 31 s timeout
  // is refused even on a closed manager.
  const Json closed = manager_->close_manager(2.0);
  EXPECT_EQ(closed, (Json{{"worker_stopped", true}, {"execution_in_progress", false}}));
  expect_error([&] { manager_->list(std::nullopt); }, "SCHEDULE_CLOSED", "The scheduler is stopping.");
  expect_error([&] { manager_->start(); }, "SCHEDULE_CLOSED", "The scheduler is stopping.");
  expect_error([&] { manager_->cancel(id, std::nullopt); }, "SCHEDULE_CLOSED", "The scheduler is stopping.");
  EXPECT_THROW(manager_->close_manager(31), std::invalid_argument);
}

// The dispatcher blocks until released, so close runs while a dispatch is in flight. That entry's
// outcome, failed with SCHEDULE_CLOSED, is still stored after release.
TEST_F(Schedules, CloseDuringADispatchRecordsItsOutcomeAndThenClosesTheStore) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, release = false;
  ScheduleManagerOptions options;
  options.clock = clock_;
  manager_ = std::make_unique<ScheduleManager>(
      dir_,
      [&](auto&&...) {
        std::unique_lock guard(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        return Json{{"status", "failed"}, {"error", Json{{"code", "SCHEDULE_CLOSED"}}}};
      },
      options);
  const std::string id = create("screen.off", Json::object(), kT0)["id"];
  const std::string repeating = create("runner.start", kWork, kT0 + 1, 3600)["id"];
  clock_->set_wall(kT0 + 1);
  // Runs on its own thread because the dispatcher blocks it.
  std::thread pass([&] { manager_->run_due_once(); });
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return entered; }));
  }
  // A zero timeout returns at once, reporting the dispatch as still running.
  EXPECT_EQ(manager_->close_manager(0.0), (Json{{"worker_stopped", true}, {"execution_in_progress", true}}));
  {
    std::lock_guard guard(mutex);
    release = true;
    changed.notify_all();
  }
  pass.join();

  // The stop ended the pass after the entry in flight; the other one is left for recovery.
  open();
  const Json r = find(id);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["error_code"], "SCHEDULE_CLOSED");
  EXPECT_EQ(find(repeating)["status"], "pending");
  EXPECT_EQ(find(repeating)["last_status"], "missed");
}

}  // namespace
}  // namespace talvex
