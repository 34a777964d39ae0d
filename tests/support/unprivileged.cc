#include "support/unprivileged.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quv::test {

int run_unprivileged(const std::function<int()> &body) {
#ifdef _WIN32
  return body();
#else
  if (geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(255);
    _exit(body() & 0xFF);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  const int result = WEXITSTATUS(status);
  return result == 255 ? -1 : result;
#endif
}

}  // namespace quv::test
