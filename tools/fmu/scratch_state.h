// What scratch_directory.cc shares with the platform's watcher of stop requests and crashes
// (stop_watch_posix.cc, stop_watch_win32.cc): the registered directory under its lock, the
// stop flag, and the FMU whose code runs, for the messages. Internal to scratch_directory.h.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace quv::fmu::scratch {

// Guards the registered directory; held by every write into it and by the removal that a
// stop request makes.
extern std::mutex g_lock;
// A stop request came: writes must not start again.
extern std::atomic<bool> g_stopping;
// The FMU's code runs (watch_fmu_code), and the status an exit() it calls ends the process with.
extern std::atomic<bool> g_fmu_watched;
extern int g_fmu_exit_status;

// Removes the registered directory; g_lock held.
void remove_locked();

// "quv-fmu: room: " while an FMU's code runs, else "quv-fmu: ".
std::string message_prefix();

// The FMU's current call ("fmi2DoStep"), or "its loading" before its first.
const char *current_call();

// For a thread that must not go on once a stop request came: the watcher ends the process.
[[noreturn]] void wait_for_the_end();

}  // namespace quv::fmu::scratch
