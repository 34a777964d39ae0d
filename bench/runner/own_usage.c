/* Preloaded into quv-run by runner_rounds.sh: at exit, appends the process's own CPU time
 * (user and system, every thread, no child) and its peak resident memory to the file that
 * QUV_OWN_USAGE names, as "USER_S SYSTEM_S MAXRSS_KB". Processes of other names (the
 * components, which inherit the preload) write nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

__attribute__((destructor)) static void write_usage(void) {
  const char *path = getenv("QUV_OWN_USAGE");
  struct rusage usage;
  FILE *file;
  if (!path || strcmp(program_invocation_short_name, "quv-run") != 0) return;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return;
  file = fopen(path, "a");
  if (!file) return;
  fprintf(file, "%.6f %.6f %ld\n", usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
          usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, usage.ru_maxrss);
  fclose(file);
}
