/*
 * Exercises self_test on a copy of the build's resource folder: the fixture points the options at
 * scratch copies, runs the checks, and inspects the report's key order and check names. It also
 * confirms that the temporary parent is left empty and that no service-named thread survives.
 * Failure cases each break one input and compare the report that failure_report builds from the
 * caught exception. The adapter and launcher tests cover the synthetic adapter's refusal and the
 * report file written when a --self-test run fails.
 */
#include "service/launcher/self_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/test_temp_folder.h"
#include "service/http/server.h"
#include "service/launcher/desktop_launcher.h"

namespace talvex::launcher {
namespace {

namespace fs = std::filesystem;

// The service checks, in the order the report lists them; both run tests append them after their
// own leading checks.
const std::vector<std::string> kService = {
    "library_room_32000_and_summary_sources", "compact_full_text", "remote_wake_default_blocked",
    "peer_sync_default_off",                  "bundled_private_tls_crypto",
    "authenticated_duplicate_detection",      "unauthorized_request_rejected",
    "bundled_web_assets",                     "stop_and_restart"};

// Appends tail to a copy of head, so {"a"} and {"b","c"} give {"a","b","c"}.
std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Threads of this process that still carry the service thread's name.
int service_threads() {
  int count = 0;
  // Linux lists one entry per thread, and each comm file holds the thread's name plus a newline.
  // Names are cut to 15 characters there, so only the first 15 characters of kServiceThreadName
  // are compared, as a prefix.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_file(task.path() / "comm");
    if (name.rfind(std::string(kServiceThreadName).substr(0, 15), 0) == 0) ++count;
  }
  return count;
}

// A copy of the build's resource folder that a test may break, a temporary parent it can
// watch and a simulated PC of its own.
class Scene {
 public:
  // Points the simulated PC at scratch/pc, copies the built share/talvex into scratch/share and
  // creates scratch/tmp as the temporary parent, so each test can damage its own copy without
  // touching the build. The shell and the driver helper are both present, so the default options
  // pass.
  Scene() {
    ::setenv("TALVEX_SIMULATED_PC", (scratch.path() / "pc").c_str(), 1);
    const fs::path built = application_directory().parent_path() / "share" / "talvex";
    fs::copy(built, resources(), fs::copy_options::recursive);
    fs::create_directories(parent());
    options.shell = platform::open_launcher_shell();
    options.driver_helper = true;
    options.resource_folder = resources();
    options.temporary_parent = parent();
  }
  // Clears the variable so that a later scene or test starts without it.
  ~Scene() { ::unsetenv("TALVEX_SIMULATED_PC"); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  fs::path resources() const { return scratch.path() / "share"; }
  fs::path parent() const { return scratch.path() / "tmp"; }
  bool parent_empty() const { return fs::is_empty(parent()); }

  // Constructed before the constructor body runs, which builds every path from this folder.
  TestTempFolder scratch{"talvex-self-test"};
  SelfTestOptions options;
};

class SelfTestFixture : public ::testing::Test, public Scene {};

TEST_F(SelfTestFixture, UnpackagedRunReportsTheAlwaysChecksInOrderAndCleansUp) {
  const Json report = self_test(options);
  const std::vector<std::string> keys = {"status", "version", "packaged_build", "checks",
                                         "real_capture_or_power_used"};
  std::vector<std::string> got;
  for (const auto& item : report.items()) got.push_back(item.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(report["status"], "passed");
  EXPECT_EQ(report["version"], std::string(kProgramVersion));
  EXPECT_EQ(report["packaged_build"], false);
  EXPECT_EQ(report["real_capture_or_power_used"], false);
  EXPECT_EQ(report["checks"].get<std::vector<std::string>>(),
            joined({"bundled_tray_api_shape", "bundled_spake2_aesgcm_round_trip", "message_box_runtime"}, kService));
  EXPECT_TRUE(parent_empty());
  // Neither the folder prefix nor the scratch path may leak into the report.
  EXPECT_EQ(report.dump().find("talvex-package-check-"), std::string::npos);
  EXPECT_EQ(report.dump().find(scratch.path().string()), std::string::npos);
  // The service thread must have ended by the time self_test returns.
  EXPECT_EQ(service_threads(), 0);

  // Without the message-box check its name is simply absent.
  const Json quiet = self_test(options, false);
  EXPECT_EQ(quiet["checks"].get<std::vector<std::string>>(),
            joined({"bundled_tray_api_shape", "bundled_spake2_aesgcm_round_trip"}, kService));
}

// With packaged_build set, five package checks follow the message-box check and still come before
// the service checks.
TEST_F(SelfTestFixture, PackagedRunAddsThePackageChecksBeforeTheService) {
  options.packaged_build = true;
  const Json report = self_test(options);
  EXPECT_EQ(report["packaged_build"], true);
  EXPECT_EQ(report["checks"].get<std::vector<std::string>>(),
            joined({"bundled_tray_api_shape", "bundled_spake2_aesgcm_round_trip", "message_box_runtime",
                    "bundled_driver_helper", "pinned_driver_package_hashes", "bundled_display_power_recovery",
                    "bundled_display_idle_policy", "bundled_local_scheduler"},
                   kService));
  EXPECT_TRUE(parent_empty());
}

TEST(SelfTestFailureTest, FailuresEndTheRunWithTheServiceStoppedAndTheFolderRemoved) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> prepare;
    std::string failure_type;
    std::string missing_module;  // empty: none
  };
  // Each case breaks one input of a fresh scene. The packaged flag in the expected report is read
  // after prepare, because two cases set it.
  const std::vector<Case> cases = {
      {"no web page files", [](Scene& f) { fs::remove_all(f.resources() / "web"); }, "AssertionError", ""},
      {"changed driver file",
       [](Scene& f) {
         f.options.packaged_build = true;
         std::ofstream(f.resources() / "drivers" / "mttvdd" / "MttVDD.inf", std::ios::app) << "changed";
       },
       "CodedError", ""},
      {"no driver helper",
       [](Scene& f) {
         f.options.packaged_build = true;
         f.options.driver_helper = false;
       },
       "MissingComponentError", "driver_helper"},
      {"no message-box runtime", [](Scene& f) { f.options.shell = nullptr; }, "MissingComponentError",
       "MessageBoxW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.prepare(scene);
    // Any exception type is captured, so the test compares reports rather than exception classes.
    std::exception_ptr failure;
    try {
      self_test(scene.options);
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    const bool packaged = scene.options.packaged_build;
    Json expected = {{"status", "failed"}, {"failure_type", c.failure_type}, {"packaged_build", packaged}};
    if (!c.missing_module.empty()) expected["missing_module"] = c.missing_module;
    // failure_report turns the exception into the status, the failure type, the packaged flag and,
    // for a missing component, the module's name.
    EXPECT_EQ(failure_report(failure, true, packaged), expected);
    // Even on failure, the temporary folder is removed and no service thread remains.
    EXPECT_TRUE(scene.parent_empty());
    EXPECT_EQ(service_threads(), 0);
  }
}

// The adapter answers system.status with the same JSON as status(), advertises no actions, and
// refuses every other action with a CodedError carrying kSelfTestRefusal.
TEST(SelfTestAdapterTest, AnswersOnlyTheSyntheticStatus) {
  SelfTestAdapter adapter;
  const Json status = adapter.execute("system.status", Json::object());
  EXPECT_EQ(status, adapter.status());
  EXPECT_EQ(status["platform"], "synthetic");
  // The synthetic host name is 12 characters long.
  EXPECT_EQ(status["hostname"].get<std::string>().size(), 12U);
  EXPECT_EQ(adapter.capabilities(),
            (Json{{"platform", "synthetic"}, {"system_actions_enabled", false}, {"actions", Json::object()}}));
  try {
    adapter.execute("screen.capture", Json::object());
    FAIL() << "the synthetic adapter ran an action";
  } catch (const CodedError& error) {
    EXPECT_EQ(error.message(), kSelfTestRefusal);
  }
}

// A throwing self_test is supplied through the environment. launcher_main returns 1 and writes
// only the failure type and the build's packaged flag to the report file.
TEST(SelfTestLauncherTest, TheFailureReportCarriesTheBuildsPackagedFlag) {
  TestTempFolder temp("talvex-self-test-report");
  LauncherEnvironment environment;
  environment.packaged_build = true;
  environment.self_test = []() -> Json { throw SelfTestCheckError("the web page is not served"); };
  const fs::path report = temp.path() / "r.json";
  EXPECT_EQ(launcher_main({"--self-test", "--test-report", report.string()}, environment), 1);
  EXPECT_EQ(Json::parse(read_file(report)),
            (Json{{"status", "failed"}, {"failure_type", "AssertionError"}, {"packaged_build", true}}));
  // The exception's message text must not reach the report file.
  EXPECT_EQ(read_file(report).find("web page"), std::string::npos);
}

}  // namespace
}  // namespace talvex::launcher
