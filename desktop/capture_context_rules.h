// Value rules of the capture frame store: what a capture record, its window context and a
// hand-off note must look like. Each refusal is a CaptureContextError INVALID_ARGUMENT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "desktop/capture_context.h"

namespace talvex::desktop::capture_rules {

using Rect = CaptureContext::Rect;

inline constexpr std::int64_t kMaxCaptureExtent = 16384;
inline constexpr std::size_t kMaxIdCharacters = 256;

[[noreturn]] void invalid(std::string message);

// Text of at most `maximum` code points; the empty text passes `is_text` only.
bool is_text(const Json& value, std::size_t maximum);
bool is_nonempty_text(const Json& value, std::size_t maximum);
bool is_nonblank_text(const Json& value, std::size_t maximum);

// An integer or float (never a boolean) that is finite.
std::optional<double> finite_value(const Json& value);
// As finite_value, refused with "{name} must be a finite number.".
double finite_number(const Json& value, std::string_view name);
bool is_ranged_integer(const Json& value, std::int64_t low, std::int64_t high);

// {x, y, width, height} of integer pixels, sides 1..16384; messages start with `name`.
Rect rectangle_rule(const Json& value, std::string_view name, bool nonnegative_origin);
// The hand-off note as it will be stored (null gives an empty note).
Json note_rule(const Json& context);
// The capture's window context as it will be stored (null stays null).
Json window_context_rule(const Json& context);

}  // namespace talvex::desktop::capture_rules
