// The monitor list and screen capture of the platform adapter's Windows layer, in physical
// pixels of the virtual desktop, and the records other components share: the monitor
// record, the capture record and the display topology hash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "desktop/adapter_error.h"
#include "platform/display.h"

namespace talvex::desktop {

// The window inventory's part of a capture: the desktop check before the copy and the
// windows the capture shows.
class CaptureWindows {
 public:
  virtual ~CaptureWindows() = default;
  // The desktop state record.
  virtual Json desktop_state() = 0;
  // A window snapshot over `monitors`, without the topology hash.
  virtual Json snapshot(const Json& monitors, bool include_informational, std::int64_t limit) = 0;
  // The window context of `captured` ({x, y, width, height} on the desktop).
  virtual Json context_for_capture(const Json& snapshot, const Json& captured,
                                   const std::string& monitor_id) = 0;
};

struct CaptureRecord {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> pixels;  // top-down blue, green, red, reserved
  double captured_at = 0;
  double tick_monotonic = 0;
  std::string monitor_id;
  Json monitor_bounds;  // {x, y, width, height}
  std::int64_t source_width = 0;
  std::int64_t source_height = 0;
  Json crop;  // {x, y, width, height} relative to the monitor
  Json window_context;
  Json display_topology_hash;  // text or null
  std::string coordinate_unit = "physical_pixel";

  // Every member but `pixels`, in record order.
  Json metadata() const;
};

// Holds the calling thread in per-monitor DPI awareness (version 2) and puts the previous
// context back on leaving. Changes nothing where user32 lacks SetThreadDpiAwarenessContext.
class DpiScope {
 public:
  explicit DpiScope(platform::Display& display);
  DpiScope(const DpiScope&) = delete;
  DpiScope& operator=(const DpiScope&) = delete;
  ~DpiScope();

 private:
  platform::Display& display_;
  platform::DpiAwarenessContext previous_ = 0;
};

// Adds the display configuration's names to a monitor list, in enumeration order.
using DisplayNamer = std::function<void(Json& monitors)>;

class NativeMonitors {
 public:
  NativeMonitors(platform::DisplayServices services, std::shared_ptr<Clock> clock,
                 std::shared_ptr<CaptureWindows> windows, DisplayNamer namer = nullptr);

  // The monitor records, primary first, then by x, y and id.
  Json monitors(bool include_names = true);
  // Captures a monitor, or a region of it when `region` is not null.
  CaptureRecord capture(const std::string& monitor_id, const Json& region = nullptr);
  // Takes a capture's pixel buffer back for the next capture to fill: a kept buffer of the
  // same size is neither zero-filled nor faulted in again.
  void recycle_pixels(std::vector<std::uint8_t> pixels);

 private:
  [[noreturn]] void windows_error(const std::string& operation, std::uint32_t error);

  platform::DisplayServices services_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<CaptureWindows> windows_;
  DisplayNamer namer_;
  // One spare pixel buffer; the lock is held only to take or give it back, so concurrent
  // captures still each fill a buffer of their own.
  std::mutex spare_lock_;
  std::vector<std::uint8_t> spare_pixels_;
};

// The validated crop {x, y, width, height} of a region (null: the whole monitor).
Json capture_region(const Json& region, std::int64_t monitor_width, std::int64_t monitor_height);

// Lower-case hexadecimal SHA-256 of the monitors' ids, rectangles and primary flags, or
// nullopt when the list is empty or not a list of complete records.
std::optional<std::string> display_topology_hash(const Json& monitors);

// "{operation} failed ({error}): {detail}" with the system's text for the error.
std::string windows_error_message(platform::ErrorText& text, const std::string& operation,
                                  std::uint32_t error);

}  // namespace talvex::desktop
