// Options may be given as "--out FILE" or "--out=FILE", before or after the scenario.
#include "run/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace quv::run {
namespace {

// HOST:PORT, [IPV6]:PORT or PORT alone (loopback).
bool parse_serve(const std::string &where, Options *options) {
  std::string host, port_text = where;
  if (!where.empty() && where[0] == '[') {
    const auto close = where.find("]:");
    if (close == std::string::npos) return false;
    host = where.substr(1, close - 1);
    port_text = where.substr(close + 2);
  } else if (const auto colon = where.rfind(':'); colon != std::string::npos) {
    host = where.substr(0, colon);
    port_text = where.substr(colon + 1);
    if (host.empty() || host.find(':') != std::string::npos) return false;
  }
  char *end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || !std::isdigit(static_cast<unsigned char>(port_text[0])) ||
      *end != '\0' || port > 65535)
    return false;
  options->serve = true;
  options->serve_host = host.empty() ? "127.0.0.1" : host;
  options->serve_port = static_cast<int>(port);
  return true;
}

}  // namespace

const char *usage_text() {
  return "Usage: quv-run SCENARIO.toml [--out FILE.csv] [--plot FILE.png] [--quiet]\n"
         "               [--serve [HOST:]PORT] [--isolate]\n"
         "       quv-run SYSTEM.ssp [options as above]\n"
         "\n"
         "Runs a whole co-simulation described by a scenario file: loads its FMU components\n"
         "into itself, starts its command components, awaits its remote ones, steps every\n"
         "component each step (Jacobi: inputs from the outputs of the step before) and ends\n"
         "them all. An SSP system (an .ssp package, its directory or its .ssd file) runs as\n"
         "the scenario of its FMUs, connections, parameter values and default experiment.\n"
         "The manual page quv-run(1) describes the file.\n"
         "\n"
         "Options:\n"
         "  --out FILE.csv    record every output at every step, one row per step\n"
         "  --plot FILE.png   draw every output over time, a panel per kind and unit (gnuplot)\n"
         "  --quiet           no progress line\n"
         "  --isolate         run every FMU in a quv-fmu process of its own, as a component\n"
         "                    with process = true\n"
         "  --serve [HOST:]PORT\n"
         "                    show the run live on a web page at http://HOST:PORT/ (HOST a\n"
         "                    name or an address, 127.0.0.1 when left out; PORT 0: a free\n"
         "                    one, printed); the page stays up after the run until SIGINT\n"
         "                    or SIGTERM\n"
         "  -h, --help        show this text and exit\n"
         "      --version     show the version and exit\n"
         "\n"
         "Exit status: 0 when the run reached its stop time or an FMU ended the simulation\n"
         "itself, 2 for a bad command line or scenario (nothing is started), 3 when a\n"
         "component failed, 1 when the run could not be set up, 130 when interrupted\n"
         "(SIGINT), 143 when stopped by SIGTERM, 129 by SIGHUP.\n";
}

bool parse_options(int argc, char **argv, Options *options, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      options->help = true;
      return true;
    }
    if (argument == "--version") {
      options->version = true;
      return true;
    }
    if (argument == "--quiet") {
      options->quiet = true;
      continue;
    }
    if (argument == "--isolate") {
      options->isolate = true;
      continue;
    }
    bool taken = false;
    for (auto [name, target] :
         {std::pair{"--out", &options->out}, std::pair{"--plot", &options->plot}}) {
      const std::string prefix = std::string(name) + "=";
      if (argument == name) {
        if (i + 1 >= argc) {
          *error = std::string(name) + " needs a file name";
          return false;
        }
        *target = argv[++i];
        taken = true;
      } else if (argument.rfind(prefix, 0) == 0) {
        *target = argument.substr(prefix.size());
        taken = true;
      }
    }
    if (taken) continue;
    if (argument == "--serve" || argument.rfind("--serve=", 0) == 0) {
      std::string where;
      if (argument == "--serve") {
        if (i + 1 >= argc) {
          *error = "--serve needs [HOST:]PORT";
          return false;
        }
        where = argv[++i];
      } else {
        where = argument.substr(std::strlen("--serve="));
      }
      if (!parse_serve(where, options)) {
        *error = "--serve needs [HOST:]PORT, such as localhost:8080 or 0, not '" + where + "'";
        return false;
      }
      continue;
    }
    if (argument.rfind('-', 0) == 0) {
      *error = "unknown option '" + argument + "'";
      return false;
    }
    if (!options->scenario.empty()) {
      *error = "one scenario only ('" + options->scenario + "' and '" + argument + "')";
      return false;
    }
    options->scenario = argument;
  }
  if (options->scenario.empty()) {
    *error = "no scenario file given";
    return false;
  }
  return true;
}

}  // namespace quv::run
