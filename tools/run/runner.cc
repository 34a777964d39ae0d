// The run. Every step k at t_k: the controller is stepped (run goes out on the first step and
// after a pause), every connected component is sent its inputs taken from the outputs of step
// k-1 (the start values at step 0), the in-process FMUs are stepped with theirs, and then
// every answer for t_k is awaited before the next step, so that the processes compute while
// the in-process FMUs do. CSV players compute their outputs here. A failure is reported once,
// with the component's name, its process id, address or "in process", what happened and the
// simulation time; then the controller's terminate goes out and every child is ended.
#include "run/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/number_text.h"
#include "quv/quv.h"
#include "run/bounded_call.h"
#include "run/children.h"
#include "run/inprocess_group.h"
#include "run/link.h"
#include "run/progress.h"
#include "run/recorder.h"

namespace quv::run {
namespace {

// quv-fmu's exit status for an FMU that ended the simulation itself (docs/fmu.md).
constexpr int kFmuEndedByModel = 4;
// How long a component whose connection closed is given to exit before it counts as lost.
constexpr double kEndWaitSeconds = 2.0;

std::string fill(const std::string &argument, int port, const std::string &host) {
  std::string text = argument;
  for (auto [placeholder, value] : {std::pair{std::string("{port}"), std::to_string(port)},
                                    std::pair{std::string("{host}"), host}}) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

// The runner's address on a remote's network, which its launch command's `{host}` becomes:
// the listener's address, else the one the system would send from towards its host.
std::string runner_address_for(const Component &remote) {
  if (remote.remote_address != "0.0.0.0") return remote.remote_address;
  if (const auto host = parse_address(remote.remote_host))
    if (const auto local = local_address_towards(*host)) return address_text(*local);
  return "127.0.0.1";
}

std::vector<std::string> command_line(const Component &component, int port,
                                      const RunSettings &settings,
                                      std::optional<double> tolerance) {
  std::vector<std::string> argv;
  if (component.kind == Kind::remote) {
    for (const auto &argument : component.launch)
      argv.push_back(fill(argument, port, runner_address_for(component)));
    return argv;
  }
  if (component.kind == Kind::command) {
    for (const auto &argument : component.command)
      argv.push_back(fill(argument, port, "127.0.0.1"));
    return argv;
  }
  // An FMU with only a 32-bit Windows binary: quv-fmu.exe under Wine.
  argv = component.wine ? wine_command(*component.wine)
                        : std::vector<std::string>{settings.quv_fmu.string()};
  argv.insert(argv.end(), {component.fmu.string(), "--connect", "127.0.0.1:" + std::to_string(port),
                           "--name", component.name, "--no-daemon"});
  for (const auto &[option, chosen] : {std::pair{"--inputs", &component.chosen_inputs},
                                       std::pair{"--outputs", &component.chosen_outputs}}) {
    if (!chosen->has_value()) continue;
    std::string names;
    for (const auto &name : **chosen) names += (names.empty() ? "" : ",") + name;
    argv.push_back(option);
    argv.push_back(names);
  }
  for (const auto &[name, value] : component.settings) {
    argv.push_back("--set");
    argv.push_back(name + "=" + format_plain(value));
  }
  if (tolerance) argv.push_back("--tolerance=" + tools::exact_number(*tolerance));
  return argv;
}

class Run {
 public:
  Run(const Scenario &scenario, const RunSettings &settings, const std::atomic<bool> &stop,
      const std::atomic<int> &stop_signal)
      : scenario_(scenario),
        settings_(settings),
        stop_(stop),
        stop_signal_(stop_signal),
        links_(scenario.components.size()),
        children_(scenario.components.size()),
        in_process_(scenario.components.size()),
        failed_(scenario.components.size(), false),
        inputs_(scenario.components.size()),
        incoming_(scenario.components.size()) {
    for (const auto &route : scenario.routes) incoming_[route.to_component].push_back(route);
    // The start values, once: an input that no connection writes keeps its own, and every
    // connected one is written at each step from the first (Jacobi: the second) on.
    for (std::size_t c = 0; c < scenario.components.size(); ++c) {
      const auto &component = scenario.components[c];
      for (const auto &port : component.inputs) inputs_[c].push_back(port.start);
      if (component.kind == Kind::csv) players_.push_back(c);
      if (component.is_connected() || component.is_in_process()) fed_.push_back(c);
      if (component.is_connected()) connected_.push_back(c);
      if (component.is_in_process()) in_process_list_.push_back(c);
    }
  }

  ~Run() {
    const bool failed = std::find(failed_.begin(), failed_.end(), true) != failed_.end();
    if (failed) name_unreachable();  // those a pause did not reach: the terminate skips them
    if (controller_) term_controller(controller_);
    controller_ = nullptr;
    if (failed) name_unreachable();  // those the terminate did not reach
    end_lost_launchers();
    // Closed connections tell a component that has not ended yet that the run is over.
    links_.clear();
    free_in_process();
    end_all_children();
    clean_network();
    for (std::size_t c = 0; c < scenario_.components.size(); ++c)
      if (!failed_[c]) show(c, "ended");
  }

  int execute() {
    if (init_network() != 0) return setup_failure("the socket layer did not start");
    std::optional<Recorder> recorder;
    try {
      recorder.emplace(settings_.out, scenario_, settings_.live);
      start_components();
      // After the components' listeners, so that the page never holds a descriptor first.
      if (settings_.live) settings_.live->open();
    } catch (const std::exception &error) {
      return setup_failure(error.what());
    }
    if (const int status = start_in_process(); status != kOk) return status;
    if (const int status = await_components(); status != kOk) return status;
    controller_ = new_controller();
    if (!controller_) return setup_failure("cannot make the controller");
    for (const auto &link : links_)
      if (link && !register_server(controller_, link->server()))
        return setup_failure("cannot register a component");

    Progress progress(settings_.progress, scenario_.steps());
    recorder->show_progress(&progress);
    std::vector<std::vector<Value>> previous = start_outputs(), current = previous;
    InProcessGroup group(in_process_, threads(), scenario_.parallel_above_us);
    for (std::size_t c = 0; c < scenario_.components.size(); ++c)
      show(c, scenario_.components[c].kind == Kind::csv ? "playing" : "running");
    const long steps = scenario_.steps();
    for (long k = 0; k < steps; ++k) {
      const double t = scenario_.time_of(k);
      if (stop_.load()) return interrupted(progress, t);
      step_controller(controller_);
      const int status = scenario_.algorithm == Algorithm::jacobi
                             ? jacobi_step(progress, group, k, previous, current)
                             : gauss_seidel_step(progress, k, current);
      if (status != kOk) return status;
      // A process that ended the simulation is seen a step later: its last answer was the
      // step before, and this one is not recorded.
      if (model_end_ && model_end_->step < k) break;
      note_in_process_end(k);
      if (k % scenario_.output_every == 0 || model_end_) recorder->add(k, t, current);
      if (model_end_) break;
      previous.swap(current);
    }
    if (model_end_) report_model_end();
    if (group.pooled_steps() > 0)
      std::fprintf(stderr,
                   "quv-run: the in-process FMUs stepped on %u threads in %ld of %ld steps (the "
                   "pool takes a step above %.3g us of work)\n",
                   std::min<unsigned>(threads(), in_process_count()), group.pooled_steps(),
                   scenario_.steps(), group.threshold_us());
    progress.finish();
    term_controller(controller_);
    controller_ = nullptr;
    terminate_in_process();
    return end_all_children() ? kOk : kComponentFailed;
  }

 private:
  void start_components() {
    for (std::size_t c = 0; c < scenario_.components.size(); ++c) {
      const auto &component = scenario_.components[c];
      if (!component.is_connected()) continue;
      show(c, component.kind == Kind::remote
                  ? "awaited on port " + std::to_string(component.remote_port)
                  : "starting");
      links_[c] = std::make_unique<Link>(
          component, component.kind == Kind::remote ? component.remote_port : 0, scenario_.spin_us);
      if (component.is_process() || !component.launch.empty())
        children_[c] = std::make_unique<Child>(
            command_line(component, links_[c]->port(), settings_, scenario_.tolerance),
            scenario_.directory);
    }
  }

  // Jacobi: the connected components' records go out first, the in-process FMUs step while
  // the processes compute, then every answer is collected.
  int jacobi_step(Progress &progress, InProcessGroup &group, long k,
                  const std::vector<std::vector<Value>> &previous,
                  std::vector<std::vector<Value>> &current) {
    const double t = scenario_.time_of(k);
    for (const std::size_t c : players_) scenario_.components[c].table.values_at(t, &current[c]);
    for (const std::size_t c : fed_) {
      fill_inputs(c, k, previous, k > 0);
      if (links_[c] && !links_[c]->send(t, inputs_[c]) && !ended_itself(c, k))
        return failure(progress, c, "did not take its inputs (connection lost)", t);
    }
    if (group.has_members()) {
      const std::size_t failed = group.step(t, inputs_, &current);
      if (failed != InProcessGroup::kAllStepped) return in_process_failure(progress, failed, t);
    }
    return await_answers(progress, k, current);
  }

  // Gauss-Seidel: one component after another, each with the inputs of this step.
  int gauss_seidel_step(Progress &progress, long k, std::vector<std::vector<Value>> &current) {
    const double t = scenario_.time_of(k);
    for (const std::size_t c : scenario_.order) {
      const auto &component = scenario_.components[c];
      if (component.kind == Kind::csv) {
        component.table.values_at(t, &current[c]);
        continue;
      }
      fill_inputs(c, k, current, true);
      if (in_process_[c]) {
        if (!in_process_[c]->step(t, inputs_[c], &current[c]))
          return in_process_failure(progress, c, t);
        continue;
      }
      if (!links_[c]->send(t, inputs_[c])) {
        if (ended_itself(c, k)) return kOk;
        return failure(progress, c, "did not take its inputs (connection lost)", t);
      }
      if (const int status = collect(progress, c, k, current); status != kOk) return status;
      if (model_end_) return kOk;
    }
    return kOk;
  }

  // The answer of connected component c for t.
  int collect(Progress &progress, std::size_t c, long k, std::vector<std::vector<Value>> &current) {
    const double t = scenario_.time_of(k);
    if (!links_[c] || (model_end_ && model_end_->component == c)) return kOk;
    const Outcome outcome =
        links_[c]->await(t, scenario_.timeout, children_[c].get(), stop_, &current[c]);
    if (outcome == Outcome::interrupted) return interrupted(progress, t);
    if (outcome == Outcome::ended && ended_itself(c, k)) return kOk;
    if (outcome != Outcome::ok) return failure(progress, c, what_happened(c, outcome), t);
    return kOk;
  }

  // Whether component c's process ended with quv-fmu's status for an FMU that ended the
  // simulation (its last answer being that of the step before step k); notes the end.
  bool ended_itself(std::size_t c, long k) {
    Child *child = children_[c].get();
    if (!child || scenario_.components[c].kind != Kind::fmu) return false;
    if (!child->wait_for_end(kEndWaitSeconds) || child->exit_status() != kFmuEndedByModel)
      return false;
    if (!model_end_ || model_end_->step > k - 1) model_end_ = ModelEnd{c, k - 1};
    return true;
  }

  void note_in_process_end(long k) {
    if (model_end_) return;
    for (const std::size_t c : in_process_list_)
      if (in_process_[c] && in_process_[c]->ended()) {
        model_end_ = ModelEnd{c, k};
        return;
      }
  }

  void report_model_end() {
    const std::size_t c = model_end_->component;
    const std::string when = tools::readable_time(scenario_.time_of(model_end_->step));
    show(c, "ended the simulation at t = " + when + " s");
    std::fprintf(stderr, "quv-run: component '%s' ended the simulation at t = %s s\n",
                 scenario_.components[c].name.c_str(), when.c_str());
  }

  unsigned threads() const { return scenario_.threads ? scenario_.threads : machine_cores(); }

  unsigned in_process_count() const {
    unsigned count = 0;
    for (const auto &fmu : in_process_) count += fmu ? 1 : 0;
    return count;
  }

  // Loads and instantiates the in-process FMUs; a refusal or a crash ends the run.
  int start_in_process() {
    for (std::size_t c = 0; c < scenario_.components.size(); ++c) {
      if (!scenario_.components[c].is_in_process()) continue;
      try {
        in_process_[c] =
            std::make_unique<InProcessFmu>(scenario_.components[c], scenario_.tolerance);
      } catch (const std::exception &error) {
        report(c, std::string(error.what()) + " before the run started");
        return kComponentFailed;
      }
      show(c, "loaded");
    }
    return kOk;
  }

  // At the run's end, as quv-fmu does on terminate: a failing terminate is a warning. One
  // that does not return within the grace is left behind, as is its FMU (never freed).
  void terminate_in_process() {
    for (std::size_t c = 0; c < in_process_.size(); ++c) {
      if (!in_process_[c]) continue;
      InProcessFmu *fmu = in_process_[c].get();
      // Shared, as a call left running writes it after this function has returned.
      auto terminated = std::make_shared<bool>(true);
      if (!end_call(c, fmu->terminate_function(),
                    [fmu, terminated] { *terminated = fmu->terminate(); }))
        static_cast<void>(in_process_[c].release());  // its thread runs in it: never freed
      else if (!*terminated)
        std::fprintf(stderr, "quv-run: component '%s' (in process): warning: %s\n",
                     scenario_.components[c].name.c_str(), fmu->failure().c_str());
    }
  }

  void free_in_process() {
    for (std::size_t c = 0; c < in_process_.size(); ++c) {
      if (!in_process_[c]) continue;
      const char *function = in_process_[c]->free_function();
      InProcessFmu *fmu = in_process_[c].release();
      end_call(c, function, [fmu] { delete fmu; });
    }
    in_process_.clear();
  }

  // An in-process FMU's end call, given the grace (or until an interrupt comes meanwhile);
  // false, and named, when it did not return.
  bool end_call(std::size_t c, const char *function, std::function<void()> call) {
    const bool interrupted_before = stop_.load();
    if (call_within(settings_.grace, stop_, std::move(call))) return true;
    const std::string how = !interrupted_before && stop_.load()
                                ? "had not returned when the run was interrupted"
                                : "did not return within " + seconds_text(settings_.grace);
    std::fprintf(stderr, "quv-run: component '%s' (in process): %s %s; the run ends without it\n",
                 scenario_.components[c].name.c_str(), function, how.c_str());
    return false;
  }

  int await_components() {
    for (std::size_t c = 0; c < links_.size(); ++c) {
      if (!links_[c]) continue;
      const auto &component = scenario_.components[c];
      // Wine's start comes before the component's own: allowed for, while a start that fails
      // is still told as soon as the process ends.
      const StartAllowance wine =
          component.wine ? wine_start_allowance(*component.wine) : StartAllowance{};
      const double wait = scenario_.timeout + wine.seconds;
      const Outcome outcome = links_[c]->accept(wait, children_[c].get(), stop_);
      if (outcome == Outcome::interrupted) {
        std::fprintf(stderr, "quv-run: interrupted while awaiting the components\n");
        return interrupt_status();
      }
      if (outcome == Outcome::ok) {
        show(c, "connected");
        continue;
      }
      std::string what = what_happened(c, outcome);
      if (outcome == Outcome::timed_out && links_[c]->failure().empty())
        what = "did not connect within " + seconds(wait) +
               (component.wine ? " (the time-out and " + wine.why + ")" : "");
      if (component.kind == Kind::remote)
        what += " (awaited on port " + std::to_string(component.remote_port) + ")";
      if (component.wine && outcome == Outcome::ended)
        what += " (quv-fmu.exe under Wine " + component.wine->wine.string() + ", in prefix " +
                prefix_of(*component.wine).string() + ")";
      report(c, what + " before the run started");
      return kComponentFailed;
    }
    return kOk;
  }

  // Awaits every component's answer for step k. Once one has failed, the others are given only
  // what is left of the same time-out counted from the first failure's start, so that every
  // component lost with it (all those of a host whose link was cut) is named, and none waits
  // a time-out of its own. kOk when every answer came, else the run's status.
  int await_answers(Progress &progress, long k, std::vector<std::vector<Value>> &current) {
    const double t = scenario_.time_of(k);
    std::vector<std::size_t> lost;
    std::optional<std::chrono::steady_clock::time_point> failed_from;
    for (const std::size_t c : connected_) {
      if (!links_[c] || (model_end_ && model_end_->component == c)) continue;
      const auto started = std::chrono::steady_clock::now();
      double seconds = scenario_.timeout;
      if (failed_from)
        seconds = std::max(
            0.0, scenario_.timeout - std::chrono::duration<double>(started - *failed_from).count());
      const Outcome outcome = links_[c]->await(t, seconds, children_[c].get(), stop_, &current[c]);
      if (outcome == Outcome::interrupted) return interrupted(progress, t);
      if (outcome == Outcome::ok) continue;
      if (outcome == Outcome::ended && ended_itself(c, k)) continue;
      if (!failed_from) failed_from = started;
      failure(progress, c, what_happened(c, outcome), t);
      lost.push_back(c);
    }
    // A lost component's control connection is shut down, so that the terminate to the others
    // does not wait a second for each acknowledgement that cannot come.
    for (const std::size_t c : lost) links_[c]->shut_control();
    return lost.empty() ? kOk : kComponentFailed;
  }

  // After a failure: every other component whose host does not take what the runner sent
  // (lost with the one that failed, though it had answered the step) is named too, and its
  // control connection shut, so that the terminate does not wait a second for it.
  void name_unreachable() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    for (;;) {
      bool pending = false;
      for (std::size_t c = 0; c < links_.size(); ++c) {
        if (!links_[c] || failed_[c]) continue;
        const Reach reach = links_[c]->reach();
        pending = pending || reach == Reach::pending;
        if (reach != Reach::unreachable) continue;
        report(c, "did not acknowledge the run's commands (its host is unreachable) after t = " +
                      tools::readable_time(failed_at_) + " s");
        links_[c]->shut_control();
      }
      if (!pending || std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A launched remote that failed is asked to end at once (SIGTERM), as no terminate reaches it.
  void end_lost_launchers() {
    for (std::size_t c = 0; c < links_.size(); ++c)
      if (failed_[c] && children_[c] && scenario_.components[c].kind == Kind::remote &&
          !children_[c]->has_ended())
        children_[c]->ask_to_end();
  }

  // Every component's outputs before the first step: zero, as no answer has come yet.
  std::vector<std::vector<Value>> start_outputs() const {
    std::vector<std::vector<Value>> outputs;
    for (const auto &component : scenario_.components) {
      outputs.emplace_back();
      for (const auto &output : component.outputs)
        outputs.back().push_back(zero_value(output.type));
    }
    return outputs;
  }

  // The inputs of component c at step k into inputs_[c]: the connected outputs of `sources`
  // (the step before for Jacobi, none at step 0, where `connected` is false: start values;
  // this step's for Gauss-Seidel), and the clock's values of step k itself.
  void fill_inputs(std::size_t c, long k, const std::vector<std::vector<Value>> &sources,
                   bool connected) {
    auto &inputs = inputs_[c];
    for (const Route &route : incoming_[c]) {
      if (route.from_clock)
        inputs[route.to_input] = clock_value(route.from_output, k);
      else if (connected)
        copy_value(sources[route.from_component][route.from_output], &inputs[route.to_input]);
    }
  }

  double clock_value(std::size_t signal, long k) const {
    switch (signal) {
      case kClockStep:
        return static_cast<double>(k);
      case kClockTime:
        return scenario_.time_of(k);
      default:
        return scenario_.step;
    }
  }

  static std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", value);
    return text;
  }

  std::string what_happened(std::size_t c, Outcome outcome) const {
    if (outcome != Outcome::ended && links_[c] && !links_[c]->failure().empty())
      return links_[c]->failure();
    switch (outcome) {
      case Outcome::ended:
        return children_[c]->how_it_ended();
      case Outcome::timed_out:
        return "sent nothing for " + seconds(scenario_.timeout);
      case Outcome::lost:
        return links_[c]->reset_by_peer()
                   ? "reset its connection (ended without closing it: killed, or its host "
                     "restarted)"
                   : "closed its connection";
      default:
        return "failed";
    }
  }

  void show(std::size_t c, const std::string &state) const {
    if (settings_.live) settings_.live->set_state(c, state);
  }

  void report(std::size_t c, const std::string &what) {
    failed_[c] = true;
    show(c, "failed: " + what);
    const auto &component = scenario_.components[c];
    const std::string who = links_[c] ? links_[c]->who(children_[c].get()) : "in process";
    std::fprintf(stderr, "quv-run: component '%s' (%s) %s\n", component.name.c_str(), who.c_str(),
                 what.c_str());
  }

  int failure(Progress &progress, std::size_t c, const std::string &what, double t,
              const char *advice = "") {
    progress.finish();
    failed_at_ = t;
    report(c, what + " at t = " + tools::readable_time(t) + " s" + advice);
    return kComponentFailed;
  }

  int in_process_failure(Progress &progress, std::size_t c, double t) {
    const auto &fmu = *in_process_[c];
    return failure(progress, c, fmu.failure(), t, fmu.crashed() ? InProcessFmu::kCrashAdvice : "");
  }

  int interrupt_status() const { return 128 + stop_signal_.load(); }

  int interrupted(Progress &progress, double t) {
    progress.finish();
    std::fprintf(stderr, "quv-run: interrupted at t = %s s; ending every component\n",
                 tools::readable_time(t).c_str());
    return interrupt_status();
  }

  int setup_failure(const std::string &what) const {
    std::fprintf(stderr, "quv-run: %s\n", what.c_str());
    return kSetupFailed;
  }

  // Ends every child still running; false when one of them had to be killed or did not exit
  // with status 0 after a normal end.
  bool end_all_children() {
    std::vector<Child *> running;
    for (const auto &child : children_)
      if (child) running.push_back(child.get());
    bool clean = true;
    for (const auto &line : end_children(running, settings_.grace)) {
      std::fprintf(stderr, "quv-run: %s\n", line.c_str());
      clean = false;
    }
    children_.clear();
    return clean;
  }

  const Scenario &scenario_;
  const RunSettings &settings_;
  const std::atomic<bool> &stop_;
  const std::atomic<int> &stop_signal_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<std::unique_ptr<InProcessFmu>> in_process_;
  QuvController *controller_ = nullptr;
  std::vector<bool> failed_;  // components whose failure ended the run
  // The component that ended the simulation and the step of its last outputs, which is the
  // run's last row.
  struct ModelEnd {
    std::size_t component;
    long step;
  };
  std::optional<ModelEnd> model_end_;
  // Each component's inputs of the step being sent.
  std::vector<std::vector<Value>> inputs_;
  // The CSV players, the components given inputs at each step (in process or connected), the
  // connected ones and the in-process ones, each in scenario order: a step looks at those
  // alone.
  std::vector<std::size_t> players_, fed_, connected_, in_process_list_;
  // Each component's connections, found once and copied beside each other: a step looks at
  // its own alone, not at all of the scenario's (a chain of 64 has 63 of them for every
  // component), and reads them without a pointer to follow.
  std::vector<std::vector<Route>> incoming_;
  double failed_at_ = 0.0;  // the time of the step at which they failed
};

}  // namespace

int run_scenario(const Scenario &scenario, const RunSettings &settings,
                 const std::atomic<bool> &stop, const std::atomic<int> &stop_signal) {
  int status = kOk;
  {
    Run run(scenario, settings, stop, stop_signal);
    status = run.execute();
  }
  // Ended, but without an FMU call that never returned: the run failed.
  return abandoned_calls() > 0 ? kComponentFailed : status;
}

}  // namespace quv::run
