/*
 * Draws rows of a simulated desktop into a BGRA buffer, computed only from a seed and the
 * coordinates, so any pixel can be drawn again without a stored image. The plane is tiled in 640
 * by 420 cells. A hash of the seed and the cell decides whether the cell holds a window and sets
 * its rectangle, title colour, shade and key. Further hashes of that key set each text line's
 * glyph count and each glyph's strokes, so the same row always comes out the same.
 */
#include "platform/simulated/framebuffer.h"

#include <algorithm>

namespace talvex::sim {
namespace {

// Desktop cells, each holding at most one window.
constexpr std::int64_t kCellWidth = 640;
constexpr std::int64_t kCellHeight = 420;
constexpr std::int64_t kTitleHeight = 30;
constexpr std::int64_t kLineHeight = 18;
constexpr std::int64_t kGlyphWidth = 7;
constexpr std::int64_t kGlyphHeight = 11;

std::uint64_t mix(std::uint64_t v) {
  v += 0x9E3779B97F4A7C15ULL;
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ULL;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBULL;
  return v ^ (v >> 31);
}

std::uint64_t hash3(std::uint64_t seed, std::int64_t a, std::int64_t b) {
  return mix(seed ^ mix(static_cast<std::uint64_t>(a) * 0x100000001B3ULL ^
                        mix(static_cast<std::uint64_t>(b))));
}

// Rounds toward negative infinity, so negative coordinates fall in the cell to their left:
// floor_div(-1, 640) is -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A 5x11 glyph made of strokes: vertical bars, horizontal bars and a diagonal, like letters.
bool glyph_bit(std::uint64_t g, std::int64_t col, std::int64_t row) {
  // Bit 0 picks a tall glyph starting at row 0 or a short one starting at row 3. Bits 1 to 7 each
  // add one stroke, and rows past 9 stay blank.
  const bool ascender = g & 1;
  const std::int64_t top = ascender ? 0 : 3;
  if (row < top || row > 9) return false;
  if ((g & 2) && col == 0) return true;
  if ((g & 4) && col == 4) return true;
  if ((g & 8) && row == top) return true;
  if ((g & 16) && row == 6) return true;
  if ((g & 32) && row == 9) return true;
  if ((g & 64) && col == 2 && row >= top) return true;
  if ((g & 128) && (row - top) == col * 2) return true;
  return false;
}

struct Window {
  bool present = false;
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint8_t title[3] = {0, 0, 0};
  bool dark = false;
  std::uint64_t key = 0;
};

Window window_of_cell(std::uint64_t seed, std::int64_t cx, std::int64_t cy) {
  Window w;
  const std::uint64_t r = hash3(seed, cx, cy);
  if ((r & 7) == 0) return w;  // bare wallpaper in about one cell of eight
  w.present = true;
  // The margins keep the window inside its cell: for cx 0 the left edge lands in 10..69 and the
  // right edge in 551..630.
  w.left = cx * kCellWidth + 10 + static_cast<std::int64_t>((r >> 8) % 60);
  w.top = cy * kCellHeight + 10 + static_cast<std::int64_t>((r >> 16) % 50);
  w.right = (cx + 1) * kCellWidth - 10 - static_cast<std::int64_t>((r >> 24) % 80);
  w.bottom = (cy + 1) * kCellHeight - 10 - static_cast<std::int64_t>((r >> 32) % 70);
  w.title[0] = static_cast<std::uint8_t>(40 + (r >> 40) % 160);
  w.title[1] = static_cast<std::uint8_t>(40 + (r >> 48) % 160);
  w.title[2] = static_cast<std::uint8_t>(40 + (r >> 56) % 160);
  w.dark = ((r >> 5) & 3) == 0;
  w.key = r;
  return w;
}

void put(std::uint8_t* p, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = 0;
}

}  // namespace

// Writes width pixels of row y starting at x0, four bytes each. The row is walked cell by cell, so
// the window and line hashes are computed once per cell, not once per pixel.
void fill_desktop_row(std::uint64_t seed, std::int64_t x0, std::int64_t y, std::int64_t width,
                      std::uint8_t* bgra) {
  const std::int64_t cy = floor_div(y, kCellHeight);
  std::int64_t x = x0;
  const std::int64_t end = x0 + width;
  while (x < end) {
    const std::int64_t cx = floor_div(x, kCellWidth);
    const std::int64_t cell_end = std::min(end, (cx + 1) * kCellWidth);
    const Window w = window_of_cell(seed, cx, cy);
    const bool in_rows = w.present && y >= w.top && y < w.bottom;
    // Text lines of the body: which line, which glyph row, how long the line is.
    const std::int64_t body_y = y - (w.top + kTitleHeight + 12);
    // Rows above the body give line -1. The body starts after the 30-pixel title and 12 pixels of
    // padding, so with top 100 the first text line is at row 142.
    const std::int64_t line = body_y >= 0 ? body_y / kLineHeight : -1;
    const std::int64_t glyph_row = body_y >= 0 ? body_y % kLineHeight : -1;
    const std::uint64_t line_hash = hash3(w.key, line, 7);
    // About one line in four is empty; the others get 0 to 79 glyphs.
    const std::int64_t line_glyphs =
        (line_hash & 3) == 0 ? 0 : static_cast<std::int64_t>(line_hash >> 8) % 80;
    for (; x < cell_end; ++x, bgra += 4) {
      if (!in_rows || x < w.left || x >= w.right) {
        // Wallpaper: a slow diagonal gradient.
        const std::int64_t d = (x + 2 * y);
        put(bgra, static_cast<std::uint8_t>(120 + ((d >> 5) & 63)),
            static_cast<std::uint8_t>(70 + ((y >> 4) & 31)), static_cast<std::uint8_t>(30 + ((x >> 6) & 31)));
        continue;
      }
      const bool border = x == w.left || x == w.right - 1 || y == w.top || y == w.bottom - 1;
      if (border) {
        put(bgra, 96, 96, 96);
      } else if (y < w.top + kTitleHeight) {
        put(bgra, w.title[0], w.title[1], w.title[2]);
      } else {
        const std::uint8_t bg = w.dark ? 32 : 250;
        const std::uint8_t fg = w.dark ? 220 : 28;
        bool ink = false;
        const std::int64_t text_x = x - (w.left + 12);
        // Ink stays 12 pixels inside the left, right and bottom edges. Only the first 11 of each
        // line's 18 rows hold glyphs, and each glyph takes 7 columns, of which 5 are drawn.
        if (glyph_row >= 0 && glyph_row < kGlyphHeight && text_x >= 0 &&
            y < w.bottom - 12 && x < w.right - 12) {
          const std::int64_t glyph = text_x / kGlyphWidth;
          const std::int64_t col = text_x % kGlyphWidth;
          if (glyph < line_glyphs && col < 5) {
            const std::uint64_t g = hash3(line_hash, glyph, 3);
            ink = (g % 6 != 0) && glyph_bit(g >> 3, col, glyph_row);  // one in six is a space
          }
        }
        put(bgra, ink ? fg : bg, ink ? fg : bg, ink ? fg : bg);
      }
    }
  }
}

}  // namespace talvex::sim
