// See inprocess_group.h. The hand-over time is the median of a few empty steps of the pool
// (every worker woken from its sleep, nothing to do); the smoothing keeps one slow step from
// moving the run to the pool and back.
#include "run/inprocess_group.h"

#include <algorithm>
#include <thread>

#include "run/crash_guard.h"

namespace quv::run {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSmoothing = 0.2;  // weight of the newest step in the smoothed work
// A step counts at most this many thresholds, so that one slow step (an FMU that writes a
// file now and then) moves the smoothed work, from 0, by 0.8 of the threshold: it does not
// move the run to the pool on its own, two in a row do.
constexpr double kMostCounted = 4.0;
constexpr long kFirstTimed = 3;  // steps timed whatever their work, the first among them
constexpr double kFarBelow = 10.0;
constexpr long kTimedEvery = 8;
constexpr int kCalibrationSteps = 21;
constexpr auto kWorkersAsleep = std::chrono::microseconds(500);

}  // namespace

InProcessGroup::InProcessGroup(const std::vector<std::unique_ptr<InProcessFmu>> &fmus,
                               unsigned threads, std::optional<double> parallel_above_us)
    : fmus_(fmus) {
  for (std::size_t c = 0; c < fmus.size(); ++c)
    if (fmus[c]) members_.push_back(c);
  stepped_.assign(members_.size(), 0);
  took_.assign(members_.size(), std::chrono::nanoseconds(0));
  const std::size_t useful = std::min<std::size_t>(threads, members_.size());
  if (useful < 2) return;  // one thread or one FMU: the main thread steps them
  pool_ = std::make_unique<StepPool>(static_cast<unsigned>(useful - 1),
                                     [this](std::size_t index) { run_member(index); });
  if (parallel_above_us) {
    threshold_us_ = *parallel_above_us;
  } else {
    const double p = static_cast<double>(useful);
    threshold_us_ = 2.0 * measure_hand_over_us() * p / (p - 1.0);
  }
}

double InProcessGroup::measure_hand_over_us() {
  calibrating_ = true;
  std::vector<double> samples;
  for (int i = 0; i < kCalibrationSteps; ++i) {
    // The workers asleep, as between the steps of a run that waits for its processes.
    std::this_thread::sleep_for(kWorkersAsleep);
    const auto start = Clock::now();
    pool_->run(pool_->workers() + 1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  calibrating_ = false;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

bool InProcessGroup::step_member(std::size_t index) {
  const std::size_t c = members_[index];
  return fmus_[c]->step(time_, (*inputs_)[c], &(*outputs_)[c]);
}

void InProcessGroup::run_member(std::size_t index) {
  if (calibrating_) return;
  const auto start = Clock::now();
  stepped_[index] = step_member(index) ? 1 : 0;
  took_[index] = Clock::now() - start;
}

// On the main thread the members step under one guard (a jump point costs a tiny FMU's step
// a tenth of its time), left only for a member whose calls did not go on, to settle it: the
// first that failed ends the step, as it ends the run. The members are timed together, and
// not at all without a pool: a clock read (some 20 ns here) costs as much again.
std::size_t InProcessGroup::step_on_main_thread() {
  const bool timed = times_this_step();
  const auto start = timed ? Clock::now() : Clock::time_point();
  std::size_t index = 0;  // the member being stepped: after a crash, the one that crashed
  while (index < members_.size()) {
    fmu::Result result;
    bool unusable = false;  // failed or ended before: nothing of it is called again
    const int signal = guarded([&] {
      for (; index < members_.size(); ++index) {
        InProcessFmu &fmu = *fmus_[members_[index]];
        if (!fmu.usable()) {
          unusable = true;
          return;
        }
        result = fmu.advance(time_, (*inputs_)[members_[index]], &(*outputs_)[members_[index]]);
        if (!result.ok()) return;
      }
    });
    if (index == members_.size()) break;
    InProcessFmu &fmu = *fmus_[members_[index]];
    if (signal != 0) fmu.note_crash(signal);
    if (signal != 0 || unusable || !fmu.settle(result, time_)) return members_[index];
    ++index;  // it ended the simulation, and its terminate only warned: the others step
  }
  if (timed) note_work(Clock::now() - start);
  return kAllStepped;
}

// The first steps are timed, and every step whose work may come near the threshold; far below
// it (a tenth), one step in kTimedEvery, as a run of tiny FMUs would pay its clock reads at
// every step, and a run whose work grows is still seen within kTimedEvery steps.
bool InProcessGroup::times_this_step() {
  if (!pool_) return false;
  if (timed_steps_ < kFirstTimed || work_us_ * kFarBelow >= threshold_us_) return true;
  if (++untimed_steps_ < kTimedEvery) return false;
  untimed_steps_ = 0;
  return true;
}

// The first step initialises the FMUs: its time says nothing of a step's work (a run of light
// FMUs whose initialisation outlasts the threshold would start on the pool), so the measure
// starts at the second. A threshold of 0 takes the pool from the second step all the same.
void InProcessGroup::note_work(std::chrono::nanoseconds work) {
  if (timed_steps_++ == 0) {
    on_pool_ = threshold_us_ == 0.0;
    return;
  }
  const double us = std::min(std::chrono::duration<double, std::micro>(work).count(),
                             kMostCounted * threshold_us_);
  work_us_ = (1.0 - kSmoothing) * work_us_ + kSmoothing * us;
  if (!on_pool_ && work_us_ > threshold_us_) on_pool_ = true;
  if (on_pool_ && work_us_ < threshold_us_ / 2.0) on_pool_ = false;
}

std::size_t InProcessGroup::step(double t, const std::vector<std::vector<Value>> &inputs,
                                 std::vector<std::vector<Value>> *outputs) {
  time_ = t;
  inputs_ = &inputs;
  outputs_ = outputs;
  if (!on_pool_) return step_on_main_thread();
  pool_->run(members_.size());
  ++pooled_steps_;
  std::chrono::nanoseconds work(0);
  for (std::size_t index = 0; index < members_.size(); ++index) {
    if (!stepped_[index]) return members_[index];
    work += took_[index];
  }
  note_work(work);
  return kAllStepped;
}

}  // namespace quv::run
