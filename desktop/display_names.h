// Monitor names from the Windows display configuration: the names Windows knows for the
// physical monitors behind each GDI display, where they came from, whether they are
// ambiguous (a cloned display drives several monitors) and a stable identity key for
// monitor preferences. Only read; neither operation ever fails.
#pragma once

#include "common/json.h"
#include "platform/display.h"
#include "platform/display_config.h"

namespace talvex::desktop {

// At most this many paths and modes are accepted from Windows.
inline constexpr std::uint32_t kMaxDisplayPaths = 4096;
inline constexpr std::uint32_t kMaxDisplayModes = 16384;

// The name lookup {names_by_gdi: {GDI device name: [target...]}, query_succeeded}, each
// target {name, device_path, active, from_edid, lookup_succeeded} in path order. Empty (and
// query_succeeded false) when Windows cannot answer or `config` is null.
Json query_monitor_names(platform::DisplayConfig* config, platform::Display& display,
                         bool include_inactive = false);

// The lookup that Windows could not answer.
Json empty_name_lookup();

// The monitor records (each with id and name) decorated with the lookup's names and
// identities, in the same order; EDID name indexes are counted in that order, so the adapter
// passes its list before sorting it.
Json apply_monitor_names(const Json& monitors, const Json& lookup);

}  // namespace talvex::desktop
