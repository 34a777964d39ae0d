// The bounded call: the caller (quv-run's main thread) waits on a condition that the call's
// own thread signals when it returns. The state they share is held by both, so that a call
// left running keeps it alive after the caller has gone on.
#include "run/bounded_call.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "run/crash_guard.h"

namespace quv::run {
namespace {

std::atomic<int> abandoned{0};

struct Completion {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
};

}  // namespace

bool call_within(double seconds, const std::atomic<bool> &stop, std::function<void()> call) {
  auto completion = std::make_shared<Completion>();
  std::thread([completion, call = std::move(call)] {
    prepare_thread_for_guarded_calls();
    call();
    const std::lock_guard lock(completion->mutex);
    completion->done = true;
    completion->returned.notify_all();
  }).detach();
  const bool stopped_before = stop.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock lock(completion->mutex);
  // A signal handler cannot notify the condition, so the stop flag is looked at every 50 ms.
  while (!completion->done && std::chrono::steady_clock::now() < deadline &&
         (stopped_before || !stop.load()))
    completion->returned.wait_for(lock, std::chrono::milliseconds(50));
  if (completion->done) return true;
  abandoned.fetch_add(1);
  return false;
}

int abandoned_calls() { return abandoned.load(); }

}  // namespace quv::run
