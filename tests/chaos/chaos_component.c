/* A driven process of the chaos run, in C (chaos_component.py is the same in Python): it
 * connects to the controller's port for its component number (control, then the
 * controller's output, then its input), obeys run, pause and terminate, and while running
 * answers the record of every step with its own for the same time. Every record it takes is
 * checked and logged to LOG as "STEP VALUE" before it answers.
 *
 *   chaos_component HOST PORT COMPONENT LOG [--daemon HOST] [--idle-ms MS]
 *
 * Its bounds and statuses, which the chaos test holds it to:
 *   0  terminated by the controller
 *   1  it could not start (no controller to connect to within 60 s)
 *   3  the controller was lost: a connection ended (reported at once) or nothing came from the
 *      controller for the idle limit (3000 ms by default)
 *   4  a record held other values than the controller sends
 * Messages go to stderr, one line each, beginning "chaos_component C:". Single-threaded; the
 * library adds the data line's receiver thread. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chaos_records.h"
#include "example_support.h"
#include "quv/quv.h"

#define CONNECT_WAIT_MS 60000
#define RETRY_MS 50

typedef struct Options {
  const char *host, *log, *daemon_host;
  int port, component, idle_ms;
} Options;

static int parse(int argc, char **argv, Options *options) {
  int i;
  if (argc < 5) return 0;
  options->host = argv[1];
  options->port = atoi(argv[2]);
  options->component = atoi(argv[3]);
  options->log = argv[4];
  options->daemon_host = NULL;
  options->idle_ms = 3000;
  for (i = 5; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--daemon") == 0)
      options->daemon_host = argv[i + 1];
    else if (strcmp(argv[i], "--idle-ms") == 0)
      options->idle_ms = atoi(argv[i + 1]);
    else
      return 0;
  }
  return i == argc && options->port > 0 && options->port < 65536 && options->component >= 0 &&
         options->idle_ms > 0;
}

/* One client, retried until the deadline: the controller may not listen yet. */
static QuvClient *connect_one(const Options *options, double deadline) {
  for (;;) {
    QuvClient *client = new_client_struct(options->host, options->port);
    if (!client) return NULL;
    if (connect_client_struct(client)) return client;
    free_client_struct(client);
    if (ex_now_ms() + RETRY_MS > deadline) return NULL;
    ex_sleep_ms(RETRY_MS);
  }
}

static int lost(const Options *options, const char *what) {
  fprintf(stderr, "chaos_component %d: lost the controller (%s: %s)\n", options->component, what,
          mc_error_msgs[QUV_DATA_CONNECTION_LOST]);
  return CHAOS_LOST;
}

/* Obeys the controller until terminate; the exit status. */
static int serve(const Options *options, int control, int output, QuvDataline *records, FILE *log) {
  QuvData *in = new_data(CHAOS_COUNT, CHAOS_TYPES, 1);
  QuvData *out = new_data(CHAOS_COUNT, CHAOS_TYPES, 1);
  int running = 0, step = 0, status = -1;
  double last_heard = ex_now_ms();
  if (!in || !out) status = CHAOS_SETUP;
  while (status == -1) {
    if (is_socket_ready_toread(control, running ? 0 : 200) == 1) {
      int command = 0;
      if (!receive_control(control, &command)) {
        if (get_last_error() != QUV_NO_ERROR) status = lost(options, "control connection");
        continue;
      }
      send_ack(control);
      last_heard = ex_now_ms();
      if (command == CONTROL_RUN) running = 1;
      if (command == CONTROL_PAUSE) running = 0;
      if (command == CONTROL_TERMINATE) {
        fprintf(stderr, "chaos_component %d: terminated after %d records\n", options->component,
                step);
        status = CHAOS_OK;
      }
      continue;
    }
    if (running) {
      if (get_data_at_time(records, step, 0, in)) {
        if (get_integer(in, 0) != step ||
            get_dreal(in, 1) != sent_value(options->component, step)) {
          fprintf(stderr, "chaos_component %d: corrupted record at step %d: %d %.17g\n",
                  options->component, step, (int)get_integer(in, 0), get_dreal(in, 1));
          status = CHAOS_CORRUPT;
          continue;
        }
        fprintf(log, "%d %.17g\n", step, get_dreal(in, 1));
        fflush(log);
        set_integer(out, 0, step);
        set_dreal(out, 1, answer_value(options->component, step));
        set_time(out, step);
        if (!send_data(output, out)) status = lost(options, "output connection");
        ++step;
        last_heard = ex_now_ms();
        continue;
      }
      if (get_last_error() != QUV_NO_ERROR) status = lost(options, "input connection");
    }
    if (status == -1 && ex_now_ms() - last_heard > options->idle_ms) {
      fprintf(stderr, "chaos_component %d: lost the controller (nothing for %.1f s)\n",
              options->component, options->idle_ms / 1000.0);
      status = CHAOS_LOST;
    }
  }
  free_data(in, 1);
  free_data(out, 1);
  return status;
}

int main(int argc, char **argv) {
  Options options;
  QuvClient *clients[3] = {NULL, NULL, NULL}; /* control, input, output */
  QuvDataline *records = NULL;
  FILE *log = NULL;
  int status = CHAOS_SETUP, i;
  double deadline;
  char description[120];

  if (!parse(argc, argv, &options)) {
    fprintf(stderr,
            "usage: chaos_component HOST PORT COMPONENT LOG [--daemon HOST] [--idle-ms MS]\n");
    return CHAOS_USAGE;
  }
  if (init_network() != 0 || !(log = fopen(options.log, "w"))) {
    fprintf(stderr, "chaos_component %d: cannot start (socket layer or log %s)\n",
            options.component, options.log);
    return CHAOS_SETUP;
  }
  sprintf(description, "chaos_component %d: a driven process of the chaos run", options.component);
  ex_register_with_daemon("chaos_component", options.daemon_host, description);
  init_get_last_error();
  deadline = ex_now_ms() + CONNECT_WAIT_MS;
  for (i = 0; i < 3; ++i) {
    clients[i] = connect_one(&options, deadline);
    if (!clients[i]) {
      fprintf(stderr, "chaos_component %d: could not connect to %s:%d\n", options.component,
              options.host, options.port);
      goto done;
    }
  }
  records = new_dataline(CHAOS_COUNT, CHAOS_TYPES);
  if (!records || !init_dataline(records, get_sockfd(clients[1]))) {
    fprintf(stderr, "chaos_component %d: cannot start its data line\n", options.component);
    goto done;
  }
  status = serve(&options, get_sockfd(clients[0]), get_sockfd(clients[2]), records, log);

done:
  free_dataline(records);
  for (i = 0; i < 3; ++i) free_client_struct(clients[i]);
  fclose(log);
  clean_network();
  return status;
}
