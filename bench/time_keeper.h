// A console reporter that also keeps each benchmark's adjusted real time per iteration, so a
// program can print the ratio of two benchmarks measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace talvex::bench {

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // By benchmark name, in the benchmark's time unit.
  std::map<std::string, double> times;
};

}  // namespace talvex::bench
