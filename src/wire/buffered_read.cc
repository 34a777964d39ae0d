// Filling a connection's buffer. A wait with no bound at all blocks in the receive itself (one
// system call where a poll and a receive would be two); any bounded wait polls only once a
// receive found nothing. A socket the caller set non-blocking answers such a receive with
// "would block", and the reader then polls: the socket keeps its mode and its connection.
// A wait on the socket alone is a bounded receive (receive_within: on Windows one overlapped
// call), and a receive right after a wait that reported the socket ready needs no readiness
// test of its own. Where the platform says so (waiting_spares_a_call), a turn waits at once
// instead of trying a receive first.
#include "wire/buffered_read.h"

#include <algorithm>

namespace quv::wire {
namespace {

constexpr Clock::time_point kNever = Clock::time_point::max();

FillStatus lose(int sockfd, FrameBuffer &buffer) {
  platform::shutdown_socket(sockfd);
  buffer.clear();
  return FillStatus::lost;
}

long long microseconds_until(Clock::time_point bound, Clock::time_point now) {
  if (bound == kNever) return -1;
  return std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(bound - now).count() + 1);
}

// Whether the next receive may block: with no bound at all, or when the socket's own
// receive time-out ends it close enough to the deadline. Never inside a frame (its bound is
// the frame's), during a spin, or where a waker or a second socket must be watched.
bool may_block(const FrameBuffer &buffer, const FillLimits &limits, bool unbounded) {
  const auto now = Clock::now();
  if (buffer.begun() || now < limits.spin_until) return false;
  if (unbounded) return true;
  if (limits.receive_timeout_us <= 0 || limits.waker || limits.other_sockfd >= 0) return false;
  const auto ends = now + std::chrono::microseconds(limits.receive_timeout_us);
  return limits.deadline == kNever || ends <= limits.deadline + kReceiveTimeoutSlack;
}

// Whether a turn may wait instead of trying a receive: past any spin, before the deadline.
bool waiting_now(const FillLimits &limits) {
  const auto now = Clock::now();
  return now >= limits.spin_until && now < limits.deadline;
}

}  // namespace

FillStatus fill_until_frame(int sockfd, FrameBuffer &buffer, const FillLimits &limits) {
  bool skip_receive = limits.wait_first && !buffer.begun();
  const bool unbounded = limits.deadline == kNever && !limits.waker && limits.other_sockfd < 0;
  const bool socket_alone = !limits.waker && limits.other_sockfd < 0;
  const bool wait_at_once = platform::waiting_spares_a_call(sockfd, socket_alone);
  bool reported_ready = false;  // by the wait just made
  bool waited_in_receive = false;
  // The last wait ended with nothing to read (its time ran out, or it could not wait at all):
  // the next turn tries a receive, which tells a lost or unusable socket apart.
  bool came_back_empty = false;
  int received = platform::kWouldBlock;
  for (;;) {
    FrameBuffer::Frame frame;
    const FrameBuffer::Front front = buffer.front(&frame);
    if (front == FrameBuffer::Front::frame) return FillStatus::frame;
    if (front == FrameBuffer::Front::oversized) return lose(sockfd, buffer);

    if (waited_in_receive) {
      // The bounded receive of the last wait answered already.
      waited_in_receive = false;
    } else if (skip_receive) {
      skip_receive = false;
      received = platform::kWouldBlock;
    } else if (wait_at_once && !reported_ready && !came_back_empty && !unbounded &&
               waiting_now(limits)) {
      // The wait ends at once when bytes are there: trying first would cost a call more.
      received = platform::kWouldBlock;
    } else {
      unsigned char *space = buffer.space();
      if (reported_ready)
        received = platform::receive_after_ready(sockfd, space, buffer.space_size());
      else if (may_block(buffer, limits, unbounded))
        received = platform::receive_waiting(sockfd, space, buffer.space_size());
      else
        received = platform::receive_now(sockfd, space, buffer.space_size());
    }
    reported_ready = false;
    came_back_empty = false;
    auto now = Clock::now();
    if (received > 0) {
      buffer.commit(received, now);
      continue;
    }
    // A descriptor that cannot be waited on (not a socket, closed) is no connection that was
    // lost: before a frame begins, a bounded read answers it like a wait that ran out.
    if (received == -1 && !buffer.begun() && limits.deadline != kNever &&
        !platform::wait_ready(sockfd, platform::Readiness::readable, 0))
      return FillStatus::idle;
    if (received != platform::kWouldBlock) return lose(sockfd, buffer);
    if (now < limits.spin_until) continue;

    Clock::time_point bound = limits.deadline;
    if (buffer.begun()) {
      const auto overdue = buffer.front_since() + kFrameTimeLimit;
      if (now >= overdue) return lose(sockfd, buffer);
      bound = std::min(bound, overdue);
    }
    if (now >= limits.deadline) return FillStatus::idle;
    const long long wait_us = microseconds_until(bound, now);
    if (limits.other_sockfd >= 0) {
      const auto ready = platform::wait_either_readable(sockfd, limits.other_sockfd, wait_us);
      if (ready == platform::PairReadiness::second) return FillStatus::other;
      reported_ready = ready == platform::PairReadiness::first;
      came_back_empty = !reported_ready;
    } else if (limits.waker) {
      const auto waited = platform::wait_ready_or_woken(sockfd, platform::Readiness::readable,
                                                        limits.waker, wait_us);
      if (waited == platform::WaitResult::woken) {
        limits.waker->drain();
        return FillStatus::woken;
      }
      reported_ready = waited == platform::WaitResult::ready;
      came_back_empty = !reported_ready;
    } else {
      unsigned char *space = buffer.space();  // before space_size(): it may move the rest
      received = platform::receive_within(sockfd, space, buffer.space_size(), wait_us);
      // Nothing in time: the next turn tries once more, then finds the deadline passed.
      waited_in_receive = received != platform::kWouldBlock;
      came_back_empty = !waited_in_receive;
    }
  }
}

}  // namespace quv::wire
