/* The FMI 2.0 co-simulation interface as quv-fmu calls it: the types and the signatures of the
 * functions that it looks up in an FMU's shared library by name, declared by this project
 * from the standard's definitions. The project's own test FMUs implement the same
 * declarations. Plain C, so that the FMUs' C sources include it too. */
#ifndef QUV_FMI2_FUNCTIONS_H
#define QUV_FMI2_FUNCTIONS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *fmi2Component;
typedef void *fmi2ComponentEnvironment;
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char *fmi2String;

#define fmi2True 1
#define fmi2False 0

typedef enum { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;

typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment environment, fmi2String instance_name,
                                   fmi2Status status, fmi2String category, fmi2String message, ...);
typedef void *(*fmi2CallbackAllocateMemory)(size_t count, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void *memory);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment environment, fmi2Status status);

typedef struct {
  fmi2CallbackLogger logger;
  fmi2CallbackAllocateMemory allocateMemory;
  fmi2CallbackFreeMemory freeMemory;
  fmi2StepFinished stepFinished;
  fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

typedef fmi2Component fmi2InstantiateFunction(fmi2String instance_name, fmi2Type type,
                                              fmi2String guid, fmi2String resource_location,
                                              const fmi2CallbackFunctions *functions,
                                              fmi2Boolean visible, fmi2Boolean logging_on);
typedef void fmi2FreeInstanceFunction(fmi2Component component);
typedef fmi2Status fmi2SetupExperimentFunction(fmi2Component component,
                                               fmi2Boolean tolerance_defined, fmi2Real tolerance,
                                               fmi2Real start_time, fmi2Boolean stop_time_defined,
                                               fmi2Real stop_time);
typedef fmi2Status fmi2ComponentFunction(fmi2Component component); /* enter/exit init, terminate */
typedef fmi2Status fmi2DoStepFunction(fmi2Component component, fmi2Real current_point,
                                      fmi2Real step_size, fmi2Boolean no_state_set_before);
typedef fmi2Status fmi2GetRealFunction(fmi2Component component, const fmi2ValueReference vr[],
                                       size_t count, fmi2Real value[]);
typedef fmi2Status fmi2GetIntegerFunction(fmi2Component component, const fmi2ValueReference vr[],
                                          size_t count, fmi2Integer value[]);
typedef fmi2Status fmi2GetBooleanFunction(fmi2Component component, const fmi2ValueReference vr[],
                                          size_t count, fmi2Boolean value[]);
typedef fmi2Status fmi2GetStringFunction(fmi2Component component, const fmi2ValueReference vr[],
                                         size_t count, fmi2String value[]);
typedef fmi2Status fmi2SetRealFunction(fmi2Component component, const fmi2ValueReference vr[],
                                       size_t count, const fmi2Real value[]);
typedef fmi2Status fmi2SetIntegerFunction(fmi2Component component, const fmi2ValueReference vr[],
                                          size_t count, const fmi2Integer value[]);
typedef fmi2Status fmi2SetBooleanFunction(fmi2Component component, const fmi2ValueReference vr[],
                                          size_t count, const fmi2Boolean value[]);
typedef fmi2Status fmi2SetStringFunction(fmi2Component component, const fmi2ValueReference vr[],
                                         size_t count, const fmi2String value[]);

/* The rest of the co-simulation function set, which quv-fmu does not call; the project's own
 * FMUs export it whole so that any importer accepts them. */
typedef void *fmi2FMUstate;
typedef unsigned char fmi2Byte;
typedef enum {
  fmi2DoStepStatus,
  fmi2PendingStatus,
  fmi2LastSuccessfulTime,
  fmi2Terminated
} fmi2StatusKind;

typedef const char *fmi2GetTypesPlatformFunction(void);
typedef const char *fmi2GetVersionFunction(void);
typedef fmi2Status fmi2SetDebugLoggingFunction(fmi2Component component, fmi2Boolean logging_on,
                                               size_t count, const fmi2String categories[]);
typedef fmi2Status fmi2GetFMUstateFunction(fmi2Component component, fmi2FMUstate *state);
typedef fmi2Status fmi2SetFMUstateFunction(fmi2Component component, fmi2FMUstate state);
typedef fmi2Status fmi2FreeFMUstateFunction(fmi2Component component, fmi2FMUstate *state);
typedef fmi2Status fmi2SerializedFMUstateSizeFunction(fmi2Component component, fmi2FMUstate state,
                                                      size_t *size);
typedef fmi2Status fmi2SerializeFMUstateFunction(fmi2Component component, fmi2FMUstate state,
                                                 fmi2Byte serialized[], size_t size);
typedef fmi2Status fmi2DeSerializeFMUstateFunction(fmi2Component component,
                                                   const fmi2Byte serialized[], size_t size,
                                                   fmi2FMUstate *state);
typedef fmi2Status fmi2GetDirectionalDerivativeFunction(
    fmi2Component component, const fmi2ValueReference unknowns[], size_t unknown_count,
    const fmi2ValueReference knowns[], size_t known_count, const fmi2Real known_seed[],
    fmi2Real unknown_seed[]);
typedef fmi2Status fmi2SetRealInputDerivativesFunction(fmi2Component component,
                                                       const fmi2ValueReference vr[], size_t count,
                                                       const fmi2Integer order[],
                                                       const fmi2Real value[]);
typedef fmi2Status fmi2GetRealOutputDerivativesFunction(fmi2Component component,
                                                        const fmi2ValueReference vr[], size_t count,
                                                        const fmi2Integer order[],
                                                        fmi2Real value[]);
typedef fmi2Status fmi2GetStatusFunction(fmi2Component component, fmi2StatusKind kind,
                                         fmi2Status *value);
typedef fmi2Status fmi2GetRealStatusFunction(fmi2Component component, fmi2StatusKind kind,
                                             fmi2Real *value);
typedef fmi2Status fmi2GetIntegerStatusFunction(fmi2Component component, fmi2StatusKind kind,
                                                fmi2Integer *value);
typedef fmi2Status fmi2GetBooleanStatusFunction(fmi2Component component, fmi2StatusKind kind,
                                                fmi2Boolean *value);
typedef fmi2Status fmi2GetStringStatusFunction(fmi2Component component, fmi2StatusKind kind,
                                               fmi2String *value);

#ifdef __cplusplus
}
#endif

#endif
