// Calls into an in-process FMU that survive a crash of the FMU's code: a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) raised in the calling thread while a guarded call runs
// returns that call with the signal's number instead of ending quv-run, so that the run can
// report which component crashed in which call, keep its record and end its other components.
// Nothing of the crashed FMU may be called afterwards (its state is whatever the fault left).
// A fault outside a guarded call ends the process as it would have. Each thread that makes
// guarded calls calls prepare_thread first (an alternate signal stack, so that a stack
// overflow is caught too); install_crash_handlers is called once, by main's thread.
#pragma once

namespace quv::run {

void install_crash_handlers();
void prepare_thread_for_guarded_calls();

// Runs call(context); 0 when it returned, else the number of the signal that ended it.
int run_guarded(void (*call)(void *), void *context);

// Runs the callable under the guard; 0 or the signal's number.
template <typename Call>
int guarded(Call &&call) {
  return run_guarded([](void *context) { (*static_cast<Call *>(context))(); },
                     static_cast<void *>(&call));
}

}  // namespace quv::run
