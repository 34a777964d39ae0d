// The bounded frame reader and writer. Both move bytes first and wait only when the socket
// cannot move any at once, so a frame whose bytes are already there costs no wait; a wait is
// bounded by the caller's deadline before the frame begins, and once it has begun by
// kFrameTimeLimit from its first byte, however its bytes are paced. Where the platform's
// bounded receive waits inside its one call (Windows), a read of the socket alone is that
// receive, with no readiness test before it.
#include "wire/frame_io.h"

#include <algorithm>

namespace quv::wire {
namespace platform = quv::platform;
namespace {

constexpr Clock::time_point kNever = Clock::time_point::max();

// Microseconds from now until bound, cut to the slice; -1 for a bound that never comes.
long long wait_length_us(Clock::time_point bound, Clock::time_point now, long long slice_us) {
  long long length = -1;
  if (bound != kNever)
    length = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(bound - now).count() + 1);
  if (slice_us >= 0 && (length < 0 || length > slice_us)) length = slice_us;
  return length;
}

ReadStatus lose(int sockfd, ExactFrameAssembler &frame) {
  platform::shutdown_socket(sockfd);
  frame.reset();
  return ReadStatus::lost;
}

// With nothing to bound the wait, the header's first read blocks in the receive itself:
// one system call where a poll and a read would be two.
bool blocks_without_limit(const ExactFrameAssembler &frame, const ReadLimits &limits) {
  return !frame.begun() && limits.deadline == kNever && limits.slice_us < 0 && !limits.waker &&
         !limits.stop.test;
}

// Where the next wait of a read ends, seen at now; or, when the read's time is up, how it ends.
bool wait_bound(int sockfd, ExactFrameAssembler &frame, const ReadLimits &limits,
                Clock::time_point now, Clock::time_point *bound, ReadStatus *end) {
  *bound = limits.deadline;
  if (frame.begun()) {
    const auto frame_end = frame.expires();
    if (now >= frame_end) {
      *end = lose(sockfd, frame);
      return false;
    }
    if (!limits.keep_partial || frame_end < *bound) *bound = frame_end;
    if (limits.keep_partial && now >= limits.deadline) {
      *end = ReadStatus::pending;
      return false;
    }
  } else if (now >= limits.deadline) {
    *end = ReadStatus::idle;
    return false;
  }
  return true;
}

}  // namespace

ReadStatus read_frame(int sockfd, ExactFrameAssembler &frame, const ReadLimits &limits) {
  bool skip_read = limits.wait_first && !frame.begun();
  bool reported_ready = false;  // by the wait just made: the read needs no test of its own
  // Where the platform's bounded receive waits inside its one call (Windows), a read with
  // nothing but the socket to watch is that receive: no readiness test comes before it.
  const bool wait_in_receive = !limits.waker && !limits.stop.test && limits.slice_us < 0 &&
                               platform::waiting_spares_a_call(sockfd, true);
  for (;;) {
    int received = platform::kWouldBlock;
    if (skip_read) {
      skip_read = false;
    } else if (reported_ready) {
      received = platform::receive_after_ready(sockfd, frame.next(), frame.missing());
    } else if (wait_in_receive) {
      // The bound of this receive: a time already up still lets it take what is there.
      const auto now = Clock::now();
      Clock::time_point bound = limits.deadline;
      if (frame.begun() && (!limits.keep_partial || frame.expires() < bound))
        bound = frame.expires();
      received = platform::receive_within(sockfd, frame.next(), frame.missing(),
                                          wait_length_us(bound, now, -1));
    } else if (blocks_without_limit(frame, limits)) {
      received = platform::receive_some(sockfd, frame.next(), frame.missing());
    } else {
      received = platform::receive_now(sockfd, frame.next(), frame.missing());
    }
    reported_ready = false;
    if (received > 0) {
      const bool had_header = frame.has_header();
      const auto progress = frame.advance(received, Clock::now());
      // The header is judged once, as soon as its eighth byte is in, by the caller first.
      if (!had_header && frame.has_header() && limits.header_ok &&
          !limits.header_ok(frame.length(), frame.type())) {
        frame.reset();
        return ReadStatus::refused;
      }
      if (progress == ExactFrameAssembler::Progress::oversized) return lose(sockfd, frame);
      if (frame.missing() == 0) return ReadStatus::frame;
      continue;
    }
    // A descriptor that cannot be waited on (not a socket, closed) is no connection that was
    // lost: before a frame begins, a bounded read answers it like a wait that ran out.
    if (received == -1 && !frame.begun() && limits.deadline != kNever &&
        !platform::wait_ready(sockfd, platform::Readiness::readable, 0))
      return ReadStatus::idle;
    if (received != platform::kWouldBlock) return lose(sockfd, frame);
    if (limits.stop()) return ReadStatus::stopped;

    const auto now = Clock::now();
    Clock::time_point bound;
    ReadStatus end;
    if (!wait_bound(sockfd, frame, limits, now, &bound, &end)) return end;
    if (wait_in_receive) continue;  // the next receive is the wait
    const auto waited =
        platform::wait_ready_or_woken(sockfd, platform::Readiness::readable, limits.waker,
                                      wait_length_us(bound, now, limits.slice_us));
    if (waited == platform::WaitResult::woken) {
      limits.waker->drain();
      return ReadStatus::woken;
    }
    reported_ready = waited == platform::WaitResult::ready;
  }
}

WriteStatus write_frame(int sockfd, const unsigned char *bytes, int count,
                        const WriteLimits &limits) {
  int sent = 0;
  Clock::time_point frame_end{};
  bool reported_ready = false;
  while (sent < count) {
    const int moved = reported_ready
                          ? platform::send_after_ready(sockfd, bytes + sent, count - sent)
                          : platform::send_now(sockfd, bytes + sent, count - sent);
    if (moved > 0) {
      if (sent == 0 && moved < count) frame_end = Clock::now() + kFrameTimeLimit;
      sent += moved;
      continue;
    }
    if (moved != platform::kWouldBlock) {
      if (sent > 0) platform::shutdown_socket(sockfd);
      return WriteStatus::lost;
    }
    if (sent == 0 && limits.stop()) return WriteStatus::stopped;
    const auto now = Clock::now();
    const auto bound = sent == 0 ? limits.deadline : frame_end;
    if (now >= bound) {
      if (sent == 0) return WriteStatus::not_ready;
      platform::shutdown_socket(sockfd);
      return WriteStatus::lost;
    }
    // Only a wait that reports room leads to another send: at the deadline the frame is
    // given up, not tried once more.
    reported_ready = platform::wait_ready(sockfd, platform::Readiness::writable,
                                          wait_length_us(bound, now, limits.slice_us));
    if (!reported_ready && Clock::now() >= bound) {
      if (sent == 0) return WriteStatus::not_ready;
      platform::shutdown_socket(sockfd);
      return WriteStatus::lost;
    }
  }
  return WriteStatus::sent;
}

}  // namespace quv::wire
