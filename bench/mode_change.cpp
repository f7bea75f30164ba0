// The guarded mode change round trip (1920 x 1080 to 2560 x 1440 and back) on the in-memory
// simulated PC, against a replay of every native call it made (device listings, registry,
// display devices, display configuration, display settings, the Windows folder), in the same
// order with the same arguments, straight on the model. The replay leaves out the back end's
// own work: records, the INF file's digest, comparisons.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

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

// What a replay needs besides the recorded arguments: the handles the model hands out again.
struct Replay {
  // Maps each handle seen while recording to the one the model returned during this replay; e.g. a
  // device list recorded as 5 and reopened as 9 makes later steps that captured 5 use 9.
  std::map<platform::Handle, platform::Handle> handles;
  // Handles never opened during the recording, such as predefined registry roots, are not in the
  // map and pass through unchanged.
  platform::Handle handle(platform::Handle recorded) const {
    const auto found = handles.find(recorded);
    return found == handles.end() ? recorded : found->second;
  }
};
using Script = std::vector<std::function<void(Replay&)>>;

// Each wrapper forwards to the model and, while recording, keeps a step that makes the same
// call with the same arguments and fresh output buffers.
class RecordingSetup : public platform::DeviceSetup {
 public:
  // script and on refer to Machine's members, which every wrapper shares, so one flag switches all
  // of them between forwarding alone and forwarding while recording.
  RecordingSetup(std::shared_ptr<platform::DeviceSetup> inner, Script& script, bool& on)
      : inner_(std::move(inner)), script_(script), on_(on) {}
  // The call is made first because the step needs the recorded handle to map it to the one the
  // replayed call returns.
  platform::Handle SetupDiGetClassDevsW(const platform::Guid& g, std::uint32_t f) override {
    const platform::Handle got = inner_->SetupDiGetClassDevsW(g, f);
    if (on_) script_.push_back([i = inner_, g, f, got](Replay& r) { r.handles[got] = i->SetupDiGetClassDevsW(g, f); });
    return got;
  }
  // Only the caller's cbSize is captured; the step fills a fresh DevInfoData, so the replay writes
  // into its own buffer rather than the recorded one.
  bool SetupDiEnumDeviceInfo(platform::Handle s, std::uint32_t n, platform::DevInfoData* d) override {
    if (on_) {
      script_.push_back([i = inner_, s, n, size = d->cbSize](Replay& r) {
        platform::DevInfoData data;
        data.cbSize = size;
        benchmark::DoNotOptimize(i->SetupDiEnumDeviceInfo(r.handle(s), n, &data));
      });
    }
    return inner_->SetupDiEnumDeviceInfo(s, n, d);
  }
  // The step keeps the buffer capacity n, not its contents, and allocates n characters on replay;
  // an n of 0 replays with an empty buffer.
  bool SetupDiGetDeviceInstanceIdW(platform::Handle s, const platform::DevInfoData& d, char16_t* b, std::uint32_t n,
                                   std::uint32_t* req) override {
    if (on_) {
      script_.push_back([i = inner_, s, d, n](Replay& r) {
        std::vector<char16_t> buffer(n);
        std::uint32_t required = 0;
        benchmark::DoNotOptimize(i->SetupDiGetDeviceInstanceIdW(r.handle(s), d, buffer.data(), n, &required));
      });
    }
    return inner_->SetupDiGetDeviceInstanceIdW(s, d, b, n, req);
  }
  // Property code and capacity are kept, while type and required size are written to locals the
  // replay discards.
  bool SetupDiGetDeviceRegistryPropertyW(platform::Handle s, const platform::DevInfoData& d, std::uint32_t p,
                                         std::uint32_t* t, std::uint8_t* b, std::uint32_t n,
                                         std::uint32_t* req) override {
    if (on_) {
      script_.push_back([i = inner_, s, d, p, n](Replay& r) {
        std::vector<std::uint8_t> buffer(n);
        std::uint32_t type = 0, required = 0;
        benchmark::DoNotOptimize(
            i->SetupDiGetDeviceRegistryPropertyW(r.handle(s), d, p, &type, buffer.data(), n, &required));
      });
    }
    return inner_->SetupDiGetDeviceRegistryPropertyW(s, d, p, t, b, n, req);
  }
  // The list is destroyed through the mapped handle, so the replay frees the list its own
  // enumeration opened.
  bool SetupDiDestroyDeviceInfoList(platform::Handle s) override {
    if (on_) script_.push_back([i = inner_, s](Replay& r) { i->SetupDiDestroyDeviceInfoList(r.handle(s)); });
    return inner_->SetupDiDestroyDeviceInfoList(s);
  }
  // Recorded so the replay repeats every last_error query made during the round trip.
  std::uint32_t last_error() override {
    if (on_) script_.push_back([i = inner_](Replay&) { benchmark::DoNotOptimize(i->last_error()); });
    return inner_->last_error();
  }

 private:
  std::shared_ptr<platform::DeviceSetup> inner_;
  Script& script_;
  bool& on_;
};

class RecordingRegistry : public platform::Registry {
 public:
  RecordingRegistry(std::shared_ptr<platform::Registry> inner, Script& script, bool& on)
      : inner_(std::move(inner)), script_(script), on_(on) {}
  // The key is opened first so *out holds the recorded handle. The step stores the replay's new
  // key under it, so later queries, writes and closes on that key reach the right one.
  std::int32_t RegOpenKeyExW(platform::Handle k, const std::u16string& sub, std::uint32_t o, std::uint32_t sam,
                             platform::Handle* out) override {
    const std::int32_t status = inner_->RegOpenKeyExW(k, sub, o, sam, out);
    if (on_) {
      script_.push_back([i = inner_, k, sub, o, sam, got = *out](Replay& r) {
        platform::Handle key = 0;
        i->RegOpenKeyExW(r.handle(k), sub, o, sam, &key);
        r.handles[got] = key;
      });
    }
    return status;
  }
  // with_data keeps whether the caller asked for the value or only its size. The replay passes a
  // null buffer in the first case and an n-byte buffer in the second, with got starting at n.
  std::int32_t RegQueryValueExW(platform::Handle k, const std::u16string& name, std::uint32_t* t, std::uint8_t* d,
                                std::uint32_t* size) override {
    if (on_) {
      script_.push_back([i = inner_, k, name, with_data = d != nullptr, n = *size](Replay& r) {
        std::vector<std::uint8_t> buffer(n);
        std::uint32_t type = 0, got = n;
        benchmark::DoNotOptimize(i->RegQueryValueExW(r.handle(k), name, &type, with_data ? buffer.data() : nullptr, &got));
      });
    }
    return inner_->RegQueryValueExW(k, name, t, d, size);
  }
  std::int32_t RegCloseKey(platform::Handle k) override {
    if (on_) script_.push_back([i = inner_, k](Replay& r) { i->RegCloseKey(r.handle(k)); });
    return inner_->RegCloseKey(k);
  }
  std::int32_t RegSetValueExW(platform::Handle k, const std::u16string& name, std::uint32_t t, const std::uint8_t* d,
                              std::uint32_t n) override {
    if (on_) {
      // The value bytes are copied into the step because the caller's buffer need not outlive the
      // call.
      script_.push_back([i = inner_, k, name, t, bytes = std::vector<std::uint8_t>(d, d + n)](Replay& r) {
        i->RegSetValueExW(r.handle(k), name, t, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
      });
    }
    return inner_->RegSetValueExW(k, name, t, d, n);
  }
  // Same scheme as RegOpenKeyExW; the replay's disposition is written to a local and dropped.
  std::int32_t RegCreateKeyExW(platform::Handle k, const std::u16string& sub, std::uint32_t o, std::uint32_t sam,
                               platform::Handle* out, std::uint32_t* disposition) override {
    const std::int32_t status = inner_->RegCreateKeyExW(k, sub, o, sam, out, disposition);
    if (on_) {
      script_.push_back([i = inner_, k, sub, o, sam, got = *out](Replay& r) {
        platform::Handle key = 0;
        std::uint32_t created = 0;
        i->RegCreateKeyExW(r.handle(k), sub, o, sam, &key, &created);
        r.handles[got] = key;
      });
    }
    return status;
  }

 private:
  std::shared_ptr<platform::Registry> inner_;
  Script& script_;
  bool& on_;
};

class RecordingSettings : public platform::DisplaySettings {
 public:
  RecordingSettings(std::shared_ptr<platform::DisplaySettings> inner, Script& script, bool& on)
      : inner_(std::move(inner)), script_(script), on_(on) {}
  // Display settings are addressed by device name, not by handle, so these steps ignore the
  // Replay.
  bool EnumDisplaySettingsW(const std::u16string& d, std::uint32_t n, platform::DevMode* m) override {
    if (on_) {
      script_.push_back([i = inner_, d, n, size = m->dmSize](Replay&) {
        platform::DevMode mode;
        mode.dmSize = size;
        benchmark::DoNotOptimize(i->EnumDisplaySettingsW(d, n, &mode));
      });
    }
    return inner_->EnumDisplaySettingsW(d, n, m);
  }
  bool EnumDisplaySettingsExW(const std::u16string& d, std::uint32_t n, platform::DevMode* m, std::uint32_t f) override {
    if (on_) {
      script_.push_back([i = inner_, d, n, f, size = m->dmSize](Replay&) {
        platform::DevMode mode;
        mode.dmSize = size;
        benchmark::DoNotOptimize(i->EnumDisplaySettingsExW(d, n, &mode, f));
      });
    }
    return inner_->EnumDisplaySettingsExW(d, n, m, f);
  }
  // The DevMode is captured by value, so each replay applies the same mode the back end asked for.
  std::int32_t ChangeDisplaySettingsExW(const std::u16string& d, const platform::DevMode& m, std::uint32_t f) override {
    if (on_) script_.push_back([i = inner_, d, m, f](Replay&) { benchmark::DoNotOptimize(i->ChangeDisplaySettingsExW(d, m, f)); });
    return inner_->ChangeDisplaySettingsExW(d, m, f);
  }

 private:
  std::shared_ptr<platform::DisplaySettings> inner_;
  Script& script_;
  bool& on_;
};

class RecordingDisplay : public platform::Display {
 public:
  RecordingDisplay(std::shared_ptr<platform::Display> inner, Script& script, bool& on)
      : inner_(std::move(inner)), script_(script), on_(on) {}
  // The caller's callback is not kept; the replay enumerates with one that returns true for every
  // monitor.
  bool EnumDisplayMonitors(const platform::MonitorEnumProc& proc) override {
    if (on_) {
      script_.push_back([i = inner_](Replay&) {
        benchmark::DoNotOptimize(i->EnumDisplayMonitors([](platform::Handle, const platform::Rect&) { return true; }));
      });
    }
    return inner_->EnumDisplayMonitors(proc);
  }
  // The monitor handle is passed as recorded rather than through the Replay map.
  bool GetMonitorInfoW(platform::Handle m, platform::MonitorInfoEx* info) override {
    if (on_) {
      script_.push_back([i = inner_, m, size = info->cbSize](Replay&) {
        platform::MonitorInfoEx got;
        got.cbSize = size;
        benchmark::DoNotOptimize(i->GetMonitorInfoW(m, &got));
      });
    }
    return inner_->GetMonitorInfoW(m, info);
  }
  bool EnumDisplayDevicesW(const std::u16string& d, std::uint32_t n, platform::DisplayDevice* out,
                           std::uint32_t f) override {
    if (on_) {
      script_.push_back([i = inner_, d, n, f, size = out->cb](Replay&) {
        platform::DisplayDevice device;
        device.cb = size;
        benchmark::DoNotOptimize(i->EnumDisplayDevicesW(d, n, &device, f));
      });
    }
    return inner_->EnumDisplayDevicesW(d, n, out, f);
  }
  // DPI awareness calls are forwarded but not recorded, so the replay leaves them out.
  bool HasSetThreadDpiAwarenessContext() override { return inner_->HasSetThreadDpiAwarenessContext(); }
  platform::DpiAwarenessContext SetThreadDpiAwarenessContext(platform::DpiAwarenessContext c) override {
    return inner_->SetThreadDpiAwarenessContext(c);
  }
  std::uint32_t last_error() override {
    if (on_) script_.push_back([i = inner_](Replay&) { benchmark::DoNotOptimize(i->last_error()); });
    return inner_->last_error();
  }

 private:
  std::shared_ptr<platform::Display> inner_;
  Script& script_;
  bool& on_;
};

class RecordingConfig : public platform::DisplayConfig {
 public:
  RecordingConfig(std::shared_ptr<platform::DisplayConfig> inner, Script& script, bool& on)
      : inner_(std::move(inner)), script_(script), on_(on) {}
  // Only the flags are kept; the replay's path and mode counts go to discarded locals.
  std::int32_t GetDisplayConfigBufferSizes(std::uint32_t f, std::uint32_t* paths, std::uint32_t* modes) override {
    if (on_) {
      script_.push_back([i = inner_, f](Replay&) {
        std::uint32_t p = 0, m = 0;
        benchmark::DoNotOptimize(i->GetDisplayConfigBufferSizes(f, &p, &m));
      });
    }
    return inner_->GetDisplayConfigBufferSizes(f, paths, modes);
  }
  // The step captures the counts the caller passed in and allocates arrays of that size, so the
  // replay queries with the same capacities.
  std::int32_t QueryDisplayConfig(std::uint32_t f, std::uint32_t* np, platform::DisplayConfigPathInfo* paths,
                                  std::uint32_t* nm, platform::DisplayConfigModeInfo* modes) override {
    if (on_) {
      script_.push_back([i = inner_, f, p = *np, m = *nm](Replay&) {
        std::vector<platform::DisplayConfigPathInfo> path_buffer(p);
        std::vector<platform::DisplayConfigModeInfo> mode_buffer(m);
        std::uint32_t paths_in = p, modes_in = m;
        benchmark::DoNotOptimize(i->QueryDisplayConfig(f, &paths_in, path_buffer.data(), &modes_in, mode_buffer.data()));
      });
    }
    return inner_->QueryDisplayConfig(f, np, paths, nm, modes);
  }
  // Serves the three DisplayConfigGetDeviceInfo overloads. The replay copies only the request
  // header into a default-built Request, so the answer fields start fresh.
  template <typename Request>
  std::int32_t info(Request* request) {
    if (on_) {
      script_.push_back([i = inner_, header = request->header](Replay&) {
        Request fresh;
        fresh.header = header;
        benchmark::DoNotOptimize(i->DisplayConfigGetDeviceInfo(&fresh));
      });
    }
    return inner_->DisplayConfigGetDeviceInfo(request);
  }
  std::int32_t DisplayConfigGetDeviceInfo(platform::DisplayConfigSourceDeviceName* r) override { return info(r); }
  std::int32_t DisplayConfigGetDeviceInfo(platform::DisplayConfigTargetDeviceName* r) override { return info(r); }
  std::int32_t DisplayConfigGetDeviceInfo(platform::DisplayConfigAdapterName* r) override { return info(r); }
  std::int32_t SetDisplayConfig(std::uint32_t np, const platform::DisplayConfigPathInfo* paths, std::uint32_t nm,
                                const platform::DisplayConfigModeInfo* modes, std::uint32_t f) override {
    if (on_) {
      // Paths and modes are copied into vectors, so the replay sets the same configuration the
      // back end set.
      script_.push_back([i = inner_, f, p = std::vector(paths, paths + np), m = std::vector(modes, modes + nm)](Replay&) {
        benchmark::DoNotOptimize(i->SetDisplayConfig(static_cast<std::uint32_t>(p.size()), p.data(),
                                                     static_cast<std::uint32_t>(m.size()), m.data(), f));
      });
    }
    return inner_->SetDisplayConfig(np, paths, nm, modes, f);
  }

 private:
  std::shared_ptr<platform::DisplayConfig> inner_;
  Script& script_;
  bool& on_;
};

class RecordingShell : public platform::DriverShell {
 public:
  RecordingShell(std::shared_ptr<platform::DriverShell> inner, Script& script, bool& on)
      : inner_(std::move(inner)), script_(script), on_(on) {}
  // Process launch, waits, handle closing, the admin check and last_error pass straight through
  // unrecorded.
  bool ShellExecuteExW(platform::DriverShellExecuteInfo* info) override { return inner_->ShellExecuteExW(info); }
  std::uint32_t WaitForSingleObject(platform::Handle h, std::uint32_t ms) override {
    return inner_->WaitForSingleObject(h, ms);
  }
  bool CloseHandle(platform::Handle h) override { return inner_->CloseHandle(h); }
  std::int32_t SHGetKnownFolderPath(const platform::KnownFolderId& id, std::uint32_t f, platform::Handle t,
                                    char16_t** path) override {
    if (on_) {
      // The replay frees its own answer, as the caller frees the recorded one.
      script_.push_back([i = inner_, id, f, t](Replay&) {
        char16_t* got = nullptr;
        if (i->SHGetKnownFolderPath(id, f, t, &got) == 0) i->CoTaskMemFree(got);
      });
    }
    return inner_->SHGetKnownFolderPath(id, f, t, path);
  }
  void CoTaskMemFree(void* memory) override { inner_->CoTaskMemFree(memory); }
  // The step keeps the capacity n and replays into its own buffer of n characters.
  std::uint32_t GetWindowsDirectoryW(char16_t* b, std::uint32_t n) override {
    if (on_) {
      script_.push_back([i = inner_, n](Replay&) {
        std::vector<char16_t> buffer(n);
        benchmark::DoNotOptimize(i->GetWindowsDirectoryW(buffer.data(), n));
      });
    }
    return inner_->GetWindowsDirectoryW(b, n);
  }
  bool IsUserAnAdmin() override { return inner_->IsUserAnAdmin(); }
  std::uint32_t last_error() override { return inner_->last_error(); }

 private:
  std::shared_ptr<platform::DriverShell> inner_;
  Script& script_;
  bool& on_;
};

// Builds an in-memory simulated PC and wraps each of its services in a recorder sharing script and
// recording. It hands the back end a factory that returns the same layer every time. recording
// starts false, so by default the wrappers only forward.
struct Machine {
  Machine() : pc(sim::SimulatedPc::in_memory()) {
    vdd::NativeLayer layer;
    layer.setup = std::make_shared<RecordingSetup>(std::make_shared<sim::SimulatedDeviceSetup>(pc), script, recording);
    layer.registry = std::make_shared<RecordingRegistry>(std::make_shared<sim::SimulatedRegistry>(pc), script, recording);
    layer.settings =
        std::make_shared<RecordingSettings>(std::make_shared<sim::SimulatedDisplaySettings>(pc), script, recording);
    layer.display = std::make_shared<RecordingDisplay>(sim::simulated_display_services(pc).display, script, recording);
    layer.config = std::make_shared<RecordingConfig>(std::make_shared<sim::SimulatedDisplayConfig>(pc), script, recording);
    layer.shell = std::make_shared<RecordingShell>(std::make_shared<sim::SimulatedDriverShell>(pc), script, recording);
    // The desktop check always answers unlocked.
    layer.desktop_unlocked = [] { return true; };
    // The factory copies layer, so every copy shares the same wrapper objects and thus the same
    // script and flag.
    backend = std::make_unique<vdd::NativeWindowsBackend>([layer] { return layer; });
    sim::simulated_driver_install(*pc, std::filesystem::path(TALVEX_SOURCE_DIR) / "drivers" / "mttvdd", 1, "oem7.inf");
  }
  // Goes to 2560 x 1440 and back to 1920 x 1080, so each round trip ends in the mode the next one
  // starts from.
  void round_trip() {
    // The progress callback ignores its value.
    vdd::set_mode(*backend, "\\\\.\\DISPLAY11", 2560, 1440, 60, "landscape", [](double) {});
    vdd::set_mode(*backend, "\\\\.\\DISPLAY11", 1920, 1080, 60, "landscape", [](double) {});
  }
  // backend is declared last, so it and the wrappers its factory holds are destroyed before the
  // script and flag they reference.
  std::shared_ptr<sim::SimulatedPc> pc;
  Script script;
  bool recording = false;
  std::unique_ptr<vdd::NativeWindowsBackend> backend;
};

// recording stays false, so each call adds only the wrappers' flag check to the back end's own
// work.
void BM_GuardedRoundTrip(benchmark::State& state) {
  Machine machine;
  for (auto _ : state) machine.round_trip();
}
BENCHMARK(BM_GuardedRoundTrip)->Unit(benchmark::kMicrosecond);

// Records exactly one round trip and copies the script. Each step calls the simulated service it
// captured directly, so replaying records nothing and acts on the same model PC.
void BM_ReplayedNativeCalls(benchmark::State& state) {
  Machine machine;
  machine.recording = true;
  machine.round_trip();
  machine.recording = false;
  const Script script = machine.script;
  for (auto _ : state) {
    // A fresh Replay per iteration starts the handle map empty, and each replay reopens every
    // handle it uses.
    Replay replay;
    for (const auto& step : script) step(replay);
  }
  // The number of recorded steps, that is, the native calls made in one round trip.
  state.counters["native_calls"] = static_cast<double>(script.size());
}
BENCHMARK(BM_ReplayedNativeCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

// Prints guarded over replayed time, e.g. 400 us against 250 us gives 1.60, only when both
// benchmarks ran.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  talvex::bench::TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const auto guarded = keeper.times.find("BM_GuardedRoundTrip");
  const auto replay = keeper.times.find("BM_ReplayedNativeCalls");
  if (guarded != keeper.times.end() && replay != keeper.times.end()) {
    std::printf("guarded round trip %.0f us, replayed native calls %.0f us, ratio %.2f (aim <= 2)\n",
                guarded->second, replay->second, guarded->second / replay->second);
  }
  benchmark::Shutdown();
  return 0;
}
