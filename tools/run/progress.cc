// The line is drawn with a carriage return and an erase to its end, so a shorter line
// leaves nothing of the longer one before it.
#include "run/progress.h"

#include <cstdio>

namespace quv::run {

Progress::Progress(bool enabled, long steps)
    : enabled_(enabled), steps_(steps), start_(std::chrono::steady_clock::now()) {}

void Progress::update(const Row &row) {
  if (!enabled_) return;
  const long k = row.step;
  const auto now = std::chrono::steady_clock::now();
  const bool last = k + 1 == steps_;
  if (drawn_ && !last && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  drawn_ = true;
  const double wall = std::chrono::duration<double>(now - start_).count();
  const double rate = wall > 0 ? static_cast<double>(k + 1) / wall : 0.0;
  const double left = rate > 0 ? static_cast<double>(steps_ - k - 1) / rate : 0.0;
  std::fprintf(stderr, "\rstep %ld/%ld  t = %.6g s  wall %.1f s  %.0f steps/s  %.1f s left\033[K",
               k + 1, steps_, row.time, wall, rate, left);
  std::fflush(stderr);
}

void Progress::finish() {
  if (enabled_ && drawn_) std::fputc('\n', stderr);
  drawn_ = false;
}

}  // namespace quv::run
