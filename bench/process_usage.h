// What the whole process spends over a measured stretch: CPU time of all its threads, context
// switches, and system calls. Threads of the library (a data line's receiver thread) and of
// other messaging libraries count as much as the benchmark's own, so every figure is taken for
// the process, not the calling thread.
#pragma once

namespace quv::bench {

struct Usage {
  double cpu_seconds = 0;          // user and system time of every thread
  long long context_switches = 0;  // voluntary and involuntary
  long long syscalls = 0;
  bool syscalls_counted = false;  // false where the kernel's system-call counter is unavailable
};

// Process CPU time so far, in seconds.
double process_cpu_seconds();

// Context switches so far, voluntary and involuntary: of the whole process, and of the
// calling thread alone.
long long process_context_switches();
long long thread_context_switches();

// Counts from start() to stop(). System calls are counted per thread (the kernel's
// raw_syscalls:sys_enter tracepoint through perf_event_open) for the threads alive at start(),
// so start it once every thread of the measured setup runs.
class UsageMeter {
 public:
  UsageMeter() = default;
  ~UsageMeter();
  UsageMeter(const UsageMeter &) = delete;
  UsageMeter &operator=(const UsageMeter &) = delete;
  void start();
  Usage stop();

 private:
  void close_counters();
  static constexpr int kMaxThreads = 256;  // a fan-out to 64 lines runs 66 threads
  int counters_[kMaxThreads] = {};
  int counter_count_ = 0;
  bool counting_ = false;
  double cpu_start_ = 0;
  long long switches_start_ = 0;
};

}  // namespace quv::bench
