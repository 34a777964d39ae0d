// An FMU component that runs inside quv-run: its binary loaded from the run's directory by the
// FMU library, instantiated under the component's name, its settings applied as quv-fmu
// applies --set, and each step made by direct calls with quv-fmu's time convention (the FMU
// library's Stepper), so that it answers exactly as the same FMU in a process would. Every
// call into the FMU is guarded (crash_guard.h). Made and ended by the main thread; a step runs
// on whichever thread the runner gives it, one at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fmu_binding.h"
#include "run/scenario.h"
#include "stepper.h"

namespace quv::run {

class InProcessFmu {
 public:
  // A variable of the exchange as a step crosses it: a Float64 scalar (real) by its value
  // reference alone, kept here so that a step reads neither the model's description nor a
  // converted value for it; anything else through the binding's set and get of a Value.
  struct Crossing {
    const fmu::Variable *variable;
    unsigned value_reference;
    bool real;
  };
  // Loads, instantiates and applies the settings; throws std::runtime_error with the reason.
  // `tolerance` is the run's ([run] tolerance), else the default experiment's is taken.
  InProcessFmu(const Component &component, std::optional<double> tolerance);
  InProcessFmu(const InProcessFmu &) = delete;
  InProcessFmu &operator=(const InProcessFmu &) = delete;
  ~InProcessFmu();  // frees the instance, unless it crashed or reported Fatal

  // Brings the FMU to time t with the inputs, and reads its outputs. False when the FMU failed
  // or crashed: failure() then says how, without the time.
  // An FMU that ended the simulation at t gives its outputs of t and true, and is terminated:
  // ended() then tells the runner to end the run after this step.
  bool step(double t, const std::vector<Value> &inputs, std::vector<Value> *outputs);
  // The same step in its parts, for a caller that steps several FMUs under one guard (a
  // guard sets a jump point, which costs a tiny FMU's step a tenth of its time): while
  // usable(), advance() makes the FMU's calls and runs under guarded(); a crash there is
  // given to note_crash(), else its result to settle() (outside the guard), which is step's.
  bool usable() const { return usable_; }
  fmu::Result advance(double t, const std::vector<Value> &inputs, std::vector<Value> *outputs);
  bool settle(const fmu::Result &result, double t);
  void note_crash(int signal);
  bool ended() const { return ended_; }
  const std::string &failure() const { return failure_; }
  // Whether the failure was a crash (a signal, or an exception on Windows, in the FMU's code).
  bool crashed() const { return crashed_; }
  // What a report of a crash ends with.
  static constexpr const char *kCrashAdvice =
      "; run it in a process of its own (process = true, or --isolate) so that a crash ends only "
      "that process";
  // At the run's end: terminates the initialised FMU; false (failure() says why) when
  // fmi2Terminate or fmi3Terminate failed.
  bool terminate();
  // The FMI functions of those two end calls, to name one that never returned.
  const char *terminate_function() const;
  const char *free_function() const;

 private:
  fmu::Result set_inputs(const std::vector<Value> &inputs);
  int set_input(const fmu::Variable &variable, const std::vector<Value> &inputs, std::size_t *port);
  fmu::Result get_outputs(std::vector<Value> *outputs);
  fmu::Result get_output(const fmu::Variable &variable, std::vector<Value> *outputs,
                         std::size_t *port);
  void describe(const fmu::Result &result, double t);
  void apply_settings(const Component &component);

  // What every step reads comes first, so that a step of a tiny FMU touches few of the
  // object's cache lines (64 FMUs' objects do not all stay in the first-level cache).
  const Component &component_;
  const FmuModel &model_;
  bool usable_ = true;  // false once it crashed, failed, reported Fatal or ended
  bool ended_ = false;  // it ended the simulation itself
  bool crashed_ = false;
  std::size_t output_ports_;
  // The exchange's variables, in order: the inputs', then from first_output_ the outputs'.
  std::vector<Crossing> crossings_;
  std::size_t first_output_;
  std::unique_ptr<fmu::FmuBinding> binding_;
  std::optional<fmu::Stepper> stepper_;  // made once instantiated; here, not behind a pointer
  std::string failure_;
  fmu::Value scalar_;                 // a scalar input or output, in the same room every step
  std::vector<fmu::Value> elements_;  // an array's elements, the same
};

}  // namespace quv::run
