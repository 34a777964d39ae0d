// The algebraic loops of a scenario: connections that lead from an FMU's output, through
// outputs that depend directly on the inputs they feed (the model structure's dependencies),
// back to the same output. Under Jacobi every input takes the output of the step before, so
// such a loop does not solve the equations it stands for, and its values may swing from step
// to step (a loop of two negating FMUs gives 1, 0, 1, 0); the runner warns about it. Main's
// thread, while the scenario is read.
#pragma once

#include <string>

#include "run/scenario.h"

namespace quv::run {

// The first loop of direct feedthrough as "a.y -> b.u, b.v -> a.x" (the connections that make
// it, in the direction the values flow), or "" when there is none. Only FMU components count:
// of a program or a table nothing tells how its outputs depend on its inputs.
std::string feedthrough_loop(const Scenario &scenario);

}  // namespace quv::run
