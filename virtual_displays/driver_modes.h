// The driver's resolution catalogue: the bounds of a custom mode, and the two bounded edits of
// vdd_settings.xml (the output count and one more offered mode). Callers give only integers;
// no caller supplies XML, a path or a command.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace talvex::vdd {

inline constexpr std::size_t kMaxSettingsBytes = 65'536;
inline constexpr std::size_t kMaxResolutionEntries = 64;

// A copy of `value` as {width, height, refresh_hz} when it is exactly that object of exact
// integers within 640..7680, 480..4320 and 24..240; else INVALID_ARGUMENT.
Json validate_custom_mode(const Json& value);

// The number of virtual outputs, an exact integer from 1 to 4: INVALID_ARGUMENT when not an
// integer, COUNT_OUT_OF_RANGE outside the range.
std::int64_t count_rule(const Json& value);

// The settings file with monitors/count set to `count` (comments and processing instructions
// dropped); CONFIG_INVALID when the file is not a usable settings file. Also the validity test
// of a settings file.
std::string count_xml(const std::string& original, const Json& count);

// The settings file offering one more mode, or `original` itself when the mode is offered
// already; INVALID_ARGUMENT, CONFIG_INVALID or MODE_LIMIT_REACHED.
std::string add_mode_xml(const std::string& original, const Json& mode);

// The configured count of a settings file (count edit accepted, count 1 to 4), or null.
Json settings_count(const std::string& bytes);

}  // namespace talvex::vdd
