// export_room of a full 1,000-message bundle page (two summaries citing 500 messages each, then
// a 200-message page of the same messages), measured in the same run as two references:
// - "write": one canonical JSON write of the bundle it returns ("ratio" is export / write);
// - "floor": what the export cannot do without: the chat store's own read of the 1,000 cited
//   messages as the exporting actor (the summaries' sources must be visible to it, and the page
//   lists 200 of them), the summaries' frozen evidence rows read from the library's database, and
//   that one canonical write ("floor_ratio" is export / floor; aim: at most 2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collaboration/library_store.h"
#include "common/json.h"
#include "service/chat/chat_store.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kMessages = 1000;
const std::string kAgent = "agent-a";

struct Fixture {
  fs::path dir;
  std::unique_ptr<talvex::ChatStore> chat;
  std::unique_ptr<talvex::LibraryStore> library;

  std::vector<std::string> summary_ids;

  Fixture() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "bundle-export-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    chat = std::make_unique<talvex::ChatStore>(dir / "chat.sqlite3");
    talvex::LibraryCallbacks callbacks;
    callbacks.visible = [this](const std::string& actor, const talvex::Json& options) {
      talvex::ChatExportOptions export_options;
      export_options.since_id = options["since_id"];
      export_options.limit = options["limit"];
      export_options.before_id = options.value("before_id", talvex::Json(nullptr));
      export_options.compact = options["compact"];
      return chat->export_messages(actor, export_options);
    };
    callbacks.chat_text = [](const std::string& text) { talvex::validate_text(talvex::Json(text)); };
    library = std::make_unique<talvex::LibraryStore>(dir / "library.sqlite3", "7d444840-9dc0-41d1-8c3c-2d7a2e1b5f00",
                                                     std::move(callbacks), nullptr);
    const std::vector<std::string> agents = {kAgent};
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kMessages; ++i) {
      ids.push_back(chat->send(kAgent, "user", "bundle message number " + std::to_string(i), talvex::Json::array(),
                               agents)["id"]
                        .get<std::int64_t>());
    }
    for (int half = 0; half < 2; ++half) {
      talvex::Json sources = talvex::Json::array();
      for (int i = half * 500; i < (half + 1) * 500; ++i) sources.push_back({{"id", ids[i]}, {"revision", 0}});
      library->save_summary(kAgent, talvex::Json("common"), talvex::Json("Summary of half " + std::to_string(half)),
                            sources);
    }
    for (const auto& row : library->connection().query("SELECT id FROM library_summaries ORDER BY seq")) {
      summary_ids.push_back(row.text("id"));
    }
  }
  ~Fixture() {
    library.reset();
    chat.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The floor's reads: the chat's export pages of the cited messages and the evidence bodies.
std::size_t floor_reads(Fixture& f) {
  std::size_t read = 0;
  talvex::Json since = 0;
  while (true) {
    talvex::ChatExportOptions options;
    options.since_id = since;
    options.limit = 500;
    options.compact = true;
    const talvex::Json page = f.chat->export_messages(kAgent, options);
    read += page["messages"].size();
    if (page["has_more"] != true) break;
    since = page["next_since_id"];
  }
  std::lock_guard guard(f.library->lock());
  for (const std::string& id : f.summary_ids) {
    for (const auto& row : f.library->connection().query(
             "SELECT origin_device_id, source_message_id, revision, body FROM summary_evidence WHERE summary_id = ?",
             {id})) {
      read += row.text("body").size() > 0;
    }
  }
  return read;
}

void BM_BundleExport(benchmark::State& state) {
  Fixture& f = fixture();
  double export_seconds = 0;
  double write_seconds = 0;
  double floor_seconds = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    const auto started = Steady::now();
    const talvex::Json bundle = f.library->export_room(kAgent, talvex::Json("common"), nullptr, talvex::Json(200));
    const auto exported = Steady::now();
    const std::string written = talvex::canonical_json(bundle);
    benchmark::DoNotOptimize(written);
    const auto written_at = Steady::now();
    benchmark::DoNotOptimize(floor_reads(f));
    const auto read_at = Steady::now();
    export_seconds += std::chrono::duration<double>(exported - started).count();
    write_seconds += std::chrono::duration<double>(written_at - exported).count();
    floor_seconds += std::chrono::duration<double>(read_at - exported).count();
    messages = bundle["messages"].size();
    state.SetIterationTime(std::chrono::duration<double>(exported - started).count());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["export_ms"] = export_seconds / runs * 1000.0;
  state.counters["write_ms"] = write_seconds / runs * 1000.0;
  state.counters["floor_ms"] = floor_seconds / runs * 1000.0;
  state.counters["ratio"] = write_seconds > 0 ? export_seconds / write_seconds : 0;
  state.counters["floor_ratio"] = floor_seconds > 0 ? export_seconds / floor_seconds : 0;
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_BundleExport)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
