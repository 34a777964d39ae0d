/* The driven component of the example coupled simulation: a thermostat with hysteresis. The
 * heater goes on when the room is below 19.5 C and off when it is above 20.5 C, and keeps its
 * state in between; while on, its power is min(2000, 1500 + 500 (20 - T)) W.
 *
 * The thermostat connects its three clients to the room in the room's order: control first,
 * then the room's output (the thermostat's input), then the room's input (the thermostat's
 * output). A data line collects the room's records from the input connection. The main loop
 * obeys the commands on the control connection (receive_control, answered with send_ack):
 * run starts or resumes the answers, pause stops them, terminate ends the program with status
 * 0. While running it waits for the record of the next simulation time or a command,
 * whichever comes first (get_data_at_time_or_control), so that a command is acknowledged at
 * once even while the record is awaited, and sends its answer for the same time with
 * send_data.
 *
 * One thread of the program's own, plus the data line's receiver thread. Connecting is
 * retried for a bounded time; a lost room or a silent one ends the program with a message
 * and a non-zero status.
 *
 *   thermostat [--host localhost] [--port 6724] ...   (thermostat --help lists them all) */
#include <stdio.h>

#include "example_support.h"
#include "quv/quv.h"

#define SETPOINT 20.0       /* C */
#define HYSTERESIS 0.5      /* C on either side of the setpoint */
#define BASE_POWER 1500.0   /* W at the setpoint */
#define GAIN 500.0          /* W per C below the setpoint */
#define MAX_POWER 2000.0    /* W */
#define RETRY_MS 100        /* between two connect attempts */
#define CONTROL_POLL_MS 200 /* control wait while not running */

/* The ports the thermostat exchanges: the room's state in, the heater's answer out. */
static const ExPortShape kInputs = {"integer,dreal,dreal", "step, temperature, step length"};
static const ExPortShape kOutputs = {"boolean,dreal", "heater on, heater power"};

typedef struct Options {
  const char *host;
  int port;
  int wait_ms;
  int idle_ms;
  const char *ports;
  const char *daemon_host; /* null: no registration */
} Options;

static void usage(FILE *out) {
  fputs(
      "Usage: thermostat [options]\n"
      "\n"
      "The driven component of the example coupled simulation: a thermostat that switches\n"
      "the room's heater on below 19.5 C and off above 20.5 C, with a power of\n"
      "min(2000, 1500 + 500 (20 - T)) W while on. It connects to the room (control, then\n"
      "the room's output, then its input), obeys the run, pause and terminate commands of\n"
      "the room's controller, acknowledging each at once, and answers the room's record of\n"
      "every step with its own for the same simulation time. Start the room first.\n"
      "docs/guide.md shows how to couple programs of your own the same way.\n"
      "\n"
      "Options:\n"
      "  --host HOST          host of the room (default localhost)\n"
      "  --port PORT          the room's TCP port, 1 to 65535 (default 6724)\n"
      "  --wait-ms MS         how long to retry connecting to the room (default 10000)\n"
      "  --idle-ms MS         give up when the room sends nothing for this long\n"
      "                       (default 30000)\n"
      "  --ports FILE         port configuration file (default: thermostat.ports beside the\n"
      "                       program)\n"
      "  --daemon-host HOST   host of quv-registryd, which listens on port 6723\n"
      "                       (default localhost)\n"
      "  --no-daemon          do not register with quv-registryd\n"
      "  --check-options      check the other options and exit: 0 when they are good,\n"
      "                       2 with a message when not\n"
      "  -h, --help           show this text and exit\n"
      "\n"
      "Exit status: 0 when the room terminated it, 1 when it could not start (port file, no\n"
      "room to connect to), 2 for a bad option, 3 when the room was lost or fell silent.\n",
      out);
}

static int parse_options(int argc, char **argv, Options *options, int *help) {
  static char default_ports[1024];
  const char *daemon_host = "localhost";
  int no_daemon, status;
  /* Name, then the text or the number and its range. */
  const ExOption table[] = {{"--host", &options->host, NULL, 0, 0},
                            {"--ports", &options->ports, NULL, 0, 0},
                            {"--daemon-host", &daemon_host, NULL, 0, 0},
                            {"--port", NULL, &options->port, 1, 65535},
                            {"--wait-ms", NULL, &options->wait_ms, 1, 600000},
                            {"--idle-ms", NULL, &options->idle_ms, 1, 3600000}};
  ex_beside_program(argv[0], "thermostat.ports", default_ports, sizeof default_ports);
  options->host = "localhost";
  options->port = 6724;
  options->wait_ms = 10000;
  options->idle_ms = 30000;
  options->ports = default_ports;
  status = ex_parse_options("thermostat", argc, argv, table, (int)(sizeof table / sizeof table[0]),
                            &no_daemon, help);
  if (status != 0 || *help) return status;
  options->daemon_host = no_daemon ? NULL : daemon_host;
  return 0;
}

static void register_with_daemon(const Options *options) {
  char description[200];
  sprintf(description,
          "thermostat: hysteresis thermostat of the Quvarion example, room at %.60s:%d",
          options->host, options->port);
  ex_register_with_daemon("thermostat", options->daemon_host, description);
}

/* Connects one client, retrying until the deadline: the room may not listen yet. A failed
 * connect leaves the socket unusable, so each attempt makes a new client. */
static QuvClient *connect_to_room(const Options *options, double deadline) {
  for (;;) {
    QuvClient *client = new_client_struct(options->host, options->port);
    if (!client) {
      fprintf(stderr, "thermostat: cannot resolve the room's host '%s'\n", options->host);
      return NULL;
    }
    if (connect_client_struct(client)) return client;
    free_client_struct(client);
    if (ex_now_ms() + RETRY_MS > deadline) return NULL;
    ex_sleep_ms(RETRY_MS);
  }
}

/* The three connections in the room's order; 1 when all are made. */
static int connect_clients(const Options *options, QuvClient *clients[3]) {
  static const char *const kNames[] = {"control", "input", "output"};
  double deadline = ex_now_ms() + options->wait_ms;
  int i;
  for (i = 0; i < 3; ++i) {
    clients[i] = connect_to_room(options, deadline);
    if (clients[i]) continue;
    if (i == 0)
      fprintf(stderr,
              "thermostat: could not connect to the room at %s:%d within %.1f s (is the room "
              "running?)\n",
              options->host, options->port, options->wait_ms / 1000.0);
    else
      fprintf(stderr, "thermostat: could not open the %s connection to the room at %s:%d\n",
              kNames[i], options->host, options->port);
    return 0;
  }
  printf("thermostat: connected to the room at %s:%d (control, input, output)\n", options->host,
         options->port);
  return 1;
}

/* The heater's state for a room temperature; the state in between the thresholds holds. */
static void decide(double temperature, int *heater_on, double *power) {
  if (temperature < SETPOINT - HYSTERESIS) *heater_on = 1;
  if (temperature > SETPOINT + HYSTERESIS) *heater_on = 0;
  *power = BASE_POWER + GAIN * (SETPOINT - temperature);
  if (*power > MAX_POWER) *power = MAX_POWER;
  if (!*heater_on) *power = 0.0;
}

static int lost_room(const char *what) {
  fprintf(stderr, "thermostat: lost the room (%s: %s); exiting\n", what,
          mc_error_msgs[QUV_DATA_CONNECTION_LOST]);
  return EXIT_LOST;
}

/* Obeys the controller and answers every step until terminate; the exit status. */
static int serve(const Options *options, int control, int output, QuvDataline *records,
                 QuvData *inputs, QuvData *outputs) {
  int running = 0, ever_ran = 0, heater_on = 0, answers = 0;
  double next_time = 0.0, last_heard = ex_now_ms();

  for (;;) {
    /* While running, wait for the room's next record or a command, whichever comes first:
       a command is acknowledged at once, even while the record is awaited. */
    int found =
        running ? get_data_at_time_or_control(records, next_time, control, CONTROL_POLL_MS, inputs)
                : 2 * is_socket_ready_toread(control, CONTROL_POLL_MS);
    if (found == 2) {
      int command = 0;
      if (!receive_control(control, &command)) {
        if (get_last_error() != QUV_NO_ERROR) return lost_room("control connection");
        fprintf(stderr,
                "thermostat: warning: a frame on the control connection was not a "
                "command; ignored\n");
        continue;
      }
      send_ack(control);
      last_heard = ex_now_ms();
      if (command == CONTROL_RUN && !running) {
        running = 1;
        if (ever_ran)
          printf("thermostat: resumed; next step at t = %.1f s\n", next_time);
        else
          printf("thermostat: running\n");
        ever_ran = 1;
      } else if (command == CONTROL_PAUSE && running) {
        running = 0;
        printf("thermostat: paused after %d answers (no step came for 2 s)\n", answers);
      } else if (command == CONTROL_TERMINATE) {
        printf("thermostat: terminated by its controller after %d answers\n", answers);
        return EXIT_OK;
      }
      continue;
    }

    if (found == 1) {
      int step = get_integer(inputs, 0);
      double power;
      decide(get_dreal(inputs, 1), &heater_on, &power);
      set_boolean(outputs, 0, (int16_t)heater_on);
      set_dreal(outputs, 1, power);
      set_time(outputs, get_time(inputs));
      if (!send_data(output, outputs)) return lost_room("output connection");
      ++answers;
      /* The room computes each time as step times step length; so does the lookup. */
      next_time = (step + 1) * get_dreal(inputs, 2);
      last_heard = ex_now_ms();
      continue;
    }
    if (running && get_dataline_stopped(records)) return lost_room("input connection");

    if (ex_now_ms() - last_heard > options->idle_ms) {
      fprintf(stderr, "thermostat: nothing from the room for %.1f s; giving up\n",
              options->idle_ms / 1000.0);
      return EXIT_LOST;
    }
  }
}

int main(int argc, char **argv) {
  Options options;
  ExPorts ports;
  QuvData *inputs = NULL, *outputs = NULL;
  QuvClient *clients[3] = {NULL, NULL, NULL}; /* control, input, output */
  QuvDataline *records = NULL;
  int help, check_only, status, i;

  setvbuf(stdout, NULL, _IONBF, 0);
  check_only = ex_take_flag(&argc, argv, "--check-options");
  status = parse_options(argc, argv, &options, &help);
  if (status != 0) return status;
  if (help) {
    usage(stdout);
    return EXIT_OK;
  }
  if (check_only) return EXIT_OK;
  if (init_network() != 0) {
    fprintf(stderr, "thermostat: the socket layer did not start\n");
    return EXIT_SETUP;
  }
  status = EXIT_SETUP;
  if (!ex_load_ports("thermostat", options.ports, &kInputs, &kOutputs, &ports, &inputs, &outputs))
    goto done;
  printf(
      "thermostat: heater on below %.1f C, off above %.1f C; power min(%.0f, %.0f + %.0f "
      "(%.0f - T)) W\n",
      SETPOINT - HYSTERESIS, SETPOINT + HYSTERESIS, MAX_POWER, BASE_POWER, GAIN, SETPOINT);
  /* Before connecting: once connected, the room's first run command waits for an ack. */
  register_with_daemon(&options);
  /* A registration that failed may have left a code; the loop reads it for lost peers. */
  init_get_last_error();
  if (!connect_clients(&options, clients)) goto done;

  records = new_dataline(ports.in_number, ports.in_types);
  if (!records || !init_dataline(records, get_sockfd(clients[1]))) {
    fprintf(stderr, "thermostat: cannot start the data line for the room's records\n");
    goto done;
  }
  status =
      serve(&options, get_sockfd(clients[0]), get_sockfd(clients[2]), records, inputs, outputs);

done:
  free_dataline(records);
  for (i = 0; i < 3; ++i) free_client_struct(clients[i]);
  free_data(inputs, 1);
  free_data(outputs, 1);
  clean_network();
  return status;
}
