// monitor.list through the broker (pipeline, request record, the monitor service's decoration
// with a fresh driver status and the preference store) on the in-memory simulated PC with two
// virtual outputs, against the platform adapter's bare monitor list measured in the same run;
// beside them the monitor service's answer alone and the driver status it fetches, to show
// where the time goes (the pipeline's request record is committed to disk on every call).
// The floor is what a recorded monitor.list cannot do without, measured in the same run: the
// adapter's list, one fresh driver status, and the three commits of a broker action on a
// state database of the same shape and settings (WAL, synchronous FULL, secure delete): the
// request-id claim, the request row recorded as executing, and the stored response (of the
// decorated answer's size) with its audit event. BM_DecoratedAgainstFloor's counter
// "floor_ratio" is decorated / floor (aim <= 2).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/time_keeper.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/sqlite.h"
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
  // The canonical response of one decorated listing, as the request row stores it.
  std::string stored_response() {
    const Json reply = broker_->execute(
        Actor::admin(), {{"action", "monitor.list"}, {"request_id", "bench-list-" + std::to_string(++count_)}});
    return canonical_json(reply);
  }
  const fs::path& root() const { return root_; }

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

// The floor's state database: the broker's three tables that a recorded action writes.
constexpr const char* kFloorSchema = R"sql(
CREATE TABLE requests (id TEXT PRIMARY KEY, caller TEXT NOT NULL, request_id TEXT NOT NULL, payload TEXT NOT NULL,
  agent_id TEXT, action TEXT NOT NULL, args TEXT NOT NULL, task_id TEXT, status TEXT NOT NULL,
  created_at REAL NOT NULL, response TEXT, UNIQUE (caller, request_id));
CREATE TABLE request_namespaces (caller TEXT NOT NULL, request_id TEXT NOT NULL, namespace TEXT NOT NULL,
  PRIMARY KEY (caller, request_id));
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, time REAL NOT NULL, kind TEXT NOT NULL,
  message TEXT NOT NULL, agent_id TEXT);
)sql";

// Each iteration lists once through the broker and once along the floor, so both see the same
// machine; the counters carry the two times and their ratio.
void BM_DecoratedAgainstFloor(benchmark::State& state) {
  using Steady = std::chrono::steady_clock;
  ListRig rig;
  const std::string response = rig.stored_response();
  auto db = SqliteDatabase::open(rig.root() / "floor.sqlite3",
                                 {.journal_mode = "WAL", .synchronous = "FULL", .secure_delete = true});
  db->exec(kFloorSchema);
  const std::string payload = R"({"action":"monitor.list","args":{},"task_id":null})";
  int count = 0;
  double decorated_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    const auto started = Steady::now();
    if (rig.decorated() != 3) state.SkipWithError("monitor.list did not list the three monitors");
    const auto listed = Steady::now();
    benchmark::DoNotOptimize(rig.bare());
    benchmark::DoNotOptimize(rig.driver_status());
    const std::string request_id = "floor-list-" + std::to_string(++count);
    {
      SqliteTransaction tx(*db);
      db->run("INSERT OR IGNORE INTO request_namespaces (caller, request_id, namespace) VALUES ('admin', ?, 'core')",
              {request_id});
      tx.commit();
    }
    const std::string id = new_uuid_hex();
    {
      SqliteTransaction tx(*db);
      db->run(
          "INSERT INTO requests (id, caller, request_id, payload, agent_id, action, args, task_id, status,"
          " created_at, response) VALUES (?, 'admin', ?, ?, NULL, 'monitor.list', '{}', NULL, 'pending', 0, NULL)",
          {id, request_id, payload});
      db->run("UPDATE requests SET status = 'executing' WHERE id = ?", {id});
      tx.commit();
    }
    {
      SqliteTransaction tx(*db);
      db->run("UPDATE requests SET status = 'completed', response = ? WHERE id = ?", {response, id});
      db->run("INSERT INTO events (time, kind, message, agent_id) VALUES (0, 'execution_completed',"
              " 'monitor.list: completed', NULL)");
      tx.commit();
    }
    const auto floored = Steady::now();
    decorated_seconds += std::chrono::duration<double>(listed - started).count();
    floor_seconds += std::chrono::duration<double>(floored - listed).count();
    state.SetIterationTime(std::chrono::duration<double>(listed - started).count());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["decorated_us"] = decorated_seconds / runs * 1e6;
  state.counters["floor_us"] = floor_seconds / runs * 1e6;
  state.counters["floor_ratio"] = floor_seconds > 0 ? decorated_seconds / floor_seconds : 0;
}
BENCHMARK(BM_DecoratedAgainstFloor)->UseManualTime()->MinTime(2)->Unit(benchmark::kMicrosecond);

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

// Also keeps the counters of BM_DecoratedAgainstFloor, whose floor ratio is the one figure
// this program is held to.
class FloorKeeper : public talvex::bench::TimeKeeper {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred &&
          run.benchmark_name().rfind("BM_DecoratedAgainstFloor", 0) == 0) {
        for (const auto& [name, counter] : run.counters) floor_counters[name] = counter.value;
      }
    }
    TimeKeeper::ReportRuns(runs);
  }
  std::map<std::string, double> floor_counters;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FloorKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const auto decorated = keeper.times.find("BM_DecoratedMonitorList");
  const auto bare = keeper.times.find("BM_AdapterMonitorList");
  const auto service = keeper.times.find("BM_ServiceMonitorList");
  const auto status = keeper.times.find("BM_DriverStatus");

  if (decorated != keeper.times.end() && bare != keeper.times.end()) {
    std::printf("decorated monitor.list %.0f us, adapter's list %.0f us, ratio %.2f\n", decorated->second,
                bare->second, decorated->second / bare->second);
  }
  if (service != keeper.times.end() && status != keeper.times.end() && bare != keeper.times.end()) {
    std::printf("of which the monitor service's answer %.0f us (ratio %.2f), its driver status %.0f us\n",
                service->second, service->second / bare->second, status->second);
  }
  const auto& floor = keeper.floor_counters;
  if (floor.count("decorated_us") && floor.count("floor_us") && floor.count("floor_ratio")) {
    std::printf("against its floor: decorated %.0f us, floor %.0f us, floor_ratio %.2f (aim <= 2)\n",
                floor.at("decorated_us"), floor.at("floor_us"), floor.at("floor_ratio"));
  }
  benchmark::Shutdown();
  return 0;
}
