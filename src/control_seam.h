// Test seam of the controller: lets a test make the start of pause threads fail, so that the
// path of a refused thread start (the box, the retry at the next step) runs without
// exhausting the machine. Reached by programs that link the static library.
#pragma once

namespace quv::control {

// The next `count` starts of a pause thread fail as if the platform refused them; 0 ends it.
void fail_next_pause_thread_starts(int count);

}  // namespace quv::control
