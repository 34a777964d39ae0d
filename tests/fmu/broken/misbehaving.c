/* A model that misbehaves on purpose, for the tests of what quv-fmu and quv-run make of code
 * that does what an FMU must not: its output y follows its input x until the step that
 * reaches the parameter at, which then, by the parameter how, calls exit(0) (1), abort() (2)
 * or dereferences a null pointer (3); with how 4 every step succeeds and fmi2Terminate never
 * returns; with how 5 every step succeeds and the first evaluation at or after the time at
 * takes 50 ms (with at the start time: a model that is slow to initialise, and only that). */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#define wait_forever() Sleep(INFINITE)
#define pause_50_ms() Sleep(50)
#else
#include <time.h>
#include <unistd.h>
#define wait_forever() pause()
static void pause_50_ms(void) {
  const struct timespec pause_for = {0, 50000000L};
  nanosleep(&pause_for, NULL);
}
#endif

#include "model.h"

enum { X = 0, Y = 1, AT = 2 };
enum { HOW = 0, STARTED = 1 }; /* STARTED: the model's own, no variable's: slept */
enum { EXITS = 1, ABORTS = 2, CRASHES = 3, HANGS_IN_TERMINATE = 4, SLOW_TO_START = 5 };

const char model_token[] = "{badc0de1-quv-misbehaving}";

void model_start(Model *model) {
  model->real[X] = 0.0;
  model->real[AT] = 1.0;
  model->integer[HOW] = EXITS;
}

void model_evaluate(Model *model) {
  model->real[Y] = model->real[X];
  if (model->integer[HOW] == SLOW_TO_START && !model->integer[STARTED] &&
      model->time >= model->real[AT] - 1e-9) {
    model->integer[STARTED] = 1;
    pause_50_ms();
  }
}

int model_step(Model *model, double h) {
  volatile int *nowhere = NULL;
  if (model->time + h < model->real[AT] - 1e-9) return 0;
  switch (model->integer[HOW]) {
    case EXITS:
      exit(0);
    case ABORTS:
      abort();
    case CRASHES:
      return *nowhere;
    default:
      return 0;
  }
}

void model_terminate(Model *model) {
  if (model->integer[HOW] != HANGS_IN_TERMINATE) return;
  for (;;) wait_forever();
}
