// The interactive desktop of the program's own session: whether it is usable now (session
// lock and input desktop) and which top-level windows it shows. Everything here only reads;
// no window is moved, focused or changed.
//
// All rectangles are physical pixels of the virtual desktop: the window reader and the
// snapshot must run inside the caller's per-monitor DPI scope, so that the GetWindowRect
// fallback answers physical pixels too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "desktop/native_monitors.h"
#include "platform/windows_api.h"

namespace talvex::desktop {

inline constexpr std::int64_t MAX_WINDOWS = 200;
inline constexpr std::int64_t kMaxVisitedWindows = 4096;
inline constexpr std::int64_t kDefaultWindowLimit = 100;
inline constexpr std::size_t kMaxContextWindows = 3;

// The filters of window.list and window.find; an absent or empty filter matches every window.
struct WindowFilters {
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> monitor_id;
  std::int64_t limit = kDefaultWindowLimit;
};

class WindowInventory : public CaptureWindows {
 public:
  // No Windows library is touched until the first question.
  explicit WindowInventory(platform::WindowServices services,
                           std::shared_ptr<Clock> clock = SystemClock::instance());

  // {session_locked, session_lock_checked, session_lock_source, session_scope}.
  Json session_lock_state();
  // The desktop state record.
  Json desktop_state() override;
  // One window's record without monitor mapping, or null when the window is skipped.
  // Throws WindowReadError when Windows could not answer for the window.
  Json read_window(platform::Handle window, platform::Handle foreground, std::int64_t z_order,
                   bool include_informational);
  // The window snapshot over `monitors`, without the topology hash.
  Json snapshot(const Json& monitors, bool include_informational, const WindowFilters& filters);
  Json snapshot(const Json& monitors, bool include_informational, std::int64_t limit) override;
  Json context_for_capture(const Json& snapshot, const Json& captured,
                           const std::string& monitor_id) override;

  // The process's image name (last path component, at most 260 characters), or nullopt.
  std::optional<std::string> process_name(std::uint32_t pid);

 private:
  platform::WindowServices services_;
  std::shared_ptr<Clock> clock_;
};

// A window that Windows could not describe; the snapshot leaves it out and says `partial`.
class WindowReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unicode default case folding of UTF-8 text (as Python's str.casefold()).
std::string casefold(const std::string& utf8);

// The window with its monitor mapping, or null when it overlaps no monitor and unmapped
// windows are not kept.
Json map_window(const Json& window, const Json& monitors, bool keep_unmapped);
// {windows, total, returned, truncated} of the windows matching every filter.
Json filter_windows(const Json& windows, const WindowFilters& filters);
// The window context of a capture of `captured` ({x, y, width, height} on the desktop).
Json context_for_capture(const Json& snapshot, const Json& captured, const std::string& monitor_id);

// The Windows layer's window query: inside the per-monitor DPI scope, the monitor list with
// names and a snapshot with informational windows over it, with the list's topology hash.
// A monitor_id filter that names no monitor of the list is refused (INVALID_ARGUMENT).
Json window_query(platform::Display& display, NativeMonitors& monitors, WindowInventory& inventory,
                  const WindowFilters& filters);

}  // namespace talvex::desktop
