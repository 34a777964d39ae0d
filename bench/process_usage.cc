// CPU time from the process CPU clock, context switches from getrusage (which sums every
// thread of the process), and system calls from one perf counter per thread: perf's inherit
// flag only folds a thread's count into its parent's once the thread ends, too late for a
// thread that runs through the measurement.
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

long long context_switches(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace

long long process_context_switches() { return context_switches(RUSAGE_SELF); }
long long thread_context_switches() { return context_switches(RUSAGE_THREAD); }

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

UsageMeter::~UsageMeter() { close_counters(); }

void UsageMeter::close_counters() {
  for (int i = 0; i < counter_count_; ++i) close(counters_[i]);
  counter_count_ = 0;
}

void UsageMeter::start() {
  close_counters();
  counting_ = false;
  const long long tracepoint = syscall_tracepoint_id();
  if (tracepoint >= 0) {
    counting_ = true;
    if (DIR *tasks = opendir("/proc/self/task")) {
      while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const int counter = counter_count_ < kMaxThreads
                                ? open_syscall_counter(std::atoi(entry->d_name), tracepoint)
                                : -1;
        if (counter < 0) {
          counting_ = false;
          break;
        }
        counters_[counter_count_++] = counter;
      }
      closedir(tasks);
    } else {
      counting_ = false;
    }
    if (!counting_) close_counters();
  }
  switches_start_ = process_context_switches();
  cpu_start_ = process_cpu_seconds();
  for (int i = 0; i < counter_count_; ++i) ioctl(counters_[i], PERF_EVENT_IOC_ENABLE, 0);
}

Usage UsageMeter::stop() {
  for (int i = 0; i < counter_count_; ++i) ioctl(counters_[i], PERF_EVENT_IOC_DISABLE, 0);
  Usage usage;
  usage.cpu_seconds = process_cpu_seconds() - cpu_start_;
  usage.context_switches = process_context_switches() - switches_start_;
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
