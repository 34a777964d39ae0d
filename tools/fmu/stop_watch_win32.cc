// The Windows watcher of scratch_directory.h: console control events and crashes. The system
// calls the console control handler on a thread of its own; it removes the directory under
// the lock that unpacking holds for each piece it writes and ends the process with the status
// of the POSIX signal that asks the same (Ctrl+C as SIGINT, Ctrl+Break, which a parent sends
// its children's console group to stop them, as SIGTERM, the console's closing as SIGHUP). A
// crash is an exception that nothing handled: the top-level filter, on the thread that
// crashed, removes the directory (unless the lock is held: then the next quv-fmu removes it)
// and ends the process with the exception's code, as the system would. abort() raises
// SIGABRT; an exit() that main did not make runs the exit handler.
#include <windows.h>

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <mutex>

#include "scratch_directory.h"
#include "scratch_state.h"

namespace quv::fmu {
namespace {

using scratch::current_call;
using scratch::message_prefix;

struct StopEvent {
  DWORD event;
  int status;  // 128 + the POSIX signal that asks the same
  const char *text;
};

constexpr StopEvent kStopEvents[] = {
    {CTRL_C_EVENT, 128 + 2, "Ctrl+C"},
    {CTRL_BREAK_EVENT, 128 + 15, "Ctrl+Break"},
    {CTRL_CLOSE_EVENT, 128 + 1, "the closing of its console"},
    {CTRL_LOGOFF_EVENT, 128 + 1, "the user's logoff"},
    {CTRL_SHUTDOWN_EVENT, 128 + 1, "the system's shutdown"},
};

struct ExceptionName {
  DWORD code;
  const char *text;
};

constexpr ExceptionName kExceptionNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, "access violation"},
    {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
    {EXCEPTION_IN_PAGE_ERROR, "page not loaded"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "misaligned data"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION, "invalid floating-point operation"},
    {EXCEPTION_FLT_OVERFLOW, "floating-point overflow"},
};

std::atomic<bool> g_watching{false};
std::atomic<bool> g_crashed{false};

const char *exception_text(DWORD code) {
  for (const ExceptionName &name : kExceptionNames)
    if (name.code == code) return name.text;
  return "unknown exception";
}

BOOL WINAPI on_console_event(DWORD event) {
  const StopEvent *stop = nullptr;
  for (const StopEvent &candidate : kStopEvents)
    if (candidate.event == event) stop = &candidate;
  if (!g_watching.load() || !stop) return FALSE;  // the system's default: the process ends
  scratch::g_stopping.store(true);
  std::lock_guard<std::mutex> hold(scratch::g_lock);
  scratch::remove_locked();
  std::string last;
  if (scratch::g_fmu_watched.load()) last = std::string("; the FMU's last call: ") + current_call();
  std::fprintf(stderr, "%sstopped by %s%s\n", message_prefix().c_str(), stop->text, last.c_str());
  std::fflush(nullptr);
  _exit(stop->status);
}

// Removes the directory unless another thread holds it (a stop request being handled, or a
// write that the crash cut short).
void remove_if_free() {
  scratch::g_stopping.store(true);
  std::unique_lock<std::mutex> hold(scratch::g_lock, std::try_to_lock);
  if (hold.owns_lock()) scratch::remove_locked();
}

LONG WINAPI on_exception(EXCEPTION_POINTERS *exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (g_crashed.exchange(true)) TerminateProcess(GetCurrentProcess(), code);  // another thread's
  remove_if_free();
  if (scratch::g_fmu_watched.load())
    std::fprintf(stderr, "%sthe FMU's code crashed in %s: exception 0x%08lX (%s)\n",
                 message_prefix().c_str(), current_call(), code, exception_text(code));
  else
    std::fprintf(stderr, "quv-fmu: crashed: exception 0x%08lX (%s)\n", code, exception_text(code));
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

constexpr int kAbortStatus = 3;  // what abort() ends a process with on Windows

void on_abort(int /*signal_number*/) {
  remove_if_free();
  if (scratch::g_fmu_watched.load())
    std::fprintf(stderr, "%sthe FMU's code called abort() in %s\n", message_prefix().c_str(),
                 current_call());
  else
    std::fprintf(stderr, "quv-fmu: crashed: abort() was called\n");
  std::fflush(nullptr);
  _exit(kAbortStatus);
}

// Runs before the static objects' destructors (registered after they were made): an exit()
// that main did not make is the FMU's (the exit handlers are not told its status).
void on_exit_called() {
  if (!scratch::g_fmu_watched.load()) {
    remove_scratch_directory();
    return;
  }
  scratch::g_stopping.store(true);
  {
    std::lock_guard<std::mutex> hold(scratch::g_lock);
    scratch::remove_locked();
  }
  std::fprintf(stderr, "%sthe FMU's code called exit() in %s; the run cannot go on\n",
               message_prefix().c_str(), current_call());
  std::fflush(nullptr);
  _exit(scratch::g_fmu_exit_status);
}

}  // namespace

void scratch::wait_for_the_end() {
  for (;;) Sleep(INFINITE);  // the console control handler ends the process
}

void watch_stop_signals() {
  // No dialog for a binary that does not load or a crash: the process reports and ends.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  g_watching.store(true);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  SetUnhandledExceptionFilter(on_exception);
  signal(SIGABRT, on_abort);
  std::atexit(on_exit_called);
}

void stop_watching_signals() {
  g_watching.store(false);
  SetConsoleCtrlHandler(on_console_event, FALSE);
}

}  // namespace quv::fmu
