// PNG encoding of screen-like captures against the floor of zlib's compress2 at level 3 over
// the same raw rows (filter byte and RGB), measured in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "desktop/png_encoder.h"
#include "bench/capture_rows.h"

namespace {

const talvex::bench::CaptureRows& frame(int width, int height) {
  return talvex::bench::capture_rows(width, height);
}

void BM_EncodePng(benchmark::State& state) {
  const talvex::bench::CaptureRows& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string png = talvex::desktop::encode_bgra_png(f.width, f.height, f.bgra);
    size = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}

void BM_Compress2Floor(benchmark::State& state) {
  const talvex::bench::CaptureRows& f = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<Bytef> out(compressBound(f.raw_rows.size()));
  uLongf size = 0;
  for (auto _ : state) {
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

// Keeps each run's time per frame so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ms[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"1920/1080", "3840/2160"}) {
    const auto encode = reporter.ms.find(std::string("BM_EncodePng/") + size);
    const auto floor = reporter.ms.find(std::string("BM_Compress2Floor/") + size);
    if (encode == reporter.ms.end() || floor == reporter.ms.end()) continue;
    std::printf("%s: encode %.2f ms/frame, compress2 level 3 %.2f ms/frame, ratio %.3f (aim <= 1.15)\n",
                size, encode->second, floor->second, encode->second / floor->second);
  }
  benchmark::Shutdown();
  return 0;
}
