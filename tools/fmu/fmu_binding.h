// The one small interface behind which quv-fmu drives an FMU of either FMI version: load the
// co-simulation binary for this platform, instantiate, set and get one variable at a time,
// initialise, step, terminate. Every call that reaches the FMU returns its status; both
// versions number them alike (0 OK, 1 Warning, 2 Discard, 3 Error, 4 Fatal). Main's thread
// only: an FMU instance is not shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model_description.h"

namespace quv::fmu {

enum FmuStatus { kOk = 0, kWarning = 1, kDiscard = 2, kError = 3, kFatal = 4 };
const char *status_name(int status);

// A value of any FMI type: reals in real, every integer type and enumerations in integer,
// booleans in boolean, strings in text.
struct Value {
  double real = 0.0;
  std::int64_t integer = 0;
  bool boolean = false;
  std::string text;
};

class FmuBinding {
 public:
  virtual ~FmuBinding() = default;
  // Instantiates for co-simulation: the resource location, the logger, not visible. False
  // with the reason in error when the FMU gives no instance.
  virtual bool instantiate(const std::string &instance_name, std::string *error) = 0;
  virtual int set(const Variable &variable, const Value &value) = 0;
  virtual int get(const Variable &variable, Value *value) = 0;
  // FMI 2.0 sets the experiment up here; FMI 3.0 takes the start time on entering
  // initialisation, which follows.
  virtual int setup_experiment(double start_time, std::optional<double> tolerance) = 0;
  virtual int enter_initialization() = 0;
  virtual int exit_initialization() = 0;
  virtual int do_step(double current_time, double step_size) = 0;
  // Whether the last do_step asked to end the simulation (FMI 3.0's terminateSimulation).
  virtual bool end_requested() const { return false; }
  virtual int terminate() = 0;
  // The name of the FMI function that the last call reached ("fmi2DoStep"), for messages.
  virtual const char *last_function() const = 0;
};

// Loads binaries/<platform>/<modelIdentifier>.so from the unpacked FMU and looks up every
// function that quv-fmu calls. Null with the reason in error: no binary for this platform,
// one that does not load, or one that lacks a function.
std::unique_ptr<FmuBinding> load_binding(const ModelDescription &model,
                                         const std::string &directory, std::string *error);

// The bindings of each version, for load_binding.
std::unique_ptr<FmuBinding> load_fmi2_binding(const ModelDescription &model,
                                              const std::string &directory,
                                              const std::string &library, std::string *error);
std::unique_ptr<FmuBinding> load_fmi3_binding(const ModelDescription &model,
                                              const std::string &directory,
                                              const std::string &library, std::string *error);

// Prints an FMU's log message on standard error with its status ("quv-fmu: NAME: Warning:
// [category] message"); both bindings' loggers end here.
void print_fmu_message(int status, const char *category, const char *message);
// The component name that print_fmu_message puts first.
void set_message_prefix(const std::string &name);

}  // namespace quv::fmu
