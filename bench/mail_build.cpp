// Building the summary notice of a 10,000-character text against the floor of any plain-text
// mail: a bare Base64 encode of the same bytes (aim: at most 2x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/time_keeper.h"
#include "collaboration/mail/mail_message.h"
#include "common/crypto.h"

namespace {

// 10,000 characters of mixed Korean and ASCII text in lines of 80.
std::string notice_text() {
  // The UTF-8 literal is copied byte for byte into a plain string so its characters can be
  // appended to text.
  const std::u8string pattern = u8"회의 요약: 결정 사항과 남은 작업. Summary line ";
  const std::string unit(pattern.begin(), pattern.end());
  std::string text;
  std::size_t characters = 0;
  std::size_t column = 0;
  while (characters < 10000) {
    for (std::size_t i = 0; i < unit.size() && characters < 10000;) {
      std::size_t len = 1;
      const auto lead = static_cast<unsigned char>(unit[i]);
      // The lead byte gives the UTF-8 sequence length: 0xF0 and up is four bytes, 0xE0 and up
      // three (the Hangul here), 0xC0 and up two, anything lower one.
      if (lead >= 0xF0) len = 4; else if (lead >= 0xE0) len = 3; else if (lead >= 0xC0) len = 2;
      // Every 80th character becomes a newline and the pattern character it lands on is skipped,
      // so each line holds 79 characters plus the newline, and newlines count toward the 10,000.
      if (++column == 80) {
        text += '\n';
        column = 0;
      } else {
        text.append(unit, i, len);
      }
      i += len;
      ++characters;
    }
  }
  return text;
}

void BM_BuildNotice(benchmark::State& state) {
  const std::string text = notice_text();
  for (auto _ : state) {
    std::string message = talvex::collaboration::build_mail_message(
        {{"From", "talvex@example.com"},
         {"To", "owner@example.com"},
         {"Subject", "[Talvex] 업무방 요약 저장 알림"},
         {"Message-ID", talvex::collaboration::message_id("tvx-summary-1")}},
        text);
    benchmark::DoNotOptimize(message.data());
  }
  // Both benchmarks report throughput over the same input byte count, so their rates compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Base64Floor(benchmark::State& state) {
  const std::string text = notice_text();
  for (auto _ : state) {
    std::string encoded = talvex::base64_encode(text);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_BuildNotice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Floor)->Unit(benchmark::kMicrosecond);

}  // namespace

// The TimeKeeper reporter collects times by benchmark name. The ratio is printed only when a
// filter let both benchmarks run, e.g. 30 us against 15 us prints 2.00.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  talvex::bench::TimeKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto build = reporter.times.find("BM_BuildNotice");
  const auto floor = reporter.times.find("BM_Base64Floor");
  if (build != reporter.times.end() && floor != reporter.times.end()) {
    std::printf("notice of 10,000 characters: build %.1f us, base64 %.1f us, ratio %.2f (aim <= 2)\n",
                build->second, floor->second, build->second / floor->second);
  }
  benchmark::Shutdown();
  return 0;
}
