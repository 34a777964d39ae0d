// The runner's child processes (FMU and command components, gnuplot). Each component runs
// apart from the runner's console signals (POSIX: a session and process group of its own;
// Windows: a process group of its own), so that a terminal's Ctrl-C reaches the runner, which
// then ends the run in order, and an end request reaches whatever the component started
// itself. What a component leaves running when it ends is ended with the run: on POSIX the
// runner adopts it (a subreaper); on Windows every component runs in a job object of its own
// that ends all the processes in it when the runner's handle closes, even when the runner is
// killed. Used from the main thread only. children_posix.cc and children_win32.cc hold the
// platform's calls; children.cc the staged end that both share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quv::run {

class Child {
 public:
  // Starts argv[0] (searched on PATH when it names no directory) in `directory`; throws
  // std::runtime_error when it cannot be started.
  Child(const std::vector<std::string> &argv, const std::filesystem::path &directory);
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();  // a child still running is killed and reaped, so none outlives the runner

  int pid() const { return pid_; }
  // Reaps the child if it has ended; true once it has.
  bool has_ended();
  // Waits up to `seconds` for the end; true once it has ended.
  bool wait_for_end(double seconds);
  // "exited with status N", "was killed by signal N (NAME)" or, on Windows, "ended with
  // exception 0xC0000005"; empty while running.
  std::string how_it_ended() const;
  // The status it exited with; empty while it runs or when a signal or exception ended it.
  std::optional<int> exit_status() const;
  // Asks the child and what it started to end (SIGTERM to its group; Ctrl-Break to its
  // process group on Windows).
  void ask_to_end() const;
  // Ends the child and what it started at once (SIGKILL to its group; its job terminated).
  void end_now() const;

 private:
  friend std::vector<std::string> end_left_behind(const std::vector<Child *> &, double);
  int pid_ = -1;
  std::optional<int> end_status_;  // POSIX: waitpid's status; Windows: the exit code
  struct WindowsHandles {
    std::uintptr_t process = 0;  // the process's
    std::uintptr_t job = 0;      // its job object's
  } windows_;                    // unused on POSIX
};

// How an end request is named in the messages: "SIGTERM", or "Ctrl-Break" on Windows.
extern const char *const kEndRequestName;

// Ends every child that still runs: each is given `grace` seconds to end by itself, then an
// end request and as long again, then it is ended at once; then what the children left
// running (end_left_behind). Returns a line for each process that needed a request to end.
std::vector<std::string> end_children(const std::vector<Child *> &children, double grace);

// Ends what the children left running when they ended, and whatever that left in turn: an
// end request, `grace` seconds, then at once. POSIX: the runner's adopted children; Windows:
// the processes left in each child's job. Returns a line for each one ended at once.
std::vector<std::string> end_left_behind(const std::vector<Child *> &children, double grace);

// A grace period as the messages give it ("3.0 s").
std::string seconds_text(double seconds);

struct CapturedRun {
  std::optional<int> exit_status;  // empty when it did not exit by itself
  std::string out, err;
};
// Runs a program to its end with its standard output and error captured; throws
// std::runtime_error when it cannot be started.
CapturedRun run_captured(const std::vector<std::string> &argv);

}  // namespace quv::run
