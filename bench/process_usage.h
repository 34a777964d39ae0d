// What the whole process spends over a measured stretch: CPU time of all its threads, context
// switches, and system calls. Threads of the library (a data line's receiver thread) and of
// other messaging libraries count as much as the benchmark's own, so every figure is taken for
// the process, not the calling thread. An exchange whose other side runs in processes of its
// own (the driven processes of a fan-out) names them, and their figures are taken beside.
#pragma once

#include <vector>

namespace quv::bench {

struct Usage {
  double cpu_seconds = 0;          // user and system time of every thread
  long long context_switches = 0;  // voluntary and involuntary
  long long syscalls = 0;          // of this process and the peer processes
  bool syscalls_counted = false;   // false where the kernel's system-call counter is unavailable
  // The peer processes named to start(), every thread of each; zero without peers.
  double peer_cpu_seconds = 0;
  long long peer_context_switches = 0;
  bool has_peers = false;
};

// Process CPU time so far, in seconds.
double process_cpu_seconds();

// Context switches so far, voluntary and involuntary: of the whole process, and of the
// calling thread alone.
long long process_context_switches();
long long thread_context_switches();

// Counts from start() to stop(), for this process and the peer processes (their ids) given to
// start(). System calls are counted per thread (the kernel's raw_syscalls:sys_enter
// tracepoint through perf_event_open) for the threads alive at start(), so start it once
// every thread of the measured setup runs. A peer's CPU time is its process CPU clock and its
// context switches are summed over its threads' /proc status.
class UsageMeter {
 public:
  UsageMeter() = default;
  ~UsageMeter();
  UsageMeter(const UsageMeter &) = delete;
  UsageMeter &operator=(const UsageMeter &) = delete;
  void start(const std::vector<int> &peers = {});
  Usage stop();

 private:
  void close_counters();
  bool count_syscalls_of(int process, long long tracepoint);
  double peers_cpu_seconds() const;
  long long peers_context_switches() const;
  // A fan-out to 64 driven processes: 66 threads here and two in each of them.
  static constexpr int kMaxThreads = 512;
  int counters_[kMaxThreads] = {};
  int counter_count_ = 0;
  bool counting_ = false;
  std::vector<int> peers_;
  double cpu_start_ = 0;
  long long switches_start_ = 0;
  double peer_cpu_start_ = 0;
  long long peer_switches_start_ = 0;
};

}  // namespace quv::bench
