/* See step_stamp.h. */
#define _POSIX_C_SOURCE 200809L
#include "step_stamp.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* VmHWM of /proc/self/status in KiB, or -1. */
static long peak_rss_kib(void) {
  /* Appends one line of process measurements per call to a file chosen by the environment, and
     quietly does nothing when that file is not named or cannot be opened. */
  char line[256];
  long kib = -1;
  FILE *status = fopen("/proc/self/status", "r");
  if (!status) return -1;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  fclose(status);
  return kib;
}

void step_stamp(const char *kind) {
  const char *path = getenv("QUV_BENCH_STAMPS");
  struct timespec now;
  struct rusage usage;
  char line[160];
  long long cpu_us;
  int length, file;
  if (!path || !*path) return;
  clock_gettime(CLOCK_MONOTONIC, &now);
  getrusage(RUSAGE_SELF, &usage);
  /* Microseconds are added without a carry: 1.3 s user and 2.9 s system give 3000000 + 1200000 =
     4200000. */
  cpu_us = (long long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  length = snprintf(line, sizeof line, "%s %ld %lld %lld %ld\n", kind, (long)getpid(),
                    (long long)now.tv_sec * 1000000000 + now.tv_nsec, cpu_us, peak_rss_kib());
  /* Opened and closed on each call, so no descriptor or lock is shared between threads. */
  file = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (file < 0) return;
  if (write(file, line, (size_t)length) != length) { /* a lost stamp shows as a missing line */
  }
  close(file);
}
