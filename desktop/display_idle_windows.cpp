// WindowsDisplayIdle: the display idle policy's calls into powrprof and kernel32.
#include <stdexcept>

#include "desktop/display_idle.h"

namespace talvex::desktop {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorPrivilegeNotHeld = 1260;

[[noreturn]] void native_error(const std::string& operation, std::uint32_t code) {
  const bool denied = code == kErrorAccessDenied || code == kErrorPrivilegeNotHeld;
  throw DisplayIdleError(denied ? "DISPLAY_IDLE_PERMISSION_DENIED" : "DISPLAY_IDLE_NATIVE_ERROR",
                         operation + " failed (Windows error " + std::to_string(code) + ").",
                         Json{{"operation", operation}, {"win32_error", code}});
}

platform::Guid guid(const std::string& text) {
  auto g = platform::guid_from_text(text);
  if (!g) throw std::invalid_argument("not a GUID: " + text);
  return *g;
}

void require_source(const std::string& source) {
  if (source != "ac" && source != "dc") throw std::invalid_argument("power source must be ac or dc");
}

// Releases what PowerGetActiveScheme allocated, whichever way the read ends.
class LocalMemory {
 public:
  explicit LocalMemory(platform::PowerScheme& native) : native_(native) {}
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (memory_ != nullptr) native_.LocalFree(memory_);
  }
  platform::Guid** out() { return &memory_; }
  const platform::Guid* get() const { return memory_; }

 private:
  platform::PowerScheme& native_;
  platform::Guid* memory_ = nullptr;
};

}  // namespace

WindowsDisplayIdle::WindowsDisplayIdle(std::shared_ptr<platform::PowerScheme> native)
    : given_(true), native_(std::move(native)) {}

platform::PowerScheme& WindowsDisplayIdle::native() {
  std::lock_guard guard(load_lock_);
  if (!loaded_) {
    if (!given_) native_ = platform::open_power_scheme();
    loaded_ = true;
  }
  if (!native_) throw DisplayIdleError("NOT_SUPPORTED", "Windows display idle settings are unavailable.");
  return *native_;
}

std::string WindowsDisplayIdle::active_scheme() {
  platform::PowerScheme& api = native();
  LocalMemory scheme(api);
  const std::uint32_t code = api.PowerGetActiveScheme(scheme.out());
  if (code != 0) native_error("PowerGetActiveScheme", code);
  if (scheme.get() == nullptr) {
    throw DisplayIdleError("DISPLAY_IDLE_NATIVE_ERROR", "Windows returned an empty power scheme.");
  }
  return platform::guid_to_text(*scheme.get());
}

std::uint32_t WindowsDisplayIdle::read_value(const std::string& scheme, const std::string& source,
                                             const char* subgroup, const char* setting) {
  require_source(source);
  platform::PowerScheme& api = native();
  const platform::Guid s = guid(scheme), sub = guid(subgroup), set = guid(setting);
  std::uint32_t value = 0;
  if (source == "ac") {
    if (auto code = api.PowerReadACValueIndex(&s, &sub, &set, &value)) native_error("PowerReadACValueIndex", code);
  } else {
    if (auto code = api.PowerReadDCValueIndex(&s, &sub, &set, &value)) native_error("PowerReadDCValueIndex", code);
  }
  return value;
}

void WindowsDisplayIdle::write_value(const std::string& scheme, const std::string& source,
                                     std::int64_t seconds, const char* subgroup, const char* setting) {
  require_source(source);
  if (seconds < 0 || seconds > 0xFFFFFFFFLL) throw std::invalid_argument("power timeout out of range");
  platform::PowerScheme& api = native();
  const platform::Guid s = guid(scheme), sub = guid(subgroup), set = guid(setting);
  const auto value = static_cast<std::uint32_t>(seconds);
  if (source == "ac") {
    if (auto code = api.PowerWriteACValueIndex(&s, &sub, &set, value)) native_error("PowerWriteACValueIndex", code);
  } else {
    if (auto code = api.PowerWriteDCValueIndex(&s, &sub, &set, value)) native_error("PowerWriteDCValueIndex", code);
  }
}

Json WindowsDisplayIdle::read_display_timeout(const std::string& scheme, const std::string& source) {
  return read_value(scheme, source, VIDEO_SUBGROUP, VIDEOIDLE);
}

Json WindowsDisplayIdle::read_sleep_timeout(const std::string& scheme, const std::string& source) {
  return read_value(scheme, source, SLEEP_SUBGROUP, STANDBYIDLE);
}

Json WindowsDisplayIdle::read_unattended_timeout(const std::string& scheme, const std::string& source) {
  return read_value(scheme, source, SLEEP_SUBGROUP, UNATTENDSLEEP);
}

Json WindowsDisplayIdle::read_optional_sleep_policy(const std::string& scheme, const std::string& policy,
                                                    const std::string& source) {
  if (policy == "hibernate_idle") return read_value(scheme, source, SLEEP_SUBGROUP, HIBERNATEIDLE);
  if (policy == "wake_timers") return read_value(scheme, source, SLEEP_SUBGROUP, RTCWAKE);
  throw std::invalid_argument("unknown optional sleep policy " + policy);
}

void WindowsDisplayIdle::write_display_timeout(const std::string& scheme, const std::string& source,
                                               std::int64_t seconds) {
  write_value(scheme, source, seconds, VIDEO_SUBGROUP, VIDEOIDLE);
}

void WindowsDisplayIdle::write_sleep_timeout(const std::string& scheme, const std::string& source,
                                             std::int64_t seconds) {
  write_value(scheme, source, seconds, SLEEP_SUBGROUP, STANDBYIDLE);
}

void WindowsDisplayIdle::write_unattended_timeout(const std::string& scheme, const std::string& source,
                                                  std::int64_t seconds) {
  write_value(scheme, source, seconds, SLEEP_SUBGROUP, UNATTENDSLEEP);
}

void WindowsDisplayIdle::apply_scheme(const std::string& scheme) {
  platform::PowerScheme& api = native();
  const platform::Guid s = guid(scheme);
  if (auto code = api.PowerSetActiveScheme(&s)) native_error("PowerSetActiveScheme", code);
}

void WindowsDisplayIdle::reset_display_idle() {
  if (native().SetThreadExecutionState(platform::kEsDisplayRequired) == 0) {
    throw DisplayIdleError("DISPLAY_IDLE_TIMER_RESET_FAILED", "The display idle timer could not be reset.");
  }
}

}  // namespace talvex::desktop
