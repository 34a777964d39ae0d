// A scenario as the runner executes it: the run's times, the components with their inputs
// and outputs (names, record types, start values) in scenario order, and the connections
// between them, every name resolved to indexes. Made once by load_scenario, which checks the
// whole file before anything starts, then only read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "run/csv_table.h"
#include "run/place.h"
#include "run/value.h"

namespace quv::run {

enum class Kind { fmu, command, remote, csv };

struct Port {
  std::string name;
  int type = KVT_DREAL;
  Value start = 0.0;  // an input's value before (and without) a connection
};

struct Component {
  std::string name;
  Kind kind = Kind::command;
  Place place;                       // where its [[component]] table starts
  std::filesystem::path fmu;         // fmu: the archive
  std::vector<std::string> command;  // command: the program and its arguments, unfilled
  std::string remote_address;        // remote: where it is awaited
  int remote_port = 0;
  CsvTable table;                                       // csv: the player's signals
  std::vector<std::pair<std::string, Value>> settings;  // `set`, in file order
  std::vector<Port> inputs, outputs;
  std::string in_list, out_list;  // type lists of the records to it and from it

  bool is_process() const { return kind == Kind::fmu || kind == Kind::command; }
  bool is_connected() const { return kind != Kind::csv; }
};

// The run's own clock, which connections may take as a source: "run.step" (the step number
// k, integer), "run.time" (t_k) and "run.step_size", each the value of the step being sent,
// not of the step before. A component may not be named "run".
inline constexpr const char *kClockName = "run";
enum ClockSignal : std::size_t { kClockStep = 0, kClockTime = 1, kClockStepSize = 2 };
inline const std::vector<Port> &clock_ports() {
  static const std::vector<Port> ports = {
      {"step", KVT_INTEGER, 0.0}, {"time", KVT_DREAL, 0.0}, {"step_size", KVT_DREAL, 0.0}};
  return ports;
}

struct Connection {
  bool from_clock = false;  // from_output is then a ClockSignal
  std::size_t from_component = 0, from_output = 0;
  std::size_t to_component = 0, to_input = 0;
};

// The longest low-latency spin a scenario may ask for: a second of a busy core per wait.
inline constexpr int kLongestSpinUs = 1000000;

struct Scenario {
  std::filesystem::path file;
  std::filesystem::path directory;  // relative paths and children's working directory
  double start = 0.0, stop = 0.0, step = 0.0;
  double timeout = 10.0;  // seconds a component may take for one step (or to connect)
  int spin_us = 0;        // the answers' low-latency spin in microseconds, 0: none
  std::vector<Component> components;
  std::vector<Connection> connections;

  // Number of steps: t_k = start + k * step for k = 0 .. steps() - 1, the last not after stop.
  long steps() const;
  double time_of(long k) const { return start + static_cast<double>(k) * step; }
};

// Reads and checks a scenario; throws ScenarioError at the place of the first fault.
// `quv_fmu` is the program that describes and runs FMU components.
Scenario load_scenario(const std::filesystem::path &file, const std::filesystem::path &quv_fmu);

}  // namespace quv::run
