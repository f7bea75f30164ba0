/*
 * Simulates user32 window queries, DWM attributes, desktop and session information, and process
 * handles over the machine's JSON state, mainly its "desktop" and "os_version" sections. Each call
 * first asks the machine for a fault under its Windows name; for the user32-style calls a fault
 * fires as a stored per-thread last error. Window lookups go through WindowTable, which indexes
 * the current shared document by hwnd. It rebuilds the index only when the document snapshot
 * changes and returns the snapshot with the entry, so the entry pointer stays valid while the
 * caller holds it. Desktop, process and session-buffer handles live in mutex-guarded maps.
 * validate_desktop_section checks the shapes that the readers here later convert with get<T>.
 */
#include "platform/simulated/simulated_windows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <thread>

namespace talvex::sim {

using platform::Handle;

namespace {

// This error is used when input_desktop is null and the document names no input_desktop_error.
constexpr std::uint32_t kDefaultInputDesktopError = kErrorAccessDenied;
// NTSTATUS STATUS_UNSUCCESSFUL, which RtlGetVersion returns when a fault fires.
constexpr std::int32_t kStatusUnsuccessful = static_cast<std::int32_t>(0xC0000001);

// A function-local static gives desktop_of an object it can return by reference when the document
// has no desktop section.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

const Json& desktop_of(const Json& doc) {
  auto it = doc.find("desktop");
  return it == doc.end() ? empty_object() : *it;
}

// An absent or null key yields the fallback. A present value is converted with get<T>, so its type
// must already have been validated.
template <typename T>
T member_or(const Json& object, const char* key, T fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return it->get<T>();
}

bool fits_int32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

// Sums are formed in 64 bits so an overflow is caught rather than wrapped. For example, x =
// 2147483000 with width 1000 gives 2147484000, above the int32 maximum, and is rejected, which
// keeps to_rect's casts exact.
void validate_rect(const Json& r, const std::string& what) {
  require(r.is_object(), what + " must be an object or null");
  for (const char* key : {"x", "y", "width", "height"}) {
    require(r.contains(key) && r[key].is_number_integer(),
            what + "." + key + " must be an integer");
  }
  const auto x = r["x"].get<std::int64_t>(), y = r["y"].get<std::int64_t>();
  const auto w = r["width"].get<std::int64_t>(), h = r["height"].get<std::int64_t>();
  require(fits_int32(x) && fits_int32(y) && fits_int32(w) && fits_int32(h) && fits_int32(x + w) &&
              fits_int32(y + h),
          what + " must lie within the signed 32-bit desktop range");
}

bool is_uint32(const Json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
         v.get<std::int64_t>() <= 0xFFFFFFFFLL;
}

// Follows the HRESULT_FROM_WIN32 form: only the low 16 bits of the error are kept, so 1400 (0x578)
// becomes 0x80070578. An error of 0 maps to E_FAIL so that a fault always reports failure.
std::int32_t hresult_from_win32(std::uint32_t error) {
  if (error == 0) return static_cast<std::int32_t>(0x80004005);  // E_FAIL
  return static_cast<std::int32_t>(0x80070000u | (error & 0xFFFFu));
}

// Turns x/y/width/height into left/top/right/bottom. It relies on validate_rect having bounded
// every sum to int32.
platform::Rect to_rect(const Json& r) {
  const auto x = r["x"].get<std::int64_t>(), y = r["y"].get<std::int64_t>();
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
          static_cast<std::int32_t>(x + r["width"].get<std::int64_t>()),
          static_cast<std::int32_t>(y + r["height"].get<std::int64_t>())};
}

// Converts a physical coordinate to logical pixels at a percentage scale, rounding to nearest:
// 1500 at scale 150 gives 1000, and 1 at scale 150 gives 0.67, which rounds to 1.
std::int32_t logical(std::int32_t value, std::int64_t scale) {
  return static_cast<std::int32_t>(
      std::llround(static_cast<double>(value) * 100.0 / static_cast<double>(scale)));
}

}  // namespace

// Throws through require on the first malformed member. Absent sections and members are allowed,
// since readers supply defaults.
void validate_desktop_section(const Json& state) {
  if (auto v = state.find("os_version"); v != state.end()) {
    require(v->is_object(), "os_version must be an object");
    for (const char* key : {"major", "minor", "build"}) {
      require(v->contains(key) && is_uint32((*v)[key]),
              std::string("os_version.") + key + " must be a 32-bit unsigned integer");
    }
  }
  auto section = state.find("desktop");
  if (section == state.end()) return;
  const Json& d = *section;
  require(d.is_object(), "desktop must be an object");
  if (auto w = d.find("windows"); w != d.end()) {
    require(w->is_array(), "desktop.windows must be a list");
    std::set<std::int64_t> handles;
    for (const Json& window : *w) {
      require(window.is_object(), "a window must be an object");
      // The hwnd must be positive, with an upper bound of 0x7FFFFFFFFFFF.
      require(window.contains("hwnd") && window["hwnd"].is_number_integer() &&
                  window["hwnd"].get<std::int64_t>() > 0 &&
                  window["hwnd"].get<std::int64_t>() <= 0x7FFFFFFFFFFFLL,
              "window hwnd must be a positive integer");
      const auto hwnd = window["hwnd"].get<std::int64_t>();
      const std::string what = "window " + std::to_string(hwnd);
      // A duplicate would be rejected here. In WindowTable's index the later entry would silently
      // replace the earlier one.
      require(handles.insert(hwnd).second, what + " is listed twice");
      require(!window.contains("title") || window["title"].is_string(), what + " title must be a text");
      require(!window.contains("pid") || is_uint32(window["pid"]), what + " pid must be a 32-bit unsigned integer");
      require(!window.contains("image") || window["image"].is_string() || window["image"].is_null(),
              what + " image must be a text or null");
      for (const char* key : {"visible", "minimized"}) {
        require(!window.contains(key) || window[key].is_boolean(), what + " " + key + " must be a boolean");
      }
      require(!window.contains("cloaked") || window["cloaked"].is_boolean() || window["cloaked"].is_null(),
              what + " cloaked must be a boolean or null");
      for (const char* key : {"rect", "frame"}) {
        if (window.contains(key) && !window[key].is_null()) validate_rect(window[key], what + " " + key);
      }
    }
  }
  // Only a non-negative integer is checked here. The foreground handle need not name a listed
  // window.
  require(!d.contains("foreground") || (d["foreground"].is_number_integer() && d["foreground"].get<std::int64_t>() >= 0),
          "desktop.foreground must be a window handle or 0");
  if (auto s = d.find("session"); s != d.end()) {
    require(*s == "unlocked" || *s == "locked" || *s == "unreadable",
            "desktop.session must be unlocked, locked or unreadable");
  }
  require(!d.contains("wtsapi32") || d["wtsapi32"].is_boolean(), "desktop.wtsapi32 must be a boolean");
  require(!d.contains("input_desktop") || d["input_desktop"].is_string() || d["input_desktop"].is_null(),
          "desktop.input_desktop must be a desktop name or null");
  require(!d.contains("input_desktop_error") || is_uint32(d["input_desktop_error"]),
          "desktop.input_desktop_error must be a 32-bit error number");
  require(!d.contains("thread_desktop") || d["thread_desktop"].is_string(),
          "desktop.thread_desktop must be a desktop name");
}

// Fills the usual defaults. "frame" is copied only when present, because in DwmGetWindowAttribute
// an absent frame falls back to "rect", while a null frame means there are no bounds.
Json normalized_window(const Json& window) {
  Json w{{"hwnd", window["hwnd"]},
         {"title", member_or<std::string>(window, "title", "")},
         {"pid", member_or<std::int64_t>(window, "pid", 0)},
         {"image", window.contains("image") ? window["image"] : Json(nullptr)},
         {"visible", member_or<bool>(window, "visible", true)},
         {"minimized", member_or<bool>(window, "minimized", false)},
         {"cloaked", window.contains("cloaked") ? window["cloaked"] : Json(false)},
         {"rect", window.contains("rect") ? window["rect"] : Json(nullptr)}};
  if (window.contains("frame")) w["frame"] = window["frame"];
  return w;
}

std::pair<std::shared_ptr<const Json>, const Json*> WindowTable::find(Handle window) {
  // The snapshot is taken before locking. A concurrent update then only makes this call see the
  // older document, which it keeps alive through `doc`.
  auto doc = pc_->shared_state();
  std::lock_guard guard(mutex_);
  // This compares shared_ptr identity, so the index is rebuilt only for a different document. The
  // stored entry pointers point into *indexed_, which this member keeps alive.
  if (doc != indexed_) {
    index_.clear();
    const Json& d = desktop_of(*doc);
    if (auto list = d.find("windows"); list != d.end()) {
      for (const Json& w : *list) index_[static_cast<Handle>(w["hwnd"].get<std::int64_t>())] = &w;
    }
    indexed_ = doc;
  }
  auto it = index_.find(window);
  return {doc, it == index_.end() ? nullptr : it->second};
}

// --- user32 windows ---

bool SimulatedWindowManager::fail(std::string_view call) {
  // A fired fault stores its error as this thread's last error. The caller then returns its own
  // failure value without touching the document.
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return true;
  }
  return false;
}

// `holder` receives the snapshot the returned pointer lives in. The caller must keep it while
// using the entry. A handle not listed sets ERROR_INVALID_WINDOW_HANDLE and returns null.
const Json* SimulatedWindowManager::window_or_error(Handle window,
                                                    std::shared_ptr<const Json>& holder) {
  auto [doc, entry] = table_.find(window);
  holder = std::move(doc);
  if (entry == nullptr) last_error_.set(kErrorInvalidWindowHandle);
  return entry;
}

bool SimulatedWindowManager::EnumWindows(const platform::WindowEnumProc& proc) {
  if (fail("EnumWindows")) return false;
  // Windows hands out the z-order as it stood when the enumeration started.
  const auto doc = table_.document();
  const Json& d = desktop_of(*doc);
  // The call is journalled only when no fault fired.
  pc_->journal({{"call", "EnumWindows"}});
  auto list = d.find("windows");
  // A document without a window list succeeds without calling the callback.
  if (list == d.end()) return true;
  for (const Json& w : *list) {
    // When the callback returns false the enumeration stops at once and EnumWindows itself returns
    // false.
    if (!proc(static_cast<Handle>(w["hwnd"].get<std::int64_t>()))) return false;
  }
  return true;
}

bool SimulatedWindowManager::IsWindowVisible(Handle window) {
  if (fail("IsWindowVisible")) return false;
  std::shared_ptr<const Json> doc;
  const Json* w = window_or_error(window, doc);
  // A listed window without a "visible" member counts as visible. An unknown handle returns false,
  // with the last error set.
  return w != nullptr && member_or<bool>(*w, "visible", true);
}

bool SimulatedWindowManager::IsIconic(Handle window) {
  if (fail("IsIconic")) return false;
  std::shared_ptr<const Json> doc;
  const Json* w = window_or_error(window, doc);
  return w != nullptr && member_or<bool>(*w, "minimized", false);
}

Handle SimulatedWindowManager::GetForegroundWindow() {
  if (fail("GetForegroundWindow")) return 0;
  const auto doc = table_.document();
  // With no "foreground" member the answer is 0, and no last error is set.
  return static_cast<Handle>(member_or<std::int64_t>(desktop_of(*doc), "foreground", 0));
}

bool SimulatedWindowManager::GetWindowRect(Handle window, platform::Rect* rect) {
  if (fail("GetWindowRect")) return false;
  std::shared_ptr<const Json> doc;
  const Json* w = window_or_error(window, doc);
  if (w == nullptr) return false;
  auto r = w->find("rect");
  // A window whose rect is absent or null is treated the same as a null output pointer: both give
  // ERROR_INVALID_PARAMETER.
  if (r == w->end() || r->is_null() || rect == nullptr) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  platform::Rect physical = to_rect(*r);
  // Threads with a per-monitor DPI context get physical coordinates unchanged.
  if (per_monitor(pc_->thread_dpi_context())) {
    *rect = physical;
    return true;
  }
  // DPI virtualisation: an unaware thread sees the window in the logical pixels of the
  // monitor under the window's centre.
  std::int64_t scale = 100;
  // The centre is summed in 64 bits. For example, left 0 and right 1920 give cx 960.
  const std::int64_t cx = (static_cast<std::int64_t>(physical.left) + physical.right) / 2;
  const std::int64_t cy = (static_cast<std::int64_t>(physical.top) + physical.bottom) / 2;
  // The first monitor whose half-open area contains the centre decides the scale. With none, the
  // scale stays 100 and logical() returns the physical values.
  for (const SimMonitor& m : monitors_of(*doc)) {
    if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) {
      scale = m.scale;
      break;
    }
  }
  *rect = {logical(physical.left, scale), logical(physical.top, scale),
           logical(physical.right, scale), logical(physical.bottom, scale)};
  return true;
}

int SimulatedWindowManager::GetWindowTextW(Handle window, char16_t* buffer, int max_count) {
  if (fail("GetWindowTextW")) return 0;
  std::shared_ptr<const Json> doc;
  const Json* w = window_or_error(window, doc);
  if (w == nullptr) return 0;
  if (buffer == nullptr || max_count <= 0) {
    last_error_.set(kErrorInvalidParameter);
    return 0;
  }
  const std::u16string title = platform::utf8_to_utf16(member_or<std::string>(*w, "title", ""));
  // max_count includes the terminator. A 5-character title with max_count 3 copies 2 characters
  // plus the terminator and returns 2.
  const std::size_t n = std::min<std::size_t>(title.size(), static_cast<std::size_t>(max_count) - 1);
  std::copy_n(title.begin(), n, buffer);
  buffer[n] = u'\0';
  // The last error is cleared on success, so an empty title (return 0) can be told apart from a
  // failure.
  last_error_.set(0);
  return static_cast<int>(n);
}

std::uint32_t SimulatedWindowManager::GetWindowThreadProcessId(Handle window,
                                                               std::uint32_t* process_id) {
  if (fail("GetWindowThreadProcessId")) return 0;
  std::shared_ptr<const Json> doc;
  const Json* w = window_or_error(window, doc);
  if (w == nullptr) return 0;
  if (process_id != nullptr) *process_id = member_or<std::uint32_t>(*w, "pid", 0);
  // The thread id is derived from the handle's low 16 bits with 0x10000 set, so it is never 0 for
  // a listed window. hwnd 0x20034 gives 0x10034.
  return 0x10000u | static_cast<std::uint32_t>(window & 0xFFFFu);
}

// --- dwmapi ---

std::int32_t SimulatedDwm::DwmGetWindowAttribute(Handle window, std::uint32_t attribute,
                                                 void* value, std::uint32_t size) {
  // Faults here come back as HRESULTs rather than as a last error.
  if (auto error = pc_->fault_for("DwmGetWindowAttribute")) return hresult_from_win32(*error);
  auto [doc, w] = table_.find(window);
  if (w == nullptr) return hresult_from_win32(kErrorInvalidWindowHandle);
  if (value == nullptr) return kEInvalidArg;
  if (attribute == platform::kDwmwaCloaked) {
    auto c = w->find("cloaked");
    // A cloaked member that is null makes the attribute unreadable. The output size must be
    // exactly 4 bytes.
    if (size != sizeof(std::uint32_t) || (c != w->end() && c->is_null())) return kEInvalidArg;
    const std::uint32_t cloaked = (c != w->end() && c->get<bool>()) ? 2u : 0u;  // DWM_CLOAKED_SHELL
    std::memcpy(value, &cloaked, sizeof cloaked);
    return 0;
  }
  if (attribute == platform::kDwmwaExtendedFrameBounds) {
    const Json* bounds = nullptr;
    // A present but null frame means there are no bounds, and the lookup does not fall back to
    // rect.
    if (auto f = w->find("frame"); f != w->end()) {
      bounds = f->is_null() ? nullptr : &*f;
    } else if (auto r = w->find("rect"); r != w->end() && !r->is_null()) {
      bounds = &*r;
    }
    if (size != sizeof(platform::Rect) || bounds == nullptr) return kEInvalidArg;
    // Frame bounds are physical whatever the thread's awareness.
    const platform::Rect rect = to_rect(*bounds);
    std::memcpy(value, &rect, sizeof rect);
    return 0;
  }
  // Any other attribute is answered with E_INVALIDARG.
  return kEInvalidArg;
}

// --- desktops and session ---

bool SimulatedDesktopSession::fail(std::string_view call) {
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return true;
  }
  return false;
}

Handle SimulatedDesktopSession::OpenInputDesktop(std::uint32_t /*flags*/, bool /*inherit*/,
                                                 std::uint32_t /*access*/) {
  if (fail("OpenInputDesktop")) return 0;
  const auto doc = pc_->shared_state();
  const Json& d = desktop_of(*doc);
  auto name = d.find("input_desktop");
  // A null input_desktop models a failing open. An absent one means the desktop "Default".
  if (name != d.end() && name->is_null()) {
    last_error_.set(member_or<std::uint32_t>(d, "input_desktop_error", kDefaultInputDesktopError));
    return 0;
  }
  const std::string text = name == d.end() ? "Default" : name->get<std::string>();
  std::lock_guard guard(mutex_);
  // Handles step by 4 from a shared counter, and each open gets a new handle whose name is kept
  // for GetUserObjectInformationW.
  counter_ += 4;
  desktops_[counter_] = platform::utf8_to_utf16(text);
  return counter_;
}

bool SimulatedDesktopSession::CloseDesktop(Handle desktop) {
  if (fail("CloseDesktop")) return false;
  std::lock_guard guard(mutex_);
  // Closing a handle twice, or one never opened here, fails with ERROR_INVALID_HANDLE.
  if (desktops_.erase(desktop) == 0) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  return true;
}

Handle SimulatedDesktopSession::GetThreadDesktop(std::uint32_t thread_id) {
  if (fail("GetThreadDesktop")) return 0;
  // Only thread id 0 is rejected. Every other id gets the same fixed kThreadDesktop handle, whose
  // name comes from the document rather than from desktops_.
  if (thread_id == 0) {
    last_error_.set(kErrorInvalidParameter);
    return 0;
  }
  return kThreadDesktop;
}

bool SimulatedDesktopSession::GetUserObjectInformationW(Handle object, int index, void* info,
                                                        std::uint32_t length,
                                                        std::uint32_t* length_needed) {
  if (fail("GetUserObjectInformationW")) return false;
  if (index != platform::kUoiName) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  std::u16string name;
  if (object == kThreadDesktop) {
    const auto doc = pc_->shared_state();
    name = platform::utf8_to_utf16(member_or<std::string>(desktop_of(*doc), "thread_desktop", "Default"));
  } else {
    std::lock_guard guard(mutex_);
    auto it = desktops_.find(object);
    if (it == desktops_.end()) {
      last_error_.set(kErrorInvalidHandle);
      return false;
    }
    name = it->second;
  }
  // The size in bytes includes the terminator: "Default" gives (7 + 1) * 2 = 16.
  const std::uint32_t needed = static_cast<std::uint32_t>((name.size() + 1) * sizeof(char16_t));
  if (length_needed != nullptr) *length_needed = needed;
  // length_needed is filled before the size check, so a caller whose buffer is too small learns
  // the size to retry with.
  if (info == nullptr || length < needed) {
    last_error_.set(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(info, name.c_str(), needed);
  return true;
}

std::uint32_t SimulatedDesktopSession::GetCurrentThreadId() {
  // Hashes the standard thread id and sets bit 2, so the result is never 0, the one id
  // GetThreadDesktop rejects.
  return static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())) | 4u;
}

// Unless the document says otherwise, wtsapi32 counts as present.
bool SimulatedDesktopSession::HasWtsApi() {
  const auto doc = pc_->shared_state();
  return member_or<bool>(desktop_of(*doc), "wtsapi32", true);
}

void* SimulatedDesktopSession::allocate_session_buffer(std::size_t bytes) {
  // The buffer is zero-filled and owned by buffers_ until WTSFreeMemory erases it. The raw pointer
  // is the key.
  auto memory = std::make_unique<std::uint8_t[]>(bytes);
  std::memset(memory.get(), 0, bytes);
  void* raw = memory.get();
  std::lock_guard guard(mutex_);
  buffers_[raw] = std::move(memory);
  return raw;
}

bool SimulatedDesktopSession::WTSQuerySessionInformationW(Handle server, std::uint32_t session_id,
                                                          std::uint32_t info_class, void** buffer,
                                                          std::uint32_t* bytes_returned) {
  // A missing wtsapi32 is checked before faults, so it wins over any fault declared for this call.
  if (!HasWtsApi()) {
    last_error_.set(127);  // ERROR_PROC_NOT_FOUND
    return false;
  }
  if (fail("WTSQuerySessionInformationW")) return false;
  // Only the current server, the current session or session 1, and the extended session-info class
  // are answered.
  if (buffer == nullptr || bytes_returned == nullptr || server != platform::kWtsCurrentServerHandle ||
      (session_id != platform::kWtsCurrentSession && session_id != 1) ||
      info_class != platform::kWtsSessionInfoEx) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  const auto doc = pc_->shared_state();
  const std::string lock = member_or<std::string>(desktop_of(*doc), "session", "unlocked");
  const Json version = doc->contains("os_version") ? (*doc)["os_version"] : Json::object();
  // Windows 7 is recognised as version 6.1. A document without os_version counts as major 10 and
  // so never matches.
  const bool windows7 = member_or<std::int64_t>(version, "major", 10) == 6 &&
                        member_or<std::int64_t>(version, "minor", 0) == 1;
  // WTS_SESSIONSTATE_LOCK is 0 and UNLOCK 1, except that Windows 7 reports them swapped;
  // an unknown state is -1.
  std::int32_t flags = -1;
  // The value "unreadable", or any other value, leaves the flags at -1.
  if (lock == "locked") flags = windows7 ? 1 : 0;
  if (lock == "unlocked") flags = windows7 ? 0 : 1;
  auto* bytes = static_cast<std::uint8_t*>(allocate_session_buffer(kSessionInfoExSize));
  const std::uint32_t level = 1, session = 1, state = 0;  // WTSActive
  // Each field is written at its byte offset. The bytes left untouched stay zero from the
  // allocation.
  std::memcpy(bytes + 0, &level, 4);
  std::memcpy(bytes + 8, &session, 4);
  std::memcpy(bytes + 12, &state, 4);
  std::memcpy(bytes + 16, &flags, 4);
  *buffer = bytes;
  *bytes_returned = kSessionInfoExSize;
  return true;
}

// Freeing a pointer that was never handed out, or was already freed, does nothing.
void SimulatedDesktopSession::WTSFreeMemory(void* memory) {
  std::lock_guard guard(mutex_);
  buffers_.erase(memory);
}

std::int32_t SimulatedDesktopSession::RtlGetVersion(platform::OsVersionInfo* info) {
  // The fault's error value is not used; a fired fault always yields STATUS_UNSUCCESSFUL.
  if (pc_->fault_for("RtlGetVersion")) return kStatusUnsuccessful;
  const auto doc = pc_->shared_state();
  const Json version = doc->contains("os_version") ? (*doc)["os_version"] : Json::object();
  // Missing members fall back to 10, 0 and 19045 independently.
  info->dwMajorVersion = member_or<std::uint32_t>(version, "major", 10);
  info->dwMinorVersion = member_or<std::uint32_t>(version, "minor", 0);
  info->dwBuildNumber = member_or<std::uint32_t>(version, "build", 19045);
  return 0;
}

// This is the number of desktop handles opened and not yet closed.
std::size_t SimulatedDesktopSession::live_desktops() {
  std::lock_guard guard(mutex_);
  return desktops_.size();
}

std::size_t SimulatedDesktopSession::live_session_buffers() {
  std::lock_guard guard(mutex_);
  return buffers_.size();
}

// --- processes ---

bool SimulatedProcesses::fail(std::string_view call) {
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return true;
  }
  return false;
}

Handle SimulatedProcesses::OpenProcess(std::uint32_t /*access*/, bool /*inherit*/,
                                       std::uint32_t process_id) {
  if (fail("OpenProcess")) return 0;
  const auto doc = pc_->shared_state();
  const Json& d = desktop_of(*doc);
  const Json* owner = nullptr;
  if (auto list = d.find("windows"); list != d.end()) {
    for (const Json& w : *list) {
      // The first window with a matching pid is the owner.
      if (member_or<std::int64_t>(w, "pid", 0) == process_id) {
        owner = &w;
        break;
      }
    }
  }
  // pid 0 is refused even though windows without a "pid" member default to 0 and would match it.
  if (owner == nullptr || process_id == 0) {
    last_error_.set(kErrorInvalidParameter);
    return 0;
  }
  auto image = owner->find("image");
  // A known process whose image is absent or null models one that cannot be opened, so the call
  // fails with access denied.
  if (image == owner->end() || image->is_null()) {
    last_error_.set(kErrorAccessDenied);
    return 0;
  }
  std::lock_guard guard(mutex_);
  // Process handles use the same step-of-4 scheme as desktop handles, but in this object's own
  // counter and map.
  counter_ += 4;
  processes_[counter_] = platform::utf8_to_utf16(image->get<std::string>());
  return counter_;
}

bool SimulatedProcesses::QueryFullProcessImageNameW(Handle process, std::uint32_t /*flags*/,
                                                    char16_t* exe_name, std::uint32_t* size) {
  if (fail("QueryFullProcessImageNameW")) return false;
  std::lock_guard guard(mutex_);
  auto it = processes_.find(process);
  if (it == processes_.end()) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  // *size counts characters and must leave room for the terminator: a 10-character image needs at
  // least 11. On success *size is set to 10, the length without the terminator.
  if (exe_name == nullptr || size == nullptr || *size <= it->second.size()) {
    last_error_.set(kErrorInsufficientBuffer);
    return false;
  }
  std::copy(it->second.begin(), it->second.end(), exe_name);
  exe_name[it->second.size()] = u'\0';
  *size = static_cast<std::uint32_t>(it->second.size());
  return true;
}

bool SimulatedProcesses::CloseHandle(Handle object) {
  if (fail("CloseHandle")) return false;
  std::lock_guard guard(mutex_);
  if (processes_.erase(object) == 0) {
    last_error_.set(kErrorInvalidHandle);
    return false;
  }
  return true;
}

std::size_t SimulatedProcesses::live_processes() {
  std::lock_guard guard(mutex_);
  return processes_.size();
}

// All four services are built on the same machine, so they read the same document and fault list.
platform::WindowServices simulated_window_services(std::shared_ptr<SimulatedPc> pc) {
  return {std::make_shared<SimulatedWindowManager>(pc), std::make_shared<SimulatedDwm>(pc),
          std::make_shared<SimulatedDesktopSession>(pc), std::make_shared<SimulatedProcesses>(pc)};
}

}  // namespace talvex::sim

namespace talvex::platform {

// Outside the tests, the services run on the process-wide shared machine.
WindowServices open_window_services() {
  return sim::simulated_window_services(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
