// What a line costs while nothing happens: how long free_dataline takes on an idle line, and
// the share of one core and the wake-ups per second of an idle data line, of a host thread
// waiting on a line whose peer stays silent, and of an idle controller. Idle CPU is the
// process's CPU time over windows of wall time in which the benchmark thread only sleeps, and
// its wake-ups are the context switches of every other thread over the window; the empty
// process (nothing made) is measured the same way beside them, as their baseline.
#include <benchmark/benchmark.h>

#include <atomic>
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

// The time a waiting reader waits for: its silent peer never sends it.
constexpr double kNeverSent = 1e12;

// The name of the wake-up figure that goes with a CPU figure "<group>/<what>_cpu".
Variant wakeups_of(const Variant &cpu) {
  const std::string stem = cpu.name.substr(0, cpu.name.size() - 4);
  const std::string base =
      cpu.baseline.empty() ? "" : cpu.baseline.substr(0, cpu.baseline.size() - 4);
  return {stem + "_wakeups", base.empty() ? "" : base + "_wakeups", Figure::per_second};
}

// The idle share of a core and the wake-ups per second of the other threads, one sample of
// each per window.
void idle_windows(benchmark::State &state, const Variant &variant, double seconds) {
  Round cpu;
  Round wakeups;
  const auto window = std::chrono::duration<double>(seconds / kWindows);
  for (auto _ : state) {
    for (int i = 0; i < kWindows; ++i) {
      const double cpu_before = process_cpu_seconds();
      const long long others_before = process_context_switches() - thread_context_switches();
      const auto begin = Clock::now();
      std::this_thread::sleep_for(window);
      const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
      const long long others = process_context_switches() - thread_context_switches();
      cpu.samples.push_back(100 * (process_cpu_seconds() - cpu_before) / wall);
      wakeups.samples.push_back(static_cast<double>(others - others_before) / wall);
    }
  }
  cpu.steps = static_cast<long long>(cpu.samples.size());
  wakeups.steps = cpu.steps;
  if (cpu.steps == 0) return;
  log_round(variant, std::move(cpu));
  log_round(wakeups_of(variant), std::move(wakeups));
}

// A host thread waits on a line for a record that its silent peer never sends; the window
// is measured while it waits, and a record of that time lets it go.
void waiting_reader(benchmark::State &state, const Variant &variant, double seconds) {
  SocketPair pair;
  const std::string types = dreal_list(kSmallRecord);
  QuvDataline *line = new_dataline(kSmallRecord, types.c_str());
  QuvData *record = new_data(kSmallRecord, types.c_str(), 1);
  if (!init_dataline(line, pair.remote)) {
    state.SkipWithError("init_dataline failed");
  } else {
    std::atomic<bool> waiting{false};
    std::thread reader([&] {
      QuvData *found = new_data(kSmallRecord, types.c_str(), 1);
      waiting.store(true);
      while (get_data_at_time(line, kNeverSent, 10000, found) != 1) {
      }
      free_data(found, 1);
    });
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(kSettle);
    idle_windows(state, variant, seconds);
    set_time(record, kNeverSent);
    send_data(pair.local, record);
    reader.join();
  }
  free_data(record, 1);
  free_dataline(line);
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
  declare_variant(wakeups_of({"idle/empty_process_cpu", "", Figure::core_percent}));
  register_figure({"idle/empty_process_cpu", "", Figure::core_percent}, 1, 1,
                  [seconds](benchmark::State &state, const Variant &variant) {
                    idle_windows(state, variant, seconds);
                  });
  register_figure({"idle/waiting_reader_cpu", "idle/empty_process_cpu", Figure::core_percent}, 1, 1,
                  [seconds](benchmark::State &state, const Variant &variant) {
                    waiting_reader(state, variant, seconds);
                  });
  register_figure({"idle/dataline_cpu", "idle/empty_process_cpu", Figure::core_percent}, 1, 1,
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
  register_figure({"idle/controller_cpu", "idle/empty_process_cpu", Figure::core_percent}, 1, 1,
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
