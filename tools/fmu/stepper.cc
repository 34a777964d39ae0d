// See stepper.h.
#include "stepper.h"

namespace quv::fmu {

Result Stepper::failed(int status) const { return {Outcome::failed, status, fmu_.last_call()}; }

Result Stepper::step_to(double t) {
  const int status = fmu_.do_step(time_, t - time_);
  // FMI 2.0 ends by Discard with fmi2Terminated, FMI 3.0 by terminateSimulation with OK.
  const bool ended = fmu_.end_requested() && status <= kDiscard;
  if (!ended && status != kOk && status != kWarning)
    return {Outcome::failed_in_step, status, FmiCall::do_step};
  time_ = t;
  if (ended) return {Outcome::ended_by_model, status, FmiCall::do_step};
  return {};
}

Result Stepper::terminate() { return check(fmu_.terminate()); }

}  // namespace quv::fmu
