// The simulated screen's content: a deterministic function of the desktop pixel position and
// a seed that looks like a desktop (flat window bodies, title bars, text-like strokes,
// gradient wallpaper), so that compressed captures have realistic sizes.
#pragma once

#include <cstdint>

namespace talvex::sim {

// Writes `width` pixels of desktop row `y` starting at desktop column `x0`, four bytes each:
// blue, green, red, 0.
void fill_desktop_row(std::uint64_t seed, std::int64_t x0, std::int64_t y, std::int64_t width,
                      std::uint8_t* bgra);

}  // namespace talvex::sim
