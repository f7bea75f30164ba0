// Whole-monitor screen.capture actions through the broker in process (the /api/execute path
// minus the socket: pipeline, adapter, PNG, Base64, caches, frame store and the reply body),
// against zlib level 3 over the same unfiltered rows measured in the same run; then the
// resident memory over a run of 4K captures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

// A longer minimum time keeps the comparison steadier on a shared machine.
BENCHMARK(BM_CaptureAction)->Args({1920, 1080})->Args({3840, 2160})->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibLevel3Floor)->Args({1920, 1080})->Args({3840, 2160})->MinTime(2)->Unit(benchmark::kMillisecond);

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Resident memory after each of 20 captures at 4K; after the first it should only grow by
// what the image cache and the frame store keep (one Base64 text per capture, up to 8).
void report_resident_growth() {
  CaptureRig rig(3840, 2160);
  const double before = resident_mib();
  double after_first = 0;
  double highest = 0;
  std::size_t body = 0;
  std::printf("resident MiB after each 4K capture:");
  for (int i = 1; i <= 20; ++i) {
    body = rig.capture();
    if (body == 0) {
      std::printf(" capture failed\n");
      return;
    }
    const double now = resident_mib();
    if (i == 1) after_first = now;
    if (now > highest) highest = now;
    std::printf(" %.1f", now);
  }
  const double last = resident_mib();
  std::printf("\n4K: before %.1f MiB, after the first capture %.1f MiB (+%.1f), after 20 %.1f MiB, "
              "highest %.1f MiB; reply %.1f MiB, so 8 kept images are about %.1f MiB\n",
              before, after_first, after_first - before, last, highest,
              static_cast<double>(body) / (1024.0 * 1024.0),
              8.0 * static_cast<double>(body) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  talvex::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios("BM_CaptureAction", "screen.capture", "BM_ZlibLevel3Floor", 1.3);
  report_resident_growth();
  benchmark::Shutdown();
  return 0;
}
