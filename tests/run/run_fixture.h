// Runs quv-run as a real process on scenarios that a test writes into a temporary directory
// of its own, beside the probe component and its port file, and reads what came out.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temporary_directory.h"

namespace quv::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class RunFixture {
 public:
  RunFixture();
  const std::filesystem::path &directory() const { return directory_.path(); }
  std::filesystem::path path(const std::string &name) const { return directory_ / name; }
  void write(const std::string &name, const std::string &text) const;
  std::string read(const std::string &name) const;

  // A command line that starts the probe on the runner's port, with its pid in NAME.pid.
  std::string probe_command(const std::string &name, const std::string &extra = "") const;

  // Starts quv-run with arguments (in the fixture's directory); its output goes to files.
  pid_t start(const std::vector<std::string> &arguments) const;
  // Waits for it and collects its status and output.
  RunResult finish(pid_t pid) const;
  RunResult run(const std::vector<std::string> &arguments) const {
    return finish(start(arguments));
  }

  // The pid the probe NAME wrote, or -1.
  pid_t probe_pid(const std::string &name) const;

 private:
  TemporaryDirectory directory_{"quv_run_test"};
};

// Whether a process of that id still exists.
bool process_exists(pid_t pid);
// The rows of a CSV record, each cut at commas; the header is row 0.
std::vector<std::vector<std::string>> csv_rows(const std::string &text);
// Waits (up to seconds) until the file holds at least `lines` lines.
bool wait_for_lines(const std::filesystem::path &file, int lines, double seconds);

}  // namespace quv::test
