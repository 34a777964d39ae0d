// The log is filled by the benchmark thread alone (Google Benchmark runs one benchmark at a
// time), and printed once every benchmark has run.
#include "round_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace quv::bench {
namespace {

struct Entry {
  Variant variant;
  std::vector<Round> rounds;
};

struct Log {
  std::map<std::string, Entry> entries;
  std::vector<std::string> order;
  long long rounds_logged = 0;
};

Log &log() {
  static Log instance;
  return instance;
}

struct Summary {
  int rounds = 0;
  long long steps = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
  double cpu_us_per_step = 0;      // this process and the peer processes
  double own_cpu_us_per_step = 0;  // this process alone (side A)
  double switches_per_step = 0;    // this process and the peer processes
  double syscalls_per_step = -1;   // negative: not counted
  bool has_peers = false;          // side B ran in processes of its own
};

double quantile(std::vector<double> &samples, double q) {
  if (samples.empty()) return 0;
  const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(index), samples.end());
  return samples[index];
}

Summary summarize(const Entry &entry) {
  Summary summary;
  std::vector<double> pooled;
  double cpu = 0;
  double own_cpu = 0;
  long long switches = 0;
  long long syscalls = 0;
  bool counted = true;
  for (const Round &round : entry.rounds) {
    pooled.insert(pooled.end(), round.samples.begin(), round.samples.end());
    summary.steps += round.steps;
    own_cpu += round.usage.cpu_seconds;
    cpu += round.usage.cpu_seconds + round.usage.peer_cpu_seconds;
    switches += round.usage.context_switches + round.usage.peer_context_switches;
    summary.has_peers = summary.has_peers || round.usage.has_peers;
    syscalls += round.usage.syscalls;
    counted = counted && round.usage.syscalls_counted;
  }
  summary.rounds = static_cast<int>(entry.rounds.size());
  if (pooled.empty() || summary.steps == 0) return summary;
  summary.max = *std::max_element(pooled.begin(), pooled.end());
  summary.p99 = quantile(pooled, 0.99);
  summary.median = quantile(pooled, 0.5);
  const auto steps = static_cast<double>(summary.steps);
  summary.cpu_us_per_step = cpu * 1e6 / steps;
  summary.own_cpu_us_per_step = own_cpu * 1e6 / steps;
  summary.switches_per_step = static_cast<double>(switches) / steps;
  if (counted) summary.syscalls_per_step = static_cast<double>(syscalls) / steps;
  return summary;
}

// The median over own's rounds of each one's median to the nearest baseline round's.
double paired_ratio(const Entry &own, const Entry &base) {
  std::vector<double> ratios;
  for (const Round &round : own.rounds) {
    const Round *nearest = nullptr;
    for (const Round &candidate : base.rounds)
      if (!nearest || std::llabs(candidate.sequence - round.sequence) <
                          std::llabs(nearest->sequence - round.sequence))
        nearest = &candidate;
    if (nearest && nearest->median > 0) ratios.push_back(round.median / nearest->median);
  }
  return quantile(ratios, 0.5);
}

std::string group_of(const std::string &name) { return name.substr(0, name.find('/')); }

double ratio(double value, double base) { return base > 0 ? value / base : 0; }

void print_syscalls(double per_step) {
  if (per_step < 0)
    std::printf(" %9s", "n/a");
  else
    std::printf(" %9.2f", per_step);
}

// With peer processes, CPU, system calls and switches are those of every process of the
// exchange, and two more columns give the CPU of this process (side A) alone.
void print_latency_header(const std::string &group, bool peers) {
  std::printf("\n%s: microseconds per step, pooled over every round; ratios to the baseline%s\n",
              group.c_str(), peers ? "; CPU, system calls and switches of every process" : "");
  std::printf("%-50s %6s %8s %8s %7s %8s %7s %8s %6s", "variant", "rounds", "median", "p99",
              "x med", "x paired", "x p99", "CPU/step", "x CPU");
  if (peers) std::printf(" %8s %6s", "CPU A", "x CPU A");
  std::printf(" %9s %9s\n", "syscalls", "switches");
}

// A ratio to the baseline's figure, or "base" in the baseline's own row.
void print_ratio(const Summary *base, double ratio_to_base, int width) {
  if (base)
    std::printf(" %*.2f", width, ratio_to_base);
  else
    std::printf(" %*s", width, "base");
}

void print_latency(const Entry &entry, const Summary &own, const Summary *base, double paired) {
  std::printf("%-50s %6d %8.2f %8.2f", entry.variant.name.c_str(), own.rounds, own.median, own.p99);
  print_ratio(base, base ? ratio(own.median, base->median) : 0, 7);
  print_ratio(base, paired, 8);
  print_ratio(base, base ? ratio(own.p99, base->p99) : 0, 7);
  std::printf(" %8.2f", own.cpu_us_per_step);
  print_ratio(base, base ? ratio(own.cpu_us_per_step, base->cpu_us_per_step) : 0, 6);
  if (own.has_peers) {
    std::printf(" %8.2f", own.own_cpu_us_per_step);
    print_ratio(base, base ? ratio(own.own_cpu_us_per_step, base->own_cpu_us_per_step) : 0, 7);
  }
  print_syscalls(own.syscalls_per_step);
  std::printf(" %9.2f\n", own.switches_per_step);
}

void print_rate_header(const std::string &group) {
  std::printf("\n%s: records per second from the median batch; ratios to the baseline's rate\n",
              group.c_str());
  std::printf("%-50s %6s %12s %8s %8s %9s %6s %9s %9s\n", "variant", "rounds", "records/s",
              "x rate", "x paired", "CPU/rec", "x CPU", "syscalls", "switches");
}

void print_rate(const Entry &entry, const Summary &own, const Summary *base, double paired) {
  std::printf("%-50s %6d %12.0f", entry.variant.name.c_str(), own.rounds,
              own.median > 0 ? 1e6 / own.median : 0.0);
  print_ratio(base, base ? ratio(base->median, own.median) : 0, 8);
  print_ratio(base, paired > 0 ? 1 / paired : 0, 8);
  std::printf(" %9.3f", own.cpu_us_per_step);
  print_ratio(base, base ? ratio(own.cpu_us_per_step, base->cpu_us_per_step) : 0, 6);
  print_syscalls(own.syscalls_per_step);
  std::printf(" %9.3f\n", own.switches_per_step);
}

void print_idle_header(const std::string &group) {
  std::printf("\n%s: one figure per call or window\n", group.c_str());
  std::printf("%-50s %6s %10s %10s %8s %s\n", "variant", "count", "median", "max", "x median",
              "unit");
}

const char *unit_of(Figure figure) {
  if (figure == Figure::duration_ms) return "ms per call";
  if (figure == Figure::per_second) return "per second";
  return "% of one core";
}

void print_idle(const Entry &entry, const Summary &own, const Summary *base) {
  std::printf("%-50s %6lld %10.3f %10.3f", entry.variant.name.c_str(), own.steps, own.median,
              own.max);
  if (base && base->median > 0)
    std::printf(" %8.2f", own.median / base->median);
  else
    std::printf(" %8s", base ? "-" : "base");
  std::printf(" %s\n", unit_of(entry.variant.figure));
}

bool is_window_figure(Figure figure) {
  return figure != Figure::step_latency && figure != Figure::record_rate;
}

}  // namespace

void declare_variant(const Variant &variant) {
  Log &all = log();
  auto [place, added] = all.entries.try_emplace(variant.name);
  if (added) all.order.push_back(variant.name);
  place->second.variant = variant;
}

void log_round(const Variant &variant, Round round) {
  declare_variant(variant);
  round.sequence = log().rounds_logged++;
  std::vector<double> samples = round.samples;
  round.median = quantile(samples, 0.5);
  log().entries[variant.name].rounds.push_back(std::move(round));
}

void print_round_summary() {
  Log &all = log();
  std::map<std::string, Summary> summaries;
  std::vector<std::string> groups;
  for (const std::string &name : all.order) {
    summaries[name] = summarize(all.entries[name]);
    if (std::find(groups.begin(), groups.end(), group_of(name)) == groups.end())
      groups.push_back(group_of(name));
  }
  for (const std::string &group : groups) {
    bool header = false;
    for (const std::string &name : all.order) {
      const Entry &entry = all.entries[name];
      if (group_of(name) != group || entry.rounds.empty()) continue;
      const Figure figure = entry.variant.figure;
      if (!header) {
        header = true;
        if (figure == Figure::step_latency) print_latency_header(group, summaries[name].has_peers);
        if (figure == Figure::record_rate) print_rate_header(group);
        if (is_window_figure(figure)) print_idle_header(group);
      }
      const Summary &own = summaries[name];
      const Summary *baseline = nullptr;
      double paired = 0;
      if (!entry.variant.baseline.empty()) {
        // A baseline that did not run (filtered out) gives ratios of 0.
        static const Summary missing;
        auto base = all.entries.find(entry.variant.baseline);
        baseline = base == all.entries.end() || base->second.rounds.empty()
                       ? &missing
                       : &summaries[entry.variant.baseline];
        if (base != all.entries.end()) paired = paired_ratio(entry, base->second);
      }
      if (figure == Figure::step_latency) print_latency(entry, own, baseline, paired);
      if (figure == Figure::record_rate) print_rate(entry, own, baseline, paired);
      if (is_window_figure(figure)) print_idle(entry, own, baseline);
    }
  }
}

}  // namespace quv::bench
