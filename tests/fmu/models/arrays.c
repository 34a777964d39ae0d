/* A model of the values that only an in-process FMU exchanges, for the runner's tests: an
 * array of three reals (x_out = 2 x_in, element by element), an array of two UInt64
 * (n_out = n_in + 1), a Float32 (f_out = f_in), and Binary bytes (blob_out: blob_in
 * backwards). FMI 3.0 only. */
#include "model.h"

enum { X_IN = 0, X_OUT = 3, F_IN = 6, F_OUT = 7 };
enum { N_IN = 0, N_OUT = 2 };
enum { BLOB_IN = 0, BLOB_OUT = 1 };

const char model_token[] = "{a77a7500-quv-arrays}";

void model_start(Model *model) {
  int i;
  for (i = 0; i < 3; ++i) model->real[X_IN + i] = (double)(i + 1);
  model->real[F_IN] = 0.0;
  model->integer[N_IN] = model->integer[N_IN + 1] = 0;
  model->byte_count[BLOB_IN] = 0;
}

void model_evaluate(Model *model) {
  size_t i, count = model->byte_count[BLOB_IN];
  for (i = 0; i < 3; ++i) model->real[X_OUT + i] = 2.0 * model->real[X_IN + i];
  model->real[F_OUT] = model->real[F_IN];
  /* As unsigned numbers: UInt64 values above 2^63 wrap as the type does. */
  for (i = 0; i < 2; ++i)
    model->integer[N_OUT + i] = (long long)((unsigned long long)model->integer[N_IN + i] + 1u);
  for (i = 0; i < count; ++i) model->bytes[BLOB_OUT][i] = model->bytes[BLOB_IN][count - 1 - i];
  model->byte_count[BLOB_OUT] = count;
}

int model_step(Model *model, double h) {
  (void)model;
  (void)h;
  return 0;
}
