// Server control. A controller owns its record, the nodes of its server list, the step counter
// behind `step_counter`, its locks (behind `broadcast_lock`) and at most one pause thread; the
// QuvServer records and their control connections belong to the host. Two threads meet here:
// the host's stepping thread, which calls every operation, and the pause thread, which reads
// the counter and `stop_flag` (whole words through std::atomic_ref), walks the server list
// with acquire loads and broadcasts CONTROL_PAUSE once the counter has stood still for 40
// watch sleeps of 50 ms. A broadcast holds the broadcast lock from its first send to its last
// acknowledgement read, so the pause and terminate broadcasts never interleave on a
// connection. The pause thread sleeps on a condition under the watch lock, which a stop
// request notifies, so a release never waits out a watch cycle. Whether the pause thread has
// ended is a flag the thread sets as its last act: a step asks it without waiting.
#include "quv/control.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "quv/dialog.h"

namespace {

constexpr std::int32_t kCounterMax = 2000;
constexpr auto kWatchInterval = std::chrono::milliseconds(50);
// A watch cycle ends quiet after its 40th sleep without a step: 2000 ms.
constexpr int kQuietSleeps = 40;

// The object behind `broadcast_lock`.
struct ControllerLocks {
  std::mutex broadcast;  // held by a broadcast from its first send to its last read
  std::mutex watch;      // guards the pause thread's sleep against a missed stop request
  std::condition_variable stop_wake;
};

// The object behind `pause_thread`.
struct PauseThread {
  std::thread thread;
  QuvController *controller = nullptr;
  std::atomic<bool> ended{false};
};

ControllerLocks *locks_of(QuvController *controller) {
  return static_cast<ControllerLocks *>(controller->broadcast_lock);
}

std::mutex *broadcast_lock(QuvController *controller) { return &locks_of(controller)->broadcast; }

std::int32_t load_counter(const QuvController *controller) {
  return std::atomic_ref<std::int32_t>(*controller->step_counter).load(std::memory_order_relaxed);
}

bool stop_requested(QuvController *controller) {
  return std::atomic_ref<std::int32_t>(controller->stop_flag).load(std::memory_order_relaxed) != 0;
}

// Wakes a pause thread in its watch sleep: it ends at once, sending nothing.
void request_stop(QuvController *controller) {
  std::atomic_ref<std::int32_t>(controller->stop_flag).store(1, std::memory_order_relaxed);
  ControllerLocks *locks = locks_of(controller);
  // Taking the watch lock orders the store before the sleeper's next test of the flag.
  { std::lock_guard<std::mutex> hold(locks->watch); }
  locks->stop_wake.notify_all();
}

QuvNode *load_link(QuvNode *&link) {
  return std::atomic_ref<QuvNode *>(link).load(std::memory_order_acquire);
}

QuvServer *server_of(const QuvNode *node) { return static_cast<QuvServer *>(node->data); }

// Every send first, then one acknowledgement per server sent to; the caller holds the
// broadcast lock. The acknowledgement walk stops where the send walk stopped, so a server
// registered in between is not asked for an answer to a command it never received.
void broadcast_locked(QuvController *controller, int command) {
  int sent = 0;
  for (QuvNode *node = load_link(controller->servers); node; node = load_link(node->next_node)) {
    send_control(server_of(node)->ctl_sockfd, command);
    ++sent;
  }
  QuvNode *node = load_link(controller->servers);
  for (int i = 0; i < sent && node; ++i, node = load_link(node->next_node))
    receive_ack(server_of(node)->ctl_sockfd);
}

void broadcast(QuvController *controller, int command) {
  if (!load_link(controller->servers)) return;
  std::lock_guard<std::mutex> hold(*broadcast_lock(controller));
  broadcast_locked(controller, command);
}

// Sleeps one watch interval, never less (a wake-up that comes early sleeps on, so the quiet
// period is never shorter than 2000 ms), or until a stop is requested: false then.
bool sleep_watch_interval(QuvController *controller) {
  const auto until = std::chrono::steady_clock::now() + kWatchInterval;
  ControllerLocks *locks = locks_of(controller);
  std::unique_lock<std::mutex> hold(locks->watch);
  return !locks->stop_wake.wait_until(hold, until,
                                      [controller] { return stop_requested(controller); });
}

void run_pause_thread(void *argument) {
  auto *pause = static_cast<PauseThread *>(argument);
  pause_thread_function(pause->controller);
  pause->ended.store(true, std::memory_order_release);
}

PauseThread *start_pause_thread(QuvController *controller) {
  auto *pause = new (std::nothrow) PauseThread;
  if (!pause) return nullptr;
  pause->controller = controller;
  if (!quv::platform::start_thread(pause->thread, run_pause_thread, pause)) {
    delete pause;
    return nullptr;
  }
  return pause;
}

// Joins and releases the pause thread, if any; waits for it when it still runs.
void release_pause_thread(QuvController *controller) {
  auto *pause = static_cast<PauseThread *>(controller->pause_thread);
  if (!pause) return;
  pause->thread.join();
  delete pause;
  controller->pause_thread = nullptr;
}

}  // namespace

extern "C" {

QUV_API QuvController *new_controller(void) {
  auto *controller = new (std::nothrow) QuvController{};
  auto *counter = new (std::nothrow) std::int32_t(0);
  auto *locks = new (std::nothrow) ControllerLocks;
  if (!controller || !counter || !locks) {
    delete controller;
    delete counter;
    delete locks;
    return nullptr;
  }
  controller->step_counter = counter;
  controller->broadcast_lock = locks;
  return controller;
}

QUV_API void init_controller(QuvController *) {}

QUV_API int register_server(QuvController *controller, QuvServer *server) {
  if (!controller || !server) return 0;
  QuvNode *node = new_node();
  if (!node) return 0;
  node->data = server;
  // add_node_last links a node behind others with a release store; the first node is
  // published here the same way, since the pause thread may be reading `servers`.
  QuvNode *first = add_node_last(load_link(controller->servers), node);
  std::atomic_ref<QuvNode *>(controller->servers).store(first, std::memory_order_release);
  ++controller->servers_number;
  return 1;
}

QUV_API void send_command_to_registred_servers(QuvController *controller, int command) {
  if (controller) broadcast(controller, command);
}

QUV_API void term_controller(QuvController *controller) {
  if (!controller) return;
  {
    std::lock_guard<std::mutex> hold(*broadcast_lock(controller));
    broadcast_locked(controller, CONTROL_TERMINATE);
    // Set before the lock is let go: a pause broadcast that fell due meanwhile finds it and
    // sends nothing to servers that were just told to terminate.
    request_stop(controller);
  }
  free_controller(controller);
}

QUV_API void free_controller(QuvController *controller) {
  if (!controller) return;
  request_stop(controller);
  release_pause_thread(controller);
  QuvNode *node = controller->servers;
  while (node) {
    QuvNode *next = node->next_node;
    free_node(node);
    node = next;
  }
  delete controller->step_counter;
  delete locks_of(controller);
  *controller = QuvController{};
  delete controller;
}

QUV_API void step_controller(QuvController *controller) {
  if (!controller || !controller->step_counter) return;
  // Only this thread writes the counter; the pause thread tests it for a change.
  std::atomic_ref<std::int32_t> counter(*controller->step_counter);
  const std::int32_t value = counter.load(std::memory_order_relaxed);
  counter.store(value < kCounterMax ? value + 1 : 0, std::memory_order_relaxed);

  auto *pause = static_cast<PauseThread *>(controller->pause_thread);
  if (pause && !pause->ended.load(std::memory_order_acquire)) return;

  // No pause thread: the servers are not running.
  broadcast(controller, CONTROL_RUN);
  release_pause_thread(controller);
  controller->pause_thread = start_pause_thread(controller);
  if (!controller->pause_thread) message_box("Can't create thread for QuvController.");
}

QUV_API int pause_thread_function(QuvController *controller) {
  if (!controller || !controller->step_counter || !controller->broadcast_lock) return 0;
  std::int32_t reference = load_counter(controller);
  for (;;) {
    int sleeps = 0;
    while (load_counter(controller) == reference && sleeps < kQuietSleeps) {
      if (!sleep_watch_interval(controller)) break;  // stopped: ends below, sending nothing
      ++sleeps;
    }
    // Quiet even when the read after the 40th sleep saw a step.
    const bool quiet = sleeps == kQuietSleeps;
    reference = load_counter(controller);
    if (stop_requested(controller)) return 0;
    if (quiet) {
      if (!load_link(controller->servers)) return 0;
      std::lock_guard<std::mutex> hold(*broadcast_lock(controller));
      if (!stop_requested(controller)) broadcast_locked(controller, CONTROL_PAUSE);
      return 0;
    }
  }
}

}  // extern "C"
