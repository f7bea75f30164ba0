// The bounds of a custom mode that may be added to the driver's resolution catalogue.
#pragma once

#include "common/json.h"

namespace talvex::vdd {

// A copy of `value` as {width, height, refresh_hz} when it is exactly that object of exact
// integers within 640..7680, 480..4320 and 24..240; else INVALID_ARGUMENT.
Json validate_custom_mode(const Json& value);

}  // namespace talvex::vdd
