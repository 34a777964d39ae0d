/* The controlling process of the chaos run: it listens for COMPONENTS driven processes, one
 * port each (BASE_PORT, BASE_PORT + 1, ...), registers them with one controller, and at every
 * step sends each its record and reads its answer for the same time from a data line of its
 * own. Every answer it takes is checked and logged to LOG as "COMPONENT STEP VALUE", so that
 * the test can check afterwards that none it took was lost or corrupted.
 *
 *   chaos_controller BASE_PORT COMPONENTS STEPS LOG [--daemon HOST] [--answer-timeout-ms MS]
 *                    [--step-delay-ms MS]
 *
 * Its bounds and statuses, which the chaos test holds it to:
 *   0  every step answered; every component was sent terminate
 *   1  it could not start (a port, a component that did not connect within 60 s)
 *   3  a component was lost: its connection ended (reported at once), it did not answer a
 *      step within the answer time-out (1500 ms by default), or a send failed; it says which,
 *      terminates the others and exits: term_controller waits up to 1 s for each component
 *      that does not acknowledge and up to 2 s for the pause thread, so the exit comes within
 *      the time-out + 1 s per silent component + 2 s of the loss (7.5 s with all four cut)
 *   4  an answer held other values than the component computes
 * Messages go to stderr, one line each, beginning "chaos_controller:"; stdout carries "step N"
 * before every step. One thread of its own; the library adds a receiver thread per data line
 * and the controller's pause thread. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chaos_records.h"
#include "example_support.h"
#include "quv/quv.h"

#define MAX_COMPONENTS 8
#define CONNECT_WAIT_MS 60000

typedef struct Options {
  int base_port, components, steps, answer_timeout_ms, step_delay_ms;
  const char *log, *daemon_host;
} Options;

static int parse(int argc, char **argv, Options *options) {
  int i;
  if (argc < 5) return 0;
  options->base_port = atoi(argv[1]);
  options->components = atoi(argv[2]);
  options->steps = atoi(argv[3]);
  options->log = argv[4];
  options->daemon_host = NULL;
  options->answer_timeout_ms = 1500;
  options->step_delay_ms = 10;
  for (i = 5; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--daemon") == 0)
      options->daemon_host = argv[i + 1];
    else if (strcmp(argv[i], "--answer-timeout-ms") == 0)
      options->answer_timeout_ms = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--step-delay-ms") == 0)
      options->step_delay_ms = atoi(argv[i + 1]);
    else
      return 0;
  }
  return i == argc && options->base_port > 0 && options->base_port + MAX_COMPONENTS < 65536 &&
         options->components >= 1 && options->components <= MAX_COMPONENTS && options->steps >= 1 &&
         options->answer_timeout_ms >= 0;
}

/* Why component c has no answer for the step. */
static void report_loss(int component, int step, int sent, int timeout_ms) {
  if (!sent)
    fprintf(stderr, "chaos_controller: lost component %d at step %d: sending failed\n", component,
            step);
  else if (get_last_error() == QUV_DATA_CONNECTION_LOST)
    fprintf(stderr, "chaos_controller: lost component %d at step %d: %s\n", component, step,
            mc_error_msgs[QUV_DATA_CONNECTION_LOST]);
  else
    fprintf(stderr, "chaos_controller: lost component %d at step %d: no answer within %d ms\n",
            component, step, timeout_ms);
}

/* The steps; the exit status. */
static int run(const Options *options, QuvServer **servers, QuvDataline **lines,
               QuvController *controller, FILE *log) {
  QuvData *out = new_data(CHAOS_COUNT, CHAOS_TYPES, 1);
  QuvData *in = new_data(CHAOS_COUNT, CHAOS_TYPES, 1);
  int status = CHAOS_OK, step, c;
  if (!out || !in) {
    fprintf(stderr, "chaos_controller: out of memory\n");
    status = CHAOS_SETUP;
  }
  for (step = 0; status == CHAOS_OK && step < options->steps; ++step) {
    int sent[MAX_COMPONENTS];
    printf("step %d\n", step);
    step_controller(controller);
    for (c = 0; c < options->components; ++c) {
      set_integer(out, 0, step);
      set_dreal(out, 1, sent_value(c, step));
      set_time(out, step);
      sent[c] = send_data(get_out_sockfd(servers[c]), out);
    }
    for (c = 0; c < options->components && status == CHAOS_OK; ++c) {
      if (!sent[c] || !get_data_at_time(lines[c], step, options->answer_timeout_ms, in)) {
        report_loss(c, step, sent[c], options->answer_timeout_ms);
        status = CHAOS_LOST;
      } else if (get_integer(in, 0) != step || get_dreal(in, 1) != answer_value(c, step)) {
        fprintf(stderr, "chaos_controller: corrupted answer of component %d at step %d: %d %.17g\n",
                c, step, (int)get_integer(in, 0), get_dreal(in, 1));
        status = CHAOS_CORRUPT;
      } else {
        fprintf(log, "%d %d %.17g\n", c, step, get_dreal(in, 1));
        fflush(log);
      }
    }
    if (status == CHAOS_OK && options->step_delay_ms > 0) ex_sleep_ms(options->step_delay_ms);
  }
  free_data(out, 1);
  free_data(in, 1);
  return status;
}

int main(int argc, char **argv) {
  Options options;
  QuvServer *servers[MAX_COMPONENTS] = {NULL};
  QuvDataline *lines[MAX_COMPONENTS] = {NULL};
  QuvController *controller = NULL;
  FILE *log = NULL;
  int status = CHAOS_SETUP, c;
  double started;

  setvbuf(stdout, NULL, _IONBF, 0);
  if (!parse(argc, argv, &options)) {
    fprintf(stderr,
            "usage: chaos_controller BASE_PORT COMPONENTS STEPS LOG [--daemon HOST] "
            "[--answer-timeout-ms MS] [--step-delay-ms MS]\n");
    return CHAOS_USAGE;
  }
  if (init_network() != 0 || !(log = fopen(options.log, "w"))) {
    fprintf(stderr, "chaos_controller: cannot start (socket layer or log %s)\n", options.log);
    return CHAOS_SETUP;
  }
  controller = new_controller();
  for (c = 0; c < options.components; ++c) {
    servers[c] = new_server_struct(options.base_port + c);
    if (!servers[c]) {
      fprintf(stderr, "chaos_controller: cannot listen on port %d\n", options.base_port + c);
      goto done;
    }
  }
  ex_register_with_daemon("chaos_controller", options.daemon_host,
                          "chaos_controller: the controlling process of the chaos run");
  init_get_last_error();
  printf("listening on ports %d to %d\n", options.base_port,
         options.base_port + options.components - 1);
  started = ex_now_ms();
  for (c = 0; c < options.components; ++c) {
    const int left_ms = CONNECT_WAIT_MS - (int)(ex_now_ms() - started);
    if (left_ms <= 0 || !accept_clients_connection_timed(servers[c], 1, 1, left_ms)) {
      fprintf(stderr, "chaos_controller: component %d did not connect within %d s\n", c,
              CONNECT_WAIT_MS / 1000);
      goto done;
    }
    lines[c] = new_dataline(CHAOS_COUNT, CHAOS_TYPES);
    if (!controller || !lines[c] || !init_dataline(lines[c], get_in_sockfd(servers[c])) ||
        !register_server(controller, servers[c])) {
      fprintf(stderr, "chaos_controller: cannot set up component %d\n", c);
      goto done;
    }
  }
  printf("all %d components connected\n", options.components);
  status = run(&options, servers, lines, controller, log);
  if (status != CHAOS_OK)
    fprintf(stderr, "chaos_controller: terminating the other components; exiting with %d\n",
            status);
  /* Terminate goes to every component; one that is gone or silent costs its ack wait. */
  term_controller(controller);
  controller = NULL;
  if (status == CHAOS_OK) printf("chaos_controller: %d steps done\n", options.steps);

done:
  free_controller(controller);
  for (c = 0; c < options.components; ++c) {
    free_dataline(lines[c]);
    free_server_struct(servers[c]);
  }
  fclose(log);
  clean_network();
  return status;
}
