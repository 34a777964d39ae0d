// See step_pool.h. A step: the main thread resets the count of finished tasks, publishes the
// step's claims word (release) and moves the generation on to wake the workers; every thread
// claims indexes until none is left and counts each task done (release); the main thread
// waits for the count (acquire) with a short spin and then a wait on the counter. A worker
// that wakes late finds no index left and goes back to sleep.
#include "run/step_pool.h"

#include <chrono>

#include "run/crash_guard.h"
#include "run/word_wait.h"

namespace quv::run {
namespace {

// A few microseconds of polling before the main thread sleeps on the step's end, and longer
// before a worker sleeps on the next step: the pool runs only steps whose work is above its
// hand-over, so the next step comes soon, and a sleep and a wake-up of every worker cost
// more than that polling. Longer would hold cores that the processes of a run may need.
constexpr int kSpins = 200;
constexpr auto kWorkerPoll = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

unsigned machine_cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

StepPool::StepPool(unsigned workers, std::function<void(std::size_t)> task)
    : task_(std::move(task)) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

StepPool::~StepPool() {
  ending_.store(true);
  generation_.fetch_add(1, std::memory_order_release);
  wake_all(generation_);
  for (auto &thread : threads_) thread.join();
}

void StepPool::take_tasks() {
  std::uint64_t claims = claims_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t count = (claims >> 16) & 0xffff, index = claims & 0xffff;
    if (index >= count) return;
    if (!claims_.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      continue;
    task_(static_cast<std::size_t>(index));
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) wake_one(finished_);
    claims = claims_.load(std::memory_order_acquire);
  }
}

void StepPool::work() {
  prepare_thread_for_guarded_calls();
  std::uint32_t seen = 0;
  for (;;) {
    std::uint32_t now = generation_.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + kWorkerPoll;
    while (now == seen) {
      for (int spin = 0; now == seen && spin < kSpins; ++spin) {
        relax();
        now = generation_.load(std::memory_order_acquire);
      }
      if (std::chrono::steady_clock::now() >= until) break;
    }
    if (now == seen) {
      sleep_while_equal(generation_, seen);
      continue;
    }
    seen = now;
    if (ending_.load()) return;
    take_tasks();
  }
}

void StepPool::run(std::size_t count) {
  if (count == 0) return;
  finished_.store(0, std::memory_order_relaxed);
  const std::uint64_t step = (claims_.load(std::memory_order_relaxed) >> 32) + 1;
  claims_.store(step << 32 | static_cast<std::uint64_t>(count) << 16, std::memory_order_release);
  if (!threads_.empty()) {
    generation_.fetch_add(1, std::memory_order_release);
    wake_all(generation_);
  }
  take_tasks();
  std::size_t done = finished_.load(std::memory_order_acquire);
  for (int spin = 0; done < count && spin < kSpins; ++spin) {
    relax();
    done = finished_.load(std::memory_order_acquire);
  }
  while (done < count) {
    sleep_while_equal(finished_, done);
    done = finished_.load(std::memory_order_acquire);
  }
}

}  // namespace quv::run
