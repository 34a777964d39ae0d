// A scenario as the runner executes it: the run's times, the components with their inputs
// and outputs (names, record types, start values) in scenario order, and the connections
// between them, every name resolved to indexes. Made once by load_scenario, which checks the
// whole file before anything starts, then only read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/admission.h"
#include "run/csv_table.h"
#include "run/fmu_model.h"
#include "run/place.h"
#include "run/value.h"
#include "run/wine.h"

namespace quv::run {

enum class Kind { fmu, command, remote, csv };

struct Port {
  Port() = default;
  Port(std::string name_, int type_, Value start_, std::string unit_ = "", bool held_ = false)
      : name(std::move(name_)),
        type(type_),
        start(std::move(start_)),
        unit(std::move(unit_)),
        held(held_) {}

  std::string name;
  int type = KVT_DREAL;
  Value start = 0.0;     // an input's value before (and without) a connection
  std::string unit;      // as the model description gives it; "" when unknown
  bool held = false;     // changes only at steps (a player's column, a discrete variable, a
                         // program's output): drawn as held steps
  bool recorded = true;  // an output: a column of the record (`record` chooses)
};

struct Component {
  std::string name;
  Kind kind = Kind::command;
  Place place;                            // where its [[component]] table starts
  std::filesystem::path fmu;              // fmu: the archive
  bool process = false;                   // fmu: run by quv-fmu in a process of its own
  std::optional<WineLaunch> wine;         // fmu: how it runs under Wine (its only binary: win32)
  std::shared_ptr<const FmuModel> model;  // fmu: unpacked, described, its exchange chosen
  std::optional<std::vector<std::string>> chosen_inputs, chosen_outputs;  // fmu: as named
  std::vector<std::string> command;  // command: the program and its arguments, unfilled
  std::string remote_address;        // remote: the local address its listener is bound to
  int remote_port = 0;
  std::string remote_host;          // remote: the host it runs on, when given
  std::vector<Network> allow;       // remote: the peers admitted to its listener
  std::vector<std::string> launch;  // remote: the command that starts it, unfilled
  CsvTable table;                   // csv: the player's signals
  std::vector<std::pair<std::string, Value>> settings;  // `set`, in file order
  std::vector<Port> inputs, outputs;
  std::string in_list, out_list;  // type lists of the records to it and from it

  bool is_process() const { return kind == Kind::command || (kind == Kind::fmu && process); }
  // An FMU that runs inside quv-run, stepped by direct calls.
  bool is_in_process() const { return kind == Kind::fmu && !process; }
  // A component reached over connections: a process, or a remote one.
  bool is_connected() const { return kind == Kind::remote || is_process(); }
};

// The run's own clock, which connections may take as a source: "run.step" (the step number
// k, integer), "run.time" (t_k) and "run.step_size", each the value of the step being sent,
// not of the step before. A component may not be named "run".
inline constexpr const char *kClockName = "run";
enum ClockSignal : std::size_t { kClockStep = 0, kClockTime = 1, kClockStepSize = 2 };
inline const std::vector<Port> &clock_ports() {
  static const std::vector<Port> ports = {{"step", KVT_INTEGER, 0.0, "", true},
                                          {"time", KVT_DREAL, 0.0, "s", false},
                                          {"step_size", KVT_DREAL, 0.0, "s", true}};
  return ports;
}

// One `[[connection]]` of the file: an output (or the run's clock) wired to an input. Named a
// route, since a connection in this program is a socket.
struct Route {
  bool from_clock = false;  // from_output is then a ClockSignal
  std::size_t from_component = 0, from_output = 0;
  std::size_t to_component = 0, to_input = 0;
};

// The longest low-latency spin a scenario may ask for: a second of a busy core per wait.
inline constexpr int kLongestSpinUs = 1000000;
// How a step takes its inputs: Jacobi, every input from the step before (all components of a
// step computed at once); Gauss-Seidel, components one after another in the order of their
// connections, each input from the step being made.
enum class Algorithm { jacobi, gauss_seidel };

struct Scenario {
  std::filesystem::path file;
  std::filesystem::path directory;  // relative paths and children's working directory
  double start = 0.0, stop = 0.0, step = 0.0;
  double timeout = 10.0;  // seconds a component may take for one step (or to connect)
  int spin_us = 0;        // the answers' low-latency spin in microseconds, 0: none
  Algorithm algorithm = Algorithm::jacobi;
  unsigned threads = 0;  // for the in-process FMUs of a step, the main thread counted; 0: cores
  std::optional<double> parallel_above_us;  // the pool's threshold; nullopt: measured
  // The FMUs' relative tolerance; nullopt: each FMU's default experiment's (if it gives one).
  std::optional<double> tolerance;
  // Every output_every-th step is recorded (the CSV and the live page), from step 0.
  long output_every = 1;
  // Gauss-Seidel: the components in the order they are stepped (every source before the
  // inputs it feeds, else the scenario's order).
  std::vector<std::size_t> order;
  // What the scenario may not mean, told before the run (an algebraic loop under Jacobi).
  std::vector<std::string> warnings;
  std::vector<Component> components;
  std::vector<Route> routes;

  // Number of steps: t_k = start + k * step for k = 0 .. steps() - 1, the last not after stop.
  long steps() const;
  double time_of(long k) const { return start + static_cast<double>(k) * step; }
};

// A program named with a '/' is a regular file there (relative to `directory`), any other is
// a regular file in one of PATH's directories; nullopt when there is none.
std::optional<std::filesystem::path> find_program_file(const std::string &program,
                                                       const std::filesystem::path &directory);

// What the loader takes from the world: where to unpack the FMUs (one subdirectory each),
// whether every FMU runs in a quv-fmu process (--isolate) whatever its `process` key says, how
// an FMU is read, and how a program is found.
struct LoadSettings {
  std::filesystem::path unpack_directory;
  bool isolate = false;
  // Given an FMU (an archive, or a directory that holds one unzipped) and the directory to
  // unpack it into, returns its model description; throws std::runtime_error with the reason
  // when it is no usable FMU.
  std::function<fmu::ModelDescription(const std::filesystem::path &fmu,
                                      const std::filesystem::path &directory)>
      describe_fmu = unpack_and_describe;
  // Given the first word of a command or a launch and the scenario's directory, returns the
  // program's path, or nullopt when there is none.
  std::function<std::optional<std::filesystem::path>(const std::string &program,
                                                     const std::filesystem::path &directory)>
      find_program = find_program_file;
  // Given the Wine program that an FMU with only a 32-bit Windows binary runs under ("wine",
  // unless the `wine` key names another) and the scenario's directory, returns its path;
  // throws std::runtime_error saying what to install when there is none that can run it.
  std::function<std::filesystem::path(const std::string &program,
                                      const std::filesystem::path &directory)>
      find_wine = find_wine_program;
  // Returns quv-fmu.exe, which runs such an FMU under Wine; throws std::runtime_error saying
  // where it was looked for and how to get it.
  std::function<std::filesystem::path()> find_windows_quv_fmu = find_quv_fmu_exe;
};

// Reads and checks a scenario: a TOML file, or an SSP system (an .ssp package, its directory,
// an .ssd file) as the scenario it stands for (ssp_system.h); throws ScenarioError at the
// place of the first fault.
Scenario load_scenario(const std::filesystem::path &file, const LoadSettings &settings);

}  // namespace quv::run
