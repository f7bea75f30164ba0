/*
 * Takes one cursor sample as JSON. sample() first checks the desktop state and switches the thread
 * to the per-monitor-aware-v2 DPI context. It then lists and hashes the monitors, calls
 * GetCursorInfo, and lists the monitors and checks the desktop state again before map_cursor
 * places the point on a monitor. Every refusal or failed step returns empty_sample with a state
 * and an error code but no coordinates, and snapshot() turns any std::exception from sample() into
 * CURSOR_QUERY_FAILED. Once the switch succeeds, DpiRestore puts the earlier context back on every
 * exit.
 */
#include "desktop/cursor_reader.h"

#include <exception>
#include <stdexcept>

namespace talvex::desktop {
namespace {

// Puts the thread's previous DPI context back whatever happens.
class DpiRestore {
 public:
  DpiRestore(platform::CursorApi& user32, platform::DpiAwarenessContext previous)
      : user32_(user32), previous_(previous) {}
  // Copies are deleted so the previous context is restored exactly once, by the single owning
  // object.
  DpiRestore(const DpiRestore&) = delete;
  DpiRestore& operator=(const DpiRestore&) = delete;
  // Runs on every return and on exceptions; the value the call returns is ignored.
  ~DpiRestore() { user32_.SetThreadDpiAwarenessContext(previous_); }

 private:
  platform::CursorApi& user32_;
  platform::DpiAwarenessContext previous_;
};

// Yields "unavailable" when the record is not an object, lacks the key, or holds a non-string, so
// {"desktop_state": 3} is refused as DESKTOP_UNAVAILABLE.
std::string state_of(const Json& desktop) {
  auto it = desktop.is_object() ? desktop.find("desktop_state") : desktop.end();
  return it != desktop.end() && it->is_string() ? it->get<std::string>() : "unavailable";
}

// "2025-01-31T08:15:30.123+00:00": milliseconds with the offset form.
std::string observed_at(double epoch_seconds) {
  // The Z form's last character is replaced by an explicit zero offset, keeping the milliseconds.
  std::string text = iso_utc_millis_z(epoch_seconds);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

Json point(std::int64_t x, std::int64_t y) { return Json{{"x", x}, {"y", y}}; }

}  // namespace

// A null clock falls back to the system clock, but every other dependency is required; an empty
// shared_ptr or std::function throws invalid_argument.
CursorReader::CursorReader(std::shared_ptr<platform::CursorApi> user32,
                           DesktopStateReader desktop_state, MonitorLister monitors,
                           TopologyHash topology_hash, std::shared_ptr<Clock> clock)
    : user32_(std::move(user32)), desktop_state_(std::move(desktop_state)),
      monitors_(std::move(monitors)), topology_hash_(std::move(topology_hash)),
      clock_(clock ? std::move(clock) : SystemClock::instance()) {
  if (!user32_ || !desktop_state_ || !monitors_ || !topology_hash_) {
    throw std::invalid_argument("CursorReader needs user32, a desktop state reader, a monitor lister and the topology hash");
  }
}

// Every key is always present, null or "unknown" where nothing was measured, so failures and
// successes share one shape; error_code appears only when given, and observed_at is the clock's
// time at this call.
Json CursorReader::empty_sample(Clock& clock, const std::string& state,
                                const std::optional<std::string>& error_code) {
  Json sample = Json::object();
  sample["state"] = state;
  sample["visible"] = nullptr;
  sample["visibility"] = "unknown";
  sample["desktop"] = nullptr;
  sample["monitor_id"] = nullptr;
  sample["monitor_local"] = nullptr;
  sample["monitor_bounds"] = nullptr;
  sample["monitor_mapping"] = "unknown";
  sample["display_topology_hash"] = nullptr;
  sample["observed_at"] = observed_at(clock.now());
  sample["coordinate_unit"] = "physical_pixel";
  sample["source"] = "GetCursorInfo";
  sample["input_execution"] = false;
  sample["snapshot_only"] = true;
  if (error_code) sample["error_code"] = *error_code;
  return sample;
}

Json CursorReader::map_cursor(Json sample, std::uint32_t flags, std::int64_t x, std::int64_t y,
                              const Json& monitors, const Json& topology_hash) {
  // Any bit beyond the two known ones makes visibility unknown. Suppressed is tested before
  // showing, so both bits together read as suppressed; no bits at all read as hidden.
  if ((flags & ~(platform::kCursorShowing | platform::kCursorSuppressed)) != 0) {
    sample["visible"] = nullptr;
    sample["visibility"] = "unknown";
  } else if ((flags & platform::kCursorSuppressed) != 0) {
    sample["visible"] = false;
    sample["visibility"] = "suppressed";
  } else if ((flags & platform::kCursorShowing) != 0) {
    sample["visible"] = true;
    sample["visibility"] = "showing";
  } else {
    sample["visible"] = false;
    sample["visibility"] = "hidden";
  }
  // Counts every monitor that contains the point, but found keeps only the first; a duplicated
  // display therefore gives a count of 2 and no id.
  const Json* found = nullptr;
  int containing = 0;
  for (const Json& m : monitors) {
    const std::int64_t mx = m.at("x").get<std::int64_t>();
    const std::int64_t my = m.at("y").get<std::int64_t>();
    const std::int64_t mw = m.at("width").get<std::int64_t>();
    const std::int64_t mh = m.at("height").get<std::int64_t>();
    // Half-open: the right and bottom edges belong to the neighbour.
    if (x >= mx && x < mx + mw && y >= my && y < my + mh) {
      if (containing++ == 0) found = &m;
    }
  }
  // The incoming sample may carry an error code from empty_sample; a mapped point always reports
  // as available without one.
  sample.erase("error_code");
  sample["state"] = "available";
  sample["desktop"] = point(x, y);
  sample["display_topology_hash"] = topology_hash;
  sample["monitor_mapping"] = containing == 1 ? "unique" : containing > 1 ? "ambiguous" : "none";
  // Reset first so that "none" and "ambiguous" never carry monitor fields left in the incoming
  // sample.
  sample["monitor_id"] = nullptr;
  sample["monitor_local"] = nullptr;
  sample["monitor_bounds"] = nullptr;
  if (containing == 1) {
    const std::int64_t mx = found->at("x").get<std::int64_t>();
    const std::int64_t my = found->at("y").get<std::int64_t>();
    sample["monitor_id"] = found->at("id");
    // Example: the point (2000, 30) on a monitor at (1920, 0) gives the local point (80, 30).
    sample["monitor_local"] = point(x - mx, y - my);
    sample["monitor_bounds"] = Json{{"x", mx},
                                    {"y", my},
                                    {"width", found->at("width")},
                                    {"height", found->at("height")}};
  }
  return sample;
}

// Catches only std::exception, such as one thrown by the monitor lister.
Json CursorReader::snapshot() {
  try {
    return sample();
  } catch (const std::exception&) {
    return empty_sample(*clock_, "unavailable", "CURSOR_QUERY_FAILED");
  }
}

Json CursorReader::sample() {
  // Maps "locked" to LOCKED and any other state except "available" to DESKTOP_UNAVAILABLE; nullopt
  // lets sampling go on.
  auto refused_desktop = [&](const std::string& state) -> std::optional<Json> {
    if (state == "locked") return empty_sample(*clock_, "locked", "LOCKED");
    if (state != "available") return empty_sample(*clock_, "unavailable", "DESKTOP_UNAVAILABLE");
    return std::nullopt;
  };
  // Checked before the DPI switch, so a refused desktop never touches the thread context or the
  // cursor.
  if (auto refused = refused_desktop(state_of(desktop_state_()))) return *refused;

  if (!user32_->HasSetThreadDpiAwarenessContext()) {
    return empty_sample(*clock_, "unavailable", "DPI_CONTEXT_UNAVAILABLE");
  }
  const platform::DpiAwarenessContext previous =
      user32_->SetThreadDpiAwarenessContext(platform::kDpiContextPerMonitorAwareV2);
  // A zero previous context means the switch failed; no DpiRestore exists yet, so nothing is
  // restored.
  if (previous == 0) return empty_sample(*clock_, "unavailable", "DPI_CONTEXT_UNAVAILABLE");
  DpiRestore restore(*user32_, previous);

  // A list with no hash, such as an empty one, stops the sample before the cursor is read.
  const Json first = monitors_();
  const std::optional<std::string> first_hash = topology_hash_(first);
  if (!first_hash) return empty_sample(*clock_, "unavailable", "DISPLAY_TOPOLOGY_UNAVAILABLE");

  platform::CursorInfo info;
  // The size must be set before the query.
  info.cbSize = platform::kCursorInfoSize;
  if (!user32_->GetCursorInfo(&info)) {
    return empty_sample(*clock_, "unavailable", "CURSOR_QUERY_FAILED");
  }
  // Stamped after the cursor read, so observed_at is taken just after GetCursorInfo.
  Json sample = empty_sample(*clock_);

  // The second listing and state check come after the read, so a lock, a desktop change or a
  // changed monitor set during the read discards the point. A second list without a hash also
  // compares unequal.
  const Json second = monitors_();
  if (auto refused = refused_desktop(state_of(desktop_state_()))) return *refused;
  if (topology_hash_(second) != first_hash) {
    return empty_sample(*clock_, "unavailable", "TOPOLOGY_CHANGED");
  }
  // Maps onto the second list but reports the first hash; they are equal at this point.
  return map_cursor(std::move(sample), info.flags, info.ptScreenPos.x, info.ptScreenPos.y, second,
                    Json(*first_hash));
}

}  // namespace talvex::desktop
