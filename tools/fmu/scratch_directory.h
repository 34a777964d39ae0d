// The private temporary directory that an FMU is unpacked into, and its removal whatever way
// the program ends: at a normal exit, after an error, and on SIGTERM, SIGINT or SIGHUP. The
// signals are blocked in every thread (the mask is set before any thread starts, so the
// library's threads inherit it) and taken by one watcher thread with sigwait, which removes
// the directory under the same lock that unpacking holds and ends the process.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quv::fmu {

// Call first in main, before any other thread exists. Also ignores SIGPIPE.
void watch_stop_signals();

// Ends the watcher thread, for a program that ends by itself; stop signals stay blocked.
void stop_watching_signals();

// Makes a directory of this process's own under $TMPDIR (else /tmp), mode 0700, and
// registers it for removal; nullopt with the reason in error when it cannot be made.
std::optional<std::string> make_scratch_directory(std::string *error);

// Removes the registered directory with everything in it; no effect when none is.
void remove_scratch_directory();

// Removes the directory, flushes the standard streams and ends the process at once with
// status, running no destructor: for an FMU that reported Fatal, of which nothing may be
// called any more, not even freeInstance.
[[noreturn]] void end_process_now(int status);

// Held while files are written into the directory, so that a stop signal removes it only
// between writes.
std::unique_lock<std::mutex> hold_scratch_directory();

}  // namespace quv::fmu
