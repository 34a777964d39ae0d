// The record shape a fuzz input chooses with its first bytes: byte 0 is the value count (0 to
// 15), the next count bytes the type codes, so the fuzzer explores every shape of record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quv/data.h"

// The type list of the shape that the input's first bytes give, its value count in count and
// in prefix the number of bytes those took; false when the input is too short for its shape.
inline bool types_from_prefix(const std::uint8_t *bytes, std::size_t size, std::string *types,
                              int *count, std::size_t *prefix) {
  if (size == 0) return false;
  *count = bytes[0] % 16;
  if (size < 1 + static_cast<std::size_t>(*count)) return false;
  types->clear();
  for (int i = 0; i < *count; ++i) {
    if (i) *types += ',';
    *types += convert_kvt_types_enum_to_string(bytes[1 + i] % 11);
  }
  *prefix = 1 + static_cast<std::size_t>(*count);
  return true;
}

// A record of the shape that the input's first bytes give, with its value buffers, and in
// prefix the number of bytes those took; null when the input is too short for its shape.
inline QuvData *record_from_prefix(const std::uint8_t *bytes, std::size_t size,
                                   std::size_t *prefix) {
  std::string types;
  int count = 0;
  if (!types_from_prefix(bytes, size, &types, &count, prefix)) return nullptr;
  QuvData *data = new_data(count, types.c_str(), 1);
  if (!data) std::abort();
  return data;
}
