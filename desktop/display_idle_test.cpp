#include "desktop/display_idle.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/simulated/simulated_power.h"

namespace talvex::desktop {
namespace {

using sim::SimulatedPc;

constexpr const char* kBalanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr const char* kOther = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

Json pair(std::int64_t ac, std::int64_t dc) { return Json{{"ac", ac}, {"dc", dc}}; }

Json scheme_values(std::int64_t display_ac, std::int64_t display_dc, std::int64_t sleep, std::int64_t unattended) {
  return Json{{"display", pair(display_ac, display_dc)},
              {"sleep", pair(sleep, sleep)},
              {"unattended", pair(unattended, unattended)},
              {"hibernate_idle", pair(10800, 10800)},
              {"wake_timers", pair(1, 1)}};
}

Json machine(Json balanced = scheme_values(600, 300, 1800, 120)) {
  Json state = SimulatedPc::default_state();
  state["power_schemes"] = Json{{"active", kBalanced},
                                {"schemes", Json{{kBalanced, std::move(balanced)},
                                                 {kOther, scheme_values(900, 900, 3600, 120)}}}};
  return state;
}

Json snapshot(const std::string& scheme, Json display, Json sleep, Json unattended) {
  return Json{{"active_scheme", scheme},
              {"display_timeout_seconds", std::move(display)},
              {"sleep_timeout_seconds", std::move(sleep)},
              {"unattended_timeout_seconds", std::move(unattended)}};
}

void set_fault(SimulatedPc& pc, const std::string& call, int at, std::uint32_t error, int times = 1) {
  pc.update([&](Json& doc) {
    doc["faults"].push_back(Json{{"call", call}, {"at", at}, {"error", error}, {"times", times}, {"seen", 0}});
  });
}

// The Windows layer over the simulated power scheme, with a hook before each write and
// before each scheme re-apply, where the tests play the other party.
class HookedLayer : public WindowsDisplayIdle {
 public:
  explicit HookedLayer(std::shared_ptr<platform::PowerScheme> native) : WindowsDisplayIdle(std::move(native)) {}
  void write_display_timeout(const std::string& scheme, const std::string& source, std::int64_t seconds) override {
    if (before_write) before_write("display:" + source);
    WindowsDisplayIdle::write_display_timeout(scheme, source, seconds);
  }
  void apply_scheme(const std::string& scheme) override {
    if (before_apply) before_apply();
    WindowsDisplayIdle::apply_scheme(scheme);
  }
  std::function<void(const std::string&)> before_write;
  std::function<void()> before_apply;
};

struct IdleRig {
  explicit IdleRig(Json state = machine())
      : pc(SimulatedPc::in_memory(std::move(state))),
        native(std::make_shared<sim::SimulatedPowerScheme>(pc)),
        layer(std::make_shared<HookedLayer>(native)),
        controller(layer) {}

  Json scheme(const std::string& guid) { return sim::power_schemes_section(pc->state())["schemes"][guid]; }
  std::string active() { return sim::power_schemes_section(pc->state())["active"].get<std::string>(); }
  // The journalled calls that change something, as "call setting:source=value".
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const Json& e : pc->journal_entries()) {
      const std::string call = e["call"].get<std::string>();
      if (call.rfind("PowerWrite", 0) == 0) {
        out.push_back(e["setting"].get<std::string>() + ":" + e["source"].get<std::string>() + "=" +
                      std::to_string(e["value"].get<std::int64_t>()));
      } else if (call == "PowerSetActiveScheme" || call == "SetThreadExecutionState") {
        out.push_back(call);
      }
    }
    return out;
  }

  std::shared_ptr<SimulatedPc> pc;
  std::shared_ptr<sim::SimulatedPowerScheme> native;
  std::shared_ptr<HookedLayer> layer;
  DisplayIdleController controller;
};

DisplayIdleError failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const DisplayIdleError& e) {
    return e;
  }
  ADD_FAILURE() << "no DisplayIdleError";
  return DisplayIdleError("", "");
}

const std::string kConfigureFailed =
    "The idle settings could not be verified; this app's changes were restored where possible and "
    "conflicting external values were preserved.";

TEST(DisplayIdleLayer, GuidsTravelInWindowsLayout) {
  const auto g = platform::guid_from_text(VIDEOIDLE);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Data1, 0x3c0bc021u);
  EXPECT_EQ(g->Data2, 0xc8a8u);
  EXPECT_EQ(g->Data3, 0x4e07u);
  const std::uint8_t tail[8] = {0xa9, 0x73, 0x6b, 0x14, 0xcb, 0xcb, 0x2b, 0x7e};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g->Data4[i], tail[i]) << i;
  EXPECT_EQ(platform::guid_to_text(*g), VIDEOIDLE);
  EXPECT_EQ(platform::guid_to_text(*platform::guid_from_text("3C0BC021-C8A8-4E07-A973-6B14CBCB2B7E")), VIDEOIDLE);
  EXPECT_FALSE(platform::guid_from_text("3c0bc021c8a8-4e07-a973-6b14cbcb2b7e-").has_value());
}

TEST(DisplayIdleLayer, NativeFailuresAreNamedAndTheSchemeMemoryIsAlwaysReleased) {
  const std::vector<std::tuple<std::uint32_t, std::string>> cases = {
      {5, "DISPLAY_IDLE_PERMISSION_DENIED"}, {1260, "DISPLAY_IDLE_PERMISSION_DENIED"}, {2, "DISPLAY_IDLE_NATIVE_ERROR"}};
  for (const auto& [error, code] : cases) {
    IdleRig rig;
    set_fault(*rig.pc, "PowerGetActiveScheme", 1, error);
    const auto e = failure_of([&] { rig.layer->active_scheme(); });
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), "PowerGetActiveScheme failed (Windows error " + std::to_string(error) + ").");
    EXPECT_EQ(e.details(), (Json{{"operation", "PowerGetActiveScheme"}, {"win32_error", error}}));
  }
  IdleRig rig;
  EXPECT_EQ(rig.layer->active_scheme(), kBalanced);
  rig.controller.configure_five_minutes();
  rig.controller.status();
  EXPECT_EQ(rig.native->live_allocations(), 0u);

  WindowsDisplayIdle missing(nullptr);
  const auto e = failure_of([&] { missing.active_scheme(); });
  EXPECT_EQ(e.code(), "NOT_SUPPORTED");
  EXPECT_EQ(e.message(), "Windows display idle settings are unavailable.");
}

TEST(DisplayIdleConfigure, WritesOnlyWhatDiffersInOrderAndReappliesOnce) {
  IdleRig rig;
  const Json result = rig.controller.configure_five_minutes();
  EXPECT_EQ(rig.changes(), (std::vector<std::string>{"SetThreadExecutionState", "display:ac=300", "sleep:ac=0",
                                                     "sleep:dc=0", "unattended:ac=0", "unattended:dc=0",
                                                     "PowerSetActiveScheme"}));
  Json expected = display_idle_policy_fixed();
  expected["timeout_seconds"] = 300;
  expected["mode"] = "windows_idle";
  expected["settings_applied"] = true;
  expected["configuration_verified"] = true;
  expected["idle_timer_reset"] = true;
  expected["already_configured"] = false;
  expected["active_scheme"] = kBalanced;
  expected["previous"] = snapshot(kBalanced, pair(600, 300), pair(1800, 1800), pair(120, 120));
  expected["current"] = snapshot(kBalanced, pair(300, 300), pair(0, 0), pair(0, 0));
  expected["sleep_policy_written"] = true;
  expected["unattended_policy_written"] = true;
  expected["automatic_sleep_disabled"] = true;
  expected["message"] =
      "Windows now uses five-minute display idle and no normal or unattended automatic idle sleep on AC and "
      "battery power. Manual sleep remains available. These settings remain after this app closes.";
  EXPECT_EQ(result, expected);
  EXPECT_EQ(rig.scheme(kBalanced)["hibernate_idle"], pair(10800, 10800));  // never touched

  // Again: nothing to write, nothing re-applied, the idle timer still reset.
  rig.pc->clear_journal();
  const Json again = rig.controller.configure_five_minutes();
  EXPECT_EQ(rig.changes(), (std::vector<std::string>{"SetThreadExecutionState"}));
  EXPECT_EQ(again["already_configured"], true);
  EXPECT_EQ(again["sleep_policy_written"], false);
  EXPECT_EQ(again["unattended_policy_written"], false);
  EXPECT_EQ(again["previous"], again["current"]);

  rig.pc->clear_journal();
  const Json never = rig.controller.configure_never();
  EXPECT_EQ(rig.changes(), (std::vector<std::string>{"SetThreadExecutionState", "display:ac=0", "display:dc=0",
                                                     "PowerSetActiveScheme"}));
  EXPECT_EQ(never["mode"], "windows_never");
  EXPECT_EQ(never["timeout_seconds"], 0);
  EXPECT_EQ(never["message"],
            "Windows display automatic timeout is disabled on AC and battery power. Normal and unattended "
            "automatic sleep are disabled. Physical illumination is unverified.");
}

Json empty_rollback() {
  return Json{{"attempted", false},         {"restored_sources", Json::array()}, {"errors", Json::array()},
              {"configuration_restored", nullptr}, {"not_required", true},     {"old_scheme_reactivated", false},
              {"conflicts", Json::array()}, {"already_original", Json::array()}};
}

// A rollback record after something was written, without `current`.
Json attempted(Json restored, Json errors, bool configuration_restored, Json conflicts, Json already_original,
               bool applied) {
  return Json{{"attempted", true},
              {"restored_sources", std::move(restored)},
              {"errors", std::move(errors)},
              {"configuration_restored", configuration_restored},
              {"not_required", false},
              {"old_scheme_reactivated", false},
              {"conflicts", std::move(conflicts)},
              {"already_original", std::move(already_original)},
              {"rollback_applied_to_active_scheme", applied}};
}

TEST(DisplayIdleConfigure, ASchemeSwitchBetweenWritesRestoresTheFirstSchemeWithoutActivatingIt) {
  IdleRig rig;
  // The user activates the other scheme just before the second AC write (sleep:ac).
  rig.pc->update([](Json& doc) {
    doc["power_schemes"]["activations"] =
        Json::array({Json{{"call", "PowerWriteACValueIndex"}, {"at", 2}, {"scheme", kOther}, {"seen", 0}}});
  });
  const auto e = failure_of([&] { rig.controller.configure_five_minutes(); });
  EXPECT_EQ(e.code(), "DISPLAY_IDLE_SCHEME_CHANGED");
  EXPECT_EQ(e.message(), kConfigureFailed);

  Json expected = display_idle_policy_fixed();
  expected["timeout_seconds"] = 300;
  expected["mode"] = "windows_idle";
  expected["settings_applied"] = false;
  expected["configuration_verified"] = false;
  expected["idle_timer_reset"] = true;
  const Json before = snapshot(kBalanced, pair(600, 300), pair(1800, 1800), pair(120, 120));
  expected["previous"] = before;
  expected["rollback"] =
      attempted(Json::array({"sleep:ac", "display:ac"}), Json::array(), true, Json::array(), Json::array(), false);
  expected["rollback"]["current"] = before;
  expected["sleep_policy_written"] = true;
  expected["unattended_policy_written"] = false;
  expected["cause"] = Json{{"code", "DISPLAY_IDLE_SCHEME_CHANGED"},
                           {"message", "The active Windows power scheme changed during this request."}};
  expected["native_details"] = Json{{"expected_scheme", kBalanced}, {"actual_scheme", kOther}};
  EXPECT_EQ(e.details(), expected);
  EXPECT_EQ(rig.active(), kOther);  // the other party's choice stands
  EXPECT_EQ(rig.scheme(kBalanced), scheme_values(600, 300, 1800, 120));
  EXPECT_EQ(rig.scheme(kOther), scheme_values(900, 900, 3600, 120));
}

TEST(DisplayIdleConfigure, FailuresRollBackOnlyTheirOwnValues) {
  struct Case {
    const char* name;
    std::function<void(IdleRig&)> arrange;
    std::string code;
    Json rollback;  // the record without `current`
    Json scheme;    // Balanced afterwards
  };
  const Json untouched = scheme_values(600, 300, 1800, 120);
  Json third = untouched;
  third["display"]["ac"] = 900;
  Json partial = untouched;
  partial["unattended"]["dc"] = 0;  // its read failed, so it stays as written
  const std::vector<Case> cases = {
      {"a third value appears before the re-apply, which is refused",
       [](IdleRig& r) {
         r.layer->before_apply = [&r] {
           r.pc->update([](Json& d) { d["power_schemes"]["schemes"][kBalanced]["display"]["ac"] = 900; });
         };
         set_fault(*r.pc, "PowerSetActiveScheme", 1, 5);
       },
       "DISPLAY_IDLE_PERMISSION_DENIED",
       attempted(Json::array({"unattended:dc", "unattended:ac", "sleep:dc", "sleep:ac"}), Json::array(), false,
                 Json::array({Json{{"setting", "display"},
                                   {"source", "ac"},
                                   {"original", 600},
                                   {"our_value", 300},
                                   {"observed", 900},
                                   {"external_value_preserved", true}}}),
                 Json::array(), true),
       third},
      {"a write fails",
       [](IdleRig& r) { set_fault(*r.pc, "PowerWriteDCValueIndex", 1, 87); },
       "DISPLAY_IDLE_NATIVE_ERROR",
       attempted(Json::array({"sleep:ac", "display:ac"}), Json::array(), true, Json::array(), Json::array({"sleep:dc"}), true),
       untouched},
      {"Windows does not retain the display value",
       [](IdleRig& r) { r.pc->update([](Json& d) { d["power_schemes"]["unretained"] = Json::array({"display:ac"}); }); },
       "DISPLAY_IDLE_VERIFY_FAILED",
       attempted(Json::array({"unattended:dc", "unattended:ac", "sleep:dc", "sleep:ac"}), Json::array(), true, Json::array(), Json::array({"display:ac"}), true),
       untouched},
      {"a read during the rollback fails",
       [](IdleRig& r) {
         set_fault(*r.pc, "PowerSetActiveScheme", 1, 31);
         // 3 DC reads before, then the rollback's reads: unattended:dc is the first of them.
         set_fault(*r.pc, "PowerReadDCValueIndex", 4, 21);
       },
       "DISPLAY_IDLE_NATIVE_ERROR",
       attempted(Json::array({"unattended:ac", "sleep:dc", "sleep:ac", "display:ac"}), Json::array({Json{{"code", "DISPLAY_IDLE_NATIVE_ERROR"},
                                         {"message", "PowerReadDCValueIndex failed (Windows error 21)."}}}), false, Json::array(), Json::array(), true),
       partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleRig rig;
    c.arrange(rig);
    const auto e = failure_of([&] { rig.controller.configure_five_minutes(); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), kConfigureFailed);
    Json rollback = e.details()["rollback"];
    ASSERT_TRUE(rollback.contains("current"));
    rollback.erase("current");
    EXPECT_EQ(rollback, c.rollback);
    EXPECT_EQ(e.details()["cause"]["code"], c.code);
    EXPECT_EQ(rig.scheme(kBalanced), c.scheme);
  }
}

TEST(DisplayIdleConfigure, NothingWrittenMeansNothingToRollBack) {
  {
    IdleRig rig;
    set_fault(*rig.pc, "PowerReadDCValueIndex", 2, 2);
    const auto e = failure_of([&] { rig.controller.configure_never(); });
    // Before anything is written the failure is raised as it is.
    EXPECT_EQ(e.code(), "DISPLAY_IDLE_NATIVE_ERROR");
    EXPECT_EQ(e.message(), "PowerReadDCValueIndex failed (Windows error 2).");
  }
  {
    IdleRig rig;
    rig.pc->update([](Json& d) {
      d["power_schemes"]["schemes"][kBalanced]["sleep"]["dc"] = 4294967295LL;  // the top of the range reads
    });
    set_fault(*rig.pc, "SetThreadExecutionState", 1, 5);
    const auto e = failure_of([&] { rig.controller.configure_never(); });
    EXPECT_EQ(e.code(), "DISPLAY_IDLE_TIMER_RESET_FAILED");
    EXPECT_EQ(e.details()["idle_timer_reset"], false);
    EXPECT_EQ(e.details()["rollback"], empty_rollback());
    EXPECT_EQ(e.details()["cause"],
              (Json{{"code", "DISPLAY_IDLE_TIMER_RESET_FAILED"}, {"message", "The display idle timer could not be reset."}}));
    EXPECT_EQ(e.details()["previous"]["sleep_timeout_seconds"], pair(1800, 4294967295LL));
  }
}

// A layer that answers a value outside the 32-bit range.
class WideLayer : public HookedLayer {
 public:
  using HookedLayer::HookedLayer;
  Json read_sleep_timeout(const std::string&, const std::string&) override { return 4294967296LL; }
};

TEST(DisplayIdleStatus, ReportsTheSchemeAndTheOptionalPolicies) {
  IdleRig rig;
  set_fault(*rig.pc, "PowerReadDCValueIndex", 5, 31);  // the fifth DC read: wake timers
  const Json status = rig.controller.status();
  Json expected = display_idle_policy_fixed();
  expected["active_scheme"] = kBalanced;
  expected["display_timeout_seconds"] = pair(600, 300);
  expected["sleep_timeout_seconds"] = pair(1800, 1800);
  expected["unattended_timeout_seconds"] = pair(120, 120);
  expected["settings_read_verified"] = true;
  expected["additional_sleep_policies"] = Json{
      {"hibernate_idle",
       {{"setting_id", HIBERNATEIDLE},
        {"unit", "seconds"},
        {"read_only", true},
        {"ac", {{"value", 10800}, {"error", nullptr}}},
        {"dc", {{"value", 10800}, {"error", nullptr}}}}},
      {"wake_timers",
       {{"setting_id", RTCWAKE},
        {"unit", "index"},
        {"read_only", true},
        {"ac", {{"value", 1}, {"error", nullptr}}},
        {"dc",
         {{"value", nullptr},
          {"error",
           {{"code", "DISPLAY_IDLE_NATIVE_ERROR"},
            {"message", "PowerReadDCValueIndex failed (Windows error 31)."},
            {"win32_error", 31}}}}}}}};
  expected["configured_never"] = false;
  expected["configured_five_minutes"] = false;
  expected["automatic_sleep_disabled"] = false;
  EXPECT_EQ(status, expected);

  rig.controller.configure_never();
  const Json after = rig.controller.status();
  EXPECT_EQ(after["configured_never"], true);
  EXPECT_EQ(after["automatic_sleep_disabled"], true);
  EXPECT_EQ(after["mode"], "windows_idle");
  EXPECT_EQ(after["timeout_seconds"], 300);

  auto pc = SimulatedPc::in_memory(machine());
  DisplayIdleController wide(std::make_shared<WideLayer>(std::make_shared<sim::SimulatedPowerScheme>(pc)));
  const auto e = failure_of([&] { wide.status(); });
  EXPECT_EQ(e.code(), "DISPLAY_IDLE_READ_FAILED");
  EXPECT_EQ(e.message(), "Windows returned an invalid power timeout.");
}

TEST(DisplayIdleStatus, IsBusyAtOnceWhileAConfigureRuns) {
  IdleRig rig;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  rig.layer->before_write = [&](const std::string&) {
    entered.set_value();
    released.wait();
    rig.layer->before_write = nullptr;
  };
  std::thread configure([&] { rig.controller.configure_five_minutes(); });
  entered.get_future().wait();
  const auto e = failure_of([&] { rig.controller.status(); });
  EXPECT_EQ(e.code(), "DISPLAY_IDLE_BUSY");
  EXPECT_EQ(e.message(), "A display idle setting request is in progress.");
  release.set_value();
  configure.join();
  EXPECT_EQ(rig.controller.status()["configured_five_minutes"], true);
}

}  // namespace
}  // namespace talvex::desktop
