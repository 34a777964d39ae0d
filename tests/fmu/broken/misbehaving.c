/* A model that misbehaves on purpose, for the tests of what quv-fmu and quv-run make of code
 * that does what an FMU must not: its output y follows its input x until the step that
 * reaches the parameter at, which then, by the parameter how, calls exit(0) (1), abort() (2)
 * or dereferences a null pointer (3); with how 4 every step succeeds and fmi2Terminate never
 * returns. */
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#define wait_forever() Sleep(INFINITE)
#else
#include <unistd.h>
#define wait_forever() pause()
#endif

#include "model.h"

enum { X = 0, Y = 1, AT = 2 };
enum { HOW = 0 };
enum { EXITS = 1, ABORTS = 2, CRASHES = 3, HANGS_IN_TERMINATE = 4 };

const char model_token[] = "{badc0de1-quv-misbehaving}";

void model_start(Model *model) {
  model->real[X] = 0.0;
  model->real[AT] = 1.0;
  model->integer[HOW] = EXITS;
}

void model_evaluate(Model *model) { model->real[Y] = model->real[X]; }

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
