/* A model that fails on purpose, for quv-fmu's tests: its output y follows its input x, and
 * the step that reaches the parameter fail_time returns the status of the parameter
 * fail_status (2 Discard, 3 Error, 4 Fatal) with a message; with fail_status 0 it succeeds
 * and ends the simulation after that step. Its local tolerance is the relative tolerance the
 * importer gave (0: none). */
#include <stdio.h>

#include "model.h"

enum { X = 0, Y = 1, FAIL_TIME = 2, TOLERANCE = 3 };
enum { FAIL_STATUS = 0 };

const char model_token[] = "{badc0de0-quv-faulty}";

void model_start(Model *model) {
  model->real[X] = 0.0;
  model->real[FAIL_TIME] = 1.0;
  model->integer[FAIL_STATUS] = 3;
}

void model_evaluate(Model *model) {
  model->real[Y] = model->real[X];
  model->real[TOLERANCE] = model->tolerance;
}

int model_step(Model *model, double h) {
  if (model->time + h < model->real[FAIL_TIME] - 1e-9) return 0;
  if (model->integer[FAIL_STATUS] == 0) {
    model->end_simulation = 1;
    return 0;
  }
  snprintf(model->message, sizeof model->message, "faulty: the step to t = %g fails on purpose",
           model->time + h);
  return (int)model->integer[FAIL_STATUS];
}
