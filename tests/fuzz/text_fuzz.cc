// Reads fuzzed text into a record with read_data and writes the record back out with
// format_data. The first byte gives the value count (0 to 15) and the next bytes the value
// types; the rest is the text. format_data must never write past its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quv/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  if (size == 0) return 0;
  const int count = bytes[0] % 16;
  if (size < 1 + static_cast<std::size_t>(count)) return 0;
  std::string types;
  for (int i = 0; i < count; ++i) {
    if (i) types += ',';
    types += convert_kvt_types_enum_to_string(bytes[1 + i] % 11);
  }
  QuvData *data = new_data(count, types.c_str(), 1);
  if (!data) std::abort();
  std::string text(reinterpret_cast<const char *>(bytes + 1 + count), size - 1 - count);

  int result = read_data(text.c_str(), static_cast<int>(text.size()), data);
  if (result != 0 && result != 1) std::abort();

  std::vector<char> wide(8192, 'Z');
  int full = format_data(wide.data(), 8000, data);
  if (full < 0 || full >= 8000 || wide[static_cast<std::size_t>(full)] != '\0') std::abort();
  // The dump's 255 bytes: the same text when it fits, -1 when it does not, never a byte more.
  std::vector<char> narrow(300, 'Z');
  int dumped = format_data(narrow.data(), 255, data);
  if (dumped != (full < 255 ? full : -1)) std::abort();
  for (std::size_t i = 255; i < narrow.size(); ++i)
    if (narrow[i] != 'Z') std::abort();
  if (dumped >= 0 && std::memcmp(narrow.data(), wide.data(), static_cast<std::size_t>(full)) != 0)
    std::abort();
  free_data(data, 1);
  return 0;
}
