// The side cores, set once by main before any benchmark runs and read by every thread after.
#include "thread_pinning.h"

#include <cstdio>

namespace quv::bench {
namespace {

int side_cores[2] = {-1, -1};

}  // namespace

bool set_side_cores(const char *cores) {
  int a = -1;
  int b = -1;
  char rest = 0;
  if (std::sscanf(cores, "%d,%d%c", &a, &b, &rest) != 2 || a < 0 || b < 0 || a >= kMaxCore ||
      b >= kMaxCore)
    return false;
  side_cores[0] = a;
  side_cores[1] = b;
  return true;
}

int side_core(Side side) { return side_cores[side == Side::a ? 0 : 1]; }

void pin_to_side(Side side) {
  const int core = side_core(side);
  if (core >= 0) pin_thread_to_core(core);
}

}  // namespace quv::bench
