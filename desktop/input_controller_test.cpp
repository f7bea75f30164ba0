#include "desktop/input_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "desktop/capture_context.h"
#include "desktop/input_context.h"
#include "desktop/native_input.h"
#include "desktop/native_monitors.h"
#include "desktop/window_inventory.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_input.h"
#include "platform/simulated/simulated_pc.h"
#include "platform/simulated/simulated_windows.h"

namespace talvex::desktop {
namespace {

using sim::SimulatedPc;

constexpr std::int64_t kEditor = 0x1001;
constexpr std::int64_t kOther = 0x1002;

std::string hwnd_hex(std::int64_t hwnd) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(hwnd));
  return buffer;
}

Json monitor(const char* device, int x, int y, int w, int h, int scale, bool primary) {
  return Json{{"device", device}, {"x", x}, {"y", y}, {"width", w}, {"height", h},
              {"scale", scale},   {"primary", primary}, {"description", "Generic PnP Monitor"}};
}

Json window(std::int64_t hwnd, int x, int y, int w, int h, std::int64_t pid) {
  return Json{{"hwnd", hwnd},
              {"title", "Window " + std::to_string(hwnd)},
              {"pid", pid},
              {"image", "C:\\Apps\\app" + std::to_string(pid) + ".exe"},
              {"rect", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}};
}

// A primary 1920x1080 monitor at 100% and, to its upper left, a 2560x1440 monitor at 150%:
// the virtual desktop starts at (-2560, -360).
Json mixed_layout() {
  Json state = SimulatedPc::default_state();
  state["monitors"] = Json::array({monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, 100, true),
                                   monitor("\\\\.\\DISPLAY2", -2560, -360, 2560, 1440, 150, false)});
  state["desktop"] = Json{{"windows", Json::array({window(kEditor, -2560, -360, 2400, 1300, 4242),
                                                    window(kOther, 100, 100, 800, 600, 77)})},
                          {"foreground", kEditor},
                          {"session", "unlocked"},
                          {"input_desktop", "Default"}};
  return state;
}

void set_fault(SimulatedPc& pc, const std::string& call, int at, std::uint32_t error, int times = 1) {
  pc.update([&](Json& doc) {
    doc["faults"].push_back(
        Json{{"call", call}, {"at", at}, {"error", error}, {"times", times}, {"seen", 0}});
  });
}

void clear_faults(SimulatedPc& pc) {
  pc.update([](Json& doc) { doc["faults"] = Json::array(); });
}

// The simulated PC with the whole input road over it: the input context, the frame store,
// the frame and point checks the broker makes, the native back end and the controller.
struct InputRig {
  explicit InputRig(Json state = mixed_layout())
      : pc(SimulatedPc::in_memory(std::move(state))),
        clock(std::make_shared<ManualClock>()),
        display(sim::simulated_display_services(pc)),
        windows(sim::simulated_window_services(pc)),
        user32(std::make_shared<sim::SimulatedInput>(pc)),
        inventory(std::make_shared<WindowInventory>(windows, clock)),
        monitors(std::make_shared<NativeMonitors>(display, clock, inventory)),
        context(display, monitors, inventory, windows, user32),
        frames(clock, CaptureContextConfig{}, clock),
        native(std::make_shared<NativeInputWindows>(user32)) {
    controller = std::make_unique<InputController>(
        [this](const std::string& frame_id, const std::string&) { return frame_check(frame_id); },
        [this](const std::string& frame_id, const Json& x, const Json& y, const std::string&) {
          return point(frame_id, x, y);
        },
        [this] {
          ++context_reads;
          if (before_context_read) before_context_read(context_reads);
          return context.input_context();
        },
        native, clock);
  }

  std::string topology() { return *display_topology_hash(monitors->monitors(true)); }

  // A capture of the monitor that holds `hwnd`'s window, with that window in its context.
  std::string capture(const std::string& device = "\\\\.\\DISPLAY2") {
    Json mon;
    for (const Json& m : monitors->monitors(true)) {
      if (m["id"] == device) mon = m;
    }
    DpiScope scope(*display.display);
    const auto fg = static_cast<platform::Handle>(windows.windows->GetForegroundWindow());
    Json records = Json::array();
    if (fg != 0) records.push_back(inventory->read_window(fg, fg, 0, true));
    const Json bounds{{"x", mon["x"]}, {"y", mon["y"]}, {"width", mon["width"]}, {"height", mon["height"]}};
    const Json capture{{"width", mon["width"]},
                       {"height", mon["height"]},
                       {"image_base64", "AAAA"},
                       {"monitor_id", device},
                       {"captured_at", clock->now()},
                       {"tick_monotonic", clock->monotonic()},
                       {"display_topology_hash", topology()},
                       {"monitor_bounds", bounds},
                       {"crop", {{"x", 0}, {"y", 0}, {"width", mon["width"]}, {"height", mon["height"]}}},
                       {"window_context", {{"windows", records}, {"total", records.size()}}}};
    return frames.add(capture)["frame_id"].get<std::string>();
  }

  // The broker's input frame check: a valid frame that shows the present foreground window
  // with its process and bounds.
  Json frame_check(const std::string& frame_id) {
    Json record = frames.verify(frame_id, topology());
    if (!record["valid"].get<bool>()) return record;
    const Json now = context.input_context();
    const Json frame = frames.get(frame_id);
    bool ok = now["allowed"] == true;
    if (ok) {
      ok = false;
      for (const Json& w : frame["window_context"]["windows"]) {
        if (w["hwnd"] == hwnd_hex(now["foreground_hwnd"].get<std::int64_t>()) &&
            w["pid"] == now["foreground_pid"] && w["rect_desktop"] == now["foreground_rect"]) {
          ok = true;
        }
      }
    }
    record["valid"] = ok;
    if (!ok) record["reason"] = "target_window_changed_or_not_in_frame";
    return record;
  }

  // The broker's input point check: the mapped point must lie on the foreground window.
  Json point(const std::string& frame_id, const Json& x, const Json& y) {
    Json mapped = frames.point(frame_id, x, y);
    const Json now = context.input_context();
    const auto target = context.input_target_at(mapped["desktop_x"].get<double>(),
                                                mapped["desktop_y"].get<double>());
    if (now["allowed"] != true || Json(static_cast<std::uint64_t>(target)) != now["foreground_hwnd"]) {
      throw BrokerError("INPUT_TARGET_CHANGED",
                        "The point is outside the verified foreground window or is covered by another window.");
    }
    return mapped;
  }

  std::string acquire(const std::string& actor = "agent-1", Json extra = Json::object()) {
    Json args{{"task_id", "task-1"}, {"hwnd", kEditor}, {"frame_id", capture()}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return controller->execute(actor, "input.acquire", args)["lease_id"].get<std::string>();
  }

  Json run(const std::string& lease, const std::string& action, Json args,
           const std::string& actor = "agent-1") {
    args["lease_id"] = lease;
    args["frame_id"] = capture();
    return controller->execute(actor, action, args);
  }

  // The SendInput calls journalled since the last look.
  std::vector<Json> sends() {
    std::vector<Json> out;
    for (const Json& e : pc->journal_entries()) {
      if (e["call"] == "SendInput") out.push_back(e);
    }
    pc->clear_journal();
    return out;
  }

  Json status(const std::string& actor = "agent-1") {
    return controller->execute(actor, "input.status", Json::object());
  }

  Json pressed() { return sim::input_section(pc->state())["pressed"]; }

  std::shared_ptr<SimulatedPc> pc;
  std::shared_ptr<ManualClock> clock;
  platform::DisplayServices display;
  platform::WindowServices windows;
  std::shared_ptr<sim::SimulatedInput> user32;
  std::shared_ptr<WindowInventory> inventory;
  std::shared_ptr<NativeMonitors> monitors;
  PlatformInputContext context;
  CaptureContext frames;
  std::shared_ptr<NativeInputWindows> native;
  std::unique_ptr<InputController> controller;
  int context_reads = 0;
  std::function<void(int)> before_context_read;
};

// Runs `f`, which must throw InputControlError, and answers the error.
template <typename F>
InputControlError error_of(F&& f) {
  try {
    f();
  } catch (const InputControlError& e) {
    return e;
  }
  ADD_FAILURE() << "no InputControlError was thrown";
  return InputControlError("NONE", "none");
}

// --- leases ---

TEST(InputLease, AcquiredLeaseBelongsToItsOwnerAndLasts15SecondsByDefault) {
  InputRig rig;
  const std::string lease = rig.acquire();
  EXPECT_EQ(lease.size(), 32u);
  EXPECT_EQ(lease.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  const Json mine = rig.status();
  EXPECT_EQ(mine["active"], true);
  EXPECT_EQ(mine["owned"], true);
  EXPECT_EQ(mine["lease_id"], lease);
  EXPECT_EQ(mine["task_id"], "task-1");
  EXPECT_EQ(mine["hwnd"], kEditor);
  EXPECT_DOUBLE_EQ(mine["remaining_seconds"].get<double>(), 15.0);
  EXPECT_EQ(rig.status("admin"), (Json{{"active", true}, {"owned", false}, {"cleanup_pending", false}}));

  rig.clock->advance(14.5);
  EXPECT_DOUBLE_EQ(rig.status()["remaining_seconds"].get<double>(), 0.5);
  rig.clock->advance(0.5);
  EXPECT_EQ(rig.status("admin")["active"], false);
}

TEST(InputLease, AnExpiredLeaseIsDroppedBeforeItsNextUse) {
  InputRig rig;
  const std::string lease = rig.acquire("agent-1", {{"ttl_seconds", 2}});
  rig.clock->advance(2.0);
  const auto e = error_of([&] { rig.run(lease, "input.move", {{"x", 10}, {"y", 10}}); });
  EXPECT_EQ(e.code(), "INPUT_LEASE_REQUIRED");
  EXPECT_EQ(e.message(), "An active input lease owned by this actor is required.");
  EXPECT_EQ(rig.status()["active"], false);
  EXPECT_TRUE(rig.sends().empty());
}

TEST(InputLease, TwoCallersCannotHoldItAtOnceButStopEndsAnyLease) {
  InputRig rig;
  const std::string lease = rig.acquire("agent-1");

  const auto busy = error_of([&] { rig.acquire("admin"); });
  EXPECT_EQ(busy.code(), "INPUT_BUSY");
  EXPECT_EQ(busy.message(), "Another input lease is active.");
  // Someone else's lease id is worth nothing to another caller, and the owner keeps it.
  EXPECT_EQ(error_of([&] { rig.run(lease, "input.move", {{"x", 5}, {"y", 5}}, "admin"); }).code(),
            "INPUT_LEASE_REQUIRED");
  // A forged id differs from the real one in its first character, whatever that character is.
  const std::string forged = (lease.front() == 'x' ? "y" : "x") + lease.substr(1);
  EXPECT_EQ(error_of([&] { rig.run(forged, "input.move", {{"x", 5}, {"y", 5}}); }).code(),
            "INPUT_LEASE_REQUIRED");
  EXPECT_EQ(rig.status()["owned"], true);

  EXPECT_EQ(rig.controller->execute("admin", "input.stop", Json::object()),
            (Json{{"stopped", true}, {"lease_active", false}, {"cleanup_complete", true}}));
  EXPECT_EQ(rig.status()["active"], false);
  EXPECT_EQ(error_of([&] { rig.run(lease, "input.move", {{"x", 5}, {"y", 5}}); }).code(),
            "INPUT_LEASE_REQUIRED");
  EXPECT_FALSE(rig.acquire("admin").empty());
}

TEST(InputLease, ReleaseEndsOnlyTheOwnersLease) {
  InputRig rig;
  std::string lease = rig.acquire("agent-1");
  EXPECT_EQ(rig.controller->execute("agent-1", "input.release", {{"lease_id", lease}}),
            (Json{{"released", true}, {"lease_active", false}, {"cleanup_complete", true}}));
  EXPECT_EQ(rig.status()["active"], false);

  lease = rig.acquire("agent-1");
  EXPECT_TRUE(rig.controller->release_actor("agent-2"));
  EXPECT_TRUE(rig.controller->release_task("agent-1", "task-2"));
  EXPECT_EQ(rig.status()["active"], true);
  EXPECT_TRUE(rig.controller->release_task("agent-1", "task-1"));
  EXPECT_EQ(rig.status()["active"], false);

  rig.acquire("agent-1");
  EXPECT_TRUE(rig.controller->release_actor("agent-1"));
  EXPECT_EQ(rig.status()["active"], false);
}

TEST(InputLease, AcquireRefusesBadArgumentsWithoutCreatingALease) {
  struct Case {
    Json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"ttl_seconds", 0}}, "ttl_seconds must be an integer between 1 and 30."},
      {{{"ttl_seconds", 31}}, "ttl_seconds must be an integer between 1 and 30."},
      {{{"ttl_seconds", true}}, "ttl_seconds must be an integer between 1 and 30."},
      {{{"ttl_seconds", 5.0}}, "ttl_seconds must be an integer between 1 and 30."},
      {{{"hwnd", 0}}, "hwnd must be an integer between 1 and 18446744073709551615."},
      {{{"hwnd", -1}}, "hwnd must be an integer between 1 and 18446744073709551615."},
      {{{"hwnd", "4097"}}, "hwnd must be an integer between 1 and 18446744073709551615."},
      {{{"task_id", "   "}}, "task_id must be a nonempty string of at most 200 characters."},
      {{{"task_id", std::string(201, 't')}}, "task_id must be a nonempty string of at most 200 characters."},
      {{{"frame_id", 7}}, "frame_id must be a nonempty string of at most 200 characters."},
      {{{"extra", 1}}, "Input arguments do not match the action schema."},
  };
  for (const Case& c : cases) {
    InputRig rig;
    Json args{{"task_id", "task-1"}, {"hwnd", kEditor}, {"frame_id", rig.capture()}};
    for (auto& [k, v] : c.args.items()) args[k] = v;
    const auto e = error_of([&] { rig.controller->execute("agent-1", "input.acquire", args); });
    EXPECT_EQ(e.code(), "INPUT_INVALID_ARGUMENT") << c.args.dump();
    EXPECT_EQ(e.message(), c.message) << c.args.dump();
    EXPECT_EQ(rig.status()["active"], false);
  }
}

TEST(InputLease, UnknownActionsMissingKeysAndBadActorsAreRefused) {
  InputRig rig;
  const auto check = [&](const std::string& actor, const std::string& action, const Json& args,
                         const std::string& message) {
    const auto e = error_of([&] { rig.controller->execute(actor, action, args); });
    EXPECT_EQ(e.code(), "INPUT_INVALID_ARGUMENT") << action;
    EXPECT_EQ(e.message(), message) << action;
  };
  check("agent-1", "input.drag", Json::object(), "Unknown input action or invalid arguments.");
  check("agent-1", "input.status", Json::array(), "Unknown input action or invalid arguments.");
  check("agent-1", "input.move", {{"lease_id", "l"}, {"frame_id", "f"}, {"x", 1}},
        "Input arguments do not match the action schema.");
  check("agent-1", "input.stop", {{"force", true}}, "Input arguments do not match the action schema.");
  check(" ", "input.status", Json::object(), "actor_id must be a nonempty string of at most 200 characters.");
}

TEST(InputLease, AcquireWantsTheForegroundWindowShownInAFreshFrame) {
  {
    InputRig rig;
    const auto e = error_of([&] { rig.acquire("agent-1", {{"hwnd", kOther}}); });
    EXPECT_EQ(e.code(), "INPUT_FOCUS_MISMATCH");
    EXPECT_EQ(e.message(), "The requested window is not the current foreground window.");
  }
  {
    InputRig rig;
    const std::string frame = rig.capture();
    rig.clock->advance(3.0);  // exactly the freshness: stale
    const auto e = error_of([&] {
      rig.controller->execute("agent-1", "input.acquire",
                              {{"task_id", "t"}, {"hwnd", kEditor}, {"frame_id", frame}});
    });
    EXPECT_EQ(e.code(), "INPUT_FRAME_INVALID");
    EXPECT_EQ(e.message(), "The frame is stale or its display context is unavailable.");
    EXPECT_EQ(e.details(), (Json{{"lease_active", false}, {"cleanup_complete", true}}));
  }
  {
    InputRig rig;
    rig.pc->update([](Json& doc) { doc["desktop"]["session"] = "locked"; });
    const auto e = error_of([&] {
      rig.controller->execute("agent-1", "input.acquire",
                              {{"task_id", "t"}, {"hwnd", kEditor}, {"frame_id", "no-such-frame"}});
    });
    EXPECT_EQ(e.code(), "INPUT_FRAME_INVALID");
  }
  EXPECT_EQ(InputRig().status()["cleanup_pending"], false);
}

// --- guards ---

TEST(InputGuard, EveryChangeOfTheDesktopEndsTheLeaseBeforeInputIsSent) {
  struct Case {
    const char* name;
    std::function<void(InputRig&)> change;
    std::string code;
    std::string message;
  };
  const std::string unavailable = "An unlocked interactive desktop and current input context are required.";
  const std::vector<Case> cases = {
      {"locked session", [](InputRig& r) { r.pc->update([](Json& d) { d["desktop"]["session"] = "locked"; }); },
       "INPUT_CONTEXT_UNAVAILABLE", unavailable},
      {"unreadable lock state",
       [](InputRig& r) { r.pc->update([](Json& d) { d["desktop"]["session"] = "unreadable"; }); },
       "INPUT_CONTEXT_UNAVAILABLE", unavailable},
      {"no input desktop",
       [](InputRig& r) { r.pc->update([](Json& d) { d["desktop"]["input_desktop"] = nullptr; }); },
       "INPUT_CONTEXT_UNAVAILABLE", unavailable},
      {"minimised target",
       [](InputRig& r) { r.pc->update([](Json& d) { d["desktop"]["windows"][0]["minimized"] = true; }); },
       "INPUT_CONTEXT_UNAVAILABLE", unavailable},
      {"last-input tick unreadable", [](InputRig& r) { set_fault(*r.pc, "GetLastInputInfo", 1, 5); },
       "INPUT_CONTEXT_UNAVAILABLE", unavailable},
      {"context reader fails",
       [](InputRig& r) { r.before_context_read = [](int) { throw std::runtime_error("adapter gone"); }; },
       "INPUT_CONTEXT_UNAVAILABLE", "The current desktop context could not be verified."},
      {"monitor list unreadable", [](InputRig& r) { set_fault(*r.pc, "EnumDisplayMonitors", 1, 5, 0); },
       "INPUT_CONTEXT_UNAVAILABLE", "The current desktop context could not be verified."},
      {"foreground window unreadable",
       [](InputRig& r) { set_fault(*r.pc, "GetWindowThreadProcessId", 1, 1400, 0); },
       "INPUT_CONTEXT_UNAVAILABLE", "The current desktop context could not be verified."},
      {"other foreground window",
       [](InputRig& r) { r.pc->update([](Json& d) { d["desktop"]["foreground"] = kOther; }); },
       "INPUT_CONTEXT_CHANGED", "The target window, session or display arrangement changed."},
      {"monitor added",
       [](InputRig& r) {
         r.pc->update([](Json& d) {
           d["monitors"].push_back(monitor("\\\\.\\DISPLAY3", 1920, 0, 1280, 1024, 100, false));
         });
       },
       "INPUT_CONTEXT_CHANGED", "The target window, session or display arrangement changed."},
      {"other session",
       [](InputRig& r) { r.pc->update([](Json& d) { d["input"] = Json{{"session_id", 2}}; }); },
       "INPUT_CONTEXT_CHANGED", "The target window, session or display arrangement changed."},
      {"window moved",
       [](InputRig& r) { r.pc->update([](Json& d) { d["desktop"]["windows"][0]["rect"]["x"] = -2500; }); },
       "INPUT_CONTEXT_CHANGED", "The target window identity or bounds changed."},
      {"user input", [](InputRig& r) { sim::simulate_user_input(*r.pc); }, "INPUT_USER_INTERRUPTED",
       "New input was observed; the input lease was released."},
      {"lease expired", [](InputRig& r) { r.before_context_read = [&r](int) { r.clock->advance(20); }; },
       "INPUT_LEASE_EXPIRED", "The input lease expired; acquire a new lease explicitly."},
      {"window covered at the point",
       [](InputRig& r) {
         r.pc->update([](Json& d) {
           d["desktop"]["windows"].insert(d["desktop"]["windows"].begin(),
                                          window(0x1003, -2560, -360, 400, 400, 99));
         });
       },
       "INPUT_POINT_INVALID", "The point could not be mapped to the current frame."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    const std::string lease = rig.acquire();
    rig.pc->clear_journal();
    const std::string frame = rig.capture();
    c.change(rig);
    const auto e = error_of([&] {
      rig.controller->execute("agent-1", "input.click",
                              {{"lease_id", lease}, {"frame_id", frame}, {"x", 100}, {"y", 100}});
    });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.details(), (Json{{"lease_active", false}, {"cleanup_complete", true}}));
    EXPECT_TRUE(rig.sends().empty());
    rig.before_context_read = nullptr;
    EXPECT_EQ(rig.status()["active"], false);
  }
}

TEST(InputGuard, AStaleFrameEndsTheLease) {
  InputRig rig;
  const std::string lease = rig.acquire();
  const std::string frame = rig.capture();
  rig.clock->advance(3.5);
  const auto e = error_of([&] {
    rig.controller->execute("agent-1", "input.move", {{"lease_id", lease}, {"frame_id", frame}, {"x", 1}, {"y", 1}});
  });
  EXPECT_EQ(e.code(), "INPUT_FRAME_INVALID");
  EXPECT_EQ(e.message(), "The frame is stale or its display context is unavailable.");
  EXPECT_EQ(rig.status()["active"], false);
}

TEST(InputGuard, ArgumentRefusalsKeepTheLease) {
  InputRig rig;
  const std::string lease = rig.acquire();
  const std::vector<std::pair<std::string, Json>> cases = {
      {"input.move", {{"x", "10"}, {"y", 10}}},
      {"input.move", {{"x", 10}, {"y", true}}},
      {"input.click", {{"x", 10}, {"y", 10}, {"count", 3}}},
      {"input.click", {{"x", 10}, {"y", 10}, {"button", "back"}}},
      {"input.scroll", {{"x", 10}, {"y", 10}}},
      {"input.scroll", {{"x", 10}, {"y", 10}, {"delta_y", 11}}},
      {"input.type", {{"text", ""}}},
      {"input.type", {{"text", std::string("a\0b", 3)}}},
      {"input.type", {{"text", "\xED\xA0\x80"}}},  // a lone surrogate, encoded
      {"input.type", {{"text", std::string(2001, 'x')}}},
      {"input.press", {{"keys", Json::array({"SHIFT"})}}},
      {"input.press", {{"keys", Json::array({"A", "B"})}}},
      {"input.press", {{"keys", Json::array({"A", "A"})}}},
      {"input.press", {{"keys", Json::array({"CTRL", "SHIFT", "ALT", "WIN", "A"})}}},
      {"input.press", {{"keys", Json::array({"a"})}}},
      {"input.press", {{"keys", Json::array()}}},
      {"input.press", {{"keys", Json::array({"CTRL", "ALT", "DELETE"})}}},
      {"input.press", {{"keys", Json::array({"WIN", "L"})}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [action, args] = cases[i];
    const auto e = error_of([&, &action = action, &args = args] { rig.run(lease, action, args); });
    const bool chord = action == "input.press" && (args["keys"].size() == 3 || args["keys"] == Json::array({"WIN", "L"}));
    EXPECT_EQ(e.code(), chord ? "INPUT_UNSUPPORTED_CHORD" : "INPUT_INVALID_ARGUMENT");
    EXPECT_EQ(rig.status()["lease_id"], lease);
  }
  EXPECT_TRUE(rig.sends().empty());
  // 2000 characters are fine.
  EXPECT_EQ(rig.run(lease, "input.type", {{"text", std::string(2000, 'x')}})["input_events_sent"], 4000);
}

// --- what reaches SendInput ---

TEST(InputEvents, MovesUseAbsoluteVirtualDesktopCoordinatesInPhysicalPixels) {
  InputRig rig;
  const std::string lease = rig.acquire();
  rig.sends();
  // (100, 100) in the capture of the 150% monitor is desktop (-2460, -260).
  const Json answer = rig.run(lease, "input.move", {{"x", 100}, {"y", 100}});
  EXPECT_EQ(answer, (Json{{"dispatched", true},
                          {"input_events_requested", 1},
                          {"input_events_sent", 1},
                          {"target_effect_verified", false},
                          {"automatic_retry_allowed", false},
                          {"lease_active", true},
                          {"post_context_verified", true}}));
  const auto sends = rig.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["size"], platform::kInputSize);
  EXPECT_EQ(sends[0]["dpi_context"], platform::kDpiContextPerMonitorAwareV2);
  // Virtual desktop: left -2560, top -360, 4480 x 1440.
  const Json& move = sends[0]["inputs"][0];
  EXPECT_EQ(move["type"], platform::kInputMouse);
  EXPECT_EQ(move["dwFlags"], 0xC001);
  EXPECT_EQ(move["dx"], absolute_coordinate(-2460, -2560, 4480));
  EXPECT_EQ(move["dx"], 1463);  // 100 * 65535 / 4479 = 1463.16
  EXPECT_EQ(move["dy"], 4554);  // 100 * 65535 / 1439 = 4554.20
  EXPECT_EQ(move["mouseData"], 0);
  EXPECT_EQ(sends[0]["events"][0], (Json{{"kind", "move"}, {"x", -2460}, {"y", -260}}));
  EXPECT_EQ(sim::input_section(rig.pc->state())["cursor"], (Json{{"x", -2460}, {"y", -260}}));
  // The thread is back in its own DPI awareness.
  EXPECT_EQ(rig.pc->thread_dpi_context(), platform::kDpiContextUnaware);
}

TEST(InputEvents, AbsoluteCoordinatesRoundHalfToEven) {
  struct Case {
    std::int64_t value, origin, extent;
    std::int32_t expected;
  };
  const Case cases[] = {
      {960, 0, 1921, 32768},          // 32767.5 rounds to even
      {0, 0, 1921, 0},
      {1920, 0, 1921, 65535},
      {5, 5, 1, 0},                   // a one-pixel desktop
      {-2560, -2560, 4480, 0},
      {1919, -2560, 4480, 65535},
      {1, 0, 3, 32768},               // 32767.5 again
      {1, 0, 131071, 0},              // 0.5 rounds down to even 0
      {3, 0, 131071, 2},              // 1.5 rounds up to even 2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(absolute_coordinate(c.value, c.origin, c.extent), c.expected)
        << c.value << " on " << c.origin << "+" << c.extent;
  }
}

TEST(InputEvents, EachActionSendsItsExactRecords) {
  struct Record {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t vk_or_data;  // wVk for keyboard, mouseData for mouse
    std::uint32_t scan;
  };
  struct Case {
    std::string action;
    Json args;
    std::vector<Record> records;  // after the move, where there is one
    bool move;
  };
  const std::uint32_t wheel_down = static_cast<std::uint32_t>(-360);
  const std::vector<Case> cases = {
      {"input.click", {{"x", 10}, {"y", 10}}, {{0, 0x0002, 0, 0}, {0, 0x0004, 0, 0}}, true},
      {"input.click", {{"x", 10}, {"y", 10}, {"button", "right"}, {"count", 2}},
       {{0, 0x0008, 0, 0}, {0, 0x0010, 0, 0}, {0, 0x0008, 0, 0}, {0, 0x0010, 0, 0}}, true},
      {"input.click", {{"x", 10}, {"y", 10}, {"button", "middle"}}, {{0, 0x0020, 0, 0}, {0, 0x0040, 0, 0}}, true},
      {"input.scroll", {{"x", 10}, {"y", 10}, {"delta_x", 2}, {"delta_y", -3}},
       {{0, 0x0800, wheel_down, 0}, {0, 0x1000, 240, 0}}, true},
      {"input.scroll", {{"x", 10}, {"y", 10}, {"delta_x", -1}}, {{0, 0x1000, static_cast<std::uint32_t>(-120), 0}}, true},
      {"input.type", {{"text", "a\xF0\x9F\x98\x80"}},  // 'a' and U+1F600
       {{1, 4, 0, 'a'}, {1, 6, 0, 'a'}, {1, 4, 0, 0xD83D}, {1, 6, 0, 0xD83D}, {1, 4, 0, 0xDE00}, {1, 6, 0, 0xDE00}},
       false},
      {"input.type", {{"text", "한"}}, {{1, 4, 0, 0xD55C}, {1, 6, 0, 0xD55C}}, false},
      {"input.press", {{"keys", Json::array({"ALT", "SHIFT", "TAB"})}},
       {{1, 0, 16, 0}, {1, 0, 18, 0}, {1, 0, 9, 0}, {1, 2, 9, 0}, {1, 2, 18, 0}, {1, 2, 16, 0}}, false},
      {"input.press", {{"keys", Json::array({"END", "WIN"})}},
       {{1, 1, 91, 0}, {1, 1, 35, 0}, {1, 3, 35, 0}, {1, 3, 91, 0}}, false},
      {"input.press", {{"keys", Json::array({"F12"})}}, {{1, 0, 123, 0}, {1, 2, 123, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    InputRig rig;
    const std::string lease = rig.acquire();
    rig.sends();
    const Json answer = rig.run(lease, c.action, c.args);
    const std::size_t total = c.records.size() + (c.move ? 1 : 0);
    EXPECT_EQ(answer["input_events_sent"], total);
    const auto sends = rig.sends();
    ASSERT_EQ(sends.size(), 1u);
    const Json& inputs = sends[0]["inputs"];
    ASSERT_EQ(inputs.size(), total);
    if (c.move) {
      EXPECT_EQ(inputs[0]["dwFlags"], 0xC001);
    }
    // Moves are the only reason to switch the thread's DPI awareness.
    EXPECT_EQ(sends[0]["dpi_context"], c.move ? platform::kDpiContextPerMonitorAwareV2 : platform::kDpiContextUnaware);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const Json& r = inputs[i + (c.move ? 1 : 0)];
      const Record& want = c.records[i];
      EXPECT_EQ(r["type"], want.type) << i;
      EXPECT_EQ(r["dwFlags"], want.flags) << i;
      EXPECT_EQ(r["time"], 0) << i;
      EXPECT_EQ(r["dwExtraInfo"], 0) << i;
      if (want.type == platform::kInputMouse) {
        EXPECT_EQ(r["mouseData"], want.vk_or_data) << i;
      } else {
        EXPECT_EQ(r["wVk"], want.vk_or_data) << i;
        EXPECT_EQ(r["wScan"], want.scan) << i;
      }
    }
    // Everything pressed went up again.
    EXPECT_EQ(rig.pressed(), Json::array());
    EXPECT_TRUE(rig.native->held().empty());
  }
}

TEST(InputEvents, OwnInputBecomesTheNewBaselineButTheUsersInputStillInterrupts) {
  InputRig rig;
  const std::string lease = rig.acquire();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.run(lease, "input.press", {{"keys", Json::array({"A"})}})["lease_active"], true);
  }
  sim::simulate_user_input(*rig.pc);
  EXPECT_EQ(error_of([&] { rig.run(lease, "input.press", {{"keys", Json::array({"A"})}}); }).code(),
            "INPUT_USER_INTERRUPTED");
}

TEST(InputEvents, AMoveOnAPrimaryOnlyDesktopAndTheMonitorsAtMixedScale) {
  // Without per-monitor awareness the 150% monitor would be 1707 logical pixels wide; the
  // metrics read inside the physical-pixel context give the true 4480.
  InputRig rig;
  DpiScope outside(*rig.display.display);
  rig.pc->set_thread_dpi_context(platform::kDpiContextUnaware);
  EXPECT_EQ(rig.user32->GetSystemMetrics(platform::kSmCxVirtualScreen), 1920 + 1707);
  EXPECT_EQ(rig.user32->GetSystemMetrics(platform::kSmXVirtualScreen), -1707);
  const std::string lease = rig.acquire();
  rig.sends();
  rig.run(lease, "input.move", {{"x", 2399}, {"y", 1299}});
  const auto sends = rig.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["events"][0], (Json{{"kind", "move"}, {"x", -161}, {"y", 939}}));
  EXPECT_EQ(sends[0]["inputs"][0]["dx"], absolute_coordinate(-161, -2560, 4480));
  EXPECT_EQ(sends[0]["inputs"][0]["dy"], absolute_coordinate(939, -360, 1440));
}

// --- delivery ---

TEST(InputDelivery, PartialAcceptanceEndsTheLeaseAndReleasesWhatWentDown) {
  InputRig rig;
  const std::string lease = rig.acquire();
  rig.sends();
  set_fault(*rig.pc, "SendInput.event", 2, 5);  // CTRL goes down, then the stream stops
  const auto e = error_of([&] { rig.run(lease, "input.press", {{"keys", Json::array({"CTRL", "A"})}}); });
  EXPECT_EQ(e.code(), "INPUT_DELIVERY_UNCERTAIN");
  EXPECT_EQ(e.message(), "Input delivery was not fully confirmed. Do not automatically repeat this action.");
  EXPECT_EQ(e.details(), (Json{{"input_events_requested", 4},
                               {"input_events_sent", 1},
                               {"target_effect_verified", false},
                               {"automatic_retry_allowed", false},
                               {"lease_active", false},
                               {"cleanup_complete", true}}));
  const auto sends = rig.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["accepted"], 1);
  // The drop sent CTRL up.
  EXPECT_EQ(sends[1]["inputs"], (Json::array({{{"type", 1}, {"wVk", 17}, {"wScan", 0}, {"dwFlags", 2},
                                                {"time", 0}, {"dwExtraInfo", 0}}})));
  EXPECT_EQ(rig.pressed(), Json::array());
  EXPECT_EQ(rig.status()["active"], false);
}

TEST(InputDelivery, AFailedReleaseBlocksNewLeasesUntilStopSucceeds) {
  InputRig rig;
  const std::string lease = rig.acquire();
  set_fault(*rig.pc, "SendInput.event", 3, 5, 0);  // from the third event on, nothing goes in
  const auto e = error_of([&] { rig.run(lease, "input.click", {{"x", 10}, {"y", 10}}); });
  EXPECT_EQ(e.code(), "INPUT_DELIVERY_UNCERTAIN");
  EXPECT_EQ(e.details()["input_events_sent"], 2);
  EXPECT_EQ(e.details()["cleanup_complete"], false);
  EXPECT_EQ(rig.pressed(), Json::array({"button:left"}));
  ASSERT_EQ(rig.native->held().size(), 1u);
  EXPECT_EQ(rig.native->held()[0], InputEvent::button("left", false));

  EXPECT_EQ(rig.status()["cleanup_pending"], true);
  const auto blocked = error_of([&] { rig.acquire(); });
  EXPECT_EQ(blocked.code(), "INPUT_CLEANUP_REQUIRED");
  EXPECT_EQ(blocked.message(), "Input cleanup is incomplete. Use input.stop before acquiring another lease.");
  EXPECT_EQ(rig.controller->execute("admin", "input.stop", Json::object())["cleanup_complete"], false);

  clear_faults(*rig.pc);
  EXPECT_EQ(rig.controller->execute("admin", "input.stop", Json::object())["cleanup_complete"], true);
  EXPECT_EQ(rig.pressed(), Json::array());
  EXPECT_EQ(rig.status()["cleanup_pending"], false);
  EXPECT_FALSE(rig.acquire().empty());
}

TEST(InputDelivery, RefusalsInsideTheSendAreUncertainWithNoCount) {
  struct Case {
    const char* name;
    std::function<void(InputRig&)> setup;
    Json sent;
  };
  const std::vector<Case> cases = {
      {"SendInput fails", [](InputRig& r) { set_fault(*r.pc, "SendInput", 1, 5); }, 0},
      {"virtual desktop unreadable", [](InputRig& r) { set_fault(*r.pc, "GetSystemMetrics", 1, 5, 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    const std::string lease = rig.acquire();
    c.setup(rig);
    const auto e = error_of([&] { rig.run(lease, "input.move", {{"x", 10}, {"y", 10}}); });
    EXPECT_EQ(e.code(), "INPUT_DELIVERY_UNCERTAIN");
    EXPECT_EQ(e.details()["input_events_sent"], c.sent);
    EXPECT_EQ(e.details()["lease_active"], false);
    EXPECT_EQ(rig.status()["active"], false);
    EXPECT_EQ(rig.pc->thread_dpi_context(), platform::kDpiContextUnaware);
  }
}

TEST(InputDelivery, AFailedCheckAfterSendingStillReportsTheInputAsDispatched) {
  struct Case {
    const char* name;
    std::function<void(InputRig&)> after_send;
    bool lease_active;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"context unreadable", [](InputRig& r) { set_fault(*r.pc, "GetLastInputInfo", 1, 5); }, false, false},
      {"foreground changed",
       [](InputRig& r) { r.pc->update([](Json& d) { d["desktop"]["foreground"] = kOther; }); }, false, false},
      {"lease ran out meanwhile", [](InputRig& r) { r.clock->advance(60); }, false, true},
      {"nothing changed", [](InputRig&) {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputRig rig;
    const std::string lease = rig.acquire();
    // Reads of one action: before the frame check, before sending, after sending.
    const int base = rig.context_reads;
    rig.before_context_read = [&](int n) {
      if (n == base + 3) c.after_send(rig);
    };
    const Json answer = rig.run(lease, "input.move", {{"x", 10}, {"y", 10}});
    EXPECT_EQ(answer["dispatched"], true);
    EXPECT_EQ(answer["input_events_sent"], 1);
    EXPECT_EQ(answer["lease_active"], c.lease_active);
    EXPECT_EQ(answer["post_context_verified"], c.verified);
    rig.before_context_read = nullptr;
    EXPECT_EQ(rig.status()["active"], c.lease_active);
  }
}

// --- the native back end on its own ---

class ThrowingInput : public sim::SimulatedInput {
 public:
  using SimulatedInput::SimulatedInput;
  std::uint32_t SendInput(std::uint32_t, const platform::InputRecord*, int) override {
    throw std::runtime_error("user32 vanished");
  }
};

TEST(NativeInput, HeldInputFollowsWhatWindowsAccepted) {
  auto pc = SimulatedPc::in_memory(mixed_layout());
  NativeInputWindows native(std::make_shared<sim::SimulatedInput>(pc));
  EXPECT_EQ(native.send({}), 0);
  EXPECT_TRUE(pc->journal_entries().empty());

  // Down events stay held until their up event is accepted.
  EXPECT_EQ(native.send({InputEvent::key("SHIFT", false), InputEvent::unicode(u'x', false)}), 2);
  EXPECT_EQ(native.held(), (std::vector<InputEvent>{InputEvent::key("SHIFT", false), InputEvent::unicode(u'x', false)}));
  EXPECT_EQ(native.send({InputEvent::unicode(u'x', true)}), 1);
  EXPECT_EQ(native.held(), (std::vector<InputEvent>{InputEvent::key("SHIFT", false)}));

  // Only the accepted prefix counts.
  set_fault(*pc, "SendInput.event", 2, 5);
  EXPECT_EQ(native.send({InputEvent::button("left", false), InputEvent::key("SHIFT", true)}), 1);
  EXPECT_EQ(native.held(), (std::vector<InputEvent>{InputEvent::key("SHIFT", false), InputEvent::button("left", false)}));

  // Release goes in reverse order of holding.
  pc->clear_journal();
  EXPECT_TRUE(native.release_all());
  const auto entries = pc->journal_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["events"], (Json::array({{{"kind", "button"}, {"button", "left"}, {"up", true}},
                                                 {{"kind", "key"}, {"vk", 16}, {"extended", false}, {"up", true}}})));
  EXPECT_TRUE(native.held().empty());
  EXPECT_TRUE(native.release_all());
}

TEST(NativeInput, AFailedCallKeepsEverythingTheBatchCouldHavePressed) {
  auto pc = SimulatedPc::in_memory(mixed_layout());
  NativeInputWindows native(std::make_shared<ThrowingInput>(pc));
  EXPECT_THROW(native.send({InputEvent::key("CTRL", false), InputEvent::key("A", false),
                            InputEvent::key("A", true)}),
               std::runtime_error);
  EXPECT_EQ(native.held(), (std::vector<InputEvent>{InputEvent::key("CTRL", false), InputEvent::key("A", false)}));
  EXPECT_THROW(native.release_all(), std::runtime_error);
}

class NoDpiInput : public sim::SimulatedInput {
 public:
  using SimulatedInput::SimulatedInput;
  bool HasSetThreadDpiAwarenessContext() override { return false; }
};

TEST(NativeInput, MovesNeedThePhysicalPixelContext) {
  auto pc = SimulatedPc::in_memory(mixed_layout());
  const auto refusal = [](NativeInputWindows& native) {
    try {
      native.send({InputEvent::move_to(0, 0)});
    } catch (const InputControlError& e) {
      EXPECT_EQ(e.code(), "INPUT_DPI_UNAVAILABLE");
      return e.message();
    }
    ADD_FAILURE() << "the move was sent";
    return std::string();
  };
  NativeInputWindows without(std::make_shared<NoDpiInput>(pc));
  EXPECT_EQ(refusal(without), "Physical-pixel input requires a verified DPI context.");
  // Keys need no DPI context.
  EXPECT_EQ(without.send({InputEvent::key("A", false), InputEvent::key("A", true)}), 2);
  pc->clear_journal();

  NativeInputWindows refused(std::make_shared<sim::SimulatedInput>(pc));
  set_fault(*pc, "SetThreadDpiAwarenessContext", 1, 87);
  EXPECT_EQ(refusal(refused), "The physical-pixel input context could not be selected.");
  for (const Json& e : pc->journal_entries()) {
    EXPECT_NE(e["call"], "SendInput");
  }
  EXPECT_EQ(pc->thread_dpi_context(), platform::kDpiContextUnaware);
}

TEST(NativeInput, APointOutsideTheVirtualDesktopIsRefusedBeforeAnythingIsSent) {
  auto pc = SimulatedPc::in_memory(mixed_layout());
  NativeInputWindows native(std::make_shared<sim::SimulatedInput>(pc));
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{1920, 0}, {-2561, 0}, {0, -361}, {0, 1080}}) {
    try {
      native.send({InputEvent::move_to(x, y), InputEvent::button("left", false)});
      ADD_FAILURE() << x << "," << y;
    } catch (const InputControlError& e) {
      EXPECT_EQ(e.code(), "INPUT_POINT_INVALID");
      EXPECT_EQ(e.message(), "The point is outside the virtual desktop.");
    }
  }
  EXPECT_TRUE(native.held().empty());
  for (const Json& e : pc->journal_entries()) {
    EXPECT_NE(e["call"], "SendInput");
  }
  EXPECT_EQ(native.send({InputEvent::move_to(1919, 1079), InputEvent::move_to(-2560, -360)}), 2);
}

// --- the input context ---

TEST(PlatformInputContextTest, AnswersTheFullRecordOrTheRefusalForm) {
  InputRig rig;
  const Json full = rig.context.input_context();
  EXPECT_EQ(full, (Json{{"allowed", true},
                        {"foreground_hwnd", kEditor},
                        {"foreground_pid", 4242},
                        {"foreground_rect", {{"x", -2560}, {"y", -360}, {"width", 2400}, {"height", 1300}}},
                        {"session_id", 1},
                        {"topology_hash", rig.topology()},
                        {"last_input_tick", 100000}}));

  rig.pc->update([](Json& d) { d["desktop"]["windows"][0]["cloaked"] = true; });
  Json hidden = rig.context.input_context();
  EXPECT_EQ(hidden["allowed"], false);
  EXPECT_EQ(hidden["foreground_hwnd"], kEditor);

  rig.pc->update([](Json& d) { d["desktop"]["foreground"] = 0; });
  EXPECT_EQ(rig.context.input_context()["allowed"], false);

  const std::vector<std::pair<std::function<void(SimulatedPc&)>, std::string>> refusals = {
      {[](SimulatedPc& pc) { pc.update([](Json& d) { d["desktop"]["session"] = "locked"; }); }, "LOCKED"},
      {[](SimulatedPc& pc) { pc.update([](Json& d) { d["desktop"]["session"] = "unreadable"; }); },
       "SESSION_UNVERIFIED"},
      {[](SimulatedPc& pc) { pc.update([](Json& d) { d["desktop"]["input_desktop"] = nullptr; }); },
       "DESKTOP_UNAVAILABLE"},
      {[](SimulatedPc& pc) { set_fault(pc, "ProcessIdToSessionId", 1, 5); }, "INPUT_CONTEXT_UNAVAILABLE"},
  };
  for (const auto& [change, reason] : refusals) {
    InputRig fresh;
    change(*fresh.pc);
    EXPECT_EQ(fresh.context.input_context(), (Json{{"allowed", false}, {"reason", reason}})) << reason;
  }
}

TEST(PlatformInputContextTest, AnUnreadableMonitorListOrForegroundWindowIsRaisedNotRefused) {
  for (const char* call : {"EnumDisplayMonitors", "GetWindowThreadProcessId"}) {
    InputRig rig;
    set_fault(*rig.pc, call, 1, 5, 0);
    EXPECT_ANY_THROW(rig.context.input_context()) << call;
  }
}

TEST(PlatformInputContextTest, FindsTheTopLevelWindowUnderAPoint) {
  InputRig rig;
  EXPECT_EQ(rig.context.input_target_at(-2560, -360), static_cast<platform::Handle>(kEditor));
  EXPECT_EQ(rig.context.input_target_at(-2560.5, -360.9), static_cast<platform::Handle>(kEditor));  // cut, not floored
  EXPECT_EQ(rig.context.input_target_at(-160, -300), 0u);
  EXPECT_EQ(rig.context.input_target_at(150, 150), static_cast<platform::Handle>(kOther));
  rig.pc->update([](Json& d) { d["desktop"]["windows"][1]["minimized"] = true; });
  EXPECT_EQ(rig.context.input_target_at(150, 150), 0u);
}

}  // namespace
}  // namespace talvex::desktop
