// Option parsing for quv-registryd. Accepts "--name value", "--name=value" and the short
// forms; every value is checked in full, so "--port 12x" is refused rather than read as 12.
#include "registryd/options.h"

#include <charconv>
#include <string_view>

#include "registryd/connection.h"

namespace quv::registryd {
namespace {

bool parse_int(std::string_view text, int low, int high, int *value) {
  int parsed = 0;
  const char *end = text.data() + text.size();
  auto [rest, error] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || error != std::errc() || rest != end || parsed < low || parsed > high)
    return false;
  *value = parsed;
  return true;
}

struct IntOption {
  const char *long_name;
  char short_name;
  int low;
  int high;
  int Options::*field;
};

constexpr IntOption kIntOptions[] = {
    {"--port", 'p', 0, 65535, &Options::port},
    {"--idle-timeout", 't', 1, 3600000, &Options::idle_timeout_ms},
    {"--max-connections", 'm', 1, 4096, &Options::max_connections},
};

// Whether arg names this option ("--name", "--name=value", "-x"); sets inline_value when the
// value came attached with '='.
bool matches(std::string_view arg, const char *long_name, char short_name,
             std::string_view *inline_value, bool *has_inline) {
  *has_inline = false;
  if (arg.size() == 2 && arg[0] == '-' && arg[1] == short_name) return true;
  const std::string_view name(long_name);
  if (arg.substr(0, name.size()) != name) return false;
  if (arg.size() == name.size()) return true;
  if (arg[name.size()] != '=') return false;
  *inline_value = arg.substr(name.size() + 1);
  *has_inline = true;
  return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *options, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    std::string_view value;
    bool has_inline = false;
    if (arg == "--help" || arg == "-h") {
      options->help = true;
      continue;
    }
    if (arg == "--version") {
      options->version = true;
      continue;
    }
    // The value of an option: attached with '=' or the next argument.
    auto take_value = [&](const char *name) {
      if (has_inline) return true;
      if (i + 1 >= argc) {
        *error = std::string("option '") + name + "' needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (matches(arg, "--address", 'a', &value, &has_inline)) {
      if (!take_value("--address")) return false;
      if (value.empty()) {
        *error = "option '--address' needs a value";
        return false;
      }
      options->address = std::string(value);
      continue;
    }
    bool known = false;
    for (const IntOption &option : kIntOptions) {
      if (!matches(arg, option.long_name, option.short_name, &value, &has_inline)) continue;
      known = true;
      if (!take_value(option.long_name)) return false;
      if (!parse_int(value, option.low, option.high, &(options->*option.field))) {
        *error = std::string("invalid value '") + std::string(value) + "' for '" +
                 option.long_name + "' (a whole number from " + std::to_string(option.low) +
                 " to " + std::to_string(option.high) + ")";
        return false;
      }
      break;
    }
    if (known) continue;
    if (!arg.empty() && arg[0] == '-')
      *error = "unknown option '" + std::string(arg) + "'";
    else
      *error = "unexpected argument '" + std::string(arg) + "'";
    return false;
  }
  return true;
}

std::string usage_text() {
  return "Usage: quv-registryd [options]\n"
         "\n"
         "Registration daemon: components register a description text with it over TCP.\n"
         "Each registration is acknowledged and printed as one line on standard output:\n"
         "  <local date> <local time> <peer address>:<peer port> <description>\n"
         "In the description, bytes outside printable ASCII are printed as \\xHH and a\n"
         "backslash as \\\\, so that no client can forge lines or terminal escapes.\n"
         "\n"
         "Options:\n"
         "  -a, --address ADDR        IPv4 address or host name to listen on (default 0.0.0.0,\n"
         "                            all addresses)\n"
         "  -p, --port PORT           TCP port to listen on, 0 for one chosen by the system\n"
         "                            (default " +
         std::to_string(QUV_DAEMON_PORT) +
         ")\n"
         "  -t, --idle-timeout MS     a client must deliver each frame whole within MS\n"
         "                            milliseconds of connecting or of its previous\n"
         "                            registration, and within 5 s of the frame's first\n"
         "                            byte, or it is dropped (default 5000)\n"
         "  -m, --max-connections N   clients served at once, 1 to 4096 (default 1024)\n"
         "  -h, --help                show this text and exit\n"
         "      --version             show the version and exit\n"
         "\n"
         "Protocol: a registration is a text frame: int32 length (9 to 264, the 8-byte\n"
         "header included), int32 type 5, then the text and its terminating NUL; all fields\n"
         "little-endian. Each is answered with an acknowledgement frame (length 8, type 1).\n"
         "A connection may carry several registrations until the client closes it.\n"
         "Anything else is answered with an error frame (length 12, type 0, int32 code) and\n"
         "the connection is closed. Error codes:\n"
         "  " +
         std::to_string(kBadFrameCode) +
         "  malformed or unexpected frame (wrong type or length, text without its NUL)\n"
         "  " +
         std::to_string(kBusyCode) +
         "  too many connections; try again later\n"
         "Components register through the library's send_description_to_daemon, which\n"
         "always uses port " +
         std::to_string(QUV_DAEMON_PORT) +
         " and waits at most about a second for the acknowledgement.\n"
         "\n"
         "The daemon prints \"quv-registryd listening on ADDRESS:PORT\" once it listens, and\n"
         "stops on SIGINT or SIGTERM (on Windows: Ctrl-C, Ctrl-Break or the closing of its\n"
         "console) with status 0.\n"
         "Exit status: 0 after a stop request, --help or --version, 1 when it cannot listen, 2 for "
         "a bad\n"
         "option. See also the manual page quv-registryd(1).\n";
}

}  // namespace quv::registryd
