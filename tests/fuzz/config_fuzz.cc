// Writes fuzzed bytes to a temporary file, reads it with load_configuration and checks it
// with check_configuration. The
// type-list buffers are 256 bytes, the size that any line of the file fits, followed by
// guard bytes that must stay untouched. Warnings on standard error are expected.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quv/data.h"
#include "support/temporary_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  static const quv::test::TemporaryDirectory directory("quv_config_fuzz");
  static const std::string path = (directory / "ports").string();
  std::FILE *out = std::fopen(path.c_str(), "wb");
  if (!out) std::abort();
  if (size && std::fwrite(bytes, 1, size, out) != size) std::abort();
  std::fclose(out);

  struct Buffers {
    char in_types[256];
    char in_guard[16];
    char out_types[256];
    char out_guard[16];
  } buffers;
  for (char &c : buffers.in_guard) c = 'G';
  for (char &c : buffers.out_guard) c = 'G';
  std::int32_t in_number = 0, out_number = 0;
  int result = load_configuration(path.c_str(), &in_number, buffers.in_types, &out_number,
                                  buffers.out_types);
  if (result != 0 && result != 1) std::abort();
  // The checker reads the same bytes: a file it accepts is one the loader read whole.
  char message[256];
  const int accepted = check_configuration(path.c_str(), message, sizeof message);
  if (accepted != 0 && accepted != 1) std::abort();
  if (accepted && (!result || message[0])) std::abort();
  if (!accepted && !message[0]) std::abort();
  for (std::size_t i = 0; i < sizeof buffers.in_guard; ++i)
    if (buffers.in_guard[i] != 'G' || buffers.out_guard[i] != 'G') std::abort();
  return 0;
}
