// The records the platform adapter answers without looking at the machine: the device status
// before anything is known, and the platform capabilities record built from its live parts.
// An adapter without its Windows layer and the broker's stand-in adapter both answer with
// these, so the two can never drift apart.
#pragma once

#include <string>

#include "common/json.h"

namespace talvex::desktop {

inline constexpr const char* kUptimeNote =
    "OS session uptime, including sleep; Windows Fast Startup may preserve the session across "
    "shutdown.";
inline constexpr const char* kSystemActionsDisabled =
    "Enable global screen and power operations in Settings.";

// The device status record with every machine fact unknown.
Json unknown_device_status();

// The live parts of the capabilities record.
struct CapabilityParts {
  bool on_windows = false;
  bool system_actions_enabled = false;
  std::string platform;
  Json screen_power;
  Json screen_idle_status;
  Json session;
};
Json capabilities_record(CapabilityParts parts);

// The screen-power record: the screen-on controller's record (null: the idle record of a
// controller that was never asked) with the two display-state holders as read (an empty
// snapshot: nothing known).
Json screen_power_record(Json controller, const Json& session_display, const Json& console_display);
// The session record's fields that hold before the desktop state is read.
Json unread_session(double observed_at);

// The whole capabilities record of an adapter without the Windows layer.
Json off_windows_capabilities(bool system_actions_enabled, double observed_at,
                              const std::string& platform = "");

}  // namespace talvex::desktop
