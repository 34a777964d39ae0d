// The receiver thread of a data line: it reads the socket while no reader waits, and
// otherwise sleeps. Its state (LineState::receiver) is one of reading, handing back, parked
// and ended, and each change of it is one line here, under list_lock, except that a reader
// who wants the socket moves a reading receiver to handing back (dataline_lookup.cc).
//
// While the host keeps coming back (a lookup every step) the receiver hands back: it sleeps
// on a hand-back timer that it re-arms only when the timer ends, so a reader that leaves wakes
// nobody. When one lookup outlasts a whole hand-back, the receiver parks (sleeps untimed) and
// the last reader to leave hands the socket back. On the socket it also watches the waker,
// which a reader signals to take the socket and a stop signals to end the thread.
#include <algorithm>
#include <utility>

#include "dataline_state.h"

namespace quv::dataline {
namespace {

using std::chrono::milliseconds;

// The receiver thread's turn on a quiet socket: it purges at least this often.
constexpr milliseconds kReceiverTurn{2000};

// What the receiver remembers of the host, its own alone: the readers' visits when it last
// looked (a change means the host came back within the hand-back) and when it last read a
// frame, and whether its current hand-back began with readers there (then a hand-back that
// ends with them still there and no visit means one lookup outlasted it).
struct HostWatch {
  unsigned long long visits_seen = 0;
  unsigned long long visits_at_read = 0;
  bool readers_at_hand_back = false;
};

// Frees what the purge and the readers' turns released, outside the lock; whether there was
// anything.
bool release_reaped(QuvDataline *line, LineState &state, std::unique_lock<std::mutex> &lock) {
  Chain freed = purge_locked(line, &state);
  append_chain(freed, state.reap);
  state.reap = Chain{};
  if (freed.empty()) return false;
  lock.unlock();
  release_chain(freed);
  lock.lock();
  return true;
}

void park(LineState &state, std::unique_lock<std::mutex> &lock) {
  state.receiver = ReceiverState::parked;
  state.receiver_wake.wait(lock);
  state.receiver = ReceiverState::reading;
}

void hand_back(LineState &state, std::unique_lock<std::mutex> &lock, Clock::time_point until) {
  state.receiver = ReceiverState::handing_back;
  state.receiver_wake.wait_until(lock, until);
}

// One turn on the socket, then the hand-back rules for what it found and the socket handed on.
void take_turn(QuvDataline *line, LineState &state, std::unique_lock<std::mutex> &lock,
               Clock::time_point now, HostWatch &host) {
  state.owner = Owner::receiver;
  wire::FillLimits limits;
  limits.deadline = now + kReceiverTurn;
  limits.waker = &state.waker;
  lock.unlock();
  const wire::FillStatus status = wire::fill_until_frame(line->sockfd, state.buffer, limits);
  lock.lock();
  state.owner = Owner::none;
  // A reader asked for the socket during the turn: the receiver is reading again.
  const bool asked_for_socket =
      std::exchange(state.receiver, ReceiverState::reading) == ReceiverState::handing_back;
  const auto filled_at = Clock::now();
  const int taken = apply_fill_locked(line, state, status, nullptr, filled_at);
  if (status == wire::FillStatus::woken && asked_for_socket) {
    lengthen_hand_back_locked(state);  // a reader came before any frame did
  } else if (taken >= kBacklogFrames) {
    shorten_hand_back_at_backlog_locked(state, taken);  // a stream: keep reading
  } else if (taken > 0 && state.reader_visits != host.visits_at_read) {
    // The host looked up a record this thread read for it: it steps, and the next frame is
    // left to it.
    lengthen_hand_back_locked(state);
    state.last_reader_left = filled_at;
  } else if (status == wire::FillStatus::frame) {
    halve_hand_back_locked(state);
  }
  hand_over_locked(line, state, nullptr);
  host.visits_seen = state.reader_visits;
  if (taken > 0) host.visits_at_read = host.visits_seen;
  if (status == wire::FillStatus::idle && Clock::now() < limits.deadline && !stop_requested(line)) {
    // A descriptor that cannot be waited on answers at once: wait out the turn, not spin.
    state.receiver_wake.wait_until(lock, limits.deadline);
  }
}

}  // namespace

void run_receiver(QuvDataline *line) {
  LineState &state = *state_of(line);
  std::unique_lock<std::mutex> lock(*list_lock_of(line));
  HostWatch host;
  host.visits_seen = state.reader_visits;
  host.visits_at_read = host.visits_seen;
  while (!stop_requested(line)) {
    if (release_reaped(line, state, lock)) continue;
    const bool host_came_back =
        state.receiver == ReceiverState::handing_back && state.reader_visits != host.visits_seen;
    host.visits_seen = state.reader_visits;
    state.receiver = ReceiverState::reading;
    if (host_came_back) lengthen_hand_back_locked(state);
    const bool readers_here = state.owner != Owner::none || state.waiting_readers > 0;
    if (state.held || (readers_here && host.readers_at_hand_back && !host_came_back)) {
      // A hold, or a lookup that outlasts a hand-back: sleep until a reader or the hold's end
      // says otherwise.
      host.readers_at_hand_back = false;
      park(state, lock);
      continue;
    }
    const auto now = Clock::now();
    const auto hand_back_ends = state.last_reader_left + state.hand_back;
    if (readers_here || now < hand_back_ends) {
      // The host steps: look again when a hand-back has passed, woken by nobody before.
      host.readers_at_hand_back = readers_here;
      hand_back(state, lock, readers_here ? now + state.hand_back : hand_back_ends);
      continue;
    }
    host.readers_at_hand_back = false;
    if (at_capacity_locked(line, state)) {
      state.held = true;
      continue;
    }
    take_turn(line, state, lock, now, host);
  }
  state.receiver = ReceiverState::ended;
  tell_all_locked(state);
}

}  // namespace quv::dataline
