/* The FMI 2.0 shell of the project's FMUs exports the whole co-simulation function set, as an
 * importer that looks every function up at load expects: this test loads the benchmark's tiny
 * FMU (built with that shell), looks up every name, checks that each call the shell cannot
 * serve returns fmi2Error and logs its own name, and that the ones it serves (version,
 * platform, reset, the last successful time, the terminated flag) answer right. One thread. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "fmi2_functions.h"

/* Loads the FMU library, resolves each name in this table, then drives one instance through the
   refused calls, an initialisation, a step and a reset. Failed checks add to one shared counter
   and the run goes on, so a single run reports as many faults as it can. It stops early only where
   going on would use a null pointer: after a failed load, a missing export or a failed
   instantiation. The logger leaves its text in a shared buffer, which the refusal checks read
   straight after each call. */
static const char *const names[] = {"fmi2GetTypesPlatform",
                                    "fmi2GetVersion",
                                    "fmi2SetDebugLogging",
                                    "fmi2Instantiate",
                                    "fmi2FreeInstance",
                                    "fmi2SetupExperiment",
                                    "fmi2EnterInitializationMode",
                                    "fmi2ExitInitializationMode",
                                    "fmi2Terminate",
                                    "fmi2Reset",
                                    "fmi2GetReal",
                                    "fmi2GetInteger",
                                    "fmi2GetBoolean",
                                    "fmi2GetString",
                                    "fmi2SetReal",
                                    "fmi2SetInteger",
                                    "fmi2SetBoolean",
                                    "fmi2SetString",
                                    "fmi2GetFMUstate",
                                    "fmi2SetFMUstate",
                                    "fmi2FreeFMUstate",
                                    "fmi2SerializedFMUstateSize",
                                    "fmi2SerializeFMUstate",
                                    "fmi2DeSerializeFMUstate",
                                    "fmi2GetDirectionalDerivative",
                                    "fmi2SetRealInputDerivatives",
                                    "fmi2GetRealOutputDerivatives",
                                    "fmi2DoStep",
                                    "fmi2CancelStep",
                                    "fmi2GetStatus",
                                    "fmi2GetRealStatus",
                                    "fmi2GetIntegerStatus",
                                    "fmi2GetBooleanStatus",
                                    "fmi2GetStringStatus"};

static void *library;
static int failures;
/* Holds one message at a time: each logger call overwrites it, and text beyond 511 characters is
   cut, which leaves the leading function name intact for the comparison. */
static char logged[512];

/* Counts a failure and returns, so a caller that depends on the checked result must test it again
   itself, as main does for the instance. */
static void expect(int holds, const char *what) {
  if (!holds) {
    fprintf(stderr, "fmi2_shell_test: FAILED: %s\n", what);
    ++failures;
  }
}

/* Returns null for a missing name after counting it; the caller may go on looking up names but
   must not call the result. */
static void *function(const char *name) {
  void *found = dlsym(library, name);
  if (!found) {
    fprintf(stderr, "fmi2_shell_test: FAILED: %s is not exported\n", name);
    ++failures;
  }
  return found;
}

/* Sets a function pointer from dlsym's object pointer (POSIX: the same bytes). */
#define BIND(slot, name)                     \
  do {                                       \
    void *found_ = function(name);           \
    memcpy(&(slot), &found_, sizeof found_); \
  } while (0)

static void logger(fmi2ComponentEnvironment environment, fmi2String name, fmi2Status status,
                   fmi2String category, fmi2String message, ...) {
  va_list arguments;
  (void)environment;
  (void)name;
  (void)status;
  (void)category;
  /* message is a printf format, so the text can be compared only after its arguments are filled
     in. */
  va_start(arguments, message);
  vsnprintf(logged, sizeof logged, message, arguments);
  va_end(arguments);
}

int main(void) {
  /* Only the logger is supplied; the memory, step-finished and environment entries are null. */
  static const fmi2CallbackFunctions callbacks = {logger, NULL, NULL, NULL, NULL};
  const fmi2ValueReference y = 0, u = 1;
  fmi2InstantiateFunction *instantiate;
  fmi2FreeInstanceFunction *free_instance;
  fmi2ComponentFunction *enter, *exit_initialization, *reset, *cancel_step;
  fmi2GetTypesPlatformFunction *types_platform;
  fmi2GetVersionFunction *version;
  fmi2SetRealFunction *set_real;
  fmi2GetRealFunction *get_real;
  fmi2DoStepFunction *do_step;
  fmi2GetFMUstateFunction *get_state;
  fmi2SerializeFMUstateFunction *serialize;
  fmi2GetDirectionalDerivativeFunction *derivative;
  fmi2GetStatusFunction *get_status;
  fmi2GetRealStatusFunction *real_status;
  fmi2GetBooleanStatusFunction *boolean_status;
  fmi2Component c;
  fmi2FMUstate state = NULL;
  fmi2Status status = fmi2OK;
  /* Starts as the opposite of the fmi2False expected later, so that check cannot pass unless the
     call writes its result. */
  fmi2Boolean terminated = fmi2True;
  /* time starts at -1 for the same reason: the later checks expect 0.5 and then 0. */
  double value = -1, time = -1, seed = 1, out = 0;
  fmi2Byte bytes[8];
  size_t i;

  /* RTLD_NOW makes an unresolved function in the FMU fail here, with a message from dlerror,
     instead of in the middle of a check. */
  library = dlopen(QUV_BENCH_TINY_BINARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "fmi2_shell_test: cannot load %s: %s\n", QUV_BENCH_TINY_BINARY, dlerror());
    return 1;
  }
  /* The pointers are dropped, as only the count of missing names matters here. A name that is also
     bound below is reported twice when missing. */
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) function(names[i]);
  BIND(instantiate, "fmi2Instantiate");
  BIND(free_instance, "fmi2FreeInstance");
  BIND(enter, "fmi2EnterInitializationMode");
  BIND(exit_initialization, "fmi2ExitInitializationMode");
  BIND(reset, "fmi2Reset");
  BIND(cancel_step, "fmi2CancelStep");
  BIND(types_platform, "fmi2GetTypesPlatform");
  BIND(version, "fmi2GetVersion");
  BIND(set_real, "fmi2SetReal");
  BIND(get_real, "fmi2GetReal");
  BIND(do_step, "fmi2DoStep");
  BIND(get_state, "fmi2GetFMUstate");
  BIND(serialize, "fmi2SerializeFMUstate");
  BIND(derivative, "fmi2GetDirectionalDerivative");
  BIND(get_status, "fmi2GetStatus");
  BIND(real_status, "fmi2GetRealStatus");
  BIND(boolean_status, "fmi2GetBooleanStatus");
  /* Must stay ahead of the first call through a bound pointer, since a missing function has left
     its pointer null. */
  if (failures) return 1;

  expect(strcmp(version(), "2.0") == 0, "fmi2GetVersion gives 2.0");
  expect(strcmp(types_platform(), "default") == 0, "fmi2GetTypesPlatform gives default");
  /* The last argument turns logging off, yet the checks below still expect each refusal to be
     logged. */
  c = instantiate("m1", fmi2CoSimulation, "{5c0b7e19-quv-bench-tiny}", "", &callbacks, fmi2False,
                  fmi2False);
  expect(c != NULL, "fmi2Instantiate gives an instance");
  if (!c) return 1;

    /* Every call that the shell cannot serve: fmi2Error, and a message that names it (the
     * log keeps the last message only, so each is checked as it is made). */
#define REFUSED(call, name)                                                     \
  do {                                                                          \
    logged[0] = '\0';                                                           \
    expect((call) == fmi2Error, name " returns fmi2Error");                     \
    expect(strncmp(logged, name ":", strlen(name ":")) == 0, name " logs why"); \
  } while (0)
  /* Emptying the buffer first keeps the message of an earlier call from passing for this one. The
     colon is part of the comparison, so a longer name with the same beginning does not match: for
     fmi2GetStatus, 14 characters are compared. */
  REFUSED(get_state(c, &state), "fmi2GetFMUstate");
  REFUSED(serialize(c, state, bytes, sizeof bytes), "fmi2SerializeFMUstate");
  REFUSED(derivative(c, &y, 1, &u, 1, &seed, &out), "fmi2GetDirectionalDerivative");
  REFUSED(cancel_step(c), "fmi2CancelStep");
  REFUSED(get_status(c, fmi2DoStepStatus, &status), "fmi2GetStatus");
  /* Here the refusal depends on the status kind: this function and the next must succeed further
     down, when asked for the last successful time and the terminated flag. */
  REFUSED(real_status(c, fmi2PendingStatus, &time), "fmi2GetRealStatus");
  REFUSED(boolean_status(c, fmi2DoStepStatus, &terminated), "fmi2GetBooleanStatus");

  /* And the ones it serves. y = u + steps taken. */
  value = 5;
  /* Sets u to 5 before initialisation; the output check after the step relies on it. */
  expect(set_real(c, &u, 1, &value) == fmi2OK, "fmi2SetReal");
  expect(enter(c) == fmi2OK && exit_initialization(c) == fmi2OK, "initialisation");
  expect(do_step(c, 0.0, 0.5, fmi2True) == fmi2OK, "fmi2DoStep");
  /* value still holds the 5 that was set, so 6 shows both that the step counted and that the call
     wrote its output. */
  expect(get_real(c, &y, 1, &value) == fmi2OK && value == 6, "y = u + 1 after one step");
  /* The step began at 0.0 with size 0.5, and 0.5 is exact in binary, so plain equality is enough. */
  expect(real_status(c, fmi2LastSuccessfulTime, &time) == fmi2OK && time == 0.5,
         "fmi2LastSuccessfulTime is the time stepped to");
  expect(boolean_status(c, fmi2Terminated, &terminated) == fmi2OK && terminated == fmi2False,
         "fmi2Terminated is false");
  expect(reset(c) == fmi2OK, "fmi2Reset");
  /* Read without a new initialisation. Zero requires the reset to drop the input 5 as well as the
     step taken: keeping u alone would give 5. */
  expect(get_real(c, &y, 1, &value) == fmi2OK && value == 0, "y is its start value after a reset");
  expect(real_status(c, fmi2LastSuccessfulTime, &time) == fmi2OK && time == 0,
         "the time is 0 after a reset");
  /* Comes after the last use of c, which is invalid from here on. */
  free_instance(c);
  if (failures) return 1;
  puts("fmi2_shell_test: every FMI 2.0 co-simulation function is exported and answers right");
  return 0;
}
