#include "virtual_displays/driver_modes.h"

#include "virtual_displays/driver_package.h"

namespace talvex::vdd {

Json validate_custom_mode(const Json& value) {
  if (!value.is_object() || value.size() != 3 || !value.contains("width") || !value.contains("height") ||
      !value.contains("refresh_hz")) {
    throw VirtualDisplayError("INVALID_ARGUMENT", "가로·세로·주사율을 모두 입력하세요.");
  }
  struct Bound {
    const char* key;
    std::int64_t low;
    std::int64_t high;
  };
  Json mode = Json::object();
  for (const Bound& bound : {Bound{"width", 640, 7680}, Bound{"height", 480, 4320}, Bound{"refresh_hz", 24, 240}}) {
    const Json& field = value[bound.key];
    const auto number = json_is_integer(field) ? json_as_int64(field) : std::nullopt;
    if (!number || *number < bound.low || *number > bound.high) {
      throw VirtualDisplayError("INVALID_ARGUMENT", "사용자 지정 해상도 또는 주사율 범위를 확인하세요.");
    }
    mode[bound.key] = *number;
  }
  return mode;
}

}  // namespace talvex::vdd
