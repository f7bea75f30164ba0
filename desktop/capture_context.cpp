/*
 * Keeps a bounded, expiring cache of screen-capture frames and answers questions about them as
 * snapshots, without executing input. add validates a capture object and its Base64 PNG, hashes it
 * unless a digest is supplied, stamps wall and monotonic times, evicts the oldest frames to
 * respect the frame-count and image-memory caps, and stores the frame. get, list, verify, handoff,
 * point and region purge expired frames and then work on a live frame found by ID; point and
 * region map caller coordinates, optionally in a scaled display size, onto capture, monitor and
 * desktop pixels with exact decimal arithmetic. Frame state is guarded by mutex_, and removed
 * frame IDs are logged with a reason so verify can tell expired from evicted.
 */
#include "desktop/capture_context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "common/crypto.h"
#include "desktop/capture_context_rules.h"
#include "desktop/capture_context_scaling.h"

namespace talvex::desktop {

using namespace capture_rules;

namespace {

// live_frame throws this one message for unknown, expired and non-string IDs alike.
const char kFrameExpired[] =
    "Frame is missing or expired. Capture a new frame; coordinates were not executed.";

// Builds the x/y/width/height object used for bounds, crops and capture regions.
Json rect_json(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

Json rect_json(const Rect& r) { return rect_json(r.x, r.y, r.width, r.height); }

// A monitor origin near the top of the 64-bit range plus a pixel offset inside the monitor
// (never negative, at most 32767) may pass INT64_MAX; it still fits an unsigned value.
Json offset_json(std::int64_t origin, std::int64_t offset) {
  if (origin > INT64_MAX - offset) {
    return Json(static_cast<std::uint64_t>(origin) + static_cast<std::uint64_t>(offset));
  }
  return Json(origin + offset);
}

// add requires the Base64 text to be pure ASCII before it is decoded or stored.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Python's round(value, 3): the double rounded correctly at its exact binary value.
double round_millis(double value) {
  // 512 bytes hold the %.3f form of any finite double, whose integer part has at most 309 digits,
  // so the output is never cut; strtod reads it back as the rounded value.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return std::strtod(buffer, nullptr);
}

}  // namespace

// Display dimensions the caller's coordinates are given in. The Json fields keep the caller's
// exact numbers for exact decimal scaling; the double fields serve the floating-point bounds
// checks and the normalized outputs.
struct CaptureContext::DisplaySize {
  // Left out: the frame's own size is used once the frame is known.
  bool given = false;
  Json width;
  Json height;
  double width_value = 0;
  double height_value = 0;
};

// A null wall clock falls back to SystemClock::instance(), and a null monotonic clock reuses the
// wall clock object. Each context gets a fresh hyphenated UUID as its session ID, echoed in every
// record.
CaptureContext::CaptureContext(std::shared_ptr<Clock> clock, CaptureContextConfig config,
                               std::shared_ptr<Clock> monotonic_clock)
    : clock_(clock ? std::move(clock) : std::shared_ptr<Clock>(SystemClock::instance())),
      monotonic_clock_(monotonic_clock ? std::move(monotonic_clock) : clock_),
      config_(config),
      session_id_(new_uuid_hyphenated()) {
  // ttl must be finite and above zero, max_frames from 1 to 128 and freshness_ms from 1 to 60000;
  // anything else throws std::invalid_argument and no context is made.
  if (!std::isfinite(config_.ttl_seconds) || config_.ttl_seconds <= 0) {
    throw std::invalid_argument("ttl must be positive and finite");
  }
  if (config_.max_frames < 1 || config_.max_frames > 128) {
    throw std::invalid_argument("max_frames must be between 1 and 128");
  }
  if (config_.freshness_ms < 1 || config_.freshness_ms > 60000) {
    throw std::invalid_argument("freshness_ms must be an integer between 1 and 60000");
  }
}

// Both clock readers refuse NaN and infinity so expiry and age arithmetic never works with a
// non-finite time.
double CaptureContext::wall_now() {
  const double now = clock_->now();
  if (!std::isfinite(now)) throw std::runtime_error("The wall clock returned a non-finite time.");
  return now;
}

double CaptureContext::monotonic_now() {
  const double now = monotonic_clock_->monotonic();
  if (!std::isfinite(now)) {
    throw std::runtime_error("The monotonic clock returned a non-finite time.");
  }
  return now;
}

// Serializes one frame while the caller holds mutex_. fresh_until_monotonic is the tick plus
// freshness in seconds, e.g. tick 12.0 with freshness_ms 1500 gives 13.5. add stores every frame
// with a non-null image, so the dereference for include_image has a value.
Json CaptureContext::record(const Frame& frame, bool include_image) const {
  Json out{
      {"frame_id", frame.frame_id},
      {"session_id", session_id_},
      {"monitor_id", frame.monitor_id},
      {"width", frame.width},
      {"height", frame.height},
      {"source_width", frame.monitor_bounds.width},
      {"source_height", frame.monitor_bounds.height},
      {"captured_at", frame.captured_at},
      {"expires_at", frame.expires_at},
      {"captured_at_utc", frame.captured_at_utc},
      {"frame_sha256", frame.frame_sha256},
      {"tick_monotonic", frame.tick_monotonic},
      {"tick_unit", "seconds"},
      {"tick_source", frame.tick_from_capture ? "capture_adapter" : "estimated_from_capture_age"},
      {"freshness_ms", config_.freshness_ms},
      {"fresh_until_monotonic", frame.tick_monotonic + config_.freshness_ms / 1000.0},
      {"display_topology_hash", frame.display_topology_hash},
      {"monitor_bounds", rect_json(frame.monitor_bounds)},
      {"crop", rect_json(frame.crop)},
      {"coordinate_unit", "physical_pixel"},
      {"mime_type", "image/png"},
  };
  if (include_image) out["image_base64"] = *frame.image_base64;
  out["window_context"] = frame.window_context;
  out["context"] = frame.context;
  out["snapshot_only"] = true;
  out["input_execution"] = false;
  // The flag appears only once invalidate_display_mode has marked the frame.
  if (frame.display_mode_invalidated) out["display_mode_invalidated"] = true;
  return out;
}

// Copies a string image_base64 out of the capture into a shared buffer with no precomputed digest;
// a missing or non-string image leaves the buffer null, which the main overload refuses.
Json CaptureContext::add(const Json& capture, const Json& context) {
  std::shared_ptr<const std::string> image;
  if (capture.is_object()) {
    const auto it = capture.find("image_base64");
    if (it != capture.end() && it->is_string()) {
      image = std::make_shared<const std::string>(it->get_ref<const std::string&>());
    }
  }
  return add(capture, CaptureImage{std::move(image), {}}, context);
}

// Validation runs in a fixed order before the lock is taken, so a refused capture changes no cache
// state: object, dimensions, image size and ASCII, Base64 and digest, monitor ID, timestamps,
// topology hash, bounds and crop, note and window context.
Json CaptureContext::add(const Json& capture, const CaptureImage& captured, const Json& context) {
  if (!capture.is_object()) invalid("Capture must be an object.");
  const Json width_json = capture.value("width", Json());
  const Json height_json = capture.value("height", Json());
  if (!is_ranged_integer(width_json, 1, kMaxCaptureExtent) ||
      !is_ranged_integer(height_json, 1, kMaxCaptureExtent)) {
    invalid("Capture dimensions are invalid.");
  }
  const std::int64_t width = *json_as_int64(width_json);
  const std::int64_t height = *json_as_int64(height_json);

  // The size cap is on the Base64 text, the same unit image_characters_ counts, so one image alone
  // never exceeds the cache budget.
  if (!captured.base64 || captured.base64->empty() ||
      captured.base64->size() > kMaxImageCharacters || !is_ascii(*captured.base64)) {
    invalid("Capture image is missing or exceeds the memory limit.");
  }
  const std::string& image = *captured.base64;
  std::string digest;
  // With a supplied digest the PNG is not decoded; only its Base64 form and a nonzero decoded size
  // are checked. Otherwise the digest is the SHA-256 hex of the decoded bytes.
  if (!captured.png_sha256.empty()) {
    // The maker hashed the PNG; the text must still be strict Base64 of at least one byte.
    if (!base64_is_strict(image) || base64_decoded_size(image) == 0) {
      invalid("Capture image must contain valid nonempty Base64 data.");
    }
    digest = captured.png_sha256;
  } else {
    const std::optional<std::string> decoded = base64_decode(image);
    if (!decoded || decoded->empty()) invalid("Capture image must contain valid nonempty Base64 data.");
    digest = sha256_hex(*decoded);
  }

  const Json monitor_id = capture.value("monitor_id", Json());
  if (!is_nonempty_text(monitor_id, kMaxIdCharacters)) invalid("Capture monitor ID is invalid.");

  const auto captured_it = capture.find("captured_at");
  // A null captured_at counts as absent and is replaced by the current wall time.
  const bool has_captured_at = captured_it != capture.end() && !captured_it->is_null();
  std::optional<double> captured_at;
  if (has_captured_at) captured_at = finite_number(*captured_it, "captured_at");

  const double wall = wall_now();
  const double mono = monotonic_now();
  if (!captured_at) captured_at = wall;
  std::string captured_at_utc;
  // A finite time can still fall outside what iso_utc_millis_z formats; its exception becomes an
  // argument error.
  try {
    captured_at_utc = iso_utc_millis_z(*captured_at);
  } catch (const std::exception&) {
    invalid("Capture timestamp is outside the supported date range.");
  }

  const auto tick_it = capture.find("tick_monotonic");
  const bool tick_given = tick_it != capture.end() && !tick_it->is_null();
  // Without an adapter tick, the capture's age is subtracted from now: wall 1000, captured_at
  // 997.5 and monotonic 40 give 37.5. A captured_at in the future counts as age 0, so the estimate
  // is never after the current monotonic time.
  const double tick = tick_given ? finite_number(*tick_it, "tick_monotonic")
                                 : mono - std::max(0.0, wall - *captured_at);

  Json topology_hash = nullptr;
  const auto hash_it = capture.find("display_topology_hash");
  if (hash_it != capture.end() && !hash_it->is_null()) {
    if (!is_nonblank_text(*hash_it, kMaxIdCharacters)) invalid("Display topology hash is invalid.");
    topology_hash = *hash_it;
  }

  // Missing or null bounds and crop default to the captured size at the origin, which matches the
  // crop check below.
  const Json default_rect = rect_json(0, 0, width, height);
  const auto bounds_it = capture.find("monitor_bounds");
  const Rect bounds = rectangle_rule(
      bounds_it == capture.end() || bounds_it->is_null() ? default_rect : *bounds_it,
      "monitor_bounds", false);
  const auto crop_it = capture.find("crop");
  const Rect crop = rectangle_rule(
      crop_it == capture.end() || crop_it->is_null() ? default_rect : *crop_it, "crop", true);
  // Compared as "origin <= room left" so that an origin near the 64-bit limit cannot wrap.
  if (crop.width != width || crop.height != height || crop.x > bounds.width - crop.width ||
      crop.y > bounds.height - crop.height) {
    // Example: bounds width 1920 and crop width 800 allow crop.x up to 1120; the crop size must
    // also equal the image size exactly.
    invalid("Crop must match the captured pixels and fit the monitor.");
  }

  // The note and window context are validated before the frame exists, so their refusals also
  // leave the cache untouched.
  Json note = note_rule(context);
  Json window_context = window_context_rule(capture.value("window_context", Json()));

  Frame frame;
  frame.frame_id = new_uuid_hyphenated();
  frame.monitor_id = monitor_id.get<std::string>();
  frame.width = width;
  frame.height = height;
  frame.captured_at = *captured_at;
  // Expiry counts from the time of adding, not from captured_at, so an old capture still lives for
  // the full ttl.
  frame.expires_at = wall + config_.ttl_seconds;
  frame.captured_at_utc = std::move(captured_at_utc);
  frame.frame_sha256 = std::move(digest);
  frame.tick_monotonic = tick;
  frame.tick_from_capture = tick_given;
  frame.display_topology_hash = std::move(topology_hash);
  frame.monitor_bounds = bounds;
  frame.crop = crop;
  frame.image_base64 = captured.base64;
  frame.window_context = std::move(window_context);
  frame.context = std::move(note);

  // Eviction removes the oldest frame, at index 0, until there is room for one more frame and the
  // new image fits the character budget; at the latest the loop ends at an empty cache.
  std::lock_guard lock(mutex_);
  purge();
  while (!frames_.empty() &&
         (frames_.size() >= static_cast<std::size_t>(config_.max_frames) ||
          image_characters_ + image.size() > kMaxImageCharacters)) {
    remove_at(0, "cache_evicted");
  }
  image_characters_ += image.size();
  frames_.push_back(std::move(frame));
  // The returned record omits the image; get returns it on request.
  return record(frames_.back(), false);
}

// Keeps image_characters_ equal to the sum of cached image sizes and logs the frame ID with its
// reason; the log keeps the newest kMaxRemovalReasons entries by dropping the oldest.
void CaptureContext::remove_at(std::size_t index, const char* reason) {
  image_characters_ -= frames_[index].image_base64->size();
  removal_reasons_.emplace_back(frames_[index].frame_id, reason);
  if (removal_reasons_.size() > kMaxRemovalReasons) removal_reasons_.erase(removal_reasons_.begin());
  frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Linear search returning the first logged reason for the ID, or nullptr; the pointer stays valid
// only until removal_reasons_ changes.
const std::string* CaptureContext::removal_reason(const std::string& frame_id) const {
  for (const auto& [id, reason] : removal_reasons_) {
    if (id == frame_id) return &reason;
  }
  return nullptr;
}

// Removes every frame whose expires_at is at or before the current wall time and returns the
// count; the index advances only when a frame stays, since erase shifts the next frame into place.
std::size_t CaptureContext::purge() {
  std::lock_guard lock(mutex_);
  const double now = wall_now();
  std::size_t removed = 0;
  for (std::size_t i = 0; i < frames_.size();) {
    if (frames_[i].expires_at <= now) {
      remove_at(i, "cache_expired");
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

// Purges first so an expired frame is never returned. The reference stays valid only while the
// caller holds mutex_ and the cache is unchanged.
CaptureContext::Frame& CaptureContext::live_frame(const Json& frame_id) {
  purge();
  if (frame_id.is_string()) {
    for (Frame& frame : frames_) {
      if (frame.frame_id == frame_id.get_ref<const std::string&>()) return frame;
    }
  }
  throw CaptureContextError("FRAME_EXPIRED", kFrameExpired);
}

Json CaptureContext::get(const Json& frame_id, bool include_image) {
  std::lock_guard lock(mutex_);
  return record(live_frame(frame_id), include_image);
}

// Newest frame first, because frames_ is in insertion order and is walked in reverse.
Json CaptureContext::list() {
  std::lock_guard lock(mutex_);
  purge();
  Json out = Json::array();
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) out.push_back(record(*it, false));
  return out;
}

// Arguments are checked before locking; a null topology hash or lock observation means not
// observed.
Json CaptureContext::verify(const Json& frame_id, const Json& current_topology_hash,
                            const Json& lock_observation) {
  if (!is_nonempty_text(frame_id, kMaxIdCharacters)) invalid("Frame ID is invalid.");
  if (!current_topology_hash.is_null() && !is_nonblank_text(current_topology_hash, kMaxIdCharacters)) {
    invalid("Current display topology hash is invalid.");
  }
  if (!lock_observation.is_null() && !lock_observation.is_boolean()) {
    invalid("Lock observation must be true, false or null.");
  }
  const std::string& id = frame_id.get_ref<const std::string&>();
  const bool locked = lock_observation.is_boolean() && lock_observation.get<bool>();

  std::lock_guard lock(mutex_);
  purge();
  const auto found = std::find_if(frames_.begin(), frames_.end(),
                                  [&](const Frame& frame) { return frame.frame_id == id; });

  std::string status;
  std::string reason;
  Json age_ms = nullptr;
  // An absent frame reports its logged reason: cache_expired maps to expired, while cache_evicted
  // and unknown IDs map to missing.
  if (found == frames_.end()) {
    const std::string* removed = removal_reason(id);
    reason = removed ? *removed : "frame_not_found";
    status = reason == "cache_expired" ? "expired" : "missing";
  } else {
    const double age = (monotonic_now() - found->tick_monotonic) * 1000.0;
    // age_ms reports the age rounded to three decimals; the comparisons below use the unrounded
    // age.
    age_ms = round_millis(age);
    if (age < 0) {
      status = "verification_unavailable", reason = "monotonic_clock_inconsistent";
    } else if (age >= config_.freshness_ms) {
      status = "expired", reason = "freshness_expired";
    } else if (locked) {
      status = "locked", reason = "desktop_locked";
    } else if (found->display_mode_invalidated) {
      status = "topology_changed", reason = "display_mode_changed";
    } else if (found->display_topology_hash.is_null() || current_topology_hash.is_null()) {
      status = "verification_unavailable", reason = "topology_not_observed";
    } else if (found->display_topology_hash != current_topology_hash) {
      status = "topology_changed", reason = "display_geometry_changed";
    } else {
      status = "valid", reason = "fresh_capture_with_matching_display_topology";
    }
  }
  const bool valid = status == "valid";
  // locked echoes the caller's observation, null when none was given, and topology_verified is
  // true only for a valid result.
  Json out{
      {"frame_id", id},
      {"session_id", session_id_},
      {"status", status},
      {"valid", valid},
      {"reason", reason},
      {"age_ms", age_ms},
      {"freshness_ms", config_.freshness_ms},
      {"verification_scope", "freshness_and_display_topology_only"},
      {"input_executed", false},
      {"window_verified", false},
      {"content_verified", false},
      {"lock_checked", !lock_observation.is_null()},
      {"locked", lock_observation},
      {"topology_verified", valid},
  };
  // Capture details are added only when the frame is still cached.
  if (found != frames_.end()) {
    out["captured_at"] = found->captured_at;
    out["captured_at_utc"] = found->captured_at_utc;
    out["frame_sha256"] = found->frame_sha256;
    out["display_topology_hash"] = found->display_topology_hash;
    out["current_topology_hash"] = current_topology_hash;
  }
  return out;
}

// The note is validated before locking, so a refused note leaves the frame's existing context in
// place; a valid note replaces it.
Json CaptureContext::handoff(const Json& frame_id, const Json& context) {
  Json note = note_rule(context);
  std::lock_guard lock(mutex_);
  Frame& frame = live_frame(frame_id);
  frame.context = std::move(note);
  return record(frame, false);
}

// Requires both display dimensions or neither; neither returns given false and the caller
// substitutes the frame's own size. Given values must be finite and above zero.
CaptureContext::DisplaySize CaptureContext::display_size(const Json& display_width,
                                                         const Json& display_height) const {
  DisplaySize size;
  if (display_width.is_null() != display_height.is_null()) {
    invalid("Both display dimensions are required when scaling coordinates.");
  }
  if (display_width.is_null()) return size;
  size.given = true;
  size.width = display_width;
  size.height = display_height;
  size.width_value = finite_number(display_width, "display_width");
  size.height_value = finite_number(display_height, "display_height");
  if (size.width_value <= 0 || size.height_value <= 0) invalid("Display dimensions must be positive.");
  return size;
}

namespace {

// One axis of scaling: the caller's display extent as an exact decimal and the frame's pixel
// extent, which fits 32 bits because add limits it to kMaxCaptureExtent.
struct ScaleAxis {
  ExactDecimal display;
  std::uint32_t extent;
};

ScaleAxis scale_axis(const Json& display, std::int64_t extent) {
  // Both were checked as finite and positive, so the exact value always exists.
  return ScaleAxis{*exact_decimal(display), static_cast<std::uint32_t>(extent)};
}

}  // namespace

// Checks the point against the display size in floating point, then scales it exactly onto the
// frame and clamps it to the last column and row with std::min.
Json CaptureContext::point(const Json& frame_id, const Json& x, const Json& y,
                           const Json& display_width, const Json& display_height) {
  DisplaySize size = display_size(display_width, display_height);
  const double x_value = finite_number(x, "x");
  const double y_value = finite_number(y, "y");

  std::lock_guard lock(mutex_);
  const Frame& frame = live_frame(frame_id);
  if (!size.given) {
    size.width = frame.width, size.height = frame.height;
    size.width_value = static_cast<double>(frame.width);
    size.height_value = static_cast<double>(frame.height);
  }
  if (!(x_value >= 0 && x_value < size.width_value && y_value >= 0 && y_value < size.height_value)) {
    invalid("Point is outside the captured image.");
  }
  const ScaleAxis horizontal = scale_axis(size.width, frame.width);
  const ScaleAxis vertical = scale_axis(size.height, frame.height);
  const std::int64_t capture_x =
      std::min<std::int64_t>(scaled_floor(*exact_decimal(x), horizontal.extent, horizontal.display,
                                          horizontal.extent),
                             frame.width - 1);
  const std::int64_t capture_y =
      std::min<std::int64_t>(scaled_floor(*exact_decimal(y), vertical.extent, vertical.display,
                                          vertical.extent),
                             frame.height - 1);
  // The crop lies inside a monitor of at most 16384 pixels, so these stay small.
  const std::int64_t monitor_x = frame.crop.x + capture_x;
  const std::int64_t monitor_y = frame.crop.y + capture_y;
  // Monitor pixels add the crop origin and desktop pixels add the monitor origin: crop.x 100 and
  // capture_x 50 give monitor_x 150, and a monitor at x -1920 puts that at desktop_x -1770.
  // normalized_x divides by the display width, so x 480 in a 960-wide display gives 0.5.
  return Json{
      {"frame_id", frame.frame_id},
      {"session_id", session_id_},
      {"captured_at", frame.captured_at},
      {"monitor_id", frame.monitor_id},
      {"capture_x", capture_x},
      {"capture_y", capture_y},
      {"monitor_x", monitor_x},
      {"monitor_y", monitor_y},
      {"desktop_x", offset_json(frame.monitor_bounds.x, monitor_x)},
      {"desktop_y", offset_json(frame.monitor_bounds.y, monitor_y)},
      {"normalized_x", x_value / size.width_value},
      {"normalized_y", y_value / size.height_value},
      {"coordinate_unit", "physical_pixel"},
      {"snapshot_only", true},
      {"input_executed", false},
  };
}

// Maps a rectangle as point does. The near edges use scaled_floor of x and y; the far edges use
// scaled_ceil of x + width and y + height, summed with exact_sum rather than in double, and the
// pixel size is the difference of the two edges.
Json CaptureContext::region(const Json& frame_id, const Json& x, const Json& y, const Json& width,
                            const Json& height, const Json& display_width,
                            const Json& display_height) {
  DisplaySize size = display_size(display_width, display_height);
  const double x_value = finite_number(x, "x");
  const double y_value = finite_number(y, "y");
  const double width_value = finite_number(width, "width");
  const double height_value = finite_number(height, "height");

  std::lock_guard lock(mutex_);
  const Frame& frame = live_frame(frame_id);
  if (!size.given) {
    size.width = frame.width, size.height = frame.height;
    size.width_value = static_cast<double>(frame.width);
    size.height_value = static_cast<double>(frame.height);
  }
  // The bounds are checked on the caller's numbers as floating point; only the scaling
  // below is exact.
  if (!(x_value >= 0 && x_value < size.width_value && y_value >= 0 &&
        y_value < size.height_value && width_value > 0 && height_value > 0 &&
        x_value + width_value <= size.width_value && y_value + height_value <= size.height_value)) {
    invalid("Region is outside the captured image.");
  }
  const ScaleAxis horizontal = scale_axis(size.width, frame.width);
  const ScaleAxis vertical = scale_axis(size.height, frame.height);
  const ExactDecimal exact_x = *exact_decimal(x);
  const ExactDecimal exact_y = *exact_decimal(y);
  const std::int64_t left =
      scaled_floor(exact_x, horizontal.extent, horizontal.display, horizontal.extent);
  const std::int64_t top = scaled_floor(exact_y, vertical.extent, vertical.display, vertical.extent);
  const std::int64_t right = scaled_ceil(exact_sum(exact_x, *exact_decimal(width)),
                                         horizontal.extent, horizontal.display, horizontal.extent);
  const std::int64_t bottom = scaled_ceil(exact_sum(exact_y, *exact_decimal(height)),
                                          vertical.extent, vertical.display, vertical.extent);
  // The region is reported three ways: monitor coordinates with the crop origin added, desktop
  // coordinates with the monitor origin added, and raw capture coordinates.
  const std::int64_t region_width = right - left;
  const std::int64_t region_height = bottom - top;
  const std::int64_t monitor_x = frame.crop.x + left;
  const std::int64_t monitor_y = frame.crop.y + top;
  return Json{
      {"frame_id", frame.frame_id},
      {"session_id", session_id_},
      {"monitor_id", frame.monitor_id},
      {"captured_at", frame.captured_at},
      {"region", Json{{"x", monitor_x},
                      {"y", monitor_y},
                      {"width", region_width},
                      {"height", region_height}}},
      {"desktop_region", Json{{"x", offset_json(frame.monitor_bounds.x, monitor_x)},
                              {"y", offset_json(frame.monitor_bounds.y, monitor_y)},
                              {"width", region_width},
                              {"height", region_height}}},
      {"capture_region", rect_json(left, top, region_width, region_height)},
      {"normalized_region", Json{{"x", x_value / size.width_value},
                                 {"y", y_value / size.height_value},
                                 {"width", width_value / size.width_value},
                                 {"height", height_value / size.height_value}}},
      {"coordinate_unit", "physical_pixel"},
      {"snapshot_only", true},
      {"input_executed", false},
  };
}

// Marks only the frames cached now; verify then reports them as topology_changed with reason
// display_mode_changed, ahead of the topology hash comparison. Frames added later are not marked.
void CaptureContext::invalidate_display_mode() {
  std::lock_guard lock(mutex_);
  for (Frame& frame : frames_) frame.display_mode_invalidated = true;
}

// Total Base64 characters across the cached frames, as kept by add and remove_at.
std::size_t CaptureContext::stored_image_characters() const {
  std::lock_guard lock(mutex_);
  return image_characters_;
}

}  // namespace talvex::desktop
