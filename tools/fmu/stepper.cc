// See stepper.h.
#include "stepper.h"

namespace quv::fmu {

Result Stepper::failed(int status) const { return {Outcome::failed, status, fmu_.last_call()}; }

Result Stepper::terminate() { return check(fmu_.terminate()); }

}  // namespace quv::fmu
