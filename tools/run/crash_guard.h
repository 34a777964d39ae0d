// Calls into an in-process FMU that survive a crash of the FMU's code: a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT), or on Windows a fatal exception (access violation, stack
// overflow, illegal instruction, division by zero, ...) or abort(), raised in the calling
// thread while a guarded call runs returns that call with the crash's code instead of ending
// quv-run, so that the run can report which component crashed in which call, keep its record
// and end its other components. Nothing of the crashed FMU may be called afterwards (its state
// is whatever the fault left). A fault outside a guarded call ends the process as it would
// have. Each thread that makes guarded calls calls prepare_thread first (an alternate stack,
// so that a stack overflow is caught too); install_crash_handlers is called once, by main's
// thread. crash_guard_posix.cc and crash_guard_win32.cc hold each platform's form.
#pragma once

#include <string>

namespace quv::run {

void install_crash_handlers();
void prepare_thread_for_guarded_calls();

// Runs call(context); 0 when it returned, else the crash's code: the signal's number, or on
// Windows the exception's code (SIGABRT's number for abort()).
int run_guarded(void (*call)(void *), void *context);

// Runs the callable under the guard; 0 or the crash's code.
template <typename Call>
int guarded(Call &&call) {
  return run_guarded([](void *context) { (*static_cast<Call *>(context))(); },
                     static_cast<void *>(&call));
}

// A crash's code as messages name it: "signal 11 (Segmentation fault)", or on Windows
// "exception 0xC0000005 (access violation)".
std::string crash_description(int crash);

}  // namespace quv::run
