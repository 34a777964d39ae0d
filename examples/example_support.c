/* Plumbing of the example programs. The clock and the sleep are the POSIX ones; MinGW-w64's
 * winpthreads provides the same two calls on Windows, so the file needs no platform test. */
#define _POSIX_C_SOURCE 200809L

#include "example_support.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

double ex_now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

void ex_sleep_ms(int ms) {
  struct timespec rest;
  if (ms <= 0) return;
  rest.tv_sec = ms / 1000;
  rest.tv_nsec = (long)(ms % 1000) * 1000000L;
  /* A signal cuts the sleep short; sleep what is left of it. */
  while (nanosleep(&rest, &rest) == -1 && errno == EINTR) {
  }
}

int ex_option(int argc, char **argv, int *index, const char *name, const char **value) {
  const char *arg = argv[*index];
  size_t length = strlen(name);
  if (strncmp(arg, name, length) != 0) return 0;
  if (arg[length] == '=') {
    *value = arg + length + 1;
    return 1;
  }
  if (arg[length] != '\0') return 0;
  *value = *index + 1 < argc ? argv[++*index] : NULL;
  return 1;
}

int ex_parse_int(const char *text, int low, int high, int *value) {
  char *end = NULL;
  long parsed;
  if (!text || *text == '\0') return 0;
  errno = 0;
  parsed = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return 0;
  *value = (int)parsed;
  return 1;
}

void ex_beside_program(const char *argv0, const char *file_name, char *path, size_t size) {
  const char *slash = strrchr(argv0, '/');
  const char *backslash = strrchr(argv0, '\\');
  size_t directory = 0;
  if (backslash && (!slash || backslash > slash)) slash = backslash;
  if (slash) directory = (size_t)(slash - argv0) + 1;
  if (directory + strlen(file_name) + 1 > size) directory = 0;
  memcpy(path, argv0, directory);
  strcpy(path + directory, file_name);
}

int ex_record_has_shape(const QuvData *record, int count, const int *types) {
  int index;
  if (!record || record->count != count) return 0;
  for (index = 0; index < count; ++index) {
    if (record->types[index] != types[index] || !record->values[index]) return 0;
  }
  return 1;
}
