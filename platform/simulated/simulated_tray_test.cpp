/*
 * Tests for the simulated tray API. Each test builds a TrayMachine on its own in-memory machine.
 * It then drives the window's message queue through timers, messages injected into the machine's
 * "tray" inbox, power-setting payloads and faults declared in the state document, and checks what
 * GetMessageW and the window procedure receive.
 */
#include "platform/simulated/simulated_tray.h"

#include <gtest/gtest.h>

#include "common/crypto.h"

namespace talvex::sim {
namespace {

// The fixture registers a class whose procedure appends every message id it is handed to `seen`,
// then creates one window of that class for the tests to address.
struct TrayMachine {
  std::shared_ptr<SimulatedPc> pc = SimulatedPc::in_memory();
  SimulatedTrayApi api{pc};
  std::vector<std::uint32_t> seen;
  platform::Handle window = 0;

  TrayMachine() {
    const platform::Handle instance = api.GetModuleHandleW();
    // A zero atom means the registration failed, so the non-zero expectation guards every later
    // use of the class.
    EXPECT_NE(api.RegisterClassExW(u"TalvexTray_x", instance,
                                   [this](platform::Handle, std::uint32_t message, std::uintptr_t, std::intptr_t) {
                                     seen.push_back(message);
                                     return std::intptr_t{0};
                                   }),
              0);
    window = api.CreateWindowExW(0, u"TalvexTray_x", u"Talvex", 0, 0, 0, 0, 0, 0, 0, instance);
  }
};

TEST(SimulatedTray, QueueDeliversTimersInjectedMessagesAndQuit) {
  TrayMachine m;
  ASSERT_NE(m.window, 0u);
  // SetTimer echoes the given id when a window is passed. With a 20 ms period, the first
  // GetMessageW blocks about that long before yielding WM_TIMER (0x0113), with the id in wparam.
  ASSERT_EQ(m.api.SetTimer(m.window, 100, 20), 100u);
  platform::WindowMessage message;
  ASSERT_EQ(m.api.GetMessageW(&message), 1);
  EXPECT_EQ(message.message, 0x0113u);
  EXPECT_EQ(message.wparam, 100u);
  ASSERT_TRUE(m.api.KillTimer(m.window, 100));
  // The timer was already removed by the first KillTimer, so a second kill of the same id fails.
  EXPECT_FALSE(m.api.KillTimer(m.window, 100));

  // An injected message is taken from the machine; a registered name maps to its id.
  m.pc->update([](Json& state) { state["tray"] = Json{{"inbox", {Json{{"message", "TaskbarCreated"}}}}}; });
  // The queue is empty, so GetMessageW waits for its inbox poll. Taking the message also removes
  // it from the machine's state, as the empty inbox on the check after the next line shows.
  ASSERT_EQ(m.api.GetMessageW(&message), 1);
  EXPECT_EQ(message.message, m.api.RegisterWindowMessageW(u"TaskbarCreated"));
  EXPECT_EQ(message.window, m.window);
  EXPECT_TRUE(tray_section(m.pc->state())["inbox"].empty());

  // DestroyWindow sends WM_DESTROY before it returns; the quit message ends the loop.
  ASSERT_TRUE(m.api.DestroyWindow(m.window));
  // WM_DESTROY (0x0002) was recorded by the procedure before DestroyWindow returned.
  EXPECT_EQ(m.seen, (std::vector<std::uint32_t>{0x0002}));
  m.api.PostQuitMessage(0);
  // A posted quit makes GetMessageW return 0 rather than 1.
  EXPECT_EQ(m.api.GetMessageW(&message), 0);
}

TEST(SimulatedTray, PowerPayloadsReachOnlyARegisteredSetting) {
  TrayMachine m;
  // The payload is 24 bytes: the 16 bytes of the GUID followed by 8 more bytes.
  const platform::Guid session = *platform::guid_from_text("2b84c20e-ad23-4ddf-93db-05ffbd7efca5");
  std::string bytes(reinterpret_cast<const char*>(&session), 16);
  bytes += std::string("\x04\0\0\0\x01\0\0\0", 8);
  auto inject = [&] {
    m.pc->update([&](Json& state) {
      // The power message (0x218 with wparam 0x8013) is followed by WM_CLOSE (0x0010). The first
      // GetMessageW therefore still has something to return when the power message is dropped for
      // want of a registration.
      state["tray"] = Json{{"inbox", {Json{{"message", 0x218}, {"wparam", 0x8013}, {"payload", hex_lower(bytes)}},
                                      Json{{"message", 0x0010}}}}};
    });
  };
  platform::WindowMessage message;
  inject();
  ASSERT_EQ(m.api.GetMessageW(&message), 1);
  EXPECT_EQ(message.message, 0x0010u);  // nobody registered: the notification was not sent

  const platform::Handle registration = m.api.RegisterPowerSettingNotification(m.window, session, 0);
  ASSERT_NE(registration, 0u);
  inject();
  ASSERT_EQ(m.api.GetMessageW(&message), 1);
  ASSERT_EQ(message.message, 0x0218u);
  // lparam points at the payload as stored. Reads inside its 24 bytes succeed, and a read reaching
  // past the end throws.
  EXPECT_EQ(m.api.read_memory(message.lparam, 24), bytes);
  EXPECT_EQ(m.api.read_memory(message.lparam + 20, 4), bytes.substr(20));
  EXPECT_THROW(m.api.read_memory(message.lparam + 20, 8), std::out_of_range);
  EXPECT_TRUE(m.api.UnregisterPowerSettingNotification(registration));
}

TEST(SimulatedTray, FaultsFailTheirCall) {
  TrayMachine m;
  m.pc->update([](Json& state) {
    // "at" picks the call number that fails and "times" how often. Shell_NotifyIconW therefore
    // fails only on its second call, with 1460, and GetMessageW fails on its first.
    state["faults"] = Json::array({Json{{"call", "Shell_NotifyIconW"}, {"at", 2}, {"error", 1460}, {"times", 1}, {"seen", 0}},
                                   Json{{"call", "GetMessageW"}, {"at", 1}, {"error", 5}, {"times", 1}, {"seen", 0}}});
  });
  platform::NotifyIconData data;
  EXPECT_TRUE(m.api.Shell_NotifyIconW(0, data));
  EXPECT_FALSE(m.api.Shell_NotifyIconW(0, data));
  EXPECT_EQ(m.api.last_error(), 1460u);
  EXPECT_TRUE(m.api.Shell_NotifyIconW(0, data));
  platform::WindowMessage message;
  // GetMessageW reports a failure as -1, distinct from the 0 of a quit message.
  EXPECT_EQ(m.api.GetMessageW(&message), -1);
}

}  // namespace
}  // namespace talvex::sim
