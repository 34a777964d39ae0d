// See component.h. The loop is the driven side of docs/guide.md: commands first, each
// acknowledged before anything else; records only while running. The FMU's time convention:
// the first record (time t0) sets the experiment up at t0, sets the inputs and initialises;
// a later record for t steps from the FMU's time to t with the inputs it holds, then sets the
// record's inputs; a record not later than the FMU's time is answered without a step. Every
// answer carries the outputs and the record's time.
#include "component.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/number_text.h"
#include "program_platform.h"
#include "quv/control.h"
#include "quv/dataline.h"
#include "quv/error.h"
#include "quv/network.h"
#include "record_wait.h"
#include "scratch_directory.h"
#include "stepper.h"
#include "values.h"

namespace quv::fmu {
namespace {

constexpr int kConnectWaitMs = 10000;  // the controlling side may still be starting
constexpr int kRetryMs = 100;
constexpr int kTurnMs = 200;
constexpr int kFailureCodeBase = 200;  // error frame code: 200 + the FMU's status

struct ClientDeleter {
  void operator()(QuvClient *client) const { free_client_struct(client); }
};
using Client = std::unique_ptr<QuvClient, ClientDeleter>;
struct RecordDeleter {
  void operator()(QuvData *record) const { free_data(record, 1); }
};
using Record = std::unique_ptr<QuvData, RecordDeleter>;

// Null when the deadline passed, or at once when the host name does not resolve (then
// *unresolved is set).
Client connect_until(const ComponentSettings &settings,
                     std::chrono::steady_clock::time_point deadline, bool *unresolved) {
  for (;;) {
    Client client(new_client_struct(settings.host.c_str(), settings.port));
    *unresolved = !client;
    if (!client) return nullptr;
    if (connect_client_struct(client.get())) return client;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
}

class Component {
 public:
  Component(FmuBinding &fmu, const Exchange &exchange, const ComponentSettings &settings)
      : fmu_(fmu), stepper_(fmu, settings.tolerance), exchange_(exchange), settings_(settings) {}

  int run() {
    if (!connect()) return kExitNoConnection;
    inputs_.reset(new_data(static_cast<int32_t>(exchange_.inputs.size()),
                           type_list(exchange_.inputs).c_str(), 1));
    outputs_.reset(new_data(static_cast<int32_t>(exchange_.outputs.size()),
                            type_list(exchange_.outputs).c_str(), 1));
    if (!inputs_ || !outputs_) {
      std::fprintf(stderr, "quv-fmu: %s: out of memory\n", settings_.name.c_str());
      return kExitRunFailed;
    }
    return serve();
  }

 private:
  bool connect() {
    static const char *const kNames[] = {"control", "input", "output"};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
    Client *clients[] = {&control_, &input_, &output_};
    for (int i = 0; i < 3; ++i) {
      bool unresolved = false;
      *clients[i] = connect_until(settings_, deadline, &unresolved);
      if (*clients[i]) {
        watch_peer(get_sockfd(clients[i]->get()));
        continue;
      }
      if (unresolved)
        std::fprintf(stderr, "quv-fmu: %s: cannot resolve the host name '%s'\n",
                     settings_.name.c_str(), settings_.host.c_str());
      else
        std::fprintf(stderr, "quv-fmu: %s: could not open the %s connection to %s:%d\n",
                     settings_.name.c_str(), kNames[i], settings_.host.c_str(), settings_.port);
      return false;
    }
    init_get_last_error();
    return true;
  }

  int serve() {
    bool running = false;
    for (;;) {
      WaitResult got = wait_for_record_or_command(get_sockfd(control_.get()),
                                                  running ? get_sockfd(input_.get()) : -1,
                                                  inputs_.get(), kTurnMs);
      if (got == kCommand) {
        int command = 0;
        if (!receive_control(get_sockfd(control_.get()), &command)) {
          if (get_last_error() != QUV_NO_ERROR) return lost("control");
          std::fprintf(stderr,
                       "quv-fmu: %s: warning: a frame on the control connection was "
                       "not a command; ignored\n",
                       settings_.name.c_str());
          continue;
        }
        send_ack(get_sockfd(control_.get()));
        if (command == CONTROL_TERMINATE) return terminate();
        if (command == CONTROL_RUN && !running) say(stepper_.initialized() ? "resumed" : "running");
        if (command == CONTROL_PAUSE && running) say("paused");
        if (command == CONTROL_RUN) running = true;
        if (command == CONTROL_PAUSE) running = false;
      } else if (got == kRecord) {
        const Result result = answer();
        const bool ended = result.outcome == Outcome::ended_by_model;
        if (!result.ok() && !ended) return fail(result);
        if (!send_data(get_sockfd(output_.get()), outputs_.get())) return lost("output");
        ++answers_;
        if (ended) return end_by_model();
      } else if (got == kStray) {
        std::fprintf(stderr,
                     "quv-fmu: %s: warning: dropped a frame that is no record of the %zu "
                     "inputs (%s): do the port files of both sides match?\n",
                     settings_.name.c_str(), exchange_.inputs.size(),
                     type_list(exchange_.inputs).c_str());
      } else if (get_last_error() != QUV_NO_ERROR) {
        return lost("input");
      }
    }
  }

  // Brings the FMU to the record's time and fills the answer; the failure, if any. A step
  // that ended the simulation still fills the answer with the outputs of its time.
  Result answer() {
    const double t = get_time(inputs_.get());
    const Result stepped = stepper_.advance(t, [this] { return set_inputs(); });
    if (!stepped.ok() && stepped.outcome != Outcome::ended_by_model) return stepped;
    for (std::size_t i = 0; i < exchange_.outputs.size(); ++i) {
      Value value;
      if (const Result result = stepper_.check(fmu_.get(*exchange_.outputs[i], &value));
          !result.ok())
        return result;
      value_to_record(value, outputs_.get(), static_cast<int>(i), *exchange_.outputs[i]);
    }
    set_time(outputs_.get(), t);
    set_validity(outputs_.get(), get_validity(inputs_.get()));
    return stepped;
  }

  // After the last answer: the FMU is terminated, as the standard asks of an FMU that ended
  // the simulation, and the program ends with the status that says so.
  int end_by_model() {
    std::printf("quv-fmu: %s: the FMU ended the simulation at t = %s after %ld answers\n",
                settings_.name.c_str(), tools::readable_time(stepper_.time()).c_str(), answers_);
    std::fflush(stdout);
    if (const Result result = stepper_.terminate(); !result.ok())
      std::fprintf(stderr, "quv-fmu: %s: warning: %s returned %s\n", settings_.name.c_str(),
                   fmu_.last_function(), status_name(result.status));
    return kExitEndedByModel;
  }

  Result set_inputs() {
    for (std::size_t i = 0; i < exchange_.inputs.size(); ++i) {
      const Variable &variable = *exchange_.inputs[i];
      const Value value = value_from_record(inputs_.get(), static_cast<int>(i), variable);
      if (const Result result = stepper_.check(fmu_.set(variable, value)); !result.ok())
        return result;
    }
    return {};
  }

  // The times of a failed call exactly as the FMU got them (a step a rounding error past its
  // stop time reads as such); the status lines of say() round them for a person.
  int fail(const Result &result) {
    using tools::exact_number;
    const double t = get_time(inputs_.get());
    const char *function = fmu_.last_function();
    const char *status = status_name(result.status);
    const char *name = settings_.name.c_str();
    switch (result.outcome) {
      case Outcome::failed_in_step:
        std::fprintf(stderr, "quv-fmu: %s: %s returned %s stepping from t = %s to t = %s; ending\n",
                     name, function, status, exact_number(stepper_.time()).c_str(),
                     exact_number(t).c_str());
        break;
      default:
        std::fprintf(stderr, "quv-fmu: %s: %s returned %s at t = %s; ending\n", name, function,
                     status, exact_number(stepper_.initialized() ? stepper_.time() : t).c_str());
    }
    send_error(get_sockfd(output_.get()), kFailureCodeBase + result.status);
    if (result.status == kFatal) end_process_now(kExitRunFailed);
    return kExitRunFailed;  // a failed FMU is only freed
  }

  void say(const char *what) const {
    if (stepper_.initialized())
      std::printf("quv-fmu: %s: %s at t = %s after %ld answers\n", settings_.name.c_str(), what,
                  tools::readable_time(stepper_.time()).c_str(), answers_);
    else
      std::printf("quv-fmu: %s: %s; the first record initialises the FMU\n", settings_.name.c_str(),
                  what);
  }

  int terminate() {
    say("terminated");
    if (stepper_.initialized()) {
      if (const Result result = stepper_.terminate(); !result.ok())
        std::fprintf(stderr, "quv-fmu: %s: warning: %s returned %s\n", settings_.name.c_str(),
                     fmu_.last_function(), status_name(result.status));
    }
    return kExitTerminated;
  }

  int lost(const char *connection) {
    std::fprintf(
        stderr, "quv-fmu: %s: lost the controlling side at %s:%d (%s connection: %s); ending\n",
        settings_.name.c_str(), settings_.host.c_str(), settings_.port, connection,
        get_last_error() == QUV_DATA_CONNECTION_LOST ? mc_error_msgs[QUV_DATA_CONNECTION_LOST]
                                                     : "failed");
    return kExitRunFailed;
  }

  FmuBinding &fmu_;
  Stepper stepper_;
  const Exchange &exchange_;
  const ComponentSettings &settings_;
  Client control_, input_, output_;
  Record inputs_, outputs_;
  long answers_ = 0;
};

void register_component(const ComponentSettings &settings) {
  if (send_description_to_daemon(0, "localhost", settings.registration.c_str()))
    std::printf("quv-fmu: %s: registered with quv-registryd\n", settings.name.c_str());
  else
    std::fprintf(stderr,
                 "quv-fmu: %s: warning: quv-registryd on localhost did not take the "
                 "registration (is it running?); going on without it\n",
                 settings.name.c_str());
}

}  // namespace

int run_component(FmuBinding &fmu, const Exchange &exchange, const ComponentSettings &settings) {
  if (settings.register_with_daemon) register_component(settings);
  Component component(fmu, exchange, settings);
  return component.run();
}

}  // namespace quv::fmu
