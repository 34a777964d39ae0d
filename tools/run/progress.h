// The progress line of a long run, on standard error when it is a terminal (and --quiet is
// not given): step, simulated time, wall time, steps per second and the time left, redrawn
// in place at most ten times a second from the rows the recorder hands on. Main thread only.
#pragma once

#include <chrono>

#include "run/row.h"

namespace quv::run {

class Progress {
 public:
  Progress(bool enabled, long steps);
  // After each step's row.
  void update(const Row &row);
  // Ends the line, so that what follows starts on a line of its own.
  void finish();

 private:
  bool enabled_;
  bool drawn_ = false;
  long steps_;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

}  // namespace quv::run
