/* Plumbing of the example programs. The clock and the sleep are the POSIX ones; MinGW-w64's
 * winpthreads provides the same two calls on Windows, so the file needs no platform test. */
#define _POSIX_C_SOURCE 200809L

#include "example_support.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quv/network.h"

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

static int bad_option(const char *program, const char *message, const char *option,
                      const char *value) {
  if (value)
    fprintf(stderr, "%s: invalid value '%s' for %s (%s)\n", program, value, option, message);
  else
    fprintf(stderr, "%s: %s %s\n", program, option, message);
  fprintf(stderr, "Try '%s --help'.\n", program);
  return EXIT_USAGE;
}

int ex_parse_options(const char *program, int argc, char **argv, const ExOption *options, int count,
                     int empty_number_missing, int *no_daemon, int *help) {
  int i;
  *no_daemon = 0;
  *help = 0;
  for (i = 1; i < argc; ++i) {
    const char *arg = argv[i], *value = NULL;
    const ExOption *option = NULL;
    int k;
    if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
      *help = 1;
      return 0;
    }
    if (!strcmp(arg, "--no-daemon")) {
      *no_daemon = 1;
      continue;
    }
    /* A match moves i past a separate value, so the search stops at the first one. */
    for (k = 0; k < count && !option; ++k) {
      if (ex_option(argc, argv, &i, options[k].name, &value)) option = &options[k];
    }
    if (!option)
      return bad_option(program, arg[0] == '-' ? "is not an option" : "is an unexpected argument",
                        arg, NULL);
    if (!value || (!*value && (option->text || empty_number_missing)))
      return bad_option(program, "needs a value", arg, NULL);
    if (option->text)
      *option->text = value;
    else if (!ex_parse_int(value, option->low, option->high, option->number))
      return bad_option(program, option->range, arg, value);
  }
  return 0;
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

/* 1 when the record has count values with exactly these type codes and its value buffers
 * were allocated, else 0. */
static int has_shape(const QuvData *record, int count, const int *types) {
  int index;
  if (!record || record->count != count) return 0;
  for (index = 0; index < count; ++index) {
    if (record->types[index] != types[index] || !record->values[index]) return 0;
  }
  return 1;
}

void ex_port_file_unusable(const char *program, const char *path) {
  fprintf(stderr,
          "%s: cannot use the port file %s: it must exist and set in.number, in.types, "
          "out.number and out.types\n",
          program, path);
}

int ex_ports_fit(const char *program, const char *path, const ExPorts *ports, const QuvData *inputs,
                 const QuvData *outputs, const ExPortShape shapes[2]) {
  const char *key[2], *types[2];
  int number[2], i, fit = 1;
  for (i = 0; i < 2; ++i) {
    const ExPortShape *shape = &shapes[i];
    fit = fit && has_shape(shape->input ? inputs : outputs, shape->count, shape->types);
    key[i] = shape->input ? "in" : "out";
    number[i] = (int)(shape->input ? ports->in_number : ports->out_number);
    types[i] = shape->input ? ports->in_types : ports->out_types;
  }
  if (fit) return 1;
  fprintf(stderr,
          "%s: the port file %s does not describe the %s: it must have %s.number=%d, "
          "%s.types=%s (%s) and %s.number=%d, %s.types=%s (%s); it has %s.number=%d, "
          "%s.types=%s, %s.number=%d, %s.types=%s\n",
          program, path, program, key[0], shapes[0].count, key[0], shapes[0].list,
          shapes[0].meaning, key[1], shapes[1].count, key[1], shapes[1].list, shapes[1].meaning,
          key[0], number[0], key[0], types[0], key[1], number[1], key[1], types[1]);
  return 0;
}

void ex_report_registration(const char *program, const char *daemon_host, int acknowledged) {
  if (acknowledged)
    printf("%s: registered with quv-registryd on %s:%d\n", program, daemon_host, QUV_DAEMON_PORT);
  else
    fprintf(stderr,
            "%s: warning: quv-registryd on %s:%d did not acknowledge the registration (is it "
            "running?); going on without it\n",
            program, daemon_host, QUV_DAEMON_PORT);
}
