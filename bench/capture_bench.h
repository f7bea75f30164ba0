// What the capture benchmarks share: the simulated PC's default desktop content (the BGRA
// pixels of a monitor at the desktop origin and the same rows as a PNG encoder hands them to
// zlib: filter byte 0, then red, green, blue), the zlib level 3 floor over those rows that a
// capture is measured against, and a reporter that keeps each run's time for the ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/time_keeper.h"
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

// compress2 at level 3 over the rows into `out` (compressBound of them long): the
// compressed size, 0 when zlib fails.
inline std::size_t zlib_level3(const CaptureRows& rows, std::vector<Bytef>& out) {
  uLongf size = out.size();
  if (compress2(out.data(), &size, rows.raw_rows.data(), rows.raw_rows.size(), 3) != Z_OK) return 0;
  benchmark::DoNotOptimize(out.data());
  return size;
}

// compress2 at level 3 over the rows of a range(0) x range(1) capture.
inline void zlib_level3_floor(benchmark::State& state) {
  const CaptureRows& rows = capture_rows(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<Bytef> out(compressBound(rows.raw_rows.size()));
  std::size_t size = 0;
  for (auto _ : state) {
    size = zlib_level3(rows, out);
    if (size == 0) {
      state.SkipWithError("compress2 failed");
      break;
    }
  }
  state.counters["zlib_bytes"] = static_cast<double>(size);
}

// Keeps each run's time per iteration in milliseconds, by benchmark name without its
// "/min_time:..." part, so ratios can be printed after the table.
class RatioReporter : public TimeKeeper {
 public:
  // One line per capture size: the measured benchmark, the floor and their ratio.
  void print_ratios(const std::string& measured, const std::string& label,
                    const std::string& floor, double aim) const {
    for (const char* size : {"1920/1080", "3840/2160"}) {
      const auto m = times.find(measured + "/" + size);
      const auto f = times.find(floor + "/" + size);
      if (m == times.end() || f == times.end()) continue;
      // Processor time leaves out waits (the disk, a busy machine), so it is printed beside.
      const double cpu_ratio = cpu_times.at(measured + "/" + size) / cpu_times.at(floor + "/" + size);
      std::printf("%s: %s %.2f ms, zlib level 3 %.2f ms, ratio %.3f (aim <= %.2f); processor "
                  "time ratio %.3f\n",
                  size, label.c_str(), m->second, f->second, m->second / f->second, aim, cpu_ratio);
    }
  }
};

}  // namespace talvex::bench
