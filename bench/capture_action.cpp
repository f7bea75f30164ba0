// Whole-monitor screen.capture actions through the broker in process (the /api/execute path
// minus the socket: pipeline, adapter, PNG, Base64, caches, frame store and the reply body),
// against zlib level 3 over the same unfiltered rows measured in the same run; before them,
// the resident memory over a run of 4K captures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/capture_bench.h"
#include "common/json.h"
#include "desktop/platform_adapter.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_input.h"
#include "platform/simulated/simulated_pc.h"
#include "platform/simulated/simulated_system.h"
#include "platform/simulated/simulated_windows.h"
#include "service/broker/core.h"

namespace {

namespace fs = std::filesystem;
using talvex::Json;

constexpr const char* kMonitor = "\\\\.\\DISPLAY1";

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "talvex-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// A broker over the real platform adapter and a simulated PC with one monitor of this size.
class CaptureRig {
 public:
  CaptureRig(int width, int height) : root_(temp_folder()) {
    Json state = talvex::sim::SimulatedPc::default_state();
    state["monitors"][0]["width"] = width;
    state["monitors"][0]["height"] = height;
    auto pc = talvex::sim::SimulatedPc::in_memory(std::move(state));
    talvex::desktop::PlatformAdapterOptions adapter_options;
    adapter_options.open_native = [pc] {
      talvex::desktop::NativeServices services;
      services.display = talvex::sim::simulated_display_services(pc);
      services.windows = talvex::sim::simulated_window_services(pc);
      services.input = std::make_shared<talvex::sim::SimulatedInput>(pc);
      services.system = talvex::sim::simulated_system_services(pc);
      return services;
    };
    talvex::BrokerOptions options;
    options.data_dir = root_ / "data";
    options.adapter = std::make_shared<talvex::desktop::PlatformAdapter>(std::move(adapter_options));
    broker_ = talvex::Broker::create(options);
  }
  CaptureRig(const CaptureRig&) = delete;
  CaptureRig& operator=(const CaptureRig&) = delete;
  ~CaptureRig() {
    broker_->close();
    broker_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // One capture as a client receives it: the reply body's size, 0 when the action failed.
  std::size_t capture() {
    const Json request = {{"action", "screen.capture"},
                          {"args", {{"monitor_id", kMonitor}}},
                          {"request_id", "bench-capture-" + std::to_string(++count_)}};
    const Json reply = broker_->execute(talvex::Actor::admin(), request);
    const Json& status = reply["status"];
    if (!status.is_string() || status.get_ref<const std::string&>() != "completed") return 0;
    const std::string body = talvex::compact_json(reply);
    benchmark::DoNotOptimize(body.data());
    return body.size();
  }

 private:
  fs::path root_;
  std::shared_ptr<talvex::Broker> broker_;
  int count_ = 0;
};

// Steady state: the first capture of a process, which also builds the adapter's layer and
// faults in its buffers, is timed on its own and left out of the loop.
void BM_CaptureAction(benchmark::State& state) {
  CaptureRig rig(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto first_begin = std::chrono::steady_clock::now();
  std::size_t body = rig.capture();
  if (body == 0) state.SkipWithError("screen.capture failed");
  state.counters["first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_begin).count();
  for (auto _ : state) {
    body = rig.capture();
    if (body == 0) {
      state.SkipWithError("screen.capture failed");
      break;
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(body);
}

void BM_ZlibLevel3Floor(benchmark::State& state) { talvex::bench::zlib_level3_floor(state); }

// Milliseconds of the paired runs by size: the action and the floor, summed.
std::map<std::string, std::pair<double, double>> paired_ms;

// One capture and one floor compression in turn, so that both meet the same load of a shared
// machine; the ratio of their sums is the steadier figure.
void BM_CaptureActionPairedWithFloor(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  CaptureRig rig(width, height);
  const auto& rows = talvex::bench::capture_rows(width, height);
  std::vector<Bytef> out(compressBound(rows.raw_rows.size()));
  if (rig.capture() == 0) state.SkipWithError("screen.capture failed");
  double action_ms = 0, floor_ms = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const std::size_t body = rig.capture();
    const auto captured = std::chrono::steady_clock::now();
    const std::size_t compressed = talvex::bench::zlib_level3(rows, out);
    const auto end = std::chrono::steady_clock::now();
    if (body == 0 || compressed == 0) {
      state.SkipWithError("screen.capture or compress2 failed");
      break;
    }
    action_ms += std::chrono::duration<double, std::milli>(captured - begin).count();
    floor_ms += std::chrono::duration<double, std::milli>(end - captured).count();
  }
  state.counters["ratio"] = floor_ms > 0 ? action_ms / floor_ms : 0;
  paired_ms[std::to_string(width) + "/" + std::to_string(height)] = {action_ms, floor_ms};
}

// A longer minimum time keeps the comparison steadier on a shared machine.
BENCHMARK(BM_CaptureAction)->Args({1920, 1080})->Args({3840, 2160})->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibLevel3Floor)->Args({1920, 1080})->Args({3840, 2160})->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureActionPairedWithFloor)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->MinTime(4)
    ->Unit(benchmark::kMillisecond);

// A line of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Resets the peak resident size to the present one.
void reset_peak() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

// Twenty 4K captures in a fresh process state: the resident size after each, and the peak
// above the size before it, which is what one capture costs at its highest. After the first
// the resident size should grow only by the kept images (up to 8 Base64 texts).
void report_resident_growth() {
  CaptureRig rig(3840, 2160);
  const double before = status_mib("VmRSS");
  std::printf("4K captures, resident MiB after each (peak above the size before it):");
  std::size_t body = 0;
  double after_first = 0;
  for (int i = 1; i <= 20; ++i) {
    const double start = status_mib("VmRSS");
    reset_peak();
    body = rig.capture();
    if (body == 0) {
      std::printf(" capture failed\n");
      return;
    }
    const double now = status_mib("VmRSS");
    if (i == 1) after_first = now;
    std::printf(" %.1f (+%.1f)", now, status_mib("VmHWM") - start);
  }
  std::printf("\n4K: %.1f MiB before, %.1f after the first capture, %.1f after 20 (+%.1f after the "
              "first; 8 kept replies' images are about %.1f)\n",
              before, after_first, status_mib("VmRSS"), status_mib("VmRSS") - after_first,
              8.0 * static_cast<double>(body) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  report_resident_growth();
  talvex::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios("BM_CaptureAction", "screen.capture", "BM_ZlibLevel3Floor", 1.3);
  for (const auto& [size, ms] : paired_ms) {
    std::printf("%s paired: screen.capture and zlib level 3 in turn, ratio %.3f (aim <= 1.30)\n",
                size.c_str(), ms.second > 0 ? ms.first / ms.second : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
