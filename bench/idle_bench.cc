// What a line costs while nothing happens: how long free_dataline takes on an idle line, and
// the share of one core that an idle data line and an idle controller use. Idle CPU is the
// process's CPU time over windows of wall time in which the benchmark thread only sleeps; the
// empty process (nothing made) is measured the same way beside them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "benchmark_registrars.h"
#include "exchange_support.h"
#include "quv/quv.h"
#include "round_log.h"
#include "support/loopback.h"

namespace quv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using quv::test::SocketPair;

// Long enough for a new line's receiver thread to be in its socket wait.
constexpr auto kSettle = std::chrono::milliseconds(30);
constexpr int kFreeCalls = 10;
constexpr int kWindows = 3;

double elapsed_ms(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Frees a line on a connection; with a lookup first, the line is freed right after its last
// reader left, while the receiver thread waits to take the socket back.
void free_line(benchmark::State &state, const Variant &variant, bool after_lookup) {
  Round round;
  const std::string types = dreal_list(kSmallRecord);
  QuvData *record = new_data(kSmallRecord, types.c_str(), 1);
  for (auto _ : state) {
    SocketPair pair;
    QuvDataline *line = new_dataline(kSmallRecord, types.c_str());
    if (!init_dataline(line, pair.remote)) {
      state.SkipWithError("init_dataline failed");
      free_dataline(line);
      break;
    }
    std::this_thread::sleep_for(kSettle);
    if (after_lookup) {
      set_time(record, 1);
      send_data(pair.local, record);
      get_data_at_time(line, 1, 1000, record);
    }
    const auto begin = Clock::now();
    free_dataline(line);
    const double took = elapsed_ms(begin);
    state.SetIterationTime(took / 1000);
    round.samples.push_back(took);
  }
  free_data(record, 1);
  round.steps = static_cast<long long>(round.samples.size());
  if (round.steps > 0) log_round(variant, std::move(round));
}

// The idle share of a core, one sample per window.
void idle_windows(benchmark::State &state, const Variant &variant, double seconds) {
  Round round;
  const auto window = std::chrono::duration<double>(seconds / kWindows);
  for (auto _ : state) {
    for (int i = 0; i < kWindows; ++i) {
      const double cpu_before = process_cpu_seconds();
      const auto begin = Clock::now();
      std::this_thread::sleep_for(window);
      const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
      round.samples.push_back(100 * (process_cpu_seconds() - cpu_before) / wall);
    }
  }
  round.steps = static_cast<long long>(round.samples.size());
  if (round.steps > 0) log_round(variant, std::move(round));
}

// Registers one idle figure; each run calls measure(state, variant).
template <class Measure>
void register_figure(const Variant &variant, int iterations, int repetitions, Measure measure) {
  declare_variant(variant);
  auto *benchmark = benchmark::RegisterBenchmark(
      variant.name.c_str(),
      [variant, measure](benchmark::State &state) { measure(state, variant); });
  benchmark->Iterations(iterations)->Unit(benchmark::kMillisecond);
  if (variant.figure == Figure::duration_ms) benchmark->UseManualTime();
  if (repetitions > 0) benchmark->Repetitions(repetitions);
}

void register_idle(const Settings &settings) {
  const double seconds = settings.idle_seconds;
  register_figure(
      {"idle/free_dataline_idle_line", "", Figure::duration_ms}, kFreeCalls, 0,
      [](benchmark::State &state, const Variant &variant) { free_line(state, variant, false); });
  register_figure(
      {"idle/free_dataline_after_lookup", "", Figure::duration_ms}, kFreeCalls, 0,
      [](benchmark::State &state, const Variant &variant) { free_line(state, variant, true); });
  register_figure({"idle/empty_process_cpu", "", Figure::core_percent}, 1, 1,
                  [seconds](benchmark::State &state, const Variant &variant) {
                    idle_windows(state, variant, seconds);
                  });
  register_figure({"idle/dataline_cpu", "", Figure::core_percent}, 1, 1,
                  [seconds](benchmark::State &state, const Variant &variant) {
                    SocketPair pair;
                    const std::string types = dreal_list(kSmallRecord);
                    QuvDataline *line = new_dataline(kSmallRecord, types.c_str());
                    if (init_dataline(line, pair.remote)) {
                      std::this_thread::sleep_for(kSettle);
                      idle_windows(state, variant, seconds);
                    } else {
                      state.SkipWithError("init_dataline failed");
                    }
                    free_dataline(line);
                  });
  // A controller stepped once watches its step counter from its pause thread for 2000 ms;
  // the windows cover that watch, the controller's whole idle activity.
  register_figure({"idle/controller_cpu", "", Figure::core_percent}, 1, 1,
                  [](benchmark::State &state, const Variant &variant) {
                    QuvController *controller = new_controller();
                    step_controller(controller);
                    idle_windows(state, variant, 1.8);
                    free_controller(controller);
                  });
}

const AddRegistrar registrar(90, register_idle);

}  // namespace
}  // namespace quv::bench
