// See scratch_directory.h. The watcher of stop requests (stop_watch_posix.cc or
// stop_watch_win32.cc) and main's thread share the directory under scratch::g_lock; the
// watcher holds it from the removal until the process has ended.
#include "scratch_directory.h"

#include <stdlib.h>

#include <cstdio>

#include "common/owned_directory.h"
#include "scratch_state.h"

namespace quv::fmu {
namespace scratch {

std::mutex g_lock;
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_fmu_watched{false};
int g_fmu_exit_status = 1;

namespace {

tools::OwnedDirectory g_directory;  // path "" when no directory is registered
// The FMU whose code runs, for messages; set and cleared by main's thread.
std::string g_component;
const char *(*g_current_call)() = nullptr;

}  // namespace

void remove_locked() { tools::remove_owned_directory(&g_directory); }

std::string message_prefix() {
  return g_fmu_watched.load() ? "quv-fmu: " + g_component + ": " : "quv-fmu: ";
}

const char *current_call() {
  const char *call = g_current_call ? g_current_call() : "";
  return call && *call ? call : "its loading";
}

}  // namespace scratch

std::optional<std::string> make_scratch_directory(std::string *error) {
  tools::remove_abandoned_directories("quv-fmu");
  std::lock_guard<std::mutex> hold(scratch::g_lock);
  std::optional<tools::OwnedDirectory> made = tools::make_owned_directory("quv-fmu", error);
  if (!made) return std::nullopt;
  scratch::g_directory = *made;  // its lock stays held until the directory goes
  return made->path;
}

void remove_scratch_directory() {
  std::lock_guard<std::mutex> hold(scratch::g_lock);
  scratch::remove_locked();
}

void end_process_now(int status) {
  remove_scratch_directory();
  std::fflush(nullptr);
  _exit(status);
}

std::unique_lock<std::mutex> hold_scratch_directory() {
  std::unique_lock<std::mutex> hold(scratch::g_lock);
  if (scratch::g_stopping.load()) {
    hold.unlock();
    scratch::wait_for_the_end();
  }
  return hold;
}

void watch_fmu_code(const std::string &component, const char *(*current_call)(), int exit_status) {
  scratch::g_component = component;
  scratch::g_current_call = current_call;
  scratch::g_fmu_exit_status = exit_status;
  scratch::g_fmu_watched.store(true);
}

void stop_watching_fmu_code() { scratch::g_fmu_watched.store(false); }

}  // namespace quv::fmu
