// The two sides of an exchange benchmark on two named cores: side A (the benchmark's own
// thread, and on Linux every thread it starts, such as a data line's receiver thread) and
// side B (the peer's threads, which pin themselves when they start, and on Linux the threads
// they start). Without the option every thread runs wherever the process may run.
#pragma once

namespace quv::bench {

enum class Side { a, b };

// Sets the cores of both sides, from "X,Y" (the same number twice puts both on one core);
// false for text that is not two core numbers.
bool set_side_cores(const char *cores);

// The core of a side, or -1 when the cores were not set.
int side_core(Side side);

// Pins the calling thread to its side's core, when the cores were set.
void pin_to_side(Side side);

// The platform's part: pins the calling thread to one core, below kMaxCore.
inline constexpr int kMaxCore = 32;
void pin_thread_to_core(int core);

// Runs job on a thread of side B and waits for it, so that the threads job starts belong to
// side B too.
template <class Job>
void run_on_side_b(Job &&job);

}  // namespace quv::bench

#include <thread>

template <class Job>
void quv::bench::run_on_side_b(Job &&job) {
  std::thread([&job] {
    pin_to_side(Side::b);
    job();
  }).join();
}
