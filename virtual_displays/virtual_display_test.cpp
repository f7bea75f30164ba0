/*
 * Tests the virtual display controller and the helper launch over fakes: a back end whose answers
 * are fields, a shell whose known folders lie in a scratch folder, a fixed clock and a thread
 * starter that only queues work. ControllerRig builds a controller over its own data folder and
 * runs queued job work only when a test calls run_threads, so each intermediate job state can be
 * read from memory and from driver-job.json. The groups cover what a loaded job file may carry,
 * settling uncertain jobs from result files, result sanitising, command line quoting, argument
 * refusals, job outcomes, failed saves, status fields, a folder swapped for a link during reads,
 * and launch_helper's failure mapping.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/crypto.h"
#include "common/fifo_test_support.h"
#include "platform/simulated/simulated_shell.h"
#include "virtual_displays/test_fixtures.h"
#include "virtual_displays/virtual_display.h"

namespace talvex::vdd {
namespace {

using testing::FakeShell;
using testing::read_text;
using testing::refusal;
using testing::Scratch;
using testing::write_text;

// Lower-case hex of 32 characters; a loaded job keeps this id, while a synthetic job gets a fresh
// one, which the tests detect as id != kId.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// Each answer comes from a field the test sets; set_output records "<id> on" or "<id> off" instead
// of switching anything.
class FakeBackend : public VirtualDisplayBackend {
 public:
  bool supported() override { return is_supported; }
  Json devices() override {
    if (query_fails) throw VirtualDisplayError("DEVICE_QUERY_FAILED", "디스플레이 장치를 조회하지 못했습니다.");
    return device_list;
  }
  Json outputs(const Json&) override { return output_list; }
  Json config_count() override { return count; }
  Json set_output(const std::string& id, bool enabled) override {
    switched.push_back(id + (enabled ? " on" : " off"));
    return Json{{"monitor_id", id}, {"enabled", enabled}, {"changed", false}};
  }

  bool is_supported = true;
  bool query_fails = false;
  Json device_list = Json::array();
  Json output_list = Json::array();
  Json count = nullptr;
  std::vector<std::string> switched;
};

// One recorded call of the rig's launcher, kept so tests can check the word, paths, count and mode
// it received.
struct LaunchCall {
  std::string word;
  fs::path package;
  fs::path result;
  std::int64_t count = 0;
  std::optional<Json> mode;
};

// A controller over a scratch data folder whose job threads run only when the test says.
struct ControllerRig {
  Scratch scratch;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  // Known folders sit under the scratch root, so the job folder and the helper result files stay
  // inside it.
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(scratch.root());
  // Fixed at 1,800,000,000, so every new job's started_at equals that until a test advances the
  // clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::vector<std::function<void()>> threads;
  std::vector<LaunchCall> launches;
  // What the launcher does once called: by default it starts and reports success.
  std::function<Json(const std::function<void()>& on_started)> helper = [](const std::function<void()>& started) {
    started();
    return Json{{"status", "succeeded"}, {"result", {{"installed", true}, {"changed", true}}}};
  };

  fs::path data() const { return scratch / "data"; }
  fs::path job_file() const { return data() / "driver-job.json"; }

  // May be called again on the same rig to stand for a restart over the same data folder and job
  // file.
  std::unique_ptr<VirtualDisplayController> make() {
    VirtualDisplayOptions options;
    options.data_dir = data();
    options.package_folder = scratch.package();
    options.backend = backend;
    options.shell = [shell = shell] { return shell; };
    options.clock = clock;
    // Records the call, then defers to helper, so a test changes the helper's behaviour by
    // replacing rig.helper alone.
    options.helper_launcher = [this](const std::string& word, const fs::path& package, const fs::path& result,
                                     std::int64_t count, const std::function<void()>& on_started,
                                     const std::optional<Json>& mode) {
      launches.push_back({word, package, result, count, mode});
      return helper(on_started);
    };
    // Only queues the work; the job stays "pending_uac" until run_threads, which lets tests
    // observe the busy window.
    options.start_thread = [this](std::function<void()> work) { threads.push_back(std::move(work)); };
    return std::make_unique<VirtualDisplayController>(std::move(options));
  }

  void run_threads() {
    // Moved out first so work that queues more work while running does not grow the vector being
    // iterated.
    auto pending = std::move(threads);
    threads.clear();
    for (auto& work : pending) work();
  }
};

// A set_count job with kId and the given status; extra is pasted before the closing brace, so it
// must start with a comma.
Json stored_job(const std::string& status, const std::string& extra = "") {
  return parse_strict(std::string(R"({"id":")") + kId + R"(","action":"driver.set_count","status":")" + status +
                      R"(","started_at":1700000000.5,"completed_at":null)" + extra + "}");
}

// Each case is the whole job file's text; failed and cancelled jobs get PREVIOUS_JOB_FAILED, an
// unfinished job without a result becomes uncertain, and anything malformed becomes a synthetic
// uncertain job.
TEST(JobFileLoad, TakesOverOnlyWhatTheRulesAllow) {
  struct Case {
    const char* label;
    std::string text;
    const char* status;       // of the loaded job
    const char* error_code;   // "" for none
    bool synthetic;
  };
  const std::string id = kId;
  // The size cases pad with spaces to exactly 16,384 bytes, which loads, and 16,385 bytes, which
  // does not.
  const std::vector<Case> cases = {
      {"failed", stored_job("failed").dump(), "failed", "PREVIOUS_JOB_FAILED", false},
      {"cancelled", stored_job("cancelled").dump(), "cancelled", "PREVIOUS_JOB_FAILED", false},
      {"running without a result file", stored_job("running").dump(), "uncertain", "PREVIOUS_JOB_UNCONFIRMED", false},
      {"pending without a result file", stored_job("pending_uac").dump(), "uncertain", "PREVIOUS_JOB_UNCONFIRMED",
       false},
      {"succeeded", stored_job("succeeded").dump(), "succeeded", "", false},
      {"upper-case id", R"({"id":"0123456789ABCDEF0123456789ABCDEF","action":"driver.install","status":"failed"})",
       "uncertain", "PREVIOUS_JOB_UNCONFIRMED", true},
      {"unknown status", R"({"id":")" + id + R"(","action":"driver.install","status":"done"})", "uncertain",
       "PREVIOUS_JOB_UNCONFIRMED", true},
      {"unknown action", R"({"id":")" + id + R"(","action":"driver.status","status":"failed"})", "uncertain",
       "PREVIOUS_JOB_UNCONFIRMED", true},
      {"not an object", "[1,2]", "uncertain", "PREVIOUS_JOB_UNCONFIRMED", true},
      {"not JSON", "{\"id\":", "uncertain", "PREVIOUS_JOB_UNCONFIRMED", true},
      {"duplicate key", R"({"id":")" + id + R"(","id":")" + id + R"(","action":"driver.install","status":"failed"})",
       "uncertain", "PREVIOUS_JOB_UNCONFIRMED", true},
      {"16,385 bytes", stored_job("failed").dump() + std::string(16'385 - stored_job("failed").dump().size(), ' '),
       "uncertain", "PREVIOUS_JOB_UNCONFIRMED", true},
      {"16,384 bytes", stored_job("failed").dump() + std::string(16'384 - stored_job("failed").dump().size(), ' '),
       "failed", "PREVIOUS_JOB_FAILED", false},
      {"NUL then garbage after the record", stored_job("failed").dump() + std::string("\0{{{{ not json", 14),
       "uncertain", "PREVIOUS_JOB_UNCONFIRMED", true},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    write_text(rig.job_file(), c.text);
    auto controller = rig.make();
    const Json job = *controller->job();
    EXPECT_EQ(job["status"], c.status) << c.label;
    // An empty string stands for "no error" so the succeeded case can be compared with "".
    EXPECT_EQ(job.contains("error") ? job["error"]["code"].get<std::string>() : "", c.error_code) << c.label;
    EXPECT_EQ(job["id"] != kId, c.synthetic) << c.label;
    if (c.synthetic) {
      EXPECT_EQ(job["action"], "driver.install") << c.label;
      EXPECT_TRUE(job["started_at"].is_null() && job["completed_at"].is_null()) << c.label;
      EXPECT_EQ(job["error"]["message"],
                "저장된 드라이버 작업 상태를 읽지 못했습니다. 관리자 작업이 끝났는지 확인해야 합니다.");
    }
    // Nothing is written at load unless a result settles the job.
    EXPECT_EQ(read_text(rig.job_file()), c.text) << c.label;
    // No temporary file is left beside the job file either.
    EXPECT_FALSE(fs::exists(rig.data() / "driver-job.tmp")) << c.label;
  }
}

// A job file name that is a FIFO, a link to a device or a folder must give the synthetic job
// without reading from it.
TEST(JobFileLoad, AJobFileNameThatIsNoRegularFileStandsInTheSyntheticJobAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    fs::file_type left;
  };
  const std::vector<Case> cases = {
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
      {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, fs::file_type::symlink},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    fs::create_directories(rig.data());
    c.place(rig.job_file());
    std::unique_ptr<VirtualDisplayController> controller;
    // Construction must return on its own even for the FIFO, which has no writer to end a blocking
    // open.
    EXPECT_TRUE(returns_unaided([&] { controller = rig.make(); }, {rig.job_file()})) << c.name << ": waited for a writer";
    const Json job = *controller->job();
    EXPECT_NE(job["id"], kId) << c.name;
    EXPECT_EQ(job["status"], "uncertain") << c.name;
    EXPECT_EQ(job["error"]["message"],
              "저장된 드라이버 작업 상태를 읽지 못했습니다. 관리자 작업이 끝났는지 확인해야 합니다.")
        << c.name;
    // The object at the path is left in place with its original type; loading removes or replaces
    // nothing.
    EXPECT_EQ(fs::symlink_status(rig.job_file()).type(), c.left) << c.name;
  }
}

// Times survive only as plain numbers in range: 0, 1700000000 and 253402300798.5 are kept, while
// -1, 253402300799, true, a string and null become null.
TEST(JobFileLoad, KeepsTimesOnlyAsNumbersBeforeTheYear10000) {
  struct Case {
    const char* value;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"true", nullptr},          {"253402300799", nullptr},  {"253402300798.5", 253402300798.5},
      {"0", 0},                   {"-1", nullptr},            {"\"1700000000\"", nullptr},
      {"1e400", nullptr},         {"null", nullptr},          {"1700000000", 1700000000},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    write_text(rig.job_file(), std::string(R"({"id":")") + kId +
                                   R"(","action":"driver.install","status":"failed","started_at":)" + c.value +
                                   R"(,"completed_at":)" + c.value + "}");
    const Json job = *rig.make()->job();
    // 1e400 overflows while parsing, so the whole file counts as unreadable and a synthetic job
    // replaces it.
    if (std::string(c.value) == "1e400") {
      EXPECT_NE(job["id"], kId) << "an overflowing number makes the file unreadable";
      continue;
    }
    EXPECT_EQ(job["started_at"], c.expected) << c.value;
    EXPECT_EQ(job["completed_at"], c.expected) << c.value;
  }
}

// A stored error, persistence flag and unknown result keys are dropped; configured_count 5 is out
// of range and goes too, leaving {"installed":true}.
TEST(JobFileLoad, DropsStoredErrorsResultsAndPersistenceFlags) {
  ControllerRig rig;
  write_text(rig.job_file(),
             stored_job("succeeded", R"(,"result":{"installed":true,"secret":"x","configured_count":5},)"
                                     R"("error":{"code":"X","message":"y"},"persistence_error":true)")
                 .dump());
  const Json job = *rig.make()->job();
  EXPECT_EQ(job["result"], Json({{"installed", true}}));
  EXPECT_FALSE(job.contains("error"));
  EXPECT_FALSE(job.contains("persistence_error"));
}

TEST(Reconciliation, SettlesAnUnfinishedJobFromItsResultFile) {
  ControllerRig rig;
  // The result file exists before make, so construction itself settles the running job.
  write_text(rig.job_file(), stored_job("running").dump());
  const fs::path result = rig.shell->job_folder() / (std::string(kId) + ".json");
  write_text(result, R"({"status":"succeeded","result":{"changed":true,"extra":1,"configured_count":5}})");
  struct stat info {};
  ASSERT_EQ(::stat(result.c_str(), &info), 0);
  // Seconds plus nanoseconds from stat, the time completed_at must carry after settling.
  const double mtime = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;

  const Json job = *rig.make()->job();
  EXPECT_EQ(job["status"], "succeeded");
  EXPECT_DOUBLE_EQ(job["completed_at"].get<double>(), mtime);
  EXPECT_EQ(job["result"], Json({{"changed", true}}));
  EXPECT_FALSE(job.contains("error"));
  // The settled job is also saved, matching the in-memory record exactly.
  EXPECT_EQ(parse_strict(read_text(rig.job_file())), job);
}

// A "failed" result gives the fixed failure message whatever error it carries; every unusable
// result keeps the job uncertain with the waiting message.
TEST(Reconciliation, AFailedResultGivesItsOwnMessageAndBadResultsWait) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> place;
    const char* status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"failed", [](const fs::path& p) { write_text(p, R"({"status":"failed","error":{"code":"X","message":"y"}})"); },
       "failed", "이전 관리자 작업 결과가 실패로 확인되었습니다."},
      {"other status", [](const fs::path& p) { write_text(p, R"({"status":"running"})"); }, "uncertain",
       "이전 관리자 작업 결과를 기다리는 중입니다. 중복 실행하지 말고 다시 확인하세요."},
      {"too large", [](const fs::path& p) { write_text(p, R"({"status":"failed"})" + std::string(16'400, ' ')); },
       "uncertain", "이전 관리자 작업 결과를 기다리는 중입니다. 중복 실행하지 말고 다시 확인하세요."},
      {"a link",
       [](const fs::path& p) {
         write_text(p.parent_path() / "real.json", R"({"status":"failed"})");
         fs::create_symlink(p.parent_path() / "real.json", p);
       },
       "uncertain", "이전 관리자 작업 결과를 기다리는 중입니다. 중복 실행하지 말고 다시 확인하세요."},
      {"a linked job folder",
       [](const fs::path& p) {
         const fs::path real = p.parent_path().parent_path() / "elsewhere";
         write_text(real / p.filename(), R"({"status":"failed"})");
         // The job folder is removed and replaced by a link to a folder that does hold a result;
         // that result must not be read.
         fs::remove_all(p.parent_path());
         fs::create_symlink(real, p.parent_path());
       },
       "uncertain", "이전 관리자 작업 결과를 기다리는 중입니다. 중복 실행하지 말고 다시 확인하세요."},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "uncertain",
       "이전 관리자 작업 결과를 기다리는 중입니다. 중복 실행하지 말고 다시 확인하세요."},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    write_text(rig.job_file(), stored_job("pending_uac").dump());
    fs::create_directories(rig.shell->job_folder());
    c.place(rig.shell->job_folder() / (std::string(kId) + ".json"));
    const Json job = *rig.make()->job();
    EXPECT_EQ(job["status"], c.status) << c.label;
    EXPECT_EQ(job["error"]["message"], c.message) << c.label;
  }
}

// An uncertain job refuses both a new job and an output switch; once a "failed" result appears,
// the next status settles it and install is accepted.
TEST(Reconciliation, AnUncertainJobBlocksUntilItsResultAppears) {
  ControllerRig rig;
  write_text(rig.job_file(), stored_job("pending_uac").dump());
  auto controller = rig.make();
  const std::string busy = "DRIVER_BUSY: 진행 중인 드라이버 작업이 있습니다.";
  EXPECT_EQ(refusal([&] { controller->execute("driver.install", Json::object()); }), busy);
  // In the C++ literal this is the GDI name \\.\DISPLAY2.
  EXPECT_EQ(refusal([&] { controller->execute("monitor.enable", {{"monitor_id", "\\\\.\\DISPLAY2"}}); }), busy);
  EXPECT_TRUE(rig.backend->switched.empty());
  EXPECT_EQ(controller->status()["job"]["status"], "uncertain");

  write_text(rig.shell->job_folder() / (std::string(kId) + ".json"), R"({"status":"failed"})");
  EXPECT_EQ(controller->status()["job"]["status"], "failed");
  EXPECT_EQ(controller->execute("driver.install", Json::object())["accepted"], true);
}

// Only known keys with values of the exact expected type and range survive: changed as 1 or
// requires_reboot as "false" are dropped, configured_count must be an integer such as 4.
TEST(Sanitiser, KeepsOnlyKnownExactValues) {
  struct Case {
    const char* given;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {R"("text")", "{}"},
      {R"([true])", "{}"},
      {R"({"installed":true,"changed":1,"requires_reboot":"false","other":true})", R"({"installed":true})"},
      {R"({"configured_count":4})", R"({"configured_count":4})"},
      {R"({"configured_count":0})", "{}"},
      {R"({"configured_count":2.0})", "{}"},
      {R"({"configured_count":true})", "{}"},
      {R"({"mode":{"width":1920,"height":1080,"refresh_hz":60}})",
       R"({"mode":{"width":1920,"height":1080,"refresh_hz":60}})"},
      {R"({"mode":{"width":100,"height":1080,"refresh_hz":60}})", "{}"},
      {R"({"mode":{"width":1920,"height":1080,"refresh_hz":60,"x":1}})", "{}"},
      {R"({"topology_changed":false,"mode_catalog_verified":true,"physical_layout_preserved":false})",
       R"({"topology_changed":false,"physical_layout_preserved":false,"mode_catalog_verified":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitise_helper_result(parse_strict(c.given)), parse_strict(c.kept)) << c.given;
  }
}

// Each argument list must survive windows_command_line and split back unchanged, including empty
// arguments, trailing backslashes and embedded quotes.
TEST(CommandLine, SplitsBackIntoTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"--driver-helper", "--action", "install"},
      {"C:\\Program Files\\Talvex\\drivers\\mttvdd"},
      {"C:\\Program Files\\Talvex\\"},
      {"ends\\"},
      {"a\\\\b"},
      {""},
      {"say \"hi\""},
      {"quote\"inside"},
      {"back\\\"slash"},
      {"tab\there", "two  spaces", "", "x"},
      {"\\\\server\\share\\"},
  };
  for (const auto& args : cases) {
    const std::string line = windows_command_line(args);
    EXPECT_EQ(sim::split_command_line(line), args) << line;
  }
  // Trailing backslashes before a closing quote are doubled, an empty argument becomes "", and a
  // quote without spaces is escaped without adding quotes.
  EXPECT_EQ(windows_command_line({"a b\\", "", "c\"d"}), R"("a b\\" "" c\"d)");
}

// Every refusal must happen before a job exists, so no job file is written; type errors give
// INVALID_ARGUMENT, out-of-range counts COUNT_OUT_OF_RANGE.
TEST(Execute, RefusesArgumentsBeforeAnyJob) {
  const std::string count_rule = "가상 모니터 수는 1~4여야 합니다.";
  struct Case {
    const char* action;
    Json params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"driver.install", Json::array(), "INVALID_ARGUMENT: 드라이버 요청 형식이 올바르지 않습니다."},
      {"driver.status", {{"x", 1}}, "NOT_SUPPORTED: 지원하지 않는 드라이버 작업입니다."},
      {"driver.reboot", Json::object(), "NOT_SUPPORTED: 지원하지 않는 드라이버 작업입니다."},
      {"monitor.enable", {{"monitor_id", "DISPLAY1"}}, "INVALID_ARGUMENT: 가상 모니터 ID가 올바르지 않습니다."},
      {"monitor.enable", {{"monitor_id", "\\\\.\\DISPLAY"}}, "INVALID_ARGUMENT: 가상 모니터 ID가 올바르지 않습니다."},
      {"monitor.disable", {{"monitor_id", "\\\\.\\DISPLAY1"}, {"x", 1}},
       "INVALID_ARGUMENT: 가상 모니터 ID가 올바르지 않습니다."},
      {"driver.uninstall", {{"count", 1}}, "INVALID_ARGUMENT: 드라이버 요청 인자가 올바르지 않습니다."},
      {"driver.set_count", Json::object(), "INVALID_ARGUMENT: 드라이버 요청 인자가 올바르지 않습니다."},
      {"driver.install", {{"count", 1}, {"force", true}}, "INVALID_ARGUMENT: 드라이버 요청 인자가 올바르지 않습니다."},
      {"driver.install", {{"count", true}}, "INVALID_ARGUMENT: " + count_rule},
      {"driver.install", {{"count", 2.0}}, "INVALID_ARGUMENT: " + count_rule},
      {"driver.set_count", {{"count", 5}}, "COUNT_OUT_OF_RANGE: " + count_rule},
      {"driver.set_count", {{"count", 0}}, "COUNT_OUT_OF_RANGE: " + count_rule},
      {"driver.add_mode", {{"width", 1920}, {"height", 1080}}, "INVALID_ARGUMENT: 가로·세로·주사율을 모두 입력하세요."},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    auto controller = rig.make();
    EXPECT_EQ(refusal([&] { controller->execute(c.action, c.params); }), c.expected) << c.action << c.params.dump();
    EXPECT_FALSE(fs::exists(rig.job_file())) << c.action;
  }
  // With an unsupported back end the empty status is still answered while every job action is
  // refused.
  ControllerRig rig;
  rig.backend->is_supported = false;
  auto controller = rig.make();
  EXPECT_EQ(controller->execute("driver.status", nullptr)["supported"], false);
  EXPECT_EQ(refusal([&] { controller->execute("driver.install", Json::object()); }),
            "NOT_SUPPORTED: 현재 동봉 드라이버는 Windows x64용입니다.");
}

// The unreadable job file loads as an uncertain, busy job; the missing DLL is still reported, so
// the package check comes first, and the file stays as written.
TEST(Execute, ChecksThePackageBeforeTheBusyRule) {
  ControllerRig rig;
  write_text(rig.job_file(), "not json");
  auto controller = rig.make();
  fs::remove(rig.scratch.package() / "MttVDD.dll");
  EXPECT_EQ(refusal([&] { controller->execute("driver.install", Json::object()); }),
            "PACKAGE_INVALID: 드라이버 패키지 파일이 없거나 올바르지 않습니다.");
  EXPECT_EQ(read_text(rig.job_file()), "not json");
}

// An installed count of 9 falls back to 1, an explicit count beats the installed 3, uninstall
// sends 1, and add_mode reuses the installed 2.
TEST(Execute, ChoosesTheCountAndTheHelperWords) {
  struct Case {
    const char* action;
    Json params;
    Json installed_count;
    const char* word;
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {"driver.install", Json::object(), nullptr, "install", 1},
      {"driver.install", Json::object(), 3, "install", 3},
      {"driver.install", Json::object(), 9, "install", 1},
      {"driver.install", {{"count", 2}}, 3, "install", 2},
      {"driver.uninstall", Json::object(), 3, "uninstall", 1},
      {"driver.set_count", {{"count", 4}}, 1, "set-count", 4},
      {"driver.add_mode", {{"width", 1920}, {"height", 1080}, {"refresh_hz", 75}}, 2, "add-mode", 2},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    rig.backend->count = c.installed_count;
    auto controller = rig.make();
    const Json answer = controller->execute(c.action, c.params);
    EXPECT_EQ(answer["accepted"], true);
    EXPECT_EQ(answer["job"]["status"], "pending_uac");
    EXPECT_EQ(answer["job"]["started_at"], 1'800'000'000.0);
    rig.run_threads();
    ASSERT_EQ(rig.launches.size(), 1u) << c.action;
    const LaunchCall& call = rig.launches[0];
    EXPECT_EQ(call.word, c.word);
    EXPECT_EQ(call.count, c.count) << c.action;
    EXPECT_EQ(call.package, rig.scratch.package());
    EXPECT_EQ(call.result, rig.shell->job_folder() / (answer["job"]["id"].get<std::string>() + ".json"));
    EXPECT_EQ(call.mode.has_value(), std::string(c.action) == "driver.add_mode");
  }
}

// Each helper behaviour must end in one stored status: known error fields such as details are kept
// and unknown ones like x dropped, a non-text code gives the generic error.
TEST(JobThread, RecordsEachKindOfOutcome) {
  struct Case {
    const char* label;
    std::function<Json(const std::function<void()>&)> helper;
    const char* status;
    Json error;
    Json result;
  };
  const std::vector<Case> cases = {
      {"success",
       [](const std::function<void()>& started) {
         started();
         return Json{{"status", "succeeded"}, {"result", {{"installed", true}, {"configured_count", 7}}}};
       },
       "succeeded", nullptr, {{"installed", true}}},
      {"success without result", [](const std::function<void()>&) { return Json{{"status", "succeeded"}}; },
       "succeeded", nullptr, Json::object()},
      {"helper failure",
       [](const std::function<void()>&) {
         return Json{{"status", "failed"},
                     {"error", {{"code", "CONFIG_INVALID"}, {"message", "m"}, {"details", {{"a", 1}}}, {"x", 2}}}};
       },
       "failed", {{"code", "CONFIG_INVALID"}, {"message", "m"}, {"details", {{"a", 1}}}}, nullptr},
      {"helper error without text code",
       [](const std::function<void()>&) {
         return Json{{"status", "failed"}, {"error", {{"code", 5}, {"message", "m"}}}};
       },
       "failed", {{"code", "HELPER_FAILED"}, {"message", "드라이버 작업이 실패했습니다."}}, nullptr},
      {"declined",
       [](const std::function<void()>&) -> Json {
         throw VirtualDisplayError("UAC_CANCELLED", "Windows 관리자 확인이 취소되었습니다.");
       },
       "cancelled", {{"code", "UAC_CANCELLED"}, {"message", "Windows 관리자 확인이 취소되었습니다."}}, nullptr},
      {"result missing",
       [](const std::function<void()>& started) -> Json {
         started();
         throw VirtualDisplayError("HELPER_RESULT_MISSING", "m");
       },
       "failed", {{"code", "HELPER_RESULT_MISSING"}, {"message", "m"}}, nullptr},
      {"anything else", [](const std::function<void()>&) -> Json { throw std::runtime_error("boom"); }, "failed",
       {{"code", "HELPER_FAILED"}, {"message", "드라이버 작업을 완료하지 못했습니다."}}, nullptr},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    rig.helper = c.helper;
    auto controller = rig.make();
    controller->execute("driver.install", Json::object());
    // Advanced before the thread runs, so completed_at (1,800,000,005) differs from started_at.
    rig.clock->advance(5);
    rig.run_threads();
    const Json job = *controller->job();
    EXPECT_EQ(job["status"], c.status) << c.label;
    EXPECT_EQ(job["completed_at"], 1'800'000'005.0) << c.label;
    EXPECT_EQ(job.value("error", Json()), c.error) << c.label;
    EXPECT_EQ(job.value("result", Json()), c.result) << c.label;
    // The saved file must match the final in-memory record.
    EXPECT_EQ(parse_strict(read_text(rig.job_file())), job) << c.label;
  }
}

// The helper tries a second job before calling started, while the job is still pending_uac, which
// already counts as busy; after started the file shows running with the first job's id.
TEST(JobThread, IsRunningOnceStartedAndBlocksASecondJob) {
  ControllerRig rig;
  std::optional<Json> seen_while_running;
  std::optional<std::string> second;
  VirtualDisplayController* controller_ptr = nullptr;
  rig.helper = [&](const std::function<void()>& started) {
    second = refusal([&] { controller_ptr->execute("driver.install", Json::object()); });
    started();
    seen_while_running = parse_strict(read_text(rig.job_file()));
    return Json{{"status", "succeeded"}};
  };
  auto controller = rig.make();
  controller_ptr = controller.get();
  const Json first = controller->execute("driver.install", Json::object());
  EXPECT_EQ(parse_strict(read_text(rig.job_file()))["status"], "pending_uac");
  EXPECT_EQ(refusal([&] { controller->execute("driver.uninstall", Json::object()); }),
            "DRIVER_BUSY: 진행 중인 드라이버 작업이 있습니다.");
  rig.run_threads();
  EXPECT_EQ(*second, "DRIVER_BUSY: 진행 중인 드라이버 작업이 있습니다.");
  EXPECT_EQ((*seen_while_running)["status"], "running");
  EXPECT_EQ((*seen_while_running)["id"], first["job"]["id"]);
  EXPECT_EQ(rig.launches.size(), 1u);
}

TEST(JobThread, OutlivesTheControllerThatStartedIt) {
  ControllerRig rig;
  auto controller = rig.make();
  controller->execute("driver.install", Json::object());
  // The controller is gone before its queued work runs; the shared state still lets the job finish
  // and save.
  controller.reset();
  rig.run_threads();
  EXPECT_EQ(parse_strict(read_text(rig.job_file()))["status"], "succeeded");
}

// Uses the default launcher-less threading: the real start_thread runs the helper, which blocks on
// a future until the test releases it after destroying the controller.
TEST(JobThread, RunsOnItsOwnThreadWhileCallersAreAnswered) {
  Scratch scratch;
  auto shell = std::make_shared<FakeShell>(scratch.root());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  VirtualDisplayOptions options;
  options.data_dir = scratch / "data";
  options.package_folder = scratch.package();
  options.backend = std::make_shared<FakeBackend>();
  options.shell = [shell] { return shell; };
  options.helper_launcher = [released](const std::string&, const fs::path&, const fs::path&, std::int64_t,
                                       const std::function<void()>& on_started, const std::optional<Json>&) {
    on_started();
    released.wait();
    return Json{{"status", "succeeded"}};
  };
  auto controller = std::make_unique<VirtualDisplayController>(std::move(options));
  controller->execute("driver.install", Json::object());
  EXPECT_EQ(refusal([&] { controller->execute("driver.install", Json::object()); }),
            "DRIVER_BUSY: 진행 중인 드라이버 작업이 있습니다.");
  controller.reset();
  release.set_value();
  // The thread finishes the job on the state it shares, after the controller is gone.
  for (int i = 0; i < 500; ++i) {
    if (parse_strict(read_text(scratch / "data" / "driver-job.json"))["status"] == "succeeded") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(parse_strict(read_text(scratch / "data" / "driver-job.json"))["status"], "succeeded");
}

TEST(JobFileSave, AHelperFailureTooLargeToStoreWholeStillLoadsAfterARestart) {
  struct Case {
    const char* label;
    Json error;  // what the helper's result of at most 16,384 bytes carries
    Json saved;  // the error in driver-job.json
  };
  // Fits the helper's result, not the job record around it.
  const std::string bulk(16'250, 'x');
  // Large details are dropped and the code kept; a message too large on its own replaces the whole
  // error with the generic one.
  const std::vector<Case> cases = {
      {"large details", {{"code", "MODE_NOT_VERIFIED"}, {"message", "m"}, {"details", {{"log", bulk}}}},
       {{"code", "MODE_NOT_VERIFIED"}, {"message", "m"}}},
      {"a large message", {{"code", "MODE_NOT_VERIFIED"}, {"message", bulk + bulk.substr(0, 30)}},
       {{"code", "HELPER_FAILED"}, {"message", "드라이버 작업이 실패했습니다."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ControllerRig rig;
    const Json record{{"status", "failed"}, {"error", c.error}};
    // The helper's record itself stays within the limit, so only the job record needs shrinking.
    ASSERT_LE(compact_json(record).size(), kMaxJobFileBytes);
    rig.helper = [&](const std::function<void()>& started) {
      started();
      return record;
    };
    auto controller = rig.make();
    controller->execute("driver.add_mode", {{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}});
    rig.run_threads();
    EXPECT_EQ(controller->job()->value("status", ""), "failed");
    EXPECT_FALSE(controller->job()->contains("persistence_error"));
    const std::string saved = read_text(rig.job_file());
    EXPECT_LE(saved.size(), kMaxJobFileBytes);
    EXPECT_TRUE(parse_strict(saved)["error"] == c.saved) << saved.size() << " bytes";

    // Restarted: the failed job reads back and blocks nothing.
    auto restarted = rig.make();
    const Json job = *restarted->job();
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["id"], controller->job()->at("id"));
    EXPECT_EQ(job["error"]["code"], "PREVIOUS_JOB_FAILED");
    // The reloaded failed job is not busy, so a new job is accepted at once.
    EXPECT_EQ(restarted->execute("driver.install", Json::object())["accepted"], true);
  }
}

TEST(JobFileSave, AFailedWriteIsShownAndTheJobStillRuns) {
  ControllerRig rig;
  auto controller = rig.make();
  // A folder where the file must go cannot be replaced by the rename.
  fs::create_directories(rig.job_file());
  const Json answer = controller->execute("driver.install", Json::object());
  // The answer is a copy taken after the failed save, so it already carries the flag.
  EXPECT_EQ(answer["job"]["persistence_error"], true);
  rig.run_threads();
  EXPECT_EQ(controller->job()->value("status", ""), "succeeded");
  EXPECT_EQ(controller->job()->value("persistence_error", false), true);
  // A failed save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(rig.data() / "driver-job.tmp"));

  // The flag is written with the next successful save.
  fs::remove(rig.job_file());
  rig.helper = [](const std::function<void()>&) { return Json{{"status", "succeeded"}}; };
  controller->execute("driver.install", Json::object());
  EXPECT_FALSE(parse_strict(read_text(rig.job_file())).contains("persistence_error"));
}

TEST(Status, ReportsDevicesPackageAndQueryFaults) {
  {
    ControllerRig rig;
    // Compatible comes out true although the second device lacks pinned_driver, so only the first
    // device passes exact_device.
    rig.backend->device_list = Json::array({{{"instance_id", "ROOT\\DISPLAY\\0000"},
                                             {"hardware_ids", {"Root\\MttVDD"}},
                                             {"pinned_driver", true}},
                                            {{"instance_id", "PCI\\VEN"}, {"hardware_ids", {"Root\\MttVDD"}}}});
    rig.backend->output_list = Json::array({{{"id", "\\\\.\\DISPLAY2"}, {"enabled", true}}});
    rig.backend->count = 2;
    const Json status = rig.make()->status();
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["state"], "active");
    EXPECT_EQ(status["configured_count"], 2);
    EXPECT_EQ(status["compatible"], true);
    EXPECT_FALSE(status.contains("reason"));
    EXPECT_EQ(status["package"], Json({{"available", true}, {"integrity_verified", true}}));
    EXPECT_EQ(status["job"], nullptr);
  }
  {
    ControllerRig rig;
    rig.backend->device_list =
        Json::array({{{"instance_id", "ROOT\\DISPLAY\\0000"}, {"hardware_ids", {"Root\\MttVDD"}}, {"pinned_driver", false}}});
    // The package is still present but one file no longer matches its digest: available stays
    // true, integrity_verified turns false.
    write_text(rig.scratch.package() / "MttVDD.inf", "changed");
    const Json status = rig.make()->status();
    EXPECT_EQ(status["state"], "unsupported");
    EXPECT_EQ(status["reason"], "different_driver_version");
    EXPECT_EQ(status["compatible"], false);
    EXPECT_EQ(status["package"], Json({{"available", true}, {"integrity_verified", false}}));
  }
  {
    ControllerRig rig;
    rig.backend->query_fails = true;
    const Json status = rig.make()->status();
    EXPECT_EQ(status["state"], "unknown");
    EXPECT_EQ(status["reason"], "device_query_failed");
    EXPECT_FALSE(status.contains("compatible"));
    EXPECT_EQ(status["installed"], false);
  }
  {
    // No devices: state "none", and compatible false because it needs at least one device.
    ControllerRig rig;
    const Json status = rig.make()->status();
    EXPECT_EQ(status["state"], "none");
    EXPECT_EQ(status["compatible"], false);
    EXPECT_EQ(status["release"], "25.7.23");
    EXPECT_EQ(status["hardware_id"], "Root\\MttVDD");
  }
}

TEST(Execute, SwitchesAnOutputThroughTheBackEnd) {
  ControllerRig rig;
  auto controller = rig.make();
  // A lower-case name is accepted and passed to the back end unchanged.
  const Json answer = controller->execute("monitor.disable", {{"monitor_id", "\\\\.\\display12"}});
  EXPECT_EQ(answer["monitor_id"], "\\\\.\\display12");
  EXPECT_EQ(rig.backend->switched, std::vector<std::string>{"\\\\.\\display12 off"});
}

// The job folder is exchanged, over and over, with a link to a folder holding a forged
// result while the result file is read: whichever the read meets, it never reads through the
// link.
TEST(ResultFile, AJobFolderSwappedForALinkIsNeverFollowed) {
  Scratch scratch;
  const fs::path jobs = scratch / "driver-jobs";
  const fs::path swap = scratch / "swap";
  const std::string name = std::string(kId) + ".json";
  write_text(scratch / "forged" / name, R"({"status":"succeeded"})");
  fs::create_directories(jobs);
  fs::create_symlink(scratch / "forged", swap);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // RENAME_EXCHANGE swaps the real folder and the link in one step, so each read meets one or the
  // other, never a half-done rename.
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, jobs.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int followed = 0;
  int reads = 0;
  // Stops at the first read that went through the link or after 20,000 reads.
  for (; reads < 20'000 && followed == 0; ++reads) {
    try {
      if (read_result_file(jobs / name)) ++followed;
    } catch (const std::exception&) {
      // The link itself was met and refused.
    }
  }
  stop = true;
  swapper.join();
  // Without at least one swap the race never happened and the result would prove nothing.
  ASSERT_GT(swaps.load(), 0);
  EXPECT_EQ(followed, 0) << "after " << reads << " reads and " << swaps.load() << " swaps";
}

// Calls launch_helper directly with the fake shell, a package folder whose name has a space, count
// 2 and a result path in a jobs folder.
class LaunchHelper : public ::testing::Test {
 protected:
  Json launch(const std::string& word = "install", const std::optional<Json>& mode = std::nullopt) {
    started = false;
    return launch_helper(shell, program, word, scratch / "package dir", result, 2, [this] { started = true; }, mode);
  }

  Scratch scratch;
  FakeShell shell{scratch.root()};
  HelperProgram program{scratch / "bin" / "talvex", scratch / "share"};
  fs::path result = scratch / "jobs" / (std::string(kId) + ".json");
  bool started = false;
};

TEST_F(LaunchHelper, StartsTheLauncherElevatedAndReadsItsResult) {
  // Writes the result as the helper would, after the start and before the wait returns.
  shell.on_start = [this] { write_text(result, R"({"status":"succeeded","result":{}})"); };
  EXPECT_EQ(launch("add-mode", Json{{"width", 1920}, {"height", 1080}, {"refresh_hz", 75}})["status"], "succeeded");
  EXPECT_TRUE(started);
  // The start info is checked field by field: mask, the runas verb, hidden window, executable,
  // working folder and parameters.
  EXPECT_EQ(shell.started.fMask, 0x140u);
  EXPECT_EQ(shell.started.lpVerb, u"runas");
  EXPECT_EQ(shell.started.nShow, 0);
  EXPECT_EQ(platform::utf16_to_utf8(shell.started.lpFile), program.executable.string());
  EXPECT_EQ(platform::utf16_to_utf8(shell.started.lpDirectory), program.resource_folder.string());
  // add-mode appends width, height and refresh-hz after the common action, package, result and
  // count arguments.
  EXPECT_EQ(sim::split_command_line(platform::utf16_to_utf8(shell.started.lpParameters)),
            (std::vector<std::string>{"--driver-helper", "--action", "add-mode", "--package",
                                      (scratch / "package dir").string(), "--result", result.string(), "--count", "2",
                                      "--width", "1920", "--height", "1080", "--refresh-hz", "75"}));
  EXPECT_EQ(shell.wait_milliseconds, platform::kInfinite);
  // The process handle is closed exactly once after the wait.
  EXPECT_EQ(shell.closed[0x44], 1);
}

TEST_F(LaunchHelper, MapsEachFailure) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string expected;
  };
  // Start errors map to UAC_CANCELLED or HELPER_START_FAILED by their value; an unreadable or
  // unsafe result file gives HELPER_RESULT_MISSING, while a readable one of the wrong shape gives
  // HELPER_RESULT_INVALID.
  const std::vector<Case> cases = {
      {"declined", [this] { shell.start_error = 1223; }, "UAC_CANCELLED: Windows 관리자 확인이 취소되었습니다."},
      {"not started", [this] { shell.start_error = 5; }, "HELPER_START_FAILED: 드라이버 설치 도우미를 시작하지 못했습니다."},
      {"wait failed", [this] { shell.wait_answer = platform::kWaitFailed; },
       "HELPER_WAIT_FAILED: 관리자 작업 상태를 확인하지 못했습니다."},
      {"no result", [] {}, "HELPER_RESULT_MISSING: 관리자 작업 결과를 읽지 못했습니다. 같은 Windows 계정의 관리자 확인이 필요합니다."},
      {"16,385 bytes",
       [this] {
         const std::string body = R"({"status":"failed"})";
         write_text(result, body + std::string(16'385 - body.size(), ' '));
       },
       "HELPER_RESULT_MISSING: 관리자 작업 결과를 읽지 못했습니다. 같은 Windows 계정의 관리자 확인이 필요합니다."},
      {"not JSON", [this] { write_text(result, "{"); },
       "HELPER_RESULT_MISSING: 관리자 작업 결과를 읽지 못했습니다. 같은 Windows 계정의 관리자 확인이 필요합니다."},
      {"a link planted at the result file",
       [this] {
         write_text(scratch / "forged.json", R"({"status":"succeeded","result":{"installed":true}})");
         fs::create_directories(result.parent_path());
         fs::create_symlink(scratch / "forged.json", result);
       },
       "HELPER_RESULT_MISSING: 관리자 작업 결과를 읽지 못했습니다. 같은 Windows 계정의 관리자 확인이 필요합니다."},
      {"a FIFO at the result file",
       [this] {
         fs::create_directories(result.parent_path());
         ASSERT_EQ(::mkfifo(result.c_str(), 0600), 0);
       },
       "HELPER_RESULT_MISSING: 관리자 작업 결과를 읽지 못했습니다. 같은 Windows 계정의 관리자 확인이 필요합니다."},
      {"bad status", [this] { write_text(result, R"({"status":"running"})"); },
       "HELPER_RESULT_INVALID: 관리자 작업 결과 형식이 올바르지 않습니다."},
      {"not an object", [this] { write_text(result, R"(["succeeded"])"); },
       "HELPER_RESULT_INVALID: 관리자 작업 결과 형식이 올바르지 않습니다."},
      // Last: the job folder stays a link from here on.
      {"a linked job folder",
       [this] {
         const fs::path elsewhere = scratch / "elsewhere";
         write_text(elsewhere / result.filename(), R"({"status":"succeeded","result":{}})");
         fs::remove_all(result.parent_path());
         fs::create_directory_symlink(elsewhere, result.parent_path());
       },
       "HELPER_RESULT_MISSING: 관리자 작업 결과를 읽지 못했습니다. 같은 Windows 계정의 관리자 확인이 필요합니다."},
  };
  for (const Case& c : cases) {
    // The knobs and handle count are reset for each case, since one fixture serves them all.
    shell.start_error = 0;
    shell.wait_answer = platform::kWaitObject0;
    shell.closed.clear();
    fs::remove(result);
    c.arrange();
    EXPECT_EQ(refusal([&] { launch(); }), c.expected) << c.label;
    // The process handle is closed whenever there was one.
    EXPECT_EQ(shell.closed[0x44], shell.start_error == 0 ? 1 : 0) << c.label;
  }
  // A mode given with any word other than add-mode is refused as an argument error.
  shell.start_error = 0;
  EXPECT_EQ(refusal([&] { launch("install", Json{{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}}); }),
            "INVALID_ARGUMENT: 해상도 인자는 해상도 등록에만 사용할 수 있습니다.");
}

}  // namespace
}  // namespace talvex::vdd
