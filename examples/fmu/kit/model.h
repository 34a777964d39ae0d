/* The model interface that the project's FMUs are written against: a model keeps its
 * variables in four arrays, one per kind of value, and names each variable by a value
 * reference of kind * 100 + slot. fmi2_shell.c and fmi3_shell.c turn such a model into an
 * FMU of either version, so that one model source gives both. A model instance is used by
 * one thread at a time, as the FMI standard has it. */
#ifndef QUV_FMU_MODEL_H
#define QUV_FMU_MODEL_H

#include <stddef.h>

/* The shells' FMI functions are the binary's only exports. */
#ifdef _WIN32
#define FMU_EXPORT __declspec(dllexport)
#else
#define FMU_EXPORT __attribute__((visibility("default")))
#endif

#define MODEL_SLOTS 32
#define MODEL_TEXT 256

/* The kinds: Float64 and Float32 are reals; every integer type and enumerations integers;
 * Binary (FMI 3.0) bytes. An FMI 3.0 array of n elements takes n slots from its own. */
enum { MODEL_REAL = 0, MODEL_INTEGER = 1, MODEL_BOOLEAN = 2, MODEL_STRING = 3, MODEL_BINARY = 4 };

typedef struct Model {
  double real[MODEL_SLOTS];
  long long integer[MODEL_SLOTS];
  int boolean[MODEL_SLOTS];
  char text[MODEL_SLOTS][MODEL_TEXT];
  unsigned char bytes[MODEL_SLOTS][MODEL_TEXT]; /* Binary values, byte_count[slot] of them */
  size_t byte_count[MODEL_SLOTS];
  double time;
  double tolerance;   /* the importer's relative tolerance, 0 when it gives none */
  char message[256];  /* why model_step failed */
  int end_simulation; /* set by model_step to ask for the end after the step */
  /* A model with events: model_step sets event_pending when its step reached an event's
   * time, and the shell calls update_discrete, in event mode when the importer uses it
   * (FMI 3.0, by_importer 1), else at once after the step (by_importer 0). */
  int event_pending;
  void (*update_discrete)(struct Model *model, int by_importer);
} Model;

/* The instantiation token (FMI 2.0 guid) that the model description gives. */
extern const char model_token[];
/* Sets every variable to its start value. */
void model_start(Model *model);
/* Computes the outputs from the inputs, parameters and states at the model's time; called
 * after every set and every step. */
void model_evaluate(Model *model);
/* Advances the states from model->time by h; 0 when done, else the FMI status to return
 * (with model->message saying why). A step that sets end_simulation asks the importer to end
 * the simulation after it. */
int model_step(Model *model, double h);

#endif
