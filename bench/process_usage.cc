// CPU time from the process CPU clock, context switches from getrusage (which sums every
// thread of the process), and system calls from one perf counter per thread: perf's inherit
// flag only folds a thread's count into its parent's once the thread ends, too late for a
// thread that runs through the measurement. A peer process's figures come from its CPU clock
// (clock_getcpuclockid) and its threads' /proc/<pid>/task/<tid>/status; reading them costs
// this process, so they are read outside the stretch that this process's own clock measures.
#include "process_usage.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

namespace quv::bench {
namespace {

// The id of the system-call entry tracepoint, or -1 where tracefs is not mounted.
long long syscall_tracepoint_id() {
  static const long long id = [] {
    for (const char *path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
      if (FILE *file = std::fopen(path, "r")) {
        long long value = -1;
        const int read = std::fscanf(file, "%lld", &value);
        std::fclose(file);
        if (read == 1) return value;
      }
    }
    return -1LL;
  }();
  return id;
}

int open_syscall_counter(int thread_id, long long tracepoint) {
  perf_event_attr attributes{};
  attributes.size = sizeof(attributes);
  attributes.type = PERF_TYPE_TRACEPOINT;
  attributes.config = static_cast<unsigned long long>(tracepoint);
  attributes.disabled = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attributes, thread_id, -1, -1, 0));
}

double seconds_of(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The ids of a process's threads ("self" for this one), each passed to visit.
template <class Visit>
bool for_each_thread(const std::string &process, Visit &&visit) {
  DIR *tasks = opendir(("/proc/" + process + "/task").c_str());
  if (!tasks) return false;
  bool whole = true;
  while (dirent *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    if (!visit(std::atoi(entry->d_name))) {
      whole = false;
      break;
    }
  }
  closedir(tasks);
  return whole;
}

// The voluntary and involuntary context switches of one thread of a process.
long long thread_switches_of(int process, int thread) {
  const std::string path =
      "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/status";
  FILE *file = std::fopen(path.c_str(), "r");
  if (!file) return 0;
  long long total = 0;
  char line[256];
  while (std::fgets(line, sizeof(line), file)) {
    long long count = 0;
    if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &count) == 1 ||
        std::sscanf(line, "nonvoluntary_ctxt_switches: %lld", &count) == 1)
      total += count;
  }
  std::fclose(file);
  return total;
}

long long context_switches(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace

long long process_context_switches() { return context_switches(RUSAGE_SELF); }
long long thread_context_switches() { return context_switches(RUSAGE_THREAD); }

double process_cpu_seconds() { return seconds_of(CLOCK_PROCESS_CPUTIME_ID); }

UsageMeter::~UsageMeter() { close_counters(); }

void UsageMeter::close_counters() {
  for (int i = 0; i < counter_count_; ++i) close(counters_[i]);
  counter_count_ = 0;
}

bool UsageMeter::count_syscalls_of(int process, long long tracepoint) {
  return for_each_thread(process == 0 ? "self" : std::to_string(process), [&](int thread) {
    const int counter =
        counter_count_ < kMaxThreads ? open_syscall_counter(thread, tracepoint) : -1;
    if (counter < 0) return false;
    counters_[counter_count_++] = counter;
    return true;
  });
}

double UsageMeter::peers_cpu_seconds() const {
  double total = 0;
  for (int peer : peers_) {
    clockid_t clock{};
    if (clock_getcpuclockid(peer, &clock) == 0) total += seconds_of(clock);
  }
  return total;
}

long long UsageMeter::peers_context_switches() const {
  long long total = 0;
  for (int peer : peers_)
    for_each_thread(std::to_string(peer), [&](int thread) {
      total += thread_switches_of(peer, thread);
      return true;
    });
  return total;
}

void UsageMeter::start(const std::vector<int> &peers) {
  close_counters();
  peers_ = peers;
  const long long tracepoint = syscall_tracepoint_id();
  counting_ = tracepoint >= 0 && count_syscalls_of(0, tracepoint);
  for (int peer : peers_) counting_ = counting_ && count_syscalls_of(peer, tracepoint);
  if (!counting_) close_counters();
  peer_switches_start_ = peers_context_switches();
  peer_cpu_start_ = peers_cpu_seconds();
  switches_start_ = process_context_switches();
  cpu_start_ = process_cpu_seconds();
  for (int i = 0; i < counter_count_; ++i) ioctl(counters_[i], PERF_EVENT_IOC_ENABLE, 0);
}

Usage UsageMeter::stop() {
  for (int i = 0; i < counter_count_; ++i) ioctl(counters_[i], PERF_EVENT_IOC_DISABLE, 0);
  Usage usage;
  usage.cpu_seconds = process_cpu_seconds() - cpu_start_;
  usage.context_switches = process_context_switches() - switches_start_;
  usage.has_peers = !peers_.empty();
  usage.peer_cpu_seconds = peers_cpu_seconds() - peer_cpu_start_;
  usage.peer_context_switches = peers_context_switches() - peer_switches_start_;
  usage.syscalls_counted = counting_;
  for (int i = 0; i < counter_count_; ++i) {
    long long count = 0;
    if (read(counters_[i], &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count)))
      usage.syscalls += count;
  }
  close_counters();
  return usage;
}

}  // namespace quv::bench
