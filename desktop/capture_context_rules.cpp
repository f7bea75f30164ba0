/*
 * Checks the JSON values handed to the capture frame store and throws CaptureContextError with
 * code INVALID_ARGUMENT at the first rule broken. Small predicates (is_text, finite_value,
 * is_ranged_integer) are built up into rectangle_rule, note_rule and window_context_rule, and the
 * window context rule checks each window record and each monitor intersection in turn. Every
 * object rule rejects unknown or missing keys in one pass before it checks any value, so a bad key
 * is reported ahead of a bad value. Accepted notes and window contexts are returned exactly as
 * given.
 */
#include "desktop/capture_context_rules.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "common/text.h"

namespace talvex::desktop::capture_rules {

namespace {

// Limits for the note and window rules: code points per note field, entries in a window list or
// monitor-ID list, and the largest pid or z_order (the top 32-bit unsigned value).
constexpr std::size_t kMaxNoteCharacters = 2000;
constexpr std::size_t kMaxWindowList = 32;
constexpr std::int64_t kMaxWindowInteger = 4'294'967'295;

}  // namespace

// Every refusal in these rules goes through here, so the code is always INVALID_ARGUMENT and the
// status is the 400 that CaptureContextError sets.
[[noreturn]] void invalid(std::string message) {
  throw CaptureContextError("INVALID_ARGUMENT", std::move(message));
}

// Text of at most `maximum` code points (empty allowed).
bool is_text(const Json& value, std::size_t maximum) {
  // The type test comes first so that get_ref below is only reached for strings. Length is counted
  // in code points after the UTF-8 check, so 2000 three-byte characters (6000 bytes) still pass a
  // limit of 2000.
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return is_valid_utf8(text) && code_point_length(text) <= maximum;
}

bool is_nonempty_text(const Json& value, std::size_t maximum) {
  return is_text(value, maximum) && !value.get_ref<const std::string&>().empty();
}

bool is_nonblank_text(const Json& value, std::size_t maximum) {
  return is_text(value, maximum) && !is_blank(value.get_ref<const std::string&>());
}

// The type test and the conversion must both succeed and the result must be finite; a failed
// conversion, infinity and NaN all give nullopt, as does a non-number.
std::optional<double> finite_value(const Json& value) {
  if (!json_is_number(value)) return std::nullopt;
  const std::optional<double> number = json_as_double(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// The name goes into the message, for example "captured_at must be a finite number.".
double finite_number(const Json& value, std::string_view name) {
  const std::optional<double> number = finite_value(value);
  if (!number) invalid(std::string(name) + " must be a finite number.");
  return *number;
}

// json_as_int64 fails for an integer beyond 64 bits, so such a value is out of range whatever the
// bounds; an integral float such as 100.0 is refused by json_is_integer.
bool is_ranged_integer(const Json& value, std::int64_t low, std::int64_t high) {
  const std::optional<std::int64_t> number = json_as_int64(value);
  return json_is_integer(value) && number && *number >= low && *number <= high;
}

Rect rectangle_rule(const Json& value, std::string_view name, bool nonnegative_origin) {
  const std::string label(name);
  static const char* const kKeys[] = {"x", "y", "width", "height"};
  // Size four plus all four keys means exactly these keys: an extra "z" or a missing "height" both
  // fail here.
  if (!value.is_object() || value.size() != 4 ||
      !std::all_of(std::begin(kKeys), std::end(kKeys),
                   [&](const char* key) { return value.contains(key); })) {
    invalid(label + " must contain x, y, width, height.");
  }
  for (const char* key : kKeys) {
    // All four values are tested for integer type before any range, so an x of 0.5 gets the
    // integer-pixels message rather than a range message.
    if (!json_is_integer(value.at(key))) invalid(label + " must use integer physical pixels.");
  }
  // Each side must lie in 1..16384; a width of 0 or 16385 is refused.
  if (!is_ranged_integer(value.at("width"), 1, kMaxCaptureExtent) ||
      !is_ranged_integer(value.at("height"), 1, kMaxCaptureExtent)) {
    invalid(label + " dimensions are out of range.");
  }
  // An origin beyond 64 bits names no pixel of any desktop; it is refused like a negative one.
  const std::optional<std::int64_t> x = json_as_int64(value.at("x"));
  const std::optional<std::int64_t> y = json_as_int64(value.at("y"));
  // Only the caller that asks for a non-negative origin refuses negative values; monitor bounds
  // and window rectangles may sit left of or above the origin, as (-200, -50).
  if (!x || !y || (nonnegative_origin && (*x < 0 || *y < 0))) {
    invalid(label + " origin is out of range.");
  }
  // The width and height optionals hold values here because is_ranged_integer accepted both above.
  return Rect{*x, *y, *json_as_int64(value.at("width")), *json_as_int64(value.at("height"))};
}

Json note_rule(const Json& context) {
  // A null note becomes an empty object, so a stored note is always an object.
  if (context.is_null()) return Json::object();
  if (!context.is_object()) invalid("Context supports task, goal and next_step only.");
  // All keys are checked before any value, so {"notes": 5} reports the key message, not the field
  // message.
  for (const auto& [key, value] : context.items()) {
    if (key != "task" && key != "goal" && key != "next_step") {
      invalid("Context supports task, goal and next_step only.");
    }
  }
  // Empty strings pass, so {"goal": ""} is stored as given.
  for (const auto& [key, value] : context.items()) {
    if (!is_text(value, kMaxNoteCharacters)) {
      invalid("Context fields must be strings up to 2000 characters.");
    }
  }
  return context;
}

namespace {

// Any key outside this list makes the whole window record invalid, before its values are looked
// at.
bool window_key_allowed(const std::string& key) {
  static const char* const kKeys[] = {
      "pid", "hwnd", "title", "z_order", "foreground", "monitor_id", "monitor_ids",
      "process_name", "rect_desktop", "bounds_source", "identity_scope", "cloaked_checked",
      "capture_intersection", "monitor_intersections", "cloaked", "visible", "minimized",
      "visibility", "monitor_mapping", "window_coverage", "capture_coverage",
      "informational_only", "monitor_device_name", "monitor_display_name",
      "coordinates_available", "monitor_friendly_name"};
  return std::any_of(std::begin(kKeys), std::end(kKeys),
                     [&key = key](const char* allowed) { return key == allowed; });
}

// Three integer forms are handled: a big integer's payload keeps its decimal text with sign, so it
// is positive when its first character is not '-'; the 64-bit forms must be above zero, which
// refuses an area of 0.
bool is_positive_integer(const Json& value) {
  if (!json_is_integer(value)) return false;
  if (is_big_integer(value)) return value.get_binary().front() != '-';
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  return value.get<std::int64_t>() > 0;
}

void intersection_rule(const Json& entry) {
  // Exactly three keys: area, monitor_id and rect_desktop; any extra key fails.
  if (!entry.is_object() || entry.size() != 3 || !entry.contains("area") ||
      !entry.contains("monitor_id") || !entry.contains("rect_desktop")) {
    invalid("Window intersection is invalid.");
  }
  const Json& area = entry.at("area");
  if (!is_text(entry.at("monitor_id"), kMaxIdCharacters) || !is_positive_integer(area)) {
    invalid("Window intersection ID or area is invalid.");
  }
  const Rect rect = rectangle_rule(entry.at("rect_desktop"), "window intersection", false);
  // Each side is at most 16384, so width times height is at most 268,435,456 and fits in 64 bits.
  // A 40x40 rectangle needs area 1600; 1601 is refused, and an area beyond 64 bits fails the
  // conversion.
  const std::optional<std::int64_t> area_value = json_as_int64(area);
  if (!area_value || *area_value != rect.width * rect.height) {
    invalid("Window intersection area does not match its rectangle.");
  }
}

void window_record_rule(const Json& window) {
  if (!window.is_object()) invalid("Window record has unsupported fields.");
  for (const auto& [key, value] : window.items()) {
    if (!window_key_allowed(key)) invalid("Window record has unsupported fields.");
  }
  // Second pass: every key is now known to be allowed, and each value is checked by the rule for
  // its key.
  for (const auto& [key, value] : window.items()) {
    if (key == "rect_desktop" || key == "capture_intersection") {
      // A null rect_desktop is allowed only when coordinates_available is present and literally
      // false; a missing or true flag demands a rectangle, and capture_intersection can never be
      // null.
      const auto coordinates = window.find("coordinates_available");
      const bool unavailable = coordinates != window.end() && coordinates->is_boolean() &&
                               !coordinates->get<bool>();
      if (key == "rect_desktop" && value.is_null() && unavailable) continue;
      rectangle_rule(value, key, false);
    } else if (key == "pid" || key == "z_order") {
      // pid and z_order must be integers in 0..4294967295; 4294967296 and booleans are refused.
      if (!is_ranged_integer(value, 0, kMaxWindowInteger)) {
        invalid("Window record integer is invalid.");
      }
    } else if (key == "visible" || key == "minimized" || key == "foreground" ||
               key == "cloaked_checked" || key == "informational_only" ||
               key == "coordinates_available") {
      if (!value.is_boolean()) invalid("Window record boolean is invalid.");
    } else if (key == "monitor_ids") {
      // At most 32 monitor IDs, each text of at most 256 code points; an empty list and empty
      // strings pass.
      if (!value.is_array() || value.size() > kMaxWindowList ||
          !std::all_of(value.begin(), value.end(),
                       [](const Json& id) { return is_text(id, kMaxIdCharacters); })) {
        invalid("Window monitor IDs are invalid.");
      }
    } else if (key == "monitor_intersections") {
      if (!value.is_array() || value.size() > kMaxWindowList) {
        invalid("Window intersections exceed the limit.");
      }
      for (const Json& entry : value) intersection_rule(entry);
    } else if (key == "cloaked") {
      // cloaked is the one flag that may be null as well as boolean.
      if (!value.is_null() && !value.is_boolean()) invalid("Window cloak flag is invalid.");
    } else if (key == "window_coverage" || key == "capture_coverage") {
      // Coverage is a ratio in 0..1 inclusive; booleans fail because finite_value refuses them.
      const std::optional<double> coverage = finite_value(value);
      if (!coverage || *coverage < 0.0 || *coverage > 1.0) {
        invalid("Window coverage must be between zero and one.");
      }
    } else {
      // Only monitor_id and process_name may be null; every other remaining key, such as hwnd,
      // must be text, at most 1024 code points for title and 260 for the rest.
      if ((key == "monitor_id" || key == "process_name") && value.is_null()) continue;
      if (!is_text(value, key == "title" ? 1024 : 260)) invalid("Window record string is invalid.");
    }
  }
}

}  // namespace

Json window_context_rule(const Json& context) {
  // Null stays null here, unlike a note, which becomes an empty object.
  if (context.is_null()) return nullptr;
  static const char* const kKeys[] = {"title", "total", "source", "windows", "truncated",
                                      "monitor_id", "desktop_state", "snapshot_only",
                                      "coordinate_unit", "occlusion_checked",
                                      "global_foreground_window"};
  if (!context.is_object()) invalid("Window context is invalid.");
  for (const auto& [key, value] : context.items()) {
    if (std::none_of(std::begin(kKeys), std::end(kKeys),
                     [&key = key](const char* allowed) { return key == allowed; })) {
      invalid("Window context is invalid.");
    }
  }
  for (const auto& [key, value] : context.items()) {
    if (key == "windows") {
      if (!value.is_array() || value.size() > kMaxWindowList) {
        invalid("Capture window list exceeds its limit.");
      }
      for (const Json& window : value) window_record_rule(window);
    } else if (key == "global_foreground_window") {
      // The foreground window is either null or a full window record checked by the same rule.
      if (!value.is_null()) window_record_rule(value);
    } else if (key == "truncated" || key == "snapshot_only" || key == "occlusion_checked") {
      if (!value.is_boolean()) invalid("Window context boolean is invalid.");
    } else if (key == "total") {
      // total is only bounded to 0..200; it is not compared with the length of windows.
      if (!is_ranged_integer(value, 0, 200)) invalid("Window context count is invalid.");
    } else if (!is_text(value, 1024)) {
      invalid("Window context string is invalid.");
    }
  }
  return context;
}

}  // namespace talvex::desktop::capture_rules
