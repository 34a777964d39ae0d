/* A model whose code crashes on purpose, for the runner's tests of an in-process FMU that
 * faults: its output y follows its input x, and the step that reaches the parameter
 * crash_time writes through a null pointer (a segmentation fault raised in the FMU's own
 * code). */
#include "model.h"

enum { X = 0, Y = 1, CRASH_TIME = 2 };

const char model_token[] = "{dead0000-quv-crashing}";

/* Volatile, so that the compiler neither sees the null pointer nor drops the write. */
static int *volatile nowhere;

void model_start(Model *model) {
  model->real[X] = 0.0;
  model->real[CRASH_TIME] = 1.0;
}

void model_evaluate(Model *model) { model->real[Y] = model->real[X]; }

int model_step(Model *model, double h) {
  if (model->time + h >= model->real[CRASH_TIME] - 1e-9) *nowhere = 1;
  return 0;
}
