// See values.h.
#include "values.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace quv::fmu {
namespace {

// The range of an integer type; FMI 2.0 Integer and enumerations are Int32 and Int64 here.
std::pair<long long, long long> range_of(FmiType type) {
  switch (type) {
    case FmiType::Int8:
      return {-128, 127};
    case FmiType::UInt8:
      return {0, 255};
    case FmiType::Int16:
      return {-32768, 32767};
    case FmiType::UInt16:
      return {0, 65535};
    case FmiType::Int32:
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case FmiType::UInt32:
      return {0, std::numeric_limits<uint32_t>::max()};
    // The 64-bit types and enumerations get the whole long long range, so for them the comparison
    // in parse_value can refuse nothing and only ERANGE catches an overflow.
    default:
      return {std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()};
  }
}

// Returns -1 for anything but a hexadecimal digit, which bytes_from_hex tests for; 'c' and 'C'
// both give 12.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The tests run in order and the first that applies decides: a parameter or input is settable
// whatever its other attributes say, and a constant is reported as a constant even though it may
// have a start value.
std::string why_not_settable(const Variable &variable) {
  if (variable.causality == Causality::parameter || variable.causality == Causality::input)
    return "";
  if (variable.causality == Causality::calculated_parameter)
    return variable.name + " is a calculated parameter, which the FMU computes";
  if (variable.causality == Causality::independent) return variable.name + " is the model's time";
  if (variable.variability == "constant") return variable.name + " is a constant";
  if (variable.initial == "calculated")
    return variable.name + " is calculated by the FMU (initial = \"calculated\")";
  if (!variable.start) return variable.name + " has no start value to set";
  return "";
}

// Empty text succeeds with no bytes. An odd length fails before bytes is touched, while a bad
// digit fails with the pairs before it already stored, so the result counts only when true is
// returned.
bool bytes_from_hex(const std::string &text, std::string *bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // "1f" gives 1 * 16 + 15 = 31. The sum lies between 0 and 255, so it fits one byte.
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

std::string hex_from_bytes(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The bytes are read as unsigned char because a plain char may be negative from 0x80 up, and its
  // shifted value would then index before kDigits.
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

bool parse_value(const Variable &variable, const std::string &text, Value *value,
                 std::string *error) {
  const char *begin = text.c_str();
  char *end = nullptr;
  // strtod, strtoll and strtoull set errno on a range error but do not clear it on success, so a
  // leftover ERANGE would refuse a good number.
  errno = 0;
  switch (variable.type) {
    case FmiType::Float64:
    case FmiType::Float32:
      value->real = std::strtod(begin, &end);
      // Empty text needs its own test: nothing is converted, end stays at begin, and *end is then
      // the terminating NUL as after a full parse. The test of *end refuses trailing characters,
      // as in "1.5x", and ERANGE refuses "1e999".
      if (text.empty() || *end != '\0' || errno == ERANGE) {
        *error = "'" + text + "' is not a number (" + variable.name + " is a real)";
        return false;
      }
      return true;
    case FmiType::Boolean:
      if (text == "true" || text == "1") {
        value->boolean = true;
      } else if (text == "false" || text == "0") {
        value->boolean = false;
      } else {
        *error = "'" + text + "' is not a boolean (true, false, 1 or 0) for " + variable.name;
        return false;
      }
      return true;
    case FmiType::String:
      value->text = text;
      return true;
    case FmiType::Binary:
      // The decoded bytes go into text, the field that String values use too.
      if (!bytes_from_hex(text, &value->text)) {
        *error = "'" + text + "' is not bytes in hexadecimal, two digits each (" + variable.name +
                 " is a Binary)";
        return false;
      }
      return true;
    case FmiType::Clock:
      *error = variable.name + " is a Clock variable, which is never set";
      return false;
    case FmiType::UInt64: {
      const unsigned long long number = std::strtoull(begin, &end, 10);
      // strtoull takes "-1" without an error and wraps it to 18446744073709551615, so a minus sign
      // at the front is tested for by itself.
      if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE) {
        *error = "'" + text + "' is not a whole number from 0 to " +
                 std::to_string(std::numeric_limits<std::uint64_t>::max()) + " (the range of " +
                 variable.name + ")";
        return false;
      }
      value->natural = number;
      return true;
    }
    default: {
      long long number = std::strtoll(begin, &end, 10);
      auto [low, high] = range_of(variable.type);
      // Overflow shows only in errno: strtoll then returns the nearest limit of long long, which
      // lies within the range of a 64-bit type. Narrower types are caught by the comparison, as
      // "200" for an Int8, whose high is 127.
      if (text.empty() || *end != '\0' || errno == ERANGE || number < low || number > high) {
        *error = "'" + text + "' is not a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high) + " (the range of " + variable.name + ")";
        return false;
      }
      value->integer = number;
      return true;
    }
  }
}

Value value_from_record(const QuvData *record, int index, const Variable &variable) {
  Value value;
  // The record's own type code picks the field to fill, not the variable's FMI type.
  switch (record->types[index]) {
    case KVT_DREAL:
      value.real = get_dreal(record, index);
      break;
    case KVT_INTEGER:
      value.integer = get_integer(record, index);
      break;
    case KVT_BOOLEAN:
      value.boolean = get_boolean(record, index) != 0;
      break;
    case KVT_STRING: {
      char text[QUV_STRING_SIZE] = {};
      get_value(text, record, index);
      // The forced NUL bounds the copy into value.text, which stops at the first NUL.
      text[QUV_STRING_SIZE - 1] = '\0';
      value.text = text;
      break;
    }
    default:
      break;
  }
  // A record carries a UInt64 as a signed integer, so it is moved to natural here; a negative one
  // becomes 0 instead of wrapping to a huge number.
  if (variable.type == FmiType::UInt64)
    value.natural = static_cast<std::uint64_t>(std::max<std::int64_t>(0, value.integer));
  return value;
}

void value_to_record(const Value &value, QuvData *record, int index, const Variable &variable) {
  // The cap comes before the cast to a signed type: a natural of 9223372036854775808 becomes
  // 9223372036854775807 and is then stored as 2147483647. Cast directly it would turn negative and
  // be stored as the int32 minimum.
  const std::int64_t integer = variable.type == FmiType::UInt64
                                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                         value.natural, std::numeric_limits<std::int64_t>::max()))
                                   : value.integer;
  switch (record->types[index]) {
    case KVT_DREAL:
      set_dreal(record, index, value.real);
      break;
    case KVT_INTEGER:
      // An integer outside the int32 range is stored as the nearest limit, so 3000000000 becomes
      // 2147483647.
      set_integer(record, index,
                  static_cast<int32_t>(std::max<std::int64_t>(
                      std::numeric_limits<int32_t>::min(),
                      std::min<std::int64_t>(std::numeric_limits<int32_t>::max(), integer))));
      break;
    case KVT_BOOLEAN:
      set_boolean(record, index, value.boolean ? 1 : 0);
      break;
    case KVT_STRING: {
      char text[QUV_STRING_SIZE] = {};
      // At most QUV_STRING_SIZE - 1 characters are copied into a zeroed buffer, so the last byte
      // stays NUL and a longer text is cut.
      std::strncpy(text, value.text.c_str(), QUV_STRING_SIZE - 1);
      set_value(record, index, text);
      break;
    }
    default:
      break;
  }
}

}  // namespace quv::fmu
