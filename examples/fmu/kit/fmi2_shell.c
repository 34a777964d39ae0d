/* An FMI 2.0 co-simulation FMU around a model of model.h: instantiation checks the guid,
 * getters and setters map value references to the model's arrays, fmi2DoStep calls
 * model_step and logs its message when it fails. Built with FMU_OMIT_DO_STEP it lacks
 * fmi2DoStep, for the tests of a binary without a required function. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fmi2_functions.h"
#include "model.h"

#define FMU_EXPORT __attribute__((visibility("default")))

typedef struct Instance {
  Model model;
  fmi2CallbackFunctions callbacks;
  char name[64];
} Instance;

#ifndef FMU_OMIT_DO_STEP
static void log_message(Instance *instance, fmi2Status status, const char *message) {
  if (instance->callbacks.logger)
    instance->callbacks.logger(instance->callbacks.componentEnvironment, instance->name, status,
                               status >= fmi2Error ? "logError" : "logAll", "%s", message);
}
#endif

/* The slot of a value reference of a kind, or -1. */
static int slot_of(fmi2ValueReference vr, int kind) {
  if (vr / 100 != (unsigned)kind || vr % 100 >= MODEL_SLOTS) return -1;
  return (int)(vr % 100);
}

FMU_EXPORT fmi2InstantiateFunction fmi2Instantiate;
FMU_EXPORT fmi2FreeInstanceFunction fmi2FreeInstance;
FMU_EXPORT fmi2SetupExperimentFunction fmi2SetupExperiment;
FMU_EXPORT fmi2ComponentFunction fmi2EnterInitializationMode, fmi2ExitInitializationMode,
    fmi2Terminate;
FMU_EXPORT fmi2GetRealFunction fmi2GetReal;
FMU_EXPORT fmi2GetIntegerFunction fmi2GetInteger;
FMU_EXPORT fmi2GetBooleanFunction fmi2GetBoolean;
FMU_EXPORT fmi2GetStringFunction fmi2GetString;
FMU_EXPORT fmi2SetRealFunction fmi2SetReal;
FMU_EXPORT fmi2SetIntegerFunction fmi2SetInteger;
FMU_EXPORT fmi2SetBooleanFunction fmi2SetBoolean;
FMU_EXPORT fmi2SetStringFunction fmi2SetString;
FMU_EXPORT fmi2DoStepFunction fmi2DoStep;

fmi2Component fmi2Instantiate(fmi2String instance_name, fmi2Type type, fmi2String guid,
                              fmi2String resource_location, const fmi2CallbackFunctions *functions,
                              fmi2Boolean visible, fmi2Boolean logging_on) {
  Instance *instance;
  (void)resource_location;
  (void)visible;
  (void)logging_on;
  if (!functions || type != fmi2CoSimulation || !guid || strcmp(guid, model_token) != 0)
    return NULL;
  instance = (Instance *)calloc(1, sizeof *instance);
  if (!instance) return NULL;
  instance->callbacks = *functions;
  snprintf(instance->name, sizeof instance->name, "%s", instance_name ? instance_name : "");
  model_start(&instance->model);
  model_evaluate(&instance->model);
  return instance;
}

void fmi2FreeInstance(fmi2Component component) { free(component); }

fmi2Status fmi2SetupExperiment(fmi2Component component, fmi2Boolean tolerance_defined,
                               fmi2Real tolerance, fmi2Real start_time,
                               fmi2Boolean stop_time_defined, fmi2Real stop_time) {
  (void)tolerance_defined;
  (void)tolerance;
  (void)stop_time_defined;
  (void)stop_time;
  ((Instance *)component)->model.time = start_time;
  return fmi2OK;
}

fmi2Status fmi2EnterInitializationMode(fmi2Component component) {
  (void)component;
  return fmi2OK;
}

fmi2Status fmi2ExitInitializationMode(fmi2Component component) {
  model_evaluate(&((Instance *)component)->model);
  return fmi2OK;
}

fmi2Status fmi2Terminate(fmi2Component component) {
  (void)component;
  return fmi2OK;
}

/* One getter and one setter per kind: every reference must name a slot of that kind. */
#define FMU_ACCESSORS(NAME, KIND, TYPE, FIELD, GET, SET)                                         \
  fmi2Status fmi2Get##NAME(fmi2Component component, const fmi2ValueReference vr[], size_t count, \
                           TYPE value[]) {                                                       \
    Model *model = &((Instance *)component)->model;                                              \
    size_t i;                                                                                    \
    for (i = 0; i < count; ++i) {                                                                \
      int slot = slot_of(vr[i], KIND);                                                           \
      if (slot < 0) return fmi2Error;                                                            \
      value[i] = GET;                                                                            \
    }                                                                                            \
    return fmi2OK;                                                                               \
  }                                                                                              \
  fmi2Status fmi2Set##NAME(fmi2Component component, const fmi2ValueReference vr[], size_t count, \
                           const TYPE value[]) {                                                 \
    Model *model = &((Instance *)component)->model;                                              \
    size_t i;                                                                                    \
    for (i = 0; i < count; ++i) {                                                                \
      int slot = slot_of(vr[i], KIND);                                                           \
      if (slot < 0) return fmi2Error;                                                            \
      SET;                                                                                       \
    }                                                                                            \
    model_evaluate(model);                                                                       \
    return fmi2OK;                                                                               \
  }
FMU_ACCESSORS(Real, MODEL_REAL, fmi2Real, real, model->real[slot], model->real[slot] = value[i])
FMU_ACCESSORS(Integer, MODEL_INTEGER, fmi2Integer, integer, (fmi2Integer)model->integer[slot],
              model->integer[slot] = value[i])
FMU_ACCESSORS(Boolean, MODEL_BOOLEAN, fmi2Boolean, boolean, model->boolean[slot],
              model->boolean[slot] = value[i] != fmi2False)
FMU_ACCESSORS(String, MODEL_STRING, fmi2String, text, model->text[slot],
              snprintf(model->text[slot], MODEL_TEXT, "%s", value[i] ? value[i] : ""))
#undef FMU_ACCESSORS

#ifndef FMU_OMIT_DO_STEP
fmi2Status fmi2DoStep(fmi2Component component, fmi2Real current_point, fmi2Real step_size,
                      fmi2Boolean no_state_set_before) {
  Instance *instance = (Instance *)component;
  int status;
  (void)no_state_set_before;
  if (current_point < instance->model.time - 1e-9 || current_point > instance->model.time + 1e-9) {
    log_message(instance, fmi2Error, "fmi2DoStep: the step does not start at the model's time");
    return fmi2Error;
  }
  status = model_step(&instance->model, step_size);
  if (status != 0) {
    log_message(instance, (fmi2Status)status, instance->model.message);
    return (fmi2Status)status;
  }
  instance->model.time = current_point + step_size;
  model_evaluate(&instance->model);
  return fmi2OK;
}
#endif
