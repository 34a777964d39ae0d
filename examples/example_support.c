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

/* Whether argv[*index] is the option name, given as "NAME VALUE" or "NAME=VALUE". On a match
 * *value points at the value (null when it is missing) and *index is moved past it. */
static int match_option(int argc, char **argv, int *index, const char *name, const char **value) {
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

/* A whole decimal number from low to high, with nothing after it: 1 and *value set, else 0. */
static int parse_int(const char *text, int low, int high, int *value) {
  char *end = NULL;
  long parsed;
  errno = 0;
  parsed = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return 0;
  *value = (int)parsed;
  return 1;
}

static int usage_error(const char *program) {
  fprintf(stderr, "Try '%s --help'.\n", program);
  return EXIT_USAGE;
}

int ex_parse_options(const char *program, int argc, char **argv, const ExOption *options, int count,
                     int *no_daemon, int *help) {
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
      if (match_option(argc, argv, &i, options[k].name, &value)) option = &options[k];
    }
    if (!option) {
      fprintf(stderr, "%s: %s %s\n", program, arg,
              arg[0] == '-' ? "is not an option" : "is an unexpected argument");
      return usage_error(program);
    }
    if (!value || !*value) {
      fprintf(stderr, "%s: %s needs a value\n", program, option->name);
      return usage_error(program);
    }
    if (option->text) {
      *option->text = value;
    } else if (!parse_int(value, option->low, option->high, option->number)) {
      fprintf(stderr, "%s: invalid value '%s' for %s (a whole number from %d to %d)\n", program,
              value, option->name, option->low, option->high);
      return usage_error(program);
    }
  }
  return 0;
}

int ex_take_flag(int *argc, char **argv, const char *flag) {
  int i, found = 0;
  for (i = 1; i < *argc && !found; ++i) found = !strcmp(argv[i], flag);
  if (!found) return 0;
  /* argv[i - 1] is the flag: the arguments after it, and the final null, move up one. */
  memmove(&argv[i - 1], &argv[i], (size_t)(*argc - i + 1) * sizeof argv[0]);
  --*argc;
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

/* The number of names in a type list. */
static int count_names(const char *list) {
  int names = 1;
  for (; *list; ++list) names += *list == ',';
  return names;
}

/* Whether one side of a port file is the expected shape. Type names are matched whole, as
 * new_data matches them, so the same text means the same type codes. */
static int side_fits(int32_t number, const char *types, const ExPortShape *shape) {
  return number == count_names(shape->types) && !strcmp(types, shape->types);
}

int ex_load_ports(const char *program, const char *path, const ExPortShape *in,
                  const ExPortShape *out, ExPorts *ports, QuvData **inputs, QuvData **outputs) {
  *inputs = NULL;
  *outputs = NULL;
  char reason[512];
  /* The reason names the file, the line and the key at fault. */
  if (!check_configuration(path, reason, sizeof reason) ||
      !load_configuration(path, &ports->in_number, ports->in_types, &ports->out_number,
                          ports->out_types)) {
    fprintf(stderr, "%s: cannot use the port file %s\n", program, reason);
    return 0;
  }
  if (!side_fits(ports->in_number, ports->in_types, in) ||
      !side_fits(ports->out_number, ports->out_types, out)) {
    fprintf(stderr,
            "%s: the port file %s does not describe the %s: it must have in.number=%d, "
            "in.types=%s (%s) and out.number=%d, out.types=%s (%s); it has in.number=%d, "
            "in.types=%s, out.number=%d, out.types=%s\n",
            program, path, program, count_names(in->types), in->types, in->meaning,
            count_names(out->types), out->types, out->meaning, (int)ports->in_number,
            ports->in_types, (int)ports->out_number, ports->out_types);
    return 0;
  }
  *inputs = new_data(ports->in_number, ports->in_types, 1);
  *outputs = new_data(ports->out_number, ports->out_types, 1);
  if (*inputs && *outputs) return 1;
  fprintf(stderr, "%s: out of memory for the records of the port file %s\n", program, path);
  free_data(*inputs, 1);
  free_data(*outputs, 1);
  *inputs = NULL;
  *outputs = NULL;
  return 0;
}

void ex_register_with_daemon(const char *program, const char *daemon_host,
                             const char *description) {
  if (!daemon_host) return;
  if (send_description_to_daemon(0, daemon_host, description))
    printf("%s: registered with quv-registryd on %s:%d\n", program, daemon_host, QUV_DAEMON_PORT);
  else
    fprintf(stderr,
            "%s: warning: quv-registryd on %s:%d did not acknowledge the registration (is it "
            "running?); going on without it\n",
            program, daemon_host, QUV_DAEMON_PORT);
}
