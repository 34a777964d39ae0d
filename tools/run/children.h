// The runner's child processes (FMU and command components, quv-fmu --describe). Each
// component runs in a session and process group of its own, so that a terminal's Ctrl-C
// reaches the runner alone (which then ends the run in order) and an end signal reaches
// whatever the component started itself; what a component leaves running when it ends is
// adopted by the runner (a subreaper) and ended with the run. Used from the main thread only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quv::run {

class Child {
 public:
  // Starts argv[0] (searched on PATH when it has no '/') in `directory`; throws
  // std::runtime_error when it cannot be started.
  Child(const std::vector<std::string> &argv, const std::filesystem::path &directory);
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();  // a child still running is killed and reaped, so none outlives the runner

  pid_t pid() const { return pid_; }
  // Reaps the child if it has ended; true once it has.
  bool has_ended();
  // Waits up to `seconds` for the end; true once it has ended.
  bool wait_for_end(double seconds);
  // "exited with status N" or "was killed by signal N (NAME)"; empty while running.
  std::string how_it_ended() const;
  // The status it exited with; empty while it runs or when a signal ended it.
  std::optional<int> exit_status() const;
  void signal_group(int signal) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
};

// Ends every child that still runs: each is given `grace` seconds to end by itself, then
// SIGTERM and as long again, then SIGKILL; then what the children left running
// (end_adopted_processes). Returns a line for each process that needed a signal to end.
std::vector<std::string> end_children(const std::vector<Child *> &children, double grace);

// A grace period as the messages give it ("3.0 s").
std::string seconds_text(double seconds);

// Makes the runner the reaper of every process its children leave behind (once; the first
// Child does it).
void become_subreaper();

// Ends the runner's adopted children (those not in `known`) and whatever they leave in turn:
// SIGTERM, `grace` seconds, then SIGKILL. Returns a line for each one that needed SIGKILL.
std::vector<std::string> end_adopted_processes(const std::vector<pid_t> &known, double grace);

struct CapturedRun {
  int wait_status = -1;
  std::string out, err;
};
// Runs a program to its end with its standard output and error captured.
CapturedRun run_captured(const std::vector<std::string> &argv);

}  // namespace quv::run
