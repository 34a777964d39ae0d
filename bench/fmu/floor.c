/* The floor of the FMU benchmarks: the least a program can do to run a chain or a star of
 * co-simulation FMUs and record them. It loads the FMU's binary with dlopen, makes N
 * instances named m1 .. mN, and steps them Jacobi (every input from the step before) in the
 * order and with the calls quv-fmu makes for quv-run: at the first time setup, the inputs,
 * initialisation; at each later time t one fmi2DoStep from the time before to t, then the
 * inputs; then the outputs. It writes the CSV quv-run writes (numbers formatted by the same
 * std::to_chars, shortest_number.h), through one buffered stream.
 *
 * With --processes each instance runs in a child process of its own that loads the binary
 * itself, and the parent sends each one its input and reads its output over TCP on loopback,
 * one blocking write and read each a step: the floor of a runner whose components are
 * processes. With --threads T, T threads (the main thread counted) step the instances of a
 * step between two barriers, each taking the next one left: the floor of a runner that steps
 * its FMUs in parallel. With --calibrate US it prints the count of the heavy FMU's `iterations`
 * parameter whose doStep takes US microseconds here. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fmi2_functions.h"
#include "shortest_number.h"

#define MAX_SETS 8

typedef struct Options {
  const char *binary, *guid, *out, *topology;
  long count, steps;
  double start, step, input_start;
  fmi2ValueReference input_vr, output_vr, iterations_vr;
  fmi2ValueReference set_vr[MAX_SETS];
  fmi2Integer set_value[MAX_SETS];
  int sets, processes;
  long threads;
  double calibrate_us;
} Options;

typedef struct Fmu {
  fmi2InstantiateFunction *instantiate;
  fmi2FreeInstanceFunction *free_instance;
  fmi2SetupExperimentFunction *setup_experiment;
  fmi2ComponentFunction *enter_initialization, *exit_initialization, *terminate;
  fmi2DoStepFunction *do_step;
  fmi2GetRealFunction *get_real;
  fmi2SetRealFunction *set_real;
  fmi2SetIntegerFunction *set_integer;
} Fmu;

/* One instance and the time it has reached. */
typedef struct Instance {
  fmi2Component component;
  double time;
} Instance;

static void fail(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fputs("quv_fmu_floor: ", stderr);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
  va_end(arguments);
  exit(1);
}

static void log_fmi2(fmi2ComponentEnvironment environment, fmi2String name, fmi2Status status,
                     fmi2String category, fmi2String message, ...) {
  va_list arguments;
  (void)environment;
  (void)category;
  va_start(arguments, message);
  fprintf(stderr, "quv_fmu_floor: %s (status %d): ", name, (int)status);
  vfprintf(stderr, message, arguments);
  fputc('\n', stderr);
  va_end(arguments);
}

static const fmi2CallbackFunctions callbacks = {log_fmi2, calloc, free, NULL, NULL};

/* Sets a function pointer from dlsym's object pointer; ISO C has no cast between the two,
 * POSIX guarantees that the bytes are the same. */
#define LOOKUP(library, slot, name)                    \
  do {                                                 \
    void *function_ = dlsym(library, name);            \
    if (!function_) fail("the binary lacks %s", name); \
    memcpy(&(slot), &function_, sizeof function_);     \
  } while (0)

static Fmu load(const char *binary) {
  Fmu fmu;
  void *library = dlopen(binary, RTLD_NOW | RTLD_LOCAL);
  if (!library) fail("cannot load %s: %s", binary, dlerror());
  LOOKUP(library, fmu.instantiate, "fmi2Instantiate");
  LOOKUP(library, fmu.free_instance, "fmi2FreeInstance");
  LOOKUP(library, fmu.setup_experiment, "fmi2SetupExperiment");
  LOOKUP(library, fmu.enter_initialization, "fmi2EnterInitializationMode");
  LOOKUP(library, fmu.exit_initialization, "fmi2ExitInitializationMode");
  LOOKUP(library, fmu.terminate, "fmi2Terminate");
  LOOKUP(library, fmu.do_step, "fmi2DoStep");
  LOOKUP(library, fmu.get_real, "fmi2GetReal");
  LOOKUP(library, fmu.set_real, "fmi2SetReal");
  LOOKUP(library, fmu.set_integer, "fmi2SetInteger");
  return fmu;
}

static void check(fmi2Status status, const char *function, long index) {
  if (status >= fmi2Error) fail("m%ld: %s returned status %d", index + 1, function, (int)status);
}

/* Instantiates instance `index` (named m<index+1>) and applies the --set values. */
static Instance make_instance(const Fmu *fmu, const Options *options, long index) {
  Instance instance;
  char name[32];
  int i;
  snprintf(name, sizeof name, "m%ld", index + 1);
  instance.component =
      fmu->instantiate(name, fmi2CoSimulation, options->guid, "", &callbacks, fmi2False, fmi2False);
  if (!instance.component) fail("%s: fmi2Instantiate gave no instance", name);
  for (i = 0; i < options->sets; ++i)
    check(fmu->set_integer(instance.component, &options->set_vr[i], 1, &options->set_value[i]),
          "fmi2SetInteger", index);
  instance.time = options->start;
  return instance;
}

/* Brings the instance to time t (k = 0: initialises it there), sets its input, reads its
 * output: what quv-fmu does for one record. */
static double answer(const Fmu *fmu, const Options *options, Instance *instance, long k, double t,
                     double input, long index) {
  fmi2Component c = instance->component;
  double output = 0.0;
  if (k == 0) {
    check(fmu->setup_experiment(c, fmi2False, 0.0, t, fmi2False, 0.0), "fmi2SetupExperiment",
          index);
    check(fmu->set_real(c, &options->input_vr, 1, &input), "fmi2SetReal", index);
    check(fmu->enter_initialization(c), "fmi2EnterInitializationMode", index);
    check(fmu->exit_initialization(c), "fmi2ExitInitializationMode", index);
  } else {
    check(fmu->do_step(c, instance->time, t - instance->time, fmi2True), "fmi2DoStep", index);
    check(fmu->set_real(c, &options->input_vr, 1, &input), "fmi2SetReal", index);
  }
  instance->time = t;
  check(fmu->get_real(c, &options->output_vr, 1, &output), "fmi2GetReal", index);
  return output;
}

static void finish(const Fmu *fmu, Instance *instance, long index) {
  check(fmu->terminate(instance->component), "fmi2Terminate", index);
  fmu->free_instance(instance->component);
}

/* The instance whose output feeds instance i, or -1: the one before it in a chain, the
 * first in a star. */
static long source_of(const Options *options, long i) {
  if (i == 0) return -1;
  return strcmp(options->topology, "star") == 0 ? 0 : i - 1;
}

static FILE *open_record(const Options *options) {
  FILE *out = fopen(options->out, "w");
  long i;
  if (!out) fail("cannot write %s: %s", options->out, strerror(errno));
  fputs("time", out);
  for (i = 0; i < options->count; ++i) fprintf(out, ",m%ld.y", i + 1);
  fputc('\n', out);
  return out;
}

static void write_row(FILE *out, double t, const double *outputs, long count) {
  char text[SHORTEST_NUMBER_SIZE];
  long i;
  shortest_number(t, text);
  fputs(text, out);
  for (i = 0; i < count; ++i) {
    shortest_number(outputs[i], text);
    fputc(',', out);
    fputs(text, out);
  }
  fputc('\n', out);
}

static void close_record(FILE *out, const char *path) {
  if (fclose(out) != 0) fail("cannot write %s", path);
}

/* Every instance's input at step k from the outputs of the step before. */
static void jacobi_inputs(const Options *options, long k, const double *previous, double *inputs) {
  long i;
  for (i = 0; i < options->count; ++i) {
    long source = source_of(options, i);
    inputs[i] = (k > 0 && source >= 0) ? previous[source] : options->input_start;
  }
}

/* The instances and values of a run in one process, and the step that its threads are at.
 * Between the two barriers of a step each thread takes the next instance not yet taken until
 * none is left (so that a thread that the machine slows down takes fewer) and writes only the
 * outputs of those it took; the main thread writes the inputs and the step before the first
 * barrier and reads the outputs after the second. */
typedef struct Team {
  const Fmu *fmu;
  const Options *options;
  Instance *instances;
  double *inputs, *outputs;
  long k;
  double t;
  int stop;
  atomic_long next; /* the next instance to take in this step */
  pthread_barrier_t start, done;
} Team;

static void step_share(Team *team) {
  long i;
  while ((i = atomic_fetch_add_explicit(&team->next, 1, memory_order_relaxed)) <
         team->options->count)
    team->outputs[i] =
        answer(team->fmu, team->options, &team->instances[i], team->k, team->t, team->inputs[i], i);
}

static void *work_steps(void *argument) {
  Team *team = argument;
  for (;;) {
    pthread_barrier_wait(&team->start);
    if (team->stop) return NULL;
    step_share(team);
    pthread_barrier_wait(&team->done);
  }
}

static void run_in_process(const Options *options) {
  Fmu fmu = load(options->binary);
  long n = options->count, i, k;
  const unsigned threads = (unsigned)options->threads;
  pthread_t *helpers = calloc(threads, sizeof *helpers);
  Team team;
  FILE *out = open_record(options);
  team.fmu = &fmu;
  team.options = options;
  team.instances = calloc((size_t)n, sizeof *team.instances);
  team.inputs = calloc((size_t)n, sizeof *team.inputs);
  team.outputs = calloc((size_t)n, sizeof *team.outputs);
  team.stop = 0;
  if (!team.instances || !team.inputs || !team.outputs || !helpers) fail("out of memory");
  for (i = 0; i < n; ++i) team.instances[i] = make_instance(&fmu, options, i);
  pthread_barrier_init(&team.start, NULL, threads);
  pthread_barrier_init(&team.done, NULL, threads);
  for (i = 1; i < (long)threads; ++i)
    if (pthread_create(&helpers[i], NULL, work_steps, &team) != 0) fail("no thread");
  for (k = 0; k < options->steps; ++k) {
    team.k = k;
    team.t = options->start + (double)k * options->step;
    jacobi_inputs(options, k, team.outputs, team.inputs);
    atomic_store_explicit(&team.next, 0, memory_order_relaxed);
    if (threads > 1) pthread_barrier_wait(&team.start);
    step_share(&team);
    if (threads > 1) pthread_barrier_wait(&team.done);
    write_row(out, team.t, team.outputs, n);
  }
  team.stop = 1;
  if (threads > 1) pthread_barrier_wait(&team.start);
  for (i = 1; i < (long)threads; ++i) pthread_join(helpers[i], NULL);
  pthread_barrier_destroy(&team.start);
  pthread_barrier_destroy(&team.done);
  for (i = 0; i < n; ++i) finish(&fmu, &team.instances[i], i);
  close_record(out, options->out);
  free(team.instances);
  free(team.inputs);
  free(team.outputs);
  free(helpers);
}

/* What goes over a child's connection each step, both ways; a NaN time ends the child. */
typedef struct Message {
  double time;
  double value;
} Message;

static void send_all(int socket, const void *bytes, size_t size) {
  const char *next = bytes;
  while (size > 0) {
    ssize_t sent = send(socket, next, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail("send: %s", strerror(errno));
    next += sent;
    size -= (size_t)sent;
  }
}

/* False when the peer closed the connection before the first byte. */
static int receive_all(int socket, void *bytes, size_t size) {
  char *next = bytes;
  size_t left = size;
  while (left > 0) {
    ssize_t got = recv(socket, next, left, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 && left == size) return 0;
    if (got <= 0) fail("recv: %s", got == 0 ? "connection closed" : strerror(errno));
    next += got;
    left -= (size_t)got;
  }
  return 1;
}

static void no_delay(int socket) {
  int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static void serve_child(const Options *options, long index, unsigned short port) {
  struct sockaddr_in address;
  int connection = socket(AF_INET, SOCK_STREAM, 0);
  int32_t number = (int32_t)index;
  Fmu fmu;
  Instance instance;
  Message message;
  long k = 0;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connection < 0 || connect(connection, (struct sockaddr *)&address, sizeof address) != 0)
    fail("m%ld: cannot connect: %s", index + 1, strerror(errno));
  no_delay(connection);
  send_all(connection, &number, sizeof number);
  fmu = load(options->binary);
  instance = make_instance(&fmu, options, index);
  while (receive_all(connection, &message, sizeof message) && !isnan(message.time)) {
    message.value = answer(&fmu, options, &instance, k++, message.time, message.value, index);
    send_all(connection, &message, sizeof message);
  }
  finish(&fmu, &instance, index);
  close(connection);
  exit(0);
}

static void run_in_processes(const Options *options) {
  long n = options->count, i, k;
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int *connections = calloc((size_t)n, sizeof *connections);
  pid_t *children = calloc((size_t)n, sizeof *children);
  double *inputs = calloc((size_t)n, sizeof *inputs);
  double *outputs = calloc((size_t)n, sizeof *outputs);
  FILE *out;
  Message message;
  if (!connections || !children || !inputs || !outputs) fail("out of memory");
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
      listen(listener, (int)n) != 0 ||
      getsockname(listener, (struct sockaddr *)&address, &length) != 0)
    fail("cannot listen on loopback: %s", strerror(errno));
  fflush(NULL);
  for (i = 0; i < n; ++i) {
    children[i] = fork();
    if (children[i] < 0) fail("fork: %s", strerror(errno));
    if (children[i] == 0) {
      close(listener);
      serve_child(options, i, ntohs(address.sin_port));
    }
  }
  for (i = 0; i < n; ++i) {
    int32_t number = -1;
    int connection = accept(listener, NULL, NULL);
    if (connection < 0) fail("accept: %s", strerror(errno));
    no_delay(connection);
    if (!receive_all(connection, &number, sizeof number) || number < 0 || number >= n)
      fail("a child sent no index");
    connections[number] = connection;
  }
  close(listener);
  out = open_record(options);
  for (k = 0; k < options->steps; ++k) {
    message.time = options->start + (double)k * options->step;
    jacobi_inputs(options, k, outputs, inputs);
    for (i = 0; i < n; ++i) {
      message.value = inputs[i];
      send_all(connections[i], &message, sizeof message);
    }
    for (i = 0; i < n; ++i) {
      if (!receive_all(connections[i], &message, sizeof message)) fail("m%ld ended", i + 1);
      outputs[i] = message.value;
    }
    write_row(out, options->start + (double)k * options->step, outputs, n);
  }
  message.time = NAN;
  for (i = 0; i < n; ++i) send_all(connections[i], &message, sizeof message);
  for (i = 0; i < n; ++i) {
    int status = 0;
    if (waitpid(children[i], &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("m%ld did not end cleanly", i + 1);
    close(connections[i]);
  }
  close_record(out, options->out);
  free(connections);
  free(children);
  free(inputs);
  free(outputs);
}

static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + 1e-9 * (double)now.tv_nsec;
}

/* The iterations whose doStep takes options->calibrate_us: the fastest of five rounds of
 * steps with a trial count, scaled. */
static void calibrate(const Options *options) {
  const fmi2Integer trial = 100000;
  Fmu fmu = load(options->binary);
  Instance instance = make_instance(&fmu, options, 0);
  double best = INFINITY;
  long round, k = 0;
  check(fmu.set_integer(instance.component, &options->iterations_vr, 1, &trial), "fmi2SetInteger",
        0);
  answer(&fmu, options, &instance, k++, options->start, 0.0, 0);
  for (round = 0; round < 5; ++round) {
    const double begin = seconds_now();
    int s;
    for (s = 0; s < 20; ++s, ++k)
      answer(&fmu, options, &instance, k, options->start + (double)k * options->step, 0.0, 0);
    const double each = (seconds_now() - begin) / 20;
    if (each < best) best = each;
  }
  finish(&fmu, &instance, 0);
  printf("%.0f\n", ceil(trial * options->calibrate_us * 1e-6 / best));
}

static void usage(void) {
  fputs(
      "usage: quv_fmu_floor --binary LIB.so --guid TOKEN --count N --topology chain|star\n"
      "         --steps S --step H [--start T0] --input-vr VR --output-vr VR\n"
      "         [--input-start U] [--set VR=INTEGER]... --out FILE.csv\n"
      "         [--processes | --threads T]\n"
      "       quv_fmu_floor --binary LIB.so --guid TOKEN --input-vr VR --output-vr VR\n"
      "         --step H --iterations-vr VR --calibrate MICROSECONDS\n",
      stderr);
  exit(2);
}

static Options parse(int argc, char **argv) {
  static const struct option known[] = {{"binary", required_argument, 0, 'b'},
                                        {"guid", required_argument, 0, 'g'},
                                        {"count", required_argument, 0, 'n'},
                                        {"topology", required_argument, 0, 't'},
                                        {"steps", required_argument, 0, 's'},
                                        {"step", required_argument, 0, 'h'},
                                        {"start", required_argument, 0, 'a'},
                                        {"input-vr", required_argument, 0, 'i'},
                                        {"output-vr", required_argument, 0, 'o'},
                                        {"input-start", required_argument, 0, 'u'},
                                        {"set", required_argument, 0, 'v'},
                                        {"out", required_argument, 0, 'f'},
                                        {"processes", no_argument, 0, 'p'},
                                        {"calibrate", required_argument, 0, 'c'},
                                        {"iterations-vr", required_argument, 0, 'r'},
                                        {"threads", required_argument, 0, 'j'},
                                        {0, 0, 0, 0}};
  Options options;
  int option;
  memset(&options, 0, sizeof options);
  options.topology = "chain";
  options.count = 1;
  options.step = 1e-3;
  options.threads = 1;
  while ((option = getopt_long(argc, argv, "", known, NULL)) != -1) {
    switch (option) {
      case 'b':
        options.binary = optarg;
        break;
      case 'g':
        options.guid = optarg;
        break;
      case 'n':
        options.count = strtol(optarg, NULL, 10);
        break;
      case 't':
        options.topology = optarg;
        break;
      case 's':
        options.steps = strtol(optarg, NULL, 10);
        break;
      case 'h':
        options.step = strtod(optarg, NULL);
        break;
      case 'a':
        options.start = strtod(optarg, NULL);
        break;
      case 'i':
        options.input_vr = (fmi2ValueReference)strtoul(optarg, NULL, 10);
        break;
      case 'o':
        options.output_vr = (fmi2ValueReference)strtoul(optarg, NULL, 10);
        break;
      case 'u':
        options.input_start = strtod(optarg, NULL);
        break;
      case 'f':
        options.out = optarg;
        break;
      case 'j':
        options.threads = strtol(optarg, NULL, 10);
        break;
      case 'p':
        options.processes = 1;
        break;
      case 'c':
        options.calibrate_us = strtod(optarg, NULL);
        break;
      case 'r':
        options.iterations_vr = (fmi2ValueReference)strtoul(optarg, NULL, 10);
        break;
      case 'v': {
        char *value = strchr(optarg, '=');
        if (!value || options.sets == MAX_SETS) usage();
        options.set_vr[options.sets] = (fmi2ValueReference)strtoul(optarg, NULL, 10);
        options.set_value[options.sets++] = (fmi2Integer)strtol(value + 1, NULL, 10);
        break;
      }
      default:
        usage();
    }
  }
  if (!options.binary || !options.guid || options.count < 1 || options.step <= 0 ||
      options.threads < 1 || options.threads > 1024)
    usage();
  if (options.calibrate_us <= 0 &&
      (!options.out || options.steps < 1 ||
       (strcmp(options.topology, "chain") != 0 && strcmp(options.topology, "star") != 0)))
    usage();
  return options;
}

int main(int argc, char **argv) {
  Options options = parse(argc, argv);
  if (options.calibrate_us > 0)
    calibrate(&options);
  else if (options.processes)
    run_in_processes(&options);
  else
    run_in_process(&options);
  return 0;
}
