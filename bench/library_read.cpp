// library.room.read of a room holding 5% of 20,000 chat messages, against the bare chat export
// pages the read walks, measured in the same run; the counter "ratio" is library / export.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "collaboration/library_store.h"
#include "service/chat/chat_store.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// With kEvery at 20 the room receives messages 0, 20, 40 and so on up to 19,980, so 1,000 of the
// 20,000 sends end up in it.
constexpr int kMessages = 20000;
constexpr int kEvery = 20;  // one message in twenty belongs to the room
const std::string kAgent = "agent-a";

// Holds both stores in one scratch folder. The library reaches chat only through the visible
// callback, which runs export_page, so a room read and the bare loop below go through the same
// export path.
struct Fixture {
  fs::path dir;
  std::unique_ptr<talvex::ChatStore> chat;
  std::unique_ptr<talvex::LibraryStore> library;
  std::string room;

  Fixture() {
    // A memory-backed folder where there is one: the set-up sends 20,000 messages.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
    // handed over through data().
    std::string pattern = (base / "library-read-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    chat = std::make_unique<talvex::ChatStore>(dir / "chat.sqlite3");
    talvex::LibraryCallbacks callbacks;
    // The callback captures this, so the fixture must outlive the library; the destructor resets
    // the library before the chat store for that reason.
    callbacks.visible = [this](const std::string& actor, const talvex::Json& options) {
      return export_page(actor, options);
    };
    callbacks.chat_text = [](const std::string& text) { talvex::validate_text(talvex::Json(text)); };
    library = std::make_unique<talvex::LibraryStore>(dir / "library.sqlite3", "7d444840-9dc0-41d1-8c3c-2d7a2e1b5f00",
                                                     std::move(callbacks), nullptr);
    room = library->create_room(kAgent, talvex::Json("Bench"))["id"].get<std::string>();
    const std::vector<std::string> agents = {kAgent};
    for (int i = 0; i < kMessages; ++i) {
      const auto id = chat->send(kAgent, "user", "message number " + std::to_string(i), talvex::Json::array(),
                                 agents)["id"];
      if (i % kEvery == 0) library->assign_message(kAgent, talvex::Json(room), id, talvex::Json(false));
      // The broker's maintenance moves the overflow into the archive, which exports still read.
      if (i % 400 == 399) chat->prune();
    }
  }
  ~Fixture() {
    library.reset();
    chat.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  // Maps the library's option object onto ChatExportOptions; before_id falls back to null when the
  // key is absent, while the other three keys are read directly.
  talvex::Json export_page(const std::string& actor, const talvex::Json& options) {
    talvex::ChatExportOptions export_options;
    export_options.since_id = options["since_id"];
    export_options.limit = options["limit"];
    export_options.before_id = options.value("before_id", talvex::Json(nullptr));
    export_options.compact = options["compact"];
    return chat->export_messages(actor, export_options);
  }
};

// A function-local static is built on the first call only, so the 20,000-message setup happens
// once, outside the timed loop, and is shared by every run.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_LibraryRoomRead(benchmark::State& state) {
  Fixture& f = fixture();
  double library_seconds = 0;
  double export_seconds = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    const auto started = Steady::now();
    const talvex::Json page =
        f.library->read_room("user", talvex::Json(f.room), nullptr, talvex::Json(200), nullptr, talvex::Json(true));
    const auto read_done = Steady::now();
    // The same export pages without the library: 20 pages of 100 from the start.
    talvex::Json cursor = 0;
    // The cursor starts at 0 and follows next_since_id. At most 20 pages of 100 cover 2,000
    // messages, and the loop stops early once has_more is false.
    for (int i = 0; i < 20; ++i) {
      const talvex::Json bare = f.export_page("user", {{"since_id", cursor}, {"limit", 100}, {"compact", true}});
      benchmark::DoNotOptimize(bare);
      cursor = bare["next_since_id"];
      if (!bare["has_more"].get<bool>()) break;
    }
    const auto export_done = Steady::now();
    library_seconds += std::chrono::duration<double>(read_done - started).count();
    export_seconds += std::chrono::duration<double>(export_done - read_done).count();
    items = page["messages"].size();
    // With UseManualTime only the library read counts as the iteration time; the export pages are
    // timed here but reach the output only through the counters.
    state.SetIterationTime(std::chrono::duration<double>(read_done - started).count());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["library_ms"] = library_seconds / runs * 1000.0;
  state.counters["export_ms"] = export_seconds / runs * 1000.0;
  // Library total over export total, e.g. 6 ms against 3 ms gives 2.0; a zero export total yields
  // 0 instead of a division by zero.
  state.counters["ratio"] = export_seconds > 0 ? library_seconds / export_seconds : 0;
  state.counters["room_items"] = static_cast<double>(items);
}
BENCHMARK(BM_LibraryRoomRead)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
