// One step's row as the run's readers see it: the record (--out), the progress line and the
// live page all read the row the recorder hands them when the step ends, so that they show the
// same step. A view of the runner's outputs, valid during the call it is passed to. No state.
#pragma once

#include <vector>

#include "run/value.h"

namespace quv::run {

struct Row {
  long step;                                       // k, from 0
  double time;                                     // t_k
  const std::vector<std::vector<Value>> &outputs;  // [component][output], in scenario order
};

}  // namespace quv::run
