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

// The grace bounds the FMU's call, not the host's start of the thread that makes it: on a
// loaded machine, and under Wine where each thread's start goes through its server, the
// start alone took seconds. The start has a bound of its own, far beyond any healthy one.
constexpr std::chrono::seconds kThreadStartBound{30};

struct Completion {
  std::mutex mutex;
  std::condition_variable returned;
  std::chrono::steady_clock::time_point call_began{};
  bool began = false;
  bool done = false;
};

}  // namespace

bool call_within(double seconds, const std::atomic<bool> &stop, std::function<void()> call) {
  auto completion = std::make_shared<Completion>();
  std::thread([completion, call = std::move(call)] {
    prepare_thread_for_guarded_calls();
    {
      const std::lock_guard lock(completion->mutex);
      completion->call_began = std::chrono::steady_clock::now();
      completion->began = true;
    }
    call();
    const std::lock_guard lock(completion->mutex);
    completion->done = true;
    completion->returned.notify_all();
  }).detach();
  const bool stopped_before = stop.load();
  const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  const auto start_deadline = std::chrono::steady_clock::now() + kThreadStartBound;
  std::unique_lock lock(completion->mutex);
  const auto deadline = [&] {
    return completion->began ? completion->call_began + grace : start_deadline;
  };
  // A signal handler cannot notify the condition, so the stop flag is looked at every 50 ms.
  while (!completion->done && std::chrono::steady_clock::now() < deadline() &&
         (stopped_before || !stop.load()))
    completion->returned.wait_for(lock, std::chrono::milliseconds(50));
  if (completion->done) return true;
  abandoned.fetch_add(1);
  return false;
}

int abandoned_calls() { return abandoned.load(); }

}  // namespace quv::run
