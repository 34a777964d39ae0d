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

#ifdef __cplusplus
}
#endif

#endif
