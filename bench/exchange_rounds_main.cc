// The coupled step and streaming without Google Benchmark, for the Windows build (run under
// Wine) as much as for Linux: the variants of couplings.h and streams.h in interleaved rounds,
// every round of every variant in a new random order, each figure a ratio to its group's raw
// baseline measured in the same run. A round of the coupled step is --steps steps, a round of
// a stream --batches batches of 500 records; --rounds rounds of each (10; --long: 30 rounds of
// five times the steps); --sides=X,Y pins side A of every exchange to core X and side B to
// core Y.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "couplings.h"
#include "quv/quv.h"
#include "streams.h"

namespace {

using Clock = std::chrono::steady_clock;
using quv::bench::kLargeRecord;
using quv::bench::kSmallRecord;

struct Options {
  int rounds = 10;
  int steps = 1000;
  int batches = 20;
  int batch = 500;
};

// One variant: a round returns the time of each step (or of each record, for a stream), in
// microseconds; empty when a step failed.
struct Variant {
  std::string group;
  std::string name;
  bool rate = false;  // a stream: reported as records per second
  std::function<std::vector<double>()> round;
  std::vector<double> pooled;
  std::vector<double> round_medians;  // one per round, in round order
};

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2),
                   samples.end());
  return samples[samples.size() / 2];
}

template <class Step>
std::vector<double> time_steps(int count, int units_per_step, Step &&step) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    if (!step()) return {};
    const std::chrono::duration<double, std::micro> took = Clock::now() - begin;
    samples.push_back(took.count() / units_per_step);
  }
  return samples;
}

template <class Coupling>
Variant coupling(int values, const std::string &name, const Options &options, int spin_us = -1) {
  return {"coupled_" + std::to_string(values),
          name,
          false,
          [values, options, spin_us] {
            auto run = [&](auto &made) {
              double time = 0;
              return time_steps(options.steps, 1, [&] { return made.step(time += 1); });
            };
            if constexpr (std::is_constructible_v<Coupling, int, int>) {
              Coupling made(values, spin_us);
              return run(made);
            } else {
              Coupling made(values);
              return run(made);
            }
          },
          {},
          {}};
}

template <class Stream>
Variant stream(int values, const std::string &name, const Options &options) {
  return {"stream_" + std::to_string(values),
          name,
          true,
          [values, options] {
            Stream made(values, options.batch, 0);
            return time_steps(options.batches, options.batch, [&] { return made.step(); });
          },
          {},
          {}};
}

std::vector<Variant> variants(const Options &options) {
  using namespace quv::bench;
  std::vector<Variant> all;
  for (int values : {kSmallRecord, kLargeRecord}) {
    all.push_back(coupling<RawPingPong<receive_blocking>>(values, "raw_blocking", options));
    all.push_back(coupling<LibraryBlocking>(values, "send_data_receive_blocking", options));
    all.push_back(coupling<DatalinesBothSides>(values, "datalines_both_sides", options, 0));
    all.push_back(coupling<DatalinesOwnSockets>(values, "datalines_own_sockets", options, 0));
  }
  for (int values : {kSmallRecord, kLargeRecord}) {
    all.push_back(stream<RawStream>(values, "raw", options));
    all.push_back(stream<DatalineStream>(values, "send_data_into_dataline", options));
    all.push_back(
        stream<DatalineStreamOwnSockets>(values, "send_data_into_dataline_own_sockets", options));
  }
  return all;
}

Options read_options(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](const char *name) {
      const std::string prefix = std::string(name) + "=";
      return argument.rfind(prefix, 0) == 0
                 ? std::max(1, std::atoi(argument.c_str() + prefix.size()))
                 : 0;
    };
    if (argument == "--long") {
      options.rounds = 30;
      options.steps *= 5;
      options.batches *= 3;
    } else if (int rounds = value("--rounds")) {
      options.rounds = rounds;
    } else if (argument.rfind("--sides=", 0) == 0 &&
               quv::bench::set_side_cores(argument.c_str() + 8)) {
      continue;
    } else if (int steps = value("--steps")) {
      options.steps = steps;
    } else if (int batches = value("--batches")) {
      options.batches = batches;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--long] [--rounds=N] [--steps=N] [--batches=N] [--sides=X,Y]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return options;
}

void print(const std::vector<Variant> &all) {
  std::string group;
  const Variant *base = nullptr;
  for (const Variant &variant : all) {
    if (variant.group != group) {
      group = variant.group;
      base = &variant;  // the first variant of a group is its baseline
      std::printf("\n%s: %s, pooled over every round; ratios to %s\n", group.c_str(),
                  variant.rate ? "records per second" : "microseconds per step",
                  variant.name.c_str());
      std::printf("%-32s %7s %12s %8s %9s\n", "variant", "rounds",
                  variant.rate ? "records/s" : "median", variant.rate ? "x rate" : "x med",
                  "x paired");
    }
    const double own = median(variant.pooled);
    const double theirs = median(base->pooled);
    std::vector<double> paired;
    for (std::size_t r = 0; r < variant.round_medians.size() && r < base->round_medians.size(); ++r)
      if (variant.round_medians[r] > 0 && base->round_medians[r] > 0)
        paired.push_back(variant.round_medians[r] / base->round_medians[r]);
    double ratio = own > 0 ? own / theirs : 0;
    double paired_ratio = median(paired);
    if (variant.rate) {  // a rate is the inverse of the time per record
      ratio = ratio > 0 ? 1 / ratio : 0;
      paired_ratio = paired_ratio > 0 ? 1 / paired_ratio : 0;
    }
    std::printf("%-32s %7zu %12.2f %8.2f %9.2f\n", variant.name.c_str(),
                variant.round_medians.size(), variant.rate && own > 0 ? 1e6 / own : own, ratio,
                paired_ratio);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const Options options = read_options(argc, argv);
  quv::bench::pin_to_side(quv::bench::Side::a);
  if (init_network() != 0) return 1;
  std::vector<Variant> all = variants(options);
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::minstd_rand random(std::random_device{}());
  int failures = 0;
  for (int round = 0; round < options.rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t index : order) {
      Variant &variant = all[index];
      init_get_last_error();
      std::vector<double> samples = variant.round();
      if (samples.empty()) {
        std::fprintf(stderr, "%s/%s: a step failed in round %d\n", variant.group.c_str(),
                     variant.name.c_str(), round + 1);
        ++failures;
        variant.round_medians.push_back(0);
        continue;
      }
      variant.round_medians.push_back(median(samples));
      variant.pooled.insert(variant.pooled.end(), samples.begin(), samples.end());
    }
  }
  print(all);
  clean_network();
  return failures == 0 ? 0 : 1;
}
