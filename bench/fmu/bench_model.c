/* The models of the FMU benchmarks, one source for two FMUs:
 *
 *   tiny (the default):  y = u + n, n the number of steps taken; doStep only counts.
 *   heavy (BENCH_HEAVY): the same, and each doStep first runs `iterations` rounds of a
 *                        dependent floating-point recurrence, real work that takes a set time
 *                        (the harness calibrates the count to a duration on its cores).
 *
 * The output is a whole number at every step, so that every importer's record of it is exact
 * and the same. With QUV_BENCH_STAMPS naming a file, the first step, step `stamp_step` and
 * the step half way between append a line to it (see step_stamp.h): the benchmark's window,
 * and a moment in the middle of it when every process of the run is surely alive. */
#include "model.h"
#include "step_stamp.h"

/* Value references: kind * 100 + slot, as model.h has it. */
enum { Y = 0, U = 1, WORK = 2 };
enum { STEPS = 0, STAMP_STEP = 1, ITERATIONS = 2 };

#ifdef BENCH_HEAVY
const char model_token[] = "{5c0b7e19-quv-bench-heavy}";
#else
const char model_token[] = "{5c0b7e19-quv-bench-tiny}";
#endif

void model_start(Model *model) {
  model->real[Y] = 0.0;
  model->real[U] = 0.0;
  model->real[WORK] = 1.0;
  model->integer[STEPS] = 0;
  model->integer[STAMP_STEP] = 0;
  model->integer[ITERATIONS] = 100000;
}

void model_evaluate(Model *model) {
  model->real[Y] = model->real[U] + (double)model->integer[STEPS];
}

#ifdef BENCH_HEAVY
/* Each round depends on the one before, so the rounds cannot overlap or be left out; the
 * result is kept so that the compiler cannot drop them. */
static void work(Model *model) {
  double x = model->real[WORK];
  long long i;
  for (i = 0; i < model->integer[ITERATIONS]; ++i) x = x * 0.999999999 + 1e-9;
  model->real[WORK] = x;
}
#endif

int model_step(Model *model, double h) {
  long long step = ++model->integer[STEPS];
  (void)h;
  if (step == 1) step_stamp("first");
#ifdef BENCH_HEAVY
  work(model);
#endif
  if (step == model->integer[STAMP_STEP] / 2) step_stamp("middle");
  if (step == model->integer[STAMP_STEP]) step_stamp("last");
  return 0;
}
