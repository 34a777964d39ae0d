// The coupled step registered with Google Benchmark: every variant of couplings.h for both
// record sizes, each round a ratio to the raw blocking ping-pong of the same record size.
#include <benchmark/benchmark.h>

#include <string>

#include "coupling.h"
#include "couplings.h"

namespace quv::bench {
namespace {

void register_coupled_steps(const Settings &settings) {
  for (int values : {kSmallRecord, kLargeRecord}) {
    register_coupling<RawPingPong<receive_blocking>>(settings, values, "raw_blocking");
    register_coupling<RawPingPong<receive_spinning>>(settings, values, "raw_busy_poll");
    register_coupling<LibraryBlocking>(settings, values, "send_data_receive_blocking");
    register_coupling<DatalinesBothSides>(settings, values, "datalines_both_sides", 0);
    for (int spin_us : settings.spin_us)
      register_coupling<DatalinesBothSides>(
          settings, values, "datalines_low_latency_" + std::to_string(spin_us), spin_us);
  }
}

const AddRegistrar registrar(10, register_coupled_steps);

}  // namespace
}  // namespace quv::bench
