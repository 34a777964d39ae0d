// The exchange benchmarks register themselves at start-up once the command line is read, so
// that the number of steps per round is the user's; each file that has some adds its
// registrar here with a static object. The order number fixes the order of the rows.
#pragma once

#include <vector>

namespace quv::bench {

struct Settings {
  int steps = 2000;                   // coupled steps per round
  int batches = 30;                   // streamed batches per round
  int batch = 500;                    // records per streamed batch
  double idle_seconds = 3;            // the window over which idle CPU is measured
  std::vector<int> spin_us{50, 100};  // low-latency spin bounds measured, one variant each
};

using Registrar = void (*)(const Settings &settings);

struct AddRegistrar {
  AddRegistrar(int order, Registrar registrar);
};

void register_exchange_benchmarks(const Settings &settings);

}  // namespace quv::bench
