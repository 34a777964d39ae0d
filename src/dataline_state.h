// The private state of a data line, behind its arrival_signal field, and the operations that
// the data line's files share. Each file says which lock its functions hold:
//   - dataline_list.cc: the record list, its pool, the purge, coverage, the dump marks; all
//     under list_lock (the caller holds it), except the release of detached records, which
//     runs with no lock held;
//   - dataline_turns.cc: what the receiver thread and the readers share: who gets the socket
//     next, the hand-back rules, what a fill found, the wakes; under list_lock;
//   - dataline_receiver.cc: the receiver thread's loop and its states;
//   - dataline_lookup.cc: a reader's wait for a time, its time-out budget and its spin;
//     these two take and drop list_lock themselves and never hold it across a socket wait;
//   - dataline.cc: the C entry points, which check their arguments and delegate.
// list_lock is the line's one lock; which fields it guards, and which belong to the socket's
// owner instead, LineState says group by group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "quv/data.h"
#include "quv/dataline.h"
#include "wire/buffered_read.h"
#include "wire/frame_buffer.h"

namespace quv::dataline {

using Clock = std::chrono::steady_clock;

// A lookup waits in slices of this length: only a slice that runs out without an arrival
// counts toward its time-out. Also the socket's own receive time-out while the line runs.
inline constexpr std::chrono::milliseconds kLookupSlice{250};

// Who reads the socket now; it changes under list_lock only.
enum class Owner { none, receiver, reader };

// What the receiver thread is doing, each state entered in one place of dataline_receiver.cc
// (ended at the thread's end). A reader that wants the socket signals the waker only while
// the receiver is reading, and moves it to handing_back, so one signal serves every reader.
enum class ReceiverState {
  reading,       // reads the socket (owner receiver) or is about to decide what to do
  handing_back,  // sleeps on the hand-back timer, which nobody else ends early
  parked,        // sleeps without a timer: the last reader to leave notifies receiver_wake
  ended          // the thread is gone: lookups of times not covered return at once
};

// The hand-back: how long the receiver thread leaves the socket to the readers after the last
// one left, so that a host that looks up every step keeps reading its own frames. The rules,
// each applied by one function of dataline_turns.cc:
//   - it starts at the shortest;
//   - lengthen: the host came back within it (a lookup ended while the receiver slept on it,
//     a reader asked for the socket before any frame came, or the host looked up a record the
//     receiver had read): at least doubled, and at least two of the host's intervals between
//     visits, so that a host stepping at any pace keeps its socket after one step;
//   - halve: the receiver read a frame that nobody looked up;
//   - back to the shortest: a turn (the receiver's or a reader's) took in a backlog of
//     kBacklogFrames frames or more, a stream that nobody waits on;
//   - never beyond the longest, which is what a record may wait in the socket when the host
//     stops looking; its inverse is how often each line's receiver wakes while the host steps
//     (a host stepping 64 lines wakes 64 / 64 ms = 1000 times a second in all).
inline constexpr std::chrono::microseconds kShortestHandBack{500};
inline constexpr std::chrono::microseconds kLongestHandBack{64000};
inline constexpr int kBacklogFrames = 4;

// A reader waiting in a lookup, on its own stack, linked into the line's wait list. It is told
// (and its condition notified) only when an arrival covers its time, when the socket is free
// for it to take, or when the line stops.
struct Waiter {
  explicit Waiter(double wanted) : time(wanted) {}
  double time;
  std::condition_variable wake;
  bool told = false;
  Waiter *previous = nullptr;
  Waiter *next = nullptr;
};

// Nodes the purge took off the list while a dump may still walk them, with the last dump
// mark at that moment: they are released once every dump up to that mark has ended.
struct Retired {
  QuvNode *first;
  QuvNode *last;
  std::uint64_t mark;
};

// What the low-latency mode has seen of the waits that began with a spin (dataline_lookup.cc
// averages them).
struct SpinRecord {
  double mean_us = 0.0;  // 0: nothing measured yet
  unsigned waits = 0;
};

// A chain of nodes (with their records) to release outside list_lock.
struct Chain {
  QuvNode *first = nullptr;
  QuvNode *last = nullptr;
  bool empty() const { return first == nullptr; }
};

struct LineState {
  // --- The list (list_lock) ---
  QuvNode *tail = nullptr;
  long long length = 0;      // nodes in the list
  QuvData *shape = nullptr;  // the line's record shape, parsed once; never in the list
  QuvNode *pool = nullptr;   // released nodes, each with its record, kept for reuse
  int pooled = 0;
  Chain reap;                        // released by the receiver thread at its next turn
  std::uint64_t dump_mark = 0;       // the mark of the newest dump
  std::vector<std::uint64_t> dumps;  // marks of the dumps running
  std::vector<Retired> retired;
  std::int64_t dropped_not_data = 0;
  std::int64_t dropped_wrong_size = 0;
  int capacity = 0;   // 0: unbounded
  bool held = false;  // reading stopped at the capacity

  // --- The turns (list_lock) ---
  Owner owner = Owner::none;
  ReceiverState receiver = ReceiverState::reading;
  std::condition_variable receiver_wake;  // ends a parked receiver's sleep, and any at a stop
  Waiter *first_waiter = nullptr;
  Waiter *last_waiter = nullptr;
  int waiting_readers = 0;
  unsigned long long arrivals = 0;  // data frames decoded into a record, kept or dropped
  Clock::time_point last_arrival{};
  Clock::time_point last_reader_left{};
  unsigned long long reader_visits = 0;  // lookups that ended with no reader left, all told
  Clock::time_point last_visit{};
  Clock::duration visit_interval{};               // between the last two visits
  Clock::duration hand_back = kShortestHandBack;  // adapted by the rules above
  // Whether the last reader found its frame already there: if not, the next reader polls
  // before its first receive.
  bool readers_find_frames_waiting = true;
  SpinRecord spin;

  // --- The socket owner's while there is one, otherwise list_lock's ---
  // The owner reads into them with list_lock let go; once it gives the socket up, what it read
  // is applied (and the buffer re-dated at a hold's end) under list_lock, and free_dataline
  // releases them after the receiver thread has ended.
  wire::BurstFrameBuffer buffer;
  QuvNode *spare = nullptr;  // a node with its record, for the next data frame

  // --- No lock: safe for any thread on their own, or fixed before the receiver starts ---
  std::atomic<int> max_spin_us{0};
  platform::Waker waker;  // a reader signals it to take the socket; a stop, to end any wait
  // The socket's receive time-out while the line runs (one lookup slice), so that a waiting
  // reader blocks in the receive itself instead of a poll and a receive; the caller's own
  // setting comes back in free_dataline. Not set where the platform cannot.
  bool receive_timeout_set = false;
  long long callers_receive_timeout_us = 0;
};

inline std::mutex *list_lock_of(const QuvDataline *line) {
  return static_cast<std::mutex *>(line->list_lock);
}
inline LineState *state_of(const QuvDataline *line) {
  return static_cast<LineState *>(line->arrival_signal);
}
inline bool stop_requested(const QuvDataline *line) {
  return std::atomic_ref<const std::int32_t>(line->stop_flag).load(std::memory_order_relaxed) != 0;
}

// --- dataline_list.cc: list_lock held ---
bool covered_locked(const QuvDataline *line, double time);
// The first record within the tolerance of time, or null.
const QuvData *find_locked(const QuvDataline *line, double time);
// Takes the records before asked_time but the newest off the list. With no dump running they
// are returned to release (or go to the pool); with dumps running they wait for them.
Chain purge_locked(QuvDataline *line, LineState *state);
// Decodes a data frame's payload into the spare record and appends it or drops it; counts
// what it drops. Returns whether the frame became an arrival (decoded into a record).
bool take_data_frame_locked(QuvDataline *line, LineState &state, const unsigned char *payload,
                            int payload_length);
// Whether the list holds as many records newer than asked_time as the capacity allows;
// exact once the purge has run since asked_time last moved.
bool at_capacity_locked(const QuvDataline *line, const LineState &state);
// A dump begins (its mark) and ends (what it held back, now to release).
std::uint64_t begin_dump_locked(LineState &state);
Chain end_dump_locked(LineState &state, std::uint64_t mark);
// Puts up to the pool's room of the chain into the pool; returns the rest.
Chain keep_in_pool_locked(LineState &state, Chain chain);
void append_chain(Chain &to, Chain chain);

// --- dataline_list.cc: no lock held ---
void release_chain(Chain chain);
void release_all_nodes(QuvNode *first);

// --- dataline_dump.cc: takes list_lock itself ---
int format_line(char *buffer, int size, QuvDataline *line);

// --- dataline_turns.cc: list_lock held ---
void request_stop_locked(QuvDataline *line);  // when the line has a lock at all
// After a lookup moved asked_time, or the capacity changed: resumes reading held at the
// capacity once the bound allows.
void release_capacity_hold_locked(QuvDataline *line, LineState &state);
// A lookup ended with no other reader waiting: a visit of the host, also when it found its
// record already read (the receiver tells from the count that the host steps). Returns now.
Clock::time_point note_visit_locked(LineState &state);
// Wakes the receiver thread when it is parked, so that it looks again.
void nudge_receiver_locked(LineState &state);
// The socket fell free: one waiting reader whose time is not covered takes it; with no reader
// left it goes back to the receiver thread. self: the reader that leaves, if one does.
void hand_over_locked(const QuvDataline *line, LineState &state, const Waiter *self);
// Applies what the owner's fill found (the owner has just given the socket up): every whole
// frame in the buffer, up to the capacity, or the loss of the connection. Returns the data
// frames taken in.
int apply_fill_locked(QuvDataline *line, LineState &state, wire::FillStatus status,
                      const Waiter *self, Clock::time_point filled_at);
void tell_all_locked(LineState &state);
// The hand-back rules (see kShortestHandBack).
void lengthen_hand_back_locked(LineState &state);
void halve_hand_back_locked(LineState &state);
void shorten_hand_back_at_backlog_locked(LineState &state, int frames_taken);

// --- dataline_receiver.cc: takes list_lock itself ---
void run_receiver(QuvDataline *line);

// --- dataline_lookup.cc: list_lock held through lock, let go for every wait ---
enum class WaitEnd { covered, timed_out, stopped, control };
struct LookupWait {
  double time = 0.0;
  int timeout_ms = 0;       // -1: no limit
  bool wall_clock = false;  // the time-out bounds the wall time, not the empty slices
  int ctl_sockfd = -1;      // returns `control` once a frame waits here
};
// Waits until the time is covered or the wait ends.
WaitEnd wait_for_coverage(QuvDataline *line, LineState &state, std::unique_lock<std::mutex> &lock,
                          const LookupWait &wait);

}  // namespace quv::dataline
