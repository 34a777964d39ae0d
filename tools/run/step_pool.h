// The worker threads that step a run's in-process FMUs of one step concurrently. The pool has
// one task function for its life (a function of a task index); the main thread hands a step
// over (the number of tasks), takes tasks itself as the workers do, and returns when every
// task of the step is done; a task is taken by exactly one thread. Between steps the workers poll
// for 50 µs, then sleep in a wait on the step counter, so a run that steps on the main thread
// alone costs nothing here. Made, used and ended by the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace quv::run {

class StepPool {
 public:
  // `workers` threads besides the main thread (0: none, every step on the main thread). The
  // task runs on any of them; what it reads of the step was written before run() was called.
  StepPool(unsigned workers, std::function<void(std::size_t)> task);
  StepPool(const StepPool &) = delete;
  StepPool &operator=(const StepPool &) = delete;
  ~StepPool();

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  // Runs task(0) ... task(count - 1) on the workers and the calling thread; returns when all
  // are done. The task must not throw; count is below 65536.
  void run(std::size_t count);

 private:
  void work();
  void take_tasks();

  std::function<void(std::size_t)> task_;
  std::vector<std::thread> threads_;
  // The step's claims in one word: the step's number (high 32 bits), its task count and the
  // next index to take (16 bits each). A task is claimed by a compare-and-swap on it, so a
  // thread that wakes after its step is over finds nothing to claim, and one that claims has
  // seen everything the main thread wrote before the step (release, acquire).
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<std::size_t> finished_{0};      // tasks done in this step
  std::atomic<std::uint32_t> generation_{0};  // moves on each step; the workers sleep on it
  std::atomic<bool> ending_{false};
};

// The machine's cores as the runner counts them (at least 1).
unsigned machine_cores();

}  // namespace quv::run
