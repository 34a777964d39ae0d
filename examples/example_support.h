/* Plumbing shared by the room and the thermostat, kept apart from the library calls that the
 * two programs show: the exit statuses, a monotonic clock and sleeping, the reading of the
 * command line, the default path of a port file, the check of the records made from a port
 * file against the shapes a program expects, and the report of a registration with
 * quv-registryd. Each program is single-threaded; nothing here keeps state. */
#ifndef EXAMPLE_SUPPORT_H
#define EXAMPLE_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include "quv/data.h"

/* The exit statuses of both programs. */
enum { EXIT_OK = 0, EXIT_SETUP = 1, EXIT_USAGE = 2, EXIT_LOST = 3 };

/* Milliseconds on a monotonic clock with a fixed, arbitrary origin. */
double ex_now_ms(void);
void ex_sleep_ms(int ms);

/* Whether argv[*index] is the option name, given as "NAME VALUE" or "NAME=VALUE". On a match
 * *value points at the value (null when it is missing) and *index is moved past it. */
int ex_option(int argc, char **argv, int *index, const char *name, const char **value);
/* A whole decimal number from low to high, with nothing after it: 1 and *value set, else 0. */
int ex_parse_int(const char *text, int low, int high, int *value);

/* An option that takes a value: a text (text set; an empty one is refused) or a whole number
 * from low to high (number set; range says what a good value is, for messages). */
typedef struct ExOption {
  const char *name;
  const char **text;
  int *number;
  int low, high;
  const char *range;
} ExOption;

/* Reads argv against the count options, plus "-h"/"--help" (sets *help and stops reading) and
 * "--no-daemon" (sets *no_daemon). An empty number is refused as missing when
 * empty_number_missing, else as an invalid value. 0 when the command line is good; else
 * "PROGRAM: ..." and "Try 'PROGRAM --help'." on stderr, and EXIT_USAGE. */
int ex_parse_options(const char *program, int argc, char **argv, const ExOption *options, int count,
                     int empty_number_missing, int *no_daemon, int *help);

/* The path of file_name in the directory of the program (taken from argv[0]), so that a
 * program finds the port file installed beside it; file_name alone when argv[0] names no
 * directory. */
void ex_beside_program(const char *argv0, const char *file_name, char *path, size_t size);

/* What a port file says, as load_configuration fills it in. */
typedef struct ExPorts {
  int32_t in_number, out_number;
  char in_types[256], out_types[256];
} ExPorts;

/* What a program expects of one side of its ports: the inputs (input 1, the in.* keys) or the
 * outputs (input 0, the out.* keys), with count values of these type codes; list is the same
 * as a port file writes it and meaning says what the values are, both for messages. */
typedef struct ExPortShape {
  int input;
  int count;
  const int *types;
  const char *list;
  const char *meaning;
} ExPortShape;

/* Says on stderr that load_configuration could not use the port file at path. */
void ex_port_file_unusable(const char *program, const char *path);
/* 1 when the records made from the port file have the two expected shapes and their value
 * buffers were allocated; else 0 and a message on stderr that names the two shapes in the
 * order given and what the file has. */
int ex_ports_fit(const char *program, const char *path, const ExPorts *ports, const QuvData *inputs,
                 const QuvData *outputs, const ExPortShape shapes[2]);

/* Says whether quv-registryd on daemon_host acknowledged the program's description: on stdout
 * when it did, as a warning on stderr when it did not (the program goes on without it). */
void ex_report_registration(const char *program, const char *daemon_host, int acknowledged);

#endif
