#include "desktop/platform_adapter.h"
#include "desktop/power_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/crypto.h"
#include "desktop/png_test_decoder.h"
#include "desktop/windows_power.h"
#include "platform/simulated/simulated_power.h"
#include "platform/simulated/framebuffer.h"
#include "platform/simulated/simulated_input.h"
#include "platform/simulated/simulated_system.h"
#include "platform/simulated/simulated_windows.h"

namespace talvex::desktop {
namespace {

namespace fs = std::filesystem;

// Records what reaches the power components and answers what the test scripts.
class RecordingPower : public PowerComponents {
 public:
  Json power(const std::string& action, const Json& args) override {
    calls.push_back(action);
    if (failure) std::rethrow_exception(failure);
    return Json{{"action", action}, {"args", args}};
  }
  void close() override { ++closes; }
  std::vector<std::string> calls;
  std::exception_ptr failure;
  int closes = 0;
};

struct SimRig {
  explicit SimRig(Json state = sim::SimulatedPc::default_state())
      : pc(sim::SimulatedPc::in_memory(std::move(state))),
        registry(std::make_shared<sim::SimulatedRegistry>(pc)) {
    PlatformAdapterOptions options;
    options.clock = clock;
    options.power = power;
    options.open_native = [this] {
      ++opens;
      NativeServices services;
      services.display = sim::simulated_display_services(pc);
      services.windows = sim::simulated_window_services(pc);
      services.input = std::make_shared<sim::SimulatedInput>(pc);
      services.system = sim::simulated_system_services(pc);
      services.system.registry = registry;
      return services;
    };
    adapter = std::make_shared<PlatformAdapter>(std::move(options));
  }
  std::shared_ptr<sim::SimulatedPc> pc;
  std::shared_ptr<sim::SimulatedRegistry> registry;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000.0);
  std::shared_ptr<RecordingPower> power = std::make_shared<RecordingPower>();
  int opens = 0;
  std::shared_ptr<PlatformAdapter> adapter;
};

// The PNG rows (filter byte 0, then red, green, blue) of the simulated screen's rectangle.
std::string framebuffer_rows(std::uint64_t seed, std::int64_t left, std::int64_t top, int width,
                             int height) {
  std::string rows;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  for (std::int64_t y = 0; y < height; ++y) {
    sim::fill_desktop_row(seed, left, top + y, width, row.data());
    rows.push_back('\0');
    for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
      rows.push_back(static_cast<char>(row[x * 4 + 2]));
      rows.push_back(static_cast<char>(row[x * 4 + 1]));
      rows.push_back(static_cast<char>(row[x * 4]));
    }
  }
  return rows;
}

PlatformAdapter off_windows(bool system_actions = false) {
  PlatformAdapterOptions options;
  options.enable_system_actions = system_actions;
  return PlatformAdapter(std::move(options));
}

// The code and message of what `run` throws.
std::pair<std::string, std::string> failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const CodedError& error) {
    return {error.code(), error.message()};
  }
  return {"", "no failure"};
}

TEST(PlatformAdapterArgs, RefusesBeforeAnyNativeCall) {
  const std::string title_1025(1025, 't');
  struct Case {
    Json action;
    Json args;
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"monitor.enable", Json::object(), "UNKNOWN_ACTION", "Unknown platform action."},
      {Json(7), Json::object(), "UNKNOWN_ACTION", "Unknown platform action."},
      {"screen.on", Json{{"x", 1}}, "INVALID_ARGUMENT", "Expected exactly these argument keys: none"},
      {"system.status", Json::array(), "INVALID_ARGUMENT", "Expected exactly these argument keys: none"},
      {"wol.send", Json{{"mac", "x"}, {"port", 9}}, "INVALID_ARGUMENT",
       "Expected exactly these argument keys: broadcast, mac, port"},
      {"screen.capture", Json{{"region", nullptr}, {"monitor_id", "\\\\.\\DISPLAY1"}},
       "INVALID_ARGUMENT", "region must be a physical-pixel rectangle."},
      {"screen.capture", Json{{"region", Json{{"x", 0}, {"y", 0}, {"width", 16385}, {"height", 10}}},
                              {"monitor_id", "\\\\.\\DISPLAY1"}},
       "INVALID_ARGUMENT", "Capture region is outside the selected monitor."},
      {"screen.capture", Json{{"region", Json{{"x", 0}, {"y", 0}, {"width", 10}}}, {"monitor_id", "a"}},
       "INVALID_ARGUMENT", "region must contain integer x, y, width and height in monitor physical pixels."},
      {"screen.capture", Json{{"region", Json::object()}, {"monitor_id", "a"}, {"extra", 1}},
       "INVALID_ARGUMENT", "Expected exactly these argument keys: monitor_id, region"},
      {"screen.capture", Json{{"monitor_id", ""}}, "INVALID_ARGUMENT",
       "monitor_id must be a nonempty display ID string."},
      {"screen.capture", Json{{"monitor_id", std::string(257, 'm')}}, "INVALID_ARGUMENT",
       "monitor_id must be a nonempty display ID string."},
      {"window.find", Json{{"limit", 5}}, "INVALID_ARGUMENT", "window.find requires app, title or monitor_id."},
      {"window.list", Json{{"title", title_1025}}, "INVALID_ARGUMENT",
       "Window discovery filters must be bounded nonempty strings."},
      {"window.list", Json{{"app", "  "}}, "INVALID_ARGUMENT",
       "Window discovery filters must be bounded nonempty strings."},
      {"window.list", Json{{"limit", true}}, "INVALID_ARGUMENT", "limit must be an integer from 1 to 200."},
      {"window.list", Json{{"limit", 201}}, "INVALID_ARGUMENT", "limit must be an integer from 1 to 200."},
      {"window.list", Json{{"limit", 2.0}}, "INVALID_ARGUMENT", "limit must be an integer from 1 to 200."},
      {"window.list", Json{{"pid", 1}}, "INVALID_ARGUMENT",
       "Window discovery accepts app, title, monitor_id and limit only."},
      {"monitor.list", Json{{"include_windows", 1}}, "INVALID_ARGUMENT",
       "monitor.list accepts an optional boolean include_windows."},
      {"power.cancel", Json{{"force", false}}, "INVALID_ARGUMENT", "Unexpected power arguments."},
      {"power.shutdown", Json{{"delay_seconds", 3601}}, "INVALID_ARGUMENT",
       "delay_seconds must be an integer 0..3600; force must be boolean."},
      {"power.restart", Json{{"force", 1}}, "INVALID_ARGUMENT",
       "delay_seconds must be an integer 0..3600; force must be boolean."},
      {"power.shutdown", Json{{"comment", "two\nlines"}}, "INVALID_ARGUMENT",
       "comment must be a single line of at most 200 characters."},
  };
  // The rig counts every time the Windows layer is built: a refusal must come before.
  SimRig rig;
  rig.adapter->set_enable_system_actions(true);
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { rig.adapter->execute_json(c.action, c.args); }),
              std::make_pair(std::string(c.code), c.message))
        << c.action << " " << c.args;
  }
  EXPECT_EQ(rig.opens, 0);
  EXPECT_TRUE(rig.power->calls.empty());
}

TEST(PlatformAdapterArgs, AcceptsTheBoundaryValues) {
  EXPECT_NO_THROW(validate_platform_args("window.list", Json{{"title", std::string(1024, 't')}, {"limit", 200}}));
  EXPECT_NO_THROW(validate_platform_args("window.find", Json{{"monitor_id", "\\\\.\\DISPLAY1"}}));
  EXPECT_NO_THROW(validate_platform_args("monitor.list", Json{{"include_windows", false}}));
  EXPECT_EQ(validate_power_args("power.shutdown", Json::object()),
            (Json{{"delay_seconds", 0}, {"force", false}, {"comment", "Talvex 전원 요청"}}));
  EXPECT_EQ(validate_power_args("power.sleep", Json::object()), Json::object());
}

TEST(PlatformAdapterGate, SystemActionsRefusedWhileTheSwitchIsOffExemptOnesRun) {
  SimRig rig;
  for (const char* action : {"screen.off", "screen.keep_on", "power.sleep", "power.restart", "power.shutdown"}) {
    EXPECT_EQ(failure([&] { rig.adapter->execute(action, Json::object()); }).first,
              "SYSTEM_ACTIONS_DISABLED")
        << action;
  }
  // Invalid arguments are reported before the gate.
  EXPECT_EQ(failure([&] { rig.adapter->execute("power.sleep", Json{{"x", 1}}); }).first, "INVALID_ARGUMENT");
  EXPECT_TRUE(rig.power->calls.empty());

  rig.adapter->execute("screen.on", Json::object());
  rig.adapter->execute("power.cancel", Json::object());
  EXPECT_EQ(rig.power->calls, (std::vector<std::string>{"screen.on", "power.cancel"}));

  rig.adapter->set_enable_system_actions(true);
  EXPECT_EQ(rig.adapter->execute("power.restart", Json{{"delay_seconds", 30}})["args"],
            (Json{{"delay_seconds", 30}}));
}

TEST(PlatformAdapterErrors, ComponentFailuresAreMappedOnTheWayOut) {
  SimRig rig;
  rig.power->failure = std::make_exception_ptr(
      CodedError("POWER_ALREADY_PENDING", "Windows에서 이미 종료 요청을 처리 중입니다.", 409,
                 Json{{"win32_error", 1115}, {"os_dispatched", false}}));
  try {
    rig.adapter->execute("power.cancel", Json::object());
    ADD_FAILURE();
  } catch (const AdapterError& error) {
    EXPECT_EQ(error.code(), "POWER_ALREADY_PENDING");
    EXPECT_EQ(error.details(), (Json{{"win32_error", 1115}, {"os_dispatched", false}}));
  }
  rig.power->failure = std::make_exception_ptr(
      std::system_error(std::make_error_code(std::errc::permission_denied), "OpenProcessToken"));
  const auto mapped = failure([&] { rig.adapter->execute("power.cancel", Json::object()); });
  EXPECT_EQ(mapped.first, "PLATFORM_ERROR");
  EXPECT_EQ(mapped.second.rfind("power.cancel failed: OpenProcessToken", 0), 0u) << mapped.second;

  // Anything else passes unchanged, for the broker to report as its own failure.
  rig.power->failure = std::make_exception_ptr(std::logic_error("unexpected"));
  EXPECT_THROW(rig.adapter->execute("power.cancel", Json::object()), std::logic_error);
}

TEST(PlatformAdapterOffWindows, AnswersStatusCapabilitiesAndRefusesTheRest) {
  PlatformAdapter adapter = off_windows();
  const Json status = adapter.execute("system.status", Json::object());
  EXPECT_TRUE(status["model"].is_null());
  EXPECT_TRUE(status["manufacturer"].is_null());
  EXPECT_FALSE(status["hostname"].get<std::string>().empty());
  EXPECT_EQ(status["uptime_note"], kUptimeNote);
  EXPECT_EQ(status["virtual_driver_managed"], false);

  const Json caps = adapter.capabilities();
  ASSERT_EQ(caps["actions"].size(), 14u);
  for (const auto& [name, entry] : caps["actions"].items()) {
    const bool portable = name == "system.status" || name == "wol.send";
    EXPECT_EQ(entry["supported"], portable) << name;
    if (!portable) {
      EXPECT_EQ(entry["reason"], "Requires an interactive Windows desktop session.") << name;
    }
  }
  EXPECT_EQ(caps["actions"]["wol.send"]["reason"], kSystemActionsDisabled);
  EXPECT_EQ(caps["session"]["supported"], false);
  EXPECT_EQ(caps["screen_idle_status"], (Json{{"supported", false}, {"mode", "windows_idle"}}));
  EXPECT_EQ(caps["screen_power"]["session_display_state"], "unknown");
  EXPECT_EQ(caps["screen_power"]["display_state_source"], "none");
  EXPECT_EQ(caps["notes"].size(), 3u);

  for (const char* action : {"screen.capture", "monitor.list", "cursor.position", "screen.on"}) {
    const Json args = std::string(action) == "screen.capture" ? Json{{"monitor_id", "\\\\.\\DISPLAY1"}}
                                                              : Json::object();
    EXPECT_EQ(failure([&] { adapter.execute(action, args); }),
              std::make_pair(std::string("NOT_SUPPORTED"),
                             std::string("This action requires an interactive Windows desktop session.")))
        << action;
  }
  EXPECT_EQ(failure([&] { adapter.input_context(); }).first, "NOT_SUPPORTED");
  EXPECT_EQ(failure([&] { adapter.input_target_at(1, 1); }).first, "NOT_SUPPORTED");
  EXPECT_TRUE(adapter.boot_time().is_null());
}

TEST(PosixUptime, ReadsTheFirstNumberOrFallsBackToTheBootClock) {
  const fs::path dir = fs::temp_directory_path() / ("talvex-uptime-" + new_uuid_hex());
  fs::create_directories(dir);
  const auto write = [&](const std::string& text) {
    std::ofstream(dir / "uptime", std::ios::binary) << text;
    return dir / "uptime";
  };
  EXPECT_EQ(posix_uptime(write("12345.99 54321.00\n"), true),
            (Json{{"uptime_seconds", 12345}, {"uptime_source", "/proc/uptime"}}));
  const Json unread = {{"uptime_seconds", nullptr}, {"uptime_source", nullptr}};
  EXPECT_EQ(posix_uptime(write("garbage\n"), true), unread);
  EXPECT_EQ(posix_uptime(write(std::string(200, '1')), true), unread) << "only 128 characters are read";
  EXPECT_EQ(posix_uptime(dir / "missing", false), unread);
  const Json boot = posix_uptime(dir / "missing", true);
  EXPECT_EQ(boot["uptime_source"], "CLOCK_BOOTTIME");
  EXPECT_GE(boot["uptime_seconds"].get<std::int64_t>(), 0);
  fs::remove_all(dir);
}

TEST(PlatformAdapterStatus, ReadsTheMachineThroughTheWindowsLayerAndClosesTheBiosKey) {
  Json state = sim::SimulatedPc::default_state();
  state["system"] = Json{{"computer_name", "DESK-01"}, {"user_name", "민수"}, {"boot_time", 1'699'990'000.0}};
  state["registry"] = Json{{"HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS",
                            Json{{"SystemProductName", Json{{"type", 1}, {"data", "  OptiPlex 7090 \t"}}},
                                 {"SystemManufacturer", Json{{"type", 1}, {"data", "   "}}}}}};
  SimRig rig(state);
  EXPECT_EQ(rig.opens, 0) << "construction builds nothing";
  const Json status = rig.adapter->status();
  EXPECT_EQ(rig.opens, 1);
  EXPECT_EQ(status["hostname"], "DESK-01");
  EXPECT_EQ(status["account"], "민수");
  EXPECT_EQ(status["model"], "OptiPlex 7090");
  EXPECT_TRUE(status["manufacturer"].is_null()) << "empty after trimming";
  EXPECT_EQ(status["uptime_source"], "GetTickCount64");
  EXPECT_EQ(status["platform"], "Windows-10-10.0.19045");
  EXPECT_EQ(rig.registry->live_keys(), 0u);

  // A value that is not text, a missing key and a failed account read leave their fields null.
  rig.pc->update([](Json& doc) {
    doc["registry"]["HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS"]["SystemProductName"] =
        Json{{"type", 4}, {"data", 7}};
    doc["system"]["user_name"] = nullptr;
  });
  Json again = rig.adapter->status();
  EXPECT_TRUE(again["model"].is_null());
  EXPECT_TRUE(again["account"].is_null());
  rig.pc->update([](Json& doc) { doc["registry"] = Json::object(); });
  again = rig.adapter->status();
  EXPECT_TRUE(again["model"].is_null());
  EXPECT_TRUE(again["manufacturer"].is_null());
  EXPECT_EQ(rig.opens, 1) << "one layer for the adapter's lifetime";
}

TEST(PlatformAdapterStatus, BootTimeIsNowMinusTheTickCount) {
  Json state = sim::SimulatedPc::default_state();
  const double boot = SystemClock::instance()->now() - 3600.0;
  state["system"] = Json{{"boot_time", boot}};
  SimRig rig(state);
  rig.clock->set_wall(SystemClock::instance()->now());
  const double answer = rig.adapter->boot_time().get<double>();
  EXPECT_NEAR(answer, boot, 5.0);
}

TEST(PlatformAdapterCapture, ImageIsThePngOfTheSimulatedFramebuffer) {
  Json state = sim::SimulatedPc::default_state();
  state["monitors"].push_back(Json{{"device", "\\\\.\\DISPLAY2"}, {"x", -640}, {"y", 100}, {"width", 640},
                                   {"height", 480}, {"scale", 100}, {"primary", false}});
  SimRig rig(state);
  const Json record = rig.adapter->execute(
      "screen.capture", Json{{"monitor_id", "\\\\.\\DISPLAY2"},
                             {"region", Json{{"x", 10}, {"y", 20}, {"width", 33}, {"height", 17}}}});
  EXPECT_EQ(record["mime_type"], "image/png");
  EXPECT_FALSE(record.contains("pixels"));
  EXPECT_EQ(record["crop"], (Json{{"x", 10}, {"y", 20}, {"width", 33}, {"height", 17}}));
  EXPECT_EQ(record["monitor_bounds"], (Json{{"x", -640}, {"y", 100}, {"width", 640}, {"height", 480}}));
  ASSERT_TRUE(record["display_topology_hash"].is_string());

  const auto png_bytes = base64_decode(record["image_base64"].get<std::string>());
  ASSERT_TRUE(png_bytes);
  const auto png = testing::decode_png(*png_bytes);
  ASSERT_EQ(png.width, 33u);
  ASSERT_EQ(png.height, 17u);
  EXPECT_EQ(png.raw, framebuffer_rows(rig.pc->seed(), -640 + 10, 100 + 20, 33, 17));
}

// Pixel buffers and bitmaps are reused from one capture to the next; every image must still
// be exactly the screen of its own moment and size, and its digest that of its PNG.
TEST(PlatformAdapterCapture, SuccessiveCapturesOfOtherSizesAndScreensAreExact) {
  SimRig rig;
  struct Step {
    std::uint64_t seed;
    int x, y, width, height;
  };
  const Step steps[] = {{1, 0, 0, 300, 200}, {1, 0, 0, 300, 200}, {1, 5, 7, 40, 30},
                        {1, 0, 0, 300, 200}, {3, 0, 0, 300, 200}, {3, 100, 50, 301, 201}};
  for (const Step& step : steps) {
    rig.pc->update([&](Json& state) { state["seed"] = step.seed; });
    const Json args{{"monitor_id", "\\\\.\\DISPLAY1"},
                    {"region", Json{{"x", step.x}, {"y", step.y}, {"width", step.width},
                                    {"height", step.height}}}};
    CaptureImage image;
    const Json record = rig.adapter->capture(args, image);
    EXPECT_FALSE(record.contains("image_base64"));
    EXPECT_EQ(record["mime_type"], "image/png");
    EXPECT_EQ(record["width"], step.width);
    ASSERT_TRUE(image.base64);
    const auto png_bytes = base64_decode(*image.base64);
    ASSERT_TRUE(png_bytes);
    EXPECT_EQ(image.png_sha256, sha256_hex(*png_bytes));
    const auto png = testing::decode_png(*png_bytes);
    EXPECT_EQ(png.raw, framebuffer_rows(step.seed, step.x, step.y, step.width, step.height))
        << step.seed << " " << step.width << "x" << step.height;
  }
  // The plain action answers the same image inside its record.
  const Json plain = rig.adapter->execute("screen.capture", Json{{"monitor_id", "\\\\.\\DISPLAY1"}});
  CaptureImage image;
  rig.adapter->capture(Json{{"monitor_id", "\\\\.\\DISPLAY1"}}, image);
  EXPECT_EQ(plain["image_base64"], *image.base64);
}

TEST(PlatformAdapterObservation, MonitorListWithWindowsAndCursorShareTheLayer) {
  Json state = sim::SimulatedPc::default_state();
  state["desktop"] = Json{{"windows", Json::array({Json{{"hwnd", 0x10010}, {"title", "Editor"}, {"pid", 42},
                                                        {"image", "C:\\Apps\\editor.exe"},
                                                        {"rect", Json{{"x", 100}, {"y", 100}, {"width", 800}, {"height", 600}}}}})},
                          {"foreground", 0x10010}};
  state["input"] = Json{{"cursor", Json{{"x", 150}, {"y", 160}}}};
  SimRig rig(state);
  const Json plain = rig.adapter->execute("monitor.list", Json::object());
  EXPECT_EQ(plain["monitors"].size(), 1u);
  EXPECT_FALSE(plain.contains("window_snapshot"));
  const Json with_windows = rig.adapter->execute("monitor.list", Json{{"include_windows", true}});
  EXPECT_EQ(with_windows["monitors"], with_windows["window_snapshot"]["monitors"]);
  EXPECT_EQ(with_windows["window_snapshot"]["windows"][0]["title"], "Editor");
  EXPECT_EQ(with_windows["virtual_driver_managed"], false);

  const Json found = rig.adapter->execute("window.find", Json{{"app", "EDITOR.EXE"}});
  EXPECT_EQ(found["returned"], 1);
  EXPECT_EQ(failure([&] { rig.adapter->execute("window.list", Json{{"monitor_id", "\\\\.\\DISPLAY9"}}); }).first,
            "INVALID_ARGUMENT");

  const Json cursor = rig.adapter->execute("cursor.position", Json::object());
  EXPECT_EQ(cursor["desktop"], (Json{{"x", 150}, {"y", 160}}));
  EXPECT_EQ(cursor["monitor_id"], "\\\\.\\DISPLAY1");

  const Json context = rig.adapter->input_context();
  EXPECT_EQ(context["allowed"], true) << context;
  EXPECT_EQ(context["foreground_hwnd"], 0x10010);
  EXPECT_EQ(rig.adapter->input_target_at(150.7, 160.2), 0x10010);
  EXPECT_EQ(rig.opens, 1);
}

TEST(PlatformAdapterObservation, SessionStatusAndInputContextFollowTheLockState) {
  SimRig rig;
  const Json session = rig.adapter->session_status();
  EXPECT_EQ(session["supported"], true);
  EXPECT_EQ(session["desktop_state"], "available");
  EXPECT_EQ(session["observed_at"], 1'700'000'000.0);
  EXPECT_EQ(session["read_only"], true);

  rig.pc->update([](Json& doc) { doc["desktop"] = Json{{"session", "unreadable"}}; });
  EXPECT_EQ(rig.adapter->session_status()["session_locked"], nullptr);
  EXPECT_EQ(rig.adapter->input_context(), (Json{{"allowed", false}, {"reason", "SESSION_UNVERIFIED"}}));

  rig.pc->update([](Json& doc) { doc["desktop"] = Json{{"session", "locked"}}; });
  EXPECT_EQ(rig.adapter->input_context(), (Json{{"allowed", false}, {"reason", "LOCKED"}}));
  const auto locked = failure([&] { rig.adapter->execute("screen.capture", Json{{"monitor_id", "\\\\.\\DISPLAY1"}}); });
  EXPECT_EQ(locked.first, "LOCKED");

  rig.pc->update([](Json& doc) { doc["faults"] = Json::array({Json{{"call", "WTSQuerySessionInformationW"}, {"at", 1}, {"error", 5}, {"times", 0}, {"seen", 0}}}); });
  const Json caps = rig.adapter->capabilities();
  EXPECT_EQ(caps["platform"], "Windows");
  EXPECT_EQ(caps["actions"]["screen.capture"]["supported"], true);
  EXPECT_EQ(caps["screen_idle_status"]["error"]["code"], "NOT_SUPPORTED");
}

TEST(PlatformAdapterLifecycle, CloseReachesThePowerComponentsOnlyOnceALayerExists) {
  SimRig rig;
  rig.adapter->close();
  EXPECT_EQ(rig.power->closes, 0);
  EXPECT_EQ(rig.opens, 0);
  rig.adapter->execute("screen.on", Json::object());
  rig.adapter->close();
  rig.adapter->close();
  EXPECT_EQ(rig.power->closes, 2);
}

TEST(PlatformAdapterPower, TheDisplayIdlePolicyAnswersScreenOffKeepOnAndTheIdleStatus) {
  SimRig rig;
  PlatformAdapterOptions options;
  options.enable_system_actions = true;
  options.clock = rig.clock;
  auto scheme = std::make_shared<sim::SimulatedPowerScheme>(rig.pc);
  options.power = std::make_shared<WindowsPowerComponents>(std::make_shared<WindowsDisplayIdle>(scheme));
  options.open_native = [&rig] {
    NativeServices services;
    services.display = sim::simulated_display_services(rig.pc);
    services.windows = sim::simulated_window_services(rig.pc);
    services.system = sim::simulated_system_services(rig.pc);
    return services;
  };
  PlatformAdapter adapter(std::move(options));

  EXPECT_EQ(adapter.execute("screen.off", Json::object())["mode"], "windows_idle");
  EXPECT_EQ(adapter.execute("screen.keep_on", Json::object())["mode"], "windows_never");
  const Json idle = adapter.capabilities()["screen_idle_status"];
  EXPECT_EQ(idle["supported"], true);
  EXPECT_EQ(idle["configured_never"], true);
  EXPECT_EQ(idle["timeout_seconds"], 300);

  // The policy's own code and details reach the caller, not PLATFORM_ERROR.
  rig.pc->update([](Json& d) {
    d["faults"].push_back(Json{{"call", "PowerWriteACValueIndex"}, {"at", 1}, {"error", 5}, {"times", 1}, {"seen", 0}});
  });
  try {
    adapter.execute("screen.off", Json::object());
    ADD_FAILURE() << "screen.off succeeded";
  } catch (const AdapterError& e) {
    EXPECT_EQ(e.code(), "DISPLAY_IDLE_PERMISSION_DENIED");
    EXPECT_EQ(e.details()["native_details"],
              (Json{{"operation", "PowerWriteACValueIndex"}, {"win32_error", 5}}));
    EXPECT_EQ(e.details()["rollback"]["already_original"], Json::array({"display:ac"}));
  }
  EXPECT_EQ(scheme->live_allocations(), 0u);

  rig.pc->update([](Json& d) {
    d["faults"].push_back(Json{{"call", "PowerGetActiveScheme"}, {"at", 1}, {"error", 31}, {"times", 1}, {"seen", 0}});
  });
  EXPECT_EQ(adapter.screen_idle_status(),
            (Json{{"supported", true},
                  {"mode", "windows_idle"},
                  {"configuration_verified", false},
                  {"error", {{"code", "DISPLAY_IDLE_NATIVE_ERROR"},
                             {"message", "PowerGetActiveScheme failed (Windows error 31)."}}}}));
}

}  // namespace
}  // namespace talvex::desktop
