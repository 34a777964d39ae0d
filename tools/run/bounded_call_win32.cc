// The bounded call on Windows: the call's own thread is made with CreateThread and awaited on
// its handle, not through the POSIX-threads layer the C++ runtime uses here. Under Wine on two
// loaded cores a std::thread started at the run's end for an in-process FMU's terminate did
// not begin within 30 s, while the thread of the system's own calls does. The state the two
// threads share is held by both, so that a call left running keeps it alive.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "run/bounded_call.h"
#include "run/crash_guard.h"

namespace quv::run {
namespace {

std::atomic<int> abandoned{0};

struct Call {
  std::function<void()> call;
  std::atomic<bool> began{false};
};

DWORD WINAPI run_call(void *parameter) {
  // The thread owns one reference, given to it by call_within.
  const std::unique_ptr<std::shared_ptr<Call>> held(
      static_cast<std::shared_ptr<Call> *>(parameter));
  prepare_thread_for_guarded_calls();
  (*held)->began = true;
  (*held)->call();
  return 0;
}

}  // namespace

bool call_within(double seconds, const std::atomic<bool> &stop, std::function<void()> call) {
  auto shared = std::make_shared<Call>();
  shared->call = std::move(call);
  auto *parameter = new std::shared_ptr<Call>(shared);
  HANDLE thread = CreateThread(nullptr, 0, run_call, parameter, 0, nullptr);
  if (thread == nullptr) {
    delete parameter;
    abandoned.fetch_add(1);
    return false;
  }
  const bool stopped_before = stop.load();
  using Clock = std::chrono::steady_clock;
  const auto grace =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The grace bounds the FMU's call; the thread's start has a bound of its own.
  const auto start_deadline = Clock::now() + std::chrono::seconds(30);
  auto deadline = start_deadline;
  bool counted_from_start = false;
  // A console handler cannot wake this wait, so the stop flag is looked at every 50 ms.
  for (;;) {
    if (WaitForSingleObject(thread, 50) == WAIT_OBJECT_0) {
      CloseHandle(thread);
      return true;
    }
    if (!counted_from_start && shared->began.load()) {
      deadline = Clock::now() + grace;
      counted_from_start = true;
    }
    if (Clock::now() >= deadline || (!stopped_before && stop.load())) break;
  }
  CloseHandle(thread);
  abandoned.fetch_add(1);
  return false;
}

int abandoned_calls() { return abandoned.load(); }

}  // namespace quv::run
