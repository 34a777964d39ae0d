// Local operations against a plain byte copy of the same payload: encoding and decoding a
// record, and writing its text form.
#include <benchmark/benchmark.h>

#include <cstring>

#include "quv/quv.h"

namespace {

constexpr const char *kTypes = "integer,dreal,short,char,boolean,dreal,dreal,dreal";
constexpr int kCount = 8;

QuvData *filled_record() {
  QuvData *record = new_data(kCount, kTypes, 1);
  set_integer(record, 0, 42);
  set_dreal(record, 1, 1.5);
  set_boolean(record, 4, 1);
  set_time(record, 2.0);
  return record;
}

void BM_PayloadCopy(benchmark::State &state) {
  QuvData *record = filled_record();
  unsigned char buffer[256];
  const int size = convert_values_to_buffer(record, buffer, sizeof(buffer));
  unsigned char copy[256];
  for (auto _ : state) {
    std::memcpy(copy, buffer, static_cast<size_t>(size));
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
  free_data(record, 1);
}

void BM_Encode(benchmark::State &state) {
  QuvData *record = filled_record();
  unsigned char buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert_values_to_buffer(record, buffer, sizeof(buffer)));
    benchmark::ClobberMemory();
  }
  free_data(record, 1);
  state.SetLabel("baseline:BM_PayloadCopy");
}

void BM_Decode(benchmark::State &state) {
  QuvData *record = filled_record();
  unsigned char buffer[256];
  const int size = convert_values_to_buffer(record, buffer, sizeof(buffer));
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert_buffer_to_values(buffer, size, record));
    benchmark::ClobberMemory();
  }
  free_data(record, 1);
  state.SetLabel("baseline:BM_PayloadCopy");
}

void BM_FormatText(benchmark::State &state) {
  QuvData *record = filled_record();
  char text[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_data(text, 255, record));
    benchmark::ClobberMemory();
  }
  free_data(record, 1);
  state.SetLabel("baseline:BM_PayloadCopy");
}

BENCHMARK(BM_PayloadCopy);
BENCHMARK(BM_Encode);
BENCHMARK(BM_Decode);
BENCHMARK(BM_FormatText);

}  // namespace
