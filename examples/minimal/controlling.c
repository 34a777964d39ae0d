/* The controlling side of the minimal coupling. It listens for the driven side's three
 * connections, steps the simulation STEPS times (at each step it sends the step number and a
 * value, and reads the driven side's answer for the same simulation time from a data line),
 * then terminates the driven side. Every wait has a bound, so a driven side that never comes,
 * dies or stays silent ends this program with a message and status 1.
 *
 *   minimal_controlling PORT PORTS_FILE */
#include <stdio.h>
#include <stdlib.h>

#include "quv/quv.h"

#define STEPS 10
#define STEP_LENGTH 0.5 /* simulation seconds per step, the same on both sides */
#define ACCEPT_MS 20000 /* for the driven side's three connections together */
#define ANSWER_MS 5000  /* of empty waiting for each answer */

int main(int argc, char **argv) {
  int32_t in_number, out_number;
  char in_types[256], out_types[256], reason[512];
  QuvData *out = NULL, *in = NULL;
  QuvServer *server = NULL;
  QuvDataline *answers = NULL;
  QuvController *controller = NULL;
  int status = 1, step;

  if (argc != 3) {
    fprintf(stderr, "usage: minimal_controlling PORT PORTS_FILE\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IONBF, 0);
  if (init_network() != 0) return 1;

  /* One record per direction, made from the port file. */
  if (!check_configuration(argv[2], reason, sizeof reason)) {
    fprintf(stderr, "controlling: %s\n", reason); /* the file, the line, the key at fault */
    goto done;
  }
  load_configuration(argv[2], &in_number, in_types, &out_number, out_types);
  out = new_data(out_number, out_types, 1);
  in = new_data(in_number, in_types, 1);
  if (!out || !in) goto done;

  /* The driven side connects control, then our output, then our input. */
  server = new_server_struct(atoi(argv[1]));
  if (!server) {
    fprintf(stderr, "controlling: cannot listen on port %s\n", argv[1]);
    goto done;
  }
  printf("controlling: listening on port %s\n", argv[1]);
  if (!accept_clients_connection_timed(server, 1, 1, ACCEPT_MS)) {
    fprintf(stderr, "controlling: the driven side did not connect\n");
    goto done;
  }
  init_get_last_error();

  /* The answers arrive on the input connection; a receiver thread collects them. */
  answers = new_dataline(in_number, in_types);
  if (!answers || !init_dataline(answers, get_in_sockfd(server))) goto done;
  controller = new_controller();
  if (!controller || !register_server(controller, server)) goto done;

  for (step = 0; step < STEPS; ++step) {
    double t = step * STEP_LENGTH;
    step_controller(controller); /* the first step sends run and waits for its ack */
    set_integer(out, 0, step);
    set_dreal(out, 1, 1.5 * step);
    set_time(out, t);
    if (!send_data(get_out_sockfd(server), out) || !get_data_at_time(answers, t, ANSWER_MS, in)) {
      fprintf(stderr, "controlling: no answer for t = %.1f (last error %d)\n", t, get_last_error());
      goto done;
    }
    printf("controlling: t = %.1f sent %.2f received %.2f\n", t, get_dreal(out, 1),
           get_dreal(in, 0));
  }
  term_controller(controller); /* sends terminate, waits for its ack, releases */
  controller = NULL;
  printf("controlling: %d steps done\n", STEPS);
  status = 0;

done:
  free_controller(controller);
  free_dataline(answers); /* before the server closes the socket it reads */
  free_server_struct(server);
  free_data(out, 1);
  free_data(in, 1);
  clean_network();
  return status;
}
