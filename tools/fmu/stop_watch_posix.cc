// The POSIX watcher of scratch_directory.h: stop signals and crashes. The stop signals are
// blocked in every thread (the mask is set before any thread starts, so the library's threads
// inherit it) and taken by one watcher thread with sigwait. A crash's handler runs on the
// thread that crashed, where little is safe: it records the signal, sets an alarm (so that a
// removal that cannot finish still ends the process) and wakes the watcher with kCrashed,
// which every thread blocks but the watcher waits for.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "scratch_directory.h"
#include "scratch_state.h"

namespace quv::fmu {
namespace {

using scratch::current_call;
using scratch::message_prefix;

// Never destroyed: an exit() from any thread must not meet a joinable thread's destructor.
std::thread *g_watcher = nullptr;
std::atomic<bool> g_watching{false};  // the watcher waits for signals
std::atomic<int> g_crash_signal{0};

// SIGUSR2 is not a stop: it tells the watcher that the program ends by itself; SIGUSR1 that a
// thread crashed.
constexpr int kQuitWatching = SIGUSR2;
constexpr int kCrashed = SIGUSR1;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr unsigned kCrashRemovalSeconds = 5;

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, kQuitWatching, kCrashed})
    sigaddset(&set, signal_number);
  return set;
}

[[noreturn]] void end_by_crash(int signal_number) {
  if (scratch::g_fmu_watched.load()) {
    if (signal_number == SIGABRT)
      std::fprintf(stderr, "%sthe FMU's code called abort() in %s\n", message_prefix().c_str(),
                   current_call());
    else
      std::fprintf(stderr, "%sthe FMU's code crashed in %s: signal %d (%s)\n",
                   message_prefix().c_str(), current_call(), signal_number,
                   strsignal(signal_number));
  } else {
    std::fprintf(stderr, "quv-fmu: crashed: signal %d (%s)\n", signal_number,
                 strsignal(signal_number));
  }
  // The same signal ends the process, so that its parent sees the crash as such.
  signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

void wait_for_stop_signal() {
  sigset_t set = watched_signals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  if (signal_number == kQuitWatching) return;
  scratch::g_stopping.store(true);
  std::lock_guard<std::mutex> hold(scratch::g_lock);
  scratch::remove_locked();
  if (signal_number == kCrashed) end_by_crash(g_crash_signal.load());
  std::string last;
  if (scratch::g_fmu_watched.load()) last = std::string("; the FMU's last call: ") + current_call();
  std::fprintf(stderr, "%sstopped by signal %d (%s)%s\n", message_prefix().c_str(), signal_number,
               strsignal(signal_number), last.c_str());
  _exit(128 + signal_number);
}

void on_crash(int signal_number) {
  int none = 0;
  if (!g_watching.load() || !g_crash_signal.compare_exchange_strong(none, signal_number)) {
    // No watcher to hand over to, or another thread crashed first: the default action.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    return;
  }
  alarm(kCrashRemovalSeconds);
  kill(getpid(), kCrashed);
  for (;;) pause();
}

// Runs first among the exit handlers (registered after the static objects were made): an
// exit() that main did not make is the FMU's.
void on_exit_called(int status, void * /*unused*/) {
  if (!scratch::g_fmu_watched.load()) {
    remove_scratch_directory();
    return;
  }
  scratch::g_stopping.store(true);
  {
    std::lock_guard<std::mutex> hold(scratch::g_lock);
    scratch::remove_locked();
  }
  std::fprintf(stderr, "%sthe FMU's code called exit(%d) in %s; the run cannot go on\n",
               message_prefix().c_str(), status, current_call());
  std::fflush(nullptr);
  _exit(scratch::g_fmu_exit_status);
}

}  // namespace

void scratch::wait_for_the_end() {
  for (;;) pause();  // the watcher removes the directory and ends the process
}

void watch_stop_signals() {
  // A reader that goes away (--describe piped into head) must not end the process before it
  // has removed the directory: writes to it fail instead.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_watcher = new std::thread(wait_for_stop_signal);
  g_watching.store(true);
  struct sigaction action {};
  action.sa_handler = on_crash;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kCrashSignals) sigaction(signal_number, &action, nullptr);
  on_exit(on_exit_called, nullptr);
}

void stop_watching_signals() {
  if (!g_watcher || !g_watcher->joinable()) return;
  g_watching.store(false);
  pthread_kill(g_watcher->native_handle(), kQuitWatching);
  g_watcher->join();
}

}  // namespace quv::fmu
