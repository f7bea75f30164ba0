/*
 * Tests NativeMonitors against a simulated PC rather than a live desktop. The Machine fixture
 * wires a simulated display, simulated GDI, a manual clock and a recording fake window inventory
 * into one NativeMonitors. Tests make Windows calls fail by adding entries to the simulated PC's
 * fault list, and check which calls ran by reading its journal. The groups cover, in turn, the
 * ordering, naming and DPI handling of the monitor list, the topology hash, region validation, and
 * capture: its pixels, its refusals and its release of GDI objects.
 */
#include "desktop/native_monitors.h"

#include <gtest/gtest.h>

#include "desktop/png_encoder.h"
#include "desktop/png_test_decoder.h"
#include "platform/simulated/framebuffer.h"
#include "platform/simulated/simulated_display.h"

namespace talvex::desktop {
namespace {

// The description is set only when it is not null. Passing nullptr models a monitor with no device
// description, while "" models one whose description is empty; the name tests rely on both cases.
Json monitor_state(const std::string& device, std::int64_t x, std::int64_t y, std::int64_t w,
                   std::int64_t h, std::int64_t scale, bool primary, const Json& description) {
  Json m{{"device", device}, {"x", x},         {"y", y},           {"width", w},
         {"height", h},      {"scale", scale}, {"primary", primary}};
  if (!description.is_null()) m["description"] = description;
  return m;
}

// Four monitors, listed in an enumeration order that differs from the sorted order: one
// scaled primary, two stacked left of it with negative coordinates, one to the right without
// a monitor device attached.
Json four_monitor_desktop() {
  Json state = sim::SimulatedPc::default_state();
  // Seed 7 fixes the simulated desktop pixels. The framebuffer helper below uses the same seed to
  // recompute the pixels a capture should return.
  state["seed"] = 7;
  // Enumeration order here is DISPLAY3, 1, 4, 2, so the expected enumeration_index values are 1,
  // 2, 3 and 4 respectively. Sorted order puts the primary DISPLAY1 first. DISPLAY2 and DISPLAY4
  // share x -1920, so y breaks the tie: -200 before 880. DISPLAY3 at x 2560 comes last.
  state["monitors"] = Json::array({
      monitor_state("\\\\.\\DISPLAY3", 2560, 0, 1280, 1024, 125, false, nullptr),
      monitor_state("\\\\.\\DISPLAY1", 0, 0, 2560, 1440, 150, true, "Dell U2720Q"),
      monitor_state("\\\\.\\DISPLAY4", -1920, 880, 1920, 1080, 100, false, "Generic PnP Monitor"),
      monitor_state("\\\\.\\DISPLAY2", -1920, -200, 1920, 1080, 100, false, ""),
  });
  return state;
}

// A desktop record that lets a capture proceed. The refusal tests copy it and change
// session_locked, desktop_state or error_code.
Json available_desktop() {
  return Json{{"session_locked", false},
              {"session_lock_checked", true},
              {"session_lock_source", "wts_session_info_ex"},
              {"session_scope", "current_process_session"},
              {"desktop_state", "available"}};
}

// Records the arguments of every snapshot and context_for_capture call, so tests can check exactly
// what NativeMonitors passed to the window inventory.
class FakeWindows : public CaptureWindows {
 public:
  Json desktop = available_desktop();
  // By default the snapshot reports an available desktop with no windows, so a capture is not
  // refused at the window-discovery step.
  Json snapshot_answer = Json{{"desktop_state", "available"}, {"windows", Json::array()}};
  int snapshot_calls = 0;
  Json snapshot_monitors;
  bool snapshot_informational = true;
  std::int64_t snapshot_limit = 0;
  Json captured;

  Json desktop_state() override { return desktop; }
  Json snapshot(const Json& monitors, bool include_informational, std::int64_t limit) override {
    ++snapshot_calls;
    snapshot_monitors = monitors;
    snapshot_informational = include_informational;
    snapshot_limit = limit;
    return snapshot_answer;
  }
  // Keeps the desktop rectangle it was given and echoes monitor_id into the returned context. This
  // lets tests see both the rectangle conversion and that the context reaches the capture record.
  Json context_for_capture(const Json&, const Json& rect, const std::string& monitor_id) override {
    captured = rect;
    return Json{{"source", "windows_intersecting_capture"}, {"monitor_id", monitor_id}};
  }
};

struct Machine {
  // The clock values 1'700'000'123.25 and 500.5 are fixed. Capture tests expect captured_at and
  // tick_monotonic to equal them exactly. No namer is passed, so monitors(true) adds no display
  // configuration names here.
  explicit Machine(Json state = four_monitor_desktop())
      : pc(sim::SimulatedPc::in_memory(std::move(state))),
        display(std::make_shared<sim::SimulatedDisplay>(pc)),
        gdi(std::make_shared<sim::SimulatedGdi>(pc)),
        clock(std::make_shared<ManualClock>(1'700'000'123.25, 500.5)),
        windows(std::make_shared<FakeWindows>()),
        native({display, gdi, std::make_shared<sim::SimulatedErrorText>()}, clock, windows) {}

  // Makes the `at`-th call of `call` fail once with `error`. The capture tests use at 2 on
  // SelectObject to reach the restoring select, and on GetMonitorInfoW to reach its second call.
  void fault(const std::string& call, std::int64_t at, std::int64_t error) {
    pc->update([&](Json& s) {
      s["faults"].push_back(
          Json{{"call", call}, {"at", at}, {"error", error}, {"times", 1}, {"seen", 0}});
    });
  }
  // Returns the journal entries of one Windows call in journal order. Tests use them to count
  // calls such as GetDC and to read the arguments of calls such as BitBlt.
  std::vector<Json> journal_of(const std::string& call) {
    std::vector<Json> out;
    for (Json& e : pc->journal_entries()) {
      if (e["call"] == call) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<sim::SimulatedPc> pc;
  std::shared_ptr<sim::SimulatedDisplay> display;
  std::shared_ptr<sim::SimulatedGdi> gdi;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeWindows> windows;
  NativeMonitors native;
};

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& m : list) ids.push_back(m["id"].get<std::string>());
  return ids;
}

// Only AdapterError is caught, so any other exception escapes and fails the test. If nothing is
// thrown, the failure is recorded and an empty error is returned, so the caller's code and message
// checks fail too instead of crashing.
template <typename F>
AdapterError expect_adapter_error(F&& f) {
  try {
    f();
  } catch (const AdapterError& e) {
    return e;
  }
  ADD_FAILURE() << "no AdapterError";
  return AdapterError("", "");
}

// --- monitor list ---

TEST(NativeMonitorList, RecordsArePhysicalAndOrderedPrimaryFirstThenXYId) {
  Machine m;
  const Json list = m.native.monitors();
  // DISPLAY1 (primary), DISPLAY2 (x -1920, y -200), DISPLAY4 (x -1920, y 880), DISPLAY3 (x 2560),
  // as traced in four_monitor_desktop.
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2",
                                                     "\\\\.\\DISPLAY4", "\\\\.\\DISPLAY3"}));
  // The 150% primary reports its physical size although the thread started DPI-unaware.
  EXPECT_EQ(list[0], (Json{{"id", "\\\\.\\DISPLAY1"},
                           {"device_name", "\\\\.\\DISPLAY1"},
                           {"name", "Dell U2720Q"},
                           {"friendly_name", "Dell U2720Q"},
                           {"friendly_name_source", "enum_display_devices"},
                           {"enumeration_index", 2},
                           {"enumeration_source", "EnumDisplayMonitors"},
                           {"x", 0},
                           {"y", 0},
                           {"width", 2560},
                           {"height", 1440},
                           {"primary", true},
                           {"source", "windows-desktop"}}));
  EXPECT_EQ(list[1]["x"], -1920);
  EXPECT_EQ(list[1]["y"], -200);
  // enumeration_index keeps each monitor's 1-based position in the simulated enumeration order,
  // even after sorting: DISPLAY2 was fourth, DISPLAY4 third, DISPLAY3 first.
  EXPECT_EQ(list[1]["enumeration_index"], 4);
  EXPECT_EQ(list[2]["enumeration_index"], 3);
  EXPECT_EQ(list[3]["enumeration_index"], 1);
  EXPECT_EQ(list[3]["width"], 1280);
}

// DISPLAY2 has an empty description and DISPLAY3 has none at all. Both fall back to the GDI device
// name.
TEST(NativeMonitorList, NameFallsBackToDeviceNameWhenTheDescriptionIsMissingOrEmpty) {
  Machine m;
  for (const Json& rec : m.native.monitors()) {
    if (rec["id"] == "\\\\.\\DISPLAY2" || rec["id"] == "\\\\.\\DISPLAY3") {
      EXPECT_EQ(rec["name"], rec["id"]);
      EXPECT_EQ(rec["friendly_name"], rec["id"]);
      EXPECT_EQ(rec["friendly_name_source"], "gdi_device_name");
    }
  }
}

// A namer is supplied, but monitors(false) must neither call it nor read device descriptions. The
// 13 keys are exactly the fields of the primary record checked in the first test.
TEST(NativeMonitorList, WithoutNamesNoDeviceDescriptionIsUsedAndTheNamerIsNotCalled) {
  Machine m;
  int named = 0;
  NativeMonitors native({m.display, m.gdi, std::make_shared<sim::SimulatedErrorText>()}, m.clock,
                        m.windows, [&](Json& list) {
                          ++named;
                          // The namer sets identity_key to null. contains() checks only for the
                          // key, so the later check still sees that the namer ran.
                          for (Json& rec : list) rec["identity_key"] = nullptr;
                        });
  const Json bare = native.monitors(false);
  EXPECT_EQ(named, 0);
  for (const Json& rec : bare) {
    EXPECT_EQ(rec["name"], rec["id"]);
    EXPECT_EQ(rec["friendly_name_source"], "gdi_device_name");
    EXPECT_FALSE(rec.contains("identity_key"));
    EXPECT_EQ(rec.size(), 13u);
  }
  const Json named_list = native.monitors(true);
  EXPECT_EQ(named, 1);
  EXPECT_TRUE(named_list[0].contains("identity_key"));
}

TEST(NativeMonitorList, RunsInPerMonitorAwarenessAndRestoresThePreviousContext) {
  Machine m;
  // The thread is first switched to system-aware. The previous context returned is unaware, which
  // confirms the starting state. The journal is then cleared so that only the calls made by
  // monitors() are counted.
  ASSERT_EQ(m.display->SetThreadDpiAwarenessContext(platform::kDpiContextSystemAware),
            platform::kDpiContextUnaware);
  m.pc->clear_journal();
  m.native.monitors();
  EXPECT_EQ(m.pc->thread_dpi_context(), platform::kDpiContextSystemAware);
  const auto calls = m.journal_of("SetThreadDpiAwarenessContext");
  // DpiScope makes exactly two calls: one entering per-monitor awareness version 2, and one
  // putting back the system-aware context that was current before.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["context"], platform::kDpiContextPerMonitorAwareV2);
  EXPECT_EQ(calls[1]["context"], platform::kDpiContextSystemAware);
}

TEST(NativeMonitorList, WithoutTheDpiFunctionTheThreadIsLeftAlone) {
  Json state = four_monitor_desktop();
  // Marking the function absent in user32 must leave the monitor list intact and make no DPI calls
  // at all.
  state["user32"]["SetThreadDpiAwarenessContext"] = false;
  Machine m(state);
  const Json list = m.native.monitors();
  EXPECT_TRUE(m.journal_of("SetThreadDpiAwarenessContext").empty());
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(m.pc->thread_dpi_context(), platform::kDpiContextUnaware);
}

TEST(NativeMonitorList, WindowsFailuresBecomePlatformErrorsAndRestoreTheDpiContext) {
  struct Case {
    std::string call;
    std::int64_t error;
    std::string message;
  };
  // Error 0 has no system text, so the message carries the fallback sentence. Every case must also
  // restore the unaware context, even though monitors() throws.
  const std::vector<Case> cases = {
      {"GetMonitorInfoW", 5, "GetMonitorInfoW failed (5): Access is denied."},
      {"EnumDisplayMonitors", 87, "EnumDisplayMonitors failed (87): The parameter is incorrect."},
      {"EnumDisplayMonitors", 0, "EnumDisplayMonitors failed (0): Windows did not supply an error code."},
  };
  for (const Case& c : cases) {
    Machine m;
    m.fault(c.call, 1, c.error);
    const AdapterError e = expect_adapter_error([&] { m.native.monitors(); });
    EXPECT_EQ(e.code(), "PLATFORM_ERROR") << c.call;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(m.pc->thread_dpi_context(), platform::kDpiContextUnaware) << c.call;
  }
}

// A failing device description query does not throw. The monitor list keeps all four records.
TEST(NativeMonitorList, AFailingDeviceDescriptionOnlyLosesTheName) {
  Machine m;
  m.fault("EnumDisplayDevicesW", 1, 5);
  const Json list = m.native.monitors();
  EXPECT_EQ(list.size(), 4u);
}

// --- topology hash ---

Json hash_monitor(const std::string& id, std::int64_t x, std::int64_t y, std::int64_t w,
                  std::int64_t h, bool primary) {
  // The name and device_name fields are included only to show that the hash ignores them.
  return Json{{"id", id}, {"device_name", id}, {"name", "Monitor " + id}, {"x", x}, {"y", y},
              {"width", w}, {"height", h},     {"primary", primary}};
}

// The list is unsorted, and one id has bytes outside ASCII. The fixed digest therefore also pins
// the sort order and the way such bytes are escaped before hashing.
TEST(DisplayTopologyHash, IsTheSha256OfSortedCompactAsciiJson) {
  const Json list = Json::array({hash_monitor("\\\\.\\DISPLAY2", -1920, -200, 1920, 1080, false),
                                 hash_monitor("\\\\.\\DISPLAY\xC3\xA9", 2560, 0, 1280, 1024, false),
                                 hash_monitor("\\\\.\\DISPLAY1", 0, 0, 2560, 1440, true)});
  EXPECT_EQ(display_topology_hash(list),
            "730ecf8e4d6c5a609632b00f10a6e2236e1ee44984f817ff7d8f22b1cb6e7a7f");
}

TEST(DisplayTopologyHash, IsNullForEmptyOrIncompleteLists) {
  // Null, a plain object, an empty list and lists of non-records all give nullopt. The loop adds
  // lists in which one record lacks one of the six hashed keys.
  std::vector<Json> inputs = {nullptr, Json::object(), Json::array(), Json::array({1}),
                              Json::array({Json::array()})};
  for (const char* key : {"id", "x", "y", "width", "height", "primary"}) {
    Json rec = hash_monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true);
    rec.erase(key);
    inputs.push_back(Json::array({hash_monitor("\\\\.\\DISPLAY2", 1920, 0, 1920, 1080, false), rec}));
  }
  for (const Json& input : inputs) EXPECT_EQ(display_topology_hash(input), std::nullopt) << input;
}

// Swapping the order and renaming must not change the hash. Moving one monitor by a single pixel,
// or moving the primary flag to the other monitor, must change it.
TEST(DisplayTopologyHash, IgnoresNamesAndOrderButNotGeometry) {
  const Json a = Json::array({hash_monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true),
                              hash_monitor("\\\\.\\DISPLAY2", 1920, 0, 1920, 1080, false)});
  Json renamed = Json::array({a[1], a[0]});
  renamed[0]["name"] = "Renamed";
  renamed[1]["friendly_name"] = "Other";
  EXPECT_EQ(display_topology_hash(a), display_topology_hash(renamed));
  Json moved = a;
  moved[1]["x"] = 1921;
  EXPECT_NE(display_topology_hash(a), display_topology_hash(moved));
  Json primary_moved = a;
  primary_moved[0]["primary"] = false;
  primary_moved[1]["primary"] = true;
  EXPECT_NE(display_topology_hash(a), display_topology_hash(primary_moved));
}

// --- capture region ---

TEST(CaptureRegion, AcceptsRegionsInsideTheMonitor) {
  // A null region means the whole monitor, and an explicit full region gives the same crop. The
  // corner region is given with its keys in reverse order, yet comes back as x, y, width, height.
  EXPECT_EQ(capture_region(nullptr, 1920, 1080), (Json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}));
  const Json whole{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}};
  EXPECT_EQ(capture_region(whole, 1920, 1080), capture_region(nullptr, 1920, 1080));
  const Json corner{{"height", 1}, {"width", 1}, {"y", 1079}, {"x", 1919}};
  // 1919 + 1 = 1920 and 1079 + 1 = 1080, so the region ends exactly on the monitor's edge and is
  // accepted.
  EXPECT_EQ(capture_region(corner, 1920, 1080), (Json{{"x", 1919}, {"y", 1079}, {"width", 1}, {"height", 1}}));
}

TEST(CaptureRegion, RefusesMalformedAndOutsideRegions) {
  const std::string malformed =
      "region must contain integer x, y, width and height in monitor physical pixels.";
  const std::string outside = "Capture region is outside the selected monitor.";
  struct Case {
    Json region;
    std::string message;
  };
  // The malformed cases are a boolean, a float (even 1.0), a string, a missing key, an extra key
  // and a non-object. The outside cases overrun the edge (1910 + 11 = 1921 > 1920, 1075 + 6 = 1081
  // > 1080), have a negative origin, have a zero or negative size, or overflow when added
  // (INT64_MAX). An integer too large for int64 is reported as outside, not as malformed.
  const std::vector<Case> cases = {
      {Json{{"x", true}, {"y", 0}, {"width", 10}, {"height", 10}}, malformed},
      {Json{{"x", 1.0}, {"y", 0}, {"width", 10}, {"height", 10}}, malformed},
      {Json{{"x", "1"}, {"y", 0}, {"width", 10}, {"height", 10}}, malformed},
      {Json{{"y", 0}, {"width", 10}, {"height", 10}}, malformed},
      {Json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"z", 0}}, malformed},
      {Json::array({0, 0, 10, 10}), malformed},
      {Json("0,0,10,10"), malformed},
      {Json{{"x", 1910}, {"y", 0}, {"width", 11}, {"height", 10}}, outside},
      {Json{{"x", 0}, {"y", 1075}, {"width", 10}, {"height", 6}}, outside},
      {Json{{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}}, outside},
      {Json{{"x", 0}, {"y", -1}, {"width", 10}, {"height", 10}}, outside},
      {Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}, outside},
      {Json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", -5}}, outside},
      {Json{{"x", 0}, {"y", 0}, {"width", INT64_MAX}, {"height", 10}}, outside},
      {Json{{"x", INT64_MAX}, {"y", 0}, {"width", 1}, {"height", 10}}, outside},
      {Json{{"x", make_big_integer("100000000000000000000")}, {"y", 0}, {"width", 1}, {"height", 1}},
       outside},
  };
  for (const Case& c : cases) {
    const AdapterError e = expect_adapter_error([&] { capture_region(c.region, 1920, 1080); });
    EXPECT_EQ(e.code(), "INVALID_ARGUMENT") << c.region;
    EXPECT_EQ(e.message(), c.message) << c.region;
  }
}

// --- capture ---

std::vector<std::uint8_t> framebuffer(std::uint64_t seed, std::int64_t x, std::int64_t y,
                                      std::int64_t w, std::int64_t h) {
  // Rebuilds the expected bytes, four per pixel, row by row in desktop coordinates, using the
  // simulator's own fill function.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h * 4));
  for (std::int64_t r = 0; r < h; ++r) sim::fill_desktop_row(seed, x, y + r, w, &out[r * w * 4]);
  return out;
}

TEST(NativeCapture, RegionOfANegativeOriginMonitorEncodesTheFramebufferPixels) {
  Machine m;
  const Json region{{"x", 100}, {"y", 50}, {"width", 300}, {"height", 200}};
  // DISPLAY2 starts at (-1920, -200), so the region origin (100, 50) lies at (-1820, -150) on the
  // desktop. Both the window inventory and BitBlt are expected to receive that point.
  const CaptureRecord rec = m.native.capture("\\\\.\\DISPLAY2", region);

  EXPECT_EQ(rec.width, 300);
  EXPECT_EQ(rec.height, 200);
  EXPECT_EQ(rec.crop, region);
  EXPECT_EQ(rec.monitor_bounds, (Json{{"x", -1920}, {"y", -200}, {"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(rec.source_width, 1920);
  EXPECT_EQ(rec.source_height, 1080);
  EXPECT_EQ(rec.monitor_id, "\\\\.\\DISPLAY2");
  EXPECT_EQ(rec.coordinate_unit, "physical_pixel");
  EXPECT_DOUBLE_EQ(rec.captured_at, 1'700'000'123.25);
  EXPECT_DOUBLE_EQ(rec.tick_monotonic, 500.5);
  // The record's hash must match the hash of the current monitor list. The window snapshot must
  // receive that same list, with informational windows off and a limit of 200.
  EXPECT_EQ(rec.display_topology_hash, *display_topology_hash(m.native.monitors()));
  EXPECT_EQ(m.windows->captured, (Json{{"x", -1820}, {"y", -150}, {"width", 300}, {"height", 200}}));
  EXPECT_EQ(m.windows->snapshot_limit, 200);
  EXPECT_FALSE(m.windows->snapshot_informational);
  EXPECT_EQ(m.windows->snapshot_monitors, m.native.monitors());
  EXPECT_EQ(rec.window_context["monitor_id"], "\\\\.\\DISPLAY2");

  const auto blits = m.journal_of("BitBlt");
  ASSERT_EQ(blits.size(), 1u);
  EXPECT_EQ(blits[0]["x"], -1820);
  EXPECT_EQ(blits[0]["y"], -150);
  EXPECT_EQ(blits[0]["rop"], 0x40CC0020);
  // The copy must run while the thread is in per-monitor awareness version 2. Otherwise it would
  // not read physical pixels.
  EXPECT_EQ(blits[0]["dpi_context"], platform::kDpiContextPerMonitorAwareV2);

  const auto expected = framebuffer(7, -1820, -150, 300, 200);
  EXPECT_EQ(rec.pixels, expected);
  // Encoding to PNG and decoding again checks that the stored blue-green-red-reserved byte order
  // turns into correct image rows.
  const auto png = testing::decode_png(encode_bgra_png(rec.width, rec.height, rec.pixels));
  EXPECT_EQ(png.width, 300u);
  EXPECT_EQ(png.height, 200u);
  EXPECT_EQ(png.raw, testing::expected_raw_rows(expected, 300, 200));

  // After a successful capture, no device context or bitmap is left alive, and the thread is back
  // in its unaware context.
  EXPECT_EQ(m.gdi->live_dcs(), 0u);
  EXPECT_EQ(m.gdi->live_bitmaps(), 0u);
  EXPECT_EQ(m.pc->thread_dpi_context(), platform::kDpiContextUnaware);
}

// DISPLAY3 is scaled to 125%, yet the crop and pixels are its full 1280x1024 physical size.
TEST(NativeCapture, WholeScaledMonitorIsCapturedInPhysicalPixels) {
  Machine m;
  const CaptureRecord rec = m.native.capture("\\\\.\\DISPLAY3");
  EXPECT_EQ(rec.crop, (Json{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 1024}}));
  EXPECT_EQ(rec.pixels, framebuffer(7, 2560, 0, 1280, 1024));
}

TEST(NativeCapture, RefusesAnUnknownMonitor) {
  Machine m;
  const AdapterError e = expect_adapter_error([&] { m.native.capture("\\\\.\\DISPLAY9"); });
  EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
  EXPECT_EQ(e.message(), "monitor_id does not identify a connected display. Call monitor.list first.");
}

TEST(NativeCapture, RefusesMonitorsBeyondTheSizeLimitBeforeTouchingGdi) {
  // 16385 in either dimension is refused, and so is 8001x8000 (64,008,000 pixels) through its
  // area. Each refusal happens before any GetDC call.
  for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{16385, 100}, {100, 16385}, {8001, 8000}}) {
    Json state = sim::SimulatedPc::default_state();
    state["monitors"][0]["width"] = w;
    state["monitors"][0]["height"] = h;
    Machine m(state);
    const AdapterError e = expect_adapter_error([&] { m.native.capture("\\\\.\\DISPLAY1"); });
    EXPECT_EQ(e.code(), "PLATFORM_ERROR");
    EXPECT_EQ(e.message(), "Display dimensions exceed the capture size limit.");
    EXPECT_TRUE(m.journal_of("GetDC").empty());
  }
}

TEST(NativeCapture, UnavailableDesktopRefusesBeforeAnyDeviceContext) {
  struct Case {
    Json desktop;
    std::string code;
  };
  Json locked = available_desktop();
  locked["session_locked"] = true;
  locked["desktop_state"] = "locked";
  locked["error_code"] = "LOCKED";
  Json unavailable = available_desktop();
  unavailable["desktop_state"] = "unavailable";
  // A locked desktop takes its code from error_code. An unavailable one without error_code gets
  // DESKTOP_UNAVAILABLE. In both cases the desktop record becomes the error details, and no
  // snapshot, device context or DPI change happens.
  for (const Case& c : {Case{locked, "LOCKED"}, Case{unavailable, "DESKTOP_UNAVAILABLE"}}) {
    Machine m;
    m.windows->desktop = c.desktop;
    const AdapterError e = expect_adapter_error([&] { m.native.capture("\\\\.\\DISPLAY1"); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), "Capture requires the current unlocked interactive desktop.");
    EXPECT_EQ(e.details(), c.desktop);
    EXPECT_EQ(m.windows->snapshot_calls, 0);
    EXPECT_TRUE(m.journal_of("GetDC").empty());
    EXPECT_EQ(m.pc->thread_dpi_context(), platform::kDpiContextUnaware);
  }
}

TEST(NativeCapture, SnapshotThatCannotSeeTheDesktopRefusesWithItsCode) {
  Machine m;
  // When the snapshot cannot see the desktop, its error_code becomes the error code. The refusal
  // still comes before any device context is obtained.
  m.windows->snapshot_answer = Json{{"desktop_state", "unavailable"},
                                    {"error_code", "WINDOW_ENUMERATION_FAILED"},
                                    {"win32_error", 5}};
  const AdapterError e = expect_adapter_error([&] { m.native.capture("\\\\.\\DISPLAY1"); });
  EXPECT_EQ(e.code(), "WINDOW_ENUMERATION_FAILED");
  EXPECT_EQ(e.message(), "Window discovery could not verify the current interactive desktop.");
  EXPECT_TRUE(m.journal_of("GetDC").empty());
}

TEST(NativeCapture, EveryFailedWindowsCallReleasesAllGdiObjectsAndTheDpiContext) {
  struct Case {
    std::string call;
    std::int64_t at;
    std::int64_t error;
    std::string message;
  };
  // Each case fails one step of the capture. The second SelectObject is the one that restores the
  // old bitmap and has its own message. Error 31337 has no system text, so "<no description>" is
  // used. The second GetMonitorInfoW call fails inside the capture itself.
  const std::vector<Case> cases = {
      {"GetDC", 1, 5, "GetDC failed (5): Access is denied."},
      {"CreateCompatibleDC", 1, 8,
       "CreateCompatibleDC failed (8): Not enough memory resources are available to process this command."},
      {"CreateCompatibleBitmap", 1, 0,
       "CreateCompatibleBitmap failed (0): Windows did not supply an error code."},
      {"SelectObject", 1, 6, "SelectObject failed (6): The handle is invalid."},
      {"BitBlt", 1, 5, "BitBlt failed (5): Access is denied."},
      {"SelectObject", 2, 6, "SelectObject restore failed (6): The handle is invalid."},
      {"GetDIBits", 1, 87, "GetDIBits failed (87): The parameter is incorrect."},
      {"GetDIBits", 1, 31337, "GetDIBits failed (31337): <no description>"},
      {"GetMonitorInfoW", 2, 1461, "GetMonitorInfoW failed (1461): Invalid monitor handle."},
  };
  for (const Case& c : cases) {
    Machine m;
    m.fault(c.call, c.at, c.error);
    const AdapterError e = expect_adapter_error(
        [&] { m.native.capture("\\\\.\\DISPLAY1", Json{{"x", 10}, {"y", 10}, {"width", 64}, {"height", 32}}); });
    EXPECT_EQ(e.code(), "PLATFORM_ERROR") << c.call << " #" << c.at;
    EXPECT_EQ(e.message(), c.message);
    // Whichever step fails, every device context and bitmap created so far must be released, and
    // the DPI context restored.
    EXPECT_EQ(m.gdi->live_dcs(), 0u) << c.call << " #" << c.at;
    EXPECT_EQ(m.gdi->live_bitmaps(), 0u) << c.call << " #" << c.at;
    EXPECT_EQ(m.pc->thread_dpi_context(), platform::kDpiContextUnaware) << c.call;
  }
}

TEST(NativeCapture, ConsecutiveCapturesLeaveNothingBehind) {
  Machine m;
  // Three small captures in a row must leave no GDI objects behind.
  for (int i = 0; i < 3; ++i) m.native.capture("\\\\.\\DISPLAY4", Json{{"x", 0}, {"y", 0}, {"width", 8}, {"height", 8}});
  EXPECT_EQ(m.gdi->live_dcs(), 0u);
  EXPECT_EQ(m.gdi->live_bitmaps(), 0u);
}

}  // namespace
}  // namespace talvex::desktop
