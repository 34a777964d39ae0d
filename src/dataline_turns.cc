// Who reads a data line's socket, and who is woken. One party at a time owns the socket: a
// host thread waiting in a lookup for a time not yet covered reads the frames itself, so a
// frame reaches the thread that waits for it without a second wake-up; the receiver thread
// reads only while no reader waits, a moment (the hand-back) after the last one left. Ownership
// changes under list_lock, which is never held across a socket wait; the owner alone touches
// the frame buffer and the spare record, so a reader may leave mid-frame and the next owner
// goes on with it.
//
// Nobody is woken for nothing: while the host keeps coming back (a lookup every step) the
// receiver thread sleeps on a hand-back timer that it re-arms only when the timer ends, so a
// reader that leaves wakes nobody; when one lookup outlasts a whole hand-back, the receiver
// sleeps untimed and the last reader to leave hands the socket back. The receiver's socket
// wait also watches a waker that a reader signals to take the socket (and free_dataline to
// stop it).
// Each waiting reader sleeps on a condition of its own: an arrival tells only the readers
// whose time it now covers, and a socket that fell free is offered to one reader.
#include <algorithm>

#include "dataline_state.h"
#include "last_error.h"
#include "quv/error.h"
#include "quv/network.h"
#include "wire/buffered_read.h"

namespace quv::dataline {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
namespace wire = quv::wire;

constexpr Clock::time_point kNever = Clock::time_point::max();
// The receiver thread's turn on a quiet socket: it purges at least this often.
constexpr milliseconds kReceiverTurn{2000};
constexpr milliseconds kLookupSlice{250};
// How long the receiver thread leaves the socket to the readers after the last one left, so
// that a host that looks up every step keeps reading its own frames. It adapts between these
// bounds: doubled when readers came back within it or one asked for the socket before any
// frame came, halved when the receiver read a frame itself, and back to the shortest when a
// reader found a backlog of frames that came while nobody read. The longest is what a record
// may wait in the socket when the host stops looking; its inverse is how often each line's
// receiver wakes while the host steps (a host stepping 64 lines wakes 64 / 64 ms = 1000 times
// a second in all).
constexpr microseconds kShortestHandBack{500};
constexpr microseconds kLongestHandBack{64000};
// A reader's turn that took in this many data frames found a backlog.
constexpr int kBacklogFrames = 4;
// How often a reader that watches a control connection, but cannot own the data socket,
// looks at that connection.
constexpr milliseconds kControlPoll{1};
// A frame that came this soon was there before the reader asked.
constexpr microseconds kFrameWasWaiting{20};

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

void tell(Waiter &waiter) {
  if (waiter.told) return;
  waiter.told = true;
  waiter.wake.notify_one();
}

void tell_all_locked(LineState &state) {
  for (Waiter *waiter = state.first_waiter; waiter; waiter = waiter->next) tell(*waiter);
}

void tell_covered_locked(const QuvDataline *line, LineState &state, const Waiter *self) {
  for (Waiter *waiter = state.first_waiter; waiter; waiter = waiter->next)
    if (waiter != self && covered_locked(line, waiter->time)) tell(*waiter);
}

// The host came back within the hand-back: at least double it, and make it outlast two of the
// host's visit intervals, so that a host stepping at any pace keeps its socket after one step.
void lengthen_hand_back_locked(LineState &state) {
  const Clock::duration longer = std::max(2 * state.hand_back, 2 * state.visit_interval);
  state.hand_back = std::min<Clock::duration>(longer, kLongestHandBack);
}

// The socket fell free: one waiting reader whose time is not covered takes it; with no reader
// left it goes back to the receiver thread. Only a reader that leaves (self) starts the
// hand-back: the receiver's own turns follow each other without one, so a stream that nobody
// waits on is read burst after burst.
void hand_over_locked(const QuvDataline *line, LineState &state, const Waiter *self) {
  Clock::time_point now{};
  if (self && state.waiting_readers == 0) now = note_visit_locked(state);
  if (state.owner != Owner::none) return;
  for (Waiter *waiter = state.first_waiter; waiter; waiter = waiter->next) {
    if (waiter == self || covered_locked(line, waiter->time)) continue;
    tell(*waiter);
    return;
  }
  if (state.waiting_readers == 0) {
    if (self) state.last_reader_left = now;
    nudge_receiver_locked(state);
  }
}

// Applies what the owner's fill found: every whole frame in the buffer (up to the capacity),
// or the loss of the connection. Each turn purges first. The line stops on its own outcome
// only: its connection lost, or an error frame with a non-zero code, which also becomes the
// process-wide code; never on a code that another connection left.
int apply_fill_locked(QuvDataline *line, LineState &state, wire::FillStatus status,
                      const Waiter *self, Clock::time_point filled_at) {
  append_chain(state.reap, purge_locked(line, &state));
  if (!state.reap.empty()) nudge_receiver_locked(state);
  if (status == wire::FillStatus::lost) {
    store_last_error(QUV_DATA_CONNECTION_LOST);
    request_stop_locked(line);
    return 0;
  }
  int data_frames = 0;
  while (!stop_requested(line)) {
    if (at_capacity_locked(line, state)) {
      state.held = true;
      break;
    }
    wire::FrameBuffer::Frame frame;
    if (state.buffer.front(&frame) != wire::FrameBuffer::Front::frame) break;
    if (frame.type == FRAME_DATA) {
      if (take_data_frame_locked(line, state, frame.payload, frame.payload_length)) ++data_frames;
    } else {
      ++state.dropped_not_data;
      if (frame.type == FRAME_ERROR) {
        const std::int32_t code = wire::error_code(frame.payload, frame.payload_length);
        store_last_error(code);
        if (code != 0) request_stop_locked(line);
      }
    }
    state.buffer.pop();
  }
  if (data_frames > 0) {
    ++state.arrivals;
    state.last_arrival = filled_at;
    tell_covered_locked(line, state, self);
  }
  return data_frames;
}

long long microseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<microseconds>(to - from).count();
}

// A reader's turn on the socket, list_lock held through lock and let go for the read.
// read_start is the caller's latest reading of the clock.
wire::FillStatus read_as_reader(QuvDataline *line, LineState &state,
                                std::unique_lock<std::mutex> &lock, Clock::time_point read_start,
                                Clock::time_point bound, int ctl_sockfd, const Waiter &self) {
  state.owner = Owner::reader;
  const long long spin_us = state.spin.budget_us(state.max_spin_us.load(std::memory_order_relaxed));
  wire::FillLimits limits;
  limits.deadline = bound;
  limits.other_sockfd = ctl_sockfd;
  if (state.receive_timeout_set) limits.receive_timeout_us = kSocketReceiveTimeoutUs;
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
    if (spin_us > 0) state.spin.note(std::chrono::duration<double, std::micro>(waited).count());
    state.readers_find_frames_waiting = waited < kFrameWasWaiting;
  }
  state.owner = Owner::none;
  if (apply_fill_locked(line, state, status, &self, filled_at) >= kBacklogFrames)
    state.hand_back = kShortestHandBack;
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

}  // namespace

Clock::time_point note_visit_locked(LineState &state) {
  const auto now = Clock::now();
  state.visit_interval = now - state.last_visit;
  state.last_visit = now;
  ++state.reader_visits;
  return now;
}

void nudge_receiver_locked(LineState &state) {
  if (state.receiver_parked) state.receiver_wake.notify_one();
}

void request_stop_locked(QuvDataline *line) {
  std::atomic_ref<std::int32_t>(line->stop_flag).store(1, std::memory_order_relaxed);
  if (LineState *state = state_of(line)) {
    tell_all_locked(*state);
    state->receiver_wake.notify_all();
    state->waker.signal();
  }
}

void release_capacity_hold_locked(QuvDataline *line, LineState &state) {
  if (!state.held) return;
  // The records the lookup made old no longer count against the bound once purged.
  append_chain(state.reap, purge_locked(line, &state));
  if (!state.reap.empty()) nudge_receiver_locked(state);
  if (at_capacity_locked(line, state)) return;
  state.held = false;
  nudge_receiver_locked(state);
  hand_over_locked(line, state, nullptr);
}

void run_receiver(QuvDataline *line) {
  LineState &state = *state_of(line);
  std::unique_lock<std::mutex> lock(*list_lock_of(line));
  // The readers' visits when the receiver last looked: a change means the host came back
  // within the hand-back.
  unsigned long long visits_seen = state.reader_visits;
  unsigned long long visits_at_read = visits_seen;  // when this thread last read a frame
  bool handing_back = false;                        // the last sleep was a hand-back's
  bool readers_stayed = false;                      // and it began with readers there
  while (!stop_requested(line)) {
    Chain freed = purge_locked(line, &state);
    append_chain(freed, state.reap);
    state.reap = Chain{};
    if (!freed.empty()) {
      lock.unlock();
      release_chain(freed);
      lock.lock();
      continue;
    }
    const bool host_came_back = handing_back && state.reader_visits != visits_seen;
    visits_seen = state.reader_visits;
    handing_back = false;
    if (host_came_back) lengthen_hand_back_locked(state);
    const bool readers_here = state.owner != Owner::none || state.waiting_readers > 0;
    if (state.held || (readers_here && readers_stayed && !host_came_back)) {
      // A lookup that outlasts a hand-back: sleep until the last reader leaves.
      readers_stayed = false;
      state.receiver_parked = true;
      state.receiver_wake.wait(lock);
      state.receiver_parked = false;
      continue;
    }
    const auto now = Clock::now();
    if (readers_here || now < state.last_reader_left + state.hand_back) {
      // The host steps: look again when a hand-back has passed, woken by nobody before.
      handing_back = true;
      readers_stayed = readers_here;
      state.receiver_wake.wait_until(
          lock, readers_here ? now + state.hand_back : state.last_reader_left + state.hand_back);
      continue;
    }
    readers_stayed = false;
    if (at_capacity_locked(line, state)) {
      state.held = true;
      continue;
    }
    state.owner = Owner::receiver;
    state.receiver_on_socket = true;
    state.takeover_signalled = false;
    wire::FillLimits limits;
    limits.deadline = now + kReceiverTurn;
    limits.waker = &state.waker;
    lock.unlock();
    const wire::FillStatus status = wire::fill_until_frame(line->sockfd, state.buffer, limits);
    lock.lock();
    state.receiver_on_socket = false;
    state.owner = Owner::none;
    const auto filled_at = Clock::now();
    const int taken = apply_fill_locked(line, state, status, nullptr, filled_at);
    if (status == wire::FillStatus::woken && state.takeover_signalled) {
      lengthen_hand_back_locked(state);
    } else if (taken >= kBacklogFrames) {
      state.hand_back = kShortestHandBack;  // a stream: keep reading
    } else if (taken > 0 && state.reader_visits != visits_at_read) {
      // The host looked up a record this thread read for it: it steps, and the next frame is
      // left to it.
      lengthen_hand_back_locked(state);
      state.last_reader_left = filled_at;
    } else if (status == wire::FillStatus::frame) {
      state.hand_back = std::max<Clock::duration>(state.hand_back / 2, kShortestHandBack);
    }
    hand_over_locked(line, state, nullptr);
    visits_seen = state.reader_visits;
    if (taken > 0) visits_at_read = visits_seen;
    if (status == wire::FillStatus::idle && Clock::now() < limits.deadline &&
        !stop_requested(line)) {
      // A descriptor that cannot be waited on answers at once: wait out the turn, not spin.
      state.receiver_wake.wait_until(lock, limits.deadline);
    }
  }
  state.receiver_ended = true;
  tell_all_locked(state);
}

WaitEnd wait_for_coverage(QuvDataline *line, LineState &state, std::unique_lock<std::mutex> &lock,
                          const LookupWait &wait) {
  Waiter self(wait.time);
  link_waiter(state, self);
  const auto start = Clock::now();
  const bool limited = wait.timeout_ms != -1;
  Clock::time_point give_up = kNever;
  if (limited && wait.wall_clock) {
    give_up = start + milliseconds(std::max(0, wait.timeout_ms));
  } else if (limited) {
    // The call never outlasts its time-out rounded up to whole slices.
    const long long slices =
        wait.timeout_ms <= kLookupSlice.count()
            ? 1
            : (wait.timeout_ms + kLookupSlice.count() - 1) / kLookupSlice.count();
    give_up = start + slices * kLookupSlice;
  }
  // Only slices of 250 ms that run out without an arrival count toward a lookup's time-out;
  // an arrival ends the slice early and the next one begins with it.
  auto slice_start = start;
  unsigned long long seen = state.arrivals;
  long long counted_ms = 0;
  bool looked = false;
  bool start_is_now = true;  // the first pass reads the clock no second time
  WaitEnd end;
  for (;;) {
    if (covered_locked(line, wait.time)) {
      end = WaitEnd::covered;
      break;
    }
    if (stop_requested(line) || state.receiver_ended) {
      end = WaitEnd::stopped;
      break;
    }
    const auto now = start_is_now ? start : Clock::now();
    start_is_now = false;
    Clock::time_point bound = give_up;
    if (wait.wall_clock) {
      if (looked && now >= give_up) {
        end = WaitEnd::timed_out;
        break;
      }
    } else if (limited) {
      if (state.arrivals != seen) {
        seen = state.arrivals;
        slice_start = std::max(slice_start, state.last_arrival);
      }
      bound = std::min(slice_start + kLookupSlice, give_up);
      if (now >= bound) {
        counted_ms += kLookupSlice.count();
        if (counted_ms >= wait.timeout_ms || now >= give_up) {
          end = WaitEnd::timed_out;
          break;
        }
        slice_start = now;
        continue;
      }
    }
    looked = true;
    if (state.owner == Owner::none && !at_capacity_locked(line, state)) {
      const auto status = read_as_reader(line, state, lock, now, bound, wait.ctl_sockfd, self);
      if (status == wire::FillStatus::other) {
        end = WaitEnd::control;
        break;
      }
      // A socket that cannot be waited on answers at once: sleep out the slice, not spin.
      if (status == wire::FillStatus::idle && Clock::now() < bound)
        sleep_until_told(self, lock, bound);
      continue;
    }
    if (state.owner == Owner::receiver && state.receiver_on_socket && !state.takeover_signalled) {
      state.waker.signal();
      state.takeover_signalled = true;
    }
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
    sleep_until_told(self, lock, bound);
  }
  unlink_waiter(state, self);
  hand_over_locked(line, state, &self);
  return end;
}

}  // namespace quv::dataline
