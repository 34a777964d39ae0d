// Little-endian field access: the one place where byte order is decided. Every multi-byte
// field on the wire and in a data payload goes through these, never through a struct copy.
#pragma once

#include <cstdint>
#include <cstring>

namespace quv {

inline void put_le32(unsigned char *out, std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

inline std::int32_t get_le32(const unsigned char *in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return static_cast<std::int32_t>(bits);
}

inline void put_le64(unsigned char *out, std::uint64_t bits) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

inline std::uint64_t get_le64(const unsigned char *in) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return bits;
}

inline void put_le_double(unsigned char *out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  put_le64(out, bits);
}

inline double get_le_double(const unsigned char *in) {
  std::uint64_t bits = get_le64(in);
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace quv
