// Where the library's threads start. Kept alone in its object file: a test program that
// defines quv::platform::start_thread itself gets its own definition instead of this one.
#include <system_error>

#include "platform/platform.h"

namespace quv::platform {

bool start_thread(std::thread &thread, void (*body)(void *), void *argument) {
  try {
    thread = std::thread(body, argument);
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

}  // namespace quv::platform
