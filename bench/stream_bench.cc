// Streaming registered with Google Benchmark: the raw reader and the data line (alone and
// beside waiting readers) for both record sizes, each a ratio of rates to the raw reader's.
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>

#include "benchmark_registrars.h"
#include "round_log.h"
#include "streams.h"

namespace quv::bench {
namespace {

template <class Stream>
void register_stream(const Settings &settings, int values, const std::string &variant,
                     int readers = 0) {
  const std::string group = "stream_" + std::to_string(values);
  const Variant declared{group + "/" + variant, variant == "raw" ? "" : group + "/raw",
                         Figure::record_rate};
  declare_variant(declared);
  const int batch = settings.batch;
  benchmark::RegisterBenchmark(declared.name.c_str(),
                               [declared, values, batch, readers](benchmark::State &state) {
                                 init_get_last_error();
                                 Stream stream(values, batch, readers);
                                 measure_steps(
                                     state, declared, [&] { return stream.step(); }, batch);
                               })
      ->Iterations(settings.batches)
      ->UseRealTime();
}

void register_streams(const Settings &settings) {
  for (int values : {kSmallRecord, kLargeRecord}) {
    register_stream<RawStream>(settings, values, "raw");
    register_stream<DatalineStream>(settings, values, "send_data_into_dataline");
    for (int readers : {1, 8, 64})
      register_stream<DatalineStream>(
          settings, values, "into_dataline_" + std::to_string(readers) + "_waiting", readers);
  }
}

const AddRegistrar registrar(30, register_streams);

}  // namespace
}  // namespace quv::bench
