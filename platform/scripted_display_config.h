// A test double of the display configuration that answers the buffer sizes and path counts a
// test sets, with `busy` first queries answering 122 (the configuration changed meanwhile);
// every device name request and SetDisplayConfig fails with 31.
#pragma once

#include "platform/display_config.h"

namespace talvex::platform {

class ScriptedDisplayConfig : public DisplayConfig {
 public:
  std::int32_t GetDisplayConfigBufferSizes(std::uint32_t, std::uint32_t* paths, std::uint32_t* modes) override {
    *paths = sizes_paths;
    *modes = sizes_modes;
    return 0;
  }
  std::int32_t QueryDisplayConfig(std::uint32_t, std::uint32_t* paths, DisplayConfigPathInfo*, std::uint32_t* modes,
                                  DisplayConfigModeInfo*) override {
    ++queries;
    *paths = returned_paths;
    *modes = 0;
    return queries <= busy ? kErrorInsufficientBuffer : 0;
  }
  std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigSourceDeviceName*) override { return 31; }
  std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigTargetDeviceName*) override { return 31; }
  std::int32_t DisplayConfigGetDeviceInfo(DisplayConfigAdapterName*) override { return 31; }
  std::int32_t SetDisplayConfig(std::uint32_t, const DisplayConfigPathInfo*, std::uint32_t,
                                const DisplayConfigModeInfo*, std::uint32_t) override {
    return 31;
  }

  std::uint32_t sizes_paths = 0, sizes_modes = 0, returned_paths = 0;
  int busy = 0;
  int queries = 0;
};

}  // namespace talvex::platform
