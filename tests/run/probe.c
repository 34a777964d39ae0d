/* A driven component for the quv-run tests: it connects to the runner (control, then its
 * input, then its output), obeys run, pause and terminate, and answers every record it
 * receives with one for the same time: output j is SCALE * input (j mod inputs) + BIAS, or
 * the time itself when it has no inputs. It waits on the control and input connections
 * together, so it needs to know nothing of the run's times. Options make it fail on purpose
 * at the first record at or after a time: exit, crash, fall silent (acknowledging commands
 * still), hang (no acknowledgements, SIGTERM ignored), close its connections and stay, send
 * a frame header of length 0x7fffffff and stay, or answer with a record stamped half a
 * millisecond before the time it answers. --grandchild FILE starts a process of its own
 * first, in a session of its own and ignoring SIGTERM, whose pid goes to FILE, and leaves it
 * running when the probe ends.
 *
 *   probe [--host HOST] --port PORT --ports FILE [--scale S] [--bias B] [--pid-file FILE]
 *         [--exit-at T] [--crash-at T] [--silent-at T] [--hang-at T] [--close-at T]
 *         [--bad-length-at T] [--past-at T] [--grandchild FILE] */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quv/quv.h"

#define NEVER 1e300

typedef struct Options {
  const char *host;
  int port;
  const char *ports;
  const char *pid_file, *grandchild_file;
  double scale, bias, exit_at, crash_at, silent_at, hang_at, close_at, bad_length_at, past_at;
} Options;

static int parse(int argc, char **argv, Options *options) {
  int i;
  options->host = "127.0.0.1";
  options->port = 0;
  options->ports = NULL;
  options->pid_file = NULL;
  options->scale = 2.0;
  options->bias = 1.0;
  options->exit_at = options->crash_at = options->silent_at = options->hang_at = NEVER;
  options->close_at = options->bad_length_at = options->past_at = NEVER;
  options->grandchild_file = NULL;
  for (i = 1; i + 1 < argc; i += 2) {
    const char *name = argv[i], *value = argv[i + 1];
    if (!strcmp(name, "--host"))
      options->host = value;
    else if (!strcmp(name, "--port"))
      options->port = atoi(value);
    else if (!strcmp(name, "--ports"))
      options->ports = value;
    else if (!strcmp(name, "--pid-file"))
      options->pid_file = value;
    else if (!strcmp(name, "--scale"))
      options->scale = atof(value);
    else if (!strcmp(name, "--bias"))
      options->bias = atof(value);
    else if (!strcmp(name, "--exit-at"))
      options->exit_at = atof(value);
    else if (!strcmp(name, "--crash-at"))
      options->crash_at = atof(value);
    else if (!strcmp(name, "--silent-at"))
      options->silent_at = atof(value);
    else if (!strcmp(name, "--close-at"))
      options->close_at = atof(value);
    else if (!strcmp(name, "--hang-at"))
      options->hang_at = atof(value);
    else if (!strcmp(name, "--bad-length-at"))
      options->bad_length_at = atof(value);
    else if (!strcmp(name, "--past-at"))
      options->past_at = atof(value);
    else if (!strcmp(name, "--grandchild"))
      options->grandchild_file = value;
    else
      return 0;
  }
  return i == argc && options->port > 0 && options->ports;
}

/* Retries for up to 10 s: a remote component may be started before the runner listens. */
static QuvClient *connect_to(const char *host, int port) {
  int attempt;
  for (attempt = 0; attempt < 200; ++attempt) {
    QuvClient *client = new_client_struct(host, port);
    if (!client) return NULL;
    if (connect_client_struct(client)) return client;
    free_client_struct(client);
    usleep(50000);
  }
  return NULL;
}

static double number_of(const QuvData *record, int index) {
  switch (record->types[index]) {
    case KVT_INTEGER:
      return get_integer(record, index);
    case KVT_BOOLEAN:
      return get_boolean(record, index);
    case KVT_DREAL:
      return get_dreal(record, index);
    default:
      return 0.0;
  }
}

static void set_number(QuvData *record, int index, double value) {
  set_dreal(record, index, value);
  set_integer(record, index, (int32_t)value);
  set_boolean(record, index, (int16_t)value);
}

/* Acts on the failure that is due at time t; returns 1 when the probe falls silent. */
static int fail_if_due(const Options *options, double t) {
  if (t >= options->exit_at - 1e-9) exit(4);
  if (t >= options->crash_at - 1e-9) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (t >= options->hang_at - 1e-9) {
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  return t >= options->silent_at - 1e-9;
}

/* The process left behind: its own session, SIGTERM ignored, asleep until killed. Its pid is
 * written once it ignores SIGTERM (it tells through a pipe), and by the probe, which may end
 * at once: a file written by the grandchild alone could come after the run had ended it. */
static void start_grandchild(const char *pid_file) {
  int ready[2];
  if (pipe(ready) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    setsid();
    signal(SIGTERM, SIG_IGN);
    if (write(ready[1], "r", 1) < 0) _exit(1);
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  if (pid > 0 && read(ready[0], &byte, 1) == 1) {
    FILE *file = fopen(pid_file, "w");
    if (file) {
      fprintf(file, "%d\n", (int)pid);
      fclose(file);
    }
  }
  close(ready[0]);
}

/* A frame header (length, type) whose length no frame has; the connection stays open. */
static void send_bad_length(int sockfd) {
  const unsigned char header[8] = {0xff, 0xff, 0xff, 0x7f, FRAME_DATA, 0, 0, 0};
  if (write(sockfd, header, sizeof header) < 0) return;
  for (;;) pause();
}

int main(int argc, char **argv) {
  Options options;
  int32_t in_number = 0, out_number = 0;
  char in_types[256], out_types[256];
  QuvClient *control = NULL, *input = NULL, *output = NULL;
  QuvData *in = NULL, *out = NULL;
  int running = 0, silent = 0, status = 1, i;

  if (!parse(argc, argv, &options)) {
    fprintf(stderr, "probe: bad options\n");
    return 2;
  }
  if (options.pid_file) {
    FILE *file = fopen(options.pid_file, "w");
    if (file) {
      fprintf(file, "%d\n", (int)getpid());
      fclose(file);
    }
  }
  if (options.grandchild_file) start_grandchild(options.grandchild_file);
  if (init_network() != 0) return 1;
  if (!load_configuration(options.ports, &in_number, in_types, &out_number, out_types)) goto done;
  in = new_data(in_number, in_types, 1);
  out = new_data(out_number, out_types, 1);
  control = connect_to(options.host, options.port);
  if (control) input = connect_to(options.host, options.port);
  if (input) output = connect_to(options.host, options.port);
  if (!in || !out || !output) goto done;

  for (;;) {
    struct pollfd fds[2];
    fds[0].fd = get_sockfd(control);
    fds[0].events = POLLIN;
    fds[1].fd = running && !silent ? get_sockfd(input) : -1;
    fds[1].events = POLLIN;
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) { /* commands first: each is acknowledged at once */
      int command = 0;
      if (!receive_control(get_sockfd(control), &command)) break;
      send_ack(get_sockfd(control));
      if (command == CONTROL_RUN) running = 1;
      if (command == CONTROL_PAUSE) running = 0;
      if (command == CONTROL_TERMINATE) {
        status = 0;
        break;
      }
      continue;
    }
    if (fds[1].revents) {
      if (!receive_data(get_sockfd(input), in)) break;
      if (get_time(in) >= options.close_at - 1e-9) {
        free_client_struct(control);
        free_client_struct(input);
        free_client_struct(output);
        for (;;) pause(); /* until a signal ends it */
      }
      silent = fail_if_due(&options, get_time(in));
      if (silent) continue;
      if (get_time(in) >= options.bad_length_at - 1e-9) send_bad_length(get_sockfd(output));
      for (i = 0; i < out_number; ++i)
        set_number(out, i,
                   in_number > 0 ? options.scale * number_of(in, i % in_number) + options.bias
                                 : get_time(in));
      set_time(out, get_time(in) - (get_time(in) >= options.past_at - 1e-9 ? 5e-4 : 0.0));
      if (!send_data(get_sockfd(output), out)) break;
    }
  }

done:
  free_client_struct(control);
  free_client_struct(input);
  free_client_struct(output);
  free_data(in, 1);
  free_data(out, 1);
  clean_network();
  return status;
}
