/*
 * Simulates the Windows input calls against the "input" section, the monitors and the "desktop"
 * windows of the shared simulated PC document. These calls are SendInput, virtual-screen metrics,
 * last-input and tick counts, session lookup and window hit-testing. input_section fills in and
 * validates the input defaults, and virtual_screen derives the desktop rectangle from the
 * monitors. SendInput decodes each INPUT record into journaled events, moving the stored cursor,
 * keeping the list of pressed buttons and keys, and advancing the tick. A fault registered under a
 * call's name makes that call fail, and SendInput.event faults cut a batch short.
 */
#include "platform/simulated/simulated_input.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/simulated/simulated_windows.h"

namespace talvex::sim {

using platform::Handle;
using platform::InputRecord;

namespace {

// Tick count of a fresh document; last_input_tick defaults to the tick too.
constexpr std::int64_t kDefaultTick = 100000;
constexpr std::int64_t kDefaultSessionId = 1;

// Inclusive range 0..0xFFFFFFFF, so the later get<std::uint32_t> never wraps.
bool is_uint32(const Json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
         v.get<std::int64_t>() <= 0xFFFFFFFFLL;
}

// Converts physical pixels to logical ones for a scale in percent, rounding to nearest, e.g. 1920
// at scale 150 gives 1280.
std::int64_t scaled(std::int64_t value, std::int64_t scale) {
  return std::llround(static_cast<double>(value) * 100.0 / static_cast<double>(scale));
}

// The inverse of the absolute-coordinate normalisation: 0..65535 across the desktop.
std::int64_t from_absolute(std::int64_t value, std::int64_t origin, std::int64_t extent) {
  // A desktop one pixel wide or less maps every value to its origin.
  if (extent <= 1) return origin;
  const std::int64_t num = value * (extent - 1);
  std::int64_t q = num / 65535;
  const std::int64_t r = num % 65535;
  // Rounds value * (extent - 1) / 65535 to nearest with ties to even. For extent 1920, 65535 maps
  // to 1919, and 32768 leaves remainder 33727, whose double exceeds 65535, so it maps to 960.
  if (2 * r > 65535 || (2 * r == 65535 && (q % 2) != 0)) ++q;
  return origin + q;
}

// Called only with one of the six button flags; anything that is not left or right is taken as
// middle.
const char* button_name(std::uint32_t flag) {
  switch (flag) {
    case platform::kMouseEventLeftDown:
    case platform::kMouseEventLeftUp:
      return "left";
    case platform::kMouseEventRightDown:
    case platform::kMouseEventRightUp:
      return "right";
    default:
      return "middle";
  }
}

// The record's fields as passed, journaled beside the decoded events; any type other than mouse is
// read as keyboard.
Json raw_record(const InputRecord& r) {
  if (r.type == platform::kInputMouse) {
    return Json{{"type", r.type},          {"dx", r.mi.dx},     {"dy", r.mi.dy},
                {"mouseData", r.mi.mouseData}, {"dwFlags", r.mi.dwFlags}, {"time", r.mi.time},
                {"dwExtraInfo", r.mi.dwExtraInfo}};
  }
  return Json{{"type", r.type},         {"wVk", r.ki.wVk},   {"wScan", r.ki.wScan},
              {"dwFlags", r.ki.dwFlags}, {"time", r.ki.time}, {"dwExtraInfo", r.ki.dwExtraInfo}};
}

// One decoded event; identity names the button or key for pressed tracking, and up tells whether
// it is a release.
struct Decoded {
  Json event;
  std::string identity;  // empty: a move or a wheel
  bool up = false;
};

// The events one INPUT record stands for, in the order Windows applies its flags.
std::vector<Decoded> decode(const InputRecord& r, const platform::Rect& screen, Json& cursor) {
  // Mouse order is the move first, then the buttons left, right and middle with each down before
  // its up, then the vertical and horizontal wheels, both taking mouseData as a signed delta.
  std::vector<Decoded> out;
  if (r.type == platform::kInputMouse) {
    const std::uint32_t flags = r.mi.dwFlags;
    if (flags & platform::kMouseEventMove) {
      std::int64_t x, y;
      if (flags & platform::kMouseEventAbsolute) {
        // Absolute moves span 0..65535 across the virtual screen. Relative moves add to the stored
        // cursor and clamp to the last pixel, e.g. a cursor at x 1910 moved by 50 on a 1920-wide
        // screen at 0 stops at 1919.
        x = from_absolute(r.mi.dx, screen.left, static_cast<std::int64_t>(screen.right) - screen.left);
        y = from_absolute(r.mi.dy, screen.top, static_cast<std::int64_t>(screen.bottom) - screen.top);
      } else {
        x = std::clamp<std::int64_t>(cursor["x"].get<std::int64_t>() + r.mi.dx, screen.left,
                                     std::max<std::int64_t>(screen.left, screen.right - 1));
        y = std::clamp<std::int64_t>(cursor["y"].get<std::int64_t>() + r.mi.dy, screen.top,
                                     std::max<std::int64_t>(screen.top, screen.bottom - 1));
      }
      cursor = Json{{"x", x}, {"y", y}};
      out.push_back({Json{{"kind", "move"}, {"x", x}, {"y", y}}, "", false});
    }
    static constexpr std::uint32_t kButtons[] = {
        platform::kMouseEventLeftDown,   platform::kMouseEventLeftUp,
        platform::kMouseEventRightDown,  platform::kMouseEventRightUp,
        platform::kMouseEventMiddleDown, platform::kMouseEventMiddleUp};
    for (std::size_t i = 0; i < std::size(kButtons); ++i) {
      if (!(flags & kButtons[i])) continue;
      const bool up = (i % 2) == 1;
      const std::string name = button_name(kButtons[i]);
      out.push_back({Json{{"kind", "button"}, {"button", name}, {"up", up}}, "button:" + name, up});
    }
    for (std::uint32_t wheel : {platform::kMouseEventWheel, platform::kMouseEventHWheel}) {
      if (!(flags & wheel)) continue;
      out.push_back({Json{{"kind", "wheel"},
                          {"horizontal", wheel == platform::kMouseEventHWheel},
                          {"delta", static_cast<std::int32_t>(r.mi.mouseData)}},
                     "", false});
    }
    return out;
  }
  // Unicode records are tracked by scan code and others by virtual key, so a unicode entry and a
  // key with the same number stay distinct in the pressed list.
  const bool up = (r.ki.dwFlags & platform::kKeyEventKeyUp) != 0;
  if (r.ki.dwFlags & platform::kKeyEventUnicode) {
    out.push_back({Json{{"kind", "unicode"}, {"scan", r.ki.wScan}, {"up", up}},
                   "unicode:" + std::to_string(r.ki.wScan), up});
  } else {
    out.push_back({Json{{"kind", "key"},
                        {"vk", r.ki.wVk},
                        {"extended", (r.ki.dwFlags & platform::kKeyEventExtendedKey) != 0},
                        {"up", up}},
                   "key:" + std::to_string(r.ki.wVk), up});
  }
  return out;
}

}  // namespace

// Copies the document's "input" object, adds a default for each missing member and checks the
// types through require; only callers that update write the result back.
Json input_section(const Json& state) {
  Json section = Json::object();
  if (auto it = state.find("input"); it != state.end()) {
    require(it->is_object(), "input must be an object");
    section = *it;
  }
  if (!section.contains("cursor")) section["cursor"] = Json{{"x", 0}, {"y", 0}};
  const Json& cursor = section["cursor"];
  require(cursor.is_object() && cursor.contains("x") && cursor["x"].is_number_integer() &&
              cursor.contains("y") && cursor["y"].is_number_integer(),
          "input.cursor must be {x, y} integers");
  if (!section.contains("tick")) section["tick"] = kDefaultTick;
  require(is_uint32(section["tick"]), "input.tick must be a 32-bit tick count");
  if (!section.contains("last_input_tick")) section["last_input_tick"] = section["tick"];
  require(is_uint32(section["last_input_tick"]), "input.last_input_tick must be a 32-bit tick count");
  if (!section.contains("session_id")) section["session_id"] = kDefaultSessionId;
  require(is_uint32(section["session_id"]), "input.session_id must be a 32-bit session id");
  if (!section.contains("pressed")) section["pressed"] = Json::array();
  require(section["pressed"].is_array(), "input.pressed must be a list");
  for (const Json& p : section["pressed"]) require(p.is_string(), "input.pressed holds texts");
  return section;
}

// Bounding box of all monitors in physical pixels, with right and bottom exclusive; with no
// monitors it is an empty Rect.
platform::Rect virtual_screen(const Json& state) {
  const auto monitors = monitors_of(state);
  if (monitors.empty()) return {};
  std::int64_t left = std::numeric_limits<std::int64_t>::max(), top = left;
  std::int64_t right = std::numeric_limits<std::int64_t>::min(), bottom = right;
  for (const SimMonitor& m : monitors) {
    left = std::min(left, m.x);
    top = std::min(top, m.y);
    right = std::max(right, m.x + m.width);
    bottom = std::max(bottom, m.y + m.height);
  }
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
          static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
}

// Stands for the user touching the machine: one tick passes and becomes the last input tick, and a
// tick of 0xFFFFFFFF wraps to 0.
void simulate_user_input(SimulatedPc& pc) {
  pc.update([](Json& doc) {
    Json section = input_section(doc);
    const std::uint32_t tick = section["tick"].get<std::uint32_t>() + 1;  // wraps as Windows does
    section["tick"] = tick;
    section["last_input_tick"] = tick;
    doc["input"] = section;
  });
}

bool SimulatedInput::fail(std::string_view call) {
  if (auto error = pc_->fault_for(call)) {
    last_error_.set(*error);
    return true;
  }
  return false;
}

// Every call is journaled; a refused call records no events, accepted 0 and the error.
std::uint32_t SimulatedInput::SendInput(std::uint32_t count, const InputRecord* inputs, int size) {
  Json raw = Json::array();
  for (std::uint32_t i = 0; inputs != nullptr && i < count; ++i) raw.push_back(raw_record(inputs[i]));
  Json entry{{"call", "SendInput"},
             {"count", count},
             {"size", size},
             {"dpi_context", pc_->thread_dpi_context()},
             {"inputs", raw}};
  const auto refuse = [&](std::uint32_t error) {
    last_error_.set(error);
    entry["events"] = Json::array();
    entry["accepted"] = 0;
    entry["error"] = error;
    pc_->journal(entry);
    return 0u;
  };
  // A fault on the call itself refuses the whole batch with that error.
  if (fail("SendInput")) return refuse(last_error_.get());
  // size must equal kInputSize. An empty or null batch, or any record that is neither mouse nor
  // keyboard, refuses the whole batch before any event is applied.
  if (size != platform::kInputSize || count == 0 || inputs == nullptr) {
    return refuse(kErrorInvalidParameter);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (inputs[i].type != platform::kInputMouse && inputs[i].type != platform::kInputKeyboard) {
      return refuse(kErrorInvalidParameter);
    }
  }

  // Decide how many go in before touching the machine, so a fault leaves the state whole.
  std::uint32_t accepted = 0;
  std::optional<std::uint32_t> stopped;
  // Each record asks for a SendInput.event fault in turn, and the first one found stops the batch
  // there; accepted counts the records before it and is also the return value.
  for (; accepted < count; ++accepted) {
    if (auto error = pc_->fault_for("SendInput.event")) {
      stopped = *error;
      break;
    }
  }

  Json events = Json::array();
  // The cursor and pressed list are worked on as copies and written back in this single update.
  pc_->update([&](Json& doc) {
    Json section = input_section(doc);
    const platform::Rect screen = virtual_screen(doc);
    Json cursor = section["cursor"];
    std::vector<std::string> pressed;
    for (const Json& p : section["pressed"]) pressed.push_back(p.get<std::string>());
    events = Json::array();
    for (std::uint32_t i = 0; i < accepted; ++i) {
      for (Decoded& d : decode(inputs[i], screen, cursor)) {
        if (!d.identity.empty()) {
          // Erasing first and re-adding only on a down keeps each identity at most once, moving it
          // to the end on a repeated down; an up only removes it.
          std::erase(pressed, d.identity);
          if (!d.up) pressed.push_back(d.identity);
        }
        events.push_back(std::move(d.event));
      }
    }
    section["cursor"] = cursor;
    section["pressed"] = pressed;
    // The tick advances once per call with any accepted record, however many records there were.
    if (accepted > 0) {
      const std::uint32_t tick = section["tick"].get<std::uint32_t>() + 1;
      section["tick"] = tick;
      section["last_input_tick"] = tick;
    }
    doc["input"] = section;
  });
  // A complete batch clears the last error to 0; a batch that was cut short keeps the stopping
  // fault's error.
  last_error_.set(stopped.value_or(0));
  entry["events"] = events;
  entry["accepted"] = accepted;
  if (stopped) entry["error"] = *stopped;
  pc_->journal(entry);
  return accepted;
}

// Per-monitor-aware threads see physical pixels; other threads see each monitor scaled by its own
// scale, e.g. a monitor at x 1920 with scale 200 starts at logical 960.
int SimulatedInput::GetSystemMetrics(int index) {
  if (fail("GetSystemMetrics")) return 0;
  const Json state = pc_->state();
  platform::Rect screen;
  if (per_monitor(pc_->thread_dpi_context())) {
    screen = virtual_screen(state);
  } else {
    // Unaware threads see every monitor in logical pixels of its own scale.
    bool first = true;
    for (const SimMonitor& m : monitors_of(state)) {
      const auto l = scaled(m.x, m.scale), t = scaled(m.y, m.scale);
      const auto r = scaled(m.x + m.width, m.scale), b = scaled(m.y + m.height, m.scale);
      if (first) {
        screen = {static_cast<std::int32_t>(l), static_cast<std::int32_t>(t),
                  static_cast<std::int32_t>(r), static_cast<std::int32_t>(b)};
        first = false;
        continue;
      }
      screen.left = std::min<std::int32_t>(screen.left, static_cast<std::int32_t>(l));
      screen.top = std::min<std::int32_t>(screen.top, static_cast<std::int32_t>(t));
      screen.right = std::max<std::int32_t>(screen.right, static_cast<std::int32_t>(r));
      screen.bottom = std::max<std::int32_t>(screen.bottom, static_cast<std::int32_t>(b));
    }
  }
  // Only the four virtual-screen metrics are answered; any other index gives 0.
  switch (index) {
    case platform::kSmXVirtualScreen:
      return screen.left;
    case platform::kSmYVirtualScreen:
      return screen.top;
    case platform::kSmCxVirtualScreen:
      return screen.right - screen.left;
    case platform::kSmCyVirtualScreen:
      return screen.bottom - screen.top;
    default:
      return 0;
  }
}

bool SimulatedInput::HasSetThreadDpiAwarenessContext() { return display_.HasSetThreadDpiAwarenessContext(); }

// Delegates to the display simulation, which keeps the thread's context, and copies its last error
// when it answers a previous context of 0.
platform::DpiAwarenessContext SimulatedInput::SetThreadDpiAwarenessContext(
    platform::DpiAwarenessContext context) {
  const platform::DpiAwarenessContext previous = display_.SetThreadDpiAwarenessContext(context);
  if (previous == 0) last_error_.set(display_.last_error());
  return previous;
}

bool SimulatedInput::GetLastInputInfo(platform::LastInputInfo* info) {
  if (fail("GetLastInputInfo")) return false;
  // cbSize must equal kLastInputInfoSize.
  if (info == nullptr || info->cbSize != platform::kLastInputInfoSize) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  info->dwTime = input_section(pc_->state())["last_input_tick"].get<std::uint32_t>();
  return true;
}

// The tick moves only with SendInput and simulate_user_input, not with wall-clock time.
std::uint32_t SimulatedInput::GetTickCount() {
  return input_section(pc_->state())["tick"].get<std::uint32_t>();
}

std::uint32_t SimulatedInput::GetCurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

// The session comes from input.session_id, and a null session_id pointer is refused.
bool SimulatedInput::ProcessIdToSessionId(std::uint32_t process_id, std::uint32_t* session_id) {
  if (fail("ProcessIdToSessionId")) return false;
  if (session_id == nullptr || process_id != GetCurrentProcessId()) {
    last_error_.set(kErrorInvalidParameter);
    return false;
  }
  *session_id = input_section(pc_->state())["session_id"].get<std::uint32_t>();
  return true;
}

// Returns the first visible, unminimized, uncloaked window with a rect whose half-open rectangle
// holds the point, or 0 when none does.
Handle SimulatedInput::WindowFromPoint(platform::Point point) {
  if (fail("WindowFromPoint")) return 0;
  const Json state = pc_->state();
  const auto desktop = state.find("desktop");
  if (desktop == state.end() || !desktop->contains("windows")) return 0;
  // Top of the z-order first; only windows that are shown can be hit.
  for (const Json& raw : (*desktop)["windows"]) {
    const Json w = normalized_window(raw);
    if (!w["visible"].get<bool>() || w["minimized"].get<bool>() || w["cloaked"] == Json(true) ||
        w["rect"].is_null()) {
      continue;
    }
    const Json& r = w["rect"];
    const auto x = r["x"].get<std::int64_t>(), y = r["y"].get<std::int64_t>();
    if (point.x >= x && point.x < x + r["width"].get<std::int64_t>() && point.y >= y &&
        point.y < y + r["height"].get<std::int64_t>()) {
      return static_cast<Handle>(w["hwnd"].get<std::int64_t>());
    }
  }
  return 0;
}

// The flags are ignored; a handle missing from the desktop's windows list fails with
// kErrorInvalidWindowHandle.
Handle SimulatedInput::GetAncestor(Handle window, std::uint32_t /*flags*/) {
  // Every simulated window is top-level, so it is its own root.
  const Json state = pc_->state();
  const auto desktop = state.find("desktop");
  if (desktop != state.end() && desktop->contains("windows")) {
    for (const Json& w : (*desktop)["windows"]) {
      if (static_cast<Handle>(w["hwnd"].get<std::int64_t>()) == window) return window;
    }
  }
  last_error_.set(kErrorInvalidWindowHandle);
  return 0;
}

}  // namespace talvex::sim

namespace talvex::platform {

// Binds a new input simulation to the process-wide shared simulated PC.
std::shared_ptr<InputApi> open_input_api() {
  return std::make_shared<sim::SimulatedInput>(sim::SimulatedPc::shared());
}

}  // namespace talvex::platform
