/*
 * Tests the simulated PC's named mutex, device creation, registry and driver tools against a
 * machine kept in a temporary folder. Each test builds a Machine and drives the APIs as a caller
 * would, then checks the machine's files, JSON state or journal. The mutex test checks the lock
 * file's path and that a second CreateMutexW returns at once with already-exists. The device tests
 * run the whole SetupDi sequence through create(). Faults are injected by writing a "faults" entry
 * into the state before the call.
 */
#include "platform/simulated/simulated_driver_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/test_temp_folder.h"
#include "platform/simulated/simulated_driver.h"
#include "platform/simulated/simulated_driver_tools.h"
#include "platform/simulated/simulated_system.h"

namespace talvex::sim {
namespace {

using namespace std::chrono_literals;

// The name as the API takes it; its backslash becomes a folder separator, so the lock file lands
// under kernel/Global as the path below expects.
constexpr const char16_t* kName = u"Global\\Talvex.MttVDD.Management.v1";

// pc's initializer reads dir.path(), which works because members initialize in declaration order;
// destruction runs in reverse, so the machine closes before its folder is removed.
struct Machine {
  Machine() : pc(SimulatedPc::open_folder(dir.path() / "pc")) {}
  TestTempFolder dir;  // first: the machine lives in it
  std::shared_ptr<SimulatedPc> pc;
};

TEST(SimulatedNamedMutex, IsANonWaitingFlockInTheMachinesKernelFolder) {
  Machine m;
  const fs::path file = m.dir.path() / "pc" / "kernel" / "Global" / "Talvex.MttVDD.Management.v1.lock";
  EXPECT_EQ(simulated_mutex_file(m.dir.path() / "pc", "Global\\Talvex.MttVDD.Management.v1"), file);
  // A name that climbs out of the kernel folder through .. yields an empty path rather than a file
  // outside it.
  EXPECT_TRUE(simulated_mutex_file(m.dir.path() / "pc", "Global\\..\\x").empty());

  // Two API objects on one machine act as two processes: each keeps its own handle table, so only
  // the shared lock file links them.
  SimulatedNamedMutex first(m.pc), second(m.pc);
  const platform::Handle owner = first.CreateMutexW(true, kName);
  ASSERT_NE(owner, 0u);
  EXPECT_EQ(first.last_error(), 0u);
  ASSERT_TRUE(fs::exists(file));

  // Another holder opens it without owning it, at once: a waiting open would block until the
  // first releases, which happens only further down.
  const auto before = std::chrono::steady_clock::now();
  const platform::Handle other = second.CreateMutexW(true, kName);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_NE(other, 0u);
  // The second holder still gets a handle, with error 183; it holds no lock, so its release fails
  // while its close succeeds.
  EXPECT_EQ(second.last_error(), platform::kErrorAlreadyExists);
  EXPECT_FALSE(second.ReleaseMutex(other));
  EXPECT_TRUE(second.CloseHandle(other));

  // A flock of someone else's on the file is seen as the same held mutex.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A plain descriptor cannot take the lock while the first handle owns it, so the mutex is an
  // ordinary flock that any process opening the file sees.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);

  EXPECT_TRUE(first.ReleaseMutex(owner));
  EXPECT_TRUE(first.CloseHandle(owner));
  // A second close of the same handle fails once the handle is gone.
  EXPECT_FALSE(first.CloseHandle(owner));
  // After the release the outside descriptor takes the lock, and CreateMutexW then finds it held
  // by someone else and again answers already-exists.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const platform::Handle refused = second.CreateMutexW(true, kName);
  EXPECT_EQ(second.last_error(), platform::kErrorAlreadyExists);
  second.CloseHandle(refused);
  ::close(fd);

  // A CreateMutexW fault with error 5 makes the next call return a null handle and leave 5 as the
  // last error.
  m.pc->update([](Json& state) { state["faults"] = Json::array({{{"call", "CreateMutexW"}, {"at", 1}, {"error", 5}, {"times", 1}, {"seen", 0}}}); });
  EXPECT_EQ(second.CreateMutexW(true, kName), 0u);
  EXPECT_EQ(second.last_error(), 5u);
}

// Creates a device through the whole SetupDi sequence; its instance id or "" on a failure.
std::string create(SimulatedDeviceCreation& api, bool register_it = true) {
  // Once the list exists, it is destroyed at the end whichever step fails, so no list outlives a
  // call to create().
  const platform::Handle set = api.SetupDiCreateDeviceInfoList(platform::kGuidDevClassDisplay);
  if (set == platform::kInvalidHandleValue) return "";
  platform::DevInfoData data;
  data.cbSize = platform::kDevInfoDataSize;
  std::string id;
  // A multi-string value: 11 characters, their terminator and the list's closing terminator make
  // 13 UTF-16 units, passed as 26 bytes.
  const std::u16string hardware(u"Root\\MttVDD\0\0", 13);
  if (api.SetupDiCreateDeviceInfoW(set, u"MttVDD", platform::kGuidDevClassDisplay, u"Virtual Display Driver",
                                   platform::kDicdGenerateId, &data) &&
      api.SetupDiSetDeviceRegistryPropertyW(set, &data, platform::kSpdrpHardwareId,
                                            reinterpret_cast<const std::uint8_t*>(hardware.data()),
                                            static_cast<std::uint32_t>(hardware.size() * 2)) &&
      (!register_it || api.SetupDiCallClassInstaller(platform::kDifRegisterDevice, set, &data))) {
    char16_t buffer[64];
    std::uint32_t required = 0;
    if (api.SetupDiGetDeviceInstanceIdW(set, data, buffer, 64, &required)) id = platform::utf16_to_utf8(buffer);
  }
  api.SetupDiDestroyDeviceInfoList(set);
  return id;
}

TEST(SimulatedDeviceCreation, RegisteredDevicesJoinTheMachinesDeviceList) {
  Machine m;
  SimulatedDeviceCreation api(m.pc);
  // The first device takes 0000. The unregistered one also finds 0001 free, then vanishes with its
  // list, so the next registered device takes 0001 again.
  EXPECT_EQ(create(api), "ROOT\\MTTVDD\\0000");
  EXPECT_EQ(create(api, false), "ROOT\\MTTVDD\\0001");  // never registered: dropped with its list
  EXPECT_EQ(create(api), "ROOT\\MTTVDD\\0001");
  // Every list that create() opened was destroyed.
  EXPECT_EQ(api.live_lists(), 0u);
  const Json devices = m.pc->state()["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], Json({{"instance_id", "ROOT\\MTTVDD\\0000"},
                              {"hardware_ids", {"Root\\MttVDD"}},
                              {"driver_key", nullptr}}));
  std::size_t journalled = 0;
  // Only the two registering calls are journalled; the unregistered device made no
  // SetupDiCallClassInstaller call.
  for (const Json& entry : m.pc->journal_entries()) journalled += entry["call"] == "SetupDiCallClassInstaller";
  EXPECT_EQ(journalled, 2u);

  // For each creation call, one injected error 13 must make create() fail with that last error,
  // add no device and leave no list open, even when the failure comes after the list was made.
  for (const char* call : {"SetupDiCreateDeviceInfoList", "SetupDiCreateDeviceInfoW",
                           "SetupDiSetDeviceRegistryPropertyW", "SetupDiCallClassInstaller"}) {
    SCOPED_TRACE(call);
    m.pc->update([&](Json& state) { state["faults"] = Json::array({{{"call", call}, {"at", 1}, {"error", 13}, {"times", 1}, {"seen", 0}}}); });
    EXPECT_EQ(create(api), "");
    EXPECT_EQ(api.last_error(), 13u);
    EXPECT_EQ(m.pc->state()["devices"].size(), 2u);
    EXPECT_EQ(api.live_lists(), 0u);
  }
}

TEST(SimulatedRegistry, CreateKeyMakesTheKeyOnceAndValuesLandInIt) {
  Machine m;
  SimulatedRegistry registry(m.pc);
  // Keys match without regard to case: the lowercase path further down opens the key this call
  // creates.
  const std::u16string sub = u"SOFTWARE\\MikeTheTech\\VirtualDisplayDriver";
  platform::Handle key = 0;
  std::uint32_t disposition = 0;
  ASSERT_EQ(registry.RegCreateKeyExW(platform::kHkeyLocalMachine, sub, 0, platform::kKeySetValue, &key, &disposition),
            0);
  EXPECT_EQ(disposition, platform::kRegCreatedNewKey);
  const std::u16string path = u"C:\\Talvex";
  // The size counts the terminating null: (9 + 1) × 2 = 20 bytes.
  ASSERT_EQ(registry.RegSetValueExW(key, u"VDDPATH", platform::kRegSz, reinterpret_cast<const std::uint8_t*>(path.c_str()),
                                    static_cast<std::uint32_t>((path.size() + 1) * 2)),
            0);
  EXPECT_EQ(registry.RegCloseKey(key), 0);
  EXPECT_EQ(registry_text(m.pc->state(), kVddRegistryKey, "VDDPATH"), "C:\\Talvex");
  ASSERT_EQ(registry.RegCreateKeyExW(platform::kHkeyLocalMachine, u"software\\mikethetech\\virtualdisplaydriver", 0,
                                     platform::kKeySetValue, &key, &disposition),
            0);
  EXPECT_EQ(disposition, platform::kRegOpenedExistingKey);
  registry.RegCloseKey(key);
  // Each key that was opened has been closed.
  EXPECT_EQ(registry.live_keys(), 0u);
}

TEST(SimulatedDriverTools, ARestartedDeviceIsAbsentForTheDelayAndMayComeBackRenamed) {
  Machine m;
  SimulatedDeviceCreation api(m.pc);
  ASSERT_EQ(create(api), "ROOT\\MTTVDD\\0000");
  SimulatedDriverTools tools(m.pc);
  SimulatedDeviceSetup setup(m.pc);
  // Tools are named by their full path in the machine's Windows folder; run answers nothing for
  // any other path.
  const fs::path pnputil = simulated_windows_folder(*m.pc) / "System32" / "pnputil.exe";
  // Lists the instance ids that device setup reports as present in the display class.
  auto present = [&] {
    std::vector<std::string> ids;
    const platform::Handle set = setup.SetupDiGetClassDevsW(platform::kGuidDevClassDisplay, platform::kDigcfPresent);
    platform::DevInfoData data;
    data.cbSize = platform::kDevInfoDataSize;
    for (std::uint32_t i = 0; setup.SetupDiEnumDeviceInfo(set, i, &data); ++i) {
      char16_t buffer[64];
      std::uint32_t required = 0;
      if (setup.SetupDiGetDeviceInstanceIdW(set, data, buffer, 64, &required)) {
        ids.push_back(platform::utf16_to_utf8(buffer));
      }
    }
    setup.SetupDiDestroyDeviceInfoList(set);
    return ids;
  };
  // A restart with a 0.4 s absence and a new id; the 600 ms sleep below outlasts the delay, so the
  // device is back, renamed to 0007.
  m.pc->update([](Json& state) { state["driver_restart"] = {{"delay_seconds", 0.4}, {"instance_id", "ROOT\\MTTVDD\\0007"}}; });
  ASSERT_EQ(tools.run(pnputil.string(), {"/restart-device", "ROOT\\MTTVDD\\0000"}, 120s).exit_code, 0);
  EXPECT_TRUE(present().empty());
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(present(), std::vector<std::string>{"ROOT\\MTTVDD\\0007"});
}

}  // namespace
}  // namespace talvex::sim
