// The one small interface behind which quv-fmu and quv-run drive an FMU of either FMI version:
// load the co-simulation binary for this platform, instantiate, set and get one variable at a
// time, initialise, step, terminate. Every call that reaches the FMU returns its status; both
// versions number them alike (0 OK, 1 Warning, 2 Discard, 3 Error, 4 Fatal) and one table
// names them. An instance is used by one thread at a time (the FMI rule); quv-run's workers
// hand an instance from thread to thread only through the pool's synchronisation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model_description.h"

namespace quv::fmu {

enum FmuStatus { kOk = 0, kWarning = 1, kDiscard = 2, kError = 3, kFatal = 4 };
// "OK", "Warning", ... "Pending"; "unknown status" for any other number.
const char *status_name(int status);

// The FMI calls an importer makes, named per version by call_name.
enum class FmiCall {
  none,
  instantiate,
  set,
  get,
  setup_experiment,
  enter_initialization,
  exit_initialization,
  do_step,
  terminate,
  enter_event_mode,  // FMI 3.0 only, as the two below
  update_discrete_states,
  enter_step_mode,
};
// The call's FMI function in the version ("fmi2DoStep", "fmi3Set", "fmi3EnterInitializationMode");
// FMI 3.0 has no setup call of its own, its start time goes with entering initialisation.
const char *call_name(FmiVersion version, FmiCall call);

// A value of any FMI type: Float64 and Float32 in real, the signed integer types, UInt8 to
// UInt32 and enumerations in integer, UInt64 in natural, booleans in boolean, String in text
// and Binary as its bytes in text.
struct Value {
  double real = 0.0;
  std::int64_t integer = 0;
  std::uint64_t natural = 0;
  bool boolean = false;
  std::string text;
};

// Why an FMU's binary cannot be used; the texts are indexed by these names.
enum class LoadFault { no_binary, does_not_load, lacks_functions, no_instance };
const char *load_fault_text(LoadFault fault);

class FmuBinding {
 public:
  virtual ~FmuBinding() = default;
  // Instantiates for co-simulation: the resource location, the logger, not visible. False
  // with the reason in error when the FMU gives no instance.
  virtual bool instantiate(const std::string &instance_name, std::string *error) = 0;
  virtual int set(const Variable &variable, const Value &value) = 0;
  virtual int get(const Variable &variable, Value *value) = 0;
  // A Float64 scalar (FMI 2.0's Real) by its value reference alone, without a Value: the way
  // quv-run's in-process step sets and gets most values.
  virtual int set_real(unsigned value_reference, double real) = 0;
  virtual int get_real(unsigned value_reference, double *real) = 0;
  // The elements of an FMI 3.0 array (variable.elements of them), in one call; FMI 2.0 has no
  // arrays and returns Error.
  virtual int set_elements(const Variable &, const std::vector<Value> &) { return kError; }
  virtual int get_elements(const Variable &, std::vector<Value> *) { return kError; }
  // FMI 2.0 sets the experiment up here; FMI 3.0 takes the start time on entering
  // initialisation, which follows.
  virtual int setup_experiment(double start_time, std::optional<double> tolerance) = 0;
  virtual int enter_initialization() = 0;
  virtual int exit_initialization() = 0;
  // Sets *end_requested to whether the step asked to end the simulation (FMI 2.0: Discard
  // with fmi2Terminated; FMI 3.0: terminateSimulation), which comes with its status.
  virtual int do_step(double current_time, double step_size, bool *end_requested) = 0;
  virtual int terminate() = 0;
  // Forgets the instance and the library without calling the FMU again, not even to free
  // it: for an FMU that crashed or reported Fatal. Its memory stays mapped until the
  // process ends.
  virtual void abandon() = 0;

  // The last call that reached the FMU, and its FMI function's name, for messages.
  virtual FmiCall last_call() const = 0;
  virtual const char *last_function() const = 0;
};

// Loads binaries/<platform>/<modelIdentifier>.so from the unpacked FMU and looks up every
// function that the importers call. Null with the reason in error: no binary for this
// platform, one that does not load, or one that lacks a function.
std::unique_ptr<FmuBinding> load_binding(const ModelDescription &model,
                                         const std::string &directory, std::string *error);

// The bindings of each version, for load_binding.
std::unique_ptr<FmuBinding> load_fmi2_binding(const ModelDescription &model,
                                              const std::string &directory,
                                              const std::string &library, std::string *error);
std::unique_ptr<FmuBinding> load_fmi3_binding(const ModelDescription &model,
                                              const std::string &directory,
                                              const std::string &library, std::string *error);

// Prints an FMU's log message on standard error with its status and the instance it comes
// from ("quv-fmu: NAME: Warning: [category] message"); both bindings' loggers end here, each
// instance with its own prefix: the program's name (set_program_name, "quv-fmu" unless set)
// and the instance name.
void print_fmu_message(const std::string &prefix, int status, const char *category,
                       const char *message);
// The program name that FMU messages begin with; set once, before any instance exists.
void set_program_name(const char *name);
const char *program_name();

}  // namespace quv::fmu
