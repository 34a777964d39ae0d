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

FillStatus lose(int sockfd, BurstFrameBuffer &buffer) {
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
bool may_block(const BurstFrameBuffer &buffer, const FillLimits &limits, bool unbounded) {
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

// What came before a turn, which decides its receive.
enum class Before {
  start,          // the fill's first turn
  start_waiting,  // the first turn, where the caller expects nothing to be there yet
  ready,          // a wait reported the socket ready
  received,       // a bounded receive waited, and its answer is the turn's
  empty           // a wait ended with nothing to read (its time ran out, or it could not wait)
};

// The receive call a turn makes.
enum class Receive {
  none,         // no call: the turn waits at once (or the bounded receive answered already)
  after_ready,  // the socket was just reported ready: no readiness test of its own
  blocking,     // may block, ended by the socket's own time-out or by nothing at all
  at_once       // does not wait
};

struct FillPlan {
  bool unbounded;     // no deadline, no waker, no other socket
  bool wait_at_once;  // the platform's wait tries a receive itself
};

Receive choose_receive(const BurstFrameBuffer &buffer, const FillLimits &limits,
                       const FillPlan &plan, Before before) {
  switch (before) {
    case Before::received:
    case Before::start_waiting:
      return Receive::none;
    case Before::ready:
      return Receive::after_ready;
    case Before::start:
    case Before::empty:
      break;
  }
  // The wait ends at once when bytes are there: trying first would cost a call more. After an
  // empty wait a receive tells a lost or unusable socket apart.
  if (plan.wait_at_once && before != Before::empty && !plan.unbounded && waiting_now(limits))
    return Receive::none;
  return may_block(buffer, limits, plan.unbounded) ? Receive::blocking : Receive::at_once;
}

int receive(int sockfd, BurstFrameBuffer &buffer, Receive call) {
  const BurstFrameBuffer::Room room = buffer.room();
  switch (call) {
    case Receive::after_ready:
      return platform::receive_after_ready(sockfd, room.bytes, room.size);
    case Receive::blocking:
      return platform::receive_waiting(sockfd, room.bytes, room.size);
    case Receive::at_once:
      return platform::receive_now(sockfd, room.bytes, room.size);
    case Receive::none:
      break;
  }
  return platform::kWouldBlock;
}

}  // namespace

FillStatus fill_until_frame(int sockfd, BurstFrameBuffer &buffer, const FillLimits &limits) {
  FillPlan plan{};
  plan.unbounded = limits.deadline == kNever && !limits.waker && limits.other_sockfd < 0;
  const bool socket_alone = !limits.waker && limits.other_sockfd < 0;
  plan.wait_at_once = platform::waiting_spares_a_call(sockfd, socket_alone);
  Before before = limits.wait_first && !buffer.begun() ? Before::start_waiting : Before::start;
  int received = platform::kWouldBlock;  // a bounded receive's answer, when before is received
  for (;;) {
    BurstFrameBuffer::Frame frame;
    const BurstFrameBuffer::Front front = buffer.front(&frame);
    if (front == BurstFrameBuffer::Front::frame) return FillStatus::frame;
    if (front == BurstFrameBuffer::Front::oversized) return lose(sockfd, buffer);

    const Receive call = choose_receive(buffer, limits, plan, before);
    if (before != Before::received) received = receive(sockfd, buffer, call);
    auto now = Clock::now();
    if (received > 0) {
      buffer.commit(received, now);
      before = Before::start;
      continue;
    }
    // A descriptor that cannot be waited on (not a socket, closed) is no connection that was
    // lost: before a frame begins, a bounded read answers it like a wait that ran out.
    if (received == -1 && !buffer.begun() && limits.deadline != kNever &&
        !platform::wait_ready(sockfd, platform::Readiness::readable, 0))
      return FillStatus::idle;
    if (received != platform::kWouldBlock) return lose(sockfd, buffer);
    before = Before::start;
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
      before = ready == platform::PairReadiness::first ? Before::ready : Before::empty;
    } else if (limits.waker) {
      const auto waited = platform::wait_ready_or_woken(sockfd, platform::Readiness::readable,
                                                        limits.waker, wait_us);
      if (waited == platform::WaitResult::woken) {
        limits.waker->drain();
        return FillStatus::woken;
      }
      before = waited == platform::WaitResult::ready ? Before::ready : Before::empty;
    } else {
      const BurstFrameBuffer::Room room = buffer.room();
      received = platform::receive_within(sockfd, room.bytes, room.size, wait_us);
      // Nothing in time: the next turn tries once more, then finds the deadline passed.
      before = received != platform::kWouldBlock ? Before::received : Before::empty;
    }
  }
}

}  // namespace quv::wire
