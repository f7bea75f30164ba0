/*
 * Lists the top-level windows of the interactive desktop as JSON snapshots and maps them onto
 * monitors. desktop_state first reads the session lock through the WTS session query, then
 * requires the input desktop and this thread's desktop to be the same desktop named "default".
 * Only then does snapshot enumerate windows: read_window checks visibility, DWM cloaking, bounds,
 * title and process name, map_window assigns monitors by overlap area, and the filters and caps
 * are applied. context_for_capture picks the snapshot windows that overlap a captured rectangle,
 * and window_query checks the monitor filter inside a DPI scope and adds the display topology
 * hash.
 */
#include "desktop/window_inventory.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <vector>

#include "common/text.h"

namespace talvex::desktop {
namespace {

using platform::Handle;

// Message of the AdapterError that window_query throws when the monitor filter names an id that is
// not in the current monitor list.
constexpr const char* kUnknownMonitor =
    "monitor_id does not identify a connected display. Call monitor.list first.";
constexpr const char* kVisibilityNote =
    "Visible is a window style flag; occlusion and actual pixels are not verified.";
// WTSINFOEXW: Level, then the level-1 record aligned to 8 bytes; SessionFlags is its third
// 32-bit member.
constexpr std::uint32_t kWtsInfoExSize = 232;
// Byte offsets read from the WTS buffer with memcpy, only after the returned size has been checked
// against kWtsInfoExSize.
constexpr std::size_t kWtsLevelOffset = 0;
constexpr std::size_t kWtsSessionFlagsOffset = 16;
constexpr std::uint32_t kDesktopNameChars = 256;
constexpr std::uint32_t kImagePathChars = 32768;
// Process names are cut to this many characters by utf8_prefix after the directory is stripped.
constexpr std::size_t kMaxProcessNameChars = 260;
// Room for 1024 characters plus the terminator. Longer titles are cut to 1024 characters, since
// the length used is clamped to kTitleBufferChars - 1.
constexpr int kTitleBufferChars = 1025;

}  // namespace

// Unicode default case folding through ICU, so "NOTEPAD.EXE" and "notepad.exe" fold to the same
// text. It is used for the filters and for the desktop name check.
std::string casefold(const std::string& utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(utf8).foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(out);
  return out;
}

namespace {

// Removes only a lowercase ".exe", so callers fold the text first. For example, "notepad.exe"
// becomes "notepad", and a name of exactly ".exe" becomes empty.
std::string strip_exe(std::string text) {
  if (text.size() >= 4 && text.compare(text.size() - 4, 4, ".exe") == 0) text.resize(text.size() - 4);
  return text;
}

// Lowercase hex without padding, so handle 0x1A2B becomes "0x1a2b". The buffer holds two digits
// per byte of Handle plus one.
std::string hwnd_text(Handle window) {
  char digits[2 * sizeof(Handle) + 1];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(window), 16);
  return "0x" + std::string(digits, end);
}

// session_locked is null, not false, and session_lock_checked is false. flag() reads null as
// false, so desktop_state goes on to probe the desktop instead of reporting a lock.
Json unread_lock_state() {
  return Json{{"session_locked", nullptr},
              {"session_lock_checked", false},
              {"session_lock_source", "unavailable"},
              {"session_scope", "current_process_session"}};
}

// Frees a wtsapi32 buffer on every path.
class SessionBuffer {
 public:
  // memory is filled through the out-parameter of WTSQuerySessionInformationW, and the destructor
  // frees it only if the call set it.
  explicit SessionBuffer(platform::DesktopSession& session) : session_(session) {}
  SessionBuffer(const SessionBuffer&) = delete;
  SessionBuffer& operator=(const SessionBuffer&) = delete;
  ~SessionBuffer() {
    if (memory != nullptr) session_.WTSFreeMemory(memory);
  }
  void* memory = nullptr;

 private:
  platform::DesktopSession& session_;
};

// Closes the input desktop on every return from desktop_state. Only the handle from
// OpenInputDesktop is wrapped, not the one from GetThreadDesktop.
class DesktopHandle {
 public:
  DesktopHandle(platform::DesktopSession& session, Handle handle) : session_(session), handle_(handle) {}
  DesktopHandle(const DesktopHandle&) = delete;
  DesktopHandle& operator=(const DesktopHandle&) = delete;
  ~DesktopHandle() {
    if (handle_ != 0) session_.CloseDesktop(handle_);
  }

 private:
  platform::DesktopSession& session_;
  Handle handle_;
};

class ProcessHandle {
 public:
  ProcessHandle(platform::Processes& processes, Handle handle) : processes_(processes), handle_(handle) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() {
    if (handle_ != 0) processes_.CloseHandle(handle_);
  }

 private:
  platform::Processes& processes_;
  Handle handle_;
};

// The name runs up to the first NUL, or fills all 256 characters if there is none. A failed call
// or an empty name gives nullopt, which desktop_state treats as an unavailable desktop.
std::optional<std::u16string> desktop_name(platform::DesktopSession& session, Handle desktop) {
  char16_t buffer[kDesktopNameChars] = {};
  std::uint32_t needed = 0;
  if (!session.GetUserObjectInformationW(desktop, platform::kUoiName, buffer, sizeof buffer, &needed)) {
    return std::nullopt;
  }
  const std::size_t n = std::find(buffer, buffer + kDesktopNameChars, u'\0') - buffer;
  if (n == 0) return std::nullopt;
  return std::u16string(buffer, n);
}

struct Box {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

// Throws a Json exception on a missing key or a non-integer value. Inside snapshot's enumeration
// this marks the result partial and does not abort it.
Box box_of(const Json& r) {
  return {r.at("x").get<std::int64_t>(), r.at("y").get<std::int64_t>(),
          r.at("width").get<std::int64_t>(), r.at("height").get<std::int64_t>()};
}

// Half-open overlap: touching rectangles do not overlap. Window rectangles span the signed
// 32-bit desktop and monitors come from 32-bit rectangles, so each side of an overlap is
// below 2^32 and the 64-bit arithmetic cannot overflow.
std::optional<Box> overlap(const Box& a, const Box& b) {
  // For example, a = {0,0,100,100} and b = {50,50,100,100} give left 50, top 50, right 100, bottom
  // 100, so the overlap is {50,50,50,50}. If b.x were 100, right would equal left and the result
  // would be nullopt.
  const std::int64_t left = std::max(a.x, b.x);
  const std::int64_t top = std::max(a.y, b.y);
  const std::int64_t right = std::min(a.x + a.width, b.x + b.width);
  const std::int64_t bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return Box{left, top, right - left, bottom - top};
}

// Width and height are positive here because overlap returns only non-empty boxes, so the unsigned
// casts keep their values.
std::uint64_t area_of(const Box& b) {
  return static_cast<std::uint64_t>(b.width) * static_cast<std::uint64_t>(b.height);
}

// The area is stored as a signed JSON integer while it fits in int64, and as unsigned above that.
Json area_json(std::uint64_t area) {
  if (area <= static_cast<std::uint64_t>(INT64_MAX)) return Json(static_cast<std::int64_t>(area));
  return Json(area);
}

Json box_json(const Box& b) {
  return Json{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}

// True only for a boolean true. A missing key, null, or the number 1 all give false.
bool flag(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// Folds the filters once per query. An empty string means "no filter", so an empty filter acts the
// same as an absent one.
struct NormalizedFilters {
  std::string app;
  std::string title;
  std::string monitor_id;

  explicit NormalizedFilters(const WindowFilters& f)
      : app(f.app ? strip_exe(casefold(*f.app)) : std::string()),
        title(f.title ? casefold(*f.title) : std::string()),
        monitor_id(f.monitor_id.value_or(std::string())) {}

  // The app filter is a substring test on the folded process name without ".exe". For example,
  // "Note.EXE" becomes "note" and matches "notepad.exe". A non-string process name becomes "" and
  // fails any app filter. Titles match by folded substring, and the monitor filter needs an exact
  // id in monitor_ids.
  bool matches(const Json& window) const {
    if (!app.empty()) {
      const Json& name = window.at("process_name");
      const std::string process = name.is_string() ? strip_exe(casefold(name.get<std::string>())) : "";
      if (process.find(app) == std::string::npos) return false;
    }
    if (!title.empty() && casefold(window.at("title").get<std::string>()).find(title) == std::string::npos) {
      return false;
    }
    if (!monitor_id.empty()) {
      bool found = false;
      auto ids = window.find("monitor_ids");
      if (ids != window.end()) {
        for (const Json& id : *ids) found = found || (id.is_string() && id.get<std::string>() == monitor_id);
      }
      if (!found) return false;
    }
    return true;
  }
};

}  // namespace

// Every service and the clock are dereferenced later without checks, so the constructor refuses a
// null one up front.
WindowInventory::WindowInventory(platform::WindowServices services, std::shared_ptr<Clock> clock)
    : services_(std::move(services)), clock_(std::move(clock)) {
  if (!services_.windows || !services_.dwm || !services_.desktop || !services_.processes || !clock_) {
    throw std::invalid_argument("WindowInventory needs the window, DWM, desktop and process services and a clock");
  }
}

// Asks for the extended session record of the current session. No WTS API, a failed call, a short
// buffer, a level other than 1, or flags other than 0 or 1 all give the unread state.
Json WindowInventory::session_lock_state() {
  platform::DesktopSession& session = *services_.desktop;
  if (!session.HasWtsApi()) return unread_lock_state();
  SessionBuffer buffer(session);
  std::uint32_t bytes = 0;
  const bool ok = session.WTSQuerySessionInformationW(platform::kWtsCurrentServerHandle,
                                                      platform::kWtsCurrentSession,
                                                      platform::kWtsSessionInfoEx, &buffer.memory, &bytes);
  if (!ok || buffer.memory == nullptr || bytes < kWtsInfoExSize) return unread_lock_state();
  std::uint32_t level = 0;
  std::int32_t flags = 0;
  std::memcpy(&level, static_cast<const std::uint8_t*>(buffer.memory) + kWtsLevelOffset, sizeof level);
  std::memcpy(&flags, static_cast<const std::uint8_t*>(buffer.memory) + kWtsSessionFlagsOffset, sizeof flags);
  if (level != 1 || (flags != 0 && flags != 1)) return unread_lock_state();
  platform::OsVersionInfo version;
  if (session.RtlGetVersion(&version) != 0) return unread_lock_state();
  // Windows 7 reports the lock flags swapped.
  const bool windows7 = version.dwMajorVersion == 6 && version.dwMinorVersion == 1;
  // For example, flags 0 reads as locked on version 10.0 but as unlocked on version 6.1.
  const bool locked = windows7 ? flags == 1 : flags == 0;
  return Json{{"session_locked", locked},
              {"session_lock_checked", true},
              {"session_lock_source", "wts_session_info_ex"},
              {"session_scope", "current_process_session"}};
}

// A confirmed lock returns at once with LOCKED. An unread lock falls through to the desktop
// checks.
Json WindowInventory::desktop_state() {
  Json state = session_lock_state();
  if (flag(state, "session_locked")) {
    state["desktop_state"] = "locked";
    state["error_code"] = "LOCKED";
    return state;
  }
  platform::DesktopSession& session = *services_.desktop;
  // last_error is read right after the failing open, before any other call can change it.
  const Handle input = session.OpenInputDesktop(0, false, platform::kDesktopReadObjects);
  if (input == 0) {
    const std::uint32_t error = session.last_error();
    state["desktop_state"] = "unavailable";
    state["error_code"] = "DESKTOP_UNAVAILABLE";
    state["win32_error"] = error;
    return state;
  }
  DesktopHandle close_input(session, input);
  const auto input_name = desktop_name(session, input);
  const Handle thread = session.GetThreadDesktop(session.GetCurrentThreadId());
  const auto thread_name = thread == 0 ? std::nullopt : desktop_name(session, thread);
  // Available only when the input desktop and this thread's desktop have the same name and that
  // name folds to "default". Any other input desktop, or an unreadable name, reports
  // DESKTOP_UNAVAILABLE with no win32_error.
  if (!input_name || !thread_name || *input_name != *thread_name ||
      casefold(platform::utf16_to_utf8(*input_name)) != "default") {
    state["desktop_state"] = "unavailable";
    state["error_code"] = "DESKTOP_UNAVAILABLE";
    return state;
  }
  state["desktop_state"] = "available";
  return state;
}

// Opens the process with limited query rights, and any failure gives nullopt. The name is the part
// after the last '\\', '/' or ':', so "C:\\Windows\\notepad.exe" gives "notepad.exe".
std::optional<std::string> WindowInventory::process_name(std::uint32_t pid) {
  platform::Processes& processes = *services_.processes;
  const Handle process = processes.OpenProcess(platform::kProcessQueryLimitedInformation, false, pid);
  if (process == 0) return std::nullopt;
  ProcessHandle close_process(processes, process);
  std::vector<char16_t> buffer(kImagePathChars, u'\0');
  // size goes in as the buffer capacity and comes back as the length written. The min keeps the
  // string inside the buffer.
  std::uint32_t size = kImagePathChars;
  if (!processes.QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::nullopt;
  const std::string path =
      platform::utf16_to_utf8(std::u16string(buffer.data(), std::min(size, kImagePathChars)));
  const std::size_t cut = path.find_last_of("\\/:");
  return utf8_prefix(cut == std::string::npos ? path : path.substr(cut + 1), kMaxProcessNameChars);
}

// Without include_informational, returns null at the first thing that rules the window out
// (hidden, minimized, cloaked, no bounds, empty title), which skips the later calls. With it,
// every window is recorded and informational_only marks the ones that would have been skipped.
Json WindowInventory::read_window(Handle window, Handle foreground, std::int64_t z_order,
                                  bool include_informational) {
  platform::WindowManager& windows = *services_.windows;
  platform::Dwm& dwm = *services_.dwm;

  const bool visible = windows.IsWindowVisible(window);
  const bool minimized = windows.IsIconic(window);
  if (!include_informational && (!visible || minimized)) return nullptr;

  std::uint32_t cloak = 0;
  // A failed cloak query leaves cloaked false for filtering, sets cloaked_checked false, and
  // writes null to the "cloaked" field.
  const bool cloak_checked =
      dwm.DwmGetWindowAttribute(window, platform::kDwmwaCloaked, &cloak, sizeof cloak) == 0;
  const bool cloaked = cloak_checked && cloak != 0;
  if (!include_informational && cloaked) return nullptr;

  platform::Rect rect;
  std::string bounds_source = "dwm_extended_frame_bounds";
  // Extended frame bounds are tried first and the window rectangle second. An empty or inverted
  // rectangle from either counts as no bounds.
  bool bounds = dwm.DwmGetWindowAttribute(window, platform::kDwmwaExtendedFrameBounds, &rect, sizeof rect) == 0;
  if (!bounds) {
    bounds_source = "get_window_rect_dpi_aware";
    bounds = windows.GetWindowRect(window, &rect);
  }
  if (bounds && (rect.right <= rect.left || rect.bottom <= rect.top)) bounds = false;
  if (!bounds) bounds_source = "unavailable";
  if (!include_informational && !bounds) return nullptr;

  char16_t title_buffer[kTitleBufferChars] = {};
  const int title_length = windows.GetWindowTextW(window, title_buffer, kTitleBufferChars);
  if (!include_informational && title_length <= 0) return nullptr;
  const std::string title =
      title_length <= 0
          ? std::string()
          : platform::utf16_to_utf8(std::u16string(title_buffer, std::min(title_length, kTitleBufferChars - 1)));

  std::uint32_t pid = 0;
  if (windows.GetWindowThreadProcessId(window, &pid) == 0) {
    // No creating thread: the handle no longer names a window (it closed while we read it).
    throw WindowReadError("GetWindowThreadProcessId failed (" + std::to_string(windows.last_error()) + ")");
  }
  const std::optional<std::string> name = process_name(pid);
  // A window with neither a title nor a process name is dropped even in informational mode.
  if (title.empty() && (!name || name->empty())) return nullptr;

  // Minimized takes precedence over hidden, and hidden over cloaked, so a window that is both
  // minimized and hidden reports "minimized".
  const char* visibility = minimized ? "minimized" : !visible ? "hidden" : cloaked ? "cloaked" : "visible";
  const bool informational = std::string(visibility) != "visible" || !bounds;
  Json rect_desktop = nullptr;
  if (bounds) {
    // The width and height are computed in 64 bits, so right - left cannot overflow 32-bit
    // coordinates.
    rect_desktop = box_json({rect.left, rect.top, static_cast<std::int64_t>(rect.right) - rect.left,
                             static_cast<std::int64_t>(rect.bottom) - rect.top});
  }
  return Json{{"hwnd", hwnd_text(window)},
              {"pid", pid},
              {"process_name", name ? Json(*name) : Json(nullptr)},
              {"title", title},
              {"rect_desktop", rect_desktop},
              {"bounds_source", bounds_source},
              {"coordinates_available", bounds},
              {"foreground", window == foreground},
              {"z_order", z_order},
              {"cloaked_checked", cloak_checked},
              {"identity_scope", "snapshot"},
              {"visible", visible},
              {"minimized", minimized},
              {"cloaked", cloak_checked ? Json(cloaked) : Json(nullptr)},
              {"visibility", visibility},
              {"informational_only", informational}};
}

// The monitor with the largest overlap wins. Because the comparison is strict, a tie keeps the
// earlier monitor. monitor_ids and monitor_intersections list every overlapped monitor in list
// order.
Json map_window(const Json& window, const Json& monitors, bool keep_unmapped) {
  Json out = window;
  const Json& rect = window.at("rect_desktop");
  Json ids = Json::array();
  Json intersections = Json::array();
  const Json* best = nullptr;
  std::uint64_t best_area = 0;
  if (!rect.is_null()) {
    const Box bounds = box_of(rect);
    for (const Json& m : monitors) {
      const auto o = overlap(bounds, box_of(m));
      if (!o) continue;
      const std::uint64_t area = area_of(*o);
      if (best == nullptr || area > best_area) {
        best = &m;
        best_area = area;
      }
      ids.push_back(m.at("id"));
      intersections.push_back(Json{{"monitor_id", m.at("id")}, {"rect_desktop", box_json(*o)}, {"area", area_json(area)}});
    }
  }
  // A window that overlaps no monitor is dropped unless keep_unmapped is set. If kept, it is
  // marked informational, with the reason chosen by whether it had bounds.
  if (best == nullptr) {
    if (!keep_unmapped) return nullptr;
    out["monitor_id"] = nullptr;
    out["monitor_ids"] = Json::array();
    out["monitor_intersections"] = Json::array();
    out["monitor_mapping"] = rect.is_null() ? "bounds_unavailable" : "outside_current_monitors";
    out["informational_only"] = true;
    return out;
  }
  out["monitor_id"] = best->at("id");
  // The device and friendly names are copied only when they are strings in the monitor record.
  if (auto d = best->find("device_name"); d != best->end() && d->is_string()) out["monitor_device_name"] = *d;
  if (auto f = best->find("friendly_name"); f != best->end() && f->is_string()) out["monitor_friendly_name"] = *f;
  out["monitor_ids"] = std::move(ids);
  out["monitor_intersections"] = std::move(intersections);
  return out;
}

// total counts every match and only the first `limit` are kept, with a negative limit treated as
// 0. For example, 5 matches with limit 3 give returned 3, total 5 and truncated true.
Json filter_windows(const Json& windows, const WindowFilters& filters) {
  const NormalizedFilters match(filters);
  const std::int64_t limit = std::max<std::int64_t>(filters.limit, 0);
  Json kept = Json::array();
  std::int64_t total = 0;
  for (const Json& w : windows) {
    if (!match.matches(w)) continue;
    ++total;
    if (total <= limit) kept.push_back(w);
  }
  const auto returned = static_cast<std::int64_t>(kept.size());
  return Json{{"windows", std::move(kept)},
              {"total", total},
              {"returned", returned},
              {"truncated", total > limit}};
}

Json WindowInventory::snapshot(const Json& monitors, bool include_informational,
                               const WindowFilters& filters) {
  // The timestamp is taken before any probe, so it marks the start of the observation.
  const double observed_at = clock_->now();
  Json state = desktop_state();
  Json listed = Json{{"windows", Json::array()}, {"total", 0}, {"returned", 0}, {"truncated", false}};
  std::optional<bool> partial;

  if (state.at("desktop_state") == "available") {
    platform::WindowManager& windows = *services_.windows;
    const NormalizedFilters match(filters);
    const Handle foreground = windows.GetForegroundWindow();
    // The last error is cleared before enumeration, so the value read afterwards comes from the
    // enumeration itself.
    windows.SetLastError(0);
    Json kept = Json::array();
    std::int64_t visited = 0;
    bool failed = false;
    std::exception_ptr escaped;
    const bool enumerated = windows.EnumWindows([&](Handle window) {
      // Nothing may unwind through the system's enumeration.
      try {
        // z_order is the window's position in enumeration order and counts every visited window,
        // skipped ones too, so kept windows can have gaps between their numbers.
        const std::int64_t z_order = visited++;
        try {
          Json record = read_window(window, foreground, z_order, include_informational);
          if (!record.is_null()) {
            Json mapped = map_window(record, monitors, include_informational);
            // The filters are applied during enumeration so that MAX_WINDOWS counts only matching
            // windows. filter_windows runs again afterwards to apply the limit and fill in the
            // totals.
            if (!mapped.is_null() && match.matches(mapped)) kept.push_back(std::move(mapped));
          }
        } catch (const WindowReadError&) {
          failed = true;
        } catch (const Json::exception&) {
          failed = true;
        }
        // Returning false stops the enumeration once the kept list reaches MAX_WINDOWS or the
        // visited count reaches kMaxVisitedWindows.
        return static_cast<std::int64_t>(kept.size()) < MAX_WINDOWS && visited < kMaxVisitedWindows;
      } catch (...) {
        // Any other exception is stored here and rethrown after EnumWindows has returned.
        escaped = std::current_exception();
        return false;
      }
    });
    const std::uint32_t error = windows.last_error();
    if (escaped) std::rethrow_exception(escaped);
    partial = failed;
    // A false result caused by the callback stopping at a cap is not treated as an enumeration
    // failure. Only an unexplained false marks the desktop unavailable.
    const bool limited = static_cast<std::int64_t>(kept.size()) >= MAX_WINDOWS || visited >= kMaxVisitedWindows;
    if (!enumerated && !limited) {
      state["desktop_state"] = "unavailable";
      state["error_code"] = "WINDOW_ENUMERATION_FAILED";
      state["win32_error"] = error;
    } else {
      listed = filter_windows(kept, filters);
      // truncated is forced true when a cap was hit, even if the matches did not exceed the limit.
      if (limited) listed["truncated"] = true;
    }
  }

  Json answer = std::move(state);
  // The listing fields are merged into the desktop state. "partial" appears only when enumeration
  // actually ran.
  for (auto& [key, value] : listed.items()) answer[key] = value;
  if (partial) answer["partial"] = *partial;
  answer["coordinate_unit"] = "physical_pixel";
  answer["monitors"] = monitors;
  answer["observed_at"] = observed_at;
  answer["snapshot_only"] = true;
  answer["input_execution"] = false;
  answer["occlusion_checked"] = false;
  answer["identity_scope"] = "snapshot";
  answer["enumeration_scope"] =
      include_informational ? "top_level_including_hidden_minimized_cloaked" : "visible_top_level_windows";
  answer["visibility_note"] = kVisibilityNote;
  return answer;
}

Json WindowInventory::snapshot(const Json& monitors, bool include_informational, std::int64_t limit) {
  WindowFilters filters;
  filters.limit = limit;
  return snapshot(monitors, include_informational, filters);
}

Json WindowInventory::context_for_capture(const Json& snapshot, const Json& captured,
                                          const std::string& monitor_id) {
  return desktop::context_for_capture(snapshot, captured, monitor_id);
}

// Walks the snapshot windows in order. The foreground entry is the first foreground window even if
// it is informational or does not touch the capture. Only visible, uncloaked, non-informational
// windows whose bounds overlap the capture are kept. Their bounds come from positive rectangles,
// so window_coverage never divides by zero.
Json context_for_capture(const Json& snapshot, const Json& captured, const std::string& monitor_id) {
  const Box capture = box_of(captured);
  const double capture_area = static_cast<double>(area_of(capture));
  Json kept = Json::array();
  Json foreground = nullptr;
  for (const Json& w : snapshot.at("windows")) {
    if (foreground.is_null() && flag(w, "foreground")) foreground = w;
    if (flag(w, "informational_only") || !flag(w, "visible") || flag(w, "minimized") || flag(w, "cloaked")) {
      continue;
    }
    const Json& rect = w.at("rect_desktop");
    if (rect.is_null()) continue;
    const Box bounds = box_of(rect);
    const auto o = overlap(bounds, capture);
    if (!o) continue;
    const double area = static_cast<double>(area_of(*o));
    Json entry = w;
    entry["capture_intersection"] = box_json(*o);
    // For example, a 1920x1080 capture (2,073,600 pixels) with a 960x1080 overlap gives a coverage
    // of 0.5. An empty capture gives 0.
    entry["capture_coverage"] = capture_area > 0 ? area / capture_area : 0.0;
    entry["window_coverage"] = area / static_cast<double>(area_of(bounds));
    kept.push_back(std::move(entry));
  }
  const auto total = static_cast<std::int64_t>(kept.size());
  // The title is taken from the first intersecting window in snapshot order.
  const std::string title = kept.empty() ? std::string() : kept[0].at("title").get<std::string>();
  Json listed = Json::array();
  // The list is capped at kMaxContextWindows while total counts every match. truncated is also set
  // when the snapshot itself was truncated.
  for (std::size_t i = 0; i < kept.size() && i < kMaxContextWindows; ++i) listed.push_back(std::move(kept[i]));
  return Json{{"source", "windows_intersecting_capture"},
              {"title", title},
              {"monitor_id", monitor_id},
              {"coordinate_unit", "physical_pixel"},
              {"windows", std::move(listed)},
              {"total", total},
              {"truncated", total > static_cast<std::int64_t>(kMaxContextWindows) || flag(snapshot, "truncated")},
              {"global_foreground_window", foreground},
              {"occlusion_checked", false},
              {"snapshot_only", true},
              {"desktop_state", snapshot.contains("desktop_state") ? snapshot["desktop_state"] : Json(nullptr)}};
}

// The monitors are listed inside the DPI scope before enumeration, so an unknown monitor filter
// throws INVALID_ARGUMENT without walking the windows. The snapshot always includes informational
// windows, and the hash is null when none is produced.
Json window_query(platform::Display& display, NativeMonitors& monitors, WindowInventory& inventory,
                  const WindowFilters& filters) {
  DpiScope scope(display);
  const Json list = monitors.monitors(true);
  if (filters.monitor_id && !filters.monitor_id->empty()) {
    bool known = false;
    for (const Json& m : list) known = known || m.at("id") == *filters.monitor_id;
    if (!known) throw AdapterError("INVALID_ARGUMENT", kUnknownMonitor);
  }
  Json answer = inventory.snapshot(list, true, filters);
  const auto hash = display_topology_hash(list);
  answer["display_topology_hash"] = hash ? Json(*hash) : Json(nullptr);
  return answer;
}

}  // namespace talvex::desktop
