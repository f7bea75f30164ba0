/*
 * Tests CursorReader against a scripted CursorApi and a Rig that returns scripted desktop states
 * and monitor lists in turn. map_cursor is called directly to check half-open edges, gaps,
 * duplicated displays and how cursor flags map to visibility. snapshot() is tested end to end: for
 * an available sample, for each failed step together with whether the cursor was read first, and
 * for physical pixels of a simulated cursor on a monitor scaled to 150. Each end-to-end case also
 * checks that the thread's DPI context ends where it began.
 */
#include "desktop/cursor_reader.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "desktop/native_monitors.h"
#include "platform/simulated/simulated_system.h"

namespace talvex::desktop {
namespace {

using platform::CursorInfo;
using platform::DpiAwarenessContext;

Json monitor(const std::string& id, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
             bool primary = false) {
  return Json{{"id", id}, {"x", x}, {"y", y}, {"width", w}, {"height", h}, {"primary", primary}};
}

// The left monitor covers columns 0 to 1919 and rows 0 to 1079. The right one covers columns 1920
// to 3199 but only rows 0 to 1023, so points below it map to no monitor.
const Json kTwoSideBySide = Json::array({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true),
                                         monitor("\\\\.\\DISPLAY2", 1920, 0, 1280, 1024)});

// user32 as a script: the cursor it reports, whether calls fail, and the thread's context.
class ScriptedUser32 : public platform::CursorApi {
 public:
  // Counts calls even when failing, which lets tests tell whether the reader got as far as the
  // cursor query; a wrong cbSize is refused.
  bool GetCursorInfo(CursorInfo* info) override {
    ++cursor_calls;
    if (info->cbSize != platform::kCursorInfoSize || cursor_fails) return false;
    info->flags = flags;
    info->ptScreenPos = {x, y};
    return true;
  }
  bool HasSetThreadDpiAwarenessContext() override { return has_dpi; }
  // Returns 0 on a scripted failure, which the reader treats as a refused switch. Otherwise it
  // stores the new context and returns the old one, so `context` shows afterwards whether it was
  // put back.
  DpiAwarenessContext SetThreadDpiAwarenessContext(DpiAwarenessContext next) override {
    if (dpi_fails) return 0;
    const DpiAwarenessContext previous = context;
    context = next;
    return previous;
  }
  std::uint32_t last_error() override { return 0; }

  // By default the cursor is showing at (100, 100) on the left monitor, and the thread starts
  // DPI-unaware.
  std::uint32_t flags = platform::kCursorShowing;
  std::int32_t x = 100;
  std::int32_t y = 100;
  bool cursor_fails = false;
  bool has_dpi = true;
  bool dpi_fails = false;
  DpiAwarenessContext context = platform::kDpiContextUnaware;
  int cursor_calls = 0;
};

struct Rig {
  std::shared_ptr<ScriptedUser32> user32 = std::make_shared<ScriptedUser32>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'738'311'330.1239);
  // Each call takes the next entry. For example, {available, locked} passes the first desktop
  // check and fails the second one, which comes after the cursor read.
  std::vector<Json> desktop_states = {Json{{"desktop_state", "available"}}};
  std::vector<Json> monitor_lists = {kTwoSideBySide};
  std::size_t desktop_calls = 0;
  std::size_t monitor_calls = 0;
  bool monitors_throw = false;

  // The scripted answers are used in turn; the last one repeats.
  CursorReader reader() {
    return CursorReader(
        user32,
        [this] { return desktop_states[std::min(desktop_calls++, desktop_states.size() - 1)]; },
        [this] {
          // Thrown on the first listing, before the cursor read; snapshot() is expected to turn it
          // into CURSOR_QUERY_FAILED.
          if (monitors_throw) throw AdapterError("PLATFORM_ERROR", "EnumDisplayMonitors failed (5): Access is denied.");
          return monitor_lists[std::min(monitor_calls++, monitor_lists.size() - 1)];
        },
        [](const Json& monitors) { return display_topology_hash(monitors); }, clock);
  }
};

// Checks the shape empty_sample produces: state and code set, every coordinate and monitor field
// null, visibility and mapping unknown.
void expect_empty(const Json& sample, const std::string& state, const std::string& code) {
  EXPECT_EQ(sample["state"], state) << sample;
  EXPECT_EQ(sample["error_code"], code) << sample;
  for (const char* key : {"visible", "desktop", "monitor_id", "monitor_local", "monitor_bounds",
                          "display_topology_hash"}) {
    EXPECT_TRUE(sample[key].is_null()) << key << " " << sample;
  }
  EXPECT_EQ(sample["visibility"], "unknown");
  EXPECT_EQ(sample["monitor_mapping"], "unknown");
}

TEST(CursorMapping, PointsMapByHalfOpenMonitorBounds) {
  const Json duplicated = Json::array({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true),
                                       monitor("\\\\.\\DISPLAY2", 0, 0, 1920, 1080)});
  const Json with_gap = Json::array({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true),
                                     monitor("\\\\.\\DISPLAY2", 2000, 0, 1280, 1024)});
  struct Case {
    const char* what;
    Json monitors;
    std::int64_t x, y;
    const char* mapping;
    Json monitor_id;
    Json local;
  };
  // "below the shorter monitor": x 2000 lies past the left monitor and y 1024 is not below 0 +
  // 1024, so no monitor matches. "in the gap": 1950 lies between 1920 and 2000. Duplicated
  // displays both contain (10, 10).
  const std::vector<Case> cases = {
      {"left edge of the right monitor", kTwoSideBySide, 1920, 0, "unique", "\\\\.\\DISPLAY2",
       Json{{"x", 0}, {"y", 0}}},
      {"last column of the left monitor", kTwoSideBySide, 1919, 1079, "unique", "\\\\.\\DISPLAY1",
       Json{{"x", 1919}, {"y", 1079}}},
      {"below the shorter monitor", kTwoSideBySide, 2000, 1024, "none", nullptr, nullptr},
      {"in the gap", with_gap, 1950, 10, "none", nullptr, nullptr},
      {"duplicated displays", duplicated, 10, 10, "ambiguous", nullptr, nullptr},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    // Flag 1 is the showing bit; the hash is passed through unchanged as a plain string.
    const Json sample = CursorReader::map_cursor(CursorReader::empty_sample(clock), 1, c.x, c.y,
                                                 c.monitors, "hash");
    EXPECT_EQ(sample["state"], "available") << c.what;
    EXPECT_EQ(sample["monitor_mapping"], c.mapping) << c.what;
    EXPECT_EQ(sample["monitor_id"], c.monitor_id) << c.what;
    EXPECT_EQ(sample["monitor_local"], c.local) << c.what;
    EXPECT_EQ(sample["desktop"], (Json{{"x", c.x}, {"y", c.y}})) << c.what;
    EXPECT_EQ(sample["display_topology_hash"], "hash") << c.what;
    EXPECT_FALSE(sample.contains("error_code")) << c.what;
  }
  // Bounds copy the matched monitor's origin and its own width and height.
  const Json right = CursorReader::map_cursor(CursorReader::empty_sample(clock), 1, 1920, 5,
                                              kTwoSideBySide, "hash");
  EXPECT_EQ(right["monitor_bounds"], (Json{{"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 1024}}));
}

TEST(CursorMapping, FlagsGiveTheVisibility) {
  struct Case {
    std::uint32_t flags;
    const char* visibility;
    Json visible;
  };
  // Flag 3 sets both known bits and reads as suppressed because that bit is tested first; 4 and 5
  // carry an unknown bit and read as unknown.
  const std::vector<Case> cases = {{0, "hidden", false},     {1, "showing", true},
                                   {2, "suppressed", false}, {3, "suppressed", false},
                                   {4, "unknown", nullptr},  {5, "unknown", nullptr}};
  ManualClock clock;
  for (const Case& c : cases) {
    const Json sample = CursorReader::map_cursor(CursorReader::empty_sample(clock), c.flags, 5, 5,
                                                 kTwoSideBySide, "hash");
    EXPECT_EQ(sample["visibility"], c.visibility) << c.flags;
    EXPECT_EQ(sample["visible"], c.visible) << c.flags;
  }
}

TEST(CursorReader, AvailableSampleCarriesTheFirstListsHashAndTheReadersTime) {
  Rig rig;
  // The point (2000, 30) falls on the right monitor.
  rig.user32->x = 2000;
  rig.user32->y = 30;
  const Json sample = rig.reader().snapshot();
  EXPECT_EQ(sample["state"], "available") << sample;
  EXPECT_EQ(sample["monitor_id"], "\\\\.\\DISPLAY2");
  EXPECT_EQ(sample["display_topology_hash"], *display_topology_hash(kTwoSideBySide));
  // The clock's fraction .1239 is expected to appear as .123, followed by the +00:00 offset.
  EXPECT_EQ(sample["observed_at"], "2025-01-31T08:15:30.123+00:00");
  EXPECT_EQ(sample["coordinate_unit"], "physical_pixel");
  EXPECT_EQ(sample["source"], "GetCursorInfo");
  EXPECT_EQ(sample["input_execution"], false);
  EXPECT_EQ(sample["snapshot_only"], true);
  EXPECT_EQ(rig.user32->context, platform::kDpiContextUnaware) << "the DPI context is put back";
}

TEST(CursorReader, EveryFailedStepAnswersWithoutCoordinates) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
    const char* state;
    const char* code;
    bool cursor_read;
  };
  const Json added = Json::array({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true),
                                  monitor("\\\\.\\DISPLAY2", 1920, 0, 1280, 1024),
                                  monitor("\\\\.\\DISPLAY3", 3200, 0, 800, 600)});
  // cursor_read separates failures before GetCursorInfo from those after it. A monitor added
  // between the two lists, or a lock seen by the second state check, discards a cursor point that
  // was already read.
  const std::vector<Case> cases = {
      {"locked", [](Rig& r) { r.desktop_states = {Json{{"desktop_state", "locked"}}}; }, "locked",
       "LOCKED", false},
      {"unavailable", [](Rig& r) { r.desktop_states = {Json{{"desktop_state", "unavailable"}}}; },
       "unavailable", "DESKTOP_UNAVAILABLE", false},
      {"no DPI function", [](Rig& r) { r.user32->has_dpi = false; }, "unavailable",
       "DPI_CONTEXT_UNAVAILABLE", false},
      {"DPI switch refused", [](Rig& r) { r.user32->dpi_fails = true; }, "unavailable",
       "DPI_CONTEXT_UNAVAILABLE", false},
      {"no monitors", [](Rig& r) { r.monitor_lists = {Json::array()}; }, "unavailable",
       "DISPLAY_TOPOLOGY_UNAVAILABLE", false},
      {"cursor query fails", [](Rig& r) { r.user32->cursor_fails = true; }, "unavailable",
       "CURSOR_QUERY_FAILED", true},
      {"monitor list fails", [](Rig& r) { r.monitors_throw = true; }, "unavailable",
       "CURSOR_QUERY_FAILED", false},
      {"monitor added between the lists", [&](Rig& r) { r.monitor_lists = {kTwoSideBySide, added}; },
       "unavailable", "TOPOLOGY_CHANGED", true},
      {"locked after the read",
       [](Rig& r) {
         r.desktop_states = {Json{{"desktop_state", "available"}}, Json{{"desktop_state", "locked"}}};
       },
       "locked", "LOCKED", true},
  };
  // A fresh Rig per case keeps call counters and scripts from leaking between cases.
  for (const Case& c : cases) {
    Rig rig;
    c.setup(rig);
    const Json sample = rig.reader().snapshot();
    SCOPED_TRACE(c.what);
    expect_empty(sample, c.state, c.code);
    EXPECT_EQ(rig.user32->cursor_calls > 0, c.cursor_read);
    // Holds even when the switch was refused, since the context then never changed.
    EXPECT_EQ(rig.user32->context, platform::kDpiContextUnaware) << "the DPI context is put back";
  }
}

TEST(CursorReader, ReadsPhysicalPixelsOfTheSimulatedCursorOnAScaledMonitor) {
  Json state = sim::SimulatedPc::default_state();
  // Per the comment below, an unaware thread sees this monitor's positions in logical pixels.
  state["monitors"][0]["scale"] = 150;
  state["input"] = Json{{"cursor", Json{{"x", 1800}, {"y", 900}}}};
  auto pc = sim::SimulatedPc::in_memory(state);
  auto user32 = std::make_shared<sim::SimulatedCursor>(pc);
  const Json monitors = Json::array({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true)});
  CursorReader reader(
      user32, [] { return Json{{"desktop_state", "available"}}; }, [&] { return monitors; },
      [](const Json& m) { return display_topology_hash(m); });
  const Json sample = reader.snapshot();
  EXPECT_EQ(sample["desktop"], (Json{{"x", 1800}, {"y", 900}})) << sample;
  EXPECT_EQ(sample["visibility"], "showing");

  // A thread left unaware sees logical pixels: the reader's own switch is what makes them exact.
  platform::CursorInfo info;
  info.cbSize = platform::kCursorInfoSize;
  ASSERT_TRUE(user32->GetCursorInfo(&info));
  // 1800 physical pixels at scale 150 read as 1800 / 1.5 = 1200 from an unaware thread.
  EXPECT_EQ(info.ptScreenPos.x, 1200);
  // The reader's own switch was undone after its sample.
  EXPECT_EQ(pc->thread_dpi_context(), platform::kDpiContextUnaware);
}

}  // namespace
}  // namespace talvex::desktop
