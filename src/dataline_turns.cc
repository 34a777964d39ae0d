// What the receiver thread (dataline_receiver.cc) and the waiting readers (dataline_lookup.cc)
// share, all under list_lock: who gets the socket when it falls free, what a fill found, the
// hand-back rules, and whom to wake. One party at a time owns the socket: a host thread
// waiting in a lookup for a time not yet covered reads the frames itself, so a frame reaches
// the thread that waits for it without a second wake-up; the receiver thread reads only while
// no reader waits, a hand-back after the last one left.
//
// Nobody is woken for nothing. Each waiting reader sleeps on a condition of its own: an
// arrival tells only the readers whose time it now covers, and a socket that fell free is
// offered to one reader. The receiver is woken only when it is parked (receiver_wake) or on
// the socket (the waker), and a stop ends every wait.
#include <algorithm>

#include "dataline_state.h"
#include "last_error.h"
#include "quv/error.h"
#include "quv/network.h"

namespace quv::dataline {
namespace {

void tell(Waiter &waiter) {
  if (waiter.told) return;
  waiter.told = true;
  waiter.wake.notify_one();
}

void tell_covered_locked(const QuvDataline *line, LineState &state, const Waiter *self) {
  for (Waiter *waiter = state.first_waiter; waiter; waiter = waiter->next)
    if (waiter != self && covered_locked(line, waiter->time)) tell(*waiter);
}

// Reading resumes after a capacity hold: the time the line did not read does not count
// against the frame it holds half of, which is dated afresh.
void end_hold_locked(LineState &state) {
  state.held = false;
  state.buffer.redate_front(Clock::now());
}

}  // namespace

void tell_all_locked(LineState &state) {
  for (Waiter *waiter = state.first_waiter; waiter; waiter = waiter->next) tell(*waiter);
}

void lengthen_hand_back_locked(LineState &state) {
  const Clock::duration longer = std::max(2 * state.hand_back, 2 * state.visit_interval);
  state.hand_back = std::min<Clock::duration>(longer, kLongestHandBack);
}

void halve_hand_back_locked(LineState &state) {
  state.hand_back = std::max<Clock::duration>(state.hand_back / 2, kShortestHandBack);
}

void shorten_hand_back_at_backlog_locked(LineState &state, int frames_taken) {
  if (frames_taken >= kBacklogFrames) state.hand_back = kShortestHandBack;
}

// Only a reader that leaves (self) starts the hand-back: the receiver's own turns follow each
// other without one, so a stream that nobody waits on is read burst after burst.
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

// Each turn purges first. The line stops on its own outcome only: its connection lost, or an
// error frame with a non-zero code, which also becomes the process-wide code; never on a code
// that another connection left.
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
    wire::BurstFrameBuffer::Frame frame;
    if (state.buffer.front(&frame) != wire::BurstFrameBuffer::Front::frame) break;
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

Clock::time_point note_visit_locked(LineState &state) {
  const auto now = Clock::now();
  state.visit_interval = now - state.last_visit;
  state.last_visit = now;
  ++state.reader_visits;
  return now;
}

void nudge_receiver_locked(LineState &state) {
  if (state.receiver == ReceiverState::parked) state.receiver_wake.notify_one();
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
  end_hold_locked(state);
  nudge_receiver_locked(state);
  hand_over_locked(line, state, nullptr);
}

}  // namespace quv::dataline
