/*
 * Tests the guarded virtual mode change against a simulated display stack. resolve_display_mode,
 * topology_hash and physical_comparison are checked as pure functions on hand-built rows, and
 * set_mode is checked through a Rig whose native layer can be faulted or wrapped. Each set_mode
 * case asserts the refusal code and message, the details record, the sleeper's pauses and how many
 * native mode calls the rig counted. Together these pin down the order of checks, test call,
 * apply, observation and rollback. HookedSettings and HookedSetup wrap the native settings and the
 * device listing to move the layout, or throw, at a chosen moment.
 */
#include "virtual_displays/mode_change.h"

#include <gtest/gtest.h>

#include "desktop/native_monitors.h"
#include "virtual_displays/backend_rig.h"

namespace talvex::vdd {
namespace {

using testing::Rig;

// The physical display of the rig's layout: set_mode must refuse it as a target, and
// physical_comparison reports it when it moves.
const std::string kDisplay1 = "\\\\.\\DISPLAY1";

// A driver mode entry as the settings enumeration would offer it, with bits per pixel fixed at 32;
// turn is the dmDisplayOrientation value, 0 for the default orientation.
platform::DevMode offered(std::uint32_t width, std::uint32_t height, std::uint32_t hz, std::uint32_t turn = 0) {
  platform::DevMode m;
  m.dmBitsPerPel = 32;
  m.dmPelsWidth = width;
  m.dmPelsHeight = height;
  m.dmDisplayFrequency = hz;
  m.dmDisplayOrientation = turn;
  return m;
}

// "CODE: message" of the DisplayModeError a call throws (its details into `details`), or "none".
std::string mode_refusal(const std::function<void()>& call, Json* details = nullptr) {
  // DisplayModeError is caught first so that its details can be copied out; any other CodedError
  // yields only its code and message, other exceptions propagate and fail the test, and a call
  // that returns normally gives "none".
  try {
    call();
  } catch (const DisplayModeError& e) {
    if (details) *details = e.details();
    return e.code() + ": " + e.message();
  } catch (const CodedError& e) {
    return e.code() + ": " + e.message();
  }
  return "none";
}

TEST(ResolveDisplayMode, PrefersLandscapeAndFallsBackToTheRotatedMode) {
  const std::vector<platform::DevMode> wide = {offered(1920, 1080, 60)};
  const std::vector<platform::DevMode> both = {offered(1920, 1080, 60), offered(1080, 1920, 60)};
  const std::vector<platform::DevMode> rotated_entry = {offered(1080, 1920, 60, 1)};  // shown portrait: 1920 x 1080
  struct Case {
    std::vector<platform::DevMode> modes;
    int width, height;
    const char* orientation;
    Json expected;
  };
  // With only 1920 x 1080 offered, a 1080 x 1920 auto request finds no landscape match and takes
  // that mode turned to portrait. Once 1080 x 1920 is also offered, auto takes it in landscape,
  // while an explicit portrait still picks the turned 1920 x 1080. The entry reported with
  // orientation 1 is matched by its swapped size, so it serves a 1920 x 1080 landscape request.
  const std::vector<Case> cases = {
      {wide, 1080, 1920, "auto", {{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}, {"orientation", "portrait"}}},
      {both, 1080, 1920, "auto", {{"width", 1080}, {"height", 1920}, {"refresh_hz", 60}, {"orientation", "landscape"}}},
      {both, 1080, 1920, "portrait",
       {{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}, {"orientation", "portrait"}}},
      {wide, 1920, 1080, "landscape",
       {{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}, {"orientation", "landscape"}}},
      {rotated_entry, 1920, 1080, "auto",
       {{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}, {"orientation", "landscape"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_display_mode(c.width, c.height, 60, c.modes, c.orientation), c.expected)
        << c.width << "x" << c.height << " " << c.orientation;
  }
}

TEST(ResolveDisplayMode, RefusesBadRequestsAndInventsNoMode) {
  const std::vector<platform::DevMode> wide = {offered(1920, 1080, 60)};
  const std::string unsupported =
      "MODE_NOT_SUPPORTED: 입력한 최종 표시 해상도·주사율에 맞는 지원 모드가 없습니다. 지원 목록에 먼저 등록하세요.";
  struct Case {
    Json width, height, hz, orientation;
    std::string expected;
  };
  // The orientation is checked before the numbers: sideways is refused even with a zero width, and
  // a null orientation even with a null rate. A zero rate and a width of 319 fail the range check,
  // and a boolean height fails the integer check. The last three ask for a size, rate or turn that
  // the single 1920 x 1080 at 60 Hz mode cannot show.
  const std::vector<Case> cases = {
      {1920, 1080, 60, "sideways", "INVALID_ARGUMENT: 회전 방식은 auto, landscape 또는 portrait여야 합니다."},
      {0, 1080, 60, "sideways", "INVALID_ARGUMENT: 회전 방식은 auto, landscape 또는 portrait여야 합니다."},
      {1920, 1080, nullptr, nullptr, "INVALID_ARGUMENT: 회전 방식은 auto, landscape 또는 portrait여야 합니다."},
      {1920, 1080, 0, "auto", "INVALID_ARGUMENT: 해상도 또는 주사율이 허용 범위를 벗어났습니다."},
      {319, 1080, 60, "auto", "INVALID_ARGUMENT: 해상도 또는 주사율이 허용 범위를 벗어났습니다."},
      {1920, true, 60, "auto", "INVALID_ARGUMENT: 해상도와 주사율은 정수여야 합니다."},
      {1920, 1080, 75, "auto", unsupported},
      {1080, 1920, 60, "landscape", unsupported},
      {1920, 1080, 60, "portrait", unsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode_refusal([&] { resolve_display_mode(c.width, c.height, c.hz, wide, c.orientation); }), c.expected)
        << c.width << " " << c.height << " " << c.hz << " " << c.orientation;
  }
  // The unsupported refusal carries the request in display pixels and records that no native apply
  // was attempted.
  Json details;
  mode_refusal([&] { resolve_display_mode(1080, 1920, 60, wide, "landscape"); }, &details);
  EXPECT_EQ(details, (Json{{"resolution_basis", "display_pixels"},
                           {"requested_display_width", 1080},
                           {"requested_display_height", 1920},
                           {"refresh_hz", 60},
                           {"requested_orientation", "landscape"},
                           {"native_apply_attempted", false}}));
}

TEST(TopologyHash, IsTheDisplayTopologyHashOfTheRows) {
  const Json rows = Json::array({Json{{"id", "\\\\.\\DISPLAY2"}, {"x", 1920}, {"y", 0}, {"width", 800}, {"height", 600},
                                      {"orientation", 0}, {"refresh_hz", 60}, {"primary", false}},
                                 Json{{"id", kDisplay1}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080},
                                      {"orientation", 0}, {"refresh_hz", 60}, {"primary", true}}});
  // The result is the desktop hash of the same rows; a one-pixel move changes it, and an empty
  // list gives null rather than a hash.
  EXPECT_EQ(topology_hash(rows), Json(*desktop::display_topology_hash(rows)));
  Json moved = rows;
  moved[0]["refresh_hz"] = 75;  // not part of the topology
  EXPECT_EQ(topology_hash(moved), topology_hash(rows));
  moved[0]["x"] = 1921;
  EXPECT_NE(topology_hash(moved), topology_hash(rows));
  EXPECT_EQ(topology_hash(Json::array()), Json(nullptr));
}

TEST(PhysicalComparison, ListsAddedRemovedAndChangedRowsById) {
  const auto row = [](const std::string& id, int x) {
    return Json{{"id", id}, {"x", x}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"orientation", 0},
                {"refresh_hz", 60}, {"primary", false}};
  };
  // C keeps every layout field but gains an adapter field, so it differs only outside the compared
  // layout fields.
  Json extra = row("C", 0);
  extra["adapter"] = "other";
  const Json before = Json::array({row("A", 0), row("B", 0), row("C", 0)});
  Json changed = row("B", 10);
  changed["refresh_hz"] = 75;
  const Json after = Json::array({changed, extra, row("D", 0)});
  const Json comparison = physical_comparison(before, after);
  // Differences are keyed by id: A exists only before and D only after, B lists just the layout
  // fields that differ, and C, identical in layout, is reported as other native fields changed.
  EXPECT_EQ(comparison["differences"],
            Json::array({Json{{"id", "A"}, {"change", "removed"}},
                         Json{{"id", "B"}, {"change", "fields_changed"}, {"fields", Json::array({"x", "refresh_hz"})}},
                         Json{{"id", "C"}, {"change", "other_native_fields_changed"}},
                         Json{{"id", "D"}, {"change", "added"}}}));
  EXPECT_EQ(comparison["after"][1], row("C", 0));  // cut to the layout fields
  EXPECT_EQ(comparison["comparison_basis"], "all_native_fields_of_outputs_not_in_initial_verified_virtual_ids");
  EXPECT_EQ(comparison["equal"], false);
  EXPECT_EQ(physical_comparison(before, before)["equal"], true);
  EXPECT_TRUE(physical_comparison(before, before)["differences"].empty());

  // Ids run from M1000 to M1299, so string order matches creation order. The 300 added rows are
  // cut to 256 in both after and differences, starting at M1000.
  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back(row("M" + std::to_string(1000 + i), 0));
  const Json capped = physical_comparison(Json::array(), many);
  EXPECT_EQ(capped["after"].size(), 256u);
  EXPECT_EQ(capped["differences"].size(), 256u);
  EXPECT_EQ(capped["differences"][0]["id"], "M1000");
}

// Records each requested pause instead of sleeping, so tests can count the observation rounds.
struct Sleeps {
  std::function<void(double)> sleeper() {
    return [this](double seconds) { pauses.push_back(seconds); };
  }
  std::vector<double> pauses;
};

TEST(SetMode, RefusalsBeforeTheApplyChangeNothing) {
  Rig rig;
  // Turns the second virtual output off so that the disabled refusal can be reached.
  rig.backend->set_output(kDisplay12, false);
  const int before = rig.changes();
  struct Case {
    std::string id;
    Json width, height, hz, orientation;
    std::string expected;
  };
  // Unlike resolve_display_mode, set_mode takes only landscape or portrait, so auto is an argument
  // error here. A physical target, a disabled output, and a size or rate absent from the driver
  // list are all refused before any native call, as the unchanged count afterwards shows.
  const std::vector<Case> cases = {
      {kDisplay11, 1920, 1080, 0, "landscape", "INVALID_ARGUMENT: 해상도 또는 주사율이 허용 범위를 벗어났습니다."},
      {kDisplay11, 319, 1080, 60, "landscape", "INVALID_ARGUMENT: 해상도 또는 주사율이 허용 범위를 벗어났습니다."},
      {kDisplay11, 1920, 1080, 60, "auto", "INVALID_ARGUMENT: 방향은 landscape 또는 portrait여야 합니다."},
      {kDisplay1, 1920, 1080, 60, "landscape", "TARGET_NOT_VIRTUAL: 검증된 가상 모니터만 해상도를 변경할 수 있습니다."},
      {kDisplay12, 1920, 1080, 60, "landscape", "MONITOR_DISABLED: 먼저 가상 모니터를 켠 뒤 해상도를 변경하세요."},
      {kDisplay11, 1600, 900, 60, "landscape",
       "MODE_NOT_SUPPORTED: 드라이버 지원 목록에 없는 해상도 또는 주사율입니다. 사용자 지정 모드를 먼저 추가하세요."},
      {kDisplay11, 1920, 1080, 75, "landscape",
       "MODE_NOT_SUPPORTED: 드라이버 지원 목록에 없는 해상도 또는 주사율입니다. 사용자 지정 모드를 먼저 추가하세요."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode_refusal([&] { set_mode(*rig.backend, c.id, c.width, c.height, c.hz, c.orientation, [](double) {}); }),
              c.expected)
        << c.id << " " << c.width << " " << c.hz;
  }
  EXPECT_EQ(rig.changes(), before);

  // Windows refusing the test call: reported with its return, nothing applied.
  rig.fault("ChangeDisplaySettingsExW", 1, 2);
  Json details;
  EXPECT_EQ(mode_refusal([&] { set_mode(*rig.backend, kDisplay11, 2560, 1440, 60, "landscape", [](double) {}); }, &details),
            "MODE_REJECTED: Windows가 이 가상 화면 모드를 거부했습니다.");
  // The refused test call is the only native call made: its return is the sole detail, and the rig
  // counts one change with no apply after it.
  EXPECT_EQ(details, (Json{{"validate_return", -2}}));
  EXPECT_EQ(rig.changes(), before + 1);
}

TEST(SetMode, AMachineWithOnlyVirtualDisplaysHasNoBaseline) {
  Rig rig;
  // Drops the physical display from the simulated state so that only virtual outputs remain; with
  // no physical baseline to protect, set_mode refuses before even the test call.
  rig.pc->update([](Json& state) {
    Json kept = Json::array();
    for (const Json& m : state["monitors"]) {
      if (m["device"] != kDisplay1) kept.push_back(m);
    }
    state["monitors"] = kept;
  });
  EXPECT_EQ(mode_refusal([&] { set_mode(*rig.backend, kDisplay11, 2560, 1440, 60, "landscape", [](double) {}); }),
            "DISPLAY_BASELINE_UNAVAILABLE: 보호할 실제 화면 배치를 확인하지 못했습니다. 변경하지 않았습니다.");
  EXPECT_EQ(rig.changes(), 0);
}

// Display settings whose test call runs a hook after it and whose apply call runs one before
// it, to change the layout or fail at that moment.
class HookedSettings : public platform::DisplaySettings {
 public:
  explicit HookedSettings(std::shared_ptr<platform::DisplaySettings> inner) : inner_(std::move(inner)) {}
  bool EnumDisplaySettingsW(const std::u16string& d, std::uint32_t n, platform::DevMode* m) override {
    return inner_->EnumDisplaySettingsW(d, n, m);
  }
  bool EnumDisplaySettingsExW(const std::u16string& d, std::uint32_t n, platform::DevMode* m, std::uint32_t f) override {
    return inner_->EnumDisplaySettingsExW(d, n, m, f);
  }
  std::int32_t ChangeDisplaySettingsExW(const std::u16string& d, const platform::DevMode& m, std::uint32_t f) override {
    // std::exchange clears each hook before running it, so each fires once and the rollback's own
    // test and apply calls pass through untouched. Matching the exact flag value tells the test
    // call apart from the apply.
    if (f == platform::kCdsUpdateRegistry && before_apply) std::exchange(before_apply, nullptr)();
    const std::int32_t result = inner_->ChangeDisplaySettingsExW(d, m, f);
    if (f == platform::kCdsTest && on_test) std::exchange(on_test, nullptr)();
    return result;
  }
  std::function<void()> on_test;
  std::function<void()> before_apply;

 private:
  std::shared_ptr<platform::DisplaySettings> inner_;
};

// A device listing that runs a hook at its nth opening, to change the layout between the
// checks of the target.
class HookedSetup : public platform::DeviceSetup {
 public:
  explicit HookedSetup(std::shared_ptr<platform::DeviceSetup> inner) : inner_(std::move(inner)) {}
  platform::Handle SetupDiGetClassDevsW(const platform::Guid& g, std::uint32_t f) override {
    // The count starts at 1, so an `at` of 0 never fires; that is how a case turns the listing
    // hook off.
    if (++opened == at && hook) hook();
    return inner_->SetupDiGetClassDevsW(g, f);
  }
  bool SetupDiEnumDeviceInfo(platform::Handle s, std::uint32_t n, platform::DevInfoData* d) override {
    return inner_->SetupDiEnumDeviceInfo(s, n, d);
  }
  bool SetupDiGetDeviceInstanceIdW(platform::Handle s, const platform::DevInfoData& d, char16_t* b, std::uint32_t n,
                                   std::uint32_t* r) override {
    return inner_->SetupDiGetDeviceInstanceIdW(s, d, b, n, r);
  }
  bool SetupDiGetDeviceRegistryPropertyW(platform::Handle s, const platform::DevInfoData& d, std::uint32_t p,
                                         std::uint32_t* t, std::uint8_t* b, std::uint32_t n,
                                         std::uint32_t* r) override {
    return inner_->SetupDiGetDeviceRegistryPropertyW(s, d, p, t, b, n, r);
  }
  bool SetupDiDestroyDeviceInfoList(platform::Handle s) override { return inner_->SetupDiDestroyDeviceInfoList(s); }
  std::uint32_t last_error() override { return inner_->last_error(); }
  int opened = 0;
  int at = 0;
  std::function<void()> hook;

 private:
  std::shared_ptr<platform::DeviceSetup> inner_;
};

TEST(SetMode, ALayoutChangeDuringTheChecksIsRefused) {
  // Shifting the first monitor's y changes the topology that set_mode compared.
  const auto move_physical = [](Rig& rig) { rig.pc->update([](Json& state) { state["monitors"][0]["y"] = 5; }); };
  struct Case {
    const char* name;
    int listing;  // the device listing before which the layout changes, or 0 for after the test call
    std::string expected;
    int changes;
  };
  const std::vector<Case> cases = {
      // The first listing checks the target, the second re-checks it after the baseline.
      {"after the baseline", 2, "TOPOLOGY_CHANGED: 검증 중 화면 배치가 바뀌었습니다. 다시 조회하세요.", 0},
      {"after the test call", 0, "TOPOLOGY_CHANGED: 적용 직전 화면 배치가 바뀌었습니다. 다시 조회하세요.", 1},
  };
  for (const Case& c : cases) {
    std::shared_ptr<HookedSettings> hooked;
    Rig* made = nullptr;
    // The layer callback runs while the rig is being built, before `made` is set; the listing hook
    // dereferences it only later, inside set_mode.
    Rig rig(2, [&](NativeLayer& layer) {
      hooked = std::make_shared<HookedSettings>(layer.settings);
      layer.settings = hooked;
      auto counted = std::make_shared<HookedSetup>(layer.setup);
      counted->at = c.listing;
      counted->hook = [&] { move_physical(*made); };
      layer.setup = counted;
    });
    made = &rig;
    // With listing 0 the listing hook never fires, and the move instead happens right after the
    // test call, which costs that one counted native call.
    if (c.listing == 0) hooked->on_test = [&] { move_physical(rig); };
    EXPECT_EQ(mode_refusal([&] { set_mode(*rig.backend, kDisplay11, 2560, 1440, 60, "landscape", [](double) {}); }),
              c.expected)
        << c.name;
    EXPECT_EQ(rig.changes(), c.changes) << c.name;  // at most the test call, never an apply
  }
}

TEST(SetMode, AVerifiedChangeKeepsThePositionAndReportsTheNativeCalls) {
  Rig rig;
  Sleeps sleeps;
  const Json result = set_mode(*rig.backend, kDisplay11, 2560, 1440, 60, "landscape", sleeps.sleeper());
  EXPECT_EQ(result["monitor_id"], kDisplay11);
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["physical_layout_preserved"], true);
  EXPECT_EQ(result["requires_new_capture"], true);
  EXPECT_EQ(result["mode"]["width"], 2560);
  EXPECT_EQ(result["mode"]["orientation"], "landscape");
  // The test call with flag 2 and the apply with flag 1 both returned 0, and the reported hash
  // matches the layout read after the change.
  EXPECT_EQ(result["native_result"], (Json{{"api", "ChangeDisplaySettingsExW"},
                                           {"validate_flags", 2},
                                           {"validate_return", 0},
                                           {"apply_flags", 1},
                                           {"apply_return", 0}}));
  EXPECT_EQ(result["display_topology_hash"], topology_hash(rig.backend->display_layout()));
  EXPECT_EQ(sleeps.pauses, std::vector<double>{0.1});  // between the two matching observations
  EXPECT_EQ(rig.output(kDisplay11)["x"], 1920);
}

TEST(SetMode, PortraitSwapsThePixelSizeAndTurnsTheOutput) {
  Rig rig;
  // A 1920 x 1080 portrait request is shown as 1080 x 1920, turned 90 degrees.
  const Json result = set_mode(*rig.backend, kDisplay11, 1920, 1080, 60, "portrait", [](double) {});
  EXPECT_EQ(result["mode"]["orientation"], "portrait");
  EXPECT_EQ(result["mode"]["rotation_degrees"], 90);
  EXPECT_EQ(result["mode"]["display_width"], 1080);
  EXPECT_EQ(result["mode"]["display_height"], 1920);
  // Both native calls, test and apply, carry the swapped size 1080 x 1920, orientation 1 and the
  // unchanged x of 1920, so every journal entry of that call is checked.
  int applies = 0;
  for (const Json& e : rig.pc->journal_entries()) {
    if (e.value("call", "") != "ChangeDisplaySettingsExW") continue;
    ++applies;
    EXPECT_EQ(e["width"], 1080);
    EXPECT_EQ(e["height"], 1920);
    EXPECT_EQ(e["orientation"], 1);
    EXPECT_EQ(e["x"], 1920);
  }
  EXPECT_EQ(applies, 2);
}

TEST(SetMode, AnUnconfirmedRateIsRolledBackAndVerified) {
  Rig rig;
  // The simulated output keeps reporting 75 Hz, so no observation ever matches the 60 Hz request.
  sim::simulated_display_fault_report_refresh(*rig.pc, kDisplay11, 75);
  Sleeps sleeps;
  Json details;
  EXPECT_EQ(mode_refusal([&] { set_mode(*rig.backend, kDisplay11, 2560, 1440, 60, "landscape", sleeps.sleeper()); },
                    &details),
            "MODE_STATE_UNCONFIRMED: 가상 화면 변경 검증에 실패했습니다. 복구 결과를 확인하세요.");
  // All 20 observation rounds run, each with a 0.1 pause, before set_mode gives up. The rollback
  // then restores 1920 at 60 Hz and verifies it, and the physical rows are equal in both
  // comparisons.
  EXPECT_EQ(sleeps.pauses, std::vector<double>(20, 0.1));
  EXPECT_EQ(details["validate_return"], 0);
  EXPECT_EQ(details["apply_return"], 0);
  EXPECT_EQ(details["requires_new_capture"], true);
  EXPECT_EQ(details["rollback"]["attempted"], true);
  EXPECT_EQ(details["rollback"]["verified"], true);
  EXPECT_EQ(details["rollback"]["validate_return"], 0);
  EXPECT_EQ(details["rollback"]["apply_return"], 0);
  EXPECT_EQ(details["rollback"]["physical_comparison"]["equal"], true);
  EXPECT_EQ(details["physical_comparison"]["observation_available"], true);
  EXPECT_EQ(details["physical_comparison"]["equal"], true);
  EXPECT_EQ(rig.output(kDisplay11)["current_mode"]["width"], 1920);
  EXPECT_EQ(rig.output(kDisplay11)["current_mode"]["refresh_hz"], 60);
}

TEST(SetMode, AMovingPhysicalDisplayStopsTheObservationAtOnce) {
  Rig rig;
  // Moves the physical display to y 40 once the apply has run.
  sim::simulated_display_fault_move_after_apply(*rig.pc, kDisplay1, 0, 40);
  Sleeps sleeps;
  Json details;
  EXPECT_EQ(mode_refusal([&] { set_mode(*rig.backend, kDisplay11, 2560, 1440, 60, "landscape", sleeps.sleeper()); },
                    &details),
            "PHYSICAL_LAYOUT_CHANGED: 가상 화면 변경 검증에 실패했습니다. 복구 결과를 확인하세요.");
  // A physical difference ends the observation on the first reading, before any pause, and is
  // listed by field.
  EXPECT_TRUE(sleeps.pauses.empty());
  const Json expected_difference =
      Json::array({Json{{"id", kDisplay1}, {"change", "fields_changed"}, {"fields", Json::array({"y"})}}});
  EXPECT_EQ(details["physical_comparison"]["differences"], expected_difference);
  EXPECT_EQ(details["physical_comparison"]["after"][0]["y"], 40);
  EXPECT_EQ(details["rollback"]["attempted"], true);
  EXPECT_EQ(details["rollback"]["verified"], false);  // the physical display stays moved
  EXPECT_EQ(details["rollback"]["physical_comparison"]["differences"], expected_difference);
  EXPECT_EQ(rig.output(kDisplay11)["current_mode"]["width"], 1920);
}

TEST(SetMode, FailuresFromTheApplyOnKeepTheirReason) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::function<void(double)> sleep;
    std::string code;
    Json apply_return;
    bool observed;
    Json rollback_validate;
    bool rollback_verified;
  };
  // Apply refused: no observation was made, but the rollback still runs and verifies. Sleeper
  // throws: the first observation exists before the pause fails. Rollback test refused: the rate
  // never matches, the rollback's own test call returns -2, and the original mode is not verified.
  const std::vector<Case> cases = {
      {"apply refused", [](Rig& r) { r.fault("ChangeDisplaySettingsExW", 2, 1); }, [](double) {},
       "MODE_APPLY_FAILED", -1, false, 0, true},
      {"sleeper fails", nullptr, [](double) { throw std::runtime_error("interrupted"); }, "MODE_OBSERVATION_FAILED",
       0, true, 0, true},
      {"rollback test refused",
       [](Rig& r) {
         sim::simulated_display_fault_report_refresh(*r.pc, kDisplay11, 75);
         r.fault("ChangeDisplaySettingsExW", 3, 2);
       },
       [](double) {}, "MODE_STATE_UNCONFIRMED", 0, true, -2, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    if (c.arrange) c.arrange(rig);
    Json details;
    EXPECT_EQ(mode_refusal([&] { set_mode(*rig.backend, kDisplay11, 2560, 1440, 60, "landscape", c.sleep); }, &details),
              c.code + ": 가상 화면 변경 검증에 실패했습니다. 복구 결과를 확인하세요.")
        << c.name;
    EXPECT_EQ(details["apply_return"], c.apply_return) << c.name;
    EXPECT_EQ(details["physical_comparison"]["observation_available"], c.observed) << c.name;
    EXPECT_EQ(details["rollback"]["attempted"], true) << c.name;
    EXPECT_EQ(details["rollback"]["validate_return"], c.rollback_validate) << c.name;
    EXPECT_EQ(details["rollback"]["verified"], c.rollback_verified) << c.name;
  }
}

TEST(SetMode, AnApplyCallThatThrowsLeavesNoApplyReturn) {
  std::shared_ptr<HookedSettings> hooked;
  Rig rig(2, [&](NativeLayer& layer) {
    hooked = std::make_shared<HookedSettings>(layer.settings);
    layer.settings = hooked;
  });
  hooked->before_apply = [] { throw std::runtime_error("user32 went away"); };  // the first apply only
  Json details;
  EXPECT_EQ(mode_refusal([&] { set_mode(*rig.backend, kDisplay11, 2560, 1440, 60, "landscape", [](double) {}); }, &details),
            "MODE_OBSERVATION_FAILED: 가상 화면 변경 검증에 실패했습니다. 복구 결과를 확인하세요.");
  // A throwing apply leaves apply_return present but null, unlike the -1 of a refused apply.
  // Because the hook was cleared, the rollback's apply returns 0 and restores the 1920 width.
  EXPECT_EQ(details["validate_return"], 0);
  EXPECT_TRUE(details.contains("apply_return"));
  EXPECT_TRUE(details["apply_return"].is_null());
  EXPECT_EQ(details["requires_new_capture"], true);
  EXPECT_EQ(details["physical_comparison"]["observation_available"], false);
  EXPECT_EQ(details["rollback"]["attempted"], true);
  EXPECT_EQ(details["rollback"]["apply_return"], 0);
  EXPECT_EQ(details["rollback"]["verified"], true);
  EXPECT_EQ(rig.output(kDisplay11)["current_mode"]["width"], 1920);
}

}  // namespace
}  // namespace talvex::vdd
