/* Preloaded into quv-run by the allocation test: counts the heap allocations (malloc, calloc,
 * realloc) made on the main thread, and at exit writes the count to the file that
 * QUV_COUNT_ALLOCATIONS names. The components the runner starts inherit the preload; only the
 * process named quv-run writes. The allocations go on to glibc's own functions. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);

static unsigned long long main_thread_allocations;

static void count(void) {
  if (syscall(SYS_gettid) == getpid()) ++main_thread_allocations;
}

void *malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void *calloc(size_t count_of, size_t size) {
  count();
  return __libc_calloc(count_of, size);
}

void *realloc(void *pointer, size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

__attribute__((destructor)) static void write_count(void) {
  const char *path = getenv("QUV_COUNT_ALLOCATIONS");
  FILE *file;
  if (!path || strcmp(program_invocation_short_name, "quv-run") != 0) return;
  file = fopen(path, "w");
  if (!file) return;
  fprintf(file, "%llu\n", main_thread_allocations);
  fclose(file);
}
