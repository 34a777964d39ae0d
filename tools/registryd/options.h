// Command-line options of quv-registryd: parsed once in main, read-only afterwards.
#pragma once

#include <string>

#include "quv/network.h"

namespace quv::registryd {

struct Options {
  std::string address = "0.0.0.0";  // IPv4 address or host name to listen on
  int port = QUV_DAEMON_PORT;       // 0: a port chosen by the system
  int idle_timeout_ms = 5000;       // a frame must arrive whole within this time
  int max_connections = 1024;       // connections served at once; more are turned away
  bool help = false;
  bool version = false;
};

// Fills options from argv. On a bad option returns false and describes the fault in error.
bool parse_options(int argc, char **argv, Options *options, std::string *error);

// The --help text.
std::string usage_text();

}  // namespace quv::registryd
