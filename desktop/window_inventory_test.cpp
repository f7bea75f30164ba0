/*
 * Exercises the window inventory against a simulated PC: desktop and session-lock state, the
 * window reader and its visibility rules, the collection and visiting limits, monitor mapping and
 * filters, the window query's monitor check, the window context attached to captures, and the
 * talvex-sim tool that edits the simulated state. Most tests build a Desk, whose simulated
 * services all share one SimulatedPc, then seed its state with monitors and windows. They may
 * inject faults into named calls, read through WindowInventory or NativeMonitors, and compare the
 * resulting Json. The PC's journal and the services' live-object counters let tests check which
 * calls ran and that nothing stays open afterwards.
 */
#include "desktop/window_inventory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_windows.h"

namespace talvex::desktop {
namespace {

using sim::SimulatedPc;

// Builds the {x, y, width, height} shape that rect_desktop and capture intersections use, so a
// test can compare a record member with box(...) directly.
Json box(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// A window of the simulated desktop; `extra` overrides the defaults.
Json window(std::int64_t hwnd, const std::string& title, const Json& image, const Json& rect,
            const Json& extra = Json::object()) {
  // The pid is derived from the handle, so window 0x10 (16) gets pid 4016, which the Editor record
  // below expects. Every window starts visible, not minimized and known to be uncloaked.
  Json w{{"hwnd", hwnd},    {"title", title},     {"pid", 4000 + hwnd}, {"image", image},
         {"visible", true}, {"minimized", false}, {"cloaked", false},   {"rect", rect}};
  // Each key of extra replaces or adds a member, so a null value such as a null frame, rect or
  // cloaked stays in the state as null instead of falling back to the default.
  for (const auto& [key, value] : extra.items()) w[key] = value;
  return w;
}

Json monitor_state(const std::string& device, std::int64_t x, std::int64_t y, std::int64_t w,
                   std::int64_t h, std::int64_t scale, bool primary) {
  return Json{{"device", device}, {"x", x},         {"y", y},           {"width", w},
              {"height", h},      {"scale", scale}, {"primary", primary}, {"description", "Sim"}};
}

// Two side-by-side monitors: DISPLAY1 primary 1920x1080 at 150%, DISPLAY2 to its right.
Json two_monitor_desktop(Json windows = Json::array()) {
  // Starts from the simulated PC's default state and replaces only the monitors and the desktop
  // section.
  Json state = SimulatedPc::default_state();
  // The strings are C++ escapes of \\.\DISPLAY1 and \\.\DISPLAY2. DISPLAY2 starts at x 1920,
  // exactly where DISPLAY1 ends, so the two touch without overlapping.
  state["monitors"] = Json::array({monitor_state("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 150, true),
                                   monitor_state("\\\\.\\DISPLAY2", 1920, 0, 1920, 1080, 100, false)});
  // A foreground of 0 names none of the windows these tests create, so no record is marked
  // foreground unless a test sets it.
  state["desktop"] = Json{{"windows", std::move(windows)}, {"foreground", 0}};
  return state;
}

// Bundles one simulated PC with every simulated service built on it, the inventory, and the
// NativeMonitors that captures go through. A test's state changes, faults and journal checks
// therefore all refer to the same PC.
struct Desk {
  // Members initialize in the order they are declared below, so desktop and processes exist before
  // inventory uses them, and display, gdi and inventory exist before native. Reordering the fields
  // would hand out pointers that are not yet built.
  explicit Desk(Json state = two_monitor_desktop())
      : pc(SimulatedPc::in_memory(std::move(state))),
        display(std::make_shared<sim::SimulatedDisplay>(pc)),
        gdi(std::make_shared<sim::SimulatedGdi>(pc)),
        desktop(std::make_shared<sim::SimulatedDesktopSession>(pc)),
        processes(std::make_shared<sim::SimulatedProcesses>(pc)),
        clock(std::make_shared<ManualClock>(1'700'000'500.5, 10.0)),
        inventory(std::make_shared<WindowInventory>(
            platform::WindowServices{std::make_shared<sim::SimulatedWindowManager>(pc),
                                     std::make_shared<sim::SimulatedDwm>(pc), desktop, processes},
            clock)),
        native({display, gdi, std::make_shared<sim::SimulatedErrorText>()}, clock, inventory) {}

  // Queues a fault for the named call. The test with at 2 shows that at counts calls of that name
  // from 1, and error is the code the failing call reports.
  void fault(const std::string& call, std::int64_t at, std::int64_t error, std::int64_t times = 1) {
    pc->update([&](Json& s) {
      s["faults"].push_back(Json{{"call", call}, {"at", at}, {"error", error}, {"times", times}, {"seen", 0}});
    });
  }
  // Sets one member of the desktop section, such as session, input_desktop or foreground, in the
  // shared state that the next inventory call reads.
  void set_desktop(const std::string& key, const Json& value) {
    pc->update([&](Json& s) { s["desktop"][key] = value; });
  }
  // A snapshot as the window query takes it, in the per-monitor DPI scope.
  Json query(const WindowFilters& filters = {}) { return window_query(*display, native, *inventory, filters); }
  // Collects the journal's entries for one call name. Tests clear the journal first when they must
  // show that a call never ran during the step under test.
  std::vector<Json> journal_entries_named(const std::string& call) {
    std::vector<Json> out;
    for (Json& e : pc->journal_entries()) {
      if (e["call"] == call) out.push_back(e);
    }
    return out;
  }
  // The simulated counters of open desktops, session buffers and process handles must be back at
  // zero. This is how the tests show that every path closes what it opened.
  void expect_nothing_left_open() {
    EXPECT_EQ(desktop->live_desktops(), 0u);
    EXPECT_EQ(desktop->live_session_buffers(), 0u);
    EXPECT_EQ(processes->live_processes(), 0u);
  }

  std::shared_ptr<SimulatedPc> pc;
  std::shared_ptr<sim::SimulatedDisplay> display;
  std::shared_ptr<sim::SimulatedGdi> gdi;
  std::shared_ptr<sim::SimulatedDesktopSession> desktop;
  std::shared_ptr<sim::SimulatedProcesses> processes;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<WindowInventory> inventory;
  NativeMonitors native;
};

// Returns a pointer into windows, or null when no record has that handle text. Handles compare as
// the lowercase hex strings the snapshot writes, such as 0xa0.
const Json* find_hwnd(const Json& windows, const std::string& hwnd) {
  for (const Json& w : windows) {
    if (w["hwnd"] == hwnd) return &w;
  }
  return nullptr;
}

// Lists the hwnd strings in record order, so comparing the vector checks both which windows are
// present and their z-order.
std::vector<std::string> hwnds(const Json& windows) {
  std::vector<std::string> out;
  for (const Json& w : windows) out.push_back(w["hwnd"].get<std::string>());
  return out;
}

// --- desktop state ---

TEST(DesktopState, FollowsTheSessionLockAndTheInputDesktop) {
  // Each case names desktop members to set, then gives the expected lock fields, desktop_state and
  // the optional error members.
  struct Case {
    const char* name;
    Json desktop;  // members of the "desktop" section
    Json locked;
    const char* source;
    const char* state;
    Json error_code;  // null: absent
    Json win32_error;  // null: absent
  };
  // A locked session wins over a missing input desktop: the state is locked with LOCKED, not
  // DESKTOP_UNAVAILABLE. A desktop named DEFAULT still counts as available because names compare
  // case-folded. Winlogon, the same non-default name on both sides, or a thread on another desktop
  // all make it unavailable.
  const std::vector<Case> cases = {
      {"unlocked", Json::object(), false, "wts_session_info_ex", "available", nullptr, nullptr},
      {"locked", {{"session", "locked"}}, true, "wts_session_info_ex", "locked", "LOCKED", nullptr},
      {"unreadable lock", {{"session", "unreadable"}}, nullptr, "unavailable", "available", nullptr, nullptr},
      {"no wtsapi32", {{"wtsapi32", false}}, nullptr, "unavailable", "available", nullptr, nullptr},
      {"locked beats no desktop", {{"session", "locked"}, {"input_desktop", nullptr}}, true,
       "wts_session_info_ex", "locked", "LOCKED", nullptr},
      {"no input desktop", {{"input_desktop", nullptr}, {"input_desktop_error", 5}}, false,
       "wts_session_info_ex", "unavailable", "DESKTOP_UNAVAILABLE", 5},
      {"Winlogon", {{"input_desktop", "Winlogon"}}, false, "wts_session_info_ex", "unavailable",
       "DESKTOP_UNAVAILABLE", nullptr},
      {"same non-default desktop", {{"input_desktop", "Screen-saver"}, {"thread_desktop", "Screen-saver"}},
       false, "wts_session_info_ex", "unavailable", "DESKTOP_UNAVAILABLE", nullptr},
      {"thread on another desktop", {{"thread_desktop", "Other"}}, false, "wts_session_info_ex",
       "unavailable", "DESKTOP_UNAVAILABLE", nullptr},
      {"name case folds", {{"input_desktop", "DEFAULT"}, {"thread_desktop", "DEFAULT"}}, false,
       "wts_session_info_ex", "available", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    for (const auto& [key, value] : c.desktop.items()) d.set_desktop(key, value);
    const Json state = d.inventory->desktop_state();
    EXPECT_EQ(state["session_locked"], c.locked);
    // session_lock_checked is true exactly when the lock could be read, so it mirrors whether
    // session_locked is non-null.
    EXPECT_EQ(state["session_lock_checked"], !c.locked.is_null());
    EXPECT_EQ(state["session_lock_source"], c.source);
    EXPECT_EQ(state["session_scope"], "current_process_session");
    EXPECT_EQ(state["desktop_state"], c.state);
    // An absent member is compared as null, which lets the table write null for "absent".
    EXPECT_EQ(state.contains("error_code") ? state["error_code"] : Json(nullptr), c.error_code);
    EXPECT_EQ(state.contains("win32_error") ? state["win32_error"] : Json(nullptr), c.win32_error);
    // Each case runs on a fresh Desk, so the counters reflect only this one desktop_state call.
    d.expect_nothing_left_open();
  }
}

TEST(DesktopState, FailedDesktopCallsMakeItUnavailable) {
  struct Case {
    const char* call;
    Json win32_error;
  };
  // Only a failed OpenInputDesktop passes its error through as win32_error. Failures of the name
  // lookup or of GetThreadDesktop still make the desktop unavailable, but without a code.
  for (const Case& c : {Case{"OpenInputDesktop", 1453}, Case{"GetUserObjectInformationW", nullptr},
                        Case{"GetThreadDesktop", nullptr}}) {
    SCOPED_TRACE(c.call);
    Desk d;
    // Every case fails the first call of its name with the same error, so any difference in
    // win32_error comes from which call failed, not from the value.
    d.fault(c.call, 1, 1453);
    const Json state = d.inventory->desktop_state();
    EXPECT_EQ(state["desktop_state"], "unavailable");
    EXPECT_EQ(state["error_code"], "DESKTOP_UNAVAILABLE");
    EXPECT_EQ(state.contains("win32_error") ? state["win32_error"] : Json(nullptr), c.win32_error);
    d.expect_nothing_left_open();  // the input desktop is closed on every path
  }
}

// Hands out session information exactly as the case says, through the simulated allocator
// so that freeing is counted.
class RawSession : public sim::SimulatedDesktopSession {
 public:
  using SimulatedDesktopSession::SimulatedDesktopSession;
  // level is copied to byte 0 and flags to byte 16 of the buffer. The cases vary them to see which
  // combinations the inventory accepts.
  std::uint32_t level = 1;
  std::int32_t flags = 0;
  // The size reported to the caller, set independently of the allocation.
  std::uint32_t bytes = kSessionInfoExSize;
  // When false, the call still hands out a buffer, so the case checks that the inventory frees it
  // on failure too.
  bool succeed = true;
  bool WTSQuerySessionInformationW(platform::Handle, std::uint32_t, std::uint32_t, void** buffer,
                                   std::uint32_t* bytes_returned) override {
    // The allocation always has the full size, so the writes at offsets 0 and 16 stay inside it
    // even when a short size is reported.
    auto* memory = static_cast<std::uint8_t*>(allocate_session_buffer(kSessionInfoExSize));
    std::memcpy(memory, &level, 4);
    std::memcpy(memory + 16, &flags, 4);
    *buffer = memory;
    *bytes_returned = bytes;
    return succeed;
  }
};

TEST(SessionLockState, ReadsTheSessionFlagsForTheWindowsVersion) {
  struct Case {
    const char* name;
    std::uint32_t major, minor;
    std::uint32_t level;
    std::int32_t flags;
    std::uint32_t bytes;
    bool succeed;
    Json locked;  // null: unread
  };
  // The meaning of flags depends on the version: on 10.0 and 6.2, 0 is locked and 1 is unlocked,
  // while 6.1 reverses them. Any other flags value, a level other than 1, a size one byte below
  // the other cases, or a failed call leaves the lock unread.
  const std::vector<Case> cases = {
      {"10: 0 is locked", 10, 0, 1, 0, 232, true, true},
      {"10: 1 is unlocked", 10, 0, 1, 1, 232, true, false},
      {"6.1: 1 is locked", 6, 1, 1, 1, 232, true, true},
      {"6.1: 0 is unlocked", 6, 1, 1, 0, 232, true, false},
      {"6.2 is not swapped", 6, 2, 1, 0, 232, true, true},
      {"unknown flags", 10, 0, 1, -1, 232, true, nullptr},
      {"flags 2", 10, 0, 1, 2, 232, true, nullptr},
      {"level 2", 10, 0, 2, 0, 232, true, nullptr},
      {"short buffer", 10, 0, 1, 0, 231, true, nullptr},
      {"call failed with a buffer", 10, 0, 1, 0, 232, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = two_monitor_desktop();
    // The version goes into the state before the PC is built from it; only major and minor vary
    // between cases.
    state["os_version"] = Json{{"major", c.major}, {"minor", c.minor}, {"build", 7601}};
    auto pc = SimulatedPc::in_memory(state);
    auto session = std::make_shared<RawSession>(pc);
    session->level = c.level;
    session->flags = c.flags;
    session->bytes = c.bytes;
    session->succeed = c.succeed;
    // Built directly instead of through Desk, so that the RawSession subclass stands in for the
    // session service.
    WindowInventory inventory({std::make_shared<sim::SimulatedWindowManager>(pc),
                               std::make_shared<sim::SimulatedDwm>(pc), session,
                               std::make_shared<sim::SimulatedProcesses>(pc)},
                              std::make_shared<ManualClock>());
    const Json lock = inventory.session_lock_state();
    EXPECT_EQ(lock["session_locked"], c.locked);
    EXPECT_EQ(lock["session_lock_checked"], !c.locked.is_null());
    EXPECT_EQ(lock["session_lock_source"], c.locked.is_null() ? "unavailable" : "wts_session_info_ex");
    // The lock record has exactly its four members in every case.
    EXPECT_EQ(lock.size(), 4u);
    // Every case, including the failed call, must free the buffer it was handed.
    EXPECT_EQ(session->live_session_buffers(), 0u);
  }
}

TEST(SessionLockState, FailedSessionOrVersionCallsLeaveItUnread) {
  // A fault in either the session query or the version read leaves the lock unread instead of
  // yielding a value.
  for (const char* call : {"WTSQuerySessionInformationW", "RtlGetVersion"}) {
    SCOPED_TRACE(call);
    Desk d;
    d.fault(call, 1, 5);
    const Json lock = d.inventory->session_lock_state();
    EXPECT_EQ(lock["session_locked"], nullptr);
    EXPECT_EQ(lock["session_lock_checked"], false);
    d.expect_nothing_left_open();
  }
}

// --- window reader and visibility ---

TEST(WindowSnapshot, ReadsEveryKindOfWindowWithInformationalOnes) {
  // The backslashes are C++ escapes. The snapshot keeps only the last path component as
  // process_name.
  const Json img = "C:\\Program Files\\App\\App.exe";
  // Covers each visibility kind. 0x20 is both minimized and cloaked; 0x50's cloak state is
  // unreadable (null); 0x70 has neither title nor process image; 0x80 has no rectangle and no
  // frame; 0x90's frame has zero width.
  Json windows = Json::array({
      window(0x10, "Editor", "C:\\Windows\\notepad.exe", box(100, 100, 800, 600)),
      window(0x20, "Minimised", img, box(-32000, -32000, 160, 28), {{"minimized", true}, {"cloaked", true}}),
      window(0x30, "Hidden", img, box(10, 10, 100, 100), {{"visible", false}}),
      window(0x40, "Cloaked", img, box(10, 10, 100, 100), {{"cloaked", true}}),
      window(0x50, "Cloak unknown", img, box(10, 10, 100, 100), {{"cloaked", nullptr}}),
      window(0x60, "", "D:/tools/Untitled.exe", box(200, 200, 50, 50)),
      window(0x70, "", nullptr, box(200, 200, 50, 50)),  // no title, no process: never listed
      window(0x80, "No bounds", img, nullptr, {{"frame", nullptr}}),
      window(0x90, "Flat", img, box(300, 300, 100, 100), {{"frame", box(300, 300, 0, 100)}}),
      window(0xA0, "Far away", img, box(50000, 50000, 100, 100)),
      window(0xB0, "Rect only", "E:app.exe", box(1000, 600, 300, 200), {{"frame", nullptr}}),
  });
  Desk d(two_monitor_desktop(windows));
  d.set_desktop("foreground", 0x10);
  // query runs in the per-monitor DPI scope and includes informational windows, which is why
  // hidden, cloaked and minimized windows appear here.
  const Json snap = d.query();

  // This scope marks snapshots that include informational windows; without them it reads
  // visible_top_level_windows.
  EXPECT_EQ(snap["enumeration_scope"], "top_level_including_hidden_minimized_cloaked");
  EXPECT_EQ(snap["partial"], false);
  // 0x70 is absent: a window with neither title nor process image is skipped.
  EXPECT_EQ(hwnds(snap["windows"]), (std::vector<std::string>{"0x10", "0x20", "0x30", "0x40", "0x50",
                                                               "0x60", "0x80", "0x90", "0xa0", "0xb0"}));
  const Json& editor = *find_hwnd(snap["windows"], "0x10");
  // Editor lies wholly on DISPLAY1, so its one intersection is the whole 800x600 rectangle, area
  // 480000. The DWM frame supplied the bounds.
  EXPECT_EQ(editor, (Json{{"hwnd", "0x10"},
                          {"pid", 4016},
                          {"process_name", "notepad.exe"},
                          {"title", "Editor"},
                          {"rect_desktop", box(100, 100, 800, 600)},
                          {"bounds_source", "dwm_extended_frame_bounds"},
                          {"coordinates_available", true},
                          {"foreground", true},
                          {"z_order", 0},
                          {"cloaked_checked", true},
                          {"identity_scope", "snapshot"},
                          {"visible", true},
                          {"minimized", false},
                          {"cloaked", false},
                          {"visibility", "visible"},
                          {"informational_only", false},
                          {"monitor_id", "\\\\.\\DISPLAY1"},
                          {"monitor_device_name", "\\\\.\\DISPLAY1"},
                          {"monitor_friendly_name", "Sim"},
                          {"monitor_ids", {"\\\\.\\DISPLAY1"}},
                          {"monitor_intersections",
                           {{{"monitor_id", "\\\\.\\DISPLAY1"}, {"rect_desktop", box(100, 100, 800, 600)}, {"area", 480000}}}}}));

  struct Expect {
    const char* hwnd;
    const char* visibility;
    Json cloaked;
    bool informational;
  };
  // Minimized wins over cloaked for 0x20. An unreadable cloak state leaves 0x50 visible and
  // usable, but with cloaked_checked false.
  for (const Expect& e : {Expect{"0x20", "minimized", true, true}, Expect{"0x30", "hidden", false, true},
                          Expect{"0x40", "cloaked", true, true}, Expect{"0x50", "visible", nullptr, false},
                          Expect{"0x60", "visible", false, false}}) {
    SCOPED_TRACE(e.hwnd);
    const Json& w = *find_hwnd(snap["windows"], e.hwnd);
    EXPECT_EQ(w["visibility"], e.visibility);
    EXPECT_EQ(w["cloaked"], e.cloaked);
    EXPECT_EQ(w["cloaked_checked"], !e.cloaked.is_null());
    EXPECT_EQ(w["informational_only"], e.informational);
    EXPECT_EQ(w["foreground"], false);
  }
  // The z-order counts every window visited, skipped ones included.
  EXPECT_EQ(find_hwnd(snap["windows"], "0x80")->at("z_order"), 7);
  const Json& untitled = *find_hwnd(snap["windows"], "0x60");
  EXPECT_EQ(untitled["title"], "");
  // An empty title stays an empty string, and a forward slash also ends a path component.
  EXPECT_EQ(untitled["process_name"], "Untitled.exe");

  // 0x90 ends without coordinates even though its window rectangle is usable. A zero-width DWM
  // frame does not fall back to GetWindowRect, while a missing frame (0xb0) does.
  for (const char* hwnd : {"0x80", "0x90"}) {
    SCOPED_TRACE(hwnd);
    const Json& w = *find_hwnd(snap["windows"], hwnd);
    EXPECT_EQ(w["rect_desktop"], nullptr);
    EXPECT_EQ(w["bounds_source"], "unavailable");
    EXPECT_EQ(w["coordinates_available"], false);
    EXPECT_EQ(w["monitor_mapping"], "bounds_unavailable");
    EXPECT_EQ(w["monitor_id"], nullptr);
    EXPECT_EQ(w["monitor_ids"], Json::array());
    EXPECT_EQ(w["informational_only"], true);
  }
  // A window wholly outside both monitors keeps visibility "visible" by style, but becomes
  // informational because it maps to no monitor.
  const Json& far = *find_hwnd(snap["windows"], "0xa0");
  EXPECT_EQ(far["monitor_mapping"], "outside_current_monitors");
  EXPECT_EQ(far["informational_only"], true);
  EXPECT_EQ(far["visibility"], "visible");

  // Without DWM bounds GetWindowRect answers, in physical pixels although the window lies on
  // the 150% monitor, because the query runs per-monitor aware.
  const Json& rect_only = *find_hwnd(snap["windows"], "0xb0");
  EXPECT_EQ(rect_only["bounds_source"], "get_window_rect_dpi_aware");
  EXPECT_EQ(rect_only["rect_desktop"], box(1000, 600, 300, 200));
  // The drive colon also ends a component, so E:app.exe gives app.exe.
  EXPECT_EQ(rect_only["process_name"], "app.exe");
  d.expect_nothing_left_open();
}

TEST(WindowSnapshot, WithoutInformationalWindowsOnlyUsableOnesAreKept) {
  Json windows = Json::array({
      window(0x10, "Editor", nullptr, box(100, 100, 800, 600)),
      window(0x20, "Minimised", nullptr, box(100, 100, 800, 600), {{"minimized", true}}),
      window(0x30, "Hidden", nullptr, box(100, 100, 800, 600), {{"visible", false}}),
      window(0x40, "Cloaked", nullptr, box(100, 100, 800, 600), {{"cloaked", true}}),
      window(0x50, "Cloak unknown", nullptr, box(100, 100, 800, 600), {{"cloaked", nullptr}}),
      window(0x60, "", "C:\\x\\tool.exe", box(100, 100, 800, 600)),
      window(0x70, "No bounds", nullptr, nullptr, {{"frame", nullptr}}),
      window(0x80, "Far away", nullptr, box(50000, 50000, 100, 100)),
  });
  Desk d(two_monitor_desktop(windows));
  // The scope is entered by hand because snapshot is called directly here, not through
  // window_query.
  DpiScope scope(*d.display);
  const Json snap = d.inventory->snapshot(d.native.monitors(), false, WindowFilters{});
  EXPECT_EQ(snap["enumeration_scope"], "visible_top_level_windows");
  // Only the plain visible window and the one whose cloak state is unknown survive. Minimized,
  // hidden, cloaked, unbounded and off-monitor windows drop out, and so does the untitled 0x60.
  EXPECT_EQ(hwnds(snap["windows"]), (std::vector<std::string>{"0x10", "0x50"}));
  EXPECT_EQ(snap["total"], 2);
  EXPECT_EQ(snap["partial"], false);
  // snapshot never adds the topology hash; only window_query does.
  EXPECT_FALSE(snap.contains("display_topology_hash"));
}

TEST(WindowSnapshot, CarriesTheFixedMembersAndTheMonitorList) {
  Desk d(two_monitor_desktop(Json::array({window(0x10, "A", nullptr, box(0, 0, 10, 10))})));
  const Json snap = d.query();
  // observed_at is the ManualClock's first constructor argument.
  EXPECT_EQ(snap["observed_at"], 1'700'000'500.5);
  EXPECT_EQ(snap["coordinate_unit"], "physical_pixel");
  EXPECT_EQ(snap["snapshot_only"], true);
  EXPECT_EQ(snap["input_execution"], false);
  EXPECT_EQ(snap["occlusion_checked"], false);
  EXPECT_EQ(snap["identity_scope"], "snapshot");
  EXPECT_EQ(snap["visibility_note"], "Visible is a window style flag; occlusion and actual pixels are not verified.");
  // The snapshot carries the same monitor list NativeMonitors reports, and the hash is computed
  // over exactly that list.
  EXPECT_EQ(snap["monitors"], d.native.monitors());
  EXPECT_EQ(snap["display_topology_hash"], *display_topology_hash(d.native.monitors()));
  EXPECT_EQ(snap["desktop_state"], "available");
  EXPECT_FALSE(snap.contains("error_code"));
}

TEST(WindowSnapshot, LockedOrUnavailableDesktopsAnswerWithoutWindows) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"session", "locked"}, {"input_desktop", "Winlogon"}}) {
    SCOPED_TRACE(key);
    Desk d(two_monitor_desktop(Json::array({window(0x10, "Editor", nullptr, box(0, 0, 100, 100))})));
    d.set_desktop(key, value);
    // Clearing the journal after setup means the EnumWindows check below sees only calls made by
    // this query.
    d.pc->clear_journal();
    WindowFilters filters;
    // The filter would match Editor, which shows that a locked or unavailable desktop answers
    // empty regardless of filters.
    filters.title = "editor";
    const Json snap = d.query(filters);
    EXPECT_EQ(snap["desktop_state"], key == "session" ? "locked" : "unavailable");
    EXPECT_EQ(snap["error_code"], key == "session" ? "LOCKED" : "DESKTOP_UNAVAILABLE");
    EXPECT_EQ(snap["windows"], Json::array());
    EXPECT_EQ(snap["total"], 0);
    EXPECT_EQ(snap["returned"], 0);
    EXPECT_EQ(snap["truncated"], false);
    EXPECT_FALSE(snap.contains("partial"));  // nothing was enumerated
    EXPECT_TRUE(d.journal_entries_named("EnumWindows").empty());
  }
}

TEST(WindowSnapshot, AWindowThatCannotBeReadIsLeftOutAndMarksThePartialSnapshot) {
  Desk d(two_monitor_desktop(Json::array({window(0x10, "A", nullptr, box(0, 0, 10, 10)),
                                          window(0x20, "B", nullptr, box(0, 0, 10, 10)),
                                          window(0x30, "C", nullptr, box(0, 0, 10, 10))})));
  // The second window's thread-and-process lookup fails, so window B is the one left out.
  d.fault("GetWindowThreadProcessId", 2, sim::kErrorInvalidWindowHandle);
  const Json snap = d.query();
  EXPECT_EQ(snap["desktop_state"], "available");
  EXPECT_EQ(hwnds(snap["windows"]), (std::vector<std::string>{"0x10", "0x30"}));
  EXPECT_EQ(snap["partial"], true);
  // C keeps z_order 2 because the skipped B still took index 1.
  EXPECT_EQ(find_hwnd(snap["windows"], "0x30")->at("z_order"), 2);
}

TEST(WindowSnapshot, AFailedEnumerationAnswersItsErrorWithoutWindows) {
  Desk d(two_monitor_desktop(Json::array({window(0x10, "A", nullptr, box(0, 0, 10, 10))})));
  d.fault("EnumWindows", 1, 1400);
  const Json snap = d.query();
  // A failed EnumWindows makes the desktop unavailable with its own code and Win32 error, while
  // the lock fields are still reported.
  EXPECT_EQ(snap["desktop_state"], "unavailable");
  EXPECT_EQ(snap["error_code"], "WINDOW_ENUMERATION_FAILED");
  EXPECT_EQ(snap["win32_error"], 1400);
  EXPECT_EQ(snap["session_locked"], false);
  EXPECT_EQ(snap["windows"], Json::array());
  EXPECT_EQ(snap["total"], 0);
}

TEST(WindowSnapshot, FailedPropertyReadsDegradeTheRecordInsteadOfFailingIt) {
  Desk d(two_monitor_desktop(Json::array({window(0x10, "Editor", "C:\\a\\b.exe", box(5, 5, 50, 50))})));
  // The expectations show both the cloak read and the frame-bounds read failing under this DWM
  // fault. Each falls back on its own: the cloak becomes unknown and the bounds come from
  // GetWindowRect.
  d.fault("DwmGetWindowAttribute", 1, 5, 0);
  // Without a process handle the name is null, but the window stays listed.
  d.fault("OpenProcess", 1, 5);
  const Json w = d.query()["windows"][0];
  EXPECT_EQ(w["cloaked_checked"], false);
  EXPECT_EQ(w["cloaked"], nullptr);
  EXPECT_EQ(w["bounds_source"], "get_window_rect_dpi_aware");
  EXPECT_EQ(w["rect_desktop"], box(5, 5, 50, 50));
  EXPECT_EQ(w["process_name"], nullptr);
  // Clears the faults so that the second query isolates a failure that happens after the process
  // was opened.
  d.pc->update([](Json& s) { s["faults"] = Json::array(); });
  d.fault("QueryFullProcessImageNameW", 1, 5);
  EXPECT_EQ(d.query()["windows"][0]["process_name"], nullptr);
  d.expect_nothing_left_open();  // the process handle is closed after a failed query too
}

TEST(WindowSnapshot, TitlesAndProcessNamesAreCut) {
  const std::string long_title(1500, 'T');
  const std::string long_name = std::string(300, 'n') + ".exe";
  Desk d(two_monitor_desktop(Json::array({window(0x10, long_title, "C:\\dir\\" + long_name, box(0, 0, 10, 10))})));
  const Json w = d.query()["windows"][0];
  // Titles are cut to 1024 characters and process names to 260; both inputs here exceed those
  // caps.
  EXPECT_EQ(w["title"], std::string(1024, 'T'));
  EXPECT_EQ(w["process_name"], long_name.substr(0, 260));
}

TEST(WindowSnapshot, DoesNotLeakHandlesOrTheDpiContext) {
  Json windows = Json::array();
  // Twenty windows at handles 16 to 320, read over three rounds, give any leaked handle a chance
  // to show in the counters.
  for (int i = 1; i <= 20; ++i) windows.push_back(window(i * 16, "W", "C:\\w.exe", box(i, i, 10, 10)));
  Desk d(two_monitor_desktop(windows));
  for (int round = 0; round < 3; ++round) d.query();
  d.expect_nothing_left_open();
  // The DPI scope must restore the thread's context after each query, leaving it unaware as it was
  // before.
  EXPECT_EQ(d.pc->thread_dpi_context(), platform::kDpiContextUnaware);
}

// --- limits ---

Json many_windows(int count, const Json& extra = Json::object()) {
  Json windows = Json::array();
  // Handles run 0x10, 0x20 and so on, so the topmost window is 0x10. All windows share one
  // rectangle on DISPLAY1, so none is dropped by mapping.
  for (int i = 1; i <= count; ++i) windows.push_back(window(i * 16, "Window " + std::to_string(i), nullptr, box(10, 10, 100, 100), extra));
  return windows;
}

TEST(WindowLimits, CollectAtMost200AndReturnTheLimit) {
  struct Case {
    int windows;
    std::int64_t limit;
    std::int64_t total, returned;
    bool truncated;
  };
  // Collection stops at MAX_WINDOWS (200), so 250 windows report a total of 200. Reaching the cap
  // marks the result truncated even when limit 200 returns all 200, since more windows may exist.
  // With 199 windows, limit 200 cuts nothing, while limit 100 truncates through the limit alone.
  for (const Case& c : {Case{250, 100, 200, 100, true}, Case{200, 200, 200, 200, true},
                        Case{199, 200, 199, 199, false}, Case{199, 100, 199, 100, true},
                        Case{3, 100, 3, 3, false}}) {
    SCOPED_TRACE(std::to_string(c.windows) + " windows, limit " + std::to_string(c.limit));
    Desk d(two_monitor_desktop(many_windows(c.windows)));
    WindowFilters filters;
    filters.limit = c.limit;
    const Json snap = d.query(filters);
    EXPECT_EQ(snap["total"], c.total);
    EXPECT_EQ(snap["returned"], c.returned);
    EXPECT_EQ(snap["windows"].size(), static_cast<std::size_t>(c.returned));
    EXPECT_EQ(snap["truncated"], c.truncated);
    EXPECT_EQ(snap["desktop_state"], "available");  // a stopped enumeration is no failure
    // The first record is always the topmost window, 0x10.
    EXPECT_EQ(snap["windows"][0]["hwnd"], "0x10");
  }
}

TEST(WindowLimits, FiltersCountTowardsTheCollectionLimit) {
  Json windows = many_windows(300);
  // Every even index, 150 of the 300 windows, gets a title that matches the case-folded filter.
  for (std::size_t i = 0; i < windows.size(); i += 2) windows[i]["title"] = "Report " + std::to_string(i);
  Desk d(two_monitor_desktop(windows));
  WindowFilters filters;
  filters.title = "REPORT";
  const Json snap = d.query(filters);
  // A total of 150 shows that the 200 cap counts matching windows, not visited ones, so every
  // match among the 300 was found. The default limit of 100 then truncates.
  EXPECT_EQ(snap["total"], 150);
  EXPECT_EQ(snap["returned"], 100);
  EXPECT_EQ(snap["truncated"], true);
}

TEST(WindowLimits, VisitAtMost4096Handles) {
  Json windows = many_windows(4100, {{"visible", false}});
  // Index 4097 is the 4098th window, past kMaxVisitedWindows (4096).
  windows[4097]["visible"] = true;  // beyond the visiting limit
  Desk d(two_monitor_desktop(windows));
  DpiScope scope(*d.display);
  const Json snap = d.inventory->snapshot(d.native.monitors(), false, 200);
  // No visible window was reached before visiting stopped, yet truncated is true because the visit
  // limit ended the walk.
  EXPECT_EQ(snap["total"], 0);
  EXPECT_EQ(snap["truncated"], true);
  EXPECT_EQ(snap["desktop_state"], "available");
}

// --- mapping and filters ---

Json mapping_monitors() {
  // Three 100x100 monitors side by side. A has both labels, B has a null friendly name and C has
  // no labels, so the tests can see which labels are copied.
  return Json::array({Json{{"id", "A"}, {"device_name", "A"}, {"friendly_name", "Left"}, {"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}},
                      Json{{"id", "B"}, {"device_name", "B"}, {"friendly_name", nullptr}, {"x", 100}, {"y", 0}, {"width", 100}, {"height", 100}},
                      Json{{"id", "C"}, {"x", 200}, {"y", 0}, {"width", 100}, {"height", 100}}});
}

// Only rect_desktop and informational_only are given, which is all map_window needs for these
// cases.
Json record_at(const Json& rect) { return Json{{"rect_desktop", rect}, {"informational_only", false}}; }

TEST(MapWindow, PicksTheLargestOverlapAndListsEveryOne) {
  struct Case {
    const char* name;
    Json rect;
    Json monitor_id;
    std::vector<std::string> ids;
  };
  // Worked overlaps: box(50,10,100,10) covers 50 by 10 of A and of B, 500 each, so the tie goes to
  // A. box(90,0,80,10) covers 100 of A and 700 of B. box(-10,0,290,10) gives A and B 1000 each and
  // C 800.
  const std::vector<Case> cases = {
      {"touching an edge is no overlap", box(100, 0, 50, 50), "B", {"B"}},
      {"equal straddle goes to the earlier monitor", box(50, 10, 100, 10), "A", {"A", "B"}},
      {"larger share wins", box(90, 0, 80, 10), "B", {"A", "B"}},
      {"three monitors, tie between the first two", box(-10, 0, 290, 10), "A", {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json mapped = map_window(record_at(c.rect), mapping_monitors(), false);
    ASSERT_FALSE(mapped.is_null());
    EXPECT_EQ(mapped["monitor_id"], c.monitor_id);
    EXPECT_EQ(mapped["monitor_ids"].get<std::vector<std::string>>(), c.ids);
    // A mapped window carries no monitor_mapping member.
    EXPECT_FALSE(mapped.contains("monitor_mapping"));
  }
  const Json straddle = map_window(record_at(box(50, 10, 100, 10)), mapping_monitors(), false);
  EXPECT_EQ(straddle["monitor_friendly_name"], "Left");
  // Each intersection is clipped to its monitor: B's part spans x 100 to 150, 50 by 10, area 500.
  EXPECT_EQ(straddle["monitor_intersections"][1], (Json{{"monitor_id", "B"}, {"rect_desktop", box(100, 10, 50, 10)}, {"area", 500}}));
  // Labels are copied only when they are text.
  const Json on_b = map_window(record_at(box(120, 0, 10, 10)), mapping_monitors(), false);
  EXPECT_EQ(on_b["monitor_device_name"], "B");
  EXPECT_FALSE(on_b.contains("monitor_friendly_name"));
  const Json on_c = map_window(record_at(box(220, 0, 10, 10)), mapping_monitors(), false);
  EXPECT_FALSE(on_c.contains("monitor_device_name"));
}

TEST(MapWindow, UnmappedWindowsAreDroppedOrKeptAsInformational) {
  const Json outside = record_at(box(300, 0, 10, 10));  // touches C's right edge
  // Without keep_unmapped, a window that maps to no monitor comes back as null.
  EXPECT_TRUE(map_window(outside, mapping_monitors(), false).is_null());
  const Json kept = map_window(outside, mapping_monitors(), true);
  EXPECT_EQ(kept["monitor_id"], nullptr);
  EXPECT_EQ(kept["monitor_mapping"], "outside_current_monitors");
  EXPECT_EQ(kept["informational_only"], true);
  // A record without a rectangle is kept with bounds_unavailable instead of
  // outside_current_monitors.
  EXPECT_EQ(map_window(record_at(nullptr), mapping_monitors(), true)["monitor_mapping"], "bounds_unavailable");
}

TEST(MapWindow, WindowsSpanningTheWhole32BitDesktopAreMapped) {
  // x and y are the smallest 32-bit value and x + width reaches 2147483647, so every monitor lies
  // inside and each intersection is a full 100 x 100 = 10000.
  const Json huge = record_at(box(-2147483647 - 1, -2147483647 - 1, 4294967295LL, 4294967295LL));
  const Json mapped = map_window(huge, mapping_monitors(), false);
  EXPECT_EQ(mapped["monitor_ids"].size(), 3u);
  EXPECT_EQ(mapped["monitor_intersections"][0]["area"], 10000);
}

TEST(FilterWindows, MatchesCaseFoldedTextExeSuffixesAndMonitors) {
  const Json windows = Json::array({
      Json{{"process_name", "Notepad.EXE"}, {"title", "Straße notes"}, {"monitor_ids", {"A"}}},
      Json{{"process_name", "chrome.exe"}, {"title", "Inbox"}, {"monitor_ids", {"A", "B"}}},
      Json{{"process_name", nullptr}, {"title", "Untitled"}, {"monitor_ids", Json::array()}},
      Json{{"process_name", "exe.exe"}, {"title", ""}, {"monitor_ids", {"B"}}},
  });
  struct Case {
    const char* name;
    WindowFilters filters;
    std::vector<std::string> titles;
  };
  auto f = [](std::optional<std::string> app, std::optional<std::string> title, std::optional<std::string> monitor) {
    WindowFilters filters;
    filters.app = std::move(app);
    filters.title = std::move(title);
    filters.monitor_id = std::move(monitor);
    return filters;
  };
  // The app filter case-folds and strips one trailing .exe on both sides before a substring test.
  // exe.exe becomes exe and then matches only exe.exe, not notepad.exe, which shows names are
  // stripped too. STRASSE matches Straße because full folding turns ß into ss. A null process name
  // or empty monitor_ids never match a set filter.
  const std::vector<Case> cases = {
      {"no filter", f({}, {}, {}), {"Straße notes", "Inbox", "Untitled", ""}},
      {"empty filters", f("", "", ""), {"Straße notes", "Inbox", "Untitled", ""}},
      {"app in another case", f("NOTEPAD", {}, {}), {"Straße notes"}},
      {"app with .exe", f("notepad.exe", {}, {}), {"Straße notes"}},
      {"app substring", f("rom", {}, {}), {"Inbox"}},
      {"only one .exe is stripped", f("exe.exe", {}, {}), {""}},
      {"title folds fully", f({}, "STRASSE", {}), {"Straße notes"}},
      {"monitor", f({}, {}, "B"), {"Inbox", ""}},
      {"every filter must match", f("chrome", "notes", {}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = filter_windows(windows, c.filters);
    std::vector<std::string> titles;
    for (const Json& w : result["windows"]) titles.push_back(w["title"].get<std::string>());
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(result["total"], static_cast<std::int64_t>(c.titles.size()));
  }
  WindowFilters two;
  two.limit = 2;
  // With limit 2 the first two windows come back in order, while total still counts all four
  // matches.
  EXPECT_EQ(filter_windows(windows, two), (Json{{"windows", {windows[0], windows[1]}}, {"total", 4}, {"returned", 2}, {"truncated", true}}));
}

// --- window query ---

TEST(WindowQuery, RefusesAMonitorThatIsNotConnected) {
  Desk d;
  WindowFilters filters;
  // DISPLAY9 is not one of the two simulated monitors.
  filters.monitor_id = "\\\\.\\DISPLAY9";
  try {
    d.query(filters);
    FAIL() << "no error";
  } catch (const AdapterError& e) {
    EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
    EXPECT_EQ(e.message(), "monitor_id does not identify a connected display. Call monitor.list first.");
  }
  // A connected monitor passes the check.
  filters.monitor_id = "\\\\.\\DISPLAY2";
  EXPECT_EQ(d.query(filters)["desktop_state"], "available");
}

// --- capture window context ---

Json capture_desktop() {
  // Only 0x10, 0x60, 0x80 and 0x90 are visible and overlap a box(0,0,1000,1000) capture on
  // DISPLAY1. 0x20 to 0x40 are not visible, 0x50 lies on DISPLAY2, and 0x70 only touches the left
  // edge.
  return two_monitor_desktop(Json::array({
      window(0x10, "Top", "C:\\a.exe", box(100, 100, 400, 300)),
      window(0x20, "Minimised", "C:\\a.exe", box(100, 100, 400, 300), {{"minimized", true}}),
      window(0x30, "Cloaked", "C:\\a.exe", box(100, 100, 400, 300), {{"cloaked", true}}),
      window(0x40, "Hidden", "C:\\a.exe", box(100, 100, 400, 300), {{"visible", false}}),
      window(0x50, "Other monitor", "C:\\b.exe", box(2000, 100, 400, 300)),
      window(0x60, "Second", "C:\\a.exe", box(0, 0, 1920, 1080)),
      window(0x70, "Edge", "C:\\a.exe", box(-100, 0, 100, 100)),  // touches the capture's left edge
      window(0x80, "Third", "C:\\a.exe", box(300, 300, 100, 100)),
      window(0x90, "Fourth", "C:\\a.exe", box(0, 500, 100, 100)),
  }));
}

TEST(CaptureWindowContext, ListsTheTopmostVisibleWindowsThatIntersectTheCapture) {
  Desk d(capture_desktop());
  d.set_desktop("foreground", 0x50);
  const CaptureRecord record = d.native.capture("\\\\.\\DISPLAY1", box(0, 0, 1000, 1000));
  const Json& context = record.window_context;
  EXPECT_EQ(context["source"], "windows_intersecting_capture");
  // The context title is the title of the topmost intersecting window.
  EXPECT_EQ(context["title"], "Top");
  EXPECT_EQ(context["monitor_id"], "\\\\.\\DISPLAY1");
  EXPECT_EQ(context["coordinate_unit"], "physical_pixel");
  EXPECT_EQ(hwnds(context["windows"]), (std::vector<std::string>{"0x10", "0x60", "0x80"}));
  // Four windows intersect, but at most kMaxContextWindows (3) are listed, so 0x90 is left out and
  // the context is truncated.
  EXPECT_EQ(context["total"], 4);
  EXPECT_EQ(context["truncated"], true);
  EXPECT_EQ(context["occlusion_checked"], false);
  EXPECT_EQ(context["snapshot_only"], true);
  EXPECT_EQ(context["desktop_state"], "available");
  // The foreground window is reported although it lies on the other monitor.
  EXPECT_EQ(context["global_foreground_window"]["hwnd"], "0x50");
  EXPECT_FALSE(context["global_foreground_window"].contains("capture_intersection"));

  const Json& top = context["windows"][0];
  EXPECT_EQ(top["capture_intersection"], box(100, 100, 400, 300));
  // Top covers 400 x 300 = 120000 of the 1,000,000 captured pixels, and all of the window lies
  // inside the capture.
  EXPECT_DOUBLE_EQ(top["capture_coverage"].get<double>(), 120000.0 / 1'000'000.0);
  EXPECT_DOUBLE_EQ(top["window_coverage"].get<double>(), 1.0);
  const Json& second = context["windows"][1];
  EXPECT_EQ(second["capture_intersection"], box(0, 0, 1000, 1000));
  EXPECT_DOUBLE_EQ(second["capture_coverage"].get<double>(), 1.0);
  // Second fills the capture, but only 1,000,000 of its 1920 x 1080 pixels are inside it.
  EXPECT_DOUBLE_EQ(second["window_coverage"].get<double>(), 1'000'000.0 / (1920.0 * 1080.0));
}

TEST(CaptureWindowContext, IsEmptyWithAnEmptyTitleWhenNothingIntersects) {
  Desk d(capture_desktop());
  // No window reaches this region, and foreground stays 0, so the context has no windows and no
  // foreground window.
  const CaptureRecord record = d.native.capture("\\\\.\\DISPLAY2", box(1000, 500, 100, 100));
  EXPECT_EQ(record.window_context["title"], "");
  EXPECT_EQ(record.window_context["windows"], Json::array());
  EXPECT_EQ(record.window_context["total"], 0);
  EXPECT_EQ(record.window_context["truncated"], false);
  EXPECT_EQ(record.window_context["global_foreground_window"], nullptr);
}

TEST(CaptureWindowContext, IsTruncatedWhenTheSnapshotWas) {
  // 201 windows exceed the 200 collection cap, so the snapshot is truncated and the context
  // reports total 200 with that flag.
  Desk d(two_monitor_desktop(many_windows(201)));
  const Json& context = d.native.capture("\\\\.\\DISPLAY1").window_context;
  EXPECT_EQ(context["total"], 200);
  EXPECT_EQ(context["truncated"], true);
  // Even an empty window list keeps the snapshot's truncated flag.
  const Json small = context_for_capture(Json{{"windows", Json::array()}, {"truncated", true}, {"desktop_state", "available"}},
                                         box(0, 0, 10, 10), "X");
  EXPECT_EQ(small["truncated"], true);
}

TEST(CaptureWindowContext, WindowsBeyondTheCaptureSizeRangeDoNotFailTheCapture) {
  // The wall spans x -100000 to 200000 and y -50000 to 150000, so it clips to all of DISPLAY1.
  // 0x20 at x 40000 lies on DISPLAY3, which spans x 38000 to 41840.
  Json state = two_monitor_desktop(Json::array({
      window(0x10, "Wall", "C:\\wall.exe", box(-100000, -50000, 300000, 200000)),
      window(0x20, "Far right", "C:\\far.exe", box(40000, 0, 100, 100)),
  }));
  state["monitors"].push_back(monitor_state("\\\\.\\DISPLAY3", 38000, 0, 3840, 2160, 100, false));
  Desk d(state);
  const CaptureRecord record = d.native.capture("\\\\.\\DISPLAY1");
  ASSERT_EQ(record.window_context["windows"].size(), 1u);
  const Json& wall = record.window_context["windows"][0];
  EXPECT_EQ(wall["rect_desktop"], box(-100000, -50000, 300000, 200000));
  EXPECT_EQ(wall["capture_intersection"], box(0, 0, 1920, 1080));
  EXPECT_DOUBLE_EQ(wall["window_coverage"].get<double>(), (1920.0 * 1080.0) / (300000.0 * 200000.0));
  EXPECT_EQ(wall["monitor_ids"].size(), 3u);
  const CaptureRecord far = d.native.capture("\\\\.\\DISPLAY3");
  EXPECT_EQ(hwnds(far.window_context["windows"]), (std::vector<std::string>{"0x10", "0x20"}));
}

TEST(CaptureWindowContext, ALockedDesktopFailsTheCaptureBeforeAnyWindowOrDeviceContext) {
  Desk d(capture_desktop());
  d.set_desktop("session", "locked");
  // Clearing the journal makes the absence checks below cover only the capture.
  d.pc->clear_journal();
  try {
    d.native.capture("\\\\.\\DISPLAY1");
    FAIL() << "no error";
  } catch (const AdapterError& e) {
    EXPECT_EQ(e.code(), "LOCKED");
    EXPECT_EQ(e.details()["desktop_state"], "locked");
  }
  EXPECT_TRUE(d.journal_entries_named("EnumWindows").empty());
  // No device context is taken once the lock is known.
  EXPECT_TRUE(d.journal_entries_named("GetDC").empty());
}

TEST(CaptureWindowContext, AFailedEnumerationFailsTheCaptureWithItsCode) {
  Desk d(capture_desktop());
  d.fault("EnumWindows", 1, 8);
  try {
    d.native.capture("\\\\.\\DISPLAY1");
    FAIL() << "no error";
  } catch (const AdapterError& e) {
    EXPECT_EQ(e.code(), "WINDOW_ENUMERATION_FAILED");
  }
  // The enumeration failure is raised before any device context is taken.
  EXPECT_TRUE(d.journal_entries_named("GetDC").empty());
}

// --- talvex-sim ---

class TempFolder {
 public:
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer. The
  // destructor removes the folder with everything in it.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvex-windows-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ToolRun {
  int status;
  std::string out;
};

// Runs the built talvex-sim with TALVEX_SIMULATED_PC set to folder. args pass through the shell as
// written, so callers quote titles and paths themselves. stderr is merged into out, and a process
// that did not exit normally reports status -1.
ToolRun talvex_sim(const std::filesystem::path& folder, const std::string& args) {
  const std::string command = "TALVEX_SIMULATED_PC='" + folder.string() + "' '" +
                              std::string(TALVEX_BINARY_DIR) + "/bin/talvex-sim' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen");
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(TalvexSimWindows, CommandsSetWhatTheInventoryThenReads) {
  TempFolder dir;
  auto pc = SimulatedPc::open_folder(dir.path());
  // The inventory reads the same folder the tool writes, so each command shows up in the next
  // read.
  WindowInventory inventory(sim::simulated_window_services(pc), std::make_shared<ManualClock>());
  const Json monitors = Json::array({Json{{"id", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
  auto list = [&] { return inventory.snapshot(monitors, true, WindowFilters{}); };

  const ToolRun added = talvex_sim(dir.path(), "window add --x 10 --y 20 --width 300 --height 200 --title 'Mail' --image 'C:\\Apps\\mail.exe' --foreground");
  ASSERT_EQ(added.status, 0) << added.out;
  // The first generated handle is 0x10010; Tray, added next, gets 0x10020.
  EXPECT_EQ(added.out, "0x10010\n");
  ASSERT_EQ(talvex_sim(dir.path(), "window add --x 0 --y 0 --width 50 --height 50 --title Tray --hidden --bottom").status, 0);
  ASSERT_EQ(talvex_sim(dir.path(), "window add --hwnd 0x500 --x 0 --y 0 --width 50 --height 50 --title Dock --cloaked --frame 5,5,40,40").status, 0);
  Json snap = list();
  // New windows go on top unless --bottom is given: Dock, added last, comes first, and Tray, added
  // with --bottom, comes last.
  EXPECT_EQ(hwnds(snap["windows"]), (std::vector<std::string>{"0x500", "0x10010", "0x10020"}));
  const Json& mail = snap["windows"][1];
  EXPECT_EQ(mail["title"], "Mail");
  EXPECT_EQ(mail["process_name"], "mail.exe");
  EXPECT_EQ(mail["foreground"], true);
  EXPECT_EQ(mail["rect_desktop"], box(10, 20, 300, 200));
  EXPECT_EQ(snap["windows"][0]["visibility"], "cloaked");
  // --frame supplies DWM bounds, which win over the window rectangle.
  EXPECT_EQ(snap["windows"][0]["rect_desktop"], box(5, 5, 40, 40));
  EXPECT_EQ(snap["windows"][2]["visibility"], "hidden");

  // --top raises 0x10020 above the others, and --cloak-unreadable makes its cloak state null.
  ASSERT_EQ(talvex_sim(dir.path(), "window set 0x10020 --visible --top --minimized --cloak-unreadable").status, 0);
  ASSERT_EQ(talvex_sim(dir.path(), "window foreground 0x500").status, 0);
  // 65552 is 0x10010 in decimal, so Mail is removed; handles are accepted in either base.
  ASSERT_EQ(talvex_sim(dir.path(), "window remove 65552").status, 0);
  snap = list();
  EXPECT_EQ(hwnds(snap["windows"]), (std::vector<std::string>{"0x10020", "0x500"}));
  EXPECT_EQ(snap["windows"][0]["visibility"], "minimized");
  EXPECT_EQ(snap["windows"][0]["cloaked"], nullptr);
  EXPECT_EQ(snap["windows"][1]["foreground"], true);

  ASSERT_EQ(talvex_sim(dir.path(), "session lock locked").status, 0);
  EXPECT_EQ(inventory.desktop_state()["desktop_state"], "locked");
  ASSERT_EQ(talvex_sim(dir.path(), "session os-version 6.1.7601").status, 0);
  EXPECT_EQ(inventory.session_lock_state()["session_locked"], true);
  ASSERT_EQ(talvex_sim(dir.path(), "session lock unreadable").status, 0);
  EXPECT_EQ(inventory.session_lock_state()["session_lock_checked"], false);
  ASSERT_EQ(talvex_sim(dir.path(), "session lock unlocked").status, 0);
  ASSERT_EQ(talvex_sim(dir.path(), "session wtsapi32 missing").status, 0);
  EXPECT_EQ(inventory.session_lock_state()["session_lock_source"], "unavailable");
  ASSERT_EQ(talvex_sim(dir.path(), "session wtsapi32 present").status, 0);
  EXPECT_EQ(inventory.session_lock_state()["session_locked"], false);

  // Winlogon as the input desktop makes it unavailable without an error code. --error sets the
  // code reported when the input desktop cannot be opened.
  ASSERT_EQ(talvex_sim(dir.path(), "input-desktop other Winlogon").status, 0);
  Json state = inventory.desktop_state();
  EXPECT_EQ(state["desktop_state"], "unavailable");
  EXPECT_FALSE(state.contains("win32_error"));
  ASSERT_EQ(talvex_sim(dir.path(), "input-desktop unavailable --error 1453").status, 0);
  EXPECT_EQ(inventory.desktop_state()["win32_error"], 1453);
  ASSERT_EQ(talvex_sim(dir.path(), "input-desktop available").status, 0);
  EXPECT_EQ(inventory.desktop_state()["desktop_state"], "available");

  // The fault is stored in the folder, so the inventory's next enumeration fails.
  ASSERT_EQ(talvex_sim(dir.path(), "fault set EnumWindows --at 1 --error 5").status, 0);
  EXPECT_EQ(list()["error_code"], "WINDOW_ENUMERATION_FAILED");
}

TEST(TalvexSimWindows, RefusesBadUsageWithStatusTwoAndBadChangesWithOne) {
  TempFolder dir;
  // Malformed commands exit 2: missing arguments, a frame with three numbers, an unknown lock
  // value, a version with only a major part, an invalid handle, or --error on available.
  for (const char* args : {"window", "window add --x 0 --y 0 --width 10", "window add --x 0 --y 0 --width 10 --height 10 --frame 1,2,3",
                           "window set", "window set zz --title x", "window foreground", "session lock maybe",
                           "session os-version 10", "input-desktop other", "input-desktop available --error 5"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(talvex_sim(dir.path(), args).status, 2);
  }
  ASSERT_EQ(talvex_sim(dir.path(), "window add --hwnd 0x20 --x 0 --y 0 --width 10 --height 10").status, 0);
  // Well-formed changes that cannot apply exit 1: a duplicate handle, an unknown handle, or a
  // right edge of 2147483600 + 100 = 2147483700, past the 32-bit range.
  for (const char* args : {"window add --hwnd 0x20 --x 0 --y 0 --width 10 --height 10", "window set 0x99 --title x",
                           "window remove 0x99", "window foreground 0x99",
                           "window add --x 2147483600 --y 0 --width 100 --height 10"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(talvex_sim(dir.path(), args).status, 1);
  }
  // The refused changes leave the folder with only the one window added earlier.
  EXPECT_EQ(SimulatedPc::open_folder(dir.path())->state()["desktop"]["windows"].size(), 1u);
  const ToolRun help = talvex_sim(dir.path(), "--help");
  // The help text lists the input-desktop commands.
  EXPECT_NE(help.out.find("input-desktop available"), std::string::npos);
}

}  // namespace
}  // namespace talvex::desktop
