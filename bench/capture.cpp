// PNG encoding of screen-like captures against the floor of zlib's compress2 at level 3 over
// the same raw rows (filter byte and RGB), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/capture_bench.h"
#include "desktop/png_encoder.h"

namespace {

void BM_EncodePng(benchmark::State& state) {
  const auto& f =
      talvex::bench::capture_rows(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string png = talvex::desktop::encode_bgra_png(f.width, f.height, f.bgra);
    size = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}

void BM_Compress2Floor(benchmark::State& state) { talvex::bench::zlib_level3_floor(state); }

BENCHMARK(BM_EncodePng)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress2Floor)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  talvex::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios("BM_EncodePng", "encode", "BM_Compress2Floor", 1.15);
  benchmark::Shutdown();
  return 0;
}
