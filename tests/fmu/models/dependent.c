/* A model whose binary leaves its arithmetic to a library shipped beside it in the same
 * binaries/<platform> folder (models/dependent_helper.c): its output y is helper_scale(x),
 * twice its input. The binary loads only where the importer looks for the libraries it
 * depends on in the binary's own folder. */
#include "dependent_helper.h"
#include "model.h"

enum { X = 0, Y = 1 };

const char model_token[] = "{dec0de00-quv-dependent}";

void model_start(Model *model) { model->real[X] = 0.0; }

void model_evaluate(Model *model) { model->real[Y] = helper_scale(model->real[X]); }

int model_step(Model *model, double h) {
  (void)model;
  (void)h;
  return 0;
}
