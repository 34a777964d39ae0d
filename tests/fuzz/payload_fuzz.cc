// Decodes fuzzed bytes as a data payload. The first byte gives the value count (0 to 15) and
// the next bytes the value types; the rest is the payload. A payload that decodes must encode
// back to the same bytes.
#include <cmath>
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
  const std::uint8_t *payload = bytes + prefix;
  const int length = static_cast<int>(size - prefix);

  int used = convert_buffer_to_values(payload, length, data);
  if (used > length) std::abort();
  if (used >= 0) {
    std::vector<std::uint8_t> encoded(static_cast<std::size_t>(used) + 1);
    if (convert_values_to_buffer(data, encoded.data(), used) != used) std::abort();
    // The doubles of the header may be NaNs, whose bits a 32-bit x87 load can change.
    if (std::memcmp(encoded.data() + 16, payload + 16, static_cast<std::size_t>(used) - 16) != 0)
      std::abort();
    if (!std::isnan(data->time) && std::memcmp(encoded.data(), payload, 8) != 0) std::abort();
    if (!std::isnan(data->validity) && std::memcmp(encoded.data() + 8, payload + 8, 8) != 0)
      std::abort();
    if (convert_values_to_buffer(data, encoded.data(), used - 1) != -1) std::abort();
  }
  free_data(data, 1);
  return 0;
}
