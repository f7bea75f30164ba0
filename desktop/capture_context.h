// The capture frame store: recent screen captures kept in memory for a short time so that
// callers can refer to a capture by its frame id, check that it is still fresh and taken on
// the present display arrangement, leave a hand-off note on it, and map points and
// rectangles of the image to physical desktop pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "service/components/capture_image.h"

namespace talvex::desktop {

class CaptureContextError : public CodedError {
 public:
  CaptureContextError(std::string code, std::string message)
      : CodedError(std::move(code), std::move(message), 400) {}
};

struct CaptureContextConfig {
  double ttl_seconds = 300.0;    // wall-clock lifetime of a stored frame
  int max_frames = 8;            // 1..128
  int freshness_ms = 3000;       // monotonic age below which a frame verifies; 1..60000
};

class CaptureContext {
 public:
  // Sum of the stored Base64 texts may not exceed this many characters.
  static constexpr std::size_t kMaxImageCharacters = 67'108'864;
  static constexpr std::size_t kMaxRemovalReasons = 128;

  // Wall times come from `clock`, ages from `monotonic_clock` (or `clock` when that is null).
  // A configuration outside its ranges throws std::invalid_argument.
  explicit CaptureContext(std::shared_ptr<Clock> clock, CaptureContextConfig config = {},
                          std::shared_ptr<Clock> monotonic_clock = nullptr);

  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;

  const std::string& session_id() const { return session_id_; }
  const CaptureContextConfig& config() const { return config_; }

  // Stores the capture record as a new frame (evicting the oldest as needed) and answers
  // the frame record without its image. `context` is the optional hand-off note.
  Json add(const Json& capture, const Json& context = nullptr);
  // The same for a capture whose image comes apart from the record (its `image_base64`
  // is ignored): the frame keeps that very text, and a given PNG digest is taken as the
  // frame's instead of decoding the text to hash it.
  Json add(const Json& capture, const CaptureImage& image, const Json& context = nullptr);
  // The full frame record, image included unless `include_image` is false; FRAME_EXPIRED
  // when the frame is gone.
  Json get(const Json& frame_id, bool include_image = true);
  // Records (without images) of every live frame, newest first.
  Json list();
  // The frame verification record; never raises for a missing or stale frame.
  Json verify(const Json& frame_id, const Json& current_topology_hash = nullptr,
              const Json& lock_observation = nullptr);
  // Replaces the frame's hand-off note (null empties it); answers the record without image.
  Json handoff(const Json& frame_id, const Json& context);
  // Maps a point given on a display of the given size (default: the frame's) into the
  // frame, the monitor and the virtual desktop.
  Json point(const Json& frame_id, const Json& x, const Json& y,
             const Json& display_width = nullptr, const Json& display_height = nullptr);
  Json region(const Json& frame_id, const Json& x, const Json& y, const Json& width,
              const Json& height, const Json& display_width = nullptr,
              const Json& display_height = nullptr);
  // Drops the frames whose lifetime has ended; answers how many.
  std::size_t purge();
  // Marks every frame stored now as taken before a display mode change.
  void invalidate_display_mode();

  // Characters of Base64 text held now.
  std::size_t stored_image_characters() const;

  struct Rect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
  };

 private:
  struct Frame {
    std::string frame_id;
    std::string monitor_id;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double captured_at = 0;
    double expires_at = 0;
    std::string captured_at_utc;
    std::string frame_sha256;
    double tick_monotonic = 0;
    bool tick_from_capture = false;
    Json display_topology_hash;  // text or null
    Rect monitor_bounds;
    Rect crop;
    std::shared_ptr<const std::string> image_base64;
    Json window_context;  // object or null
    Json context;         // object
    bool display_mode_invalidated = false;
  };

  struct DisplaySize;

  double wall_now();
  double monotonic_now();
  Json record(const Frame& frame, bool include_image) const;
  Frame& live_frame(const Json& frame_id);  // purges first; lock held
  void remove_at(std::size_t index, const char* reason);
  const std::string* removal_reason(const std::string& frame_id) const;
  DisplaySize display_size(const Json& display_width, const Json& display_height) const;

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Clock> monotonic_clock_;
  CaptureContextConfig config_;
  std::string session_id_;

  mutable std::recursive_mutex mutex_;
  std::vector<Frame> frames_;  // oldest first
  std::vector<std::pair<std::string, std::string>> removal_reasons_;  // oldest first
  std::size_t image_characters_ = 0;
};

}  // namespace talvex::desktop
