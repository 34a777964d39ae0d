// A call into an in-process FMU at the run's end (its terminate, its freeInstance) made with a
// bound: on a thread of its own, which the main thread awaits for a grace period at most. A
// call that has not returned by then is left running: a thread stuck in an FMU's code cannot
// be joined nor stopped, so the process ends without it (abandoned_calls, main's _exit).
#pragma once

#include <atomic>
#include <functional>

namespace quv::run {

// Runs call on a new thread and waits until it returns, `seconds` pass from the call's start
// on that thread, or stop turns true from false (an interrupt while waiting). True when it
// returned; otherwise the thread is left to itself with whatever call holds, and abandoned_calls()
// counts it.
bool call_within(double seconds, const std::atomic<bool> &stop, std::function<void()> call);

// How many calls were left running; quv-run then ends by _exit once its record is complete.
int abandoned_calls();

}  // namespace quv::run
