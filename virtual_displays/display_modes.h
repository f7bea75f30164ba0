// Display modes of the verified virtual outputs: the mode rule, the summary of a Windows mode
// and the listing of the modes an output offers. Width and height always describe the
// driver's unrotated mode; portrait swaps the output's pixel dimensions.
#pragma once

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "platform/display_devices.h"

namespace talvex::vdd {

class VirtualDisplayBackend;

// code, message and optional details, which the broker copies into a failed monitor.set_mode.
class DisplayModeError : public CodedError {
 public:
  DisplayModeError(std::string code, std::string message, Json details = nullptr)
      : CodedError(std::move(code), std::move(message), 400, std::move(details)) {}
};

inline constexpr std::uint32_t kMaxModeIndexes = 4096;

// {width, height, refresh_hz, orientation} from exact integers within the bounds and
// "landscape" (the default when `orientation` is null) or "portrait"; else INVALID_ARGUMENT.
Json normalize_mode(const Json& width, const Json& height, const Json& refresh_hz, const Json& orientation = nullptr);

// The summary record of one Windows display mode.
Json mode_summary(const platform::DevMode& mode);

// The modes the output's rotated enumeration offers at indexes 0 to 4,095 (32 bits per pixel,
// a size above 0, a frequency above 1); MODE_LIST_LIMIT when 4,096 indexes give no end.
std::vector<platform::DevMode> offered_modes(VirtualDisplayBackend& backend, const std::string& monitor_id);

// The mode listing of one verified virtual output; TARGET_NOT_VIRTUAL for any other id.
Json list_modes(VirtualDisplayBackend& backend, const std::string& monitor_id);

}  // namespace talvex::vdd
