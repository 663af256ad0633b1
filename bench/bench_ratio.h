#pragma once
// A console reporter that also remembers each benchmark's mean time, so a program can print
// the ratios of its benchmarks to their references after the run.

#include <map>
#include <string>

#include <benchmark/benchmark.h>

namespace vorlan::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      unit_ = r.time_unit;
    }
  }
  // Mean real time of the named benchmark (its function name), or -1 when it did not run.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }
  const char* unit() const { return benchmark::GetTimeUnitString(unit_); }

 private:
  std::map<std::string, double> times_;
  benchmark::TimeUnit unit_ = benchmark::kNanosecond;
};

}  // namespace vorlan::bench
