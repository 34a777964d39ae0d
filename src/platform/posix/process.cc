// POSIX process facts: the command line from /proc/self/cmdline, errno as the system error.
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/platform.h"

namespace quv::platform {

std::string command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The arguments are NUL-separated, with a NUL after the last one.
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char &c : line)
    if (c == '\0') c = ' ';
  return line;
}

long last_system_error() { return errno; }

}  // namespace quv::platform
