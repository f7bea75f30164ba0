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
        std::string name = run.benchmark_name();
        name = name.substr(0, name.find("/min_time"));
        times[name] = run.GetAdjustedRealTime();
        cpu_times[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // By benchmark name (without a /min_time suffix), in the benchmark's time unit.
  std::map<std::string, double> times;
  std::map<std::string, double> cpu_times;  // the same runs' processor time
};

}  // namespace talvex::bench
