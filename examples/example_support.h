/* Plumbing shared by the room and the thermostat, kept apart from the exchange that the two
 * programs show: the exit statuses, a monotonic clock and sleeping, the reading of the command
 * line, the default path of a port file, the reading of a port file into the two records a
 * program expects, and the registration with quv-registryd. Each program is single-threaded;
 * nothing here keeps state. */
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

/* An option that takes a value, given as "NAME VALUE" or "NAME=VALUE": a text (text set) or
 * a whole number from low to high (number set). */
typedef struct ExOption {
  const char *name;
  const char **text;
  int *number;
  int low, high;
} ExOption;

/* Reads argv against the count options, plus "-h"/"--help" (sets *help and stops reading) and
 * "--no-daemon" (sets *no_daemon). An empty value counts as a missing one. 0 when the command
 * line is good; else "PROGRAM: ..." and "Try 'PROGRAM --help'." on stderr, and EXIT_USAGE. */
int ex_parse_options(const char *program, int argc, char **argv, const ExOption *options, int count,
                     int *no_daemon, int *help);

/* Whether argv holds the flag; when it does, the flag is taken out of argv and *argc. */
int ex_take_flag(int *argc, char **argv, const char *flag);

/* The path of file_name in the directory of the program (taken from argv[0]), so that a
 * program finds the port file installed beside it; file_name alone when argv[0] names no
 * directory. */
void ex_beside_program(const char *argv0, const char *file_name, char *path, size_t size);

/* What a port file says, as load_configuration fills it in. */
typedef struct ExPorts {
  int32_t in_number, out_number;
  char in_types[256], out_types[256];
} ExPorts;

/* What a program expects of one side of its ports: the type list as a port file writes it
 * (the number of values is the number of names in it) and, for messages, what the values
 * are. */
typedef struct ExPortShape {
  const char *types;
  const char *meaning;
} ExPortShape;

/* Reads the port file at path and makes the input and output records from it with new_data,
 * their value buffers allocated. Both sides of a connection make their records from the same
 * counts and type lists, because a data frame carries no types. 1 when the file has the two
 * expected shapes and the records were made; else 0, both records null, and a message on
 * stderr (for a file that describes other ports, one that names both expected shapes and what
 * the file has). */
int ex_load_ports(const char *program, const char *path, const ExPortShape *in,
                  const ExPortShape *out, ExPorts *ports, QuvData **inputs, QuvData **outputs);

/* Unless daemon_host is null, sends the description to quv-registryd on daemon_host and says
 * whether it acknowledged it: on stdout when it did, as a warning on stderr when it did not
 * (the program goes on without it). A failed registration may leave the last-error code set. */
void ex_register_with_daemon(const char *program, const char *daemon_host, const char *description);

#endif
