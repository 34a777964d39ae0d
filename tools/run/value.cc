// Conversion classes of the record types and the slot access of a record. A number is held
// as a double: every integer type of a record (int32 at most) fits one exactly.
#include "run/value.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace quv::run {
namespace {

// Rank of a numeric type by the values it holds; larger holds every value of smaller.
enum Rank { kNone = -1, kBoolean = 0, kInt8 = 1, kInt16 = 2, kInt32 = 3, kFloat = 4 };

Rank numeric_rank(int type) {
  switch (type) {
    case KVT_BOOLEAN:
      return kBoolean;
    case KVT_CHAR:
      return kInt8;
    case KVT_SHORT:
      return kInt16;
    case KVT_INTEGER:
    case KVT_EVENT:
      return kInt32;
    case KVT_REAL:
    case KVT_DREAL:
      return kFloat;
    default:
      return kNone;
  }
}

}  // namespace

bool is_exchangeable(int type) { return numeric_rank(type) != kNone || type == KVT_STRING; }

bool converts_without_loss(int from, int to) {
  if (from == KVT_STRING || to == KVT_STRING) return from == to;
  const Rank source = numeric_rank(from), target = numeric_rank(to);
  return source != kNone && target != kNone && source <= target;
}

Value zero_value(int type) {
  if (type == KVT_STRING) return std::string();
  return 0.0;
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
  const double number = std::holds_alternative<double>(value) ? std::get<double>(value) : 0.0;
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
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, *number);
    line->append(text, result.ptr);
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
  std::string number;
  append_csv_field(&number, value);
  return number;
}

}  // namespace quv::run
