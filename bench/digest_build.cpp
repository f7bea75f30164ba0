// The archive digest over 20 batches of 100 messages against reading those batches from the
// chat store alone (aim: at most 1.5x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/time_keeper.h"
#include "collaboration/mail/archive_mail.h"
#include "common/test_temp_folder.h"
#include "service/chat/chat_store.h"

namespace {

using talvex::Json;

// The chat store as the broker hands it to the mailer.
class StoreArchive : public talvex::ChatStoreComponent {
 public:
  explicit StoreArchive(const std::filesystem::path& file) : store_(file) {}
  // Does nothing because nothing in this benchmark waits on the store.
  void wake_waiters() override {}
  void close() override { store_.close(); }
  Json archive_batches(std::int64_t limit, std::int64_t after) override { return store_.archive_batches(limit, after); }
  Json archive_batch_messages(const std::string& id, const std::string& identity) override {
    return store_.archive_batch_messages(id, identity);
  }
  // Exposes the owned store so the fixture can seed it with send and prune.
  talvex::ChatStore& chat() { return store_; }

 private:
  talvex::ChatStore store_;
};

struct Fixture {
  talvex::TestTempFolder folder{"bench-digest"};
  std::shared_ptr<StoreArchive> archive;
  std::unique_ptr<talvex::collaboration::ArchiveMail> mail;
  Json batches;

  Fixture() {
    archive = std::make_shared<StoreArchive>(folder.path() / "chat.sqlite3");
    int n = 0;
    // Each round sends 100 messages and then prunes; rounds repeat until archive_batches, asked
    // for up to 500, reports at least 20 batches.
    while (archive->archive_batches(500, 0).size() < 20) {
      for (int i = 0; i < 100; ++i, ++n) {
        // Two of every three messages go from an agent-(n % 7) sender to user, and every third (n
        // divisible by 3) goes from user to all. For example, n = 0 is user to all, n = 1 is
        // agent-1 to user and n = 7 is agent-0 to user.
        archive->chat().send(n % 3 ? "agent-" + std::to_string(n % 7) : "user", n % 3 ? "user" : "all",
                             "진행 상황 보고 " + std::to_string(n) + "\nsecond line of the report");
      }
      archive->chat().prune();
    }
    batches = archive->archive_batches(20, 0);
    talvex::collaboration::ArchiveMailOptions options;
    // Identity seal and unseal, so the digest includes no sealing cost.
    options.seal = [](std::string_view p) { return std::string(p); };
    options.unseal = [](std::string_view p) { return std::string(p); };
    mail = std::make_unique<talvex::collaboration::ArchiveMail>(archive, folder.path(), options);
  }
};

Fixture& fixture() {
  // Built once on first use and shared by both benchmarks, so they read the same store and the
  // seeding happens before any timed loop.
  static Fixture f;
  return f;
}

void BM_DigestBuild(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The batch list is fetched inside the loop, as in the read-only benchmark, so both include
    // that query.
    auto digest = f.mail->build_digest(f.archive->archive_batches(500, 0));
    benchmark::DoNotOptimize(digest.body);
  }
}

void BM_ReadBatchesOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::size_t count = 0;
    for (const Json& batch : f.archive->archive_batches(500, 0)) {
      // Reads each listed batch's messages as the user identity and counts them, so the reads are
      // not optimised away.
      count += f.archive->archive_batch_messages(batch["batch_id"].get<std::string>(), "user").size();
    }
    benchmark::DoNotOptimize(count);
  }
}

BENCHMARK(BM_DigestBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBatchesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reporter keeps each benchmark's time by name for the ratio below.
  talvex::bench::TimeKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto digest = reporter.times.find("BM_DigestBuild");
  const auto read = reporter.times.find("BM_ReadBatchesOnly");
  // The ratio is printed only when both benchmarks ran, which a filter on the command line can
  // prevent.
  if (digest != reporter.times.end() && read != reporter.times.end()) {
    std::printf("digest over 20 batches of 100: build %.2f ms, reading alone %.2f ms, ratio %.2f (aim <= 1.5)\n",
                digest->second, read->second, digest->second / read->second);
  }
  benchmark::Shutdown();
  return 0;
}
