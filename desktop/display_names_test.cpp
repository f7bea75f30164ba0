/*
 * Tests the naming path as the adapter runs it. Each test loads a simulated PC state into
 * NativeMonitors, whose list hook calls query_monitor_names and then apply_monitor_names. Faults
 * injected into the simulated display configuration exercise retries and failures. A scripted
 * configuration feeds raw counts to check the size limits.
 */
#include "desktop/display_names.h"

#include <gtest/gtest.h>

#include "platform/scripted_display_config.h"

#include <functional>

#include "common/crypto.h"
#include "desktop/native_monitors.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_display_config.h"

namespace talvex::desktop {
namespace {

using sim::SimulatedPc;

// One simulated monitor of 1920x1080 at scale 100. The device string becomes the record's id, and
// the description appears as the record's fallback name in these tests.
Json monitor(const std::string& device, int x, bool primary, const std::string& description) {
  return Json{{"device", device}, {"x", x},          {"y", 0},           {"width", 1920},
              {"height", 1080},   {"scale", 100},    {"primary", primary}, {"description", description}};
}

// One entry of the simulated display_targets section. Setting fails makes the target name request
// fail, and active false makes it an inactive path.
Json target(const std::string& name, const std::string& path, bool active = true, bool edid = true,
            bool fails = false) {
  return Json{{"name", name}, {"path", path}, {"from_edid", edid}, {"active", active}, {"name_fails", fails}};
}

// Appends a fault to the simulated state that makes the named call return the given error a given
// number of times.
void set_fault(SimulatedPc& pc, const std::string& call, std::uint32_t error, int times) {
  pc.update([&](Json& doc) {
    doc["faults"].push_back(Json{{"call", call}, {"at", 1}, {"error", error}, {"times", times}, {"seen", 0}});
  });
}

// The adapter's road: the monitor list with the display configuration's names applied in
// enumeration order, then sorted.
struct NamesRig {
  // Members are built in declaration order, so config exists before monitors installs the hook
  // that uses it. Every listing runs a fresh query and applies its names.
  explicit NamesRig(Json state)
      : pc(SimulatedPc::in_memory(std::move(state))),
        display(sim::simulated_display_services(pc)),
        config(std::make_shared<sim::SimulatedDisplayConfig>(pc)),
        monitors(display, std::make_shared<ManualClock>(), nullptr, [this](Json& list) {
          list = apply_monitor_names(list, query_monitor_names(config.get(), *display.display));
        }) {}

  // Lists the monitors and returns the record with this id, or null when none matches.
  Json by_id(const std::string& id) {
    for (const Json& m : monitors.monitors(true)) {
      if (m["id"] == id) return m;
    }
    return nullptr;
  }

  std::shared_ptr<SimulatedPc> pc;
  platform::DisplayServices display;
  std::shared_ptr<sim::SimulatedDisplayConfig> config;
  NativeMonitors monitors;
};

// Overlays b onto a, with nested objects merged rather than replaced.
Json merged(Json a, const Json& b) {
  a.update(b, true);
  return a;
}

// Repeats the identity key formula, so the expected values are computed rather than copied.
std::string key_of(const std::string& folded_path) { return "ccd_" + sha256_hex(folded_path); }

TEST(MonitorNames, DecorateEachDisplayFromItsTargets) {
  const std::string dell = "\\\\?\\DISPLAY#DEL41B8#5&1&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
  Json base = SimulatedPc::default_state();
  base["monitors"] = Json::array({monitor("\\\\.\\DISPLAY1", 0, true, "Generic PnP Monitor"),
                                  monitor("\\\\.\\DISPLAY2", 1920, false, "Generic PnP Monitor")});
  struct Case {
    const char* name;
    Json targets;  // the display_targets section
    Json display1;  // expected fields of DISPLAY1
  };
  const Json no_identity{{"identity_key", nullptr},
                         {"identity_source", "unavailable"},
                         {"identity_stability", "unverified"},
                         {"persistent_identity_verified", false}};
  // Each case checks only the listed DISPLAY1 fields. The first expects the padded name trimmed
  // and the padded, mixed-case path folded before hashing. The clone expects an ambiguous
  // fallback. The shared folded path expects no identity. The failed lookup expects no candidates
  // but one target. The non-EDID name expects a name but no EDID index.
  const std::vector<Case> cases = {
      {"one EDID target",
       Json{{"\\\\.\\DISPLAY1", Json::array({target("  DELL U2720Q ", "  " + dell + " ")})}},
       Json{{"friendly_name", "DELL U2720Q"},
            {"friendly_name_source", "displayconfig_target_name"},
            {"friendly_name_candidates", Json::array({"DELL U2720Q"})},
            {"friendly_name_ambiguous", false},
            {"display_target_count", 1},
            {"edid_name", "DELL U2720Q"},
            {"edid_name_index", 1},
            {"identity_key", key_of("\\\\?\\display#del41b8#5&1&0&uid4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}")},
            {"identity_source", "ccd_monitor_device_path"},
            {"identity_stability", "local_device_installation"},
            {"persistent_identity_verified", true}}},
      {"a clone onto two monitors",
       Json{{"\\\\.\\DISPLAY1", Json::array({target("DELL U2720Q", dell), target("LG 27UL850", "\\\\?\\DISPLAY#GSM#2")})}},
       merged(Json{{"friendly_name", "Generic PnP Monitor"},
                   {"friendly_name_source", "enum_display_devices"},
                   {"friendly_name_candidates", Json::array({"DELL U2720Q", "LG 27UL850"})},
                   {"friendly_name_ambiguous", true},
                   {"display_target_count", 2},
                   {"edid_name", nullptr},
                   {"edid_name_index", nullptr}},
              no_identity)},
      {"the same path twice once case is folded",
       Json{{"\\\\.\\DISPLAY1", Json::array({target("A", "\\\\?\\DISPLAY#ABC#1")})},
            {"\\\\.\\DISPLAY2", Json::array({target("B", "\\\\?\\display#abc#1")})}},
       merged(Json{{"friendly_name", "A"}, {"display_target_count", 1}}, no_identity)},
      {"a target whose name request fails",
       Json{{"\\\\.\\DISPLAY1", Json::array({target("X", dell, true, true, true)})}},
       merged(Json{{"friendly_name", "Generic PnP Monitor"},
                   {"friendly_name_source", "enum_display_devices"},
                   {"friendly_name_candidates", Json::array()},
                   {"display_target_count", 1},
                   {"edid_name", nullptr}},
              no_identity)},
      {"a name not from the EDID",
       Json{{"\\\\.\\DISPLAY1", Json::array({target("Panel", dell, true, false)})}},
       Json{{"friendly_name", "Panel"}, {"edid_name", nullptr}, {"edid_name_index", nullptr},
            {"persistent_identity_verified", true}}},
  };
  // A new rig per case, so the EDID counters and simulated state start over each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = base;
    state["display_targets"] = c.targets;
    NamesRig rig(state);
    const Json m = rig.by_id("\\\\.\\DISPLAY1");
    for (const auto& [key, value] : c.display1.items()) EXPECT_EQ(m[key], value) << key;
    EXPECT_EQ(m["name"], "Generic PnP Monitor");
    EXPECT_EQ(m["edid_name_index_source"], "controller_enumeration_order");
    EXPECT_EQ(m["external_monitor_index_verified"], false);
  }
}

// Numbering follows the enumeration order given to apply_monitor_names, not the sorted order
// returned to callers.
TEST(MonitorNames, EqualEdidNamesAreNumberedInEnumerationOrderNotSortedOrder) {
  Json state = SimulatedPc::default_state();
  // DISPLAY2 is primary, so the sorted list starts with it.
  state["monitors"] = Json::array({monitor("\\\\.\\DISPLAY1", 0, false, "Generic PnP Monitor"),
                                   monitor("\\\\.\\DISPLAY2", 1920, true, "Generic PnP Monitor")});
  state["display_targets"] = Json{{"\\\\.\\DISPLAY1", Json::array({target("DELL P2419H", "\\\\?\\p1")})},
                                  {"\\\\.\\DISPLAY2", Json::array({target("DELL P2419H", "\\\\?\\p2")})}};
  NamesRig rig(state);
  const Json list = rig.monitors.monitors(true);
  ASSERT_EQ(list.size(), 2u);
  // DISPLAY2 sorts first as primary, yet it gets index 2 because it was enumerated second.
  EXPECT_EQ(list[0]["id"], "\\\\.\\DISPLAY2");
  EXPECT_EQ(list[0]["edid_name_index"], 2);
  EXPECT_EQ(list[1]["edid_name_index"], 1);
  EXPECT_EQ(list[0]["identity_key"], key_of("\\\\?\\p2"));
}

// Compares active-only queries with all-path queries. The all-path query keeps a GDI name's active
// targets and narrows a fully inactive output to the target its interface path names.
TEST(MonitorNames, InactivePathsAreReducedToTheOutputsOwnMonitor) {
  Json state = SimulatedPc::default_state();
  state["display_targets"] = Json{
      {"\\\\.\\DISPLAY1", Json::array({target("Off", "\\\\?\\old", false), target("On", "\\\\?\\on")})},
      // A switched-off output: only inactive targets; its interface path names the first.
      {"\\\\.\\DISPLAY7", Json::array({target("Virtual", "\\\\?\\MTT#7", false), target("Other", "\\\\?\\x", false)})}};
  NamesRig rig(state);
  // The active-only query drops DISPLAY7 entirely and keeps only DISPLAY1's active target.
  const Json active_only = query_monitor_names(rig.config.get(), *rig.display.display);
  EXPECT_EQ(active_only["names_by_gdi"],
            (Json{{"\\\\.\\DISPLAY1", Json::array({Json{{"name", "On"}, {"device_path", "\\\\?\\on"}, {"active", true},
                                                        {"from_edid", true}, {"lookup_succeeded", true}}})}}));
  const Json all = query_monitor_names(rig.config.get(), *rig.display.display, true);
  EXPECT_EQ(all["query_succeeded"], true);
  EXPECT_EQ(all["names_by_gdi"]["\\\\.\\DISPLAY1"].size(), 1u);
  EXPECT_EQ(all["names_by_gdi"]["\\\\.\\DISPLAY1"][0]["name"], "On");
  // DISPLAY7 is reduced to the target matching its interface path, and the stored path is
  // case-folded.
  EXPECT_EQ(all["names_by_gdi"]["\\\\.\\DISPLAY7"],
            (Json::array({Json{{"name", "Virtual"}, {"device_path", "\\\\?\\mtt#7"}, {"active", false},
                               {"from_edid", true}, {"lookup_succeeded", true}}})));
}

// Each faulted QueryDisplayConfig answer uses up one attempt. With two faults, the third query
// succeeds; with three, the lookup is empty. Either way, three queries appear in the journal.
TEST(MonitorNames, AChangingConfigurationIsAskedAtMostThreeTimes) {
  for (const auto& [changes, succeeded] : std::vector<std::pair<int, bool>>{{2, true}, {3, false}}) {
    NamesRig rig(SimulatedPc::default_state());
    set_fault(*rig.pc, "QueryDisplayConfig", 122, changes);
    const Json lookup = query_monitor_names(rig.config.get(), *rig.display.display);
    EXPECT_EQ(lookup["query_succeeded"], succeeded) << changes;
    int queries = 0;
    for (const Json& e : rig.pc->journal_entries()) queries += e["call"] == "QueryDisplayConfig";
    EXPECT_EQ(queries, 3);
  }
  NamesRig rig(SimulatedPc::default_state());
  // A size-query failure is not retried and gives the empty lookup at once.
  set_fault(*rig.pc, "GetDisplayConfigBufferSizes", 31, 1);
  EXPECT_EQ(query_monitor_names(rig.config.get(), *rig.display.display), empty_name_lookup());
  // Without names every record keeps its own.
  const Json m = rig.by_id("\\\\.\\DISPLAY1");
  EXPECT_EQ(m["display_target_count"], 1);  // the fault fired once; this list was named
  // This QueryDisplayConfig error is not the retried one, so the listing's query fails and the
  // record keeps its own name and source, with no targets and no identity.
  set_fault(*rig.pc, "QueryDisplayConfig", 31, 1);
  const Json unnamed = rig.by_id("\\\\.\\DISPLAY1");
  EXPECT_EQ(unnamed["friendly_name"], "Generic PnP Monitor");
  EXPECT_EQ(unnamed["friendly_name_source"], "enum_display_devices");
  EXPECT_EQ(unnamed["display_target_count"], 0);
  EXPECT_EQ(unnamed["identity_key"], nullptr);
  EXPECT_EQ(query_monitor_names(nullptr, *rig.display.display), empty_name_lookup());
}

using CountingConfig = platform::ScriptedDisplayConfig;

// Each case is path count, mode count, paths returned and the expected success. The exact limits
// pass, one over either limit fails, zero counts with one returned path fit the one-element
// buffer, and three paths returned into a two-element buffer fail.
TEST(MonitorNames, CountsBeyondTheLimitsOrTheAllocationGiveTheEmptyLookup) {
  auto pc = SimulatedPc::in_memory();
  const auto display = sim::simulated_display_services(pc);
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool>> cases = {
      {4096, 16384, 0, true}, {4097, 1, 0, false}, {1, 16385, 0, false}, {0, 0, 1, true}, {2, 0, 3, false}};
  for (const auto& [paths, modes, returned, ok] : cases) {
    CountingConfig config;
    config.sizes_paths = paths;
    config.sizes_modes = modes;
    config.returned_paths = returned;
    EXPECT_EQ(query_monitor_names(&config, *display.display)["query_succeeded"], ok) << paths << " " << modes;
  }
}

}  // namespace
}  // namespace talvex::desktop
