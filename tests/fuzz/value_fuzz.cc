// Parses fuzzed text as one value with read_kvt_type_value and writes it back with
// format_kvt_type_value. The first byte gives the type code (0 to 11); the rest is the text.
// Neither may touch a byte outside the value's storage or the longest value text (329 characters).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quv/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  if (size == 0) return 0;
  const int type = bytes[0] % 12;
  std::string text(reinterpret_cast<const char *>(bytes + 1), size - 1);
  const int value_size = sizeof_kvt_types(type);

  // The value's storage, followed by guard bytes.
  std::vector<unsigned char> block(static_cast<std::size_t>(value_size) + 16, 0xA5);
  void *slot = block.data();
  int read = read_kvt_type_value(&slot, type, text.c_str());
  if (read != (value_size > 0 ? 1 : 0)) std::abort();
  for (std::size_t i = static_cast<std::size_t>(value_size); i < block.size(); ++i)
    if (block[i] != 0xA5) std::abort();
  if (type == KVT_STRING && block[QUV_STRING_SIZE - 1] != 0) std::abort();

  std::vector<char> out(400, 'Z');
  int written = format_kvt_type_value(out.data(), type, block.data());
  if (written < 0 || written > 329) std::abort();
  if (written > 0 && out[static_cast<std::size_t>(written)] != '\0') std::abort();
  for (std::size_t i = static_cast<std::size_t>(written) + 1; i < out.size(); ++i)
    if (out[i] != 'Z') std::abort();
  return 0;
}
