// The process's descriptors and its end on POSIX: its RLIMIT_NOFILE, a spare descriptor of
// /dev/null, and the two process-level tools of a program whose standard output may block:
// the stop signals kept off a thread, and an end that leaves the standard streams alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>

#include "platform/tool_support.h"

namespace quv::platform {

int raise_descriptor_limit(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const auto wanted_limit = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted_limit) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted_limit
                          ? wanted_limit
                          : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) return -1;
  return static_cast<int>(limit.rlim_cur);
}

int open_spare_descriptor() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

void close_spare_descriptor(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

bool out_of_descriptors(long system_error) {
  return system_error == EMFILE || system_error == ENFILE;
}

void keep_stop_signals_off_this_thread() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

void end_process_now(int status) {
#ifdef __linux__
  // The system call itself: ThreadSanitizer's _exit flushes standard output first, and would
  // wait there for the lock of a write that never returns.
  syscall(SYS_exit_group, status);
#endif
  _exit(status);
}

}  // namespace quv::platform
