/*
 * Checks requested display modes, summarizes Windows modes as JSON and lists what a verified
 * virtual output offers. normalize_mode validates a width, height, refresh rate and orientation.
 * mode_summary turns a DevMode into the unrotated width and height plus the rotated dimensions.
 * offered_modes walks the backend's rotated enumeration, and list_modes combines it with the
 * output record into a read-only listing. Failures throw DisplayModeError with a code such as
 * INVALID_ARGUMENT, MODE_LIST_LIMIT or TARGET_NOT_VIRTUAL.
 */
#include "virtual_displays/display_modes.h"

#include <set>
#include <tuple>

#include "virtual_displays/virtual_display.h"

namespace talvex::vdd {

Json normalize_mode(const Json& width, const Json& height, const Json& refresh_hz, const Json& orientation) {
  std::int64_t values[3];
  const Json* fields[3] = {&width, &height, &refresh_hz};
  for (int i = 0; i < 3; ++i) {
    // Each of the three fields must be one that json_is_integer accepts and that fits in 64 bits;
    // a string or a null fails with INVALID_ARGUMENT.
    const auto number = json_is_integer(*fields[i]) ? json_as_int64(*fields[i]) : std::nullopt;
    if (!number) throw DisplayModeError("INVALID_ARGUMENT", "해상도와 주사율은 정수여야 합니다.");
    values[i] = *number;
  }
  const auto [w, h, hz] = values;
  // Each side must lie in its range and the area must not exceed 64,000,000 pixels. 7680×4320
  // (33,177,600) passes, while 16384×16384 fails on area although each side is allowed.
  if (w < 320 || w > 16'384 || h < 200 || h > 16'384 || w * h > 64'000'000 || hz < 1 || hz > 1000) {
    throw DisplayModeError("INVALID_ARGUMENT", "해상도 또는 주사율이 허용 범위를 벗어났습니다.");
  }
  std::string turn = "landscape";
  if (!orientation.is_null()) {
    if (!orientation.is_string() || (orientation != "landscape" && orientation != "portrait")) {
      throw DisplayModeError("INVALID_ARGUMENT", "방향은 landscape 또는 portrait여야 합니다.");
    }
    turn = orientation.get<std::string>();
  }
  return Json{{"width", w}, {"height", h}, {"refresh_hz", hz}, {"orientation", turn}};
}

Json mode_summary(const platform::DevMode& mode) {
  // Odd orientations (1 and 3, which the ×90 below makes 90 and 270 degrees) swap the pixel
  // dimensions back. Example: orientation 1 with dmPelsWidth 1080 and dmPelsHeight 1920 gives
  // width 1920, height 1080, portrait, rotation 90 and display_width 1080.
  const std::uint32_t r = mode.dmDisplayOrientation;
  const bool odd = r % 2 == 1;
  Json summary = Json::object();
  summary["width"] = odd ? mode.dmPelsHeight : mode.dmPelsWidth;
  summary["height"] = odd ? mode.dmPelsWidth : mode.dmPelsHeight;
  summary["refresh_hz"] = mode.dmDisplayFrequency;
  summary["orientation"] = odd ? "portrait" : "landscape";
  summary["rotation_degrees"] = static_cast<std::int64_t>(r) * 90;
  summary["display_width"] = mode.dmPelsWidth;
  summary["display_height"] = mode.dmPelsHeight;
  return summary;
}

std::vector<platform::DevMode> offered_modes(VirtualDisplayBackend& backend, const std::string& monitor_id) {
  std::vector<platform::DevMode> offered;
  // Stops at the first index the backend has no mode for. Modes failing the 32-bit, size and
  // frequency test are skipped but still use up an index.
  for (std::uint32_t index = 0; index < kMaxModeIndexes; ++index) {
    const std::optional<platform::DevMode> mode = backend.rotated_mode(monitor_id, index);
    if (!mode) return offered;
    if (mode->dmBitsPerPel == 32 && mode->dmPelsWidth > 0 && mode->dmPelsHeight > 0 && mode->dmDisplayFrequency > 1) {
      offered.push_back(*mode);
    }
  }
  // Reached only when every one of the kMaxModeIndexes indexes returned a mode.
  throw DisplayModeError("MODE_LIST_LIMIT", "지원 모드 목록이 너무 큽니다. 변경하지 않았습니다.");
}

namespace {

// The output record of a verified virtual output.
Json verified_target(VirtualDisplayBackend& backend, const std::string& monitor_id) {
  // Only outputs that the backend reports can be targets; any other id gets TARGET_NOT_VIRTUAL.
  for (const Json& output : backend.outputs(nullptr)) {
    if (output.value("id", "") == monitor_id) return output;
  }
  throw DisplayModeError("TARGET_NOT_VIRTUAL", "검증된 가상 모니터만 해상도를 변경할 수 있습니다.");
}

}  // namespace

Json list_modes(VirtualDisplayBackend& backend, const std::string& monitor_id) {
  const Json output = verified_target(backend, monitor_id);
  const bool enabled = output.value("enabled", false);
  // The set drops repeated width, height and rate triples, including modes that differ only in
  // fields the summary leaves out. It also orders the listing by width, then height, then rate.
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> distinct;
  for (const platform::DevMode& mode : offered_modes(backend, monitor_id)) {
    const Json summary = mode_summary(mode);
    distinct.emplace(summary["width"].get<std::int64_t>(), summary["height"].get<std::int64_t>(),
                     summary["refresh_hz"].get<std::int64_t>());
  }
  Json modes = Json::array();
  for (const auto& [width, height, refresh_hz] : distinct) {
    modes.push_back(Json{{"width", width}, {"height", height}, {"refresh_hz", refresh_hz}});
  }
  // An enabled output reports its current settings and a disabled one its registry settings; when
  // the backend gives no mode, current_mode is null.
  const std::optional<platform::DevMode> current =
      backend.mode(monitor_id, enabled ? platform::kEnumCurrentSettings : platform::kEnumRegistrySettings);
  Json listing = Json::object();
  listing["monitor_id"] = monitor_id;
  listing["is_virtual"] = true;
  listing["enabled"] = enabled;
  listing["modes"] = std::move(modes);
  listing["current_mode"] = current ? mode_summary(*current) : Json(nullptr);
  listing["orientation_values"] = Json::array({"landscape", "portrait"});
  listing["orientation_validation_required"] = true;
  listing["resolution_basis"] = "unrotated_driver_mode";
  listing["custom_mode_requires_driver_configuration"] = true;
  listing["read_only"] = true;
  return listing;
}

}  // namespace talvex::vdd
