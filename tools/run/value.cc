// Conversion classes of the record types and the wide types, and the slot access of a
// record. A record's number is held as a double: every integer type of a record (int32 at
// most) fits one exactly.
#include "run/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "values.h"

namespace quv::run {
namespace {

// What values a numeric type holds: an integer range, or reals.
struct Numeric {
  bool known = false;
  bool real = false;
  long double low = 0, high = 0;
};

constexpr long double kExactInDouble = 9007199254740992.0L;  // 2^53

Numeric numeric_of(int type) {
  switch (type) {
    case KVT_BOOLEAN:
      return {true, false, 0, 1};
    case KVT_CHAR:
      return {true, false, -128, 127};
    case KVT_SHORT:
      return {true, false, -32768, 32767};
    case KVT_INTEGER:
    case KVT_EVENT:
      return {true, false, -2147483648.0L, 2147483647.0L};
    case kTypeUInt32:
      return {true, false, 0, 4294967295.0L};
    case kTypeInt64:
      return {true, false, -9223372036854775808.0L, 9223372036854775807.0L};
    case kTypeUInt64:
      return {true, false, 0, 18446744073709551615.0L};
    case KVT_REAL:
    case KVT_DREAL:
      return {true, true, -kExactInDouble, kExactInDouble};
    default:
      return {};
  }
}

std::string hexadecimal(const Bytes &bytes) { return fmu::hex_from_bytes(bytes.data); }

}  // namespace

std::string type_name(int type) {
  switch (type) {
    case kTypeInt64:
      return "int64";
    case kTypeUInt32:
      return "uint32";
    case kTypeUInt64:
      return "uint64";
    case kTypeBinary:
      return "binary";
    default:
      return convert_kvt_types_enum_to_string(type);
  }
}

bool is_exchangeable(int type) {
  return numeric_of(type).known || type == KVT_STRING || type == kTypeBinary;
}

bool converts_without_loss(int from, int to) {
  if (from == KVT_STRING || to == KVT_STRING || from == kTypeBinary || to == kTypeBinary)
    return from == to;
  const Numeric source = numeric_of(from), target = numeric_of(to);
  if (!source.known || !target.known) return false;
  if (source.real) return target.real;
  return target.low <= source.low && source.high <= target.high;
}

Value zero_value(int type) {
  switch (type) {
    case KVT_STRING:
      return std::string();
    case kTypeInt64:
    case kTypeUInt32:
      return std::int64_t{0};
    case kTypeUInt64:
      return std::uint64_t{0};
    case kTypeBinary:
      return Bytes{};
    default:
      return 0.0;
  }
}

void copy_other_value(const Value &from, Value *to) { *to = from; }

double as_double(const Value &value) {
  if (const auto *number = std::get_if<double>(&value)) return *number;
  if (const auto *integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto *natural = std::get_if<std::uint64_t>(&value))
    return static_cast<double>(*natural);
  return 0.0;
}

std::int64_t as_int64(const Value &value) {
  if (const auto *integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto *natural = std::get_if<std::uint64_t>(&value))
    return static_cast<std::int64_t>(*natural);
  const double number = as_double(value);
  // Out of range is undefined for a cast: the scenario check keeps such values away, this
  // keeps a stray one defined.
  if (!(std::fabs(number) < 9.2e18)) return 0;
  return static_cast<std::int64_t>(number);
}

std::uint64_t as_uint64(const Value &value) {
  if (const auto *natural = std::get_if<std::uint64_t>(&value)) return *natural;
  if (const auto *integer = std::get_if<std::int64_t>(&value))
    return static_cast<std::uint64_t>(*integer);
  const double number = as_double(value);
  if (!(number >= 0 && number < 1.8e19)) return 0;
  return static_cast<std::uint64_t>(number);
}

Value read_slot(const QuvData *record, int index) {
  const int type = record->types[index];
  const void *slot = record->values[index];
  switch (type) {
    case KVT_BOOLEAN:
      return static_cast<double>(get_boolean(record, index));
    case KVT_INTEGER:
      return static_cast<double>(get_integer(record, index));
    case KVT_DREAL:
      return get_dreal(record, index);
    case KVT_EVENT: {
      std::int32_t value = 0;
      std::memcpy(&value, slot, sizeof value);
      return static_cast<double>(value);
    }
    case KVT_CHAR:
      return static_cast<double>(*static_cast<const signed char *>(slot));
    case KVT_SHORT: {
      std::int16_t value = 0;
      std::memcpy(&value, slot, sizeof value);
      return static_cast<double>(value);
    }
    case KVT_REAL: {
      double value = 0;
      std::memcpy(&value, slot, sizeof value);
      return value;
    }
    case KVT_STRING:
      return std::string(static_cast<const char *>(slot));
    default:
      return 0.0;
  }
}

void write_slot(QuvData *record, int index, const Value &value) {
  const int type = record->types[index];
  if (type == KVT_STRING) {
    char text[QUV_STRING_SIZE] = {};
    if (const auto *string = std::get_if<std::string>(&value))
      std::strncpy(text, string->c_str(), sizeof text - 1);
    set_value(record, index, text);
    return;
  }
  const double number = as_double(value);
  switch (type) {
    case KVT_BOOLEAN:
      set_boolean(record, index, static_cast<std::int16_t>(number));
      break;
    case KVT_INTEGER:
      set_integer(record, index, static_cast<std::int32_t>(number));
      break;
    case KVT_DREAL:
      set_dreal(record, index, number);
      break;
    case KVT_EVENT: {
      const auto whole = static_cast<std::int32_t>(number);
      set_value(record, index, &whole);
      break;
    }
    case KVT_CHAR: {
      const auto whole = static_cast<signed char>(number);
      set_value(record, index, &whole);
      break;
    }
    case KVT_SHORT: {
      const auto whole = static_cast<std::int16_t>(number);
      set_value(record, index, &whole);
      break;
    }
    case KVT_REAL:
      set_value(record, index, &number);
      break;
    default:
      break;
  }
}

void append_csv_field(std::string *line, const Value &value) {
  if (const auto *number = std::get_if<double>(&value)) {
    append_csv_number(line, *number);
    return;
  }
  char text[64];
  if (const auto *integer = std::get_if<std::int64_t>(&value)) {
    line->append(text, std::to_chars(text, text + sizeof text, *integer).ptr);
    return;
  }
  if (const auto *natural = std::get_if<std::uint64_t>(&value)) {
    line->append(text, std::to_chars(text, text + sizeof text, *natural).ptr);
    return;
  }
  if (const auto *bytes = std::get_if<Bytes>(&value)) {
    *line += hexadecimal(*bytes);
    return;
  }
  *line += '"';
  for (const char c : std::get<std::string>(value)) {
    if (c == '"') *line += '"';
    *line += c;
  }
  *line += '"';
}

std::string format_plain(const Value &value) {
  if (const auto *text = std::get_if<std::string>(&value)) return *text;
  std::string plain;
  append_csv_field(&plain, value);
  return plain;
}

}  // namespace quv::run
