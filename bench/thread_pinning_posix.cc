// Linux: a thread's CPU set, which the threads and processes it starts inherit.
#include <pthread.h>
#include <sched.h>

#include "thread_pinning.h"

void quv::bench::pin_thread_to_core(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}
