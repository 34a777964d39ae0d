// The time convention of an FMU component, one for quv-fmu's records and quv-run's in-process
// steps, so that a model answers alike either way: the first answer (time t0) sets the
// experiment up at t0, sets the inputs and initialises; a later one for t steps from the
// FMU's time to t with the inputs it holds, then sets the new inputs; one not later than the
// FMU's time sets the inputs without a step. Every call's status becomes an outcome: OK,
// Warning and (outside doStep) Discard go on; a step that fails, Discard included (a step
// cannot be retried with the same inputs), ends the run, as does any other call that returns
// Error or Fatal. A step that ends the simulation (FMI 2.0: Discard with fmi2Terminated; FMI
// 3.0: terminateSimulation) is ended_by_model: the FMU is at t, its outputs of t may be read,
// and the run ends there normally. Used by the thread that owns the instance.
#pragma once

#include <optional>

#include "fmu_binding.h"
#include "quv/dataline.h"

namespace quv::fmu {

enum class Outcome { ok, failed, ended_by_model, failed_in_step };

struct Result {
  Outcome outcome = Outcome::ok;
  int status = kOk;
  FmiCall call = FmiCall::none;
  bool ok() const { return outcome == Outcome::ok; }
};

class Stepper {
 public:
  Stepper(FmuBinding &fmu, std::optional<double> tolerance) : fmu_(fmu), tolerance_(tolerance) {}

  // Brings the FMU to time t; set_inputs() sets the inputs of t and returns a Result (see
  // check). The outputs of t are read after it with get.
  template <typename SetInputs>
  Result advance(double t, SetInputs &&set_inputs) {
    Result result;
    if (!initialized_) {
      if (!(result = check(fmu_.setup_experiment(t, tolerance_))).ok() ||
          !(result = set_inputs()).ok() || !(result = check(fmu_.enter_initialization())).ok() ||
          !(result = check(fmu_.exit_initialization())).ok())
        return result;
      initialized_ = true;
      time_ = t;
      return result;
    }
    if (is_later(t)) {
      if (!(result = step_to(t)).ok()) return result;
    }
    return set_inputs();
  }

  // The outcome of a set, get, or initialisation call's status. Inline, as every value of
  // every step passes it: a call that went on costs a comparison.
  Result check(int status) const {
    if (status >= kOk && status <= kDiscard) return {};
    return failed(status);
  }
  // Terminates an initialised FMU (an FMU asked to end is terminated too, as FMI 3.0 asks);
  // the outcome of fmi2Terminate or fmi3Terminate.
  Result terminate();

  bool initialized() const { return initialized_; }
  // The FMU's time once initialised.
  double time() const { return time_; }
  // Whether t is later than the FMU's time by more than the time tolerance.
  bool is_later(double t) const { return t > time_ + QUV_TIME_TOLERANCE; }

 private:
  // Inline, as advance is: the step of every FMU of a run passes it.
  Result step_to(double t) {
    bool end_requested = false;
    const int status = fmu_.do_step(time_, t - time_, &end_requested);
    // FMI 2.0 ends by Discard with fmi2Terminated, FMI 3.0 by terminateSimulation with OK.
    const bool ended = end_requested && status <= kDiscard;
    if (!ended && status != kOk && status != kWarning)
      return {Outcome::failed_in_step, status, FmiCall::do_step};
    time_ = t;
    if (ended) return {Outcome::ended_by_model, status, FmiCall::do_step};
    return {};
  }
  Result failed(int status) const;

  FmuBinding &fmu_;
  std::optional<double> tolerance_;
  bool initialized_ = false;
  double time_ = 0.0;
};

}  // namespace quv::fmu
