// The private temporary directory that an FMU is unpacked into, and its removal whatever way
// the program ends that it can see: a normal exit, an error, SIGTERM, SIGINT or SIGHUP, a
// crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and exit() called by the FMU's code. The
// stop signals are blocked in every thread (the mask is set before any thread starts, so the
// library's threads inherit it) and taken by one watcher thread with sigwait, which removes
// the directory under the same lock that unpacking holds for each piece it writes and ends
// the process; a crash's handler hands over to the same thread. What the process cannot see
// (SIGKILL) the next quv-run or quv-fmu removes: the directory names its owner
// (common/owned_directory.h).
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quv::fmu {

// Call first in main, before any other thread exists. Also ignores SIGPIPE.
void watch_stop_signals();

// Ends the watcher thread, for a program that ends by itself; stop signals stay blocked.
void stop_watching_signals();

// Makes a directory of this process's own, quv-fmu-PID-XXXXXX under $TMPDIR (else /tmp), and
// registers it for removal; nullopt with the reason in error when it cannot be made. Removes
// first the directories of quv-fmu processes that are gone.
std::optional<std::string> make_scratch_directory(std::string *error);

// Removes the registered directory with everything in it; no effect when none is.
void remove_scratch_directory();

// Removes the directory, flushes the standard streams and ends the process at once with
// status, running no destructor: for an FMU that reported Fatal, of which nothing may be
// called any more, not even freeInstance.
[[noreturn]] void end_process_now(int status);

// Held while files are written into the directory, so that a stop signal removes it only
// between writes; once a stop signal has come it never returns (the watcher ends the
// process), so that an unpack stops within one piece.
std::unique_lock<std::mutex> hold_scratch_directory();

// While the FMU's code runs (from loading its binary until it is closed): an exit() or a
// crash is reported as the FMU's, naming the component and the FMI call, current_call()
// says which ("fmi2DoStep"). An exit() ends the process with exit_status instead of the FMU's
// own (a run is not over because a model said so); a crash ends it by the same signal.
void watch_fmu_code(const std::string &component, const char *(*current_call)(), int exit_status);
void stop_watching_fmu_code();

}  // namespace quv::fmu
