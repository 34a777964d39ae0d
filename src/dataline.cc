// Data lines: a time-ordered buffer of the records that a peer sends on one socket. The line
// owns its type list, its nodes and records, its lock, its state (LineState, behind
// arrival_signal) and its receiver thread; the socket stays the caller's.
//
// One party at a time owns the socket and reads frames from it: a host thread waiting in
// get_data_at_time for a time not yet covered reads its own frames, so a frame reaches the
// thread that waits for it without a second wake-up; the receiver thread reads whenever no
// reader has waited for a moment (kHandBack), so a record that arrives while nobody looks is in
// the list within about a millisecond. Ownership changes under list_lock; the owner alone
// touches the frame in progress and the spare record, so a reader may leave mid-frame and the
// next owner goes on with it. The receiver thread's socket wait also watches a waker, which a
// reader (to take the socket) or free_dataline (to stop it at once) signals.
//
// list_lock is the line's one lock. It guards the list, its tail, added_time, asked_time and
// everything in LineState but the frame in progress and the spare record; it is held only for
// short steps, never across a socket wait, and a dump formats outside it while purges wait.
// The condition variable `wake` announces arrivals, a free socket and the receiver's end.
// stop_flag is one word read and written through std::atomic_ref.
#include "quv/dataline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "last_error.h"
#include "platform/platform.h"
#include "quv/error.h"
#include "quv/network.h"
#include "wire/frame_io.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
namespace wire = quv::wire;
namespace platform = quv::platform;

constexpr milliseconds kReadinessWait{2000};
constexpr milliseconds kLookupSlice{250};
// How long the receiver thread leaves the socket to the readers after the last one left: a
// host that looks up every step keeps reading its own frames, and a record that arrives
// while nobody looks still waits no longer than this.
constexpr microseconds kHandBack{500};
// The low-latency spin, when on, never runs longer than this many times the mean wait of the
// waits that spun; when those waits take longer than the host's bound, only every
// kSpinProbeEvery-th wait spins, so that a peer that became quick again is noticed.
constexpr double kSpinOverMean = 2.0;
constexpr unsigned kSpinProbeEvery = 16;

// What the low-latency mode has seen of the waits that began with a spin. Guarded by list_lock.
struct SpinRecord {
  double mean_us = 0.0;  // 0: nothing measured yet
  unsigned waits = 0;

  // How long the next reader spins before it blocks, in microseconds; 0: not at all.
  long long budget_us(int max_spin_us) {
    if (max_spin_us <= 0) return 0;
    ++waits;
    if (mean_us > max_spin_us && waits % kSpinProbeEvery != 0) return 0;
    if (mean_us == 0.0) return max_spin_us;
    return static_cast<long long>(std::min<double>(max_spin_us, kSpinOverMean * mean_us + 10.0));
  }
  // A weight of 1/8 on the newest wait.
  void note(double waited_us) {
    mean_us = mean_us == 0.0 ? waited_us : mean_us + (waited_us - mean_us) / 8.0;
  }
};

enum class Owner { none, receiver, reader };

struct LineState {
  // Readers sleep on `wake` (arrivals, a free socket, the receiver's end); the receiver thread
  // sleeps on its own, which only a stop signals, so arrivals never wake it.
  std::condition_variable wake;
  std::condition_variable receiver_wake;
  int sleeping_readers = 0;         // readers inside wake.wait: only they need a notify
  unsigned long long arrivals = 0;  // data frames received into a record, kept or dropped
  bool receiver_ended = false;
  int waiting_readers = 0;
  Owner owner = Owner::none;
  bool receiver_waiting_on_socket = false;  // a reader signals the waker to take over
  Clock::time_point last_reader_left{};
  int dumpers = 0;  // dumps formatting outside the lock; purges wait for them
  QuvNode *tail = nullptr;
  // The low-latency setting, and what its spins have seen.
  std::atomic<int> max_spin_us{0};
  SpinRecord spin;
  // Whether the last reader's first read found its frame already there: if not, the next
  // reader waits before it reads.
  bool frame_was_waiting = true;
  platform::Waker waker;
  // Owned by whoever owns the socket.
  wire::FrameAssembler frame;
  QuvData *spare = nullptr;  // the record the next data frame is decoded into
};

std::mutex *list_lock_of(const QuvDataline *line) {
  return static_cast<std::mutex *>(line->list_lock);
}

LineState *state_of(const QuvDataline *line) {
  return static_cast<LineState *>(line->arrival_signal);
}

bool stop_requested(const QuvDataline *line) {
  return std::atomic_ref<const std::int32_t>(line->stop_flag).load(std::memory_order_relaxed) != 0;
}

// Caller holds list_lock (when the line has one).
void request_stop_locked(QuvDataline *line) {
  std::atomic_ref<std::int32_t>(line->stop_flag).store(1, std::memory_order_relaxed);
  if (LineState *state = state_of(line)) {
    state->wake.notify_all();
    state->receiver_wake.notify_all();
    state->waker.signal();
  }
}

// Caller holds list_lock.
bool covered(const QuvDataline *line, double time) {
  return line->list && time >= 0.0 &&
         (line->added_time > time || time - line->added_time <= QUV_TIME_TOLERANCE);
}

// Of the records before asked_time only the newest stays, as the new first record; the last
// record is never removed, so the tail stays valid. Caller holds list_lock.
void purge_locked(QuvDataline *line) {
  const double asked = line->asked_time;
  if (asked == 0.0) return;
  QuvNode *before = nullptr;
  for (QuvNode *node = line->list; node && static_cast<QuvData *>(node->data)->time < asked;
       node = node->next_node) {
    if (before) {
      line->list = node;
      free_data(static_cast<QuvData *>(before->data), 1);
      free_node(before);
    }
    before = node;
  }
}

// Appends a record newer than added_time by more than the tolerance, in constant time, and
// drops any other; a time that is not finite would end the line's order, so it is dropped too.
// Takes the record. Caller holds list_lock.
void append_or_drop_locked(QuvDataline *line, LineState &state, QuvData *record) {
  const double time = record->time;
  if (std::isfinite(time) && time > line->added_time &&
      time - line->added_time > QUV_TIME_TOLERANCE) {
    if (QuvNode *node = new_node()) {
      node->data = record;
      if (line->list)
        state.tail->next_node = node;
      else
        line->list = node;
      state.tail = node;
      line->added_time = time;
      record = nullptr;
    }
  }
  if (record) free_data(record, 1);
  ++state.arrivals;
}

// What the socket's owner read, made ready outside the lock.
struct Received {
  wire::ReadStatus status = wire::ReadStatus::idle;
  QuvData *record = nullptr;  // a decoded data frame
  bool failed = false;        // a frame that is not a record (another type, an error, no decode)
  bool error_frame = false;
  std::int32_t error_code = 0;
};

// Makes the spare record when there is none; false when memory is exhausted.
bool have_spare(const QuvDataline *line, LineState &state) {
  if (!state.spare) state.spare = new_data(line->count, line->type_list, 1);
  return state.spare != nullptr;
}

Received take_frame(LineState &state, wire::ReadStatus status) {
  Received received;
  received.status = status;
  if (status != wire::ReadStatus::frame) return received;
  wire::FrameAssembler &frame = state.frame;
  if (frame.type() == FRAME_DATA &&
      convert_buffer_to_values(frame.payload(), frame.payload_length(), state.spare) != -1) {
    received.record = state.spare;
    state.spare = nullptr;
  } else {
    received.failed = true;
    received.error_frame = frame.type() == FRAME_ERROR;
    if (received.error_frame)
      received.error_code = wire::error_code(frame.payload(), frame.payload_length());
  }
  frame.reset();
  return received;
}

// A notify costs a system call only when somebody sleeps; readers that do are counted.
void wake_sleeping_readers(LineState &state) {
  if (state.sleeping_readers > 0) state.wake.notify_all();
}

// Applies what the owner read: an arrival, or a failed receive that stops the line when the
// last-error code is non-zero right after it. The caller, which holds list_lock, then wakes
// the sleeping readers once, for an arrival and for the socket it gave back alike.
void apply_locked(QuvDataline *line, LineState &state, const Received &received) {
  // Every read is a turn of the line, whoever made it: the purge runs first.
  if (state.dumpers == 0) purge_locked(line);
  if (received.record) {
    append_or_drop_locked(line, state, received.record);
    return;
  }
  if (received.status == wire::ReadStatus::lost) {
    quv::store_last_error(QUV_DATA_CONNECTION_LOST);
  } else if (!received.failed) {
    return;
  } else if (received.error_frame) {
    quv::store_last_error(received.error_code);
  }
  if (get_last_error() != 0) request_stop_locked(line);
}

wire::ReadLimits owner_limits(Clock::time_point deadline) {
  wire::ReadLimits limits;
  limits.deadline = deadline;
  limits.keep_partial = true;
  return limits;
}

// A reader that owns the socket reads one frame, or waits until the deadline. In low-latency
// mode it first spins for spin_us, so that a frame that comes soon is read without the thread
// going to sleep.
wire::ReadStatus read_as_reader(QuvDataline *line, LineState &state, Clock::time_point deadline,
                                long long spin_us, bool wait_first) {
  if (!have_spare(line, state)) {
    std::this_thread::sleep_until(deadline);
    return wire::ReadStatus::idle;
  }
  wire::ReadStatus status = wire::ReadStatus::idle;
  if (spin_us > 0) {
    const auto spin_end = std::min(deadline, Clock::now() + microseconds(spin_us));
    do {
      status = wire::read_frame(line->sockfd, state.frame, owner_limits(Clock::now()));
    } while ((status == wire::ReadStatus::idle || status == wire::ReadStatus::pending) &&
             Clock::now() < spin_end);
  }
  if (status == wire::ReadStatus::idle || status == wire::ReadStatus::pending) {
    wire::ReadLimits limits = owner_limits(deadline);
    limits.wait_first = wait_first && spin_us == 0;
    status = wire::read_frame(line->sockfd, state.frame, limits);
  }
  return status;
}

// The lookup's wait for time to be covered, with list_lock held through `lock`. Only slices of
// 250 ms that run out without an arrival count toward the time-out, and the call never outlasts
// its time-out rounded up to whole slices.
bool wait_for_coverage(QuvDataline *line, LineState &state, std::unique_lock<std::mutex> &lock,
                       double time, int timeout_ms) {
  const bool limited = timeout_ms != -1;
  const auto start = Clock::now();
  const long long slices = timeout_ms <= kLookupSlice.count()
                               ? 1
                               : (timeout_ms + kLookupSlice.count() - 1) / kLookupSlice.count();
  Clock::time_point give_up = Clock::time_point::max();
  if (limited) give_up = start + std::chrono::duration_cast<Clock::duration>(slices * kLookupSlice);
  long long counted_ms = 0;
  ++state.waiting_readers;
  if (state.receiver_waiting_on_socket) state.waker.signal();
  auto slice_end = std::min(start + kLookupSlice, give_up);
  unsigned long long seen = state.arrivals;
  bool found = false;
  for (;;) {
    if (covered(line, time)) {
      found = true;
      break;
    }
    if (stop_requested(line) || state.receiver_ended) break;
    const auto now = Clock::now();
    if (state.arrivals != seen) {  // an arrival ends the slice early: it counts nothing
      seen = state.arrivals;
      slice_end = std::min(now + kLookupSlice, give_up);
    } else if (now >= slice_end) {
      counted_ms += kLookupSlice.count();
      if (limited && (counted_ms >= timeout_ms || now >= give_up)) break;
      slice_end = std::min(now + kLookupSlice, give_up);
    }
    if (state.owner != Owner::none) {
      ++state.sleeping_readers;
      state.wake.wait_until(lock, slice_end);
      --state.sleeping_readers;
      continue;
    }
    state.owner = Owner::reader;
    const long long spin_us =
        state.spin.budget_us(state.max_spin_us.load(std::memory_order_relaxed));
    const bool wait_first = !state.frame_was_waiting;
    lock.unlock();
    const auto read_start = Clock::now();
    const wire::ReadStatus status = read_as_reader(line, state, slice_end, spin_us, wait_first);
    const Received received = take_frame(state, status);
    lock.lock();
    if (received.status == wire::ReadStatus::frame) {
      if (spin_us > 0)
        state.spin.note(
            std::chrono::duration<double, std::micro>(Clock::now() - read_start).count());
      // A frame that came within a few microseconds was there before the reader asked.
      state.frame_was_waiting = Clock::now() - read_start < microseconds(20);
    }
    state.owner = Owner::none;
    apply_locked(line, state, received);
    wake_sleeping_readers(state);  // an arrival, and the socket free for another reader
    if (status == wire::ReadStatus::idle && Clock::now() < slice_end) {
      // A socket that cannot be waited on answers at once: sleep out the slice, not spin.
      ++state.sleeping_readers;
      state.wake.wait_until(lock, slice_end);
      --state.sleeping_readers;
    }
  }
  if (--state.waiting_readers == 0) state.last_reader_left = Clock::now();
  return found;
}

class TextBuilder {
 public:
  TextBuilder(char *buffer, int size) : buffer_(buffer), size_(size) {}
  // Appends the piece when the whole text still fits size characters, and keeps it ended.
  bool append(const char *piece, std::size_t length) {
    if (size_ < 0 || length_ + length > static_cast<std::size_t>(size_)) return false;
    std::memcpy(buffer_ + length_, piece, length);
    length_ += length;
    buffer_[length_] = '\0';
    return true;
  }
  bool append(const char *piece) { return append(piece, std::strlen(piece)); }
  int length() const { return static_cast<int>(length_); }

 private:
  char *buffer_;
  long long size_;
  std::size_t length_ = 0;
};

// Appends the record's text and its ",\n" as one piece: both fit or neither is written.
bool append_record(TextBuilder &text, QuvData *record) {
  char scratch[QUV_FRAME_PAYLOAD_SIZE] = {};
  if (format_data(scratch, QUV_FRAME_PAYLOAD_SIZE - 1, record) == -1)
    return text.append("Can't format data,\n");
  char piece[QUV_FRAME_PAYLOAD_SIZE + 2];
  const std::size_t length = std::strlen(scratch);
  std::memcpy(piece, scratch, length);
  std::memcpy(piece + length, ",\n", 2);
  return text.append(piece, length + 2);
}

void run_receiver(void *line) { dataline_thread_function(static_cast<QuvDataline *>(line)); }

// The line's state, made on first use; what an earlier failed call made is kept.
LineState *ensure_state(QuvDataline *line) {
  if (!line->arrival_signal) line->arrival_signal = new (std::nothrow) LineState;
  return state_of(line);
}

}  // namespace

extern "C" {

QUV_API QuvDataline *new_dataline(int count, const char *type_list) {
  if (!type_list) return nullptr;
  const std::size_t bytes = std::strlen(type_list) + 1;
  auto *copy = static_cast<char *>(std::malloc(bytes));
  if (!copy) return nullptr;
  std::memcpy(copy, type_list, bytes);
  auto *line = new (std::nothrow)
      QuvDataline{0, count, copy, nullptr, -1.0, -1.0, nullptr, nullptr, nullptr, 0};
  if (!line) std::free(copy);
  return line;
}

QUV_API int init_dataline(QuvDataline *dataline, int sockfd) {
  if (!dataline || dataline->receiver_thread || sockfd < 0) return 0;
  dataline->sockfd = sockfd;
  if (!dataline->list_lock) dataline->list_lock = new (std::nothrow) std::mutex;
  if (!dataline->list_lock) return 0;
  LineState *state = ensure_state(dataline);
  if (!state || !state->waker.valid()) return 0;
  auto *thread = new (std::nothrow) std::thread;
  if (!thread) return 0;
  if (!platform::start_thread(*thread, run_receiver, dataline)) {
    delete thread;
    return 0;
  }
  dataline->receiver_thread = thread;
  return 1;
}

QUV_API int dataline_thread_function(QuvDataline *dataline) {
  if (!dataline) return 1;
  LineState *state = state_of(dataline);
  std::mutex *mutex = list_lock_of(dataline);
  if (!state || !mutex) return 0;
  std::unique_lock<std::mutex> lock(*mutex);
  while (!stop_requested(dataline)) {
    if (state->dumpers == 0) purge_locked(dataline);
    const auto now = Clock::now();
    // Readers read for themselves; the socket comes back to this thread a moment after the
    // last one left.
    if (state->owner != Owner::none || state->waiting_readers > 0 ||
        now < state->last_reader_left + kHandBack) {
      state->receiver_wake.wait_until(lock, std::max(now, state->last_reader_left) + kHandBack);
      continue;
    }
    if (!have_spare(dataline, *state)) {
      // Memory exhausted: the frame stays queued until a later turn.
      state->receiver_wake.wait_for(lock, kReadinessWait);
      continue;
    }
    state->owner = Owner::receiver;
    state->receiver_waiting_on_socket = true;
    lock.unlock();
    const auto deadline = Clock::now() + kReadinessWait;
    wire::ReadLimits limits = owner_limits(deadline);
    limits.waker = &state->waker;
    const Received received =
        take_frame(*state, wire::read_frame(dataline->sockfd, state->frame, limits));
    lock.lock();
    state->receiver_waiting_on_socket = false;
    state->owner = Owner::none;
    apply_locked(dataline, *state, received);
    wake_sleeping_readers(*state);  // an arrival, and the socket theirs now
    if (received.status == wire::ReadStatus::idle && Clock::now() < deadline &&
        !stop_requested(dataline)) {
      // A socket that cannot be waited on answers at once: wait out the turn, not spin.
      state->receiver_wake.wait_until(lock, deadline);
    }
  }
  state->receiver_ended = true;
  state->wake.notify_all();
  return 0;
}

QUV_API void remove_deprecated_data(QuvDataline *dataline) {
  if (!dataline) return;
  std::mutex *mutex = list_lock_of(dataline);
  if (!mutex) {
    purge_locked(dataline);
    return;
  }
  std::unique_lock<std::mutex> lock(*mutex);
  if (LineState *state = state_of(dataline))
    state->wake.wait(lock, [state] { return state->dumpers == 0; });
  purge_locked(dataline);
}

QUV_API void free_dataline(QuvDataline *dataline) {
  if (!dataline) return;
  if (std::mutex *mutex = list_lock_of(dataline)) {
    std::lock_guard<std::mutex> hold(*mutex);
    request_stop_locked(dataline);
  } else {
    request_stop_locked(dataline);
  }
  if (auto *thread = static_cast<std::thread *>(dataline->receiver_thread)) {
    thread->join();
    delete thread;
    dataline->receiver_thread = nullptr;
  }
  if (LineState *state = state_of(dataline)) {
    free_data(state->spare, 1);
    delete state;
  }
  dataline->arrival_signal = nullptr;
  delete list_lock_of(dataline);
  dataline->list_lock = nullptr;
  for (QuvNode *node = dataline->list; node;) {
    QuvNode *next = node->next_node;
    free_data(static_cast<QuvData *>(free_node(node)), 1);
    node = next;
  }
  dataline->list = nullptr;
  std::free(dataline->type_list);
  *dataline = QuvDataline{};
  delete dataline;
}

QUV_API int set_dataline_low_latency(QuvDataline *dataline, int max_spin_us) {
  if (!dataline || max_spin_us < 0) return 0;
  LineState *state = ensure_state(dataline);
  if (!state) return 0;
  state->max_spin_us.store(max_spin_us, std::memory_order_relaxed);
  return 1;
}

QUV_API int time_equals(double a, double b) {
  return std::fabs(a - b) <= QUV_TIME_TOLERANCE ? 1 : 0;  // false for a NaN
}

QUV_API int dataline_contains_data_at_time(QuvDataline *dataline, double time) {
  if (!dataline) return 0;
  std::mutex *mutex = list_lock_of(dataline);
  if (!mutex) return covered(dataline, time) ? 1 : 0;
  std::lock_guard<std::mutex> hold(*mutex);
  return covered(dataline, time) ? 1 : 0;
}

QUV_API int get_data_at_time(QuvDataline *dataline, double time, int timeout_ms, QuvData *data) {
  if (!dataline || !data || time < 0.0) return 0;
  std::mutex *mutex = list_lock_of(dataline);
  LineState *state = state_of(dataline);
  std::unique_lock<std::mutex> lock;
  if (mutex) lock = std::unique_lock<std::mutex>(*mutex);
  if (!covered(dataline, time)) {
    if (!mutex || !state || !dataline->receiver_thread || stop_requested(dataline)) return 0;
    if (!wait_for_coverage(dataline, *state, lock, time, timeout_ms)) return 0;
  }
  for (QuvNode *node = dataline->list; node; node = node->next_node) {
    const auto *record = static_cast<const QuvData *>(node->data);
    if (!time_equals(record->time, time)) continue;
    dataline->asked_time = time;
    data->time = record->time;
    data->validity = record->validity;
    copy_data_value(data, record);
    return 1;
  }
  return 0;
}

QUV_API int format_dataline(char *buffer, int size, QuvDataline *dataline) {
  if (!buffer) return -1;
  TextBuilder text(buffer, size);
  if (!dataline) return text.append("(null)") ? text.length() : -1;
  std::mutex *mutex = list_lock_of(dataline);
  LineState *state = state_of(dataline);
  // The records up to the tail taken here do not change and are not purged while the dump
  // formats them without the lock: arrivals go on meanwhile.
  char header[800];  // two fixed-notation doubles of at most 317 characters each
  QuvNode *first;
  QuvNode *last = nullptr;
  {
    std::unique_lock<std::mutex> lock;
    if (mutex) lock = std::unique_lock<std::mutex>(*mutex);
    std::snprintf(header, sizeof(header), "Dataline asked:%lf, added:%lf {\n", dataline->asked_time,
                  dataline->added_time);
    first = dataline->list;
    if (state && mutex) {
      ++state->dumpers;
      last = state->tail;
    }
  }
  bool fits = text.append(header);
  for (QuvNode *node = first; fits && node; node = node == last ? nullptr : node->next_node)
    fits = append_record(text, static_cast<QuvData *>(node->data));
  if (state && mutex) {
    std::lock_guard<std::mutex> hold(*mutex);
    if (--state->dumpers == 0) state->wake.notify_all();
  }
  if (!fits) return -1;
  return text.append("} Dataline.") ? text.length() : -1;
}

}  // extern "C"
