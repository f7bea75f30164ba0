// monitor.list through the broker (pipeline, request record, the monitor service's decoration
// with a fresh driver status and the preference store) on the in-memory simulated PC with two
// virtual outputs, against the platform adapter's bare monitor list measured in the same run;
// beside them the monitor service's answer alone and the driver status it fetches, to show
// where the time goes (the pipeline's request record is committed to disk on every call).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "bench/time_keeper.h"
#include "service/broker/core.h"
#include "virtual_displays/backend_rig.h"
#include "virtual_displays/monitor_service.h"
#include "virtual_displays/native_backend.h"
#include "virtual_displays/virtual_display.h"

namespace {

namespace fs = std::filesystem;
using namespace talvex;

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "talvex-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

class ListRig {
 public:
  ListRig() : root_(temp_folder()), pc_(sim::SimulatedPc::in_memory()) {
    const fs::path package = fs::path(TALVEX_SOURCE_DIR) / "drivers" / "mttvdd";
    sim::simulated_driver_install(*pc_, package, 2, "oem7.inf");
    auto pc = pc_;
    adapter_ = vdd::testing::simulated_adapter(pc);
    const vdd::NativeLayer layer = vdd::testing::simulated_layer(pc);
    vdd::VirtualDisplayOptions controller;
    controller.data_dir = root_ / "data";
    controller.package_folder = package;
    controller.backend = std::make_shared<vdd::NativeWindowsBackend>([layer] { return layer; });
    controller.shell = [pc] { return std::make_shared<sim::SimulatedDriverShell>(pc); };

    BrokerOptions options;
    options.data_dir = root_ / "data";
    options.adapter = adapter_;
    options.virtual_display = std::make_shared<vdd::VirtualDisplayController>(std::move(controller));
    options.components.monitor_service = [](Broker& broker) {
      const std::shared_ptr<MonitorHost> host(broker.shared_from_this(), static_cast<MonitorHost*>(&broker));
      return vdd::make_monitor_service(host, broker.data_dir());
    };
    broker_ = Broker::create(options);
  }
  ListRig(const ListRig&) = delete;
  ListRig& operator=(const ListRig&) = delete;
  ~ListRig() {
    broker_->close();
    broker_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The number of monitors listed, 0 when the action failed.
  std::size_t decorated() {
    const Json reply = broker_->execute(
        Actor::admin(), {{"action", "monitor.list"}, {"request_id", "bench-list-" + std::to_string(++count_)}});
    if (reply.value("status", "") != "completed") return 0;
    return reply["result"]["monitors"].size();
  }
  std::size_t bare() { return adapter_->execute("monitor.list", Json::object())["monitors"].size(); }
  // The parts of the decorated list: the service's answer alone and the driver status.
  std::size_t service() {
    std::lock_guard guard(broker_->lock());
    return broker_->monitors()->list(*adapter_, Json::object())["monitors"].size();
  }
  std::size_t driver_status() { return broker_->virtual_display()->status()["outputs"].size(); }

 private:
  fs::path root_;
  std::shared_ptr<sim::SimulatedPc> pc_;
  std::shared_ptr<desktop::PlatformAdapter> adapter_;
  std::shared_ptr<Broker> broker_;
  int count_ = 0;
};

void BM_DecoratedMonitorList(benchmark::State& state) {
  ListRig rig;
  if (rig.decorated() != 3) state.SkipWithError("monitor.list did not list the three monitors");
  for (auto _ : state) benchmark::DoNotOptimize(rig.decorated());
}
BENCHMARK(BM_DecoratedMonitorList)->MinTime(1)->Unit(benchmark::kMicrosecond);

void BM_AdapterMonitorList(benchmark::State& state) {
  ListRig rig;
  if (rig.bare() != 3) state.SkipWithError("the adapter did not list the three monitors");
  for (auto _ : state) benchmark::DoNotOptimize(rig.bare());
}
BENCHMARK(BM_AdapterMonitorList)->MinTime(1)->Unit(benchmark::kMicrosecond);

void BM_ServiceMonitorList(benchmark::State& state) {
  ListRig rig;
  for (auto _ : state) benchmark::DoNotOptimize(rig.service());
}
BENCHMARK(BM_ServiceMonitorList)->MinTime(1)->Unit(benchmark::kMicrosecond);

void BM_DriverStatus(benchmark::State& state) {
  ListRig rig;
  for (auto _ : state) benchmark::DoNotOptimize(rig.driver_status());
}
BENCHMARK(BM_DriverStatus)->MinTime(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  talvex::bench::TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const auto decorated = keeper.times.find("BM_DecoratedMonitorList");
  const auto bare = keeper.times.find("BM_AdapterMonitorList");
  const auto service = keeper.times.find("BM_ServiceMonitorList");
  const auto status = keeper.times.find("BM_DriverStatus");
  if (decorated != keeper.times.end() && bare != keeper.times.end()) {
    std::printf("decorated monitor.list %.0f us, adapter's list %.0f us, ratio %.2f (aim <= 4)\n", decorated->second,
                bare->second, decorated->second / bare->second);
  }
  if (service != keeper.times.end() && status != keeper.times.end() && bare != keeper.times.end()) {
    std::printf("of which the monitor service's answer %.0f us (ratio %.2f), its driver status %.0f us\n",
                service->second, service->second / bare->second, status->second);
  }
  benchmark::Shutdown();
  return 0;
}
