// Runs every benchmark, then prints each one's time as a ratio to its baseline. A benchmark
// names its baseline by the label "baseline:<name of the baseline benchmark>".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (run.report_label.rfind("baseline:", 0) == 0)
        baselines_[run.benchmark_name()] = run.report_label.substr(9);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%-48s %12s\n", "benchmark / its baseline", "time ratio");
    for (const auto &[name, baseline] : baselines_) {
      auto measured = times_.find(name);
      auto base = times_.find(baseline);
      if (measured == times_.end() || base == times_.end() || base->second <= 0) continue;
      std::printf("%-48s %12.2f\n", (name + " / " + baseline).c_str(),
                  measured->second / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, std::string> baselines_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
