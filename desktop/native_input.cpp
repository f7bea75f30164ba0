#include "desktop/native_input.h"

#include <algorithm>
#include <optional>

namespace talvex::desktop {
namespace {

using platform::InputRecord;

[[noreturn]] void dpi_unavailable(const char* message) {
  throw InputControlError("INPUT_DPI_UNAVAILABLE", message);
}

// Puts the thread back in the DPI awareness it had, whatever happens inside.
class PhysicalPixelScope {
 public:
  explicit PhysicalPixelScope(platform::InputApi& api) : api_(api) {
    if (!api_.HasSetThreadDpiAwarenessContext()) {
      dpi_unavailable("Physical-pixel input requires a verified DPI context.");
    }
    previous_ = api_.SetThreadDpiAwarenessContext(platform::kDpiContextPerMonitorAwareV2);
    if (previous_ == 0) dpi_unavailable("The physical-pixel input context could not be selected.");
  }
  PhysicalPixelScope(const PhysicalPixelScope&) = delete;
  PhysicalPixelScope& operator=(const PhysicalPixelScope&) = delete;
  ~PhysicalPixelScope() { api_.SetThreadDpiAwarenessContext(previous_); }

 private:
  platform::InputApi& api_;
  platform::DpiAwarenessContext previous_ = 0;
};

struct VirtualDesktop {
  std::int64_t left = 0, top = 0, width = 0, height = 0;
};

InputRecord encode_move(const InputEvent& e, platform::InputApi& api,
                        std::optional<VirtualDesktop>& desktop) {
  if (!desktop) {
    desktop = VirtualDesktop{api.GetSystemMetrics(platform::kSmXVirtualScreen),
                             api.GetSystemMetrics(platform::kSmYVirtualScreen),
                             api.GetSystemMetrics(platform::kSmCxVirtualScreen),
                             api.GetSystemMetrics(platform::kSmCyVirtualScreen)};
  }
  const VirtualDesktop& d = *desktop;
  if (d.width < 1 || d.height < 1 || e.x < d.left || e.x >= d.left + d.width || e.y < d.top ||
      e.y >= d.top + d.height) {
    throw InputControlError("INPUT_POINT_INVALID", "The point is outside the virtual desktop.");
  }
  InputRecord r;
  r.type = platform::kInputMouse;
  r.mi.dx = absolute_coordinate(e.x, d.left, d.width);
  r.mi.dy = absolute_coordinate(e.y, d.top, d.height);
  r.mi.dwFlags = platform::kMouseEventMove | platform::kMouseEventVirtualDesk |
                 platform::kMouseEventAbsolute;
  return r;
}

InputRecord encode(const InputEvent& e, platform::InputApi& api,
                   std::optional<VirtualDesktop>& desktop) {
  InputRecord r;
  switch (e.kind) {
    case InputEvent::Kind::move:
      return encode_move(e, api, desktop);
    case InputEvent::Kind::button: {
      r.type = platform::kInputMouse;
      if (e.name == "left") {
        r.mi.dwFlags = e.up ? platform::kMouseEventLeftUp : platform::kMouseEventLeftDown;
      } else if (e.name == "right") {
        r.mi.dwFlags = e.up ? platform::kMouseEventRightUp : platform::kMouseEventRightDown;
      } else if (e.name == "middle") {
        r.mi.dwFlags = e.up ? platform::kMouseEventMiddleUp : platform::kMouseEventMiddleDown;
      } else {
        throw std::invalid_argument("unknown mouse button " + e.name);
      }
      return r;
    }
    case InputEvent::Kind::wheel:
      r.type = platform::kInputMouse;
      r.mi.dwFlags = e.horizontal ? platform::kMouseEventHWheel : platform::kMouseEventWheel;
      r.mi.mouseData = static_cast<std::uint32_t>(e.delta);
      return r;
    case InputEvent::Kind::key: {
      const auto code = key_code(e.name);
      if (!code) throw std::invalid_argument("unknown key " + e.name);
      r.type = platform::kInputKeyboard;
      r.ki.wVk = *code;
      r.ki.dwFlags = (is_extended_key(e.name) ? platform::kKeyEventExtendedKey : 0u) |
                     (e.up ? platform::kKeyEventKeyUp : 0u);
      return r;
    }
    case InputEvent::Kind::unicode:
      r.type = platform::kInputKeyboard;
      r.ki.wScan = static_cast<std::uint16_t>(e.scan);
      r.ki.dwFlags = platform::kKeyEventUnicode | (e.up ? platform::kKeyEventKeyUp : 0u);
      return r;
  }
  throw std::invalid_argument("unknown input event");
}

// Applies events in order: each event with an identity replaces what is held for it, and a
// down event is held afterwards.
void apply(std::vector<InputEvent>& held, const InputEvent& e) {
  const std::string id = e.identity();
  if (id.empty()) return;
  std::erase_if(held, [&](const InputEvent& h) { return h.identity() == id; });
  if (!e.up) held.push_back(e);
}

}  // namespace

std::int32_t absolute_coordinate(std::int64_t value, std::int64_t origin, std::int64_t extent) {
  if (extent == 1) return 0;
  const std::int64_t num = (value - origin) * 65535;
  const std::int64_t den = extent - 1;
  std::int64_t q = num / den;
  const std::int64_t r = num % den;
  if (2 * r > den || (2 * r == den && q % 2 != 0)) ++q;
  return static_cast<std::int32_t>(q);
}

NativeInputWindows::NativeInputWindows(std::shared_ptr<platform::InputApi> user32)
    : api_(std::move(user32)) {}

platform::InputApi& NativeInputWindows::api() {
  if (!api_) {
    try {
      api_ = platform::open_input_api();
    } catch (const std::exception&) {
      api_.reset();
    }
    if (!api_) {
      throw InputControlError("INPUT_NOT_SUPPORTED", "Windows GUI input is unavailable on this platform.");
    }
  }
  return *api_;
}

std::int64_t NativeInputWindows::send(const std::vector<InputEvent>& events) {
  if (events.empty()) return 0;
  platform::InputApi& user32 = api();
  const bool moves = std::any_of(events.begin(), events.end(),
                                 [](const InputEvent& e) { return e.kind == InputEvent::Kind::move; });
  std::optional<PhysicalPixelScope> scope;
  if (moves) scope.emplace(user32);

  std::optional<VirtualDesktop> desktop;
  std::vector<InputRecord> records;
  records.reserve(events.size());
  for (const InputEvent& e : events) records.push_back(encode(e, user32, desktop));

  // Until Windows answers, everything this batch presses may be down.
  const std::vector<InputEvent> before = held_;
  for (const InputEvent& e : events) {
    if (e.is_down()) apply(held_, e);
  }
  const std::uint32_t accepted = user32.SendInput(static_cast<std::uint32_t>(records.size()),
                                                  records.data(), platform::kInputSize);
  std::vector<InputEvent> rebuilt = before;
  const std::size_t n = std::min<std::size_t>(accepted, events.size());
  for (std::size_t i = 0; i < n; ++i) apply(rebuilt, events[i]);
  held_ = std::move(rebuilt);
  return accepted;
}

bool NativeInputWindows::release_all() {
  if (held_.empty()) return true;
  std::vector<InputEvent> ups;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    InputEvent up = *it;
    up.up = true;
    ups.push_back(up);
  }
  send(ups);
  return held_.empty();
}

}  // namespace talvex::desktop
