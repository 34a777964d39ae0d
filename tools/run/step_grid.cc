// See step_grid.h. A stop within QUV_TIME_TOLERANCE steps of a grid time is on the grid, as
// Scenario::steps() counts it.
#include "run/step_grid.h"

#include "common/number_text.h"
#include "quv/dataline.h"

namespace quv::run {

std::string step_grid_remark(const Scenario &scenario) {
  using tools::readable_time;
  const long steps = scenario.steps();
  const double past_last =
      (scenario.stop - scenario.start) / scenario.step - static_cast<double>(steps - 1);
  if (past_last <= QUV_TIME_TOLERANCE) return "";
  const std::string last = readable_time(scenario.time_of(steps - 1));
  if (steps == 1)
    return "the step (" + readable_time(scenario.step) + " s) is longer than the run from " +
           readable_time(scenario.start) + " to " + readable_time(scenario.stop) +
           " s: one step is run, at t = " + last + " s";
  return "stop = " + readable_time(scenario.stop) + " s is not on the step grid (from " +
         readable_time(scenario.start) + " s in steps of " + readable_time(scenario.step) +
         " s): the run ends at t = " + last + " s, after " + std::to_string(steps) + " steps";
}

}  // namespace quv::run
