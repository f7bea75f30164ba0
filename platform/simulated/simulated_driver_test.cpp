/*
 * Tests the simulated device setup's enumeration over a machine's "devices" section, and the
 * lifetime and place of each machine's Windows folder.
 */
#include "platform/simulated/simulated_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/test_temp_folder.h"

namespace talvex::sim {
namespace {

TEST(SimulatedDeviceSetup, ListsTheDevicesSectionAndEndsWithNoMoreItems) {
  Json state = SimulatedPc::default_state();
  state["devices"] = Json::array({Json{
      {"instance_id", "ROOT\\MTTVDD\\0000"}, {"hardware_ids", {"Root\\MttVDD", "Other"}}, {"driver_key", nullptr}}});
  auto pc = SimulatedPc::in_memory(state);
  SimulatedDeviceSetup setup(pc);
  const auto set = setup.SetupDiGetClassDevsW(platform::kGuidDevClassDisplay, platform::kDigcfPresent);
  ASSERT_NE(set, platform::kInvalidHandleValue);
  platform::DevInfoData data;
  data.cbSize = platform::kDevInfoDataSize;
  ASSERT_TRUE(setup.SetupDiEnumDeviceInfo(set, 0, &data));
  std::uint8_t bytes[64];
  std::uint32_t type = 0, length = 0;
  ASSERT_TRUE(setup.SetupDiGetDeviceRegistryPropertyW(set, data, platform::kSpdrpHardwareId, &type, bytes, sizeof bytes,
                                                      &length));
  // The hardware id property is a multi-string: 11 and 5 characters, each with a terminator, plus
  // the closing one, make 19 UTF-16 units or 38 bytes.
  EXPECT_EQ(length, (11 + 1 + 5 + 1 + 1) * 2u);
  // The device's driver_key is null, so the driver property is not found.
  EXPECT_FALSE(
      setup.SetupDiGetDeviceRegistryPropertyW(set, data, platform::kSpdrpDriver, &type, bytes, sizeof bytes, &length));
  // Enumerating past the single device fails with no-more-items, which is how a caller's loop
  // ends.
  EXPECT_FALSE(setup.SetupDiEnumDeviceInfo(set, 1, &data));
  EXPECT_EQ(setup.last_error(), platform::kErrorNoMoreItems);
  EXPECT_TRUE(setup.SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(setup.live_lists(), 0u);
}

// The machine's Windows folder is where driver installs and the Windows tools write. Two
// in-memory machines (two tests, or two runs on one PC) never share it, and it goes with its
// machine; a folder machine keeps it inside its own folder.
TEST(SimulatedMachineFiles, AnInMemoryMachineHasAFolderOfItsOwnThatGoesWithIt) {
  // Declared outside the block so the folder can be checked after both machines are gone.
  fs::path first_windows;
  {
    auto first = SimulatedPc::in_memory();
    auto second = SimulatedPc::in_memory();
    first_windows = simulated_windows_folder(*first);
    EXPECT_EQ(simulated_windows_folder(*first), first_windows);
    EXPECT_NE(simulated_windows_folder(*second), first_windows);
    const fs::path machine = first_windows.parent_path();
    ASSERT_TRUE(fs::is_directory(machine));
    // The Windows folder's parent is the machine's own folder, made directly in the system temp
    // folder.
    EXPECT_TRUE(fs::equivalent(machine.parent_path(), fs::temp_directory_path()));
    // Writing into the folder makes the check below prove that a non-empty folder is removed with
    // its machine.
    fs::create_directories(first_windows / "System32");
  }
  EXPECT_FALSE(fs::exists(first_windows.parent_path()));

  TestTempFolder folder("talvex-machine-files");
  auto machine = SimulatedPc::open_folder(folder.path() / "pc");
  // A folder machine puts its Windows folder directly inside its own folder.
  EXPECT_EQ(simulated_windows_folder(*machine).parent_path(), folder.path() / "pc");
}

}  // namespace
}  // namespace talvex::sim
