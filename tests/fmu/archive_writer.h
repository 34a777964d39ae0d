// Archives that a test writes with libzip: entries of given bytes, of a count of zero bytes
// made as libzip asks for them (an entry of gigabytes from a few megabytes), or stored as
// symbolic links. Shared by the tests of quv-fmu and quv-run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quv::test {

struct Entry {
  std::string name;
  std::string bytes;
  std::uint64_t zeros = 0;  // when not 0, the entry is this many zero bytes instead
  bool symbolic_link = false;
};

// Writes the entries into an archive at path (deflated, at the fastest level); "" when done,
// else libzip's reason.
std::string write_archive(const std::string &path, const std::vector<Entry> &entries);

}  // namespace quv::test
