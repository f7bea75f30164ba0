// The simulated PC's default desktop content as the capture benchmarks feed it: the BGRA
// pixels of a monitor at the desktop origin and the same rows as a PNG encoder hands them to
// zlib (filter byte 0, then red, green, blue), the floor a capture is measured against.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/simulated/framebuffer.h"

namespace talvex::bench {

struct CaptureRows {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
  std::vector<std::uint8_t> raw_rows;
};

inline const CaptureRows& capture_rows(int width, int height, std::uint64_t seed = 1) {
  static std::map<std::pair<int, int>, CaptureRows> made;
  const auto key = std::make_pair(width, height);
  if (auto it = made.find(key); it != made.end()) return it->second;
  CaptureRows f;
  f.width = width;
  f.height = height;
  const std::size_t w = static_cast<std::size_t>(width);
  f.bgra.resize(w * height * 4);
  for (int y = 0; y < height; ++y) sim::fill_desktop_row(seed, 0, y, width, &f.bgra[y * w * 4]);
  f.raw_rows.reserve((1 + 3 * w) * height);
  for (int y = 0; y < height; ++y) {
    f.raw_rows.push_back(0);
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &f.bgra[(y * w + x) * 4];
      f.raw_rows.insert(f.raw_rows.end(), {p[2], p[1], p[0]});
    }
  }
  return made.emplace(key, std::move(f)).first->second;
}

}  // namespace talvex::bench
