// Runs every benchmark, then prints each one's time as a ratio to its baseline. A local
// benchmark names its baseline by the label "baseline:<name of the baseline benchmark>"; the
// exchange benchmarks log their rounds (round_log.h) and get a table of their own.
//
// Unless the command line says otherwise, every benchmark runs in 10 rounds (repetitions; 30
// with --long) in a random interleaved order, so that a variant and its baseline run at the
// same times. Options of this program, before Google Benchmark's: --long (longer rounds and
// more of them), --steps=N (coupled steps per round), --batches=N (streamed batches per
// round), --fanout_steps=N, --commands=N (commands timed per round), --idle_seconds=S,
// --spin_us=A,B,... (the low-latency spin bounds measured), --sides=X,Y (side A of every
// exchange on core X, side B on core Y; the same core twice for one core), --driven_cores=
// A,B,... (the fan-out's driven processes spread over these cores instead of side B's).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark_registrars.h"
#include "fanout.h"
#include "round_log.h"
#include "thread_pinning.h"

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A reporter of one's own does not follow --benchmark_color: colour only on a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      // With repetitions the display gets only the aggregates; the median is the figure.
      if (run.run_type == Run::RT_Iteration) times_[name].push_back(run.GetAdjustedRealTime());
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[name] = run.GetAdjustedRealTime();
      if (run.report_label.rfind("baseline:", 0) == 0)
        baselines_[name] = run.report_label.substr(9);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    if (baselines_.empty()) return;
    std::printf("\n%-48s %12s\n", "benchmark / its baseline", "median ratio");
    for (const auto &[name, baseline] : baselines_) {
      const double measured = median(name);
      const double base = median(baseline);
      if (measured <= 0 || base <= 0) continue;
      std::printf("%-48s %12.2f\n", (name + " / " + baseline).c_str(), measured / base);
    }
  }

 private:
  double median(const std::string &name) const {
    if (auto aggregate = medians_.find(name); aggregate != medians_.end()) return aggregate->second;
    auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return 0;
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
  std::map<std::string, std::string> baselines_;
};

bool take_option(const char *argument, const char *name, std::string &value) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(argument, name, length) != 0 || argument[length] != '=') return false;
  value = argument + length + 1;
  return true;
}

// The numbers of a comma-separated list.
std::vector<int> numbers_in(const std::string &value) {
  std::vector<int> numbers;
  std::stringstream list(value);
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) numbers.push_back(std::atoi(item.c_str()));
  return numbers;
}

// Takes this program's options out of the command line.
quv::bench::Settings read_settings(std::vector<char *> &arguments) {
  quv::bench::Settings settings;
  for (char *argument : arguments)
    if (std::strcmp(argument, "--long") == 0) settings.make_long();
  std::vector<char *> rest;
  for (char *argument : arguments) {
    std::string value;
    if (std::strcmp(argument, "--long") == 0) continue;
    if (take_option(argument, "--steps", value)) {
      settings.steps = std::max(1, std::atoi(value.c_str()));
    } else if (take_option(argument, "--batches", value)) {
      settings.batches = std::max(1, std::atoi(value.c_str()));
    } else if (take_option(argument, "--sides", value)) {
      if (!quv::bench::set_side_cores(value.c_str())) {
        std::fprintf(stderr, "--sides needs two core numbers, as --sides=2,3\n");
        std::exit(2);
      }
    } else if (take_option(argument, "--fanout_steps", value)) {
      settings.fanout_steps = std::max(1, std::atoi(value.c_str()));
    } else if (take_option(argument, "--commands", value)) {
      settings.commands = std::max(1, std::atoi(value.c_str()));
    } else if (take_option(argument, "--idle_seconds", value)) {
      settings.idle_seconds = std::max(0.1, std::atof(value.c_str()));
    } else if (take_option(argument, "--spin_us", value)) {
      settings.spin_us.clear();
      for (int bound : numbers_in(value))
        if (bound > 0) settings.spin_us.push_back(bound);
    } else if (take_option(argument, "--driven_cores", value)) {
      settings.driven_cores.clear();
      for (int core : numbers_in(value))
        if (core >= 0 && core < quv::bench::kMaxCore) settings.driven_cores.push_back(core);
    } else {
      rest.push_back(argument);
    }
  }
  arguments = rest;
  return settings;
}

}  // namespace

int main(int argc, char **argv) {
  // A driven process of the fan-out benchmark runs its part and nothing else.
  if (argc >= 2 &&
      std::strncmp(argv[1], quv::bench::kDrivenOption, std::strlen(quv::bench::kDrivenOption)) == 0)
    return quv::bench::run_driven_process(argv[1] + std::strlen(quv::bench::kDrivenOption));
  std::vector<char *> arguments(argv, argv + argc);
  const quv::bench::Settings settings = read_settings(arguments);
  quv::bench::pin_to_side(quv::bench::Side::a);
  // Defaults first: a flag given on the command line comes later and wins.
  static std::string repetitions = "--benchmark_repetitions=" + std::to_string(settings.rounds);
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  arguments.insert(arguments.begin() + 1, {repetitions.data(), interleaving, aggregates});
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  quv::bench::register_exchange_benchmarks(settings);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  quv::bench::print_round_summary();
  benchmark::Shutdown();
  return 0;
}
