/* An FMI 3.0 co-simulation FMU around a model of model.h: instantiation checks the
 * instantiation token, the getters and setters of every scalar type map value references to
 * the model's arrays (Float64 and Float32 to reals, the integer types to integers),
 * fmi3DoStep calls model_step and logs its message when it fails. Event mode when the
 * importer asks for it: a step that reached an event of the model asks for event handling,
 * and fmi3UpdateDiscreteStates lets the model handle it (without event mode the shell lets
 * it do so at once). No early return. The rest of the function set is exported too, so that any
 * importer loads the FMU: what a co-simulation model of model.h cannot do (model exchange,
 * scheduled execution, clocks, FMU states, derivatives) logs why and returns fmi3Error. Built with
 * FMU_OMIT_DO_STEP it lacks fmi3DoStep. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fmi3_functions.h"
#include "model.h"

typedef struct Instance {
  Model model;
  fmi3LogMessageCallback log;
  fmi3InstanceEnvironment environment;
  int event_mode_used;
} Instance;

static void log_message(Instance *instance, fmi3Status status, const char *message) {
  if (instance->log)
    instance->log(instance->environment, status,
                  status >= fmi3Error ? "logStatusError" : "logEvents", message);
}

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
  if (!instantiation_token || strcmp(instantiation_token, model_token) != 0) return NULL;
  instance = (Instance *)calloc(1, sizeof *instance);
  if (!instance) return NULL;
  instance->log = log_message_callback;
  instance->event_mode_used = event_mode_used;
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
  if (self->model.event_pending && self->model.update_discrete) {
    if (self->event_mode_used) {
      *event_handling_needed = 1;
    } else {
      self->model.update_discrete(&self->model, 0);
      self->model.event_pending = 0;
    }
  }
  model_evaluate(&self->model);
  return fmi3OK;
}
#endif

FMU_EXPORT const char *fmi3GetVersion(void) { return "3.0"; }

FMU_EXPORT fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean logging_on,
                                          size_t count, const fmi3String categories[]) {
  /* Every message goes to the logger already: nothing to switch. */
  (void)instance;
  (void)logging_on;
  (void)count;
  (void)categories;
  return fmi3OK;
}

/* Back to the state after instantiation, as the standard has it. */
FMU_EXPORT fmi3Status fmi3Reset(fmi3Instance instance) {
  Model *model = &((Instance *)instance)->model;
  memset(model, 0, sizeof *model);
  model_start(model);
  model_evaluate(model);
  return fmi3OK;
}

/* No continuous states and no event indicators that an importer integrates. */
FMU_EXPORT fmi3Status fmi3GetNumberOfContinuousStates(fmi3Instance instance, size_t *count) {
  (void)instance;
  *count = 0;
  return fmi3OK;
}
FMU_EXPORT fmi3Status fmi3GetNumberOfEventIndicators(fmi3Instance instance, size_t *count) {
  (void)instance;
  *count = 0;
  return fmi3OK;
}

/* The other kinds of instance: the model description offers co-simulation only. */
FMU_EXPORT fmi3Instance fmi3InstantiateModelExchange(fmi3String instance_name,
                                                     fmi3String instantiation_token,
                                                     fmi3String resource_path, fmi3Boolean visible,
                                                     fmi3Boolean logging_on,
                                                     fmi3InstanceEnvironment environment,
                                                     fmi3LogMessageCallback log_message_callback) {
  (void)instance_name;
  (void)instantiation_token;
  (void)resource_path;
  (void)visible;
  (void)logging_on;
  if (log_message_callback)
    log_message_callback(environment, fmi3Error, "logStatusError",
                         "fmi3InstantiateModelExchange: this FMU is for co-simulation only");
  return NULL;
}
typedef void (*ClockUpdateCallback)(fmi3InstanceEnvironment environment);
typedef void (*PreemptionCallback)(void);
FMU_EXPORT fmi3Instance fmi3InstantiateScheduledExecution(
    fmi3String instance_name, fmi3String instantiation_token, fmi3String resource_path,
    fmi3Boolean visible, fmi3Boolean logging_on, fmi3InstanceEnvironment environment,
    fmi3LogMessageCallback log_message_callback, ClockUpdateCallback clock_update,
    PreemptionCallback lock_preemption, PreemptionCallback unlock_preemption) {
  (void)instance_name;
  (void)instantiation_token;
  (void)resource_path;
  (void)visible;
  (void)logging_on;
  (void)clock_update;
  (void)lock_preemption;
  (void)unlock_preemption;
  if (log_message_callback)
    log_message_callback(environment, fmi3Error, "logStatusError",
                         "fmi3InstantiateScheduledExecution: this FMU is for co-simulation only");
  return NULL;
}

/* Event mode, for an importer that instantiated with eventModeUsed: the model handles its
 * pending event in one update, and the step goes on in step mode. */
static fmi3Status event_mode_only(fmi3Instance instance, const char *function) {
  Instance *self = (Instance *)instance;
  char text[128];
  if (self->event_mode_used) return fmi3OK;
  snprintf(text, sizeof text, "%s: the instance does not use event mode (eventModeUsed false)",
           function);
  log_message(self, fmi3Error, text);
  return fmi3Error;
}
FMU_EXPORT fmi3Status fmi3EnterEventMode(fmi3Instance instance) {
  return event_mode_only(instance, "fmi3EnterEventMode");
}
FMU_EXPORT fmi3Status fmi3EnterStepMode(fmi3Instance instance) {
  return event_mode_only(instance, "fmi3EnterStepMode");
}
FMU_EXPORT fmi3Status fmi3UpdateDiscreteStates(fmi3Instance instance, fmi3Boolean *update_again,
                                               fmi3Boolean *terminate, fmi3Boolean *nominals,
                                               fmi3Boolean *states_changed,
                                               fmi3Boolean *next_time_defined,
                                               fmi3Float64 *next_time) {
  Model *model = &((Instance *)instance)->model;
  fmi3Status status = event_mode_only(instance, "fmi3UpdateDiscreteStates");
  if (status != fmi3OK) return status;
  if (model->event_pending && model->update_discrete) model->update_discrete(model, 1);
  model->event_pending = 0;
  model_evaluate(model);
  *update_again = 0;
  *terminate = model->end_simulation != 0;
  *nominals = 0;
  *states_changed = 0;
  *next_time_defined = 0;
  *next_time = 0.0;
  return fmi3OK;
}

/* What a model of model.h cannot do: logged with the reason, and fmi3Error. */
static const char no_events[] = "this FMU evaluates no discrete states outside event mode";
static const char no_model_exchange[] = "this FMU is for co-simulation only";
static const char no_clocks[] = "this FMU has no clocks";
static const char no_state[] =
    "this FMU cannot get, set or serialize its state "
    "(canGetAndSetFMUState and canSerializeFMUState are false)";
static const char no_derivatives[] =
    "this FMU has no derivatives (providesDirectionalDerivative, providesAdjointDerivatives "
    "are false, maxOutputDerivativeOrder is 0)";
static const char no_dependencies[] =
    "this FMU does not report its dependencies (providesPerElementDependencies is false)";
static const char no_configuration[] = "this FMU has no structural parameters";

static fmi3Status unsupported(fmi3Instance instance, const char *function, const char *why) {
  char text[256];
  snprintf(text, sizeof text, "%s: %s", function, why);
  log_message((Instance *)instance, fmi3Error, text);
  return fmi3Error;
}

/* The arguments of an unsupported call are not looked at. */
#define UNUSED3(a, b, c) ((void)(a), (void)(b), (void)(c))

/* Functions of the instance alone. */
#define FMU_REFUSED(NAME, WHY) \
  FMU_EXPORT fmi3Status NAME(fmi3Instance instance) { return unsupported(instance, #NAME, WHY); }
FMU_REFUSED(fmi3EvaluateDiscreteStates, no_events)
FMU_REFUSED(fmi3EnterContinuousTimeMode, no_model_exchange)
FMU_REFUSED(fmi3EnterConfigurationMode, no_configuration)
FMU_REFUSED(fmi3ExitConfigurationMode, no_configuration)
#undef FMU_REFUSED

/* Functions of an array of Float64: the continuous states and what comes with them. */
#define FMU_REFUSED_ARRAY(NAME, CONST)                                                          \
  FMU_EXPORT fmi3Status NAME(fmi3Instance instance, CONST fmi3Float64 values[], size_t count) { \
    (void)values;                                                                               \
    (void)count;                                                                                \
    return unsupported(instance, #NAME, no_model_exchange);                                     \
  }
FMU_REFUSED_ARRAY(fmi3SetContinuousStates, const)
FMU_REFUSED_ARRAY(fmi3GetContinuousStateDerivatives, )
FMU_REFUSED_ARRAY(fmi3GetEventIndicators, )
FMU_REFUSED_ARRAY(fmi3GetContinuousStates, )
FMU_REFUSED_ARRAY(fmi3GetNominalsOfContinuousStates, )
#undef FMU_REFUSED_ARRAY

FMU_EXPORT fmi3Status fmi3CompletedIntegratorStep(fmi3Instance instance, fmi3Boolean no_set_state,
                                                  fmi3Boolean *enter_event_mode,
                                                  fmi3Boolean *terminate) {
  UNUSED3(no_set_state, enter_event_mode, terminate);
  return unsupported(instance, "fmi3CompletedIntegratorStep", no_model_exchange);
}
FMU_EXPORT fmi3Status fmi3SetTime(fmi3Instance instance, fmi3Float64 time) {
  (void)time;
  return unsupported(instance, "fmi3SetTime", no_model_exchange);
}

/* Clocks and their intervals and shifts. */
FMU_EXPORT fmi3Status fmi3GetClock(fmi3Instance instance, const fmi3ValueReference vr[],
                                   size_t count, fmi3Boolean values[]) {
  UNUSED3(vr, count, values);
  return unsupported(instance, "fmi3GetClock", no_clocks);
}
FMU_EXPORT fmi3Status fmi3SetClock(fmi3Instance instance, const fmi3ValueReference vr[],
                                   size_t count, const fmi3Boolean values[]) {
  UNUSED3(vr, count, values);
  return unsupported(instance, "fmi3SetClock", no_clocks);
}
FMU_EXPORT fmi3Status fmi3GetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference vr[],
                                             size_t count, fmi3Float64 intervals[],
                                             int qualifiers[]) {
  UNUSED3(vr, count, intervals);
  (void)qualifiers;
  return unsupported(instance, "fmi3GetIntervalDecimal", no_clocks);
}
FMU_EXPORT fmi3Status fmi3GetIntervalFraction(fmi3Instance instance, const fmi3ValueReference vr[],
                                              size_t count, fmi3UInt64 counters[],
                                              fmi3UInt64 resolutions[], int qualifiers[]) {
  UNUSED3(vr, count, counters);
  UNUSED3(resolutions, qualifiers, 0);
  return unsupported(instance, "fmi3GetIntervalFraction", no_clocks);
}
FMU_EXPORT fmi3Status fmi3GetShiftDecimal(fmi3Instance instance, const fmi3ValueReference vr[],
                                          size_t count, fmi3Float64 shifts[]) {
  UNUSED3(vr, count, shifts);
  return unsupported(instance, "fmi3GetShiftDecimal", no_clocks);
}
FMU_EXPORT fmi3Status fmi3GetShiftFraction(fmi3Instance instance, const fmi3ValueReference vr[],
                                           size_t count, fmi3UInt64 counters[],
                                           fmi3UInt64 resolutions[]) {
  UNUSED3(vr, count, counters);
  (void)resolutions;
  return unsupported(instance, "fmi3GetShiftFraction", no_clocks);
}
FMU_EXPORT fmi3Status fmi3SetIntervalDecimal(fmi3Instance instance, const fmi3ValueReference vr[],
                                             size_t count, const fmi3Float64 intervals[]) {
  UNUSED3(vr, count, intervals);
  return unsupported(instance, "fmi3SetIntervalDecimal", no_clocks);
}
FMU_EXPORT fmi3Status fmi3SetIntervalFraction(fmi3Instance instance, const fmi3ValueReference vr[],
                                              size_t count, const fmi3UInt64 counters[],
                                              const fmi3UInt64 resolutions[]) {
  UNUSED3(vr, count, counters);
  (void)resolutions;
  return unsupported(instance, "fmi3SetIntervalFraction", no_clocks);
}
FMU_EXPORT fmi3Status fmi3SetShiftDecimal(fmi3Instance instance, const fmi3ValueReference vr[],
                                          size_t count, const fmi3Float64 shifts[]) {
  UNUSED3(vr, count, shifts);
  return unsupported(instance, "fmi3SetShiftDecimal", no_clocks);
}
FMU_EXPORT fmi3Status fmi3SetShiftFraction(fmi3Instance instance, const fmi3ValueReference vr[],
                                           size_t count, const fmi3UInt64 counters[],
                                           const fmi3UInt64 resolutions[]) {
  UNUSED3(vr, count, counters);
  (void)resolutions;
  return unsupported(instance, "fmi3SetShiftFraction", no_clocks);
}
FMU_EXPORT fmi3Status fmi3ActivateModelPartition(fmi3Instance instance, fmi3ValueReference clock,
                                                 fmi3Float64 activation_time) {
  (void)clock;
  (void)activation_time;
  return unsupported(instance, "fmi3ActivateModelPartition", no_clocks);
}

/* FMU states. */
FMU_EXPORT fmi3Status fmi3GetFMUState(fmi3Instance instance, void **state) {
  (void)state;
  return unsupported(instance, "fmi3GetFMUState", no_state);
}
FMU_EXPORT fmi3Status fmi3SetFMUState(fmi3Instance instance, void *state) {
  (void)state;
  return unsupported(instance, "fmi3SetFMUState", no_state);
}
FMU_EXPORT fmi3Status fmi3FreeFMUState(fmi3Instance instance, void **state) {
  (void)state;
  return unsupported(instance, "fmi3FreeFMUState", no_state);
}
FMU_EXPORT fmi3Status fmi3SerializedFMUStateSize(fmi3Instance instance, void *state, size_t *size) {
  (void)state;
  (void)size;
  return unsupported(instance, "fmi3SerializedFMUStateSize", no_state);
}
FMU_EXPORT fmi3Status fmi3SerializeFMUState(fmi3Instance instance, void *state,
                                            unsigned char serialized[], size_t size) {
  UNUSED3(state, serialized, size);
  return unsupported(instance, "fmi3SerializeFMUState", no_state);
}
FMU_EXPORT fmi3Status fmi3DeserializeFMUState(fmi3Instance instance,
                                              const unsigned char serialized[], size_t size,
                                              void **state) {
  UNUSED3(serialized, size, state);
  return unsupported(instance, "fmi3DeserializeFMUState", no_state);
}

/* Derivatives and dependencies. */
#define FMU_REFUSED_DERIVATIVE(NAME)                                                          \
  FMU_EXPORT fmi3Status NAME(fmi3Instance instance, const fmi3ValueReference unknowns[],      \
                             size_t unknown_count, const fmi3ValueReference knowns[],         \
                             size_t known_count, const fmi3Float64 seed[], size_t seed_count, \
                             fmi3Float64 sensitivity[], size_t sensitivity_count) {           \
    UNUSED3(unknowns, unknown_count, knowns);                                                 \
    UNUSED3(known_count, seed, seed_count);                                                   \
    UNUSED3(sensitivity, sensitivity_count, 0);                                               \
    return unsupported(instance, #NAME, no_derivatives);                                      \
  }
FMU_REFUSED_DERIVATIVE(fmi3GetDirectionalDerivative)
FMU_REFUSED_DERIVATIVE(fmi3GetAdjointDerivative)
#undef FMU_REFUSED_DERIVATIVE
FMU_EXPORT fmi3Status fmi3GetOutputDerivatives(fmi3Instance instance, const fmi3ValueReference vr[],
                                               size_t count, const fmi3Int32 orders[],
                                               fmi3Float64 values[], size_t value_count) {
  UNUSED3(vr, count, orders);
  (void)values;
  (void)value_count;
  return unsupported(instance, "fmi3GetOutputDerivatives", no_derivatives);
}
FMU_EXPORT fmi3Status fmi3GetNumberOfVariableDependencies(fmi3Instance instance,
                                                          fmi3ValueReference vr, size_t *count) {
  (void)vr;
  (void)count;
  return unsupported(instance, "fmi3GetNumberOfVariableDependencies", no_dependencies);
}
FMU_EXPORT fmi3Status fmi3GetVariableDependencies(
    fmi3Instance instance, fmi3ValueReference dependent, size_t dependent_elements[],
    fmi3ValueReference independents[], size_t independent_elements[], int kinds[], size_t count) {
  UNUSED3(dependent, dependent_elements, independents);
  UNUSED3(independent_elements, kinds, count);
  return unsupported(instance, "fmi3GetVariableDependencies", no_dependencies);
}
#undef UNUSED3
