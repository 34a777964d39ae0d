// quv-run: runs a whole co-simulation from one scenario file. main reads the command line,
// loads and checks the scenario before anything starts (a fault: its file, line and column,
// status 2), installs the stop handler (SIGINT, SIGTERM and SIGHUP, or the console's events
// on Windows, only set a flag that the run polls), runs, and draws the plot of the record when
// asked.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/version_text.h"
#include "fmu_binding.h"
#include "run/bounded_call.h"
#include "run/crash_guard.h"
#include "run/host.h"
#include "run/live_server.h"
#include "run/options.h"
#include "run/plot.h"
#include "run/run_directory.h"
#include "run/runner.h"
#include "run/scenario.h"
#include "run/step_grid.h"

namespace {

std::atomic<bool> stop_requested{false};
std::atomic<int> stop_signal{SIGINT};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_stop_signal(int signal) {
  stop_signal.store(signal);
  stop_requested.store(true);
}

// quv-fmu beside quv-run (the build directory, an installed bin directory), else on PATH.
std::filesystem::path find_quv_fmu() {
  const auto beside = quv::run::host::program_beside_self("quv-fmu");
  return beside.empty() ? "quv-fmu" : beside;
}

std::string summary_of(int status) {
  using namespace quv::run;
  switch (status) {
    case kOk:
      return "the run reached its stop time";
    case kComponentFailed:
      return "a component failed";
    case kSetupFailed:
      return "the run could not be set up";
    default:
      return "interrupted";
  }
}

// Whether the record holds a step beyond its header.
bool has_rows(const std::string &record) {
  std::ifstream file(record);
  std::string line;
  return std::getline(file, line) && std::getline(file, line);
}

}  // namespace

int main(int argc, char **argv) {
  using namespace quv::run;
  Options options;
  std::string error;
  if (!parse_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "quv-run: %s\nTry 'quv-run --help' for more information.\n",
                 error.c_str());
    return kBadScenario;
  }
  if (options.help) {
    std::fputs(usage_text(), stdout);
    return kOk;
  }
  if (options.version) {
    std::fputs(quv::tools::version_text("quv-run").c_str(), stdout);
    return kOk;
  }
  RunSettings settings;
  settings.quv_fmu = find_quv_fmu();
  settings.progress = !options.quiet && isatty(STDERR_FILENO);
  // The plot is drawn from the record: without --out it goes to a file of its own.
  std::string temporary_record;
  settings.out = options.out;
  if (!options.plot.empty() && settings.out.empty()) {
    temporary_record = options.plot + ".csv";
    settings.out = temporary_record;
  }

  // A closed terminal ends the run as Ctrl-C does, with the record written and every child
  // ended; under nohup (SIGHUP ignored) the run goes on.
  host::on_stop_request(on_stop_signal);
  install_crash_handlers();
  quv::fmu::set_program_name("quv-run");
  // The FMUs are unpacked into it; it goes when main returns, after the run and its children.
  std::unique_ptr<RunDirectory> directory;
  try {
    directory = std::make_unique<RunDirectory>();
  } catch (const std::exception &fault) {
    std::fprintf(stderr, "quv-run: %s\n", fault.what());
    return kSetupFailed;
  }
  // The components' own temporary files go into the run's directory too (quv-fmu unpacks its
  // FMU there), so that nothing of a component that crashed outlives the run.
  host::set_children_temporary_directory(directory->path());
  // A stop during the check (it reads every FMU, and runs quv-fmu on those kept in a process
  // of their own, which a terminal's Ctrl-C stops too) starts nothing.
  const auto interrupted_check = [] {
    std::fprintf(stderr, "quv-run: interrupted while checking the scenario; nothing was started\n");
    return 128 + stop_signal.load();
  };
  Scenario scenario;
  try {
    scenario = load_scenario(options.scenario, {directory->path(), options.isolate,
                                                unpack_and_describe, find_program_file});
  } catch (const ScenarioError &fault) {
    if (stop_requested.load()) return interrupted_check();
    std::fprintf(stderr, "%s: error: %s\n", describe_place(fault.place()).c_str(), fault.what());
    return kBadScenario;
  }
  if (stop_requested.load()) return interrupted_check();
  for (const std::string &warning : scenario.warnings)
    std::fprintf(stderr, "quv-run: warning: %s\n", warning.c_str());
  if (const std::string remark = step_grid_remark(scenario); !remark.empty())
    std::fprintf(stderr, "quv-run: %s\n", remark.c_str());
  std::unique_ptr<LiveServer> live;
  if (options.serve) {
    try {
      live = std::make_unique<LiveServer>(options.serve_host, options.serve_port, scenario);
    } catch (const std::exception &fault) {
      std::fprintf(stderr, "quv-run: %s\n", fault.what());
      return kSetupFailed;
    }
    // The runner opens it once the components' listeners are made.
    settings.live = live.get();
  }
  const int status = run_scenario(scenario, settings, stop_requested, stop_signal);
  if (live && live->is_open()) {
    live->finish(status, summary_of(status));
    // A run that was not interrupted stays on the page until the user is done with it.
    if (!stop_requested.load()) {
      std::fprintf(stderr, "quv-run: the run is over (%s); the page stays up until Ctrl-C\n",
                   summary_of(status).c_str());
      while (!stop_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!options.plot.empty()) {
    if (!has_rows(settings.out))
      std::fprintf(stderr, "quv-run: no step was recorded, so no plot is drawn\n");
    else if (!draw_plot(scenario, settings.out, options.plot))
      std::fprintf(stderr, "quv-run: the plot '%s' could not be drawn\n", options.plot.c_str());
  }
  if (!temporary_record.empty()) {
    std::error_code ignored;
    std::filesystem::remove(temporary_record, ignored);
  }
  if (quv::run::abandoned_calls() > 0) {
    // A thread is still inside an in-process FMU's call (it never returned): it can be neither
    // joined nor stopped, and exit's destructors (the FMU library's among them) would run under
    // it. The record is complete and the run's directory goes now; then the process ends
    // without the rest of the usual teardown.
    directory.reset();
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}
