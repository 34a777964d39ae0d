// Starts quv-registryd as a separate process with its standard output and error captured,
// and drives it the way an operator would: waits for its lines, asks it to stop, waits for
// its exit status. Output is read by a background thread per stream as it comes, so the
// daemon never blocks on a full pipe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quv::test {

// quv-registryd beside the test programs: $QUV_BIN_DIR on POSIX (else the test program's
// own directory), the test program's own directory on Windows.
std::string daemon_program_path();

class DaemonProcess {
 public:
  enum class Stop { interrupt, terminate };  // SIGINT, SIGTERM; both Ctrl-C on Windows

  DaemonProcess() = default;
  ~DaemonProcess();  // kills a daemon still running
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;

  // Starts the daemon with these arguments; false when it could not be started.
  bool start(const std::vector<std::string> &args);
  // Waits for a line on standard output that match accepts; nullopt when none came within
  // timeout_ms or the output ended first. Lines already read count too.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string &)> &match,
                                           int timeout_ms);
  // Waits for "quv-registryd listening on ADDRESS:PORT" and returns PORT, or -1.
  int wait_listening(int timeout_ms = 30000);
  // Waits until standard output holds at least count lines; false on time-out.
  bool wait_for_line_count(std::size_t count, int timeout_ms);
  std::vector<std::string> lines();
  // Standard error so far (all of it once the process has ended and wait_exit returned).
  std::string error_output();

  bool request_stop(Stop how);
  // The exit status, or -1 when the process is still running after timeout_ms.
  int wait_exit(int timeout_ms);
  void kill();

 private:
  struct Stream {
    std::thread reader;
    std::string pending;  // an incomplete last line
    bool ended = false;
  };
  void read_stream(std::intptr_t handle, bool is_output);
  void join_readers();

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // standard output, one entry per line, without newline
  std::string errors_;
  Stream out_;
  Stream err_;
  std::intptr_t process_ = -1;  // pid on POSIX, process handle on Windows
  std::intptr_t process_id_ = -1;
  bool running_ = false;
  int status_ = -1;
};

// Runs the daemon to its end (for --help and bad options): exit status, output, errors.
struct DaemonRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};
DaemonRun run_daemon(const std::vector<std::string> &args, int timeout_ms = 30000);

}  // namespace quv::test
