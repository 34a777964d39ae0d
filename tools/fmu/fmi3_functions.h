/* The FMI 3.0 co-simulation interface as quv-fmu calls it: the types and the signatures of the
 * functions that it looks up in an FMU's shared library by name, declared by this project
 * from the standard's definitions. The project's own test FMUs implement the same
 * declarations. Plain C, so that the FMUs' C sources include it too. */
#ifndef QUV_FMI3_FUNCTIONS_H
#define QUV_FMI3_FUNCTIONS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *fmi3Instance;
typedef void *fmi3InstanceEnvironment;
typedef uint32_t fmi3ValueReference;
typedef double fmi3Float64;
typedef float fmi3Float32;
typedef int8_t fmi3Int8;
typedef uint8_t fmi3UInt8;
typedef int16_t fmi3Int16;
typedef uint16_t fmi3UInt16;
typedef int32_t fmi3Int32;
typedef uint32_t fmi3UInt32;
typedef int64_t fmi3Int64;
typedef uint64_t fmi3UInt64;
typedef bool fmi3Boolean;
typedef char fmi3Char;
typedef const fmi3Char *fmi3String;
typedef const uint8_t *fmi3Binary;

typedef enum { fmi3OK, fmi3Warning, fmi3Discard, fmi3Error, fmi3Fatal } fmi3Status;

typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment environment, fmi3Status status,
                                       fmi3String category, fmi3String message);
typedef void (*fmi3IntermediateUpdateCallback)(
    fmi3InstanceEnvironment environment, fmi3Float64 intermediate_time, fmi3Boolean set_requested,
    fmi3Boolean get_requested, fmi3Boolean step_finished, fmi3Boolean can_return_early,
    fmi3Boolean *early_return_requested, fmi3Float64 *early_return_time);

typedef fmi3Instance fmi3InstantiateCoSimulationFunction(
    fmi3String instance_name, fmi3String instantiation_token, fmi3String resource_path,
    fmi3Boolean visible, fmi3Boolean logging_on, fmi3Boolean event_mode_used,
    fmi3Boolean early_return_allowed, const fmi3ValueReference required_intermediate[],
    size_t required_intermediate_count, fmi3InstanceEnvironment environment,
    fmi3LogMessageCallback log_message, fmi3IntermediateUpdateCallback intermediate_update);
typedef void fmi3FreeInstanceFunction(fmi3Instance instance);
typedef fmi3Status fmi3EnterInitializationModeFunction(
    fmi3Instance instance, fmi3Boolean tolerance_defined, fmi3Float64 tolerance,
    fmi3Float64 start_time, fmi3Boolean stop_time_defined, fmi3Float64 stop_time);
typedef fmi3Status fmi3InstanceFunction(fmi3Instance instance); /* exit init, terminate, ... */
typedef fmi3Status fmi3DoStepFunction(fmi3Instance instance, fmi3Float64 current_point,
                                      fmi3Float64 step_size, fmi3Boolean no_state_set_before,
                                      fmi3Boolean *event_handling_needed,
                                      fmi3Boolean *terminate_simulation, fmi3Boolean *early_return,
                                      fmi3Float64 *last_successful_time);

/* Event mode (enter it with an fmi3InstanceFunction, leave it with another): the discrete
 * states' update, and what it tells the importer. */
typedef fmi3Status fmi3UpdateDiscreteStatesFunction(
    fmi3Instance instance, fmi3Boolean *discrete_states_need_update,
    fmi3Boolean *terminate_simulation, fmi3Boolean *nominals_changed, fmi3Boolean *values_changed,
    fmi3Boolean *next_event_time_defined, fmi3Float64 *next_event_time);

/* fmi3GetT and fmi3SetT for every value type T: value references, then values. */
#define QUV_FMI3_ACCESSORS(NAME, TYPE)                                                             \
  typedef fmi3Status fmi3Get##NAME##Function(fmi3Instance instance, const fmi3ValueReference vr[], \
                                             size_t vr_count, TYPE values[], size_t value_count);  \
  typedef fmi3Status fmi3Set##NAME##Function(fmi3Instance instance, const fmi3ValueReference vr[], \
                                             size_t vr_count, const TYPE values[],                 \
                                             size_t value_count);
QUV_FMI3_ACCESSORS(Float64, fmi3Float64)
QUV_FMI3_ACCESSORS(Float32, fmi3Float32)
QUV_FMI3_ACCESSORS(Int8, fmi3Int8)
QUV_FMI3_ACCESSORS(UInt8, fmi3UInt8)
QUV_FMI3_ACCESSORS(Int16, fmi3Int16)
QUV_FMI3_ACCESSORS(UInt16, fmi3UInt16)
QUV_FMI3_ACCESSORS(Int32, fmi3Int32)
QUV_FMI3_ACCESSORS(UInt32, fmi3UInt32)
QUV_FMI3_ACCESSORS(Int64, fmi3Int64)
QUV_FMI3_ACCESSORS(UInt64, fmi3UInt64)
QUV_FMI3_ACCESSORS(Boolean, fmi3Boolean)
QUV_FMI3_ACCESSORS(String, fmi3String)
#undef QUV_FMI3_ACCESSORS

/* Binary values come with their sizes. */
typedef fmi3Status fmi3GetBinaryFunction(fmi3Instance instance, const fmi3ValueReference vr[],
                                         size_t vr_count, size_t sizes[], fmi3Binary values[],
                                         size_t value_count);
typedef fmi3Status fmi3SetBinaryFunction(fmi3Instance instance, const fmi3ValueReference vr[],
                                         size_t vr_count, const size_t sizes[],
                                         const fmi3Binary values[], size_t value_count);

#ifdef __cplusplus
}
#endif

#endif
