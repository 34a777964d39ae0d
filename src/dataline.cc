// Data lines: a time-ordered buffer of the records that a peer sends on one socket. The line
// owns its type list, its nodes and records, its two synchronisation objects and its receiver
// thread; the socket stays the caller's. The receiver thread is the only writer of the list's
// tail and of added_time; any host thread reads the list, moves asked_time (a lookup) and purges
// its front, always under list_lock. arrival_signal is a condition variable with an arrival
// count: the thread bumps the count under list_lock on every data frame it receives and marks
// its own end, so a reader that noted the count before its coverage test misses no arrival.
// stop_flag is one word read and written through std::atomic_ref, without a lock.
#include "quv/dataline.h"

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

#include "byte_order.h"
#include "frame_codec.h"
#include "platform/platform.h"
#include "quv/error.h"
#include "quv/network.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace frame = quv::frame;

constexpr int kReadinessWaitMs = 2000;
constexpr milliseconds kLookupSlice{250};
// Wait of one read in a begun frame: stop_flag is tested between these waits.
constexpr milliseconds kFrameSlice{250};

struct ArrivalSignal {
  std::mutex mutex;
  std::condition_variable wake;
  unsigned long long arrivals = 0;  // data frames received into a record, kept or dropped
  bool receiver_ended = false;
};

std::mutex *list_lock_of(const QuvDataline *line) {
  return static_cast<std::mutex *>(line->list_lock);
}

ArrivalSignal *signal_of(const QuvDataline *line) {
  return static_cast<ArrivalSignal *>(line->arrival_signal);
}

// Holds list_lock while the line has one. A line without it has no receiver thread, so the
// caller is the only thread that touches it.
class ListGuard {
 public:
  explicit ListGuard(const QuvDataline *line) : mutex_(list_lock_of(line)) {
    if (mutex_) mutex_->lock();
  }
  ~ListGuard() {
    if (mutex_) mutex_->unlock();
  }
  ListGuard(const ListGuard &) = delete;
  ListGuard &operator=(const ListGuard &) = delete;

 private:
  std::mutex *mutex_;
};

bool stop_requested(QuvDataline *line) {
  return std::atomic_ref<std::int32_t>(line->stop_flag).load(std::memory_order_relaxed) != 0;
}

void request_stop(QuvDataline *line) {
  std::atomic_ref<std::int32_t>(line->stop_flag).store(1, std::memory_order_relaxed);
  // Taking the mutex orders the store before the wake of a receiver thread paused on it.
  if (ArrivalSignal *signal = signal_of(line)) {
    std::lock_guard<std::mutex> hold(signal->mutex);
    signal->wake.notify_all();
  }
}

// Sleeps until the deadline or until a stop is requested, whichever comes first.
void pause_until(QuvDataline *line, Clock::time_point deadline) {
  ArrivalSignal *signal = signal_of(line);
  if (!signal) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  std::unique_lock<std::mutex> hold(signal->mutex);
  signal->wake.wait_until(hold, deadline, [line] { return stop_requested(line); });
}

// A readiness wait that fails (an invalid socket) answers at once like a time-out; waiting
// out the rest of its slice keeps the thread from spinning.
template <typename Wait>
bool wait_slice(QuvDataline *line, milliseconds slice, Wait &&wait) {
  const auto deadline = Clock::now() + slice;
  if (wait()) return true;
  if (Clock::now() < deadline) pause_until(line, deadline);
  return false;
}

enum class Read { done, failed, stopped };

// Reads exactly count bytes of a begun frame in bounded waits, testing stop_flag before each:
// a peer stuck mid-frame holds the thread only until a stop, and a peer that resumes before
// one still delivers its frame whole. Returns count, -1 on failure, frame::kAbandoned on a stop.
int read_bounded(QuvDataline *line, void *out, int count) {
  const auto wait = [line] {
    return quv::platform::wait_ready(line->sockfd, quv::platform::Readiness::readable,
                                     std::chrono::microseconds(kFrameSlice).count());
  };
  auto *bytes = static_cast<unsigned char *>(out);
  int done = 0;
  while (done < count) {
    if (stop_requested(line)) return frame::kAbandoned;
    if (!wait_slice(line, kFrameSlice, wait)) continue;
    const int received = quv::platform::receive_some(line->sockfd, bytes + done, count - done);
    if (received <= 0) return -1;
    done += received;
  }
  return done;
}

// Receives one frame by the frame layer's rules, each read bounded, and decodes a data frame
// into record. Another type is consumed and dropped; an error frame has stored its code.
Read receive_data_frame(QuvDataline *line, QuvData *record) {
  unsigned char payload[frame::kPayloadCapacity] = {};
  QuvFrame received{0, 0, payload};
  const int length = frame::read_frame(
      [line](void *out, int count) { return read_bounded(line, out, count); }, received);
  if (length == frame::kAbandoned) return Read::stopped;
  if (length == -1 || received.type != FRAME_DATA) return Read::failed;
  return convert_buffer_to_values(payload, length - frame::kHeaderSize, record) == -1 ? Read::failed
                                                                                      : Read::done;
}

void append_or_drop(QuvDataline *line, QuvData *record) {
  ListGuard guard(line);
  if (record->time > line->added_time && record->time - line->added_time > QUV_TIME_TOLERANCE) {
    if (QuvNode *node = new_node()) {
      node->data = record;
      line->list = add_node_last(line->list, node);
      line->added_time = record->time;
      record = nullptr;
    }
  }
  if (record) free_data(record, 1);
  // The arrival window opens while list_lock is held: a woken reader that takes list_lock
  // next sees the list as this arrival left it.
  if (ArrivalSignal *signal = signal_of(line)) {
    std::lock_guard<std::mutex> hold(signal->mutex);
    ++signal->arrivals;
    signal->wake.notify_all();
  }
}

void announce_end(QuvDataline *line) {
  if (ArrivalSignal *signal = signal_of(line)) {
    std::lock_guard<std::mutex> hold(signal->mutex);
    signal->receiver_ended = true;
    signal->wake.notify_all();
  }
}

// Caller holds list_lock.
bool covered(const QuvDataline *line, double time) {
  return line->list && time >= 0.0 &&
         (line->added_time > time || time - line->added_time <= QUV_TIME_TOLERANCE);
}

class TextBuilder {
 public:
  TextBuilder(char *buffer, int size) : buffer_(buffer), size_(size) {}
  // Appends the piece when the whole text still fits size characters, and keeps it ended.
  bool append(const char *piece, std::size_t length) {
    if (static_cast<long long>(length_ + length) > size_) return false;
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
  if (!dataline || dataline->receiver_thread) return 0;
  dataline->sockfd = sockfd;
  // What a failed earlier call created is kept and used; free_dataline releases it.
  if (!dataline->list_lock) dataline->list_lock = new (std::nothrow) std::mutex;
  if (!dataline->list_lock) return 0;
  if (!dataline->arrival_signal) dataline->arrival_signal = new (std::nothrow) ArrivalSignal;
  if (!dataline->arrival_signal) return 0;
  try {
    dataline->receiver_thread = new std::thread(dataline_thread_function, dataline);
  } catch (...) {  // no memory, or the system refused a thread
    return 0;
  }
  return 1;
}

QUV_API int dataline_thread_function(QuvDataline *dataline) {
  if (!dataline) return 1;
  const auto readable = [dataline] {
    return is_socket_ready_toread(dataline->sockfd, kReadinessWaitMs) == 1;
  };
  while (!stop_requested(dataline)) {
    remove_deprecated_data(dataline);
    if (!wait_slice(dataline, milliseconds(kReadinessWaitMs), readable)) continue;
    QuvData *record = new_data(dataline->count, dataline->type_list, 1);
    if (!record) {
      // Memory exhausted: the frame stays queued until a later turn.
      pause_until(dataline, Clock::now() + milliseconds(kReadinessWaitMs));
      continue;
    }
    const Read result = receive_data_frame(dataline, record);
    if (result != Read::done) {
      free_data(record, 1);
      if (result == Read::failed && get_last_error() != 0) request_stop(dataline);
      continue;
    }
    append_or_drop(dataline, record);
  }
  announce_end(dataline);
  return 0;
}

QUV_API void remove_deprecated_data(QuvDataline *dataline) {
  if (!dataline) return;
  ListGuard guard(dataline);
  const double asked = dataline->asked_time;
  if (asked == 0.0) return;
  // Of the records before asked_time only the newest stays, as the new first record.
  QuvNode *before = nullptr;
  for (QuvNode *node = dataline->list; node && static_cast<QuvData *>(node->data)->time < asked;
       node = node->next_node) {
    if (before) {
      dataline->list = node;
      free_data(static_cast<QuvData *>(before->data), 1);
      free_node(before);
    }
    before = node;
  }
}

QUV_API void free_dataline(QuvDataline *dataline) {
  if (!dataline) return;
  request_stop(dataline);
  if (auto *thread = static_cast<std::thread *>(dataline->receiver_thread)) {
    try {
      thread->join();
    } catch (...) {  // joining from the thread itself: let it run out on stop_flag
      thread->detach();
    }
    delete thread;
    dataline->receiver_thread = nullptr;
  }
  delete signal_of(dataline);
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

QUV_API int time_equals(double a, double b) {
  return std::fabs(a - b) <= QUV_TIME_TOLERANCE ? 1 : 0;  // false for a NaN
}

QUV_API int dataline_contains_data_at_time(QuvDataline *dataline, double time) {
  if (!dataline) return 0;
  ListGuard guard(dataline);
  return covered(dataline, time) ? 1 : 0;
}

QUV_API int get_data_at_time(QuvDataline *dataline, double time, int timeout_ms, QuvData *data) {
  if (!dataline || !data || time < 0.0) return 0;
  ArrivalSignal *signal = signal_of(dataline);
  const bool receiving = signal && dataline->receiver_thread;
  long long elapsed_ms = 0;  // only slices that ran out count
  for (;;) {
    unsigned long long seen = 0;
    if (receiving) {
      std::lock_guard<std::mutex> hold(signal->mutex);
      seen = signal->arrivals;
    }
    if (dataline_contains_data_at_time(dataline, time)) break;
    if (!receiving || stop_requested(dataline)) return 0;
    std::unique_lock<std::mutex> hold(signal->mutex);
    const bool woken = signal->wake.wait_for(hold, kLookupSlice, [signal, seen] {
      return signal->arrivals != seen || signal->receiver_ended;
    });
    if (woken) continue;
    elapsed_ms += kLookupSlice.count();
    if (timeout_ms != -1 && elapsed_ms >= timeout_ms) return 0;
  }

  ListGuard guard(dataline);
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
  {
    ListGuard guard(dataline);
    // Two fixed-notation doubles of at most 317 characters each, and the words around them.
    char header[800];
    std::snprintf(header, sizeof(header), "Dataline asked:%lf, added:%lf {\n", dataline->asked_time,
                  dataline->added_time);
    if (!text.append(header)) return -1;
    for (QuvNode *node = dataline->list; node; node = node->next_node) {
      char scratch[QUV_FRAME_PAYLOAD_SIZE] = {};
      if (format_data(scratch, QUV_FRAME_PAYLOAD_SIZE - 1, static_cast<QuvData *>(node->data)) ==
          -1) {
        if (!text.append("Can't format data,\n")) return -1;
        continue;
      }
      // The record's text and its ",\n" are one piece: either both fit or neither is written.
      char piece[QUV_FRAME_PAYLOAD_SIZE + 2];
      const std::size_t length = std::strlen(scratch);
      std::memcpy(piece, scratch, length);
      std::memcpy(piece + length, ",\n", 2);
      if (!text.append(piece, length + 2)) return -1;
    }
  }
  return text.append("} Dataline.") ? text.length() : -1;
}

}  // extern "C"
