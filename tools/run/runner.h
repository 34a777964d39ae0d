// One run of a loaded scenario: starts the children, awaits every connected component,
// registers each with one controller, steps them all (Jacobi) to the stop time, records and
// shows progress, and ends everything it started on every path. Main thread only; the
// library's data-line receivers and the controller's pause thread are its own threads.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "run/live_server.h"
#include "run/scenario.h"

namespace quv::run {

struct RunSettings {
  std::string out;  // CSV record, empty: none
  bool progress = false;
  std::filesystem::path quv_fmu;  // the program that runs FMU components
  double grace = 3.0;             // seconds a child may take to end before SIGTERM, and SIGKILL
  LiveServer *live = nullptr;     // the --serve page's events, or null
};

// Exit statuses of quv-run.
enum Status {
  kOk = 0,
  kSetupFailed = 1,
  kBadScenario = 2,
  kComponentFailed = 3,
  kInterrupted = 130
};

// Runs the scenario; `stop` is set by the signal handler (`stop_signal` is the signal).
// Returns the exit status; failures are reported on standard error.
int run_scenario(const Scenario &scenario, const RunSettings &settings,
                 const std::atomic<bool> &stop, const std::atomic<int> &stop_signal);

}  // namespace quv::run
