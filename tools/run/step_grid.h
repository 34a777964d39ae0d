// What a scenario's times run when the step grid does not meet its stop: said before the
// run starts, so that a run that ends early or after one step is not taken for a fault.
#pragma once

#include <string>

#include "run/scenario.h"

namespace quv::run {

// A remark on the steps that are run when the last step is not at stop: a step longer than
// the run (one step, at start) or a stop between two steps (the run ends at the one before).
// Empty when the last step is at stop.
std::string step_grid_remark(const Scenario &scenario);

}  // namespace quv::run
