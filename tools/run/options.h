// quv-run's command line: the scenario and what to do besides running it.
#pragma once

#include <string>

namespace quv::run {

struct Options {
  std::string scenario;
  std::string out;         // --out FILE.csv, empty: no record
  std::string plot;        // --plot FILE.png, empty: no picture
  bool serve = false;      // --serve [HOST:]PORT: the live page
  std::string serve_host;  // a name or an address; loopback when only a port is given
  int serve_port = 0;      // 0: one the system chooses
  bool quiet = false;
  bool isolate = false;  // every FMU in a quv-fmu process of its own
  bool help = false;
  bool version = false;
};

// Fills options; false with a message for a bad command line.
bool parse_options(int argc, char **argv, Options *options, std::string *error);
const char *usage_text();

}  // namespace quv::run
