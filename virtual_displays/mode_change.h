// The guarded change of one verified virtual output's mode: resolve the mode to set from
// display pixels, test it, apply it only while the layout is the one seen, verify it by two
// matching observations and roll back to the original mode when it cannot be verified.
// Physical displays are only compared, never changed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/display_devices.h"
#include "virtual_displays/display_modes.h"

namespace talvex::vdd {

class NativeWindowsBackend;

inline constexpr std::uint32_t kModeChangeFields = 0x5C00A0;  // position, orientation, bpp, size, frequency
inline constexpr int kModeObservations = 20;
inline constexpr double kModeObservationPause = 0.1;
inline constexpr std::size_t kMaxComparedRows = 256;

// The mode record of the driver mode that shows (width, height) display pixels at the rate:
// landscape first for "auto", then portrait; MODE_NOT_SUPPORTED when none is offered.
Json resolve_display_mode(const Json& display_width, const Json& display_height, const Json& refresh_hz,
                          const std::vector<platform::DevMode>& offered, const Json& orientation = "auto");

// The display topology hash of layout rows, or null when it is undefined.
Json topology_hash(const Json& rows);

// The comparison of two lists of physical layout rows.
Json physical_comparison(const Json& before, const Json& after);

// Changes the mode of one verified virtual output; the success record, or DisplayModeError
// whose details carry the rollback record from the apply on.
Json set_mode(NativeWindowsBackend& backend, const std::string& monitor_id, const Json& width, const Json& height,
              const Json& refresh_hz, const Json& orientation = "landscape",
              const std::function<void(double)>& sleep = nullptr);

}  // namespace talvex::vdd
