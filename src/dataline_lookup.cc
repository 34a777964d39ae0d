// A reader's wait for a time not yet covered, on the host's thread: it reads the socket
// itself when the socket is free, and otherwise sleeps on its own condition in the line's
// wait list until an arrival covers its time, the socket falls free for it or the line
// stops. The loop decides only who reads; the time-out's arithmetic is the LookupBudget's,
// and the low-latency mode's spin the SpinRecord's. list_lock is held between the waits and
// let go for each of them.
#include <algorithm>

#include "dataline_state.h"

namespace quv::dataline {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr Clock::time_point kNever = Clock::time_point::max();
// How often a reader that watches a control connection, but cannot own the data socket,
// looks at that connection.
constexpr milliseconds kControlPoll{1};
// A frame that came this soon was there before the reader asked.
constexpr microseconds kFrameWasWaiting{20};

// The spin of the low-latency mode follows the mean wait of recent frames: an exponential
// mean in which each new wait has this weight, the older ones the rest.
constexpr double kNewWaitWeight = 1.0 / 8.0;
// A spin lasts this many mean waits, plus a margin for the clock and the call.
constexpr double kSpinOverMean = 2.0;
constexpr double kSpinMarginUs = 10.0;
// When the spun waits take longer than the bound, only one wait in this many spins, so that
// a peer that became quick again is noticed.
constexpr unsigned kProbeEvery = 16;

// How long the next wait may spin, in microseconds; 0: not at all.
long long spin_budget_us(SpinRecord &spin, int max_spin_us) {
  if (max_spin_us <= 0) return 0;
  ++spin.waits;
  if (spin.mean_us > max_spin_us && spin.waits % kProbeEvery != 0) return 0;
  if (spin.mean_us == 0.0) return max_spin_us;
  return static_cast<long long>(
      std::min<double>(max_spin_us, kSpinOverMean * spin.mean_us + kSpinMarginUs));
}

void note_spun_wait(SpinRecord &spin, double waited_us) {
  spin.mean_us =
      spin.mean_us == 0.0 ? waited_us : spin.mean_us + (waited_us - spin.mean_us) * kNewWaitWeight;
}

// The arithmetic of a lookup's time-out. By wall time, the wait gives up at its time-out
// (after one look at least). Otherwise only slices of kLookupSlice that run out without an
// arrival count toward it: an arrival ends the slice early and the next one begins with it;
// and the call never outlasts its time-out rounded up to whole slices. With -1, no limit.
class LookupBudget {
 public:
  LookupBudget(const LookupWait &wait, Clock::time_point start, unsigned long long arrivals)
      : timeout_ms_(wait.timeout_ms),
        limited_(wait.timeout_ms != -1),
        wall_clock_(wait.wall_clock),
        slice_start_(start),
        arrivals_seen_(arrivals) {
    if (limited_ && wall_clock_) {
      give_up_ = start + milliseconds(std::max(0, timeout_ms_));
    } else if (limited_) {
      const long long slice = kLookupSlice.count();
      const long long slices = timeout_ms_ <= slice ? 1 : (timeout_ms_ + slice - 1) / slice;
      give_up_ = start + slices * kLookupSlice;
    }
  }

  // Where the next wait ends, seen at `now` with the line's arrivals so far; false when the
  // time-out has run out.
  bool next_wait(Clock::time_point now, const LineState &state, Clock::time_point *bound) {
    *bound = give_up_;
    if (wall_clock_) {
      if (looked_ && now >= give_up_) return false;
    } else if (limited_) {
      if (state.arrivals != arrivals_seen_) {
        arrivals_seen_ = state.arrivals;
        slice_start_ = std::max(slice_start_, state.last_arrival);
      }
      *bound = std::min(slice_start_ + kLookupSlice, give_up_);
      if (now >= *bound) {
        counted_ms_ += kLookupSlice.count();
        if (counted_ms_ >= timeout_ms_ || now >= give_up_) return false;
        slice_start_ = now;
        *bound = std::min(slice_start_ + kLookupSlice, give_up_);
      }
    }
    looked_ = true;
    return true;
  }

  // Whether a slice has run out with nothing: nothing is expected soon, and the rest of the
  // time-out may be one wait, since no count of slices ends it before the give-up time.
  bool idle() const { return counted_ms_ > 0; }
  Clock::time_point give_up() const { return give_up_; }

 private:
  int timeout_ms_;
  bool limited_;
  bool wall_clock_;
  Clock::time_point give_up_ = kNever;
  Clock::time_point slice_start_;
  unsigned long long arrivals_seen_;
  long long counted_ms_ = 0;
  bool looked_ = false;
};

long long microseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<microseconds>(to - from).count();
}

// A reader's turn on the socket, list_lock held through lock and let go for the read.
// read_start is the caller's latest reading of the clock.
// An idle reader's wait also watches the waker, which a stop signals.
wire::FillStatus read_as_reader(QuvDataline *line, LineState &state,
                                std::unique_lock<std::mutex> &lock, Clock::time_point read_start,
                                Clock::time_point bound, int ctl_sockfd, bool idle,
                                const Waiter &self) {
  state.owner = Owner::reader;
  const long long spin_us =
      spin_budget_us(state.spin, state.max_spin_us.load(std::memory_order_relaxed));
  wire::FillLimits limits;
  limits.deadline = bound;
  limits.other_sockfd = ctl_sockfd;
  if (idle && ctl_sockfd < 0) limits.waker = &state.waker;
  if (state.receive_timeout_set)
    limits.receive_timeout_us = std::chrono::duration_cast<microseconds>(kLookupSlice).count();
  // A reader that found no frame waiting last time polls before it receives, unless it can
  // block in the receive itself (a socket time-out, and no control connection to watch).
  limits.wait_first = !state.readers_find_frames_waiting && spin_us == 0 && bound != kNever &&
                      (!state.receive_timeout_set || ctl_sockfd >= 0);
  if (spin_us > 0) limits.spin_until = std::min(bound, read_start + microseconds(spin_us));
  lock.unlock();
  const wire::FillStatus status = wire::fill_until_frame(line->sockfd, state.buffer, limits);
  lock.lock();
  const auto filled_at = Clock::now();
  if (status == wire::FillStatus::frame) {
    const auto waited = filled_at - read_start;
    if (spin_us > 0)
      note_spun_wait(state.spin, std::chrono::duration<double, std::micro>(waited).count());
    state.readers_find_frames_waiting = waited < kFrameWasWaiting;
  }
  state.owner = Owner::none;
  shorten_hand_back_at_backlog_locked(state,
                                      apply_fill_locked(line, state, status, &self, filled_at));
  return status;
}

// Sleeps until told or until bound; list_lock held through lock.
void sleep_until_told(Waiter &self, std::unique_lock<std::mutex> &lock, Clock::time_point bound) {
  self.told = false;
  if (bound == kNever)
    self.wake.wait(lock, [&self] { return self.told; });
  else
    self.wake.wait_until(lock, bound, [&self] { return self.told; });
}

// The receiver reads the socket: ask it, once for all the readers, to hand it over.
void ask_for_socket_locked(LineState &state) {
  if (state.owner != Owner::receiver || state.receiver != ReceiverState::reading) return;
  state.waker.signal();
  state.receiver = ReceiverState::handing_back;
}

void link_waiter(LineState &state, Waiter &waiter) {
  waiter.previous = state.last_waiter;
  if (state.last_waiter)
    state.last_waiter->next = &waiter;
  else
    state.first_waiter = &waiter;
  state.last_waiter = &waiter;
  ++state.waiting_readers;
}

void unlink_waiter(LineState &state, Waiter &waiter) {
  (waiter.previous ? waiter.previous->next : state.first_waiter) = waiter.next;
  (waiter.next ? waiter.next->previous : state.last_waiter) = waiter.previous;
  --state.waiting_readers;
}

}  // namespace

WaitEnd wait_for_coverage(QuvDataline *line, LineState &state, std::unique_lock<std::mutex> &lock,
                          const LookupWait &wait) {
  Waiter self(wait.time);
  link_waiter(state, self);
  const auto start = Clock::now();
  LookupBudget budget(wait, start, state.arrivals);
  bool start_is_now = true;  // the first pass reads the clock no second time
  WaitEnd end;
  for (;;) {
    if (covered_locked(line, wait.time)) {
      end = WaitEnd::covered;
      break;
    }
    if (stop_requested(line) || state.receiver == ReceiverState::ended) {
      end = WaitEnd::stopped;
      break;
    }
    const auto now = start_is_now ? start : Clock::now();
    start_is_now = false;
    Clock::time_point bound;
    if (!budget.next_wait(now, state, &bound)) {
      end = WaitEnd::timed_out;
      break;
    }
    // A wait in its first slice ends with the slice, so that a frame soon to come costs one
    // blocking receive; once a slice ran out with nothing, the rest of the time-out is one
    // wait, which an arrival, the socket falling free or a stop ends: an idle reader sleeps.
    const bool idle = budget.idle();
    const Clock::time_point wait_end = idle ? budget.give_up() : bound;
    if (state.owner == Owner::none && !at_capacity_locked(line, state)) {
      const auto status =
          read_as_reader(line, state, lock, now, wait_end, wait.ctl_sockfd, idle, self);
      if (status == wire::FillStatus::other) {
        end = WaitEnd::control;
        break;
      }
      // A socket that cannot be waited on answers at once: sleep out the wait, not spin.
      if (status == wire::FillStatus::idle && Clock::now() < wait_end)
        sleep_until_told(self, lock, wait_end);
      continue;
    }
    ask_for_socket_locked(state);
    if (wait.ctl_sockfd >= 0) {
      const auto poll_end = std::min(bound, now + kControlPoll);
      lock.unlock();
      const bool command = platform::wait_ready(wait.ctl_sockfd, platform::Readiness::readable,
                                                std::max(0LL, microseconds_between(now, poll_end)));
      lock.lock();
      if (command) {
        end = WaitEnd::control;
        break;
      }
      continue;
    }
    sleep_until_told(self, lock, wait_end);
  }
  unlink_waiter(state, self);
  hand_over_locked(line, state, &self);
  return end;
}

}  // namespace quv::dataline
