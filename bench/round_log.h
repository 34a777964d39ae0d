// Rounds of the exchange benchmarks and their summary. Every benchmark run (one round) logs
// each step's own time and what the process spent, under its variant's name and the name of
// the baseline it is compared with. Rounds of different variants alternate (random
// interleaving of repetitions), so a baseline and its variants share the machine's moods; the
// summary pools every round's steps and reports medians and 99th percentiles as ratios to the
// baseline's; the paired ratio is the median, over a variant's rounds, of its round's median
// to that of the baseline round run nearest to it, which follows a machine whose speed drifts.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "process_usage.h"

namespace quv::bench {

enum class Figure {
  step_latency,  // samples: microseconds per step; the lower the better
  record_rate,   // samples: microseconds per record of a batch; reported as records/s
  duration_ms,   // samples: milliseconds per call
  core_percent,  // samples: % of one core over a window
  per_second     // samples: events per second over a window
};

struct Variant {
  std::string name;      // "coupled/dataline_both/2": group, variant, and size
  std::string baseline;  // the variant it is a ratio to; empty for a baseline
  Figure figure = Figure::step_latency;
};

struct Round {
  std::vector<double> samples;
  long long steps = 0;  // the unit of the per-step usage: steps, records or calls
  Usage usage;
  // Set by log_round: the round's place among all rounds logged, and its own median.
  long long sequence = 0;
  double median = 0;
};

// Declared variants are printed in the order of their declaration.
void declare_variant(const Variant &variant);
void log_round(const Variant &variant, Round round);

// Prints one table per group of variants that ran.
void print_round_summary();

// One round: times every call of step() (one benchmark iteration), which returns false on a
// failure, and measures the process's usage over the whole loop, and that of the peer
// processes named (the other side's, when it runs in processes of its own). A step that moves
// a batch of units_per_step records logs the time per record.
template <class Step>
void measure_steps(benchmark::State &state, const Variant &variant, Step &&step,
                   int units_per_step = 1, const std::vector<int> &peers = {}) {
  using Clock = std::chrono::steady_clock;
  Round round;
  round.samples.reserve(static_cast<std::size_t>(state.max_iterations));
  UsageMeter meter;
  meter.start(peers);
  for (auto _ : state) {
    const auto begin = Clock::now();
    if (!step()) {
      state.SkipWithError("a step failed");
      break;
    }
    const std::chrono::duration<double, std::micro> took = Clock::now() - begin;
    round.samples.push_back(took.count() / units_per_step);
  }
  round.usage = meter.stop();
  round.steps = static_cast<long long>(round.samples.size()) * units_per_step;
  state.SetItemsProcessed(round.steps);
  if (round.steps > 0) log_round(variant, std::move(round));
}

}  // namespace quv::bench
