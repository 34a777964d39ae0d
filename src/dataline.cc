// The data line's C entry points: each checks its arguments, takes list_lock where the line
// has one, and delegates to the list (dataline_list.cc), the lookups (dataline_lookup.cc), the
// receiver thread (dataline_receiver.cc) or the dump (dataline_dump.cc). A line owns its type list,
// its records and nodes, its lock, its state (behind arrival_signal) and its receiver thread; the
// socket stays the caller's. stop_flag is one word read and written through std::atomic_ref.
#include "quv/dataline.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "dataline_state.h"
#include "platform/platform.h"

namespace {

namespace dataline = quv::dataline;
using dataline::LineState;

void run_receiver_thread(void *line) { dataline_thread_function(static_cast<QuvDataline *>(line)); }

// The line's state, made on first use; what an earlier failed call made is kept.
LineState *ensure_state(QuvDataline *line) {
  if (!line->arrival_signal) line->arrival_signal = new (std::nothrow) LineState;
  return dataline::state_of(line);
}

// Holds list_lock when the line has one (a line never started has none, and nobody else).
std::unique_lock<std::mutex> hold_list(const QuvDataline *line) {
  std::mutex *mutex = dataline::list_lock_of(line);
  return mutex ? std::unique_lock<std::mutex>(*mutex) : std::unique_lock<std::mutex>();
}

// Copies the record of time into data: 1 when there is one, else 0. list_lock held.
int copy_record_locked(QuvDataline *line, double time, QuvData *data) {
  const QuvData *record = dataline::find_locked(line, time);
  if (!record) return 0;
  line->asked_time = time;
  data->time = record->time;
  data->validity = record->validity;
  copy_data_value(data, record);
  if (LineState *state = dataline::state_of(line))
    dataline::release_capacity_hold_locked(line, *state);
  return 1;
}

// The lookups' common path: 1 found, 2 a command waits (wait.ctl_sockfd), 0 otherwise.
int look_up(QuvDataline *line, QuvData *data, const dataline::LookupWait &wait) {
  std::unique_lock<std::mutex> lock = hold_list(line);
  LineState *state = dataline::state_of(line);
  if (dataline::covered_locked(line, wait.time)) {
    if (state && lock.owns_lock() && state->waiting_readers == 0)
      dataline::note_visit_locked(*state);
  } else {
    if (!lock.owns_lock() || !state || !line->receiver_thread || dataline::stop_requested(line))
      return 0;
    const dataline::WaitEnd end = dataline::wait_for_coverage(line, *state, lock, wait);
    if (end == dataline::WaitEnd::control) return 2;
    if (end != dataline::WaitEnd::covered) return 0;
  }
  return copy_record_locked(line, wait.time, data);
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
  // What a line filled before it started (only tests do) keeps its order and length.
  state->length = 0;
  for (QuvNode *node = dataline->list; node; node = node->next_node) {
    state->tail = node;
    ++state->length;
  }
  auto *thread = new (std::nothrow) std::thread;
  if (!thread) return 0;
  state->receive_timeout_set = quv::platform::set_receive_timeout(
      sockfd, std::chrono::duration_cast<std::chrono::microseconds>(dataline::kLookupSlice).count(),
      &state->callers_receive_timeout_us);
  if (!quv::platform::start_thread(*thread, run_receiver_thread, dataline)) {
    delete thread;
    if (state->receive_timeout_set)
      quv::platform::set_receive_timeout(sockfd, state->callers_receive_timeout_us, nullptr);
    state->receive_timeout_set = false;
    return 0;
  }
  dataline->receiver_thread = thread;
  return 1;
}

QUV_API int dataline_thread_function(QuvDataline *dataline) {
  if (!dataline) return 1;
  if (!dataline::state_of(dataline) || !dataline::list_lock_of(dataline)) return 0;
  dataline::run_receiver(dataline);
  return 0;
}

QUV_API void remove_deprecated_data(QuvDataline *dataline) {
  if (!dataline) return;
  dataline::Chain released;
  {
    std::unique_lock<std::mutex> lock = hold_list(dataline);
    released =
        dataline::purge_locked(dataline, lock.owns_lock() ? dataline::state_of(dataline) : nullptr);
  }
  dataline::release_chain(released);  // outside the lock: a long list never holds up lookups
}

QUV_API void free_dataline(QuvDataline *dataline) {
  if (!dataline) return;
  {
    std::unique_lock<std::mutex> lock = hold_list(dataline);
    dataline::request_stop_locked(dataline);
  }
  if (auto *thread = static_cast<std::thread *>(dataline->receiver_thread)) {
    thread->join();
    delete thread;
    dataline->receiver_thread = nullptr;
  }
  if (LineState *state = dataline::state_of(dataline)) {
    if (state->receive_timeout_set)
      quv::platform::set_receive_timeout(dataline->sockfd, state->callers_receive_timeout_us,
                                         nullptr);
    if (state->spare) state->spare->next_node = nullptr;
    dataline::release_all_nodes(state->spare);
    dataline::release_all_nodes(state->pool);
    dataline::release_chain(state->reap);
    for (const dataline::Retired &retired : state->retired)
      dataline::release_chain(dataline::Chain{retired.first, retired.last});
    free_data(state->shape, 1);
    delete state;
  }
  dataline->arrival_signal = nullptr;
  delete dataline::list_lock_of(dataline);
  dataline->list_lock = nullptr;
  dataline::release_all_nodes(dataline->list);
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

QUV_API int set_dataline_capacity(QuvDataline *dataline, int max_records) {
  if (!dataline || max_records < 0) return 0;
  std::unique_lock<std::mutex> lock = hold_list(dataline);
  LineState *state = ensure_state(dataline);
  if (!state) return 0;
  state->capacity = max_records;
  // A bound raised or lifted lets reading resume at once.
  dataline::release_capacity_hold_locked(dataline, *state);
  dataline::nudge_receiver_locked(*state);
  return 1;
}

QUV_API int get_dataline_dropped(QuvDataline *dataline, int64_t *not_data, int64_t *wrong_size) {
  if (!dataline) return 0;
  std::unique_lock<std::mutex> lock = hold_list(dataline);
  const LineState *state = dataline::state_of(dataline);
  if (not_data) *not_data = state ? state->dropped_not_data : 0;
  if (wrong_size) *wrong_size = state ? state->dropped_wrong_size : 0;
  return 1;
}

QUV_API int get_dataline_stopped(QuvDataline *dataline) {
  return dataline && dataline::stop_requested(dataline) ? 1 : 0;
}

QUV_API int time_equals(double a, double b) {
  return std::fabs(a - b) <= QUV_TIME_TOLERANCE ? 1 : 0;  // false for a NaN
}

QUV_API int dataline_contains_data_at_time(QuvDataline *dataline, double time) {
  if (!dataline) return 0;
  std::unique_lock<std::mutex> lock = hold_list(dataline);
  return dataline::covered_locked(dataline, time) ? 1 : 0;
}

QUV_API int get_data_at_time(QuvDataline *dataline, double time, int timeout_ms, QuvData *data) {
  if (!dataline || !data || time < 0.0) return 0;
  dataline::LookupWait wait;
  wait.time = time;
  wait.timeout_ms = timeout_ms;
  return look_up(dataline, data, wait);
}

QUV_API int get_data_at_time_or_control(QuvDataline *dataline, double time, int ctl_sockfd,
                                        int timeout_ms, QuvData *data) {
  if (!dataline || !data || time < 0.0) return 0;
  dataline::LookupWait wait;
  wait.time = time;
  wait.timeout_ms = timeout_ms < -1 ? 0 : timeout_ms;
  wait.wall_clock = true;
  wait.ctl_sockfd = ctl_sockfd < 0 ? -1 : ctl_sockfd;
  return look_up(dataline, data, wait);
}

QUV_API int format_dataline(char *buffer, int size, QuvDataline *dataline) {
  if (!buffer) return -1;
  return dataline::format_line(buffer, size, dataline);
}

}  // extern "C"
