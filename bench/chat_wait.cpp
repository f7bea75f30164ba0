// Delay from a chat send to the wake-up of a reader waiting on the store's change condition.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "service/chat/chat_store.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_ChatSendToWake(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "chat-wait-bench-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so the pattern must be a writable string; the
  // directory it makes holds the store's database file.
  const fs::path dir = ::mkdtemp(pattern.data());
  {
    // The store lives in an inner scope so it is destroyed before remove_all deletes its
    // directory.
    talvex::ChatStore store(dir / "chat.sqlite3");
    std::atomic<bool> running{true};
    // Steady-clock tick count at the reader's last wake; 0 means not woken since the main loop
    // last reset it.
    std::atomic<std::int64_t> woke_at{0};
    std::thread reader([&] {
      while (running) {
        // Only a true return records a wake; any other return just loops back to recheck running.
        if (store.wait(1.0)) {
          // The wake time is stored before the reread, so the measured delay covers only send to
          // wake and not the read.
          woke_at = Steady::now().time_since_epoch().count();
          // The reader rereads after waking, as the broker's long-poll does.
          talvex::ChatReadOptions options;
          options.limit = 1;
          options.compact = true;
          store.read("user", options);
        }
      }
    });
    std::vector<double> delays_ms;
    const std::vector<std::string> agents = {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
    for (auto _ : state) {
      while (store.waiter_count() == 0) std::this_thread::yield();
      // Cleared before the send time is taken, so a value left from the previous round is never
      // read as this round's wake.
      woke_at = 0;
      const auto sent = Steady::now();
      store.send("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "user", "ping", talvex::Json::array(), agents);
      while (woke_at == 0) std::this_thread::yield();
      // Rebuilds a steady duration from the raw tick count and subtracts the send instant on the
      // same clock, giving seconds.
      const double seconds =
          std::chrono::duration<double>(Steady::duration(woke_at.load()) - sent.time_since_epoch()).count();
      state.SetIterationTime(seconds);
      delays_ms.push_back(seconds * 1000.0);
    }
    // Clearing running and then notifying makes the reader's wait return so its loop sees the flag
    // and ends; the join comes before the store leaves scope.
    running = false;
    store.notify();
    reader.join();
    const double p50 = percentile(delays_ms, 0.50);
    const double p99 = percentile(delays_ms, 0.99);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    std::printf("chat_wait: send-to-wake p50 %.3f ms, p99 %.3f ms over %zu sends\n", p50, p99, delays_ms.size());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// With UseManualTime the reported time is the SetIterationTime values; the fixed 2000 iterations
// give the percentiles 2000 samples.
BENCHMARK(BM_ChatSendToWake)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The condition alone: notify to wake-up, without the database commit of a send.
void BM_ChatNotifyToWake(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "chat-wait-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  {
    talvex::ChatStore store(dir / "chat.sqlite3");
    std::atomic<bool> running{true};
    std::atomic<std::int64_t> woke_at{0};
    std::thread reader([&] {
      while (running) {
        // There is no reread here, so the reader is back in wait as soon as possible for the next
        // round.
        if (store.wait(1.0)) woke_at = Steady::now().time_since_epoch().count();
      }
    });
    std::vector<double> delays_ms;
    for (auto _ : state) {
      while (store.waiter_count() == 0) std::this_thread::yield();
      woke_at = 0;
      const auto sent = Steady::now();
      // A bare notify with no send, so the gap to the send benchmark is what the database commit
      // adds.
      store.notify();
      while (woke_at == 0) std::this_thread::yield();
      const double seconds =
          std::chrono::duration<double>(Steady::duration(woke_at.load()) - sent.time_since_epoch()).count();
      state.SetIterationTime(seconds);
      delays_ms.push_back(seconds * 1000.0);
    }
    running = false;
    store.notify();
    reader.join();
    state.counters["p50_ms"] = percentile(delays_ms, 0.50);
    state.counters["p99_ms"] = percentile(delays_ms, 0.99);
    std::printf("chat_wait: notify-to-wake p50 %.3f ms, p99 %.3f ms\n", percentile(delays_ms, 0.50),
                percentile(delays_ms, 0.99));
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

BENCHMARK(BM_ChatNotifyToWake)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
