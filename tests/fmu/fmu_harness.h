// What quv-fmu's tests share: the paths of the project's FMUs and of quv-fmu, a run of
// quv-fmu to its end with its output captured, and a controlling side that drives a running
// quv-fmu step by step through the library, as any host would. Each test makes its own
// TMPDIR for quv-fmu, so that whatever quv-fmu leaves behind shows there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/temporary_directory.h"
#include "quv/quv.h"

namespace quv::test {

// The FMU built as name.fmu (room-fmi2, feedthrough-fmi3, ...).
std::string fmu_path(const std::string &name);

// quv-fmu started as a child process, its standard output and error going to files.
class FmuProcess {
 public:
  // Starts quv-fmu with args and TMPDIR set to tmpdir; with reader_gone, its standard output
  // is a pipe whose reading end is already closed.
  FmuProcess(const std::vector<std::string> &args, const std::string &tmpdir,
             bool reader_gone = false);
  ~FmuProcess();  // kills a process still running
  FmuProcess(const FmuProcess &) = delete;
  FmuProcess &operator=(const FmuProcess &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status (128 + the signal for a signalled end); nullopt when still running after
  // timeout_ms.
  std::optional<int> wait_exit(int timeout_ms = 30000);
  // Asks the process to stop as an interrupt does: SIGINT, on Windows a Ctrl-C on its
  // console; false when it could not be sent.
  bool interrupt();
  // Ends the process outright, as SIGKILL does (on Windows TerminateProcess): nothing of it
  // runs any more, and its status is kKilledStatus.
  void kill();
  std::string output() const;
  std::string errors() const;

 private:
  TemporaryDirectory files_{"quv_fmu_output"};
  pid_t pid_ = -1;
  std::intptr_t waiter_ = -1;  // a pidfd on Linux, the process's handle on Windows
  std::optional<int> status_;
};

// The status of a process that kill() ended: 128 + SIGKILL, given the same on Windows.
inline constexpr int kKilledStatus = 128 + 9;

// A run of quv-fmu to its end.
struct FmuRun {
  int status = -1;
  std::string output, errors;
  bool scratch_left = false;  // whether anything was left in its TMPDIR
};
FmuRun run_quv_fmu(const std::vector<std::string> &args, bool reader_gone = false);

// Whether a directory holds anything.
bool has_entries(const std::string &directory);

// The controlling side of one FMU component: listens on an ephemeral port, starts quv-fmu
// --connect to it (with extra args), accepts its three connections, reads its answers with a
// data line and drives it with a controller. in_types/out_types are the controlling side's:
// out is what it sends (the FMU's inputs). quv-fmu registers with quv-registryd only when
// with_daemon is set.
class FmuDriver {
 public:
  FmuDriver(const std::string &fmu, const std::vector<std::string> &extra_args,
            const std::string &out_types, const std::string &in_types, bool with_daemon = false);
  ~FmuDriver();
  FmuDriver(const FmuDriver &) = delete;
  FmuDriver &operator=(const FmuDriver &) = delete;

  // Whether quv-fmu connected; the reason is in failure() when not.
  bool connected() const { return connected_; }
  const std::string &failure() const { return failure_; }
  // A record to fill before a step, and the answer of the last step.
  QuvData *out() { return out_; }
  QuvData *in() { return in_; }
  // Steps the controller, sends out() stamped t and waits for the answer of the same time
  // into in(); false when none came (get_last_error() tells why).
  bool step(double t, int timeout_ms = 10000);
  // Terminates quv-fmu through the controller.
  void terminate();
  // Closes the three connections without a word, as a controlling side that died.
  void disconnect();
  FmuProcess &process() { return *process_; }
  std::string scratch() const { return scratch_.path().string(); }

 private:
  TemporaryDirectory scratch_{"quv_fmu_scratch"};
  QuvServer *server_ = nullptr;
  QuvDataline *answers_ = nullptr;
  QuvController *controller_ = nullptr;
  QuvData *out_ = nullptr, *in_ = nullptr;
  std::unique_ptr<FmuProcess> process_;
  bool connected_ = false;
  std::string failure_;
};

}  // namespace quv::test
