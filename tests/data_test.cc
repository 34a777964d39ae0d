/*
 * Checks how typed values are named, sized, printed and parsed, then how records of such values
 * are built, accessed, copied, turned into payload bytes and text and read back, and last how a
 * port configuration file is loaded. Records come from make_record and are compared through two
 * helpers, storage_of for raw bytes and text_of for the printed form. Output buffers are often
 * filled with a marker byte first, so that a write outside the expected range shows. Tables of
 * cases drive most of the parsing and formatting tests, and many expected results pin down what is
 * left unchanged after a refusal.
 */
#include "quv/data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/port_file_test.h"
#include "support/records.h"
#include "support/unprivileged.h"

namespace {

using quv::test::Bytes;
using quv::test::concat;
using quv::test::kWorkedExamplePayload;
using quv::test::kWorkedExampleTypes;
using quv::test::le_double;
using quv::test::make_record;
using quv::test::Record;

// Gives the bytes of a value as they lie in memory, which is how the record keeps them; memcpy
// avoids any trouble with alignment or aliasing.
template <typename T>
Bytes bytes_of(T value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// The number of bytes comes from the type: a string gives all 256, including those after its NUL,
// and a complex value gives none. The value must have a buffer unless its size is 0.
Bytes storage_of(const QuvData *data, int index) {
  const auto *p = static_cast<const unsigned char *>(data->values[index]);
  return Bytes(p, p + sizeof_kvt_types(data->types[index]));
}

// A failed format becomes a visible marker, so a comparison fails with a readable text and the
// negative length is never turned into a huge size.
std::string text_of(const QuvData *data) {
  char buffer[1024];
  int length = format_data(buffer, sizeof buffer, data);
  return length < 0 ? "(format failed)" : std::string(buffer, static_cast<std::size_t>(length));
}

// --- Value types -----------------------------------------------------------------------

TEST(ValueTypes, NamesMapToCodesByExactComparison) {
  // Upper case, blanks at either end and a trailing comma all make a name unknown, and unknown
  // names share code 10 with the real name "undefined".
  struct Case {
    const char *name;
    int code;
  } cases[] = {{"event", 0},    {"boolean", 1}, {"char", 2},       {"integer", 3},
               {"short", 4},    {"real", 5},    {"dreal", 6},      {"complex", 7},
               {"dcomplex", 8}, {"string", 9},  {"undefined", 10}, {"", 10},
               {"Real", 10},    {" real", 10},  {"real ", 10},     {"real,", 10}};
  for (const Case &c : cases) EXPECT_EQ(convert_string_to_kvt_types_enum(c.name), c.code) << c.name;
  EXPECT_EQ(convert_string_to_kvt_types_enum(nullptr), KVT_UNDEFINED);
}

TEST(ValueTypes, CodesHaveNamesAndSizes) {
  const char *names[] = {"event", "boolean", "char",     "integer", "short",    "real",
                         "dreal", "complex", "dcomplex", "string",  "undefined"};
  // Indexed by type code. A real takes 8 bytes just as a dreal does, and complex, dcomplex and
  // undefined take none.
  const int sizes[] = {4, 2, 1, 4, 2, 8, 8, 0, 0, 256, 0};
  for (int code = 0; code <= 10; ++code) {
    EXPECT_STREQ(convert_kvt_types_enum_to_string(code), names[code]);
    EXPECT_EQ(sizeof_kvt_types(code), sizes[code]) << code;
    EXPECT_EQ(convert_string_to_kvt_types_enum(names[code]), code);
  }
  // Code 10 has a name, but the codes next to the range, -1 and 11, have none: a null pointer for
  // the name and 0 for the size.
  for (int code : {-1, 11, 16, INT32_MAX}) {
    EXPECT_EQ(convert_kvt_types_enum_to_string(code), nullptr) << code;
    EXPECT_EQ(sizeof_kvt_types(code), 0) << code;
  }
}

struct FormatCase {
  const char *label;
  int type;
  Bytes storage;
  std::string text;
};
void PrintTo(const FormatCase &c, std::ostream *out) { *out << c.label; }

class FormatValue : public testing::TestWithParam<FormatCase> {};

// The buffer starts full of 'Z', so the test can see that exactly one NUL follows the text and
// that the byte after it was not written. The returned length does not count the NUL.
TEST_P(FormatValue, WritesTheOutputText) {
  const FormatCase &c = GetParam();
  char buffer[600];
  std::memset(buffer, 'Z', sizeof buffer);
  int written = format_kvt_type_value(buffer, c.type, c.storage.data());
  ASSERT_EQ(written, static_cast<int>(c.text.size()));
  // Both strings are compared by length, so a text that itself contains a NUL, such as the one for
  // a zero char, is checked in full.
  EXPECT_EQ(std::string(buffer, c.text.size()), c.text);
  EXPECT_EQ(buffer[c.text.size()], '\0');
  EXPECT_EQ(buffer[c.text.size() + 1], 'Z');
}

// The largest double has 309 digits before the point. With the prefix of 3, the sign, the point
// and 15 decimals that makes 329 characters, which fits the 400 bytes here and the 600 of the
// test.
std::string largest_dreal_text(const char *prefix, int decimals) {
  char text[400];
  std::snprintf(text, sizeof text, "%s%.*f", prefix, decimals, -DBL_MAX);
  return text;
}

// Pads with zeros to the full size of a string value. The text may have at most 255 characters if
// a closing NUL is to remain.
Bytes string_storage(const std::string &text) {
  Bytes storage(QUV_STRING_SIZE, 0);
  std::memcpy(storage.data(), text.data(), text.size());
  return storage;
}

// Booleans and shorts are read as signed 16-bit numbers: the bytes 00 80 are 0x8000, which prints
// as -32768, and a boolean with all bits set prints as -1 and not as 1. A real gets 6 decimals and
// a dreal 15, and strings carry no prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatValue,
    testing::Values(
        FormatCase{"dreal", KVT_DREAL, bytes_of(3.5), "(d)3.500000000000000"},
        FormatCase{"real", KVT_REAL, bytes_of(2.0), "(r)2.000000"},
        FormatCase{"integer", KVT_INTEGER, bytes_of<std::int32_t>(-7), "(i)-7"},
        FormatCase{"integer_min", KVT_INTEGER, bytes_of<std::int32_t>(INT32_MIN), "(i)-2147483648"},
        FormatCase{"event", KVT_EVENT, bytes_of<std::int32_t>(7), "(e)7"},
        FormatCase{"char", KVT_CHAR, Bytes{'x'}, "(c)x"},
        FormatCase{"char_nul", KVT_CHAR, Bytes{0}, std::string("(c)\0", 4)},
        FormatCase{"string", KVT_STRING, string_storage("abc"), "abc"},
        FormatCase{"string_empty", KVT_STRING, string_storage(""), ""},
        FormatCase{"boolean_all_bits", KVT_BOOLEAN, Bytes{0xFF, 0xFF}, "(b)-1"},
        FormatCase{"short_all_bits", KVT_SHORT, Bytes{0xFF, 0xFF}, "(s)-1"},
        FormatCase{"short_sign_bit", KVT_SHORT, Bytes{0x00, 0x80}, "(s)-32768"},
        FormatCase{"boolean_sign_bit", KVT_BOOLEAN, Bytes{0x00, 0x80}, "(b)-32768"},
        FormatCase{"real_largest", KVT_REAL, bytes_of(-DBL_MAX), largest_dreal_text("(r)", 6)},
        FormatCase{"dreal_largest", KVT_DREAL, bytes_of(-DBL_MAX), largest_dreal_text("(d)", 15)},
        // A string whose storage holds no NUL is written up to its 255-character limit.
        FormatCase{"string_unterminated", KVT_STRING, Bytes(QUV_STRING_SIZE, 'q'),
                   std::string(255, 'q')}),
    [](const testing::TestParamInfo<FormatCase> &info) { return info.param.label; });

TEST(ValueTypes, TypesWithoutStorageWriteNothing) {
  std::int32_t value = 5;
  // Codes that exist without storage and codes outside the range behave alike: length 0, and not
  // even a NUL is written to the buffer.
  for (int type : {7, 8, 10, 11, -1}) {
    char buffer[8];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(format_kvt_type_value(buffer, type, &value), 0) << type;
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, 'Z')) << type;
  }
}

// text is the input and stored the exact bytes expected afterwards, over the full size of the
// type.
struct ReadCase {
  const char *label;
  int type;
  std::string text;
  Bytes stored;
};
void PrintTo(const ReadCase &c, std::ostream *out) { *out << c.label; }

class ReadValue : public testing::TestWithParam<ReadCase> {};

// The storage lies inside a larger block filled with 0xAA: the read must clear the value's
// own bytes, store its result there and touch nothing after them.
TEST_P(ReadValue, StoresTheParsedValueAndNothingBeyond) {
  const ReadCase &c = GetParam();
  const int size = sizeof_kvt_types(c.type);
  // Guards the table itself: an expected value of the wrong size would make the comparison below
  // meaningless.
  ASSERT_EQ(c.stored.size(), static_cast<std::size_t>(size));
  Bytes block(static_cast<std::size_t>(size) + 8, 0xAA);
  void *slot = block.data();
  EXPECT_EQ(read_kvt_type_value(&slot, c.type, c.text.c_str()), 1);
  // The function gets the address of the pointer, so the test also makes sure that it stores
  // through the pointer and does not replace it.
  EXPECT_EQ(slot, block.data());
  EXPECT_EQ(Bytes(block.begin(), block.begin() + size), c.stored);
  EXPECT_EQ(Bytes(block.begin() + size, block.end()), Bytes(8, 0xAA));
}

// Shorts and booleans keep the low 16 bits: 70000 is 0x11170, which leaves 0x1170 and the bytes 70
// 11. Integers and events are held at the ends of their range instead. A string skips white space
// and ends at the next one, while a char takes the first character even when it is a blank. A
// number stops at the first character that does not belong to it, so "(i)42" gives 0 and "12abc"
// gives 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadValue,
    testing::Values(
        ReadCase{"short_minus_one", KVT_SHORT, "-1", {0xFF, 0xFF}},
        ReadCase{"short_65535", KVT_SHORT, "65535", {0xFF, 0xFF}},
        ReadCase{"short_65536_keeps_low_bits", KVT_SHORT, "65536", {0x00, 0x00}},
        ReadCase{"boolean_70000_keeps_low_bits", KVT_BOOLEAN, "70000", {0x70, 0x11}},
        ReadCase{"boolean_plus_sign", KVT_BOOLEAN, "+1", {0x01, 0x00}},
        ReadCase{"short_beyond_64_bits", KVT_SHORT, "999999999999999999999999999999", {0xFF, 0xFF}},
        ReadCase{"short_not_a_number", KVT_SHORT, "abc", {0x00, 0x00}},
        ReadCase{"integer_prefix_stops_it", KVT_INTEGER, "(i)42", bytes_of<std::int32_t>(0)},
        ReadCase{"integer_trailing_letters", KVT_INTEGER, "12abc", bytes_of<std::int32_t>(12)},
        ReadCase{"integer_leading_space_and_sign", KVT_INTEGER, " \t+17",
                 bytes_of<std::int32_t>(17)},
        ReadCase{"integer_negative", KVT_INTEGER, "-2147483648", bytes_of<std::int32_t>(INT32_MIN)},
        ReadCase{"integer_overflow_clamps", KVT_INTEGER, "999999999999999999999999999999",
                 bytes_of<std::int32_t>(INT32_MAX)},
        ReadCase{"event_underflow_clamps", KVT_EVENT, "-2147483649",
                 bytes_of<std::int32_t>(INT32_MIN)},
        ReadCase{"event_sign_only", KVT_EVENT, "-", bytes_of<std::int32_t>(0)},
        ReadCase{"string_stops_at_blank", KVT_STRING, "hello world", string_storage("hello")},
        ReadCase{"string_skips_leading_space", KVT_STRING, "  \tlead", string_storage("lead")},
        ReadCase{"string_takes_255", KVT_STRING, std::string(300, 'a'),
                 string_storage(std::string(255, 'a'))},
        ReadCase{"string_empty", KVT_STRING, "", string_storage("")},
        ReadCase{"char_takes_a_blank", KVT_CHAR, " x", {' '}},
        ReadCase{"char_first_of_several", KVT_CHAR, "xyz", {'x'}},
        ReadCase{"char_empty_text", KVT_CHAR, "", {0}},
        ReadCase{"real", KVT_REAL, "1.5", bytes_of(1.5)},
        ReadCase{"dreal_exponent", KVT_DREAL, " -2.5e3xyz", bytes_of(-2500.0)},
        ReadCase{"dreal_huge_exponent", KVT_DREAL, "1e99999", bytes_of(HUGE_VAL)},
        ReadCase{"real_not_a_number", KVT_REAL, "x1.5", bytes_of(0.0)}),
    [](const testing::TestParamInfo<ReadCase> &info) { return info.param.label; });

TEST(ValueTypes, ReadRefusesTypesWithoutStorageAndNullPointers) {
  unsigned char byte = 0xAA;
  void *slot = &byte;
  for (int type : {7, 8, 10, 11, -1}) {
    EXPECT_EQ(read_kvt_type_value(&slot, type, "5"), 0) << type;
    EXPECT_EQ(byte, 0xAA) << type;
  }
  // Two different nulls are refused here: a valid slot that points to no storage, and no slot at
  // all.
  void *null_storage = nullptr;
  EXPECT_EQ(read_kvt_type_value(&null_storage, KVT_INTEGER, "5"), 0);
  EXPECT_EQ(read_kvt_type_value(nullptr, KVT_INTEGER, "5"), 0);
  EXPECT_EQ(read_kvt_type_value(&slot, KVT_CHAR, nullptr), 0);
  EXPECT_EQ(byte, 0xAA);
}

// --- Records ---------------------------------------------------------------------------

struct NewCase {
  // types is the expected list of codes and buffers tells whether values are expected to have
  // storage, which needs both allocate and a list that matches count.
  const char *label;
  std::int32_t count;
  const char *type_list;
  int allocate;
  std::vector<std::int32_t> types;
  bool buffers;
};
void PrintTo(const NewCase &c, std::ostream *out) { *out << c.label; }

class NewData : public testing::TestWithParam<NewCase> {};

TEST_P(NewData, TakesTypesFromTheListAndAllocatesOnlyWhenTheyMatch) {
  const NewCase &c = GetParam();
  Record data = make_record(c.count, c.type_list, c.allocate);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->count, c.count);
  EXPECT_EQ(data->time, 0.0);
  EXPECT_EQ(data->validity, 0.0);
  // Both arrays must exist even for a count of 0, which has no elements to look at.
  ASSERT_NE(data->types, nullptr);
  ASSERT_NE(data->values, nullptr);
  EXPECT_EQ(std::vector<std::int32_t>(data->types, data->types + data->count), c.types);
  for (int i = 0; i < data->count; ++i) {
    if (!c.buffers) {
      EXPECT_EQ(data->values[i], nullptr) << i;
      continue;
    }
    // Even a value without storage has a buffer; every buffer starts as zero bytes.
    ASSERT_NE(data->values[i], nullptr) << i;
    EXPECT_EQ(storage_of(data.get(), i), Bytes(sizeof_kvt_types(data->types[i]), 0)) << i;
  }
}

// The list is split at commas alone. An empty list is therefore one empty name, a trailing comma
// adds another, and a blank stays part of its name; all of these give type 10. When the number of
// names differs from count, the types that fit are still taken and a missing one is 0, but no
// buffers are made.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewData,
    testing::Values(NewCase{"matching_list", 2, "integer,dreal", 1, {3, 6}, true},
                    NewCase{"fewer_names", 3, "integer,dreal", 1, {3, 6, 0}, false},
                    NewCase{"more_names", 1, "integer,dreal", 1, {3}, false},
                    NewCase{"blank_belongs_to_the_name", 2, "integer, dreal", 1, {3, 10}, true},
                    NewCase{"empty_list_is_one_token", 1, "", 1, {10}, true},
                    NewCase{"null_list_is_empty", 1, nullptr, 1, {10}, true},
                    NewCase{"trailing_comma_adds_a_token", 2, "integer,", 1, {3, 10}, true},
                    NewCase{"no_values", 0, "integer", 1, {}, false},
                    NewCase{"without_buffers", 2, "real,string", 0, {5, 9}, false},
                    NewCase{"every_type",
                            11,
                            "event,boolean,char,integer,short,real,dreal,complex,dcomplex,"
                            "string,undefined",
                            1,
                            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                            true}),
    [](const testing::TestParamInfo<NewCase> &info) { return info.param.label; });

TEST(Records, NewDataRefusesANegativeCount) {
  EXPECT_EQ(new_data(-1, "integer", 1), nullptr);
  EXPECT_EQ(new_data(INT32_MIN, "", 0), nullptr);
}

// The value lies on the stack, so releasing it along with the record would be an error; with
// free_values 0 the record goes and the value can still be read afterwards.
TEST(Records, FreeDataWithoutFreeValuesLeavesCallerStorage) {
  free_data(nullptr, 1);
  free_data(nullptr, 0);
  std::int32_t own = 0;
  QuvData *data = new_data(1, "integer", 0);
  ASSERT_NE(data, nullptr);
  // The record was made without buffers, so no allocated storage is lost when the pointer is set.
  data->values[0] = &own;
  set_integer(data, 0, 77);
  free_data(data, 0);
  EXPECT_EQ(own, 77);
}

// The shape is the count together with every type. A single difference stops the whole copy, and
// time and validity are left out even when the shapes agree.
TEST(Records, CopyDataValueCopiesOnlyBetweenRecordsOfTheSameShape) {
  Record src = make_record(3, "integer,string,complex");
  Record same = make_record(3, "integer,string,complex");
  Record other_type = make_record(3, "integer,char,complex");
  Record other_count = make_record(2, "integer,string");
  set_integer(src.get(), 0, 42);
  Bytes text = string_storage("hello");
  set_value(src.get(), 1, text.data());
  src->time = 5.0;
  src->validity = 6.0;

  copy_data_value(same.get(), src.get());
  EXPECT_EQ(get_integer(same.get(), 0), 42);
  EXPECT_EQ(storage_of(same.get(), 1), text);
  EXPECT_EQ(same->time, 0.0);
  EXPECT_EQ(same->validity, 0.0);

  // Not even the integer at the index that agrees is copied.
  copy_data_value(other_type.get(), src.get());
  EXPECT_EQ(get_integer(other_type.get(), 0), 0);
  copy_data_value(other_count.get(), src.get());
  EXPECT_EQ(get_integer(other_count.get(), 0), 0);
  // A null on either side has to be accepted without a copy.
  copy_data_value(nullptr, src.get());
  copy_data_value(same.get(), nullptr);
}

// The type must be the exact one, not just one of the same size: set_integer leaves an event alone
// although both have 4 bytes, and set_dreal leaves a real alone although both have 8.
TEST(Records, TypedAccessorsActOnTheirOwnTypeOnly) {
  Record data = make_record(6, "integer,short,event,real,dreal,boolean");
  set_integer(data.get(), 0, -5);
  set_integer(data.get(), 1, 9);
  set_integer(data.get(), 2, 9);
  EXPECT_EQ(get_integer(data.get(), 0), -5);
  EXPECT_EQ(storage_of(data.get(), 1), Bytes(2, 0));
  EXPECT_EQ(storage_of(data.get(), 2), Bytes(4, 0));
  EXPECT_EQ(get_integer(data.get(), 1), 0);
  EXPECT_EQ(get_integer(data.get(), 2), 0);

  // The generic setter is used for the real, because set_dreal does not accept that type.
  set_value(data.get(), 3, bytes_of(2.5).data());
  set_dreal(data.get(), 3, 7.0);
  EXPECT_EQ(storage_of(data.get(), 3), bytes_of(2.5));
  EXPECT_EQ(get_dreal(data.get(), 3), 0.0);
  set_dreal(data.get(), 4, 1.25);
  EXPECT_EQ(get_dreal(data.get(), 4), 1.25);

  set_boolean(data.get(), 5, -1);
  set_boolean(data.get(), 1, 3);
  EXPECT_EQ(storage_of(data.get(), 5), Bytes(2, 0xFF));
  EXPECT_EQ(get_boolean(data.get(), 5), -1);
  // A value of the wrong type reads as 0 here, whereas an index outside the record reads as 1.
  EXPECT_EQ(get_boolean(data.get(), 1), 0);
  EXPECT_EQ(storage_of(data.get(), 1), Bytes(2, 0));
}

TEST(Records, AccessorsOutsideTheRecordGiveTheirFallbacks) {
  Record data = make_record(1, "boolean");
  set_boolean(data.get(), 0, 4);
  // These are the nearest indexes on either side of the single valid one, 0.
  for (int index : {-1, 1}) {
    EXPECT_EQ(get_boolean(data.get(), index), 1) << index;
    EXPECT_EQ(get_integer(data.get(), index), 0) << index;
    EXPECT_EQ(get_dreal(data.get(), index), 0.0) << index;
    set_boolean(data.get(), index, 9);
    set_value(data.get(), index, bytes_of<std::int16_t>(9).data());
  }
  // The writes outside the record must not have landed in the one value it has.
  EXPECT_EQ(get_boolean(data.get(), 0), 4);
  EXPECT_EQ(get_boolean(nullptr, 0), 1);
  EXPECT_EQ(get_integer(nullptr, 0), 0);
  EXPECT_EQ(get_dreal(nullptr, 0), 0.0);
  set_integer(nullptr, 0, 1);
  set_dreal(nullptr, 0, 1.0);
  set_boolean(nullptr, 0, 1);
  set_value(nullptr, 0, &data);
  get_value(&data, nullptr, 0);
}

TEST(Records, GenericAccessorsCopyTheWholeValue) {
  Record data = make_record(3, "string,char,complex");
  Bytes in(QUV_STRING_SIZE);
  // Fills the string with the bytes 0 to 255. The first is already a NUL, so a copy that stopped
  // at the end of a text would lose the other 255.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i);
  set_value(data.get(), 0, in.data());
  EXPECT_EQ(storage_of(data.get(), 0), in);
  // The extra byte at the end must keep its marker, which shows that no more than 256 bytes were
  // copied.
  Bytes out(QUV_STRING_SIZE + 1, 0xEE);
  get_value(out.data(), data.get(), 0);
  EXPECT_EQ(Bytes(out.begin(), out.end() - 1), in);
  EXPECT_EQ(out.back(), 0xEE);

  set_value(data.get(), 1, "q");
  char c = 0;
  get_value(&c, data.get(), 1);
  EXPECT_EQ(c, 'q');
  // Zero bytes for a value without storage: the destination stays as it was.
  unsigned char untouched = 0x5A;
  set_value(data.get(), 2, &untouched);
  get_value(&untouched, data.get(), 2);
  EXPECT_EQ(untouched, 0x5A);
}

TEST(Records, TimeAndValidity) {
  Record data = make_record(0, "");
  set_time(data.get(), 1.5);
  set_validity(data.get(), -0.5);
  EXPECT_EQ(get_time(data.get()), 1.5);
  EXPECT_EQ(get_validity(data.get()), -0.5);
  set_time(nullptr, 1.0);
  set_validity(nullptr, 1.0);
  EXPECT_EQ(get_time(nullptr), 0.0);
  EXPECT_EQ(get_validity(nullptr), 0.0);
}

// A record made without value buffers: every value operation skips or refuses.
TEST(Records, NullValuePointersAreNeverDereferenced) {
  // The third argument asks for no buffers, so both value pointers are null from the start.
  Record data = make_record(2, "integer,boolean", 0);
  Record full = make_record(2, "integer,boolean");
  set_integer(full.get(), 0, 3);
  data->time = 4.0;
  set_integer(data.get(), 0, 1);
  set_boolean(data.get(), 1, 1);
  set_value(data.get(), 0, bytes_of<std::int32_t>(1).data());
  EXPECT_EQ(get_integer(data.get(), 0), 0);
  EXPECT_EQ(get_boolean(data.get(), 1), 0);
  std::int32_t out = 99;
  get_value(&out, data.get(), 0);
  EXPECT_EQ(out, 99);
  copy_data_value(data.get(), full.get());
  copy_data_value(full.get(), data.get());
  EXPECT_EQ(get_integer(full.get(), 0), 3);

  unsigned char payload[256] = {};
  // One missing buffer makes the whole encoding fail. The full record needs 16 bytes for time and
  // validity, 4 for the integer and 2 for the boolean, 22 in all.
  EXPECT_EQ(convert_values_to_buffer(data.get(), payload, sizeof payload), -1);
  EXPECT_EQ(convert_values_to_buffer(full.get(), payload, sizeof payload), 22);
  // The payload does contain a time, 0, but it is not taken over: a record with missing buffers is
  // refused before its header fields change. The text form read below behaves in the same way with
  // its time of 1.0.
  EXPECT_EQ(convert_buffer_to_values(payload, 22, data.get()), -1);
  EXPECT_EQ(data->time, 4.0);
  char text[256];
  EXPECT_EQ(format_data(text, sizeof text, data.get()), -1);
  EXPECT_EQ(read_data("[1.0, 2.0] 5 6", 0, data.get()), 0);
  EXPECT_EQ(data->time, 4.0);
  EXPECT_EQ(data->values[0], nullptr);
  EXPECT_EQ(data->values[1], nullptr);

  // A value without storage needs no buffer.
  Record complex_only = make_record(1, "complex", 0);
  // A size of 0 means there is nothing to copy, so the null pointer does no harm: the payload is
  // the 16 bytes of the header, and the text is the 38 characters of the bracket part plus one
  // blank.
  EXPECT_EQ(convert_values_to_buffer(complex_only.get(), payload, sizeof payload), 16);
  EXPECT_EQ(format_data(text, sizeof text, complex_only.get()), 39);
}

// --- Data payload ----------------------------------------------------------------------

TEST(Payload, WorkedExampleEncodesByteForByte) {
  Record data = quv::test::worked_example_record();
  Bytes buffer(256, 0xCC);
  // The length is 16 for time and validity plus 4 + 8 + 2 + 1 for the four values, without padding
  // between them.
  ASSERT_EQ(convert_values_to_buffer(data.get(), buffer.data(), 256), 31);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 31), kWorkedExamplePayload);
  EXPECT_EQ(buffer[31], 0xCC);
  // Exactly the room it needs is enough; one byte less is not.
  EXPECT_EQ(convert_values_to_buffer(data.get(), buffer.data(), 31), 31);
  EXPECT_EQ(convert_values_to_buffer(data.get(), buffer.data(), 30), -1);
}

TEST(Payload, WorkedExampleDecodesBack) {
  Record data = make_record(4, kWorkedExampleTypes);
  ASSERT_EQ(convert_buffer_to_values(kWorkedExamplePayload.data(), 31, data.get()), 31);
  EXPECT_EQ(data->time, 2.0);
  EXPECT_EQ(data->validity, 0.5);
  EXPECT_EQ(get_integer(data.get(), 0), 42);
  EXPECT_EQ(get_dreal(data.get(), 1), 1.5);
  // No typed getter is used for this value, so its two bytes are compared directly.
  EXPECT_EQ(storage_of(data.get(), 2), bytes_of<std::int16_t>(-2));
  EXPECT_EQ(storage_of(data.get(), 3), Bytes{'x'});
}

TEST(Payload, LengthIsSixteenPlusTheValueSizes) {
  struct Case {
    std::int32_t count;
    std::string types;
    int size;
    int expected;
  };
  // The second list starts with one name and gains 30 more, which makes 31. The first gets a comma
  // from its second name on and ends with 30.
  std::string dreals30, dreals31 = "dreal";
  for (int i = 0; i < 30; ++i) {
    dreals30 += i ? ",dreal" : "dreal";
    dreals31 += ",dreal";
  }
  // The limit is the size handed in: 30 dreals need 16 + 240 = 256 bytes and just fit, while 31
  // need 264 and are refused. Values without storage add nothing, so an integer with a complex
  // gives 20.
  const Case cases[] = {
      {0, "", 256, 16},
      {2, "integer,complex", 256, 20},
      {3, "dcomplex,undefined,event", 256, 20},
      {1, "string", 256, -1},  // 272 bytes never fit a data frame
      {1, "string", 272, 272},
      {30, dreals30, 256, 256},
      {31, dreals31, 256, -1},
      {0, "", 15, -1},
      {0, "", 0, -1},
      {0, "", -5, -1},
  };
  for (const Case &c : cases) {
    Record data = make_record(c.count, c.types.c_str());
    ASSERT_NE(data, nullptr);
    // At least one byte is allocated, so the pointer is valid for sizes 0 and -5 too and the
    // refusal must come from the size.
    Bytes buffer(static_cast<std::size_t>(std::max(c.size, 1)));
    EXPECT_EQ(convert_values_to_buffer(data.get(), buffer.data(), c.size), c.expected)
        << c.types << " in " << c.size;
  }
  Bytes buffer(256);
  EXPECT_EQ(convert_values_to_buffer(nullptr, buffer.data(), 256), -1);
  Record empty = make_record(0, "");
  EXPECT_EQ(convert_values_to_buffer(empty.get(), nullptr, 256), -1);
  EXPECT_EQ(convert_buffer_to_values(buffer.data(), 16, empty.get()), 16);
}

TEST(Payload, ShortPayloadReplacesOnlyTheValuesThatFit) {
  Record data = make_record(4, kWorkedExampleTypes);
  // A known value in the last place shows afterwards whether it was overwritten.
  set_value(data.get(), 3, "k");
  // One byte is missing for the final char. The result is -1, yet time, validity and the first
  // three values have been replaced: a caller must not take -1 to mean that the record is
  // unchanged.
  ASSERT_EQ(convert_buffer_to_values(kWorkedExamplePayload.data(), 30, data.get()), -1);
  EXPECT_EQ(data->time, 2.0);
  EXPECT_EQ(data->validity, 0.5);
  EXPECT_EQ(get_integer(data.get(), 0), 42);
  EXPECT_EQ(storage_of(data.get(), 2), bytes_of<std::int16_t>(-2));
  EXPECT_EQ(storage_of(data.get(), 3), Bytes{'k'});
}

TEST(Payload, LongerPayloadUsesWhatTheRecordNeeds) {
  Record data = make_record(4, kWorkedExampleTypes);
  Bytes longer = kWorkedExamplePayload;
  // The added bytes are no part of the record, so the result is the 31 bytes used and not the 100
  // given.
  longer.resize(100, 0x77);
  EXPECT_EQ(convert_buffer_to_values(longer.data(), 100, data.get()), 31);
  EXPECT_EQ(storage_of(data.get(), 3), Bytes{'x'});
}

// Below 16 bytes not even time and validity can be read, so here, unlike with a payload that ends
// among the values, the record stays as it was.
TEST(Payload, DecodeRefusesWhatCannotHoldTheHeader) {
  Record data = make_record(0, "");
  data->time = 9.0;
  data->validity = 8.0;
  EXPECT_EQ(convert_buffer_to_values(kWorkedExamplePayload.data(), 15, data.get()), -1);
  EXPECT_EQ(convert_buffer_to_values(kWorkedExamplePayload.data(), 0, data.get()), -1);
  EXPECT_EQ(convert_buffer_to_values(kWorkedExamplePayload.data(), -1, data.get()), -1);
  EXPECT_EQ(convert_buffer_to_values(nullptr, 31, data.get()), -1);
  EXPECT_EQ(convert_buffer_to_values(kWorkedExamplePayload.data(), 31, nullptr), -1);
  EXPECT_EQ(data->time, 9.0);
  EXPECT_EQ(data->validity, 8.0);
}

// The value block for every value kind: records whose values are all of that kind and records
// where it sits among others encode to the payload's bytes (time, validity, then each value's
// storage in index order, unpadded), decode back and copy whole.
struct KindCase {
  const char *label;
  const char *kind;
  Bytes storage;  // the byte image of one value; value i has i added to its first byte
};

// The images use different bytes within a value where possible, so swapped or shifted bytes show.
// Complex, dcomplex and undefined are left out because they have no bytes to compare.
std::vector<KindCase> kind_cases() {
  return {{"event", "event", bytes_of<std::int32_t>(-7)},
          {"boolean", "boolean", Bytes{0x01, 0x80}},
          {"char", "char", Bytes{'q'}},
          {"integer", "integer", bytes_of<std::int32_t>(0x12345678)},
          {"short", "short", Bytes{0xFE, 0x7F}},
          {"real", "real", bytes_of(-2.25)},
          {"dreal", "dreal", bytes_of(6.02214076e23)},
          {"string", "string", string_storage("text with blanks")}};
}

enum class Shape { alone, among_others };

struct ValueBlockCase {
  KindCase kind;
  Shape shape;
};
void PrintTo(const ValueBlockCase &c, std::ostream *out) {
  *out << c.kind.label << (c.shape == Shape::alone ? " alone" : " among others");
}

// GoogleTest accepts only letters, digits and underscores in a test name, so this cannot reuse the
// text with blanks that PrintTo writes.
std::string value_block_name(const testing::TestParamInfo<ValueBlockCase> &info) {
  return std::string(info.param.kind.label) +
         (info.param.shape == Shape::alone ? "_alone" : "_among_others");
}

// Everything follows from the list of types: count and value_at are worked out from it, and filled
// and payload take their values from value_at. The record given to the encoder and the bytes
// expected from it thus rest on the same values but are put together separately.
class ValueBlock : public testing::TestWithParam<ValueBlockCase> {
 protected:
  // Seven values of the kind (two strings), or the kind twice among a char, a value without
  // storage and an integer.
  std::string type_list() const {
    const KindCase &c = GetParam().kind;
    // Gives five values with the kind at indexes 1 and 4, so it follows a single byte once and a
    // 4-byte value once and does not depend on aligned positions.
    if (GetParam().shape == Shape::among_others)
      return std::string("char,") + c.kind + ",complex,integer," + c.kind;
    // Two strings already take 16 + 512 = 528 bytes, which fits the 1024-byte buffer of the
    // encoding test; seven would not.
    const int count = std::string(c.kind) == "string" ? 2 : 7;
    std::string list = c.kind;
    for (int i = 1; i < count; ++i) list += std::string(",") + c.kind;
    return list;
  }

  int count() const {
    // One more than the number of commas, which holds because neither form of the list is empty.
    const std::string list = type_list();
    return static_cast<int>(std::count(list.begin(), list.end(), ',')) + 1;
  }

  Record filled() const {
    Record data = make_record(count(), type_list().c_str());
    data->time = 1.25;
    data->validity = -0.5;
    for (int i = 0; i < data->count; ++i) {
      Bytes value = value_at(i);
      // A value without storage gives an empty vector, whose data pointer may be null, so nothing
      // is set for it.
      if (!value.empty()) set_value(data.get(), i, value.data());
    }
    return data;
  }

  // What value i of the filled record holds.
  Bytes value_at(int i) const {
    // A record made just to let the library turn the name at index i into its type code.
    const Record shape = make_record(count(), type_list().c_str());
    const int type = shape->types[i];
    // Has to come before the checks for char and integer: when one of those is the kind under
    // test, the neighbour of the same type counts as the kind as well and follows the same rule.
    if (type == convert_string_to_kvt_types_enum(GetParam().kind.kind)) {
      Bytes value = GetParam().kind.storage;
      // Makes neighbouring values differ, so a value written to the wrong index is found. The sum
      // is cut to one byte without a carry: for the short, FE plus 2 becomes 00 and the second
      // byte stays 7F.
      value[0] = static_cast<unsigned char>(value[0] + i);
      return value;
    }
    if (type == KVT_CHAR) return Bytes{'c'};
    if (type == KVT_INTEGER) return bytes_of<std::int32_t>(-1000 - i);
    return Bytes{};  // no storage
  }

  Bytes payload() const {
    // Built from the parts without the encoder. The complex value adds no bytes, so the integer
    // follows directly after the value before it.
    Bytes bytes = concat({le_double(1.25), le_double(-0.5)});
    for (int i = 0; i < count(); ++i) {
      Bytes value = value_at(i);
      bytes.insert(bytes.end(), value.begin(), value.end());
    }
    return bytes;
  }

  void expect_values(const QuvData *data) const {
    for (int i = 0; i < count(); ++i) EXPECT_EQ(storage_of(data, i), value_at(i)) << "value " << i;
  }
};

TEST_P(ValueBlock, EncodesToThePayloadBytes) {
  const Record data = filled();
  const Bytes expected = payload();
  Bytes buffer(1024, 0xCC);
  ASSERT_EQ(convert_values_to_buffer(data.get(), buffer.data(), 1024),
            static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(expected.size())), expected);
  // The marker directly after the payload must survive, although the buffer has room for more.
  EXPECT_EQ(buffer[expected.size()], 0xCC);
}

TEST_P(ValueBlock, DecodesAndCopiesBackEveryValue) {
  const Bytes bytes = payload();
  Record decoded = make_record(count(), type_list().c_str());
  ASSERT_EQ(convert_buffer_to_values(bytes.data(), static_cast<int>(bytes.size()), decoded.get()),
            static_cast<int>(bytes.size()));
  EXPECT_EQ(decoded->time, 1.25);
  EXPECT_EQ(decoded->validity, -0.5);
  expect_values(decoded.get());

  Record copied = make_record(count(), type_list().c_str());
  // The source is the decoded record, so the copy is checked on values that came from a payload
  // and not from the setters.
  copy_data_value(copied.get(), decoded.get());
  expect_values(copied.get());
}

// Pairs each of the 8 kinds with both shapes, which gives 16 cases for each of the two tests.
INSTANTIATE_TEST_SUITE_P(EveryKind, ValueBlock, testing::ValuesIn([] {
                           std::vector<ValueBlockCase> cases;
                           for (const KindCase &kind : kind_cases())
                             for (Shape shape : {Shape::alone, Shape::among_others})
                               cases.push_back({kind, shape});
                           return cases;
                         }()),
                         value_block_name);

// --- Text form -------------------------------------------------------------------------

// time 1.5, validity 0.25, integer 42, dreal 3.5, boolean 1, char x, short -2, event 7,
// real 2.0.
Record text_example() {
  Record data = make_record(7, "integer,dreal,boolean,char,short,event,real");
  data->time = 1.5;
  data->validity = 0.25;
  set_integer(data.get(), 0, 42);
  set_dreal(data.get(), 1, 3.5);
  set_boolean(data.get(), 2, 1);
  // The char, short, event and real go through the generic setter, because set_integer and
  // set_dreal would ignore those types.
  set_value(data.get(), 3, "x");
  set_value(data.get(), 4, bytes_of<std::int16_t>(-2).data());
  set_value(data.get(), 5, bytes_of<std::int32_t>(7).data());
  set_value(data.get(), 6, bytes_of(2.0).data());
  return data;
}

const std::string kExampleText =
    "[1.500000000000000, 0.250000000000000] (i)42 (d)3.500000000000000 (b)1 (c)x (s)-2 (e)7 "
    "(r)2.000000";

TEST(TextForm, ExampleRecordGivesTheExampleText) {
  // The bracket part has 38 characters, and the values with the blank before each add 6, 21, 5, 5,
  // 6, 5 and 12.
  ASSERT_EQ(kExampleText.size(), 98u);
  Record data = text_example();
  char buffer[256];
  std::memset(buffer, 'Z', sizeof buffer);
  // The length given is one less than the real size, so the last byte can show a write beyond it.
  ASSERT_EQ(format_data(buffer, 255, data.get()), 98);
  EXPECT_EQ(std::string(buffer), kExampleText);
  // The first length bytes are cleared, nothing after them is touched.
  EXPECT_EQ(std::string(buffer + 98, buffer + 255), std::string(157, '\0'));
  EXPECT_EQ(buffer[255], 'Z');
}

TEST(TextForm, TextThatDoesNotFitIsRefusedWithinLength) {
  Record data = text_example();
  // 99 is the smallest length that works, 98 characters and the NUL. With 98 the text would fit
  // but its NUL would not; 39 and 38 do the same for the bracket part alone.
  for (int length : {99, 98, 60, 39, 38, 1, 0, -1}) {
    std::vector<char> buffer(120, 'Z');
    int written = format_data(buffer.data(), length, data.get());
    EXPECT_EQ(written, length >= 99 ? 98 : -1) << length;
    // The check starts at the given length, or at 0 for a negative one, where no byte may have
    // been touched.
    for (std::size_t i = static_cast<std::size_t>(std::max(length, 0)); i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], 'Z') << "byte " << i << " written with length " << length;
  }
  // Doubles of the largest magnitude make texts longer than the dump's 255 bytes.
  Record wide = make_record(1, "dreal");
  // This time alone takes 326 characters: a sign, 309 digits, the point and 15 decimals.
  wide->time = -DBL_MAX;
  std::vector<char> buffer(400, 'Z');
  EXPECT_EQ(format_data(buffer.data(), 255, wide.get()), -1);
  EXPECT_EQ(std::string(buffer.begin() + 255, buffer.end()), std::string(145, 'Z'));
}

TEST(TextForm, BracketPartAloneAndBlanksOfValuesWithoutText) {
  Record empty = make_record(0, "");
  EXPECT_EQ(text_of(empty.get()), "[0.000000000000000, 0.000000000000000]");
  // Two numbers of 17 characters each, plus two brackets, a comma and a blank.
  EXPECT_EQ(text_of(empty.get()).size(), 38u);

  Record with_complex = make_record(2, "integer,complex");
  set_integer(with_complex.get(), 0, 5);
  char buffer[64];
  std::memset(buffer, 'Z', sizeof buffer);
  // A value without text still gets the blank that goes before each value: 38 + 5 + 1 = 44, ending
  // in a blank.
  ASSERT_EQ(format_data(buffer, sizeof buffer, with_complex.get()), 44);
  EXPECT_EQ(std::string(buffer), "[0.000000000000000, 0.000000000000000] (i)5 ");

  Record strings = make_record(3, "string,undefined,string");
  set_value(strings.get(), 0, string_storage("abc").data());
  set_value(strings.get(), 2, string_storage("de f").data());
  // The two blanks in a row come from the undefined value, which adds its own blank and no text.
  EXPECT_EQ(text_of(strings.get()), "[0.000000000000000, 0.000000000000000] abc  de f");

  EXPECT_EQ(format_data(buffer, sizeof buffer, nullptr), -1);
  EXPECT_EQ(format_data(nullptr, 64, empty.get()), -1);
}

struct ReadTextCase {
  const char *label;
  const char *types;
  const char *text;
  int result;
  const char *state;  // the record's text form afterwards
};
void PrintTo(const ReadTextCase &c, std::ostream *out) { *out << c.label; }

class ReadText : public testing::TestWithParam<ReadTextCase> {};

// Each record starts at time -1, validity -1 and values 9 (integers), 9.5 (dreals), 'k'
// (chars) and "old" (strings), so that what read_data leaves unchanged shows.
TEST_P(ReadText, FillsTheRecordFromBareValues) {
  const ReadTextCase &c = GetParam();
  std::string types = c.types;
  // Counted from the type list so that it matches the names; an empty list has to give 0 by
  // itself, since the sum would give 1.
  int count = types.empty() ? 0 : 1 + static_cast<int>(std::count(types.begin(), types.end(), ','));
  Record data = make_record(count, c.types);
  ASSERT_NE(data, nullptr);
  data->time = -1.0;
  data->validity = -1.0;
  for (int i = 0; i < count; ++i) {
    // Both setters can be called for every index because each ignores values of other types. Chars
    // and strings need the generic setter with a type check.
    set_integer(data.get(), i, 9);
    set_dreal(data.get(), i, 9.5);
    if (data->types[i] == KVT_CHAR) set_value(data.get(), i, "k");
    if (data->types[i] == KVT_STRING) set_value(data.get(), i, string_storage("old").data());
  }
  EXPECT_EQ(read_data(c.text, 0, data.get()), c.result);
  // Checked for refused texts as well: a result of 0 does not mean an unchanged record, and the
  // expected state tells how far the reading got.
  EXPECT_EQ(text_of(data.get()), c.state);
}

// Macros and not functions, because the expected states are plain character pointers put together
// from neighbouring literals.
#define BRACKET(t, v) "[" t ", " v "]"
#define TWO_ONE BRACKET("2.000000000000000", "1.000000000000000")
#define UNREAD BRACKET("-1.000000000000000", "-1.000000000000000")

// One character after the bracket is skipped whatever it is, then each single blank ends a token.
// Two blanks give an empty token that stores 0, and a blank at the end gives one token more, which
// is refused when the record has no value left for it. Too few tokens are accepted, and later
// values keep their old content. Without a closing bracket nothing is stored at all, while a
// number that cannot be read inside it leaves that number, and the validity after it, unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadText,
    testing::Values(
        ReadTextCase{"integer_and_dreal", "integer,dreal", "[2.0, 1.0] 42 3.5", 1,
                     TWO_ONE " (i)42 (d)3.500000000000000"},
        ReadTextCase{"token_beyond_count", "integer", "[2.0, 1.0] 42 3.5", 0, TWO_ONE " (i)42"},
        ReadTextCase{"later_values_unchanged", "integer,dreal", "[2.0, 1.0] 42", 1,
                     TWO_ONE " (i)42 (d)9.500000000000000"},
        ReadTextCase{"trailing_blank_is_a_token", "integer,dreal", "[2.0, 1.0] 42 3.5 ", 0,
                     TWO_ONE " (i)42 (d)3.500000000000000"},
        ReadTextCase{"nothing_after_bracket", "integer", "[2.0, 1.0]", 1, TWO_ONE " (i)0"},
        ReadTextCase{"one_character_after_bracket", "integer", "[2.0, 1.0]x", 1, TWO_ONE " (i)0"},
        ReadTextCase{"nothing_after_bracket_no_values", "", "[2.0, 1.0]", 0, TWO_ONE},
        ReadTextCase{"blank_before_comma_stops_validity", "integer", "[2.0 ,1.0] 7", 1,
                     BRACKET("2.000000000000000", "-1.000000000000000") " (i)7"},
        ReadTextCase{"white_space_before_numbers", "integer", "[ 2.0,\t1.0] 7", 1, TWO_ONE " (i)7"},
        ReadTextCase{"unreadable_time_stops_both", "integer", "[x, 1.0] 7", 1, UNREAD " (i)7"},
        ReadTextCase{"no_closing_bracket", "integer", "[2.0, 1.0 42", 0, UNREAD " (i)9"},
        ReadTextCase{"first_character_skipped", "integer", "X3.0,4.0]_5", 1,
                     BRACKET("3.000000000000000", "4.000000000000000") " (i)5"},
        ReadTextCase{"bracket_first_reads_no_numbers", "integer", "]1.0,2.0", 1, UNREAD " (i)0"},
        ReadTextCase{"bracket_alone", "integer", "]", 1, UNREAD " (i)0"},
        ReadTextCase{"double_blank_gives_empty_token", "integer,dreal,integer", "[2,1] 4  5", 1,
                     TWO_ONE " (i)4 (d)0.000000000000000 (i)5"},
        ReadTextCase{"complex_token_refused", "integer,complex", "[2,1] 3 4", 0, TWO_ONE " (i)3 "},
        ReadTextCase{"undefined_last_token_refused", "integer,undefined", "[2,1] 3 ", 0,
                     TWO_ONE " (i)3 "},
        ReadTextCase{"char_and_string", "char,string,integer", "[2,1] xyz hello 12abc", 1,
                     TWO_ONE " (c)x hello (i)12"},
        ReadTextCase{"tab_ends_a_string", "string", "[2,1] ab\tcd", 1, TWO_ONE " ab"},
        ReadTextCase{"overflowing_integer_clamps", "integer", "[2,1] 99999999999999999999", 1,
                     TWO_ONE " (i)2147483647"},
        // The prefixes that format_data writes are not skipped.
        ReadTextCase{"own_text_form", "integer,char,string,dreal",
                     "[1.500000000000000, 0.250000000000000] (i)42 (c)x abc (d)3.5", 1,
                     BRACKET("1.500000000000000",
                             "0.250000000000000") " (i)0 (c)( abc (d)0.000000000000000"}),
    [](const testing::TestParamInfo<ReadTextCase> &info) { return info.param.label; });

TEST(TextForm, ReadRefusesNullTextOrRecord) {
  Record data = make_record(1, "integer");
  EXPECT_EQ(read_data(nullptr, 0, data.get()), 0);
  EXPECT_EQ(read_data("[1,2] 3", 0, nullptr), 0);
}

TEST(TextForm, ReadTakesHugeExponentsAndLongTokens) {
  Record data = make_record(2, "string,dreal");
  // The last token is 1 at the 401st decimal place times 10 to the power 401, which is exactly 1,
  // although 1e-401 alone is too small for a double. The string before it loses 45 of its 300
  // characters, and the next token must still be found.
  std::string text =
      "[1e99999, -1e99999] " + std::string(300, 's') + " 0." + std::string(400, '0') + "1e401";
  EXPECT_EQ(read_data(text.c_str(), 0, data.get()), 1);
  EXPECT_TRUE(std::isinf(data->time) && data->time > 0);
  EXPECT_TRUE(std::isinf(data->validity) && data->validity < 0);
  EXPECT_EQ(storage_of(data.get(), 0), string_storage(std::string(255, 's')));
  EXPECT_DOUBLE_EQ(get_dreal(data.get(), 1), 1.0);
}

// --- Port configuration file -----------------------------------------------------------

struct Loaded {
  // The numbers start at -100, a value that the tests do not expect from a file, so a key that was
  // not found can be told from one that was read.
  int result;
  std::int32_t in_number = -100;
  std::int32_t out_number = -100;
  std::string in_types;
  std::string out_types;
  std::string messages;  // what went to standard error
};

class Configuration : public quv::test::PortFileTest {
 protected:
  Loaded load_file(const std::string &file_path) {
    Loaded out;
    // The same idea for the texts: "unset" remains when no line gave a list. The file tests rely
    // on values of up to 245 characters fitting here.
    char in_types[256] = "unset", out_types[256] = "unset";
    // The capture must be ended by GetCapturedStderr directly after the call, so that messages
    // holds what this one load wrote.
    testing::internal::CaptureStderr();
    out.result =
        load_configuration(file_path.c_str(), &out.in_number, in_types, &out.out_number, out_types);
    out.messages = testing::internal::GetCapturedStderr();
    out.in_types = in_types;
    out.out_types = out_types;
    return out;
  }

  Loaded load(const std::string &content) {
    write(content);
    return load_file(path());
  }
};

const std::string kCompleteFile =
    "; ports of this component\n"
    "in.number=2\n"
    "in.types=integer,dreal\n"
    "out.number=1\n"
    "out.types=boolean\n";

// A file's content, and everything load_configuration makes of it. -100 and "unset" are what
// the caller's variables held before: a key that was not found leaves them.
struct FileCase {
  // messages is compared in full, so an empty one means that the load must be silent.
  const char *name;
  std::string content;
  int result;
  std::int32_t in_number;
  std::string in_types;
  std::int32_t out_number;
  std::string out_types;
  std::string messages;
};
void PrintTo(const FileCase &c, std::ostream *out) { *out << c.name; }

std::vector<FileCase> file_cases() {
  // A 300-character comment: its first 255 characters are the comment, the rest a line of
  // its own with an unknown key, which holds an equals sign (no warning). A line too long is cut:
  // its first piece has no line end, its second no equals sign.
  const std::string long_comment =
      ";" + std::string(254, 'c') + std::string(34, 'x') + "in.number=7\n";
  // The longest values that still fit one piece of 255 characters with their line end: 9 + 245 + 1
  // for in.types= and 10 + 244 + 1 for out.types=.
  const std::string longest_in(245, 'i'), longest_out(244, 'o');
  // This line has 11 + 246 characters and a line end, 258 in all. The first piece takes 255, which
  // leaves 244 of the letters in it and "tt" with the line end for the second; both get a warning
  // and out.number stays unset.
  const std::string too_long = "out.number=" + std::string(246, 't') + "\n";
  const std::string first_piece = "out.number=" + std::string(244, 't');
  // The result is 1 only when all four keys were found, and an empty list counts as found. A last
  // line without a line end is warned about and not applied, so its key is missing. Keys are
  // compared exactly and the line is split at its first equals sign, so out.types=a=b gives "a=b";
  // an unknown or empty key passes without a warning. Of two lines with the same key the later one
  // stays, here 4 and not 3.
  return {
      {"complete_file", kCompleteFile, 1, 2, "integer,dreal", 1, "boolean", ""},
      {"carriage_return_belongs_to_the_line_end",
       "in.number=2\r\nin.types=integer,dreal\r\nout.number=1\r\nout.types=\r\n", 1, 2,
       "integer,dreal", 1, "", ""},
      {"empty_file_finds_nothing_silently", "", 0, -100, "unset", -100, "unset", ""},
      {"incorrect_lines_are_warned_about_and_skipped",
       "in.number=2\n\nno equals sign\nin.types=integer\nout.number=1\nout.types=boolean", 0, 2,
       "integer", 1, "unset",
       "Warning : Line '\n' is not correct.\n"
       "Warning : Line 'no equals sign\n' is not correct.\n"
       "Warning : Line 'out.types=boolean' is not correct.\n"},
      {"long_lines_are_read_in_255_character_pieces",
       long_comment + "in.types=" + longest_in + "\nout.types=" + longest_out + "\n" + too_long, 0,
       -100, longest_in, -100, longest_out,
       "Warning : Line '" + first_piece +
           "' is not correct.\nWarning : Line 'tt\n' is not correct.\n"},
      {"comment_tail_is_applied_as_a_line", ";" + std::string(254, 'c') + "in.number=7\n", 0, 7,
       "unset", -100, "unset", ""},
      {"keys_match_exactly_and_the_last_one_wins",
       " in.number=5\nin.number =5\nIN.NUMBER=5\n=5\nin.number=3\nin.number=4\n"
       "out.types=a=b\nin.types=integer, dreal\nout.number=8\n",
       1, 4, "integer, dreal", 8, "a=b", ""},
  };
}

class ConfigurationFile : public Configuration, public testing::WithParamInterface<FileCase> {};

TEST_P(ConfigurationFile, GivesItsValuesAndWarnings) {
  const FileCase &c = GetParam();
  const Loaded got = load(c.content);
  EXPECT_EQ(got.result, c.result);
  EXPECT_EQ(got.in_number, c.in_number);
  EXPECT_EQ(got.in_types, c.in_types);
  EXPECT_EQ(got.out_number, c.out_number);
  EXPECT_EQ(got.out_types, c.out_types);
  EXPECT_EQ(got.messages, c.messages);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigurationFile, testing::ValuesIn(file_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Without the rights of root, which may open any file for writing: a file that may only be
// read is still a configuration file.
TEST_F(Configuration, ReadOnlyFileIsRead) {
  // The content has to be written before the permissions are taken away, as the owner could not
  // write it afterwards.
  write(kCompleteFile);
  std::filesystem::permissions(path(), std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  const std::string file = path();
  // The outcome leaves the callable as its return value, and the expectation is made outside it.
  const int result = quv::test::run_unprivileged([&file] {
    std::int32_t in_number = 0, out_number = 0;
    char in_types[256] = "", out_types[256] = "";
    const int found =
        load_configuration(file.c_str(), &in_number, in_types, &out_number, out_types);
    // The list is checked as well as the result, so the content must really have been read under
    // the reduced rights.
    return found == 1 && std::string(in_types) == "integer,dreal" ? 1 : 0;
  });
  EXPECT_EQ(result, 1);
}

// A missing file, and a directory (which POSIX systems open for reading and then fail to
// read): the open message with the system's reason, and nothing stored.
TEST_F(Configuration, PathThatIsNoReadableFileGivesTheOpenMessage) {
  const std::string missing = (dir_ / "missing.ports").string();
  const std::string directory = dir_.path().string();
  // Both paths must give the same form of message, although the failure may come at a different
  // step.
  for (const std::string &path : {missing, directory}) {
    SCOPED_TRACE(path);
    Loaded got = load_file(path);
    EXPECT_EQ(got.result, 0);
    const std::string head = "Can't open configuration file " + path + ".: ";
    // Demands at least one character of reason and the line end after the head. It has to stop the
    // test when it fails, because the lengths taken from the message below would wrap round.
    ASSERT_GT(got.messages.size(), head.size() + 1) << got.messages;
    EXPECT_EQ(got.messages.substr(0, head.size()), head);
    const std::string reason =
        got.messages.substr(head.size(), got.messages.size() - head.size() - 1);
    EXPECT_NE(reason, std::strerror(0));  // a reason, not the word for no error
    EXPECT_EQ(got.messages.back(), '\n');
    // The first line feed is also the last character, so the message is a single line.
    EXPECT_EQ(got.messages.find('\n'), got.messages.size() - 1);
    EXPECT_EQ(got.in_number, -100);
    EXPECT_EQ(got.in_types, "unset");
  }
}

// Reading takes an optional sign and digits after white space and stops at anything else, so "2x"
// gives 2 and "x" or nothing gives 0. Numbers beyond 32 bits end at the nearest limit.
TEST_F(Configuration, NumbersAreReadAsDecimalIntegers) {
  struct Case {
    const char *value;
    std::int32_t number;
  } cases[] = {{" 2", 2},
               {"2x", 2},
               {"x", 0},
               {"", 0},
               {"-12", -12},
               {"+0013", 13},
               {"99999999999999999999999999999", INT32_MAX},
               {"-99999999999999999999999999999", INT32_MIN}};
  for (const Case &c : cases) {
    // The empty in.types line must replace "unset" by an empty text. Leaving out out.types makes
    // the result 0 in every case, which shows that the numbers found are stored even when the file
    // is incomplete.
    Loaded got = load(std::string("in.number=") + c.value + "\nin.types=\nout.number=1\n");
    EXPECT_EQ(got.in_number, c.number) << c.value;
    EXPECT_EQ(got.in_types, "") << c.value;
    EXPECT_EQ(got.result, 0) << c.value;  // out.types is missing
  }
}

}  // namespace
