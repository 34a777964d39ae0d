// Windows process facts: GetCommandLineA and GetLastError.
#include <windows.h>

#include "platform/platform.h"

namespace quv::platform {

std::string command_line() {
  const char *line = GetCommandLineA();
  return line ? std::string(line) : std::string();
}

long last_system_error() { return static_cast<long>(GetLastError()); }

}  // namespace quv::platform
