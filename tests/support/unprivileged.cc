/*
 * Runs body in place, or in a forked child when the process is root.
 */
#include "support/unprivileged.h"

#ifndef _WIN32
#include <unistd.h>

#include "support/forked_child.h"
#endif

namespace quv::test {

int run_unprivileged(const std::function<int()> &body) {
#ifdef _WIN32
  return body();
#else
  if (geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  // The group is changed first, because after setuid the process may no longer change it.
  return run_in_child([] { return setgid(kNobody) == 0 && setuid(kNobody) == 0; }, body)
      .value_or(-1);
#endif
}

}  // namespace quv::test
