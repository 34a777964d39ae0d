// Registration of a coupled-step variant: a class built with the record's number of values
// (and its own options) whose step(time) runs one whole step on thread A. Each benchmark run
// is one round of settings.steps steps, compared with the raw blocking ping-pong of the same
// record size.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>

#include "benchmark_registrars.h"
#include "exchange_support.h"
#include "quv/error.h"
#include "round_log.h"

namespace quv::bench {

inline std::string coupled_group(int values) { return "coupled_" + std::to_string(values); }

template <class Coupling, class... Options>
void register_coupling(const Settings &settings, int values, const std::string &variant,
                       Options... options) {
  const std::string group = coupled_group(values);
  const Variant declared{group + "/" + variant,
                         variant == "raw_blocking" ? "" : group + "/raw_blocking",
                         Figure::step_latency};
  declare_variant(declared);
  benchmark::RegisterBenchmark(declared.name.c_str(),
                               [declared, values, options...](benchmark::State &state) {
                                 init_get_last_error();
                                 Coupling coupling(values, options...);
                                 double time = 0;
                                 measure_steps(state, declared,
                                               [&] { return coupling.step(time += 1); });
                               })
      ->Iterations(settings.steps)
      ->UseRealTime();
}

// The variant with both record sizes.
template <class Coupling, class... Options>
void register_both_sizes(const Settings &settings, const std::string &variant, Options... options) {
  for (int values : {kSmallRecord, kLargeRecord})
    register_coupling<Coupling>(settings, values, variant, options...);
}

}  // namespace quv::bench
