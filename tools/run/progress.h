// The progress line of a long run, on standard error when it is a terminal (and --quiet is
// not given): step, simulated time, wall time, steps per second and the time left, redrawn
// in place at most ten times a second. Main thread only.
#pragma once

#include <chrono>

namespace quv::run {

class Progress {
 public:
  Progress(bool enabled, long steps);
  // After step k (0-based) at simulated time t.
  void update(long k, double time);
  // Ends the line, so that what follows starts on a line of its own.
  void finish();

 private:
  bool enabled_;
  bool drawn_ = false;
  long steps_;
  std::chrono::steady_clock::time_point start_, last_draw_;
};

}  // namespace quv::run
