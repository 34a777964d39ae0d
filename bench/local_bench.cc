// Local operations against a plain byte copy of the same payload: encoding and decoding a
// record, copying it into another, and writing its text form.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "quv/quv.h"

namespace {

// A record shape: a mixed one, which the codec copies with a size per value, and a full data
// frame of one kind, which it copies with the size fixed.
struct Shape {
  const char *name;
  const char *types;
  int count;
};

constexpr Shape kMixedEight{"mixed_eight", "integer,dreal,short,char,boolean,dreal,dreal,dreal", 8};
constexpr Shape kThirtyDreals{
    "thirty_dreals",
    "dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,"
    "dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal,dreal",
    30};

QuvData *filled_record(const Shape &shape) {
  QuvData *record = new_data(shape.count, shape.types, 1);
  for (int i = 0; i < shape.count; ++i) set_dreal(record, i, 0.5 * i);
  set_integer(record, 0, 42);
  set_boolean(record, 4, 1);
  set_time(record, 2.0);
  return record;
}

void label_baseline(benchmark::State &state, const Shape &shape) {
  state.SetLabel(std::string("baseline:BM_PayloadCopy/") + shape.name);
}

void BM_PayloadCopy(benchmark::State &state, const Shape &shape) {
  QuvData *record = filled_record(shape);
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

void BM_Encode(benchmark::State &state, const Shape &shape) {
  QuvData *record = filled_record(shape);
  unsigned char buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert_values_to_buffer(record, buffer, sizeof(buffer)));
    benchmark::ClobberMemory();
  }
  free_data(record, 1);
  label_baseline(state, shape);
}

void BM_Decode(benchmark::State &state, const Shape &shape) {
  QuvData *record = filled_record(shape);
  unsigned char buffer[256];
  const int size = convert_values_to_buffer(record, buffer, sizeof(buffer));
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert_buffer_to_values(buffer, size, record));
    benchmark::ClobberMemory();
  }
  free_data(record, 1);
  label_baseline(state, shape);
}

// The copy of a found record into the caller's, as a data line's lookup makes it.
void BM_CopyRecord(benchmark::State &state, const Shape &shape) {
  QuvData *source = filled_record(shape);
  QuvData *record = new_data(shape.count, shape.types, 1);
  for (auto _ : state) {
    copy_data_value(record, source);
    benchmark::ClobberMemory();
  }
  free_data(record, 1);
  free_data(source, 1);
  label_baseline(state, shape);
}

void BM_FormatText(benchmark::State &state, const Shape &shape) {
  QuvData *record = filled_record(shape);
  char text[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_data(text, 255, record));
    benchmark::ClobberMemory();
  }
  free_data(record, 1);
  label_baseline(state, shape);
}

BENCHMARK_CAPTURE(BM_PayloadCopy, mixed_eight, kMixedEight);
BENCHMARK_CAPTURE(BM_Encode, mixed_eight, kMixedEight);
BENCHMARK_CAPTURE(BM_Decode, mixed_eight, kMixedEight);
BENCHMARK_CAPTURE(BM_CopyRecord, mixed_eight, kMixedEight);
BENCHMARK_CAPTURE(BM_FormatText, mixed_eight, kMixedEight);
BENCHMARK_CAPTURE(BM_PayloadCopy, thirty_dreals, kThirtyDreals);
BENCHMARK_CAPTURE(BM_Encode, thirty_dreals, kThirtyDreals);
BENCHMARK_CAPTURE(BM_Decode, thirty_dreals, kThirtyDreals);
BENCHMARK_CAPTURE(BM_CopyRecord, thirty_dreals, kThirtyDreals);

}  // namespace
