// quv-fmu's command line: parsed once in main, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "type_mapping.h"

namespace quv::fmu {

enum class Mode { run, describe, ports, help, version };

struct Options {
  Mode mode = Mode::run;
  std::string fmu;   // the FMU's path
  std::string host;  // of the controlling side, with --connect
  int port = 0;
  std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE, in order
  std::string name;                                       // "" : the model identifier
  bool no_daemon = false;
  Selection inputs, outputs;
  std::uint64_t max_unpacked = kDefaultMaxUnpacked;  // --max-unpacked, in bytes
  std::optional<double> tolerance;  // --tolerance; nullopt: the default experiment's
};

// Fills options from argv; false with the fault described in error.
bool parse_options(int argc, char **argv, Options *options, std::string *error);

std::string usage_text();

}  // namespace quv::fmu
