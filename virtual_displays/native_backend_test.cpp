/*
 * Tests the Windows back end against a simulated PC built by the Rig fixture. The areas covered
 * are device listing and driver binding, output geometry, switching outputs off and on with the
 * legacy GDI call and its display-configuration fallback, and mode changes limited to one GDI
 * source and flag. It also covers the mode helpers from display_modes.h and the free functions
 * that parse instance ids, read display paths and plan an enabled path. Small decorator classes
 * wrap one service of the rig's NativeLayer and alter a single answer, so a test can change what
 * Windows reports without editing the simulation.
 */
#include "virtual_displays/native_backend.h"

#include <gtest/gtest.h>

#include "platform/scripted_display_config.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_display_config.h"
#include "platform/simulated/simulated_driver.h"
#include "platform/simulated/simulated_shell.h"
#include "platform/simulated/simulated_system.h"
#include "virtual_displays/display_modes.h"
#include "virtual_displays/backend_rig.h"
#include "virtual_displays/test_fixtures.h"

namespace talvex::vdd {
namespace {

using testing::refusal;
using testing::Rig;
using testing::Scratch;

// The cases show what adapter_instance_id accepts. A lowercase enumerator and device piece come
// back uppercased. A PCI path gives none, as do a missing, unbraced or short GUID piece, a fifth
// piece, a missing "\\?\" prefix and an empty instance piece.
TEST(AdapterInstanceId, TakesTheFirstThreePiecesOfAnInterfacePath) {
  const std::string guid = "{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\\\\?\\ROOT#MTTVDD#0000#" + guid, "ROOT\\MTTVDD\\0000"},
      {"\\\\?\\root#mttvdd#0001#" + guid, "ROOT\\MTTVDD\\0001"},
      {"\\\\?\\ROOT#DISPLAY#A&B.C-D_E#" + guid, "ROOT\\DISPLAY\\A&B.C-D_E"},
      {"\\\\?\\PCI#VEN_10DE&DEV_1C82#4&1&0&0008#" + guid, std::nullopt},
      {"\\\\?\\ROOT#MTTVDD#0000", std::nullopt},
      {"\\\\?\\ROOT#MTTVDD#0000#" + guid + "#extra", std::nullopt},
      {"\\\\?\\ROOT#MTTVDD#0000#5b45201d-f2f2-4f3b-85bb-30ff1f953599", std::nullopt},
      {"\\\\?\\ROOT#MTTVDD#0000#{5b45201d}", std::nullopt},
      {"ROOT#MTTVDD#0000#" + guid, std::nullopt},
      {"\\\\?\\ROOT#MTTVDD##" + guid, std::nullopt},
  };
  // The path is streamed into the failure message so a failing case names itself.
  for (const auto& [path, expected] : cases) EXPECT_EQ(adapter_instance_id(path), expected) << path;
}

// The simulated driver's setup file must carry the digest listed for MttVDD.inf, the third package
// entry, so the pinned-driver check binds the simulated device as it would the shipped one.
TEST(StandInDriver, SharesTheDigestOfTheShippedSetupFile) {
  EXPECT_EQ(PACKAGE_HASHES[2].name, "MttVDD.inf");
  EXPECT_EQ(PACKAGE_HASHES[2].sha256, sim::kStandInInfSha256);
}

// The default Rig holds one device bound to the pinned driver, with two virtual outputs beside a
// 1920 by 1080 primary.
TEST(NativeBackend, ListsTheBoundDeviceAndItsOutputsRightOfTheDesktop) {
  Rig rig;
  const Json devices = rig.backend->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["instance_id"], "ROOT\\MTTVDD\\0000");
  EXPECT_EQ(devices[0]["hardware_ids"], Json::array({"Root\\MttVDD"}));
  EXPECT_EQ(devices[0]["pinned_driver"], true);
  EXPECT_EQ(devices[0]["inf_name"], "oem7.inf");
  // Zero live lists shows that every device-information list opened while listing was destroyed
  // again.
  EXPECT_EQ(rig.setup->live_lists(), 0u);
  EXPECT_EQ(rig.backend->config_count(), Json(2));

  const Json outputs = rig.backend->outputs(devices);
  ASSERT_EQ(outputs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& o = outputs[i];
    EXPECT_EQ(o["id"], i == 0 ? kDisplay11 : kDisplay12);
    EXPECT_EQ(o["name"], "가상 모니터 " + std::to_string(i + 1));
    EXPECT_EQ(o["enabled"], true);
    EXPECT_EQ(o["primary"], false);
    EXPECT_EQ(o["is_virtual"], true);
    // Worked example: output i starts at 1920 * (i + 1), so the outputs sit at x 1920 and 3840, to
    // the right of the primary.
    EXPECT_EQ(o["x"], 1920 * (i + 1));
    EXPECT_EQ(o["width"], 1920);
    EXPECT_EQ(o["current_mode"]["refresh_hz"], 60);
    EXPECT_TRUE(o["identity_key"].is_string()) << o.dump();
  }
  // Each output gets its own identity key even though both belong to the same device.
  EXPECT_NE(outputs[0]["identity_key"], outputs[1]["identity_key"]);

  const Json layout = rig.backend->display_layout();
  // The layout holds the physical primary first and then both virtual sources, so index 2 is
  // DISPLAY12.
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0], (Json{{"id", "\\\\.\\DISPLAY1"},
                             {"x", 0},
                             {"y", 0},
                             {"width", 1920},
                             {"height", 1080},
                             {"orientation", 0},
                             {"refresh_hz", 60},
                             {"primary", true}}));
  EXPECT_EQ(layout[2]["id"], kDisplay12);
}

// Rig(0) starts with no device, so the listing is empty until devices are added.
TEST(NativeBackend, DevicesOfAnotherDriverOrFormAreNotVerified) {
  Rig rig(0);
  EXPECT_EQ(rig.backend->devices(), Json::array());
  testing::write_text(rig.scratch / "other.inf", "; another driver\n");
  // This device has the right form but another driver's setup file. It is listed, but unpinned,
  // under the oem name the simulated install gave it. The PCI instance and the ROOT device with a
  // foreign hardware id are not listed at all.
  sim::simulated_device_add(*rig.pc, "ROOT\\MTTVDD\\0000", {"ROOT\\MTTVDD"}, rig.scratch / "other.inf");
  sim::simulated_device_add(*rig.pc, "PCI\\VEN_1234&DEV_5678\\0", {"Root\\MttVDD"}, std::nullopt);
  sim::simulated_device_add(*rig.pc, "ROOT\\DISPLAY\\0001", {"Root\\Other"}, std::nullopt);
  const Json devices = rig.backend->devices();
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0]["pinned_driver"], false);
  EXPECT_EQ(devices[0]["inf_name"], "oem20.inf");
  // An unpinned device yields no outputs, so nothing of it can be switched or changed.
  EXPECT_EQ(rig.backend->outputs(devices), Json::array());
}

// rig.fault makes the named platform call fail. A failure partway through enumeration still leaves
// no live list behind.
TEST(NativeBackend, AFailedListingRefusesAndStillDestroysTheList) {
  Rig rig;
  rig.fault("SetupDiEnumDeviceInfo", 1, 5);
  EXPECT_EQ(refusal([&] { rig.backend->devices(); }), "DEVICE_QUERY_FAILED: 디스플레이 목록을 끝까지 읽지 못했습니다.");
  EXPECT_EQ(rig.setup->live_lists(), 0u);
  rig.fault("SetupDiGetClassDevsW", 1, 5);
  EXPECT_EQ(refusal([&] { rig.backend->devices(); }), "DEVICE_QUERY_FAILED: 디스플레이 장치를 조회하지 못했습니다.");
}

// The journal is cleared first, so rig.changes() counts only what set_output does. Switching on an
// output that is already on reports changed false and makes no call.
TEST(SetOutput, SwitchesOffAndOnThroughTheGdiCall) {
  Rig rig;
  rig.pc->clear_journal();
  EXPECT_EQ(rig.backend->set_output(kDisplay11, true),
            (Json{{"monitor_id", kDisplay11}, {"enabled", true}, {"changed", false}}));
  EXPECT_EQ(rig.changes(), 0);

  // Switching off first validates with CDS_TEST (2) and then applies with CDS_UPDATEREGISTRY (1).
  // Both return codes are reported.
  const Json off = rig.backend->set_output(kDisplay11, false);
  EXPECT_EQ(off["changed"], true);
  EXPECT_EQ(off["topology_changed"], true);
  EXPECT_EQ(off["native_result"], (Json{{"api", "ChangeDisplaySettingsExW"},
                                        {"validate_flags", 2},
                                        {"validate_return", 0},
                                        {"apply_flags", 1},
                                        {"apply_return", 0}}));
  EXPECT_EQ(rig.output(kDisplay11)["enabled"], false);
  // A switched-off output keeps reporting the mode stored in the registry.
  EXPECT_EQ(rig.output(kDisplay11)["width"], 1920);  // the registry mode

  // Switching back on places the output at the right edge of the attached sources. DISPLAY12 still
  // spans 3840 to 5760, so DISPLAY11 returns at x 5760.
  const Json on = rig.backend->set_output(kDisplay11, true);
  EXPECT_EQ(on["enabled"], true);
  // Back on at the right edge of what is attached now: DISPLAY12 ends at 5760.
  EXPECT_EQ(rig.output(kDisplay11)["x"], 5760);
}

// A physical display is refused before any call is made.
TEST(SetOutput, RefusesUnverifiedIdsThePrimaryAndRejectedChanges) {
  Rig rig;
  EXPECT_EQ(refusal([&] { rig.backend->set_output("\\\\.\\DISPLAY1", false); }),
            "NOT_SUPPORTED: 검증된 가상 모니터만 켜거나 끌 수 있습니다.");
  // The simulated state marks only DISPLAY12 primary, so switching it off is refused even though
  // it is virtual.
  rig.pc->update([](Json& s) {
    for (Json& m : s["monitors"]) m["primary"] = m["device"] == kDisplay12;
  });
  EXPECT_EQ(refusal([&] { rig.backend->set_output(kDisplay12, false); }),
            "PRIMARY_DISPLAY: 주 화면으로 설정된 가상 모니터는 먼저 주 화면 설정을 변경해야 합니다.");
  // A failing validation stops before the apply. A failing apply is raised with the native result
  // in the error's details.
  rig.fault("ChangeDisplaySettingsExW", 1, 2);
  EXPECT_EQ(refusal([&] { rig.backend->set_output(kDisplay11, false); }),
            "DISPLAY_CHANGE_REJECTED: Windows가 이 화면 변경을 지원하지 않습니다.");
  rig.fault("ChangeDisplaySettingsExW", 2, 1);
  try {
    rig.backend->set_output(kDisplay11, false);
    FAIL() << "the failed apply was not reported";
  } catch (const VirtualDisplayError& e) {
    EXPECT_EQ(e.code(), "DISPLAY_CHANGE_FAILED");
    EXPECT_EQ(e.details()["native_result"]["apply_return"], -1);
  }
  // After every refusal above, DISPLAY11 is still enabled.
  EXPECT_EQ(rig.output(kDisplay11)["enabled"], true);
}

// When the legacy test call fails while switching on, the back end falls back to SetDisplayConfig.
// The result keeps the legacy test return beside the new call's flags and the number of paths it
// sent.
TEST(SetOutput, AFailedTestWhenSwitchingOnEnablesTheDisplayPath) {
  Rig rig;
  rig.backend->set_output(kDisplay12, false);
  rig.fault("ChangeDisplaySettingsExW", 1, 2);
  const Json on = rig.backend->set_output(kDisplay12, true);
  EXPECT_EQ(on["native_result"]["api"], "SetDisplayConfig");
  EXPECT_EQ(on["native_result"]["validate_flags"], 96);
  EXPECT_EQ(on["native_result"]["apply_flags"], 672);
  EXPECT_EQ(on["native_result"]["apply_return"], 0);
  EXPECT_EQ(on["native_result"]["legacy_test_return"], -2);
  EXPECT_EQ(on["native_result"]["path_count"], 3);
  EXPECT_EQ(rig.output(kDisplay12)["enabled"], true);
}

// Display settings whose apply answers success and changes nothing.
class IgnoredApply : public platform::DisplaySettings {
 public:
  explicit IgnoredApply(std::shared_ptr<platform::DisplaySettings> real) : real_(std::move(real)) {}
  bool EnumDisplaySettingsW(const std::u16string& d, std::uint32_t n, platform::DevMode* m) override {
    return real_->EnumDisplaySettingsW(d, n, m);
  }
  bool EnumDisplaySettingsExW(const std::u16string& d, std::uint32_t n, platform::DevMode* m,
                              std::uint32_t f) override {
    return real_->EnumDisplaySettingsExW(d, n, m, f);
  }
  std::int32_t ChangeDisplaySettingsExW(const std::u16string& d, const platform::DevMode& m, std::uint32_t f) override {
    return f == platform::kCdsUpdateRegistry ? 0 : real_->ChangeDisplaySettingsExW(d, m, f);
  }

 private:
  std::shared_ptr<platform::DisplaySettings> real_;
};

// The apply reports success but the output stays enabled, so the back end refuses rather than
// claiming the change.
TEST(SetOutput, AnApplyThatChangesNothingIsUnconfirmed) {
  // The Rig's second argument edits the NativeLayer before the back end first uses it.
  Rig rig(2, [](NativeLayer& layer) { layer.settings = std::make_shared<IgnoredApply>(layer.settings); });
  EXPECT_EQ(refusal([&] { rig.backend->set_output(kDisplay11, false); }),
            "DISPLAY_STATE_UNCONFIRMED: 화면 변경 요청 후 상태를 확인하지 못했습니다. 새로고침하세요.");
}

// A display whose sources do not carry the driver's device id.
class ForeignDeviceIds : public platform::Display {
 public:
  // Passes every call through unchanged except adapter-level device enumeration.
  explicit ForeignDeviceIds(std::shared_ptr<platform::Display> real) : real_(std::move(real)) {}
  bool EnumDisplayMonitors(const platform::MonitorEnumProc& proc) override { return real_->EnumDisplayMonitors(proc); }
  bool GetMonitorInfoW(platform::Handle m, platform::MonitorInfoEx* info) override {
    return real_->GetMonitorInfoW(m, info);
  }
  bool EnumDisplayDevicesW(const std::u16string& d, std::uint32_t n, platform::DisplayDevice* dd,
                           std::uint32_t f) override {
    const bool ok = real_->EnumDisplayDevicesW(d, n, dd, f);
    // Only calls with an empty device name, which enumerate adapters, get the foreign id. Calls
    // that enumerate a named adapter's monitors are left as the real display answers them.
    if (ok && d.empty()) dd->DeviceID = u"PCI\\VEN_0000&DEV_0000";
    return ok;
  }
  bool HasSetThreadDpiAwarenessContext() override { return real_->HasSetThreadDpiAwarenessContext(); }
  platform::DpiAwarenessContext SetThreadDpiAwarenessContext(platform::DpiAwarenessContext c) override {
    return real_->SetThreadDpiAwarenessContext(c);
  }
  std::uint32_t last_error() override { return real_->last_error(); }

 private:
  std::shared_ptr<platform::Display> real_;
};

// With foreign adapter ids, both sources are still verified, which the display configuration must
// supply.
TEST(NativeBackend, SourcesAreVerifiedThroughTheirAdapterPathToo) {
  Rig rig(2, [](NativeLayer& layer) { layer.display = std::make_shared<ForeignDeviceIds>(layer.display); });
  Json ids = Json::array();
  for (const Json& o : rig.backend->outputs(nullptr)) ids.push_back(o["id"]);
  EXPECT_EQ(ids, Json::array({kDisplay11, kDisplay12}));
  // Without the display configuration nothing names the sources any more.
  Rig blind(2, [](NativeLayer& layer) {
    layer.display = std::make_shared<ForeignDeviceIds>(layer.display);
    layer.config = nullptr;
  });
  EXPECT_EQ(blind.backend->outputs(nullptr), Json::array());
}

TEST(NativeBackend, InformativeReadsFailOpen) {
  Rig rig;
  // A class key naming a file that is not an oem setup file: listed, unbound.
  rig.pc->update([](Json& s) {
    // Every registry key that holds an InfPath value is rewritten, whichever device class it
    // belongs to.
    for (auto& [key, values] : s["registry"].items()) {
      if (values.contains("InfPath")) values["InfPath"]["data"] = "..\\MttVDD.inf";
    }
  });
  const Json devices = rig.backend->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["pinned_driver"], false);
  EXPECT_EQ(devices[0]["inf_name"], nullptr);
  // A settings file that is not one gives no count.
  testing::write_text(rig.scratch / "pc" / "Program Files" / "Talvex" / "VirtualDisplayDriver" / "vdd_settings.xml",
                      "<!DOCTYPE x><vdd_settings/>");
  EXPECT_EQ(rig.backend->config_count(), nullptr);
}

// If the current mode of an attached source cannot be read, the whole layout is refused rather
// than that source being skipped.
TEST(DisplayLayout, AnAttachedSourceWithoutItsModeRefuses) {
  Rig rig;
  rig.fault("EnumDisplaySettingsW", 1, 5);
  EXPECT_EQ(refusal([&] { rig.backend->display_layout(); }),
            "DISPLAY_BASELINE_UNAVAILABLE: 활성 화면 배치를 읽지 못했습니다.");
}

// A lowercase GDI name is accepted and validated, returning 0. The loop then refuses flag 0, both
// bits (3), flag 4, an empty id, a name without the "\\.\" prefix and a prefix without a number.
TEST(ChangeMode, NamesOneGdiSourceWithTheTestOrApplyFlagOnly) {
  Rig rig;
  platform::DevMode mode = *rig.backend->mode(kDisplay11, platform::kEnumCurrentSettings);
  EXPECT_EQ(rig.backend->change_mode("\\\\.\\display11", mode, platform::kCdsTest), 0);
  for (const auto& [id, flags] : std::vector<std::pair<std::string, std::uint32_t>>{
           {kDisplay11, 0}, {kDisplay11, 3}, {kDisplay11, 4}, {"", 2}, {"DISPLAY11", 2}, {"\\\\.\\DISPLAY", 1}}) {
    // The structured bindings are captured through named references because a C++17 lambda cannot
    // capture a structured binding directly.
    EXPECT_EQ(refusal([&, &id = id, &flags = flags] { rig.backend->change_mode(id, mode, flags); }),
              "INVALID_ARGUMENT: 화면 변경 대상 또는 플래그가 올바르지 않습니다.")
        << id << " " << flags;
  }
  // 75 Hz is not among the simulated device's modes. The simulated settings' return code for the
  // test call comes back unchanged as -2.
  mode.dmDisplayFrequency = 75;
  EXPECT_EQ(rig.backend->change_mode(kDisplay11, mode, platform::kCdsTest), -2);
}

// Among the simulated modes, only distinct, unrotated entries are listed. They are sorted by
// width, then height, then refresh rate, and the listing is marked read-only.
TEST(ListModes, GivesTheDistinctUnrotatedModesSorted) {
  Rig rig;
  const Json listing = list_modes(*rig.backend, kDisplay11);
  EXPECT_EQ(listing["monitor_id"], kDisplay11);
  EXPECT_EQ(listing["enabled"], true);
  Json expected = Json::array();
  for (const auto& [w, h, hz] : std::vector<std::tuple<int, int, int>>{{1280, 720, 30},
                                                                       {1280, 720, 60},
                                                                       {1920, 1080, 30},
                                                                       {1920, 1080, 60},
                                                                       {1920, 1080, 120},
                                                                       {2560, 1440, 30},
                                                                       {2560, 1440, 60}}) {
    expected.push_back(Json{{"width", w}, {"height", h}, {"refresh_hz", hz}});
  }
  EXPECT_EQ(listing["modes"], expected);
  EXPECT_EQ(listing["current_mode"]["rotation_degrees"], 0);
  EXPECT_EQ(listing["orientation_values"], Json::array({"landscape", "portrait"}));
  EXPECT_EQ(listing["resolution_basis"], "unrotated_driver_mode");
  EXPECT_EQ(listing["read_only"], true);
  // The back end's own modes() gives exactly the same listing as list_modes.
  EXPECT_EQ(rig.backend->modes(kDisplay11), listing);

  // A switched-off output can still be listed; its current mode comes from the registry.
  rig.backend->set_output(kDisplay12, false);
  const Json off = list_modes(*rig.backend, kDisplay12);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["current_mode"]["width"], 1920);  // the registry mode
  // A physical display raises DisplayModeError with TARGET_NOT_VIRTUAL instead of returning a
  // listing.
  try {
    list_modes(*rig.backend, "\\\\.\\DISPLAY1");
    FAIL() << "a physical display was listed";
  } catch (const DisplayModeError& e) {
    EXPECT_EQ(e.code(), "TARGET_NOT_VIRTUAL");
    EXPECT_EQ(e.message(), "검증된 가상 모니터만 해상도를 변경할 수 있습니다.");
  }
}

// A back end whose enumeration never ends.
class EndlessModes : public VirtualDisplayBackend {
 public:
  // Reports a single enabled output, DISPLAY9; its other answers are fixed values.
  bool supported() override { return true; }
  Json devices() override { return Json::array(); }
  Json outputs(const Json&) override { return Json::array({Json{{"id", "\\\\.\\DISPLAY9"}, {"enabled", true}}}); }
  Json config_count() override { return nullptr; }
  Json set_output(const std::string&, bool) override { return nullptr; }
  // Even indexes give 32-bit 800 by 600 at 60 Hz modes and odd indexes give 16-bit ones. Any index
  // at or past limit ends the enumeration.
  std::optional<platform::DevMode> mode(const std::string&, std::uint32_t index) override {
    platform::DevMode m;
    m.dmBitsPerPel = index % 2 ? 16 : 32;  // the 16-bit ones are not offered
    m.dmPelsWidth = 800;
    m.dmPelsHeight = 600;
    m.dmDisplayFrequency = 60;
    if (index >= limit) return std::nullopt;
    return m;
  }
  // By default the enumeration ends one index past kMaxModeIndexes, so it runs beyond the helper's
  // cap.
  std::uint32_t limit = kMaxModeIndexes + 1;
};

// Running past the cap is refused with MODE_LIST_LIMIT rather than returning a truncated list.
TEST(ListModes, AnEnumerationWithoutEndIsRefused) {
  EndlessModes endless;
  try {
    list_modes(endless, "\\\\.\\DISPLAY9");
    FAIL() << "an endless enumeration was listed";
  } catch (const DisplayModeError& e) {
    EXPECT_EQ(e.code(), "MODE_LIST_LIMIT");
    EXPECT_EQ(e.message(), "지원 모드 목록이 너무 큽니다. 변경하지 않았습니다.");
  }
  endless.limit = 4095;  // index 4095 ends it; the plain enumeration stands in for the rotated one
  // Worked count: indexes 0 to 4094 answer, and the even ones among them, 0, 2, …, 4094, are 2048
  // offered 32-bit modes. The identical modes are counted one by one here.
  EXPECT_EQ(offered_modes(endless, "\\\\.\\DISPLAY9").size(), 2048u);
}

// The cases bracket the bounds. 320 wide, 200 high and 1 Hz pass, and 8000 by 8000 at 1000 Hz
// passes. 319 wide, 0 Hz, 1001 Hz and 16384 square are out of range. A boolean, a float such as
// 1920.0 and a string are refused as non-integers. The orientation must be null, "landscape" or
// "portrait".
TEST(NormalizeMode, AppliesTheBoundsAndTheOrientation) {
  const std::string integers = "INVALID_ARGUMENT: 해상도와 주사율은 정수여야 합니다.";
  const std::string range = "INVALID_ARGUMENT: 해상도 또는 주사율이 허용 범위를 벗어났습니다.";
  const std::string turn = "INVALID_ARGUMENT: 방향은 landscape 또는 portrait여야 합니다.";
  struct Case {
    Json width, height, hz, orientation;
    std::string expected;
  } cases[] = {
      {1920, 1080, 60, nullptr, "none"},       {320, 200, 1, "portrait", "none"},
      {8000, 8000, 1000, "landscape", "none"}, {319, 1080, 60, nullptr, range},
      {1920, 1080, 0, nullptr, range},         {1920, 1080, 1001, nullptr, range},
      {16'384, 16'384, 60, nullptr, range},    {true, 1080, 60, nullptr, integers},
      {1920.0, 1080, 60, nullptr, integers},   {1920, 1080, "60", nullptr, integers},
      {1920, 1080, 60, "auto", turn},          {1920, 1080, 60, 1, turn},
  };
  for (const Case& c : cases) {
    std::string got = "none";
    try {
      normalize_mode(c.width, c.height, c.hz, c.orientation);
    } catch (const DisplayModeError& e) {
      got = e.code() + ": " + e.message();
    }
    EXPECT_EQ(got, c.expected) << c.width << " " << c.height << " " << c.hz << " " << c.orientation;
  }
  // With the orientation left out, the normalised mode is landscape.
  EXPECT_EQ(normalize_mode(1920, 1080, 60),
            (Json{{"width", 1920}, {"height", 1080}, {"refresh_hz", 60}, {"orientation", "landscape"}}));
}

// Rotations 0 to 3 swap the display size on odd values. The summary always reports the unrotated
// 1920 by 1080 with rotation_degrees r * 90, and keeps the rotated size as display_width and
// display_height.
TEST(ModeSummary, DescribesTheUnrotatedModeForEveryRotation) {
  for (std::uint32_t r = 0; r < 4; ++r) {
    platform::DevMode mode;
    mode.dmDisplayOrientation = r;
    mode.dmPelsWidth = r % 2 ? 1080 : 1920;
    mode.dmPelsHeight = r % 2 ? 1920 : 1080;
    mode.dmDisplayFrequency = 60;
    EXPECT_EQ(mode_summary(mode), (Json{{"width", 1920},
                                        {"height", 1080},
                                        {"refresh_hz", 60},
                                        {"orientation", r % 2 ? "portrait" : "landscape"},
                                        {"rotation_degrees", r * 90},
                                        {"display_width", mode.dmPelsWidth},
                                        {"display_height", mode.dmPelsHeight}}));
  }
}

// Worked cases: 0 busy answers read on the first query, and 2 read on the third. With 3, the third
// attempt is still busy, so the outcome is kChanging after exactly 3 queries.
TEST(ReadDisplayPaths, RetriesABusyAnswerThreeTimesAtMost) {
  for (const auto& [busy, outcome, queries] : std::vector<std::tuple<int, DisplayPaths::Outcome, int>>{
           {0, DisplayPaths::kRead, 1}, {2, DisplayPaths::kRead, 3}, {3, DisplayPaths::kChanging, 3}}) {
    platform::ScriptedDisplayConfig config;
    config.sizes_paths = 2;
    config.busy = busy;
    EXPECT_EQ(read_display_paths(&config).outcome, outcome) << busy;
    EXPECT_EQ(config.queries, queries);
  }
  // A null display configuration fails at the sizing step.
  EXPECT_EQ(read_display_paths(nullptr).outcome, DisplayPaths::kSizeFailed);
}

// Builds a path on one adapter. An active path gets source mode index `source` and target mode
// index 10 + target, so each index is distinct. An inactive path gets kModeIdxInvalid on both
// sides and no active flag.
platform::DisplayConfigPathInfo path(std::uint32_t source, std::uint32_t target, bool active, bool available = true) {
  platform::DisplayConfigPathInfo p;
  p.sourceInfo.adapterId = {0x2000, 0};
  p.sourceInfo.id = source;
  p.sourceInfo.modeInfoIdx = active ? source : platform::kModeIdxInvalid;
  p.targetInfo.adapterId = {0x2000, 0};
  p.targetInfo.id = target;
  p.targetInfo.modeInfoIdx = active ? 10 + target : platform::kModeIdxInvalid;
  p.targetInfo.targetAvailable = available;
  p.flags = active ? platform::kDisplayConfigPathActive : 0;
  return p;
}

// paths[1] is the only inactive candidate whose source 1 and target 1 are both free and whose
// target is available.
TEST(EnablePathPlan, KeepsTheActivePathsAndAddsAFreeCandidate) {
  const std::vector<platform::DisplayConfigPathInfo> paths = {path(0, 0, true), path(1, 1, false), path(0, 2, false),
                                                              path(2, 0, false), path(3, 3, false, false)};
  const auto plan = enable_path_plan(paths, paths[1]);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  // The active path keeps its mode index. The added candidate is flagged active with both mode
  // indexes left invalid.
  EXPECT_EQ((*plan)[0].sourceInfo.modeInfoIdx, 0u);
  EXPECT_EQ((*plan)[1].sourceInfo.id, 1u);
  EXPECT_EQ((*plan)[1].flags, platform::kDisplayConfigPathActive);
  EXPECT_EQ((*plan)[1].sourceInfo.modeInfoIdx, platform::kModeIdxInvalid);
  EXPECT_EQ((*plan)[1].targetInfo.modeInfoIdx, platform::kModeIdxInvalid);
  EXPECT_FALSE(enable_path_plan(paths, paths[0]));  // already active
  EXPECT_FALSE(enable_path_plan(paths, paths[2]));  // its source is in use
  EXPECT_FALSE(enable_path_plan(paths, paths[3]));  // its target is in use
  EXPECT_FALSE(enable_path_plan(paths, paths[4]));  // no target
}

}  // namespace
}  // namespace talvex::vdd
