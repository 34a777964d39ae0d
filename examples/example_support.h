/* Plumbing shared by the room and the thermostat, kept apart from the library calls that the
 * two programs show: a monotonic clock and sleeping, the parsing of command-line options, the
 * default path of a port file, and the check of a record's shape against what a program
 * expects. Each program is single-threaded; nothing here keeps state. */
#ifndef EXAMPLE_SUPPORT_H
#define EXAMPLE_SUPPORT_H

#include <stddef.h>

#include "quv/data.h"

/* Milliseconds on a monotonic clock with a fixed, arbitrary origin. */
double ex_now_ms(void);
void ex_sleep_ms(int ms);

/* Whether argv[*index] is the option name, given as "NAME VALUE" or "NAME=VALUE". On a match
 * *value points at the value (null when it is missing) and *index is moved past it. */
int ex_option(int argc, char **argv, int *index, const char *name, const char **value);
/* A whole decimal number from low to high, with nothing after it: 1 and *value set, else 0. */
int ex_parse_int(const char *text, int low, int high, int *value);

/* The path of file_name in the directory of the program (taken from argv[0]), so that a
 * program finds the port file installed beside it; file_name alone when argv[0] names no
 * directory. */
void ex_beside_program(const char *argv0, const char *file_name, char *path, size_t size);

/* 1 when the record has count values with exactly these type codes and its value buffers
 * were allocated, else 0. */
int ex_record_has_shape(const QuvData *record, int count, const int *types);

#endif
