/* An FMI 2.0 co-simulation FMU around a model of model.h: instantiation checks the guid,
 * getters and setters map value references to the model's arrays, fmi2DoStep calls
 * model_step and logs its message when it fails (a step that ends the simulation returns
 * fmi2Discard with fmi2Terminated true). The rest of the function set is exported
 * too, so that any importer loads the FMU: what a model of model.h cannot do (FMU states,
 * derivatives, asynchronous steps) logs why and returns fmi2Error. Built with
 * FMU_OMIT_DO_STEP it lacks fmi2DoStep, for the tests of a binary without a required
 * function; with FMU_MODEL_TERMINATE fmi2Terminate calls the model's model_terminate. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fmi2_functions.h"
#include "model.h"

typedef struct Instance {
  Model model;
  fmi2CallbackFunctions callbacks;
  char name[64];
} Instance;

static void log_message(Instance *instance, fmi2Status status, const char *message) {
  if (instance->callbacks.logger)
    instance->callbacks.logger(instance->callbacks.componentEnvironment, instance->name, status,
                               status >= fmi2Error ? "logError" : "logAll", "%s", message);
}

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
FMU_EXPORT fmi2GetTypesPlatformFunction fmi2GetTypesPlatform;
FMU_EXPORT fmi2GetVersionFunction fmi2GetVersion;
FMU_EXPORT fmi2SetDebugLoggingFunction fmi2SetDebugLogging;
FMU_EXPORT fmi2ComponentFunction fmi2Reset, fmi2CancelStep;
FMU_EXPORT fmi2GetFMUstateFunction fmi2GetFMUstate;
FMU_EXPORT fmi2SetFMUstateFunction fmi2SetFMUstate;
FMU_EXPORT fmi2FreeFMUstateFunction fmi2FreeFMUstate;
FMU_EXPORT fmi2SerializedFMUstateSizeFunction fmi2SerializedFMUstateSize;
FMU_EXPORT fmi2SerializeFMUstateFunction fmi2SerializeFMUstate;
FMU_EXPORT fmi2DeSerializeFMUstateFunction fmi2DeSerializeFMUstate;
FMU_EXPORT fmi2GetDirectionalDerivativeFunction fmi2GetDirectionalDerivative;
FMU_EXPORT fmi2SetRealInputDerivativesFunction fmi2SetRealInputDerivatives;
FMU_EXPORT fmi2GetRealOutputDerivativesFunction fmi2GetRealOutputDerivatives;
FMU_EXPORT fmi2GetStatusFunction fmi2GetStatus;
FMU_EXPORT fmi2GetRealStatusFunction fmi2GetRealStatus;
FMU_EXPORT fmi2GetIntegerStatusFunction fmi2GetIntegerStatus;
FMU_EXPORT fmi2GetBooleanStatusFunction fmi2GetBooleanStatus;
FMU_EXPORT fmi2GetStringStatusFunction fmi2GetStringStatus;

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
  ((Instance *)component)->model.tolerance = tolerance_defined ? tolerance : 0.0;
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

#ifdef FMU_MODEL_TERMINATE
void model_terminate(Model *model); /* the model's own end, for models that need one */
#endif

fmi2Status fmi2Terminate(fmi2Component component) {
#ifdef FMU_MODEL_TERMINATE
  model_terminate(&((Instance *)component)->model);
#else
  (void)component;
#endif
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
  /* FMI 2.0 co-simulation has no event mode: the model handles its event at once. */
  if (instance->model.event_pending && instance->model.update_discrete) {
    instance->model.update_discrete(&instance->model, 0);
    instance->model.event_pending = 0;
  }
  model_evaluate(&instance->model);
  /* FMI 2.0 has a step end the simulation by Discard and fmi2Terminated. */
  return instance->model.end_simulation ? fmi2Discard : fmi2OK;
}
#endif

const char *fmi2GetTypesPlatform(void) { return "default"; }
const char *fmi2GetVersion(void) { return "2.0"; }

fmi2Status fmi2SetDebugLogging(fmi2Component component, fmi2Boolean logging_on, size_t count,
                               const fmi2String categories[]) {
  /* Every message goes to the logger already: nothing to switch. */
  (void)component;
  (void)logging_on;
  (void)count;
  (void)categories;
  return fmi2OK;
}

/* Back to the state after instantiation, as the standard has it. */
fmi2Status fmi2Reset(fmi2Component component) {
  Model *model = &((Instance *)component)->model;
  memset(model, 0, sizeof *model);
  model_start(model);
  model_evaluate(model);
  return fmi2OK;
}

/* What a model of model.h cannot do: logged with the reason, and fmi2Error. */
static const char no_state[] =
    "this FMU cannot get, set or serialize its state "
    "(canGetAndSetFMUstate and canSerializeFMUstate are false)";
static const char no_derivatives[] =
    "this FMU has no derivatives (providesDirectionalDerivative "
    "and canInterpolateInputs are false, "
    "maxOutputDerivativeOrder is 0)";
static const char synchronous[] = "this FMU steps synchronously, so no step is ever pending";

static fmi2Status unsupported(fmi2Component component, const char *function, const char *why) {
  char text[256];
  snprintf(text, sizeof text, "%s: %s", function, why);
  log_message((Instance *)component, fmi2Error, text);
  return fmi2Error;
}

/* The arguments of an unsupported call are not looked at. */
#define UNUSED3(a, b, c) ((void)(a), (void)(b), (void)(c))

fmi2Status fmi2GetFMUstate(fmi2Component component, fmi2FMUstate *state) {
  (void)state;
  return unsupported(component, "fmi2GetFMUstate", no_state);
}
fmi2Status fmi2SetFMUstate(fmi2Component component, fmi2FMUstate state) {
  (void)state;
  return unsupported(component, "fmi2SetFMUstate", no_state);
}
fmi2Status fmi2FreeFMUstate(fmi2Component component, fmi2FMUstate *state) {
  (void)state;
  return unsupported(component, "fmi2FreeFMUstate", no_state);
}
fmi2Status fmi2SerializedFMUstateSize(fmi2Component component, fmi2FMUstate state, size_t *size) {
  (void)state;
  (void)size;
  return unsupported(component, "fmi2SerializedFMUstateSize", no_state);
}
fmi2Status fmi2SerializeFMUstate(fmi2Component component, fmi2FMUstate state, fmi2Byte serialized[],
                                 size_t size) {
  UNUSED3(state, serialized, size);
  return unsupported(component, "fmi2SerializeFMUstate", no_state);
}
fmi2Status fmi2DeSerializeFMUstate(fmi2Component component, const fmi2Byte serialized[],
                                   size_t size, fmi2FMUstate *state) {
  UNUSED3(serialized, size, state);
  return unsupported(component, "fmi2DeSerializeFMUstate", no_state);
}
fmi2Status fmi2GetDirectionalDerivative(fmi2Component component,
                                        const fmi2ValueReference unknowns[], size_t unknown_count,
                                        const fmi2ValueReference knowns[], size_t known_count,
                                        const fmi2Real known_seed[], fmi2Real unknown_seed[]) {
  UNUSED3(unknowns, unknown_count, knowns);
  UNUSED3(known_count, known_seed, unknown_seed);
  return unsupported(component, "fmi2GetDirectionalDerivative", no_derivatives);
}
fmi2Status fmi2SetRealInputDerivatives(fmi2Component component, const fmi2ValueReference vr[],
                                       size_t count, const fmi2Integer order[],
                                       const fmi2Real value[]) {
  UNUSED3(vr, count, order);
  (void)value;
  return unsupported(component, "fmi2SetRealInputDerivatives", no_derivatives);
}
fmi2Status fmi2GetRealOutputDerivatives(fmi2Component component, const fmi2ValueReference vr[],
                                        size_t count, const fmi2Integer order[], fmi2Real value[]) {
  UNUSED3(vr, count, order);
  (void)value;
  return unsupported(component, "fmi2GetRealOutputDerivatives", no_derivatives);
}

/* fmi2DoStep never returns fmi2Pending: there is no step to cancel or ask about, and only the
 * time reached and whether the model asked to end (never) can be told. */
fmi2Status fmi2CancelStep(fmi2Component component) {
  return unsupported(component, "fmi2CancelStep", synchronous);
}
fmi2Status fmi2GetStatus(fmi2Component component, fmi2StatusKind kind, fmi2Status *value) {
  (void)kind;
  (void)value;
  return unsupported(component, "fmi2GetStatus", synchronous);
}
fmi2Status fmi2GetRealStatus(fmi2Component component, fmi2StatusKind kind, fmi2Real *value) {
  if (kind != fmi2LastSuccessfulTime)
    return unsupported(component, "fmi2GetRealStatus", "only fmi2LastSuccessfulTime is one");
  *value = ((Instance *)component)->model.time;
  return fmi2OK;
}
fmi2Status fmi2GetIntegerStatus(fmi2Component component, fmi2StatusKind kind, fmi2Integer *value) {
  (void)kind;
  (void)value;
  return unsupported(component, "fmi2GetIntegerStatus", synchronous);
}
fmi2Status fmi2GetBooleanStatus(fmi2Component component, fmi2StatusKind kind, fmi2Boolean *value) {
  if (kind != fmi2Terminated)
    return unsupported(component, "fmi2GetBooleanStatus", "only fmi2Terminated is one");
  *value = ((Instance *)component)->model.end_simulation ? fmi2True : fmi2False;
  return fmi2OK;
}
fmi2Status fmi2GetStringStatus(fmi2Component component, fmi2StatusKind kind, fmi2String *value) {
  (void)kind;
  (void)value;
  return unsupported(component, "fmi2GetStringStatus", synchronous);
}
