// See scratch_directory.h. The watcher thread and main's thread share the directory's path
// under g_lock; the watcher holds it from the removal until the process has ended.
#include "scratch_directory.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace quv::fmu {
namespace {

std::mutex g_lock;
std::string g_path;  // "" when no directory is registered
std::thread g_watcher;

// SIGUSR2 is not a stop: it tells the watcher that the program ends by itself.
constexpr int kQuitWatching = SIGUSR2;

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, kQuitWatching);
  return set;
}

void remove_locked() {
  if (g_path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_path, ignored);
  g_path.clear();
}

void wait_for_stop_signal() {
  sigset_t set = watched_signals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  if (signal_number == kQuitWatching) return;
  std::lock_guard<std::mutex> hold(g_lock);
  remove_locked();
  std::fprintf(stderr, "quv-fmu: stopped by signal %d (%s)\n", signal_number,
               strsignal(signal_number));
  _exit(128 + signal_number);
}

}  // namespace

void watch_stop_signals() {
  // A reader that goes away (--describe piped into head) must not end the process before it
  // has removed the directory: writes to it fail instead.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_watcher = std::thread(wait_for_stop_signal);
  std::atexit(remove_scratch_directory);
}

void stop_watching_signals() {
  if (!g_watcher.joinable()) return;
  pthread_kill(g_watcher.native_handle(), kQuitWatching);
  g_watcher.join();
}

std::optional<std::string> make_scratch_directory(std::string *error) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quv-fmu-XXXXXX";
  std::lock_guard<std::mutex> hold(g_lock);
  if (!mkdtemp(pattern.data())) {
    *error = "cannot make a temporary directory from " + pattern + ": " + std::strerror(errno);
    return std::nullopt;
  }
  g_path = pattern;
  return pattern;
}

void remove_scratch_directory() {
  std::lock_guard<std::mutex> hold(g_lock);
  remove_locked();
}

void end_process_now(int status) {
  remove_scratch_directory();
  std::fflush(nullptr);
  _exit(status);
}

std::unique_lock<std::mutex> hold_scratch_directory() {
  return std::unique_lock<std::mutex>(g_lock);
}

}  // namespace quv::fmu
