// PNG encoding of screen-like captures against the floor of zlib's compress2 at level 3 over
// the same raw rows (filter byte and RGB), measured in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/time_keeper.h"
#include "desktop/png_encoder.h"
#include "platform/simulated/framebuffer.h"

namespace {

// One capture's BGRA pixels next to the same pixels as the raw rows that go to zlib: each row is
// filter byte 0 and then red, green, blue, so 1 + 3 × width bytes (5,761 at 1920 wide).
struct Frame {
  int width;
  int height;
  std::vector<std::uint8_t> bgra;
  std::vector<std::uint8_t> raw_rows;
};

// Builds each size once and keeps it in the static map; map nodes do not move, so the returned
// reference stays valid after later sizes are added.
const Frame& frame(int width, int height) {
  static std::map<std::pair<int, int>, Frame> frames;
  auto key = std::make_pair(width, height);
  auto it = frames.find(key);
  if (it != frames.end()) return it->second;
  Frame f{width, height, {}, {}};
  const std::size_t w = static_cast<std::size_t>(width);
  f.bgra.resize(w * height * 4);
  for (int y = 0; y < height; ++y) talvex::sim::fill_desktop_row(1, 0, y, width, &f.bgra[y * w * 4]);
  f.raw_rows.reserve((1 + 3 * w) * height);
  for (int y = 0; y < height; ++y) {
    f.raw_rows.push_back(0);
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &f.bgra[(y * w + x) * 4];
      // The pixel bytes are in blue, green, red, alpha order, so p[2], p[1], p[0] gives red,
      // green, blue and alpha is dropped.
      f.raw_rows.insert(f.raw_rows.end(), {p[2], p[1], p[0]});
    }
  }
  return frames.emplace(key, std::move(f)).first->second;
}

void BM_EncodePng(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string png = talvex::desktop::encode_bgra_png(f.width, f.height, f.bgra);
    size = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}

void BM_Compress2Floor(benchmark::State& state) {
  const Frame& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // compressBound is the largest output compress2 can produce, so the buffer never runs short.
  std::vector<Bytef> out(compressBound(f.raw_rows.size()));
  uLongf size = 0;
  for (auto _ : state) {
    // compress2 reads the room available from `size` and writes back the compressed length, so
    // `size` is reset on every pass.
    size = out.size();
    if (compress2(out.data(), &size, f.raw_rows.data(), f.raw_rows.size(), 3) != Z_OK) {
      state.SkipWithError("compress2 failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["zlib_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_EncodePng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress2Floor)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  talvex::bench::TimeKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys are the benchmark names with their arguments; a size whose runs were filtered out is
  // skipped. For example, encode 11.5 ms against compress2 10 ms prints ratio 1.150.
  for (const char* size : {"1920/1080", "3840/2160"}) {
    const auto encode = reporter.times.find(std::string("BM_EncodePng/") + size);
    const auto floor = reporter.times.find(std::string("BM_Compress2Floor/") + size);
    if (encode == reporter.times.end() || floor == reporter.times.end()) continue;
    std::printf("%s: encode %.2f ms/frame, compress2 level 3 %.2f ms/frame, ratio %.3f (aim <= 1.15)\n",
                size, encode->second, floor->second, encode->second / floor->second);
  }
  benchmark::Shutdown();
  return 0;
}
