// Server control. A controller owns its record, the nodes of its server list, the step counter
// behind `step_counter`, the broadcast lock and at most one pause thread; the QuvServer records
// and their control connections belong to the host. Two threads meet here: the host's stepping
// thread, which calls every operation, and the pause thread, which reads the counter and
// `stop_flag` (whole words through std::atomic_ref), walks the server list with acquire loads
// and broadcasts CONTROL_PAUSE once the counter has stood still for 2000 ms. A broadcast holds
// the broadcast lock from its first send to its last acknowledgement read, so the pause and
// terminate broadcasts never interleave on a connection. Whether the pause thread has ended is
// a flag the thread sets as its last act: a step asks it without waiting.
#include "quv/control.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "quv/dialog.h"

namespace {

constexpr std::int32_t kCounterMax = 2000;
constexpr auto kWatchInterval = std::chrono::milliseconds(50);
// A watch cycle ends quiet after its 40th sleep: more than 1999 ms slept.
constexpr int kQuietMs = 1999;

// The object behind `pause_thread`.
struct PauseThread {
  std::thread thread;
  QuvController *controller = nullptr;
  std::atomic<bool> ended{false};
};

std::mutex *broadcast_lock(QuvController *controller) {
  return static_cast<std::mutex *>(controller->broadcast_lock);
}

std::int32_t load_counter(const QuvController *controller) {
  return std::atomic_ref<std::int32_t>(*controller->step_counter).load(std::memory_order_relaxed);
}

bool stop_requested(QuvController *controller) {
  return std::atomic_ref<std::int32_t>(controller->stop_flag).load(std::memory_order_relaxed) != 0;
}

void request_stop(QuvController *controller) {
  std::atomic_ref<std::int32_t>(controller->stop_flag).store(1, std::memory_order_relaxed);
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

// Sleeps one watch interval, never less: a sleep that wakes early sleeps on, so that the
// quiet period is never shorter than 2000 ms.
void sleep_watch_interval() {
  const auto until = std::chrono::steady_clock::now() + kWatchInterval;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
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
  auto *lock = new (std::nothrow) std::mutex;
  if (!controller || !counter || !lock) {
    delete controller;
    delete counter;
    delete lock;
    return nullptr;
  }
  controller->step_counter = counter;
  controller->broadcast_lock = lock;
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
  delete broadcast_lock(controller);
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
  if (!controller || !controller->step_counter) return 0;
  std::int32_t reference = load_counter(controller);
  for (;;) {
    int elapsed_ms = 0;
    while (load_counter(controller) == reference && elapsed_ms <= kQuietMs) {
      sleep_watch_interval();
      elapsed_ms += static_cast<int>(kWatchInterval.count());
    }
    // Quiet even when the read after the 40th sleep saw a step.
    const bool quiet = elapsed_ms > kQuietMs;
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
