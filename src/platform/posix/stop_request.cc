// Stop requests on POSIX: SIGINT and SIGTERM call the registered handler from the signal
// handler. The handler pointer is a lock-free atomic, so reading it there is safe; no
// SA_RESTART, so a blocking call in progress returns early and the caller's loop looks at
// what the handler stored.
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/tool_support.h"

namespace quv::platform {
namespace {

using StopHandler = void (*)();
std::atomic<StopHandler> stop_handler{nullptr};
static_assert(std::atomic<StopHandler>::is_always_lock_free, "read in a signal handler");

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  if (StopHandler handler = stop_handler.load()) handler();
  errno = saved;
}

}  // namespace

void on_stop_request(void (*handler)()) {
  stop_handler.store(handler);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace quv::platform
