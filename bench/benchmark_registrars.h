// The exchange benchmarks register themselves at start-up once the command line is read, so
// that the number of steps per round is the user's; each file that has some adds its
// registrar here with a static object. The order number fixes the order of the rows.
#pragma once

#include <vector>

namespace quv::bench {

// The defaults make a short run (a few seconds per group); --long multiplies them.
struct Settings {
  int rounds = 10;                    // interleaved rounds of every benchmark
  int steps = 1000;                   // coupled steps per round
  int batches = 20;                   // streamed batches per round
  int batch = 500;                    // records per streamed batch
  int fanout_steps = 200;             // fan-out steps per round
  int commands = 4;                   // commands timed per round while the driven side waits
  double idle_seconds = 1.5;          // the window over which idle CPU is measured
  std::vector<int> spin_us{50, 100};  // low-latency spin bounds measured, one variant each
  std::vector<int> driven_cores;      // the fan-out's driven processes, round-robin; empty: B's
  void make_long() {
    rounds = 30;
    steps = 5000;
    batches = 60;
    fanout_steps = 1000;
    commands = 40;
    idle_seconds = 6;
  }
};

using Registrar = void (*)(const Settings &settings);

struct AddRegistrar {
  AddRegistrar(int order, Registrar registrar);
};

void register_exchange_benchmarks(const Settings &settings);

}  // namespace quv::bench
