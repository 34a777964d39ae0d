// Options may be given as "--out FILE" or "--out=FILE", before or after the scenario.
#include "run/options.h"

#include <cstdlib>
#include <cstring>

namespace quv::run {

const char *usage_text() {
  return "Usage: quv-run SCENARIO.toml [--out FILE.csv] [--plot FILE.png] [--quiet]\n"
         "               [--serve ADDRESS:PORT] [--isolate]\n"
         "\n"
         "Runs a whole co-simulation described by a scenario file: loads its FMU components\n"
         "into itself, starts its command components, awaits its remote ones, steps every\n"
         "component each step (Jacobi: inputs from the outputs of the step before) and ends\n"
         "them all. The manual page quv-run(1) describes the file.\n"
         "\n"
         "Options:\n"
         "  --out FILE.csv    record every output at every step, one row per step\n"
         "  --plot FILE.png   draw every output over time, one panel per component (gnuplot)\n"
         "  --quiet           no progress line\n"
         "  --isolate         run every FMU in a quv-fmu process of its own, as a component\n"
         "                    with process = true\n"
         "  --serve ADDRESS:PORT\n"
         "                    show the run live on a web page at http://ADDRESS:PORT/ (such\n"
         "                    as 127.0.0.1:8080); the page stays up after the run until\n"
         "                    SIGINT or SIGTERM\n"
         "  -h, --help        show this text and exit\n"
         "      --version     show the version and exit\n"
         "\n"
         "Exit status: 0 when the run reached its stop time, 2 for a bad command line or\n"
         "scenario (nothing is started), 3 when a component failed, 1 when the run could not\n"
         "be set up, 130 when interrupted (SIGINT), 143 when stopped by SIGTERM, 129 by\n"
         "SIGHUP.\n";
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
          *error = "--serve needs ADDRESS:PORT";
          return false;
        }
        where = argv[++i];
      } else {
        where = argument.substr(std::strlen("--serve="));
      }
      const auto colon = where.rfind(':');
      char *end = nullptr;
      const long port =
          colon == std::string::npos ? -1 : std::strtol(where.c_str() + colon + 1, &end, 10);
      if (colon == std::string::npos || colon == 0 || !end || *end != '\0' || port < 0 ||
          port > 65535) {
        *error = "--serve needs ADDRESS:PORT, such as 127.0.0.1:8080, not '" + where + "'";
        return false;
      }
      options->serve_address = where.substr(0, colon);
      options->serve_port = static_cast<int>(port);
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
