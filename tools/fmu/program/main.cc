// quv-fmu: runs a co-simulation FMU as a driven component. main reads the command line,
// unpacks the FMU into its private temporary directory, reads the model description, chooses
// the exchanged variables, and either prints the description (--describe, --ports) or loads
// the binary, instantiates it, applies --set and runs the component loop. One thread of its
// own, plus the watcher of the stop signals. Every way out removes the temporary directory.
#include <cstdio>
#include <string>

#include "common/version_text.h"
#include "component.h"
#include "describe.h"
#include "fmu_binding.h"
#include "fmu_source.h"
#include "model_description.h"
#include "options.h"
#include "program_platform.h"
#include "quv/network.h"
#include "scratch_directory.h"
#include "type_mapping.h"
#include "values.h"

namespace quv::fmu {
namespace {

// The FMU being run, for the name of its current call in a crash's message.
const FmuBinding *g_fmu = nullptr;
const char *current_fmu_call() { return g_fmu ? g_fmu->last_function() : ""; }

int refuse(const std::string &name, const std::string &reason) {
  std::fprintf(stderr, "quv-fmu: %s: %s\n", name.c_str(), reason.c_str());
  return kExitBadInput;
}

// "--set NAME: reason", or "--set: reason" without a variable.
int refuse_set(const std::string &name, const std::string &variable, const std::string &reason) {
  std::string text = "--set";
  if (!variable.empty()) text += " " + variable;
  return refuse(name, text + ": " + reason);
}

// Applies every --set to the instance, after checking them all; the exit status or -1.
int apply_sets(const ModelDescription &model, const Options &options, FmuBinding &fmu,
               const std::string &name) {
  std::vector<std::pair<const Variable *, Value>> values;
  for (const auto &[variable_name, text] : options.sets) {
    const Variable *variable = nullptr;
    for (const Variable &candidate : model.variables)
      if (candidate.name == variable_name) variable = &candidate;
    if (!variable) return refuse_set(name, "", "the model has no variable named " + variable_name);
    std::string reason = why_not_settable(*variable);
    Value value;
    if (!reason.empty() || !parse_value(*variable, text, &value, &reason))
      return refuse_set(name, variable_name, reason);
    values.emplace_back(variable, value);
  }
  for (const auto &[variable, value] : values) {
    int status = fmu.set(*variable, value);
    if (status >= kError)
      return refuse_set(name, variable->name,
                        std::string(fmu.last_function()) + " returned " + status_name(status));
  }
  return -1;
}

// Writes --describe's or --ports's text; status 1 when standard output does not take it.
int print_text(const std::string &text) {
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return kExitTerminated;
  std::fprintf(stderr, "quv-fmu: cannot write to standard output: %s\n", output_error_text());
  return kExitNoConnection;
}

std::string registration_text(const ModelDescription &model, const Options &options,
                              const std::string &name) {
  std::string text = name + ": FMU " + model.model_name + " (FMI " + model.version_text +
                     ") run by quv-fmu, controlling side at " + options.host + ":" +
                     std::to_string(options.port);
  return text.substr(0, 255);
}

int run(const Options &options) {
  std::string error;
  std::optional<std::string> directory = make_scratch_directory(&error);
  if (!directory) return refuse(options.fmu, error);
  if (!take_fmu(options.fmu, *directory, options.max_unpacked, &error))
    return refuse(options.fmu, error);
  std::optional<ModelDescription> model =
      read_model_description(*directory + "/modelDescription.xml", &error);
  if (!model) return refuse(options.fmu, error);
  const std::string name = options.name.empty() ? model->model_identifier : options.name;

  Exchange exchange;
  std::vector<std::string> warnings;
  if (!choose_exchange(*model, options.inputs, options.outputs, &exchange, &warnings, &error))
    return refuse(name, error);
  for (const std::string &warning : warnings)
    std::fprintf(stderr, "quv-fmu: %s: warning: %s\n", name.c_str(), warning.c_str());
  if (options.mode == Mode::describe) {
    return print_text(describe_json(*model, exchange));
  }
  if (!fits_one_frame(exchange.inputs, "inputs", &error) ||
      !fits_one_frame(exchange.outputs, "outputs", &error))
    return refuse(name, error);
  if (options.mode == Mode::ports) {
    return print_text(port_file_text(*model, exchange));
  }

  // From here the FMU's code runs in this process: its exit() or crash is reported as its own.
  watch_fmu_code(name, current_fmu_call, kExitRunFailed);
  std::unique_ptr<FmuBinding> fmu = load_binding(*model, *directory, &error);
  g_fmu = fmu.get();
  if (!fmu) return refuse(name, error);
  if (!fmu->instantiate(name, &error)) return refuse(name, error);
  if (int status = apply_sets(*model, options, *fmu, name); status >= 0) return status;

  ComponentSettings settings;
  settings.name = name;
  settings.host = options.host;
  settings.port = options.port;
  settings.register_with_daemon = !options.no_daemon;
  settings.registration = registration_text(*model, options, name);
  settings.tolerance = options.tolerance ? options.tolerance : model->experiment.tolerance;
  if (init_network() != 0) {
    std::fprintf(stderr, "quv-fmu: %s: the socket layer did not start\n", name.c_str());
    return kExitNoConnection;
  }
  int status = run_component(*fmu, exchange, settings);
  fmu.reset();  // frees the instance and closes the library before its files go
  g_fmu = nullptr;
  clean_network();
  return status;
}

}  // namespace
}  // namespace quv::fmu

int main(int argc, char **argv) {
  using namespace quv::fmu;
  watch_stop_signals();
  flush_output_by_line();
  Options options;
  std::string error;
  if (!parse_options(argc, utf8_arguments(argc, argv), &options, &error)) {
    std::fprintf(stderr, "quv-fmu: %s\nTry 'quv-fmu --help'.\n", error.c_str());
    stop_watching_signals();
    return kExitBadInput;
  }
  if (options.mode == Mode::help || options.mode == Mode::version) {
    std::fputs(
        (options.mode == Mode::help ? usage_text() : quv::tools::version_text("quv-fmu")).c_str(),
        stdout);
    stop_watching_signals();
    return kExitTerminated;
  }
  int status = run(options);
  stop_watching_fmu_code();  // every way out of run() is ours, not the FMU's
  remove_scratch_directory();
  stop_watching_signals();
  return status;
}
