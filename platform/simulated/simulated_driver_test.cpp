#include "platform/simulated/simulated_driver.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(length, (11 + 1 + 5 + 1 + 1) * 2u);
  EXPECT_FALSE(
      setup.SetupDiGetDeviceRegistryPropertyW(set, data, platform::kSpdrpDriver, &type, bytes, sizeof bytes, &length));
  EXPECT_FALSE(setup.SetupDiEnumDeviceInfo(set, 1, &data));
  EXPECT_EQ(setup.last_error(), platform::kErrorNoMoreItems);
  EXPECT_TRUE(setup.SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(setup.live_lists(), 0u);
}

}  // namespace
}  // namespace talvex::sim
