// The run. Every step k at t_k: the controller is stepped (run goes out on the first step and
// after a pause), every component is sent its inputs taken from the outputs of step k-1 (the
// start values at step 0), and every answer for t_k is awaited before the next step. CSV
// players compute their outputs here. A failure is reported once, with the component's name,
// its process id or address, what happened and the simulation time; then the controller's
// terminate goes out and every child is ended.
#include "run/runner.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/number_text.h"
#include "quv/quv.h"
#include "run/children.h"
#include "run/link.h"
#include "run/progress.h"
#include "run/recorder.h"

namespace quv::run {
namespace {

std::string fill(const std::string &argument, int port) {
  std::string text = argument;
  for (auto [placeholder, value] : {std::pair{std::string("{port}"), std::to_string(port)},
                                    std::pair{std::string("{host}"), std::string("127.0.0.1")}}) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::vector<std::string> command_line(const Component &component, int port,
                                      const RunSettings &settings) {
  std::vector<std::string> argv;
  if (component.kind == Kind::command) {
    for (const auto &argument : component.command) argv.push_back(fill(argument, port));
    return argv;
  }
  argv = {settings.quv_fmu.string(),
          component.fmu.string(),
          "--connect",
          "127.0.0.1:" + std::to_string(port),
          "--name",
          component.name,
          "--no-daemon"};
  for (const auto &[name, value] : component.settings) {
    argv.push_back("--set");
    argv.push_back(name + "=" + format_plain(value));
  }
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
        failed_(scenario.components.size(), false),
        inputs_(scenario.components.size()) {}

  ~Run() {
    if (controller_) term_controller(controller_);
    controller_ = nullptr;
    // Closed connections tell a component that has not ended yet that the run is over.
    links_.clear();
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
    } catch (const std::exception &error) {
      return setup_failure(error.what());
    }
    if (const int status = await_components(); status != kOk) return status;
    controller_ = new_controller();
    if (!controller_) return setup_failure("cannot make the controller");
    for (const auto &link : links_)
      if (link && !register_server(controller_, link->server()))
        return setup_failure("cannot register a component");

    Progress progress(settings_.progress, scenario_.steps());
    recorder->show_progress(&progress);
    std::vector<std::vector<Value>> previous = start_outputs(), current = previous;
    for (std::size_t c = 0; c < scenario_.components.size(); ++c)
      show(c, scenario_.components[c].kind == Kind::csv ? "playing" : "running");
    for (long k = 0; k < scenario_.steps(); ++k) {
      const double t = scenario_.time_of(k);
      if (stop_.load()) return interrupted(progress, t);
      step_controller(controller_);
      for (std::size_t c = 0; c < links_.size(); ++c) {
        const auto &component = scenario_.components[c];
        if (component.kind == Kind::csv) {
          const auto &row = component.table.at(t);
          current[c].assign(row.begin(), row.end());
          continue;
        }
        set_inputs(c, k, previous);
        if (!links_[c]->send(t, inputs_[c]))
          return failure(progress, c, "did not take its inputs (connection lost)", t);
      }
      for (std::size_t c = 0; c < links_.size(); ++c) {
        if (!links_[c]) continue;
        const Outcome outcome =
            links_[c]->await(t, scenario_.timeout, children_[c].get(), stop_, &current[c]);
        if (outcome == Outcome::interrupted) return interrupted(progress, t);
        if (outcome != Outcome::ok) return failure(progress, c, what_happened(c, outcome), t);
      }
      recorder->add(k, t, current);
      previous.swap(current);
    }
    progress.finish();
    term_controller(controller_);
    controller_ = nullptr;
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
      if (component.is_process())
        children_[c] = std::make_unique<Child>(
            command_line(component, links_[c]->port(), settings_), scenario_.directory);
    }
  }

  int await_components() {
    for (std::size_t c = 0; c < links_.size(); ++c) {
      if (!links_[c]) continue;
      const Outcome outcome = links_[c]->accept(scenario_.timeout, children_[c].get(), stop_);
      if (outcome == Outcome::interrupted) {
        std::fprintf(stderr, "quv-run: interrupted while awaiting the components\n");
        return interrupt_status();
      }
      if (outcome == Outcome::ok) {
        show(c, "connected");
        continue;
      }
      std::string what = what_happened(c, outcome);
      if (outcome == Outcome::timed_out)
        what = "did not connect within " + seconds(scenario_.timeout);
      if (scenario_.components[c].kind == Kind::remote)
        what += " (awaited on port " + std::to_string(scenario_.components[c].remote_port) + ")";
      report(c, what + " before the run started");
      return kComponentFailed;
    }
    return kOk;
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

  // The inputs of component c at step k, into inputs_[c] (its storage reused): the connected
  // outputs of the step before (none at step 0: start values), and the clock's values of step
  // k itself.
  void set_inputs(std::size_t c, long k, const std::vector<std::vector<Value>> &previous) {
    auto &inputs = inputs_[c];
    const auto &ports = scenario_.components[c].inputs;
    inputs.resize(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) inputs[i] = ports[i].start;
    for (const auto &connection : scenario_.connections) {
      if (connection.to_component != c) continue;
      if (connection.from_clock)
        inputs[connection.to_input] = clock_value(connection.from_output, k);
      else if (k > 0)
        inputs[connection.to_input] = previous[connection.from_component][connection.from_output];
    }
  }

  Value clock_value(std::size_t signal, long k) const {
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
    switch (outcome) {
      case Outcome::ended:
        return children_[c]->how_it_ended();
      case Outcome::timed_out:
        return "sent nothing for " + seconds(scenario_.timeout);
      case Outcome::lost:
        return "closed its connection";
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
    std::fprintf(stderr, "quv-run: component '%s' (%s) %s\n", component.name.c_str(),
                 links_[c]->who(children_[c].get()).c_str(), what.c_str());
  }

  int failure(Progress &progress, std::size_t c, const std::string &what, double t) {
    progress.finish();
    report(c, what + " at t = " + tools::readable_time(t) + " s");
    return kComponentFailed;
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
  QuvController *controller_ = nullptr;
  std::vector<bool> failed_;  // components whose failure ended the run
  // Each component's inputs of the step being sent.
  std::vector<std::vector<Value>> inputs_;
};

}  // namespace

int run_scenario(const Scenario &scenario, const RunSettings &settings,
                 const std::atomic<bool> &stop, const std::atomic<int> &stop_signal) {
  Run run(scenario, settings, stop, stop_signal);
  return run.execute();
}

}  // namespace quv::run
