/* The driven side of the minimal coupling. It opens its three connections to the controlling
 * side in the order that side accepts them (control, then its output, then its input), and
 * obeys the commands on the control connection, acknowledging each at once: run starts or
 * resumes the answers, pause stops them, terminate ends the program with status 0. While
 * running it answers every record with one of its own for the same simulation time: twice
 * the value it received. A lost or silent controlling side ends it with status 1.
 *
 *   minimal_driven HOST PORT PORTS_FILE */
#include <stdio.h>
#include <stdlib.h>

#include "quv/quv.h"

#define STEP_LENGTH 0.5 /* simulation seconds per step, the same on both sides */
#define IDLE_SLICES 120 /* give up after this many empty waits in a row: 30 s */
#define WAIT_MS 250

/* Connects one client; null when the controlling side is not there. */
static QuvClient *connect_to(const char *host, int port) {
  QuvClient *client = new_client_struct(host, port);
  if (client && !connect_client_struct(client)) {
    free_client_struct(client);
    client = NULL;
  }
  return client;
}

int main(int argc, char **argv) {
  int32_t in_number, out_number;
  char in_types[256], out_types[256];
  QuvData *in = NULL, *out = NULL;
  QuvClient *control = NULL, *input = NULL, *output = NULL;
  QuvDataline *records = NULL;
  int status = 1, running = 0, answers = 0, idle = 0;

  if (argc != 4) {
    fprintf(stderr, "usage: minimal_driven HOST PORT PORTS_FILE\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IONBF, 0);
  if (init_network() != 0) return 1;
  if (!load_configuration(argv[3], &in_number, in_types, &out_number, out_types)) goto done;
  in = new_data(in_number, in_types, 1);
  out = new_data(out_number, out_types, 1);
  if (!in || !out) goto done;

  /* One after another, each connected before the next: arrival order names them. */
  control = connect_to(argv[1], atoi(argv[2]));
  if (control) input = connect_to(argv[1], atoi(argv[2]));
  if (input) output = connect_to(argv[1], atoi(argv[2]));
  if (!output) {
    fprintf(stderr, "driven: cannot connect to %s:%s\n", argv[1], argv[2]);
    goto done;
  }
  printf("driven: connected to %s:%s\n", argv[1], argv[2]);
  init_get_last_error();

  records = new_dataline(in_number, in_types);
  if (!records || !init_dataline(records, get_sockfd(input))) goto done;

  while (idle < IDLE_SLICES) {
    /* While running, wait for the next record or a command, whichever comes first: a command
       is acknowledged at once, even while the input is awaited. */
    int found = running ? get_data_at_time_or_control(records, answers * STEP_LENGTH,
                                                      get_sockfd(control), WAIT_MS, in)
                        : 2 * is_socket_ready_toread(get_sockfd(control), WAIT_MS);
    if (found == 2) {
      int command = 0;
      if (!receive_control(get_sockfd(control), &command)) {
        if (get_last_error() != QUV_NO_ERROR) break; /* the controlling side is gone */
        continue;                                    /* a frame that was no command */
      }
      send_ack(get_sockfd(control));
      idle = 0;
      if (command == CONTROL_RUN) running = 1;
      if (command == CONTROL_PAUSE) running = 0;
      if (command == CONTROL_TERMINATE) {
        printf("driven: terminated after %d answers\n", answers);
        status = 0;
        break;
      }
      continue;
    }
    if (found == 1) {
      set_dreal(out, 0, 2.0 * get_dreal(in, 1));
      set_time(out, get_time(in));
      if (!send_data(get_sockfd(output), out)) break;
      ++answers;
      idle = 0;
    } else if (get_dataline_stopped(records)) {
      break; /* the data line has stopped: the connection is lost */
    } else {
      ++idle;
    }
  }
  if (status != 0)
    fprintf(stderr, "driven: the controlling side is gone or silent (last error %d)\n",
            get_last_error());

done:
  free_dataline(records); /* before the clients close the socket it reads */
  free_client_struct(control);
  free_client_struct(input);
  free_client_struct(output);
  free_data(in, 1);
  free_data(out, 1);
  clean_network();
  return status;
}
