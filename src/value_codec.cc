// The value block of a data payload (see value_codec.h): one layout pass over a record's types,
// then the copies. A record whose values share one type takes the uniform path, a loop with the
// value size fixed at compile time; a mixed record takes the size of each value from the table
// and copies it with a size fixed per case. Value storage is the little-endian byte image of
// the value on every target, so a copy of the storage is the payload's image of it.
#include "value_codec.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace quv::values {
namespace {

constexpr std::int32_t kTypeCount = 11;
// By code: event, boolean, char, integer, short, real, dreal, complex, dcomplex, string,
// undefined.
constexpr int kStorageSizes[kTypeCount] = {4, 2, 1, 4, 2, 8, 8, 0, 0, QUV_STRING_SIZE, 0};

// Calls action with the size as a compile-time constant, so that each copy it makes is a
// fixed-size move instead of a call into the C library; sizes without a case copy nothing.
template <typename Action>
void with_fixed_size(int size, Action &&action) {
  switch (size) {
    case 1:
      action(std::integral_constant<std::size_t, 1>{});
      break;
    case 2:
      action(std::integral_constant<std::size_t, 2>{});
      break;
    case 4:
      action(std::integral_constant<std::size_t, 4>{});
      break;
    case 8:
      action(std::integral_constant<std::size_t, 8>{});
      break;
    case QUV_STRING_SIZE:
      action(std::integral_constant<std::size_t, QUV_STRING_SIZE>{});
      break;
    default:
      break;
  }
}

// Through a local, so that a value copied onto its own storage stays as it was.
template <std::size_t Size>
void move_value(void *dst, const void *src) {
  unsigned char value[Size];
  std::memcpy(value, src, Size);
  std::memcpy(dst, value, Size);
}

// Whether any of count pointers is null. (p - 1) & ~p has its top bit set exactly when p is 0,
// so the test is arithmetic alone, which the compiler vectorizes.
bool any_null(void *const *pointers, std::int32_t count) {
  std::uint64_t zero_seen = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointers[i]));
    zero_seen |= (bits - 1) & ~bits;
  }
  return (zero_seen >> 63) != 0;
}

// The layout of data's values; reachable when data, and also (a record of the same count and
// types) when given, has a buffer for every value with storage.
Layout layout_with_buffers_of(const QuvData &data, const QuvData *also) {
  Layout layout;
  if (data.count <= 0) return layout;
  if (!data.types || !data.values || (also && !also->values)) {
    layout.reachable = false;
    return layout;
  }
  // Loops of compares and ORs without an early exit, each one the compiler can vectorize or
  // run without a branch per value.
  const std::int32_t first = data.types[0];
  std::uint32_t other_types = 0;
  for (std::int32_t i = 0; i < data.count; ++i)
    other_types |= static_cast<std::uint32_t>(data.types[i] ^ first);
  if (other_types == 0) {
    const int size = storage_size(first);
    layout.uniform_size = size;
    layout.bytes = static_cast<long long>(size) * data.count;
    layout.reachable = size == 0 || !(any_null(data.values, data.count) ||
                                      (also && any_null(also->values, data.count)));
    return layout;
  }
  for (std::int32_t i = 0; i < data.count; ++i) {
    const int size = storage_size(data.types[i]);
    layout.bytes += size;
    // A value of size 0 is never dereferenced, so it needs no buffer.
    if (size > 0 && (!data.values[i] || (also && !also->values[i]))) layout.reachable = false;
  }
  return layout;
}

}  // namespace

int storage_size(std::int32_t type) {
  return type >= 0 && type < kTypeCount ? kStorageSizes[type] : 0;
}

Layout layout_of(const QuvData &data) { return layout_with_buffers_of(data, nullptr); }

Layout copy_layout(const QuvData &dst, const QuvData &src) {
  if (!same_shape(dst, src) || (src.count > 0 && !dst.values)) {
    Layout refused;
    refused.reachable = false;
    return refused;
  }
  return layout_with_buffers_of(src, &dst);
}

void pack(const QuvData &data, const Layout &layout, unsigned char *out) {
  if (layout.uniform_size > 0) {
    with_fixed_size(layout.uniform_size, [&](auto size) {
      for (std::int32_t i = 0; i < data.count; ++i)
        std::memcpy(out + static_cast<std::size_t>(i) * size, data.values[i], size);
    });
    return;
  }
  std::size_t offset = 0;
  for (std::int32_t i = 0; i < data.count; ++i) {
    const int value_size = storage_size(data.types[i]);
    with_fixed_size(value_size,
                    [&](auto size) { std::memcpy(out + offset, data.values[i], size); });
    offset += static_cast<std::size_t>(value_size);
  }
}

bool unpack(const unsigned char *in, long long available, QuvData &data, const Layout &layout) {
  if (layout.uniform_size > 0) {
    const long long fitting = available / layout.uniform_size;
    const std::int32_t count =
        fitting < data.count ? static_cast<std::int32_t>(fitting) : data.count;
    with_fixed_size(layout.uniform_size, [&](auto size) {
      for (std::int32_t i = 0; i < count; ++i)
        std::memcpy(data.values[i], in + static_cast<std::size_t>(i) * size, size);
    });
    return count == data.count;
  }
  long long offset = 0;
  for (std::int32_t i = 0; i < data.count; ++i) {
    const int value_size = storage_size(data.types[i]);
    // The values before the one that does not fit keep their new contents.
    if (offset + value_size > available) return false;
    with_fixed_size(value_size, [&](auto size) { std::memcpy(data.values[i], in + offset, size); });
    offset += value_size;
  }
  return true;
}

bool same_shape(const QuvData &a, const QuvData &b) {
  if (a.count != b.count) return false;
  if (a.count <= 0 || a.types == b.types) return true;
  if (!a.types || !b.types) return false;
  std::uint32_t differing = 0;
  for (std::int32_t i = 0; i < a.count; ++i)
    differing |= static_cast<std::uint32_t>(a.types[i] ^ b.types[i]);
  return differing == 0;
}

void copy(QuvData &dst, const QuvData &src, const Layout &layout) {
  if (layout.uniform_size > 0) {
    with_fixed_size(layout.uniform_size, [&](auto size) {
      for (std::int32_t i = 0; i < src.count; ++i)
        move_value<decltype(size)::value>(dst.values[i], src.values[i]);
    });
    return;
  }
  for (std::int32_t i = 0; i < src.count; ++i)
    with_fixed_size(storage_size(src.types[i]), [&](auto size) {
      move_value<decltype(size)::value>(dst.values[i], src.values[i]);
    });
}

}  // namespace quv::values
