// A console reporter that keeps each benchmark's real time per iteration, so a program can print
// the ratio of two benchmarks measured in the same run.
#ifndef BENCH_RATIO_REPORTER_H_
#define BENCH_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kel::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the mean stands for the benchmark; otherwise its one run does.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
        times_[name] = run.GetAdjustedRealTime();
        means_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !means_[name]) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "ratio <label> = time(numerator) / time(denominator)", or nothing when either did not
  // run. `suffix` follows the figure (e.g. a goal).
  void PrintRatio(const std::string& label, const std::string& numerator,
                  const std::string& denominator, const char* suffix = "") const {
    const auto top = times_.find(numerator);
    const auto bottom = times_.find(denominator);
    if (top == times_.end() || bottom == times_.end() || bottom->second <= 0) return;
    std::printf("ratio %s = %.2f%s\n", label.c_str(), top->second / bottom->second, suffix);
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> means_;
};

}  // namespace kel::bench

#endif  // BENCH_RATIO_REPORTER_H_
