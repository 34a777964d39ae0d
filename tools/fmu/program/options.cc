// See options.h. An option's value follows it as the next word or after '='.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quv::fmu {
namespace {

std::vector<std::string> split_names(const std::string &list) {
  std::vector<std::string> names;
  std::size_t begin = 0;
  for (;;) {
    std::size_t comma = list.find(',', begin);
    names.push_back(list.substr(begin, comma - begin));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  if (names.size() == 1 && names[0].empty()) names.clear();  // "" selects nothing
  return names;
}

bool parse_address(const std::string &text, Options *options, std::string *error) {
  std::size_t colon = text.rfind(':');
  char *end = nullptr;
  long port = colon == std::string::npos ? 0 : std::strtol(text.c_str() + colon + 1, &end, 10);
  if (colon == std::string::npos || colon == 0 || !end || *end != '\0' || port < 1 ||
      port > 65535) {
    *error = "--connect wants HOST:PORT with a port from 1 to 65535, not '" + text + "'";
    return false;
  }
  options->host = text.substr(0, colon);
  options->port = static_cast<int>(port);
  return true;
}

// "512M", "2G", "100000": bytes, with K, M or G for 2^10, 2^20 or 2^30 of them.
bool parse_size(const std::string &text, std::uint64_t *bytes, std::string *error) {
  const std::size_t digits = text.find_first_not_of("0123456789");
  const std::string unit = digits == std::string::npos ? "" : text.substr(digits);
  const int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
  errno = 0;
  const unsigned long long number = digits == 0 ? 0 : std::strtoull(text.c_str(), nullptr, 10);
  if (shift < 0 || number == 0 || errno == ERANGE || number > (~0ULL >> shift)) {
    *error =
        "--max-unpacked wants a number of bytes above 0, with K, M or G after it or none, "
        "not '" +
        text + "'";
    return false;
  }
  *bytes = static_cast<std::uint64_t>(number) << shift;
  return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *options, std::string *error) {
  bool connect = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i], value;
    const std::size_t equals = word.find('=');
    const std::string option = word.substr(0, equals);
    if (option == "--connect" || option == "--set" || option == "--name" || option == "--inputs" ||
        option == "--outputs" || option == "--max-unpacked" || option == "--tolerance") {
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        *error = option + " wants a value";
        return false;
      }
      word = option;
    }
    if (word == "-h" || word == "--help") {
      options->mode = Mode::help;
      return true;
    } else if (word == "--version") {
      options->mode = Mode::version;
      return true;
    } else if (word == "--describe") {
      options->mode = Mode::describe;
    } else if (word == "--ports") {
      options->mode = Mode::ports;
    } else if (word == "--no-daemon") {
      options->no_daemon = true;
    } else if (word == "--connect") {
      if (!parse_address(value, options, error)) return false;
      connect = true;
    } else if (word == "--set") {
      std::size_t equals = value.find('=');
      if (equals == std::string::npos || equals == 0) {
        *error = "--set wants NAME=VALUE, not '" + value + "'";
        return false;
      }
      options->sets.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (word == "--name") {
      if (value.empty()) {
        *error = "--name wants a text";
        return false;
      }
      options->name = value;
    } else if (word == "--tolerance") {
      char *end = nullptr;
      const double tolerance = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(tolerance > 0)) {
        *error = "--tolerance wants a positive number, not '" + value + "'";
        return false;
      }
      options->tolerance = tolerance;
    } else if (word == "--inputs") {
      options->inputs = split_names(value);
    } else if (word == "--outputs") {
      options->outputs = split_names(value);
    } else if (word == "--max-unpacked") {
      if (!parse_size(value, &options->max_unpacked, error)) return false;
    } else if (word.rfind('-', 0) == 0) {
      *error = "unknown option " + word;
      return false;
    } else if (options->fmu.empty()) {
      options->fmu = word;
    } else {
      *error = "one FMU at a time: '" + word + "' follows " + options->fmu;
      return false;
    }
  }
  if (options->fmu.empty()) {
    *error = "name the FMU to run";
    return false;
  }
  if (options->mode == Mode::run && !connect) {
    *error = "--connect HOST:PORT (or --describe, or --ports) is needed";
    return false;
  }
  return true;
}

std::string usage_text() {
  return "Usage: quv-fmu MODEL.fmu --connect HOST:PORT [--set NAME=VALUE]... [--name TEXT]\n"
         "               [--no-daemon] [--inputs NAME,...] [--outputs NAME,...]\n"
         "               [--max-unpacked SIZE] [--tolerance VALUE]\n"
         "       quv-fmu MODEL.fmu --describe | --ports [--inputs NAME,...] [--outputs NAME,...]\n"
         "\n"
         "Runs a co-simulation FMU (FMI 2.0 or 3.0) as a driven component: it connects to the\n"
         "controlling side (control, then the connection it receives on, then the one it sends\n"
         "on), acknowledges every command at once and answers every record with the FMU's\n"
         "outputs for the same time. The first record (time t0) initialises the FMU at t0;\n"
         "each later one for time t steps it from its current time to t, then sets the\n"
         "record's inputs. Terminate ends the FMU and the program, as does a step after\n"
         "which the FMU ends the simulation itself. MODEL.fmu is the FMU's archive, or a\n"
         "directory that holds it unzipped.\n"
         "\n"
         "Options:\n"
         "  --connect HOST:PORT   the controlling side's address\n"
         "  --set NAME=VALUE      a parameter's or start value's value (repeatable)\n"
         "  --name TEXT           the component's name in messages and in the registration\n"
         "                        (default: the model identifier)\n"
         "  --no-daemon           do not register with quv-registryd\n"
         "  --inputs NAME,...     the inputs to exchange, in this order (default: all that\n"
         "                        a record type carries)\n"
         "  --outputs NAME,...    the same for the outputs (locals may be named too)\n"
         "  --max-unpacked SIZE   the most the FMU may unpack to, in bytes or with K, M or G\n"
         "                        after the number (default: 1G)\n"
         "  --tolerance VALUE     the FMU's relative tolerance (default: the default\n"
         "                        experiment's, none where it gives none)\n"
         "  --describe            print the model's inputs, outputs, parameters, locals and\n"
         "                        default experiment as JSON and exit\n"
         "  --ports               print the port file of the exchanged inputs and outputs\n"
         "                        and exit\n"
         "  -h, --help            show this text and exit\n"
         "      --version         show the version and exit\n"
         "\n"
         "Exit status: 0 when terminated by the controlling side, 1 when it could not\n"
         "connect, 2 for a bad command line or FMU, 3 when the FMU failed during the run or\n"
         "the controlling side was lost, 4 when the FMU ended the simulation itself (its\n"
         "outputs of that time sent as the last answer). See also the manual page quv-fmu(1).\n";
}

}  // namespace quv::fmu
