/*
 * Runs TrayIcon on WindowsTrayBackend over a simulated tray API and checks the calls it journals.
 * Each test injects window messages and an optional menu choice into the simulated PC's state. It
 * runs the icon until a close message ends the loop, then filters the journal by call name.
 */
#include "service/launcher/tray_backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/crypto.h"
#include "platform/simulated/simulated_tray.h"

namespace talvex::launcher {
namespace {

namespace fs = std::filesystem;

// Builds the hex form of a power-setting payload: the GUID's 16 bytes, then length and value as
// 4-byte little-endian integers. For example, length 4 and value 0 append 04000000 followed by
// 00000000.
std::string payload_hex(const char* guid, std::uint32_t length, std::uint32_t value) {
  const platform::Guid g = *platform::guid_from_text(guid);
  std::string bytes(reinterpret_cast<const char*>(&g), 16);
  for (std::uint32_t v : {length, value}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return hex_lower(bytes);
}

struct Machine {
  // An in-memory PC and display-state holders of its own, so tests never touch the process-wide
  // holders.
  std::shared_ptr<sim::SimulatedPc> pc = sim::SimulatedPc::in_memory();
  std::shared_ptr<sim::SimulatedTrayApi> api = std::make_shared<sim::SimulatedTrayApi>(pc);
  desktop::DisplayStateHolder session{desktop::kSessionDisplayStateGuid, "session_display_state"};
  desktop::DisplayStateHolder console{desktop::kConsoleDisplayStateGuid, "console_display_state"};
  int exits = 0;

  // Replaces the tray state wholesale, so each call discards any messages still queued.
  void inject(std::vector<Json> messages, Json menu_choice = nullptr) {
    pc->update([&](Json& state) {
      state["tray"] = Json{{"inbox", messages}, {"menu_choice", menu_choice}};
    });
  }
  std::vector<Json> calls(const std::string& name) {
    std::vector<Json> out;
    for (const Json& entry : pc->journal_entries()) {
      if (entry["call"] == name) out.push_back(entry);
    }
    return out;
  }
  // Builds a fresh backend on the shared simulated api and runs an icon on port 8765 until its
  // message loop ends; on_exit counts the exits.
  void run(const fs::path& icon_file, const std::function<void()>& on_ready = nullptr) {
    TrayCallbacks callbacks;
    callbacks.on_open = [] {};
    callbacks.on_exit = [this] { ++exits; };
    callbacks.on_stop_input = [] {};
    auto backend = std::make_shared<WindowsTrayBackend>(icon_file, api);
    TrayIcon(8765, callbacks, backend, nullptr, &session, &console).run(on_ready);
  }
};

TEST(WindowsTrayBackend, RunsTheIconOnTheSimulatedPc) {
  Machine m;
  m.inject({Json{{"message", "TaskbarCreated"}},
            Json{{"message", 0x218}, {"wparam", 0x8013}, {"payload", payload_hex(desktop::kSessionDisplayStateGuid, 4, 0)}},
            Json{{"message", 0x218}, {"wparam", 0x8013}, {"payload", payload_hex(desktop::kConsoleDisplayStateGuid, 5, 2)}},
            Json{{"message", 0x0010}}});
  // A missing icon file forces the stock-icon fallback.
  m.run(fs::path("/nonexistent/talvex.ico"));
  EXPECT_EQ(m.exits, 1);
  // The window class, window and registrations must all be released by the time run returns.
  EXPECT_EQ(m.api->live_objects(), 0u);

  const auto windows = m.calls("CreateWindowExW");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(std::regex_match(windows[0]["class"].get<std::string>(), std::regex("TalvexTray_[0-9a-f]{32}")));
  EXPECT_EQ(windows[0]["title"], "Talvex");
  EXPECT_EQ(windows[0]["style"], 0);
  // The fallback requests kIdiApplication.
  EXPECT_EQ(m.calls("LoadIconW").at(0)["id"], 32512);

  std::vector<int> operations;
  for (const Json& call : m.calls("Shell_NotifyIconW")) operations.push_back(call["dwMessage"].get<int>());
  // The injected TaskbarCreated message makes the icon add itself again, so add and set-version
  // each appear twice before the final delete.
  EXPECT_EQ(operations, (std::vector<int>{kNimAdd, kNimSetVersion, kNimAdd, kNimSetVersion, kNimDelete}));
  // The second call is the first set-version, which carries version 4.
  const Json added = m.calls("Shell_NotifyIconW").at(1);
  EXPECT_EQ(added["uFlags"], 135);
  EXPECT_EQ(added["uVersion"], 4);
  // The tooltip embeds the port given to TrayIcon.
  EXPECT_EQ(added["szTip"], "Talvex 실행 중 · 127.0.0.1:8765\n두 번 클릭하여 프로그램 열기");

  // Both display settings are registered once and unregistered once.
  EXPECT_EQ(m.calls("RegisterPowerSettingNotification").size(), 2u);
  EXPECT_EQ(m.calls("UnregisterPowerSettingNotification").size(), 2u);
  EXPECT_EQ(m.calls("injected").size(), 4u);
}

TEST(WindowsTrayBackend, RelaysOnlyWellFormedPayloads) {
  Machine m;
  Json session;
  Json console;
  m.inject({Json{{"message", 0x218}, {"wparam", 0x8013}, {"payload", payload_hex(desktop::kSessionDisplayStateGuid, 4, 2)}},
            Json{{"message", 0x218}, {"wparam", 0x8013}, {"payload", payload_hex(desktop::kConsoleDisplayStateGuid, 5, 0)}},
            Json{{"message", 0x0401}}});  // a marker: the default procedure sees it last
  TrayCallbacks callbacks;
  callbacks.on_open = [] {};
  callbacks.on_exit = [] {};
  auto backend = std::make_shared<WindowsTrayBackend>("/nonexistent/talvex.ico", m.api);
  TrayIcon icon(8765, callbacks, backend, nullptr, &m.session, &m.console);
  // The messages are pumped inside on_ready, before message_loop starts, so the holders are read
  // while both subscriptions are still live. The close message injected last then ends the loop.
  icon.run([&] {
    // Take the injected messages here, to read the holders while the subscriptions last.
    platform::WindowMessage message;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(m.api->GetMessageW(&message), 1);
      m.api->DispatchMessageW(message);
    }
    session = m.session.snapshot();
    console = m.console.snapshot();
    m.inject({Json{{"message", 0x0010}}});
  });
  // The well-formed session payload with value 2 reaches the session holder.
  EXPECT_EQ(session["session_display_state"], "dimmed") << session.dump();
  // The console payload declares a length of 5, so display_notification drops it.
  EXPECT_NE(console["console_display_state"], "off") << console.dump();
  // A null data pointer yields nothing.
  EXPECT_EQ(backend->display_notification(0), std::nullopt);
}

TEST(WindowsTrayBackend, MenuAndLoadedIcon) {
  Machine m;
  const fs::path dir = fs::temp_directory_path() / ("tray_backend_test_" + hex_lower(random_bytes(4)));
  fs::create_directories(dir);
  // A real file, so LoadImageW succeeds and the loaded icon must be destroyed exactly once on
  // release.
  std::ofstream(dir / "talvex.ico") << "icon";
  // The icon id sits in the high 16 bits and the event in the low 16, as dispatch decodes them;
  // the menu answers MENU_EXIT.
  m.inject({Json{{"message", TRAY_MESSAGE}, {"lparam", (ICON_ID << 16) | kWmContextMenu}}}, MENU_EXIT);
  m.run(dir / "talvex.ico");
  fs::remove_all(dir);
  EXPECT_EQ(m.exits, 1);
  EXPECT_EQ(m.api->live_objects(), 0u);
  const auto menus = m.calls("TrackPopupMenuEx");
  ASSERT_EQ(menus.size(), 1u);
  // The flags match kTrackPopupFlags.
  EXPECT_EQ(menus[0]["flags"], 386);
  // The separator appears as an empty entry.
  EXPECT_EQ(menus[0]["items"], (Json{"프로그램 열기", "로컬 · 127.0.0.1:8765", "AI 마우스·키보드 입력 중지", "", "종료"}));
  EXPECT_EQ(m.calls("PostMessageW").at(0)["message"], 0);
  EXPECT_EQ(m.calls("LoadImageW").at(0)["flags"], 16);
  EXPECT_EQ(m.calls("DestroyIcon").size(), 1u);
  EXPECT_EQ(m.calls("Shell_NotifyIconW").back()["dwMessage"], kNimDelete);
}

TEST(WindowsTrayBackend, RefusesWithoutAModuleHandle) {
  Machine m;
  m.pc->update([](Json& state) {
    // The first GetModuleHandleW call fails once, so the constructor must throw.
    state["faults"] = Json::array({Json{{"call", "GetModuleHandleW"}, {"at", 1}, {"error", 126}, {"times", 1}, {"seen", 0}}});
  });
  try {
    WindowsTrayBackend backend("/nonexistent/talvex.ico", m.api);
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Windows notification area is required");
  }
}

}  // namespace
}  // namespace talvex::launcher
