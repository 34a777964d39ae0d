// Runs quv-run as a real process on scenarios that a test writes into a temporary directory
// of its own, beside the probe component and its port file, and reads what came out; and a
// remote component played by the test itself, which connects to the runner's port, answers
// its commands and sends whatever records the test gives it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quv/quv.h"

#include "temporary_directory.h"

namespace quv::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  double cpu_seconds = 0.0;  // user and system time of quv-run and the children it reaped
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

  // Starts quv-run with arguments (in the fixture's directory) and the test's environment
  // with `environment` (NAME=VALUE) added; its output goes to files.
  pid_t start(const std::vector<std::string> &arguments,
              const std::vector<std::string> &environment = {}) const;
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

// A remote component of one dreal input and one dreal output, as probe.ports declares:
// connects to the runner on 127.0.0.1:port (retrying while nobody listens), then acknowledges
// every command from a thread of its own until it is destroyed.
class RemotePeer {
 public:
  explicit RemotePeer(int port);
  ~RemotePeer();
  RemotePeer(const RemotePeer &) = delete;
  RemotePeer &operator=(const RemotePeer &) = delete;

  bool connected() const { return output_ != nullptr; }
  // Waits (up to 30 s) until the runner's first command (run) has come.
  bool wait_for_run() const;
  // Sends one answer stamped `time`; false when the runner's side took no more (the frame
  // waited more than the send's own bound for room).
  bool send(double time, double value);

 private:
  QuvClient *control_ = nullptr, *input_ = nullptr, *output_ = nullptr;
  QuvData *record_ = nullptr;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;  // guards commands_
  mutable std::condition_variable command_came_;
  int commands_ = 0;
  std::thread acknowledger_;
};

// The resident memory of a process in bytes (VmRSS), or -1.
long long resident_bytes(pid_t pid);

// Whether a process of that id still exists.
bool process_exists(pid_t pid);
// The rows of a CSV record, each cut at commas; the header is row 0.
std::vector<std::vector<std::string>> csv_rows(const std::string &text);
// Waits (up to seconds) until the file holds at least `lines` lines.
bool wait_for_lines(const std::filesystem::path &file, int lines, double seconds);

}  // namespace quv::test
