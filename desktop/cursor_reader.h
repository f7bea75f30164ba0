// One live sample of the mouse cursor in physical pixels of the virtual desktop, with the
// monitor it lies on. A sample reports only what one GetCursorInfo call saw: when any step
// fails, or the desktop or the display arrangement changed while it was taken, the answer
// carries no coordinates at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "platform/system_api.h"

namespace talvex::desktop {

class CursorReader {
 public:
  using DesktopStateReader = std::function<Json()>;
  // The monitor records, without names.
  using MonitorLister = std::function<Json()>;
  using TopologyHash = std::function<std::optional<std::string>(const Json& monitors)>;

  CursorReader(std::shared_ptr<platform::CursorApi> user32, DesktopStateReader desktop_state,
               MonitorLister monitors, TopologyHash topology_hash,
               std::shared_ptr<Clock> clock = SystemClock::instance());

  // One cursor sample; never throws.
  Json snapshot();

  // The sample without coordinates, taken now.
  static Json empty_sample(Clock& clock, const std::string& state = "unavailable",
                           const std::optional<std::string>& error_code = std::nullopt);
  // `sample` (an empty sample) filled with the cursor's flags and desktop point mapped onto
  // `monitors`.
  static Json map_cursor(Json sample, std::uint32_t flags, std::int64_t x, std::int64_t y,
                         const Json& monitors, const Json& topology_hash);

 private:
  Json sample();

  std::shared_ptr<platform::CursorApi> user32_;
  DesktopStateReader desktop_state_;
  MonitorLister monitors_;
  TopologyHash topology_hash_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace talvex::desktop
