// Recorded viewer.set_count actions through the broker's pipeline on a real state.sqlite3,
// against bare SQLite transactions with the same pragmas and the same number of commits per
// action, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/sqlite.h"
#include "service/broker/core.h"
#include "service/broker/placeholders.h"

namespace {

namespace fs = std::filesystem;
using talvex::Json;

// Commits of one recorded viewer action: the namespace claim, the new row, the stored layout
// and the stored response with its audit event.
constexpr int kCommitsPerAction = 4;
// Both benchmarks run this many iterations, so their rates cover the same amount of work.
constexpr int kActions = 400;

// The benchmarks fill these globals, and main reads them after all runs have finished.
struct Rate {
  double per_second = 0;
};
Rate pipeline_rate;
Rate bare_rate;

// The benchmark aborts on failure because neither benchmark can run without a folder.
fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "talvex-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

void BM_PipelineViewerSetCount(benchmark::State& state) {
  const fs::path root = temp_folder();
  talvex::BrokerOptions options;
  options.data_dir = root / "data";
  options.adapter = std::make_shared<talvex::PlaceholderAdapter>();
  auto broker = talvex::Broker::create(options);
  const auto admin = talvex::Actor::admin();
  int n = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The count cycles through 1 to 4 (n=0 gives 1, n=5 gives 2), and each request_id is unique:
    // bench-0, bench-1, and so on.
    Json request = {{"action", "viewer.set_count"},
                    {"args", {{"count", 1 + n % 4}}},
                    {"request_id", "bench-" + std::to_string(n)}};
    ++n;
    Json reply = broker->execute(admin, request);
    const Json& status = reply["status"];
    // Any reply whose status is not the string "completed" marks the benchmark as failed.
    if (!status.is_string() || status.get_ref<const std::string&>() != "completed") {
      state.SkipWithError("action failed");
    }
    benchmark::DoNotOptimize(reply);
  }
  // The rate is actions divided by the wall time of the whole loop, so 400 actions in 2 s gives
  // 200 actions/s.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  pipeline_rate.per_second = n / seconds;
  state.SetItemsProcessed(n);
  broker->close();
  fs::remove_all(root);
}

// Each iteration commits four single-row transactions under WAL, FULL and secure_delete, matching
// kCommitsPerAction.
void BM_BareCommits(benchmark::State& state) {
  const fs::path root = temp_folder();
  talvex::SqliteDatabase::OpenOptions open;
  open.journal_mode = "WAL";
  open.synchronous = "FULL";
  open.secure_delete = true;
  auto db = talvex::SqliteDatabase::open(root / "bare.sqlite3", open);
  db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, value TEXT NOT NULL)");
  int n = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int commit = 0; commit < kCommitsPerAction; ++commit) {
      talvex::SqliteTransaction tx(*db);
      db->run("INSERT INTO t (value) VALUES (?)", {std::string("row ") + std::to_string(n)});
      tx.commit();
    }
    // n counts actions, not commits, so bare_rate comes out in actions per second just like
    // pipeline_rate.
    ++n;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  bare_rate.per_second = n / seconds;
  state.SetItemsProcessed(n);
  db->close();
  fs::remove_all(root);
}

BENCHMARK(BM_PipelineViewerSetCount)->Iterations(kActions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCommits)->Iterations(kActions)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The summary prints only if both benchmarks ran, because a benchmark left out by a filter keeps
  // its rate at 0.
  if (pipeline_rate.per_second > 0 && bare_rate.per_second > 0) {
    // With a bare rate of 500/s and a pipeline rate of 400/s, the overhead is (500/400 − 1) × 100
    // = 25%.
    const double overhead = (bare_rate.per_second / pipeline_rate.per_second - 1.0) * 100.0;
    std::printf("pipeline: %.1f actions/s; bare SQLite (%d commits per action): %.1f actions/s; "
                "pipeline overhead above the commits: %.1f%%\n",
                pipeline_rate.per_second, kCommitsPerAction, bare_rate.per_second, overhead);
  }
  return 0;
}
