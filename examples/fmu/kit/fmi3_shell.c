/* An FMI 3.0 co-simulation FMU around a model of model.h: instantiation checks the
 * instantiation token, the getters and setters of every scalar type map value references to
 * the model's arrays (Float64 and Float32 to reals, the integer types to integers),
 * fmi3DoStep calls model_step and logs its message when it fails. No event mode, no early
 * return. Built with FMU_OMIT_DO_STEP it lacks fmi3DoStep. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fmi3_functions.h"
#include "model.h"

#define FMU_EXPORT __attribute__((visibility("default")))

typedef struct Instance {
  Model model;
  fmi3LogMessageCallback log;
  fmi3InstanceEnvironment environment;
} Instance;

#ifndef FMU_OMIT_DO_STEP
static void log_message(Instance *instance, fmi3Status status, const char *message) {
  if (instance->log)
    instance->log(instance->environment, status,
                  status >= fmi3Error ? "logStatusError" : "logEvents", message);
}
#endif

/* The slot of element `element` of the variable vr (0 for a scalar), or -1. */
static int slot_of(fmi3ValueReference vr, int kind, size_t element) {
  if (vr / 100 != (unsigned)kind || vr % 100 + element >= MODEL_SLOTS) return -1;
  return (int)(vr % 100 + element);
}

FMU_EXPORT fmi3InstantiateCoSimulationFunction fmi3InstantiateCoSimulation;
FMU_EXPORT fmi3FreeInstanceFunction fmi3FreeInstance;
FMU_EXPORT fmi3EnterInitializationModeFunction fmi3EnterInitializationMode;
FMU_EXPORT fmi3InstanceFunction fmi3ExitInitializationMode, fmi3Terminate;
FMU_EXPORT fmi3DoStepFunction fmi3DoStep;

fmi3Instance fmi3InstantiateCoSimulation(fmi3String instance_name, fmi3String instantiation_token,
                                         fmi3String resource_path, fmi3Boolean visible,
                                         fmi3Boolean logging_on, fmi3Boolean event_mode_used,
                                         fmi3Boolean early_return_allowed,
                                         const fmi3ValueReference required_intermediate[],
                                         size_t required_intermediate_count,
                                         fmi3InstanceEnvironment environment,
                                         fmi3LogMessageCallback log_message_callback,
                                         fmi3IntermediateUpdateCallback intermediate_update) {
  Instance *instance;
  (void)instance_name;
  (void)resource_path;
  (void)visible;
  (void)logging_on;
  (void)early_return_allowed;
  (void)required_intermediate;
  (void)required_intermediate_count;
  (void)intermediate_update;
  if (event_mode_used || !instantiation_token || strcmp(instantiation_token, model_token) != 0)
    return NULL;
  instance = (Instance *)calloc(1, sizeof *instance);
  if (!instance) return NULL;
  instance->log = log_message_callback;
  instance->environment = environment;
  model_start(&instance->model);
  model_evaluate(&instance->model);
  return instance;
}

void fmi3FreeInstance(fmi3Instance instance) { free(instance); }

fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean tolerance_defined,
                                       fmi3Float64 tolerance, fmi3Float64 start_time,
                                       fmi3Boolean stop_time_defined, fmi3Float64 stop_time) {
  ((Instance *)instance)->model.tolerance = tolerance_defined ? tolerance : 0.0;
  (void)stop_time_defined;
  (void)stop_time;
  ((Instance *)instance)->model.time = start_time;
  return fmi3OK;
}

fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
  model_evaluate(&((Instance *)instance)->model);
  return fmi3OK;
}

fmi3Status fmi3Terminate(fmi3Instance instance) {
  (void)instance;
  return fmi3OK;
}

#define FMU_ACCESSORS(NAME, KIND, TYPE, GET, SET)                                                 \
  FMU_EXPORT fmi3Get##NAME##Function fmi3Get##NAME;                                               \
  FMU_EXPORT fmi3Set##NAME##Function fmi3Set##NAME;                                               \
  fmi3Status fmi3Get##NAME(fmi3Instance instance, const fmi3ValueReference vr[], size_t vr_count, \
                           TYPE values[], size_t value_count) {                                   \
    Model *model = &((Instance *)instance)->model;                                                \
    size_t i, per = vr_count ? value_count / vr_count : 0;                                        \
    if (per * vr_count != value_count) return fmi3Error;                                          \
    for (i = 0; i < value_count; ++i) {                                                           \
      int slot = slot_of(vr[i / per], KIND, i % per);                                             \
      if (slot < 0) return fmi3Error;                                                             \
      values[i] = GET;                                                                            \
    }                                                                                             \
    return fmi3OK;                                                                                \
  }                                                                                               \
  fmi3Status fmi3Set##NAME(fmi3Instance instance, const fmi3ValueReference vr[], size_t vr_count, \
                           const TYPE values[], size_t value_count) {                             \
    Model *model = &((Instance *)instance)->model;                                                \
    size_t i, per = vr_count ? value_count / vr_count : 0;                                        \
    if (per * vr_count != value_count) return fmi3Error;                                          \
    for (i = 0; i < value_count; ++i) {                                                           \
      int slot = slot_of(vr[i / per], KIND, i % per);                                             \
      if (slot < 0) return fmi3Error;                                                             \
      SET;                                                                                        \
    }                                                                                             \
    model_evaluate(model);                                                                        \
    return fmi3OK;                                                                                \
  }
#define FMU_NUMBER_ACCESSORS(NAME, KIND, FIELD, TYPE) \
  FMU_ACCESSORS(NAME, KIND, TYPE, (TYPE)model->FIELD[slot], model->FIELD[slot] = values[i])
FMU_NUMBER_ACCESSORS(Float64, MODEL_REAL, real, fmi3Float64)
FMU_NUMBER_ACCESSORS(Float32, MODEL_REAL, real, fmi3Float32)
FMU_NUMBER_ACCESSORS(Int8, MODEL_INTEGER, integer, fmi3Int8)
FMU_NUMBER_ACCESSORS(UInt8, MODEL_INTEGER, integer, fmi3UInt8)
FMU_NUMBER_ACCESSORS(Int16, MODEL_INTEGER, integer, fmi3Int16)
FMU_NUMBER_ACCESSORS(UInt16, MODEL_INTEGER, integer, fmi3UInt16)
FMU_NUMBER_ACCESSORS(Int32, MODEL_INTEGER, integer, fmi3Int32)
FMU_NUMBER_ACCESSORS(UInt32, MODEL_INTEGER, integer, fmi3UInt32)
FMU_NUMBER_ACCESSORS(Int64, MODEL_INTEGER, integer, fmi3Int64)
FMU_NUMBER_ACCESSORS(UInt64, MODEL_INTEGER, integer, fmi3UInt64)
FMU_ACCESSORS(Boolean, MODEL_BOOLEAN, fmi3Boolean, model->boolean[slot] != 0,
              model->boolean[slot] = values[i])
FMU_ACCESSORS(String, MODEL_STRING, fmi3String, model->text[slot],
              snprintf(model->text[slot], MODEL_TEXT, "%s", values[i] ? values[i] : ""))
#undef FMU_NUMBER_ACCESSORS
#undef FMU_ACCESSORS

/* Binary values of at most MODEL_TEXT bytes each; the model's own bytes are handed out. */
FMU_EXPORT fmi3GetBinaryFunction fmi3GetBinary;
FMU_EXPORT fmi3SetBinaryFunction fmi3SetBinary;
fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference vr[], size_t vr_count,
                         size_t sizes[], fmi3Binary values[], size_t value_count) {
  Model *model = &((Instance *)instance)->model;
  size_t i;
  if (vr_count != value_count) return fmi3Error;
  for (i = 0; i < vr_count; ++i) {
    int slot = slot_of(vr[i], MODEL_BINARY, 0);
    if (slot < 0) return fmi3Error;
    sizes[i] = model->byte_count[slot];
    values[i] = model->bytes[slot];
  }
  return fmi3OK;
}
fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference vr[], size_t vr_count,
                         const size_t sizes[], const fmi3Binary values[], size_t value_count) {
  Model *model = &((Instance *)instance)->model;
  size_t i;
  if (vr_count != value_count) return fmi3Error;
  for (i = 0; i < vr_count; ++i) {
    int slot = slot_of(vr[i], MODEL_BINARY, 0);
    if (slot < 0 || sizes[i] > MODEL_TEXT) return fmi3Error;
    memcpy(model->bytes[slot], values[i], sizes[i]);
    model->byte_count[slot] = sizes[i];
  }
  model_evaluate(model);
  return fmi3OK;
}

#ifndef FMU_OMIT_DO_STEP
fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 current_point, fmi3Float64 step_size,
                      fmi3Boolean no_state_set_before, fmi3Boolean *event_handling_needed,
                      fmi3Boolean *terminate_simulation, fmi3Boolean *early_return,
                      fmi3Float64 *last_successful_time) {
  Instance *self = (Instance *)instance;
  int status;
  (void)no_state_set_before;
  *event_handling_needed = 0;
  *terminate_simulation = 0;
  *early_return = 0;
  *last_successful_time = self->model.time;
  if (current_point < self->model.time - 1e-9 || current_point > self->model.time + 1e-9) {
    log_message(self, fmi3Error, "fmi3DoStep: the step does not start at the model's time");
    return fmi3Error;
  }
  status = model_step(&self->model, step_size);
  if (status != 0) {
    log_message(self, (fmi3Status)status, self->model.message);
    return (fmi3Status)status;
  }
  self->model.time = current_point + step_size;
  *last_successful_time = self->model.time;
  *terminate_simulation = self->model.end_simulation != 0;
  model_evaluate(&self->model);
  return fmi3OK;
}
#endif
