// The one bounded poll of the POSIX seam: ppoll over the given entries, at most timeout_us
// microseconds (negative: no limit). EINTR restarts the wait with what is left of its time,
// so a signal neither ends it early nor stretches it.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace quv::platform {

// ppoll's result: the number of entries with events, 0 when the time ran out, -1 on failure.
inline int poll_within(pollfd *entries, nfds_t count, long long timeout_us) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::microseconds(timeout_us < 0 ? 0 : timeout_us);
  for (;;) {
    timespec limit{};
    timespec *limit_pointer = nullptr;
    if (timeout_us >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      limit.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      limit.tv_nsec = static_cast<long>(left.count() % 1000000000);
      limit_pointer = &limit;
    }
    for (nfds_t i = 0; i < count; ++i) entries[i].revents = 0;
    const int ready = ppoll(entries, count, limit_pointer, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

}  // namespace quv::platform
