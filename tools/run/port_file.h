// A component's port file, read with the library's load_configuration and then checked the
// whole way: the counts match the type lists, every type is known and can be exchanged, and
// each direction's record fits one data frame. Each fault names the port file's own line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run/place.h"

namespace quv::run {

struct PortFile {
  std::vector<int> in_types;   // the component's inputs (what the runner sends it)
  std::vector<int> out_types;  // its outputs (what it answers)
  std::string in_list;         // the type lists as written, for records and data lines
  std::string out_list;
  Place in_place;  // the in.number line, for messages about counts
  Place out_place;
};

// Reads and checks the file; throws ScenarioError. `cited_at` is the scenario's place that
// names the file, used when the file cannot be read at all.
PortFile read_port_file(const std::filesystem::path &path, const Place &cited_at);

// Bytes of a record's values for a list of types; a frame takes at most kMaxRecordBytes.
int record_bytes(const std::vector<int> &types);
inline constexpr int kMaxRecordBytes = 240;

}  // namespace quv::run
