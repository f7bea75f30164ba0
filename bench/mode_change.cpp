// The guarded mode change round trip (1920 x 1080 to 2560 x 1440 and back) on the in-memory
// simulated PC, against a replay of the display-settings calls it made, straight on the model.
// The device listings of each check of the target are not part of the replay.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/time_keeper.h"

#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_display_config.h"
#include "platform/simulated/simulated_driver.h"
#include "platform/simulated/simulated_shell.h"
#include "platform/simulated/simulated_system.h"
#include "virtual_displays/mode_change.h"
#include "virtual_displays/native_backend.h"

namespace {

using namespace talvex;

struct Call {
  int kind;  // 0 EnumDisplaySettingsW, 1 EnumDisplaySettingsExW, 2 ChangeDisplaySettingsExW
  std::u16string device;
  std::uint32_t number;
  std::uint32_t flags;
  platform::DevMode mode;
};

class RecordingSettings : public platform::DisplaySettings {
 public:
  explicit RecordingSettings(std::shared_ptr<platform::DisplaySettings> inner) : inner_(std::move(inner)) {}
  bool EnumDisplaySettingsW(const std::u16string& d, std::uint32_t n, platform::DevMode* m) override {
    if (recording) calls.push_back({0, d, n, 0, {}});
    return inner_->EnumDisplaySettingsW(d, n, m);
  }
  bool EnumDisplaySettingsExW(const std::u16string& d, std::uint32_t n, platform::DevMode* m, std::uint32_t f) override {
    if (recording) calls.push_back({1, d, n, f, {}});
    return inner_->EnumDisplaySettingsExW(d, n, m, f);
  }
  std::int32_t ChangeDisplaySettingsExW(const std::u16string& d, const platform::DevMode& m, std::uint32_t f) override {
    if (recording) calls.push_back({2, d, 0, f, m});
    return inner_->ChangeDisplaySettingsExW(d, m, f);
  }
  bool recording = false;
  std::vector<Call> calls;

 private:
  std::shared_ptr<platform::DisplaySettings> inner_;
};

struct Machine {
  Machine() : pc(sim::SimulatedPc::in_memory()) {
    settings = std::make_shared<sim::SimulatedDisplaySettings>(pc);
    recorder = std::make_shared<RecordingSettings>(settings);
    vdd::NativeLayer layer;
    layer.setup = std::make_shared<sim::SimulatedDeviceSetup>(pc);
    layer.registry = std::make_shared<sim::SimulatedRegistry>(pc);
    layer.settings = recorder;
    layer.display = sim::simulated_display_services(pc).display;
    layer.config = std::make_shared<sim::SimulatedDisplayConfig>(pc);
    layer.shell = std::make_shared<sim::SimulatedDriverShell>(pc);
    layer.desktop_unlocked = [] { return true; };
    backend = std::make_unique<vdd::NativeWindowsBackend>([layer] { return layer; });
    sim::simulated_driver_install(*pc, std::filesystem::path(TALVEX_SOURCE_DIR) / "drivers" / "mttvdd", 1, "oem7.inf");
  }
  void round_trip() {
    vdd::set_mode(*backend, "\\\\.\\DISPLAY11", 2560, 1440, 60, "landscape", [](double) {});
    vdd::set_mode(*backend, "\\\\.\\DISPLAY11", 1920, 1080, 60, "landscape", [](double) {});
  }
  std::shared_ptr<sim::SimulatedPc> pc;
  std::shared_ptr<sim::SimulatedDisplaySettings> settings;
  std::shared_ptr<RecordingSettings> recorder;
  std::unique_ptr<vdd::NativeWindowsBackend> backend;
};

void BM_GuardedRoundTrip(benchmark::State& state) {
  Machine machine;
  for (auto _ : state) machine.round_trip();
}
BENCHMARK(BM_GuardedRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ReplayedNativeCalls(benchmark::State& state) {
  Machine machine;
  machine.recorder->recording = true;
  machine.round_trip();
  const std::vector<Call> calls = machine.recorder->calls;
  for (auto _ : state) {
    for (const Call& c : calls) {
      platform::DevMode mode;
      mode.dmSize = platform::kDevModeSize;
      if (c.kind == 0) {
        benchmark::DoNotOptimize(machine.settings->EnumDisplaySettingsW(c.device, c.number, &mode));
      } else if (c.kind == 1) {
        benchmark::DoNotOptimize(machine.settings->EnumDisplaySettingsExW(c.device, c.number, &mode, c.flags));
      } else {
        benchmark::DoNotOptimize(machine.settings->ChangeDisplaySettingsExW(c.device, c.mode, c.flags));
      }
    }
  }
  state.counters["native_calls"] = static_cast<double>(calls.size());
}
BENCHMARK(BM_ReplayedNativeCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  talvex::bench::TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const auto guarded = keeper.times.find("BM_GuardedRoundTrip");
  const auto replay = keeper.times.find("BM_ReplayedNativeCalls");
  if (guarded != keeper.times.end() && replay != keeper.times.end()) {
    std::printf("guarded round trip %.0f us, replayed display-settings calls %.0f us, ratio %.2f (aim <= 2)\n",
                guarded->second, replay->second, guarded->second / replay->second);
  }
  benchmark::Shutdown();
  return 0;
}
