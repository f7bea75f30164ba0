/*
 * Exercises MonitorService against a simulated PC: a fake broker counts frame invalidations and
 * keeps audit events, while ServiceRig wires a real VirtualDisplayController and native back end
 * over that PC with a manual clock and no pauses. Argument rules are checked table by table on a
 * detached service. Action tests drive perform under the broker lock, and restore tests call
 * restore_tick or worker_turn directly, advancing the clock to walk the rate limit, the failure
 * pause and the per-topology attempt rule; one test runs the real worker thread and closes it.
 */
#include "virtual_displays/monitor_service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/test_temp_folder.h"
#include "virtual_displays/backend_rig.h"
#include "virtual_displays/mode_change.h"
#include "virtual_displays/virtual_display.h"

namespace talvex::vdd {
namespace {

// What the service sees of the broker: its lock, an adapter and a controller over one
// simulated PC, the frame invalidations and the committed audit events.
class FakeHost : public MonitorHost {
 public:
  std::recursive_mutex& lock() override { return lock_; }
  // Read by worker_turn; tests set stopping_flag to make the turn refuse.
  bool stopping() const override { return stopping_flag; }
  const std::shared_ptr<AdapterComponent>& adapter() const override { return adapter_; }
  const std::shared_ptr<VirtualDisplayComponent>& virtual_display() const override { return controller_; }
  // Counts calls, so tests can tell whether a change dropped the frames.
  void invalidate_display_frames() override { ++invalidations; }
  // Joins kind and message with one space, the form the restore tests compare.
  void record_event_now(std::string_view kind, std::string_view message) override {
    events.push_back(std::string(kind) + " " + std::string(message));
  }

  std::recursive_mutex lock_;
  bool stopping_flag = false;
  std::shared_ptr<AdapterComponent> adapter_;
  std::shared_ptr<VirtualDisplayComponent> controller_;
  int invalidations = 0;
  std::vector<std::string> events;
};

// A monitor service over a simulated PC with `count` virtual outputs, an injected clock and
// no pauses between observations.
struct ServiceRig {
  // Job text, when given, is written to driver-job.json before the controller is built so the
  // controller can find that job. start_thread does nothing, so no controller thread runs, and the
  // service gets the shared manual clock and a sleep that returns at once.
  explicit ServiceRig(int count = 2, const std::string& job_file_text = "") : rig(count) {
    auto pc = rig.pc;
    host->adapter_ = testing::simulated_adapter(pc);
    if (!job_file_text.empty()) testing::write_text(data() / "driver-job.json", job_file_text);
    backend = std::shared_ptr<NativeWindowsBackend>(std::move(rig.backend));
    VirtualDisplayOptions options;
    options.data_dir = data();
    options.package_folder = rig.scratch.package();
    options.backend = backend;
    options.shell = [pc] { return std::make_shared<sim::SimulatedDriverShell>(pc); };
    options.clock = clock;
    options.start_thread = [](std::function<void()>) {};
    host->controller_ = std::make_shared<VirtualDisplayController>(std::move(options));
    MonitorServiceOptions service_options;
    service_options.clock = clock;
    service_options.sleep = [](double) {};
    service = std::make_unique<MonitorService>(host, data(), service_options);
  }

  fs::path data() const { return rig.scratch / "data"; }
  // Holds the broker lock around perform, as the broker does for explicit actions.
  Json act(const std::string& action, const Json& args, const Actor& caller = Actor::admin()) {
    std::lock_guard guard(host->lock());
    return service->perform(action, args, caller);
  }
  // Returns "code: message" of the coded error, optionally copying its details, or "none" when the
  // action succeeds.
  std::string refusal(const std::string& action, const Json& args, Json* details = nullptr,
                      const Actor& caller = Actor::admin()) {
    try {
      act(action, args, caller);
    } catch (const CodedError& e) {
      if (details) *details = e.details();
      return e.code() + ": " + e.message();
    }
    return "none";
  }
  // Looks the monitor up through monitor.preferences, whose current list also holds switched-off
  // outputs; null when the id is absent.
  Json row(const std::string& id) {
    const Json status = act("monitor.preferences", Json::object());
    for (const Json& m : status["current"]) {
      if (m["id"] == id) return m;
    }
    return nullptr;
  }
  // restore_tick expects the broker lock held, so the test takes it.
  void tick() {
    std::lock_guard guard(host->lock());
    service->restore_tick();
  }
  Json last_result() { return service->restore_status()["last_result"]; }
  Json mode_of(const std::string& id) { return row(id)["current_mode"]; }

  testing::Rig rig;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<NativeWindowsBackend> backend;
  std::unique_ptr<MonitorService> service;
};

// Keys of extra add to or overwrite the three required ones, e.g. {{"auto_restore", true}}.
Json set_mode_args(const std::string& id, int width, int height, const Json& extra = Json::object()) {
  Json args = {{"monitor_id", id}, {"width", width}, {"height", height}};
  for (const auto& [key, value] : extra.items()) args[key] = value;
  return args;
}

// One shared service for the pure argument rule.
Json validate_only(const std::string& action, const Json& args) {
  // Static, so one folder and one service serve every case; validate touches neither broker nor
  // folder, so an expired weak_ptr and a folder that does not exist suffice.
  static TestTempFolder scratch("talvex-monitor-rules");
  static MonitorService service(std::weak_ptr<MonitorHost>(), scratch.path() / "no-such-folder");
  return service.validate(action, args);
}

struct Case {
  std::string action, args, code, message;
};

// Each case holds the action and arguments as JSON text; an empty code means the arguments must
// pass, otherwise the coded error and its exact message must match.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string action = parse_strict(c.action).get<std::string>();
    const Json args = parse_strict(c.args);
    const std::string label = c.action + " " + c.args;
    if (c.code.empty()) {
      EXPECT_NO_THROW(validate_only(action, args)) << label;
      continue;
    }
    try {
      validate_only(action, args);
      ADD_FAILURE() << label << " passed; expected " << c.code;
    } catch (const CodedError& e) {
      EXPECT_EQ(e.code(), c.code) << label;
      EXPECT_EQ(e.message(), c.message) << label;
    }
  }
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Walks each action's limits: unknown keys, monitor_id length in code points, alias length and
// characters, rebind key length, boolean flags, the integer and range rules of the mode, and the
// orientation default that depends on the basis.
TEST(MonitorServiceValidate, MonitorActionRules) {
  const std::string kUnknownKey = "지원하지 않는 모니터 요청 인자입니다.";
  const std::string kMonitorId = "현재 목록의 모니터 ID를 지정하세요.";
  const std::string kInteger = "해상도와 주사율은 정수여야 합니다.";
  const std::string kRange = "해상도 또는 주사율이 허용 범위를 벗어났습니다.";
  const std::string kOrientation = "방향은 landscape 또는 portrait여야 합니다.";
  const std::string kBasis = "해상도 기준이 올바르지 않습니다.";
  const std::string kFlags = "설정 저장과 자동 복원은 참 또는 거짓으로 지정하세요.";
  const std::string kNeedsRemember = "자동 복원에는 선호 모드 저장이 필요합니다.";
  // JSON text of the monitor_id member shared by most cases; set_mode appends the rest.
  const std::string id = R"("monitor_id":"\\\\.\\DISPLAY1")";
  auto set_mode = [&](const std::string& rest) {
    return "{" + id + (rest.empty() ? "" : "," + rest) + "}";
  };
  // Each case stands alone. 16000 x 4000 is exactly 64,000,000 pixels and passes while 16384 x
  // 4000 is 65,536,000 and fails, so the pixel bound is inclusive; orientation auto fails under
  // the default basis and passes with display_pixels.
  run_cases({
      {R"("monitor.preferences")", "{}", "", ""},
      {R"("monitor.preferences")", set_mode(""), "INVALID_ARGUMENT", kUnknownKey},
      {R"("monitor.modes")", set_mode(""), "", ""},
      // An unknown key is reported before a missing monitor_id.
      {R"("monitor.modes")", R"({"id":"x"})", "INVALID_ARGUMENT", kUnknownKey},
      {R"("monitor.modes")", "{}", "INVALID_ARGUMENT", kMonitorId},
      {R"("monitor.modes")", R"({"monitor_id":""})", "INVALID_ARGUMENT", kMonitorId},
      {R"("monitor.modes")", R"({"monitor_id":")" + repeat("d", 256) + "\"}", "", ""},
      {R"("monitor.modes")", R"({"monitor_id":")" + repeat("d", 257) + "\"}",
       "INVALID_ARGUMENT", kMonitorId},
      {R"("monitor.modes")", R"({"monitor_id":7})", "INVALID_ARGUMENT", kMonitorId},

      {R"("monitor.rename")", set_mode(R"("alias":"Left (2) [x]_a.b-c")"), "", ""},
      {R"("monitor.rename")", set_mode(R"("alias":"왼쪽 모니터 ٣")"), "", ""},
      {R"("monitor.rename")", set_mode(R"("alias":"")"), "", ""},
      {R"("monitor.rename")", set_mode(""), "INVALID_ARGUMENT",
       "별칭은 40자 이내의 짧은 이름이어야 합니다."},
      {R"("monitor.rename")", set_mode("\"alias\":\"" + repeat("가", 41) + "\""),
       "INVALID_ARGUMENT", "별칭은 40자 이내의 짧은 이름이어야 합니다."},
      {R"("monitor.rename")", set_mode("\"alias\":\"" + repeat("가", 40) + "\""), "", ""},
      {R"("monitor.rename")", set_mode(R"("alias":"a/b")"), "INVALID_ARGUMENT",
       "별칭에는 글자·숫자·공백과 . _ - ( ) [ ]만 사용할 수 있습니다."},
      {R"("monitor.rename")", set_mode(R"("alias":"tab\there")"), "INVALID_ARGUMENT",
       "별칭에는 글자·숫자·공백과 . _ - ( ) [ ]만 사용할 수 있습니다."},

      {R"("monitor.rebind")", set_mode(R"("old_identity_key":"ccd_ab")"), "", ""},
      {R"("monitor.rebind")", set_mode("\"old_identity_key\":\"" + repeat("k", 101) + "\""),
       "INVALID_ARGUMENT", "다시 연결할 저장 이름을 지정하세요."},
      {R"("monitor.rebind")", set_mode(""), "INVALID_ARGUMENT",
       "다시 연결할 저장 이름을 지정하세요."},
      {R"("monitor.set_auto_restore")", set_mode(R"("enabled":false)"), "", ""},
      {R"("monitor.set_auto_restore")", set_mode(R"("enabled":1)"), "INVALID_ARGUMENT",
       "자동 복원 여부를 지정하세요."},

      {R"("monitor.set_mode")", set_mode(R"("width":1920,"height":1080)"), "", ""},
      {R"("monitor.set_mode")", set_mode(R"("height":1080)"), "INVALID_ARGUMENT", kInteger},
      {R"("monitor.set_mode")", set_mode(R"("width":1920.0,"height":1080)"), "INVALID_ARGUMENT",
       kInteger},
      {R"("monitor.set_mode")", set_mode(R"("width":1920,"height":1080,"refresh_hz":true)"),
       "INVALID_ARGUMENT", kInteger},
      {R"("monitor.set_mode")", set_mode(R"("width":319,"height":1080)"), "INVALID_ARGUMENT",
       kRange},
      {R"("monitor.set_mode")", set_mode(R"("width":1920,"height":1080,"refresh_hz":0)"),
       "INVALID_ARGUMENT", kRange},
      // Each side within bounds, the product over 64,000,000 pixels.
      {R"("monitor.set_mode")", set_mode(R"("width":16384,"height":4000)"), "INVALID_ARGUMENT",
       kRange},
      {R"("monitor.set_mode")", set_mode(R"("width":16000,"height":4000)"), "", ""},
      {R"("monitor.set_mode")", set_mode(R"("width":1920,"height":1080,"orientation":"auto")"),
       "INVALID_ARGUMENT", kOrientation},
      {R"("monitor.set_mode")",
       set_mode(R"("width":1920,"height":1080,"orientation":"auto","resolution_basis":"display_pixels")"),
       "", ""},
      {R"("monitor.set_mode")",
       set_mode(R"("width":1920,"height":1080,"orientation":"upside","resolution_basis":"display_pixels")"),
       "INVALID_ARGUMENT", kOrientation},
      // The basis is checked before the mode.
      {R"("monitor.set_mode")", set_mode(R"("resolution_basis":"dpi")"), "INVALID_ARGUMENT",
       kBasis},
      {R"("monitor.set_mode")", set_mode(R"("width":1920,"height":1080,"remember":"yes")"),
       "INVALID_ARGUMENT", kFlags},
      {R"("monitor.set_mode")",
       set_mode(R"("width":1920,"height":1080,"remember":false,"auto_restore":true)"),
       "INVALID_ARGUMENT", kNeedsRemember},
      {R"("monitor.set_mode")", set_mode(R"("width":1920,"height":1080,"auto_restore":true)"),
       "", ""},
      {R"("monitor.set_mode")", set_mode(R"("width":1920,"height":1080,"scale":2)"),
       "INVALID_ARGUMENT", kUnknownKey},
  });
}

// validate fills the defaults: 60 Hz, landscape and the unrotated basis, or auto orientation under
// display_pixels; remember is not added, so set_mode_action treats it as on.
TEST(MonitorServiceValidate, SetModeFillsItsDefaults) {
  const Json unrotated = validate_only(
      "monitor.set_mode", Json{{"monitor_id", "m"}, {"width", 1920}, {"height", 1080}});
  EXPECT_EQ(unrotated["refresh_hz"], 60);
  EXPECT_EQ(unrotated["orientation"], "landscape");
  EXPECT_EQ(unrotated["resolution_basis"], "unrotated_driver_mode");
  EXPECT_FALSE(unrotated.contains("remember"));

  const Json pixels = validate_only(
      "monitor.set_mode", Json{{"monitor_id", "m"}, {"width", 1080}, {"height", 1920},
                               {"refresh_hz", 144}, {"resolution_basis", "display_pixels"}});
  EXPECT_EQ(pixels["orientation"], "auto");
  EXPECT_EQ(pixels["refresh_hz"], 144);
}


// An array and a bare string are both refused before any key check.
TEST(MonitorServiceValidate, ArgumentsThatAreNotAnObjectAreRefused) {
  EXPECT_THROW(validate_only("monitor.modes", Json::array()), DisplayModeError);
  try {
    validate_only("monitor.rename", "x");
  } catch (const DisplayModeError& e) {
    EXPECT_EQ(e.message(), "모니터 요청 형식이 올바르지 않습니다.");
  }
}

// An agent caller is refused before any monitor is read; the admin's identical request reaches the
// preference store, which refuses the unknown saved key.
TEST(MonitorService, RebindFromAnAgentNeedsTheProgramScreen) {
  ServiceRig s;
  const Json args = {{"monitor_id", kDisplay11}, {"old_identity_key", "ccd_" + repeat("a", 64)}};
  EXPECT_EQ(s.refusal("monitor.rebind", args, nullptr, Actor("agent-1", "agent")),
            "LOCAL_UI_REQUIRED: 별칭 재연결은 프로그램 화면에서 직접 선택하세요.");
  // The operator's request reaches the store, which finds no such saved entry.
  EXPECT_EQ(s.refusal("monitor.rebind", args), "INVALID_ARGUMENT: 다시 연결할 저장 설정을 찾지 못했습니다.");
}

// The returned alias lacks the surrounding spaces of the request, so rename trims it before
// saving.
TEST(MonitorService, ListsAreDecoratedWithAliasesAndTheDriverOutputs) {
  ServiceRig s;
  EXPECT_EQ(s.act("monitor.rename", {{"monitor_id", kDisplay11}, {"alias", " 오른쪽 "}})["alias"], "오른쪽");
  // list and decorate_windows are called directly, so the test holds the broker lock itself.
  std::lock_guard guard(s.host->lock());
  const Json listed = s.service->list(*s.host->adapter(), Json::object());
  EXPECT_EQ(listed["virtual_driver_managed"], true);
  // Three rows: index 0 is not virtual and index 1 is the virtual kDisplay11, carrying the alias,
  // the same display name, enabled true and the driver's current width.
  ASSERT_EQ(listed["monitors"].size(), 3u);
  const Json& virtual_row = listed["monitors"][1];
  EXPECT_EQ(virtual_row["id"], kDisplay11);
  EXPECT_EQ(virtual_row["is_virtual"], true);
  EXPECT_EQ(virtual_row["enabled"], true);
  EXPECT_EQ(virtual_row["alias"], "오른쪽");
  EXPECT_EQ(virtual_row["display_name"], "오른쪽");
  EXPECT_EQ(virtual_row["current_mode"]["width"], 1920);
  EXPECT_EQ(listed["monitors"][0]["is_virtual"], false);
  // The hash covers every decorated row exactly as returned.
  EXPECT_EQ(listed["display_topology_hash"], topology_hash(listed["monitors"]));

  // A bare snapshot: decorate_windows rebuilds its monitors and resolves each window's monitor_id,
  // and a null id leaves the monitor fields null.
  Json snapshot = {{"monitors", listed["monitors"]},
                   {"windows", Json::array({Json{{"hwnd", 1}, {"monitor_id", kDisplay11}},
                                            Json{{"hwnd", 2}, {"monitor_id", nullptr}}})}};
  const Json windows = s.service->decorate_windows(snapshot);
  EXPECT_EQ(windows["windows"][0]["monitor_alias"], "오른쪽");
  EXPECT_EQ(windows["windows"][0]["monitor_display_name"], "오른쪽");
  EXPECT_EQ(windows["windows"][0]["monitor_index"], virtual_row["enumeration_index"]);
  EXPECT_EQ(windows["windows"][1]["monitor_alias"], nullptr);
  EXPECT_EQ(windows["windows"][1]["monitor_index"], nullptr);

  // driver_status adds aliases to the driver's own output records.
  const Json status = s.service->driver_status(s.host->virtual_display()->status());
  EXPECT_EQ(status["outputs"][0]["alias"], "오른쪽");
}

// An output switched off at the back end is missing from the adapter list but still found by id
// through the driver outputs, with enabled false, and it can be renamed.
TEST(MonitorService, SwitchedOffOutputsCountAmongAllMonitors) {
  ServiceRig s;
  s.backend->set_output(kDisplay12, false);
  const Json row = s.row(kDisplay12);
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["enabled"], false);
  EXPECT_EQ(s.act("monitor.rename", {{"monitor_id", kDisplay12}, {"alias", "꺼진 화면"}})["saved"], true);
}

// auto_restore without remember still saves, since remember defaults to on; one applied change
// drops the frames once.
TEST(MonitorService, SetModeAppliesSavesAndDropsTheFrames) {
  ServiceRig s;
  const Json result = s.act("monitor.set_mode", set_mode_args(kDisplay11, 2560, 1440, {{"auto_restore", true}}));
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["resolution_basis"], "unrotated_driver_mode");
  EXPECT_EQ(result["resolved_driver_mode"],
            (Json{{"width", 2560}, {"height", 1440}, {"refresh_hz", 60}, {"orientation", "landscape"}}));
  EXPECT_FALSE(result.contains("requested_display_size"));
  EXPECT_EQ(result["preference_saved"], true);
  EXPECT_EQ(result["preference"]["auto_restore"], true);
  EXPECT_EQ(s.host->invalidations, 1);
  Json enabled = Json::array();
  const Json status = s.act("monitor.preferences", Json::object());
  for (const Json& m : status["current"]) {
    if (m["enabled"] == true) enabled.push_back(m);
  }
  // The result's hash covers enabled rows only, so the test rebuilds that subset from the
  // preference listing.
  EXPECT_EQ(result["display_topology_hash"], topology_hash(enabled));
  // The saved file records the new width under the device's identity key.
  const Json saved = parse_strict(testing::read_text(s.data() / kPreferencesFileName));
  EXPECT_EQ(saved["entries"][result["preference"]["identity_key"].get<std::string>()]["mode"]["width"], 2560);

  // Display pixels: a portrait 1080 x 1920 resolves to the offered landscape mode turned.
  const Json pixels = s.act("monitor.set_mode", set_mode_args(kDisplay11, 1080, 1920,
                                                              {{"resolution_basis", "display_pixels"}, {"remember", false}}));
  EXPECT_EQ(pixels["resolved_driver_mode"]["orientation"], "portrait");
  EXPECT_EQ(pixels["requested_display_size"], (Json{{"width", 1080}, {"height", 1920}}));
  // remember false skips saving and reports no error.
  EXPECT_EQ(pixels["preference_saved"], false);
  EXPECT_FALSE(pixels.contains("preference_error"));
  // The second applied change drops the frames again.
  EXPECT_EQ(s.host->invalidations, 2);
}

// The simulated PC reports 75 Hz after the change, so verification fails; set_mode rolls back, the
// error carries rollback details, and the frames are dropped anyway because the details ask for a
// new capture.
TEST(MonitorService, AFailedChangeKeepsItsDetailsAndStillDropsTheFrames) {
  ServiceRig s;
  sim::simulated_display_fault_report_refresh(*s.rig.pc, kDisplay11, 75);
  Json details;
  EXPECT_EQ(s.refusal("monitor.set_mode", set_mode_args(kDisplay11, 2560, 1440), &details),
            "MODE_STATE_UNCONFIRMED: 가상 화면 변경 검증에 실패했습니다. 복구 결과를 확인하세요.");
  EXPECT_EQ(details["rollback"]["verified"], true);
  EXPECT_EQ(details["requires_new_capture"], true);
  EXPECT_EQ(s.host->invalidations, 1);
  // The rollback left the original 1920 width.
  EXPECT_EQ(s.mode_of(kDisplay11)["width"], 1920);
  // A refusal before the apply touched nothing, so the frames stay.
  EXPECT_EQ(s.refusal("monitor.set_mode", set_mode_args(kDisplay11, 1600, 900)).substr(0, 18), "MODE_NOT_SUPPORTED");
  // The unsupported 1600 x 900 request, matched on its 18-character code, was refused before any
  // apply, so the count stays 1.
  EXPECT_EQ(s.host->invalidations, 1);
}

// A job file in running status makes the gate refuse both mode actions with DRIVER_BUSY, while
// rename, which does not pass through the gate, still saves.
TEST(MonitorService, TheGateRefusesModeActionsWhileAJobIsBusyButNotPreferences) {
  const std::string running = R"({"id":"0123456789abcdef0123456789abcdef","action":"driver.set_count",)"
                              R"("status":"running","started_at":1700000000.5,"completed_at":null})";
  ServiceRig s(2, running);
  const std::string busy = "DRIVER_BUSY: 가상 드라이버 작업이 끝난 뒤 다시 시도하세요.";
  EXPECT_EQ(s.refusal("monitor.modes", {{"monitor_id", kDisplay11}}), busy);
  EXPECT_EQ(s.refusal("monitor.set_mode", set_mode_args(kDisplay11, 2560, 1440)), busy);
  EXPECT_EQ(s.act("monitor.rename", {{"monitor_id", kDisplay11}, {"alias", "작업 중"}})["saved"], true);
}

// monitor.modes answers read_only from the driver listing plus preference defaults: nothing is
// saved yet, so desired_mode is null and auto_restore false.
TEST(MonitorService, ModeActionsNeedTheControllerAndAnUnlockedDesktop) {
  ServiceRig s;
  const Json modes = s.act("monitor.modes", {{"monitor_id", kDisplay11}});
  EXPECT_EQ(modes["read_only"], true);
  EXPECT_EQ(modes["preferences_supported"], true);
  EXPECT_EQ(modes["desired_mode"], nullptr);
  EXPECT_EQ(modes["auto_restore"], false);
  EXPECT_EQ(modes["set_mode_resolution_bases"], Json::array({"unrotated_driver_mode", "display_pixels"}));

  // A second rig whose controller is rebuilt over a layer reporting a locked desktop; set_mode is
  // refused inside the gate before any change.
  ServiceRig locked(2);
  // A back end whose desktop reads locked.
  auto pc = locked.rig.pc;
  NativeLayer layer = testing::simulated_layer(pc);
  layer.desktop_unlocked = [] { return false; };
  VirtualDisplayOptions options;
  options.data_dir = locked.data();
  options.package_folder = locked.rig.scratch.package();
  options.backend = std::make_shared<NativeWindowsBackend>([layer] { return layer; });
  options.shell = [pc] { return std::make_shared<sim::SimulatedDriverShell>(pc); };
  options.start_thread = [](std::function<void()>) {};
  locked.host->controller_ = std::make_shared<VirtualDisplayController>(std::move(options));
  EXPECT_EQ(locked.refusal("monitor.set_mode", set_mode_args(kDisplay11, 2560, 1440)),
            "DESKTOP_UNAVAILABLE: 잠금이 해제된 사용자 화면에서 해상도를 변경하세요.");

  // Without a controller the gate refuses monitor.modes, yet monitor.preferences still answers,
  // with the restore limit of 3.
  locked.host->controller_ = nullptr;
  EXPECT_EQ(locked.refusal("monitor.modes", {{"monitor_id", kDisplay11}}),
            "NOT_SUPPORTED: 가상 모니터 제어가 없는 환경입니다.");
  EXPECT_EQ(locked.act("monitor.preferences", Json::object())["automatic_restore"]["attempt_limit"], 3);
}

// With 128 entries already saved the change applies and verifies, but saving fails with
// MONITOR_PREFERENCES_LIMIT and the new mode stays.
TEST(MonitorService, AFullPreferenceFileLeavesTheModeAppliedAndReportsTheSaveError) {
  ServiceRig s;
  Json entries = Json::object();
  for (int i = 0; i < 128; ++i) {
    // Each key is ccd_ plus 64 hex digits, 68 characters and a terminator, within the 70-byte
    // buffer.
    char key[70];
    std::snprintf(key, sizeof key, "ccd_%064x", i + 1);
    entries[key] = Json::object();
  }
  testing::write_text(s.data() / kPreferencesFileName, Json{{"version", 1}, {"entries", entries}}.dump());
  MonitorServiceOptions options;
  options.clock = s.clock;
  options.sleep = [](double) {};
  // A fresh service over the prepared file.
  s.service = std::make_unique<MonitorService>(s.host, s.data(), options);
  const Json result = s.act("monitor.set_mode", set_mode_args(kDisplay11, 2560, 1440));
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["preference_saved"], false);
  EXPECT_EQ(result["preference_error"], (Json{{"code", "MONITOR_PREFERENCES_LIMIT"}}));
  EXPECT_EQ(s.mode_of(kDisplay11)["width"], 2560);
}

// Saves a 2560 x 1440 automatic-restore mode for every output, then moves each back to
// 1920 x 1080 out of band.
void save_and_drift(ServiceRig& s, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    ASSERT_EQ(s.act("monitor.set_mode", set_mode_args(id, 2560, 1440, {{"auto_restore", true}}))["preference_saved"], true);
  }
  // The mode is changed behind the service's back, leaving the saved preferences in place.
  for (const std::string& id : ids) sim::simulated_mode_set(*s.rig.pc, id, 1920, 1080, 60);
}

// Four drifted outputs: each pass restores exactly one, three passes 5 s apart fill the limit, and
// the pass at 15 s is deferred. After 300 s more, at 315 s, the cutoff is 15 and the attempts at
// 0, 5 and 10 are all older, so the last output is restored.
TEST(RestoreWorker, RestoresOneOutputAPassAndAtMostThreeIn300Seconds) {
  ServiceRig s(4);
  const std::vector<std::string> ids = {kDisplay11, kDisplay12, "\\\\.\\DISPLAY13", "\\\\.\\DISPLAY14"};
  save_and_drift(s, ids);
  // No pass has run yet, so last_result is still null.
  EXPECT_EQ(s.last_result(), nullptr);
  for (int pass = 0; pass < 3; ++pass) {
    s.tick();
    EXPECT_EQ(s.last_result(), (Json{{"status", "completed"}, {"reason", "preferred_mode_reapplied"}})) << pass;
    s.clock->advance(5);
  }
  int restored = 0;
  for (const std::string& id : ids) restored += s.mode_of(id)["width"] == 2560;
  EXPECT_EQ(restored, 3);
  s.tick();
  EXPECT_EQ(s.last_result(), (Json{{"status", "deferred"}, {"reason", "rate_limit"}}));
  // Only the three restores wrote events; the deferral wrote none.
  EXPECT_EQ(s.host->events, std::vector<std::string>(3, "preferred_mode_reapplied monitor.set_mode: preferred_mode_reapplied"));
  // Once the oldest attempt is more than 300 s old, the fourth is restored.
  s.clock->advance(300);
  s.tick();
  EXPECT_EQ(s.last_result()["status"], "completed");
  for (const std::string& id : ids) EXPECT_EQ(s.mode_of(id)["width"], 2560) << id;
  // Each of the four saves and four restores dropped the frames once.
  EXPECT_EQ(s.host->invalidations, 4 + 4);  // four explicit changes, four restores
}

// A restore that fails verification pauses that saved mode: even 400 s later, past the rate
// window, nothing is tried. Each unpause runs after the fault is cleared, and the next pass
// restores the mode.
TEST(RestoreWorker, AFailedRestoreIsPausedUntilItsModeIsSavedAgain) {
  // Either switching its automatic restore or saving its mode again forgets the pause.
  const std::vector<std::pair<std::string, std::function<void(ServiceRig&)>>> unpauses = {
      {"switched", [](ServiceRig& s) { s.act("monitor.set_auto_restore", {{"monitor_id", kDisplay11}, {"enabled", true}}); }},
      {"saved again",
       [](ServiceRig& s) {
         s.act("monitor.set_mode", set_mode_args(kDisplay11, 2560, 1440, {{"auto_restore", true}}));
         sim::simulated_mode_set(*s.rig.pc, kDisplay11, 1920, 1080, 60);
       }},
  };
  for (const auto& [name, unpause] : unpauses) {
    ServiceRig s;
    save_and_drift(s, {kDisplay11});
    sim::simulated_display_fault_report_refresh(*s.rig.pc, kDisplay11, 75);
    s.tick();
    EXPECT_EQ(s.last_result(), (Json{{"status", "failed"}, {"reason", "MODE_STATE_UNCONFIRMED"}})) << name;
    EXPECT_EQ(s.host->events, std::vector<std::string>{"preferred_mode_failed monitor.set_mode: automatic restore paused"})
        << name;
    // Counted at the simulated PC, so a skipped candidate shows as no new change.
    const int changes = s.rig.changes();
    s.clock->advance(400);
    s.tick();
    EXPECT_EQ(s.rig.changes(), changes) << name << ": a paused preference is not tried again";
    EXPECT_EQ(s.mode_of(kDisplay11)["width"], 1920) << name;

    sim::simulated_display_faults_clear(*s.rig.pc);
    // Both unpauses end in forget for the device; the saved-again case also drifts the mode back
    // so the pass has work.
    unpause(s);
    s.tick();
    EXPECT_EQ(s.last_result()["status"], "completed") << name;
    EXPECT_EQ(s.mode_of(kDisplay11)["width"], 2560) << name;
  }
}

// After one restore, the attempt key for this topology stays used, so a second drift in the same
// layout is left alone; the clock advance shows the block comes from that key, not the rate limit.
TEST(RestoreWorker, EachSavedModeIsTriedOncePerTopology) {
  ServiceRig s;
  save_and_drift(s, {kDisplay11});
  s.tick();
  EXPECT_EQ(s.mode_of(kDisplay11)["width"], 2560);
  // Drifting again in the same topology: the attempt key was already used.
  sim::simulated_mode_set(*s.rig.pc, kDisplay11, 1920, 1080, 60);
  const int changes = s.rig.changes();
  s.clock->advance(10);
  s.tick();
  EXPECT_EQ(s.rig.changes(), changes);
  EXPECT_EQ(s.mode_of(kDisplay11)["width"], 1920);
}

// Another thread holds the broker lock, so try_to_lock in worker_turn fails and the turn returns
// false without recording a result.
TEST(RestoreWorker, PassesAreSkippedWhileTheBrokerLockIsHeld) {
  ServiceRig s;
  save_and_drift(s, {kDisplay11});
  std::promise<void> held, release;
  std::thread holder([&] {
    std::lock_guard guard(s.host->lock());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_FALSE(s.service->worker_turn());
  EXPECT_FALSE(s.service->worker_turn());
  release.set_value();
  holder.join();
  EXPECT_EQ(s.last_result(), nullptr);
  EXPECT_EQ(s.mode_of(kDisplay11)["width"], 1920);

  // A stopping broker also skips the turn; once cleared, the turn runs and restores.
  s.host->stopping_flag = true;
  EXPECT_FALSE(s.service->worker_turn());
  s.host->stopping_flag = false;
  EXPECT_TRUE(s.service->worker_turn());
  EXPECT_EQ(s.mode_of(kDisplay11)["width"], 2560);
}

// The preference is written directly because a busy job would refuse the explicit change; the pass
// then meets DRIVER_BUSY in the gate, which worker_turn records as observation_unavailable while
// still reporting that a pass ran.
TEST(RestoreWorker, ABusyJobDefersThePass) {
  const std::string running = R"({"id":"0123456789abcdef0123456789abcdef","action":"driver.set_count",)"
                              R"("status":"running","started_at":1700000000.5,"completed_at":null})";
  ServiceRig s(2, running);
  // Saved by hand: a busy job refuses the explicit change.
  const std::string key = s.row(kDisplay11)["identity_key"];
  testing::write_text(s.data() / kPreferencesFileName,
                      Json{{"version", 1},
                           {"entries", {{key, {{"mode", {{"width", 2560}, {"height", 1440}, {"refresh_hz", 60},
                                                         {"orientation", "landscape"}}},
                                               {"auto_restore", true}}}}}}
                          .dump());
  MonitorServiceOptions options;
  options.clock = s.clock;
  s.service = std::make_unique<MonitorService>(s.host, s.data(), options);
  EXPECT_TRUE(s.service->worker_turn());
  EXPECT_EQ(s.last_result(), (Json{{"status", "deferred"}, {"reason", "observation_unavailable"}}));
}

// Runs the real worker at a 10 ms interval and polls up to 500 times, 10 ms apart, for the
// restore; close must then end it within 3 s.
TEST(RestoreWorker, StartsOnlyWithAControllerAndStopsWithinTheWait) {
  ServiceRig s;
  MonitorServiceOptions options;
  options.clock = s.clock;
  options.interval = 0.01;
  options.sleep = [](double) {};
  s.service = std::make_unique<MonitorService>(s.host, s.data(), options);
  save_and_drift(s, {kDisplay11});
  s.service->start();
  for (int i = 0; i < 500 && s.mode_of(kDisplay11)["width"] != 2560; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.mode_of(kDisplay11)["width"], 2560);
  EXPECT_TRUE(s.service->close(3.0));

  // The broker gone: the worker's turn does nothing; the service still closes.
  auto orphan = std::make_unique<MonitorService>(std::weak_ptr<MonitorHost>(), s.data(), options);
  EXPECT_FALSE(orphan->worker_turn());
  // start returns without a thread because the broker cannot be locked, so close has nothing to
  // join and returns true.
  orphan->start();
  EXPECT_TRUE(orphan->close(3.0));
}

}  // namespace
}  // namespace talvex::vdd
