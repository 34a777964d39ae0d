// Reads fuzzed text into a record with read_data and writes the record back out with
// format_data. The first byte gives the value count (0 to 15) and the next bytes the value
// types; the rest is the text. format_data must never write past its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_record.h"
#include "quv/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  std::size_t prefix = 0;
  QuvData *data = record_from_prefix(bytes, size, &prefix);
  if (!data) return 0;
  std::string text(reinterpret_cast<const char *>(bytes + prefix), size - prefix);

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
