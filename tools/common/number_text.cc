// See number_text.h. Pure functions, used from any thread.
#include "common/number_text.h"

#include <charconv>
#include <cstdio>

namespace quv::tools {

std::string exact_number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string readable_time(double seconds) {
  // Twelve digits drop the last-digit error of a time made as start + k * step (3 * 0.1 is
  // 0.30000000000000004) and keep times a microsecond apart distinct up to 10^6 s.
  char text[32];
  std::snprintf(text, sizeof text, "%.12g", seconds);
  return text;
}

}  // namespace quv::tools
