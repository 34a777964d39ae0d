// The private state of a data line, behind its arrival_signal field, and the operations that
// the data line's files share. Three kinds of function, each file saying which it holds:
//   - dataline_list.cc: the record list, its pool, the purge, coverage, the dump marks; all
//     under list_lock (the caller holds it), except the release of detached records, which
//     runs with no lock held;
//   - dataline_turns.cc: who owns the socket and reads it (the receiver thread or one waiting
//     reader at a time), the hand-backs and the wakes; takes and drops list_lock itself and
//     never holds it across a socket wait;
//   - dataline.cc: the C entry points, which check their arguments and delegate.
// list_lock is the line's one lock. The frame buffer and the spare node belong to whoever owns
// the socket and are touched by nobody else.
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
#include "wire/frame_buffer.h"

namespace quv::dataline {

using Clock = std::chrono::steady_clock;

inline constexpr long long kSocketReceiveTimeoutUs = 250000;

enum class Owner { none, receiver, reader };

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

// What the low-latency mode has seen of the waits that began with a spin.
struct SpinRecord {
  double mean_us = 0.0;  // 0: nothing measured yet
  unsigned waits = 0;
  long long budget_us(int max_spin_us);
  void note(double waited_us);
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
  bool receiver_on_socket = false;  // the receiver waits on the socket: signal the waker
  bool takeover_signalled = false;
  bool receiver_parked = false;  // the receiver sleeps untimed: notify receiver_wake
  bool receiver_ended = false;
  std::condition_variable receiver_wake;
  Waiter *first_waiter = nullptr;
  Waiter *last_waiter = nullptr;
  int waiting_readers = 0;
  unsigned long long arrivals = 0;  // data frames decoded into a record, kept or dropped
  Clock::time_point last_arrival{};
  Clock::time_point last_reader_left{};
  unsigned long long reader_visits = 0;  // lookups that ended with no reader left, all told
  Clock::time_point last_visit{};
  Clock::duration visit_interval{};                            // between the last two visits
  Clock::duration hand_back = std::chrono::microseconds(500);  // see dataline_turns.cc
  // Whether the last reader found its frame already there: if not, the next reader polls
  // before its first receive.
  bool readers_find_frames_waiting = true;
  std::atomic<int> max_spin_us{0};
  SpinRecord spin;
  platform::Waker waker;
  // The socket's receive time-out while the line runs (one lookup slice), so that a waiting
  // reader blocks in the receive itself instead of a poll and a receive; the caller's own
  // setting comes back in free_dataline. Not set where the platform cannot.
  bool receive_timeout_set = false;
  long long callers_receive_timeout_us = 0;

  // --- The socket owner's alone ---
  wire::FrameBuffer buffer;
  QuvNode *spare = nullptr;  // a node with its record, for the next data frame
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

// --- dataline_turns.cc: take list_lock themselves ---
void request_stop_locked(QuvDataline *line);  // list_lock held, when the line has one
void run_receiver(QuvDataline *line);
enum class WaitEnd { covered, timed_out, stopped, control };
struct LookupWait {
  double time = 0.0;
  int timeout_ms = 0;       // -1: no limit
  bool wall_clock = false;  // the time-out bounds the wall time, not the empty slices
  int ctl_sockfd = -1;      // returns `control` once a frame waits here
};
// Waits, with list_lock held through lock, until the time is covered or the wait ends.
WaitEnd wait_for_coverage(QuvDataline *line, LineState &state, std::unique_lock<std::mutex> &lock,
                          const LookupWait &wait);
// After a lookup moved asked_time: resumes reading held at the capacity.
void release_capacity_hold_locked(QuvDataline *line, LineState &state);
// A lookup ended with no other reader waiting: a visit of the host, also when it found its
// record already read (the receiver tells from the count that the host steps). Returns now.
Clock::time_point note_visit_locked(LineState &state);
// Wakes the receiver thread when it sleeps untimed, so that it looks again.
void nudge_receiver_locked(LineState &state);

}  // namespace quv::dataline
