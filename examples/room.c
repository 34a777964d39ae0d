/* The controlling component of the example coupled simulation: a heated room,
 *
 *   dT/dt = (P - k (T - T_out)) / C,
 *
 * stepped with a fixed step by explicit Euler. The room listens with a QuvServer for the
 * thermostat's control, output and input connections (named from the room's side), registers
 * the server with a QuvController and, at every step, calls step_controller (the first step
 * and the first after a pause send run to the thermostat), sends the step number, the room
 * temperature and the step length with send_data, and reads the heater's state and power for
 * the same simulation time from a data line with get_data_at_time. Midway it stops stepping;
 * after 2 s the controller's pause thread pauses the thermostat, and the next step resumes it.
 * term_controller terminates the thermostat at the end.
 *
 * One thread of the program's own; the library adds the data line's receiver thread and the
 * controller's pause thread. Every wait is bounded, so a thermostat that never comes, dies or
 * stops answering ends the room with a message and a non-zero status.
 *
 *   room [--port 6724] [--steps 30] [--pause-ms 3000] ...   (room --help lists them all) */
#include <stdio.h>
#include <stdlib.h>

#include "example_support.h"
#include "quv/quv.h"

/* The room's physics. */
#define HEAT_CAPACITY 1.0e5 /* J/K */
#define LOSS 50.0           /* W/K */
#define OUTSIDE 5.0         /* C */
#define START 15.0          /* C */
#define STEP_SECONDS 60.0   /* s of simulation time */

/* The following connections of the thermostat come right after its control connection. */
#define NEXT_CONNECTION_MS 5000

/* The ports the room exchanges: the thermostat's answer in, the room's state out. */
static const ExPortShape kInputs = {"boolean,dreal", "heater on, heater power"};
static const ExPortShape kOutputs = {"integer,dreal,dreal", "step, temperature, step length"};

typedef struct Options {
  int port;
  int steps;
  int pause_ms;
  int pause_at; /* -1: half of steps */
  int step_delay_ms;
  int wait_ms;
  int answer_timeout_ms;
  const char *ports;
  const char *daemon_host; /* null: no registration */
  const char *csv;         /* null: no table file */
} Options;

static void usage(FILE *out) {
  fputs(
      "Usage: room [options]\n"
      "\n"
      "The controlling component of the example coupled simulation: a heated room,\n"
      "  dT/dt = (P - k (T - T_out)) / C,  C = 100000 J/K, k = 50 W/K, T_out = 5 C, T(0) = 15 C,\n"
      "stepped every 60 s of simulation time. It waits for the thermostat's connections,\n"
      "registers it with a controller and, at each step, sends the room temperature and\n"
      "reads back the heater's state and power for the same time. Midway it stops stepping,\n"
      "so that the controller's watchdog pauses the thermostat after 2 s; the next step\n"
      "resumes it. At the end it terminates the thermostat and prints a summary.\n"
      "\n"
      "The thermostat connects control first, then the room's output, then its input:\n"
      "the order names the connections. It acknowledges every command within a second.\n"
      "docs/guide.md shows how to couple programs of your own the same way.\n"
      "\n"
      "Options:\n"
      "  --port PORT              TCP port to listen on, 1 to 65535 (default 6724)\n"
      "  --steps N                simulation steps, 1 to 100000 (default 30)\n"
      "  --pause-ms MS            how long the steps stop midway: 0 for no stop, up to 1500\n"
      "                           for a stop too short to pause, or 2500 to 600000\n"
      "                           (default 3000)\n"
      "  --pause-at STEP          the step before which they stop, 1 to steps - 1\n"
      "                           (default: half of --steps)\n"
      "  --step-delay-ms MS       wall-clock time between steps, 0 to 1000 (default 100)\n"
      "  --wait-ms MS             how long to wait for the thermostat to connect\n"
      "                           (default 15000)\n"
      "  --answer-timeout-ms MS   how long to wait for each answer (default 5000)\n"
      "  --ports FILE             port configuration file (default: room.ports beside the\n"
      "                           program)\n"
      "  --daemon-host HOST       host of quv-registryd, which listens on port 6723\n"
      "                           (default localhost)\n"
      "  --no-daemon              do not register with quv-registryd\n"
      "  --csv FILE               also write the table to FILE as comma-separated values\n"
      "  -h, --help               show this text and exit\n"
      "\n"
      "The last line of output is machine-readable:\n"
      "  result: steps=N values=N median_ms=X worst_ms=X temperature=X\n"
      "Exit status: 0 when the run completed, 1 when it could not start (port file,\n"
      "listening port, no thermostat), 2 for a bad option, 3 when the thermostat was lost\n"
      "or stopped answering.\n",
      out);
}

/* 0 when the options are good, else the exit status; sets *help for --help. */
static int parse_options(int argc, char **argv, Options *options, int *help) {
  static char default_ports[1024];
  const char *daemon_host = "localhost";
  int no_daemon, status;
  /* Name, then the text or the number and its range. */
  const ExOption table[] = {{"--ports", &options->ports, NULL, 0, 0},
                            {"--csv", &options->csv, NULL, 0, 0},
                            {"--daemon-host", &daemon_host, NULL, 0, 0},
                            {"--port", NULL, &options->port, 1, 65535},
                            {"--steps", NULL, &options->steps, 1, 100000},
                            {"--pause-ms", NULL, &options->pause_ms, 0, 600000},
                            {"--pause-at", NULL, &options->pause_at, 1, 100000},
                            {"--step-delay-ms", NULL, &options->step_delay_ms, 0, 1000},
                            {"--wait-ms", NULL, &options->wait_ms, 1, 600000},
                            {"--answer-timeout-ms", NULL, &options->answer_timeout_ms, 1, 600000}};
  ex_beside_program(argv[0], "room.ports", default_ports, sizeof default_ports);
  options->port = 6724;
  options->steps = 30;
  options->pause_ms = 3000;
  options->pause_at = -1;
  options->step_delay_ms = 100;
  options->wait_ms = 15000;
  options->answer_timeout_ms = 5000;
  options->ports = default_ports;
  options->csv = NULL;
  status = ex_parse_options("room", argc, argv, table, (int)(sizeof table / sizeof table[0]),
                            &no_daemon, help);
  if (status != 0 || *help) return status;
  /* The watchdog pauses after 2000 ms without a step, give or take 50 ms: a stop near that
   * length would race the pause broadcast against the next step's run command. */
  if (options->pause_ms > 1500 && options->pause_ms < 2500) {
    fprintf(stderr,
            "room: --pause-ms %d is too close to the watchdog's 2 s: use at most 1500 (no "
            "pause) or at least 2500 (a pause)\nTry 'room --help'.\n",
            options->pause_ms);
    return EXIT_USAGE;
  }
  options->daemon_host = no_daemon ? NULL : daemon_host;
  /* The default stops halfway, and not at all in a run of one step. A stop asked for comes
   * between two steps, so that a step after it resumes the thermostat. */
  if (options->pause_at < 0) {
    options->pause_at = options->steps / 2;
  } else if (options->pause_at >= options->steps) {
    if (options->steps < 2)
      fprintf(stderr, "room: --pause-at %d lies beyond the %d step: a stop needs 2 steps or more\n",
              options->pause_at, options->steps);
    else
      fprintf(stderr,
              "room: --pause-at %d lies beyond the %d steps: the stop comes before one of steps "
              "1 to %d\n",
              options->pause_at, options->steps, options->steps - 1);
    fprintf(stderr, "Try 'room --help'.\n");
    return EXIT_USAGE;
  }
  return 0;
}

/* The thermostat's three connections, control, output and input: the first within the room's
 * wait (a pending connection makes the listening socket readable), the other two within
 * NEXT_CONNECTION_MS each. The connections that did arrive stay in the server record, so the
 * one missing is named. */
static int accept_thermostat(QuvServer *server, const Options *options) {
  static const char *const kNames[] = {"control", "output", "input"};
  int opened;
  printf("room: listening on port %d; waiting up to %.1f s for the thermostat\n", options->port,
         options->wait_ms / 1000.0);
  if (is_socket_ready_toread(server->sockfd, options->wait_ms) != 1) {
    fprintf(stderr,
            "room: no thermostat connected within %.1f s (start it with: thermostat --port "
            "%d)\n",
            options->wait_ms / 1000.0, options->port);
    return 0;
  }
  if (accept_clients_connection_timed(server, 1, 1, 2 * NEXT_CONNECTION_MS)) {
    printf("room: thermostat connected (control, output, input)\n");
    return 1;
  }
  opened = (server->ctl_sockfd != -1) + (server->out_sockfd != -1) + (server->in_sockfd != -1);
  fprintf(stderr,
          "room: the peer opened %d of its 3 connections and not its %s connection within %.1f "
          "s\n",
          opened, kNames[opened], NEXT_CONNECTION_MS / 1000.0);
  return 0;
}

static void register_with_daemon(const Options *options) {
  char description[200];
  sprintf(description, "room: heated-room model of the Quvarion example, port %d, %d steps",
          options->port, options->steps);
  ex_register_with_daemon("room", options->daemon_host, description);
}

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* Why the step's exchange failed: the record could not be sent, the thermostat's connection
 * ended (the data line stopped, the last error is QUV_DATA_CONNECTION_LOST), or the
 * thermostat stayed silent. */
static void report_missing_answer(int step, double t, int sent, const Options *options) {
  if (!sent)
    fprintf(stderr, "room: lost the thermostat at step %d (t = %.1f s): sending failed; stopping\n",
            step, t);
  else if (get_last_error() == QUV_DATA_CONNECTION_LOST)
    fprintf(stderr, "room: lost the thermostat at step %d (t = %.1f s): %s; stopping\n", step, t,
            mc_error_msgs[QUV_DATA_CONNECTION_LOST]);
  else
    fprintf(stderr,
            "room: no answer from the thermostat for step %d (t = %.1f s) within %d ms; "
            "stopping\n",
            step, t, options->answer_timeout_ms);
}

/* The table as comma-separated values, one row per step; stop_before_ms is the stop before
 * the step (0 for all but the step after the pause), so that a plot can mark it. */
static FILE *open_csv(const char *path) {
  FILE *csv = fopen(path, "w");
  if (!csv) {
    fprintf(stderr, "room: cannot write the table to %s\n", path);
    return NULL;
  }
  fputs("step,time_s,temperature_c,heater_on,power_w,round_trip_ms,stop_before_ms\n", csv);
  return csv;
}

/* What a completed run reports. */
typedef struct Summary {
  int sent, received;
  double median_ms, worst_ms, temperature;
} Summary;

/* The simulation proper, once the thermostat is connected; the exit status. */
static int simulate(const Options *options, QuvServer *server, QuvController *controller,
                    QuvDataline *answers, QuvData *outputs, QuvData *inputs, FILE *csv,
                    Summary *summary) {
  double temperature = START, *round_trips;
  int step, n = options->steps;

  round_trips = (double *)malloc(sizeof(double) * (size_t)n);
  if (!round_trips) {
    fprintf(stderr, "room: out of memory\n");
    return EXIT_SETUP;
  }
  printf("\n step   time [s]   room [C]  heater  power [W]  round trip [ms]\n");
  for (step = 0; step < n; ++step) {
    double t = step * STEP_SECONDS, sent_at, power;
    int heater_on, sent, stop_ms = 0;

    if (step == options->pause_at && step > 0 && options->pause_ms > 0) {
      if (options->pause_ms >= 2500)
        printf(
            " -- no step for %.1f s: the watchdog pauses the thermostat after 2 s, the next "
            "step resumes it --\n",
            options->pause_ms / 1000.0);
      else
        printf(" -- no step for %.1f s: too short for the watchdog to pause the thermostat --\n",
               options->pause_ms / 1000.0);
      ex_sleep_ms(options->pause_ms);
      stop_ms = options->pause_ms;
    }

    /* The first step, and the first after a pause, broadcast run and wait for the ack. */
    step_controller(controller);

    set_integer(outputs, 0, step);
    set_dreal(outputs, 1, temperature);
    set_dreal(outputs, 2, STEP_SECONDS);
    set_time(outputs, t);
    sent_at = ex_now_ms();
    sent = send_data(server->out_sockfd, outputs);
    if (!sent || !get_data_at_time(answers, t, options->answer_timeout_ms, inputs)) {
      report_missing_answer(step, t, sent, options);
      free(round_trips);
      return EXIT_LOST;
    }
    round_trips[step] = ex_now_ms() - sent_at;

    heater_on = get_boolean(inputs, 0) != 0;
    power = get_dreal(inputs, 1);
    printf("%5d %10.1f %10.4f %7s %10.1f %16.3f\n", step, t, temperature, heater_on ? "on" : "off",
           power, round_trips[step]);
    if (csv)
      fprintf(csv, "%d,%.1f,%.6f,%d,%.3f,%.3f,%d\n", step, t, temperature, heater_on, power,
              round_trips[step], stop_ms);
    temperature +=
        STEP_SECONDS * ((heater_on ? power : 0.0) - LOSS * (temperature - OUTSIDE)) / HEAT_CAPACITY;
    if (options->step_delay_ms > 0 && step + 1 < n) ex_sleep_ms(options->step_delay_ms);
  }

  qsort(round_trips, (size_t)n, sizeof(double), compare_doubles);
  summary->sent = n * outputs->count;
  summary->received = n * inputs->count;
  summary->worst_ms = round_trips[n - 1];
  summary->median_ms =
      n % 2 ? round_trips[n / 2] : (round_trips[n / 2 - 1] + round_trips[n / 2]) / 2;
  summary->temperature = temperature;
  free(round_trips);
  return EXIT_OK;
}

static void print_summary(const Options *options, const Summary *summary) {
  int values = summary->sent + summary->received;
  printf(
      "\nsummary: %d steps, %d values exchanged (%d sent, %d received)\n"
      "         round trip per step (send to answer): median %.3f ms, worst %.3f ms\n"
      "         room at %.4f C after %.0f s of simulation time\n",
      options->steps, values, summary->sent, summary->received, summary->median_ms,
      summary->worst_ms, summary->temperature, options->steps * STEP_SECONDS);
  printf("result: steps=%d values=%d median_ms=%.3f worst_ms=%.3f temperature=%.4f\n",
         options->steps, values, summary->median_ms, summary->worst_ms, summary->temperature);
}

int main(int argc, char **argv) {
  Options options;
  ExPorts ports;
  Summary summary;
  QuvData *outputs = NULL, *inputs = NULL;
  QuvServer *server = NULL;
  QuvController *controller = NULL;
  QuvDataline *answers = NULL;
  FILE *csv = NULL;
  int help, status;

  /* Unbuffered, so that the table shows as it grows, also through a pipe. */
  setvbuf(stdout, NULL, _IONBF, 0);
  status = parse_options(argc, argv, &options, &help);
  if (status != 0) return status;
  if (help) {
    usage(stdout);
    return EXIT_OK;
  }
  if (init_network() != 0) {
    fprintf(stderr, "room: the socket layer did not start\n");
    return EXIT_SETUP;
  }
  status = EXIT_SETUP;
  if (options.csv && !(csv = open_csv(options.csv))) goto done;
  if (!ex_load_ports("room", options.ports, &kInputs, &kOutputs, &ports, &inputs, &outputs))
    goto done;
  printf("room: C = %.0f J/K, k = %.0f W/K, outside %.1f C, start %.1f C, step %.0f s\n",
         HEAT_CAPACITY, LOSS, OUTSIDE, START, STEP_SECONDS);

  server = new_server_struct(options.port);
  if (!server) {
    fprintf(stderr, "room: cannot listen on port %d (is it in use?)\n", options.port);
    goto done;
  }
  register_with_daemon(&options);
  /* A registration that failed may have left a code; from here on it tells of a lost peer,
   * which the data line's thread may report as soon as the connections are made. */
  init_get_last_error();
  if (!accept_thermostat(server, &options)) goto done;

  /* The answers arrive on the input connection; the data line's thread collects them. */
  answers = new_dataline(ports.in_number, ports.in_types);
  if (!answers || !init_dataline(answers, server->in_sockfd)) {
    fprintf(stderr, "room: cannot start the data line for the thermostat's answers\n");
    goto done;
  }
  controller = new_controller();
  if (!controller || !register_server(controller, server)) {
    fprintf(stderr, "room: cannot make the controller\n");
    goto done;
  }

  status = simulate(&options, server, controller, answers, outputs, inputs, csv, &summary);
  if (status == EXIT_OK) {
    /* Sends terminate, reads the ack, and waits for the pause thread to end. */
    term_controller(controller);
    controller = NULL;
    printf("room: thermostat terminated\n");
    print_summary(&options, &summary);
  }

done:
  if (csv) fclose(csv);
  free_controller(controller);
  free_dataline(answers);
  free_server_struct(server);
  free_data(outputs, 1);
  free_data(inputs, 1);
  clean_network();
  return status;
}
