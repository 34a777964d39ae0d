// Which way the value codec copies a record (all values of one kind, or mixed), and the edges of
// the one-kind way: buffers missing at the start, the middle or the end of a record, shapes
// that differ only in their last type, a payload cut inside the values, codes without storage,
// and copies onto the same storage. The bytes themselves are checked for every kind in
// data_test.cc.
#include "value_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/records.h"

namespace {

using quv::test::make_record;
using quv::test::Record;

std::string repeated(const std::string &name, int count) {
  std::string list = name;
  for (int i = 1; i < count; ++i) list += "," + name;
  return list;
}

struct LayoutCase {
  const char *label;
  int count;
  std::string types;
  int uniform_size;
  long long bytes;
};
void PrintTo(const LayoutCase &c, std::ostream *out) { *out << c.label; }

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, FindTheOneKindRecordsAndTheirBytes) {
  const LayoutCase &c = GetParam();
  Record data = make_record(c.count, c.types.c_str());
  ASSERT_NE(data, nullptr);
  const quv::values::Layout layout = quv::values::layout_of(*data);
  EXPECT_EQ(layout.uniform_size, c.uniform_size);
  EXPECT_EQ(layout.bytes, c.bytes);
  EXPECT_TRUE(layout.reachable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layouts,
    testing::Values(
        LayoutCase{"thirty_dreals", 30, repeated("dreal", 30), 8, 240},
        LayoutCase{"one_dreal", 1, "dreal", 8, 8},
        LayoutCase{"three_integers", 3, repeated("integer", 3), 4, 12},
        LayoutCase{"five_chars", 5, repeated("char", 5), 1, 5},
        LayoutCase{"two_strings", 2, "string,string", QUV_STRING_SIZE, 512},
        LayoutCase{"real_last_among_dreals", 30, repeated("dreal", 29) + ",real", 0, 240},
        LayoutCase{"real_first_among_dreals", 30, "real," + repeated("dreal", 29), 0, 240},
        LayoutCase{"integer_and_dreal", 2, "integer,dreal", 0, 12},
        LayoutCase{"event_and_integer_same_size", 2, "event,integer", 0, 8},
        LayoutCase{"without_storage_only", 2, "complex,complex", 0, 0},
        LayoutCase{"no_values", 0, "", 0, 0}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return info.param.label; });

struct MissingBufferCase {
  const char *label;
  int count;
  std::string types;
  int missing;  // index of the value whose buffer is taken away
};
void PrintTo(const MissingBufferCase &c, std::ostream *out) { *out << c.label; }

class MissingBuffer : public testing::TestWithParam<MissingBufferCase> {};

// Nothing is written, read or copied when one value has no buffer, wherever it is.
TEST_P(MissingBuffer, RefusesTheWholeRecord) {
  const MissingBufferCase &c = GetParam();
  Record holed = make_record(c.count, c.types.c_str());
  Record full = make_record(c.count, c.types.c_str());
  void *taken = holed->values[c.missing];
  holed->values[c.missing] = nullptr;
  std::free(taken);
  for (int i = 0; i < c.count; ++i)
    if (holed->values[i]) std::memset(holed->values[i], 0x11, 1);
  std::memset(full->values[0], 0x22, 1);

  EXPECT_FALSE(quv::values::layout_of(*holed).reachable);
  std::vector<unsigned char> payload(512, 0xCC);
  EXPECT_EQ(convert_values_to_buffer(holed.get(), payload.data(), 512), -1);
  ASSERT_GT(convert_values_to_buffer(full.get(), payload.data(), 512), 16);
  holed->time = 7.0;
  EXPECT_EQ(convert_buffer_to_values(payload.data(), 512, holed.get()), -1);
  EXPECT_EQ(holed->time, 7.0);
  copy_data_value(holed.get(), full.get());
  copy_data_value(full.get(), holed.get());
  const int kept = c.missing == 0 ? 1 : 0;
  EXPECT_EQ(*static_cast<unsigned char *>(holed->values[kept]), 0x11);
  EXPECT_EQ(*static_cast<unsigned char *>(full->values[0]), 0x22);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingBuffer,
    testing::Values(MissingBufferCase{"first_of_thirty_dreals", 30, repeated("dreal", 30), 0},
                    MissingBufferCase{"middle_of_thirty_dreals", 30, repeated("dreal", 30), 17},
                    MissingBufferCase{"last_of_thirty_dreals", 30, repeated("dreal", 30), 29},
                    MissingBufferCase{"last_of_three_shorts", 3, repeated("short", 3), 2},
                    MissingBufferCase{"last_of_a_mixed_record", 3, "integer,char,dreal", 2}),
    [](const testing::TestParamInfo<MissingBufferCase> &info) { return info.param.label; });

TEST(ValueCodec, ValuesWithoutStorageNeedNoBuffer) {
  Record data = make_record(3, "complex,dcomplex,undefined", 0);
  unsigned char payload[64];
  EXPECT_EQ(convert_values_to_buffer(data.get(), payload, sizeof payload), 16);
  EXPECT_EQ(convert_buffer_to_values(payload, 16, data.get()), 16);
  // Codes outside the table have no storage either.
  Record unknown = make_record(2, "dreal,dreal");
  unknown->types[0] = 42;
  unknown->types[1] = -3;
  EXPECT_EQ(quv::values::layout_of(*unknown).bytes, 0);
  EXPECT_EQ(convert_values_to_buffer(unknown.get(), payload, sizeof payload), 16);
}

// Each value is whole or untouched: the ones that fit the payload are replaced, the rest keep
// what they held.
TEST(ValueCodec, PayloadCutInsideTheValuesReplacesOnlyWhatFits) {
  Record sent = make_record(7, repeated("dreal", 7).c_str());
  for (int i = 0; i < 7; ++i) set_dreal(sent.get(), i, i + 0.5);
  unsigned char payload[256];
  ASSERT_EQ(convert_values_to_buffer(sent.get(), payload, sizeof payload), 16 + 56);
  Record received = make_record(7, repeated("dreal", 7).c_str());
  for (int i = 0; i < 7; ++i) set_dreal(received.get(), i, -1.0);
  EXPECT_EQ(convert_buffer_to_values(payload, 16 + 3 * 8 + 5, received.get()), -1);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(get_dreal(received.get(), i), i < 3 ? i + 0.5 : -1.0) << i;
}

TEST(ValueCodec, ShapesThatDifferInTheLastTypeCopyNothing) {
  Record src = make_record(30, repeated("dreal", 30).c_str());
  Record dst = make_record(30, (repeated("dreal", 29) + ",real").c_str());
  for (int i = 0; i < 30; ++i) set_dreal(src.get(), i, 3.0);
  copy_data_value(dst.get(), src.get());
  EXPECT_EQ(get_dreal(dst.get(), 0), 0.0);
}

TEST(ValueCodec, CopiesOntoTheSameStorageKeepTheValues) {
  Record data = make_record(4, "dreal,dreal,dreal,dreal");
  for (int i = 0; i < 4; ++i) set_dreal(data.get(), i, i * 1.5);
  copy_data_value(data.get(), data.get());
  // Another record over the same buffers and the same type array.
  QuvData alias = *data;
  copy_data_value(&alias, data.get());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get_dreal(data.get(), i), i * 1.5) << i;
}

}  // namespace
