// A native back end over a simulated PC of its own scratch folder, shared by the tests of
// the back end, of mode changes and of the monitor service (and their benchmarks), with the
// platform adapter over the same machine.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/platform_adapter.h"
#include "platform/simulated/simulated_display.h"
#include "platform/simulated/simulated_display_config.h"
#include "platform/simulated/simulated_driver.h"
#include "platform/simulated/simulated_input.h"
#include "platform/simulated/simulated_shell.h"
#include "platform/simulated/simulated_system.h"
#include "platform/simulated/simulated_windows.h"
#include "virtual_displays/native_backend.h"
#include "virtual_displays/test_fixtures.h"

namespace talvex::vdd {

// Display names the tests over the rig give the virtual monitors.
inline const std::string kDisplay11 = "\\\\.\\DISPLAY11";
inline const std::string kDisplay12 = "\\\\.\\DISPLAY12";

}  // namespace talvex::vdd

namespace talvex::vdd::testing {

// The back end's Windows services on a simulated PC, its desktop unlocked.
inline NativeLayer simulated_layer(const std::shared_ptr<sim::SimulatedPc>& pc) {
  NativeLayer layer;
  layer.setup = std::make_shared<sim::SimulatedDeviceSetup>(pc);
  layer.registry = std::make_shared<sim::SimulatedRegistry>(pc);
  layer.settings = std::make_shared<sim::SimulatedDisplaySettings>(pc);
  layer.display = sim::simulated_display_services(pc).display;
  layer.config = std::make_shared<sim::SimulatedDisplayConfig>(pc);
  layer.shell = std::make_shared<sim::SimulatedDriverShell>(pc);
  layer.desktop_unlocked = [] { return true; };
  return layer;
}

// The platform adapter over the same simulated PC, monitor names and identities included.
inline std::shared_ptr<desktop::PlatformAdapter> simulated_adapter(const std::shared_ptr<sim::SimulatedPc>& pc) {
  desktop::PlatformAdapterOptions options;
  options.open_native = [pc] {
    desktop::NativeServices services;
    services.display = sim::simulated_display_services(pc);
    services.windows = sim::simulated_window_services(pc);
    services.input = std::make_shared<sim::SimulatedInput>(pc);
    services.system = sim::simulated_system_services(pc);
    services.display_config = std::make_shared<sim::SimulatedDisplayConfig>(pc);
    return services;
  };
  return std::make_shared<desktop::PlatformAdapter>(std::move(options));
}

// A back end over a simulated PC of its own folder, on which the stand-in driver is installed.
struct Rig {
  explicit Rig(int count = 2, const std::function<void(NativeLayer&)>& adjust = nullptr)
      : pc(sim::SimulatedPc::open_folder(scratch / "pc")) {
    NativeLayer layer = simulated_layer(pc);
    setup = std::dynamic_pointer_cast<sim::SimulatedDeviceSetup>(layer.setup);
    if (adjust) adjust(layer);
    backend = std::make_unique<NativeWindowsBackend>([layer] { return layer; });
    if (count > 0) sim::simulated_driver_install(*pc, scratch.package(), count, "oem7.inf");
  }

  Json output(const std::string& id) {
    for (const Json& o : backend->outputs(nullptr)) {
      if (o["id"] == id) return o;
    }
    return nullptr;
  }
  void fault(const std::string& call, int at, std::uint32_t error) {
    pc->update([&](Json& s) {
      s["faults"].push_back(Json{{"call", call}, {"at", at}, {"times", 1}, {"error", error}, {"seen", 0}});
    });
  }
  int changes() {
    int n = 0;
    for (const Json& e : pc->journal_entries()) n += e.value("call", "") == "ChangeDisplaySettingsExW";
    return n;
  }

  Scratch scratch;
  std::shared_ptr<sim::SimulatedPc> pc;
  std::shared_ptr<sim::SimulatedDeviceSetup> setup;
  std::unique_ptr<NativeWindowsBackend> backend;
};

}  // namespace talvex::vdd::testing
