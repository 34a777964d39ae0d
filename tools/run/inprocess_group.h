// The in-process FMUs of a Jacobi step, advanced together: on the main thread alone, or
// concurrently on the step pool when the step's measured work pays for the pool's hand-over.
// The rule (docs/scenarios.md): the work of a step is the sum of the FMUs' step times, as
// measured on whichever thread ran them (on the main thread, all of them together), from the
// second step on, each at most four thresholds, smoothed over steps; the pool takes over when
// it exceeds the threshold and hands back when it falls below half of it. The threshold is
// `[run] parallel_above_us` where given, else twice the pool's hand-over time measured at the
// start times p / (p - 1) for p threads (the work at which p threads save twice what waking
// them costs). Main thread only; the FMUs' steps run on the pool's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "run/inprocess_fmu.h"
#include "run/step_pool.h"
#include "run/value.h"

namespace quv::run {

class InProcessGroup {
 public:
  // fmus[c] is component c's in-process FMU or null; `threads` counts the main thread (1: the
  // pool is never used).
  InProcessGroup(const std::vector<std::unique_ptr<InProcessFmu>> &fmus, unsigned threads,
                 std::optional<double> parallel_above_us);
  InProcessGroup(const InProcessGroup &) = delete;
  InProcessGroup &operator=(const InProcessGroup &) = delete;

  static constexpr std::size_t kAllStepped = static_cast<std::size_t>(-1);
  // Steps every member to t with inputs[c], writing outputs[c]; kAllStepped, or the first
  // component (in scenario order) whose FMU failed.
  std::size_t step(double t, const std::vector<std::vector<Value>> &inputs,
                   std::vector<std::vector<Value>> *outputs);

  bool has_members() const { return !members_.empty(); }
  // Whether the last step ran on the pool, and how many steps did.
  bool on_pool() const { return on_pool_; }
  long pooled_steps() const { return pooled_steps_; }
  double threshold_us() const { return threshold_us_; }

 private:
  bool step_member(std::size_t index);
  void run_member(std::size_t index);  // the pool's task: steps and times the member
  std::size_t step_on_main_thread();
  bool times_this_step();
  // Adds a step's work to the smoothed work, and moves the steps to or from the pool.
  void note_work(std::chrono::nanoseconds work);
  double measure_hand_over_us();

  const std::vector<std::unique_ptr<InProcessFmu>> &fmus_;
  std::vector<std::size_t> members_;  // component indexes, in scenario order
  std::unique_ptr<StepPool> pool_;
  // The step being made, written by the main thread before the pool runs it.
  double time_ = 0.0;
  const std::vector<std::vector<Value>> *inputs_ = nullptr;
  std::vector<std::vector<Value>> *outputs_ = nullptr;
  bool calibrating_ = false;
  // Per member of a step on the pool, written by the thread that stepped it.
  std::vector<char> stepped_;
  std::vector<std::chrono::nanoseconds> took_;
  long timed_steps_ = 0;    // steps whose work was noted (the first one's left out)
  long untimed_steps_ = 0;  // since the last timed step, far below the threshold
  double work_us_ = 0.0;    // smoothed
  double threshold_us_ = 0.0;
  bool on_pool_ = false;
  long pooled_steps_ = 0;
};

}  // namespace quv::run
