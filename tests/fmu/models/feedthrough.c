/* A feedthrough model with a variable of every type that quv-fmu maps, for its tests: each
 * output follows its input at once, changed so that a value that took a wrong path shows:
 * reals times the parameter gain, integers and enumerations plus the parameter offset,
 * booleans negated, texts as they are. The FMI 3.0 model description also declares types
 * that no record carries (Int64, UInt32, UInt64, Binary), on slots of their own. */
#include "model.h"

/* Real slots: input, output pairs from 0; the gain after them. Integer slots the same. */
enum { REAL_PAIRS = 2, GAIN = 10 };
enum { INTEGER_PAIRS = 10, OFFSET = 30 };
enum { BOOLEAN_PAIRS = 1, STRING_PAIRS = 1 };

const char model_token[] = "{c0ffee00-quv-feedthrough}";

void model_start(Model *model) {
  int i;
  for (i = 0; i < MODEL_SLOTS; ++i) {
    model->real[i] = 0.0;
    model->integer[i] = 0;
    model->boolean[i] = 0;
    model->text[i][0] = '\0';
  }
  model->real[GAIN] = 2.0;
  model->integer[OFFSET] = 1;
}

void model_evaluate(Model *model) {
  int i;
  for (i = 0; i < REAL_PAIRS; ++i) model->real[2 * i + 1] = model->real[GAIN] * model->real[2 * i];
  for (i = 0; i < INTEGER_PAIRS; ++i)
    model->integer[2 * i + 1] = model->integer[2 * i] + model->integer[OFFSET];
  for (i = 0; i < BOOLEAN_PAIRS; ++i) model->boolean[2 * i + 1] = !model->boolean[2 * i];
  for (i = 0; i < STRING_PAIRS; ++i) {
    int c = 0;
    do model->text[2 * i + 1][c] = model->text[2 * i][c];
    while (model->text[2 * i][c++] != '\0' && c < MODEL_TEXT);
  }
}

int model_step(Model *model, double h) {
  (void)model;
  (void)h;
  return 0;
}
