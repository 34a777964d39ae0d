// The I/O of a connection's BurstFrameBuffer: reads whatever the socket has into the buffer until
// it holds a whole frame, so a stream costs one receive per burst and a step one receive per
// frame. Waits only when the buffer holds no whole frame and the socket has nothing; every
// wait is bounded by the caller's deadline and, once a frame has begun, by kFrameTimeLimit
// after its first byte. A frame lost on the way (closed, failed, overdue or oversized) shuts
// the connection down without closing it. Never touches the last-error code.
#pragma once

#include "platform/platform.h"
#include "wire/frame_buffer.h"

namespace quv::wire {

enum class FillStatus {
  frame,  // the buffer's front frame is whole
  idle,   // the deadline passed first (an unfinished frame stays in the buffer)
  lost,   // closed, failed, overdue or oversized: the connection is shut down
  woken,  // the waker was signalled
  other   // the other socket became readable (nothing read from it)
};

struct FillLimits {
  Clock::time_point deadline = Clock::time_point::max();
  const platform::Waker *waker = nullptr;
  int other_sockfd = -1;  // watched beside the socket, never read
  // Waits before the first receive, where the caller expects nothing to be there yet.
  bool wait_first = false;
  // Before this time, empty receives are retried instead of waited out (a spin).
  Clock::time_point spin_until{};
  // The socket's own receive time-out, when its owner set one (negative: none): a receive
  // may then block instead of a poll, where it cannot outlast the deadline by more than
  // kReceiveTimeoutSlack.
  long long receive_timeout_us = -1;
};

inline constexpr std::chrono::milliseconds kReceiveTimeoutSlack{10};

// Fills the buffer until its front frame is whole, the deadline passes or a wake-up comes.
FillStatus fill_until_frame(int sockfd, BurstFrameBuffer &buffer, const FillLimits &limits);

}  // namespace quv::wire
