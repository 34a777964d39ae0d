// See fmu_binding.h: the parts both versions share, the binary's place, the status and call
// tables, and the log output.
#include "fmu_binding.h"

#include <cstdio>
#include <filesystem>

#include "binary_platform.h"
#include "binding_base.h"
#include "common/utf8_path.h"

namespace quv::fmu {
namespace {

const char *g_program = "quv-fmu";

// The platform directory under binaries/ that this build runs.
const char *platform_directory(FmiVersion version) {
  return version == FmiVersion::v2 ? kFmi2Platform : kFmi3Platform;
}

std::string platforms_present(const std::filesystem::path &binaries) {
  std::string list;
  std::error_code failed;
  for (const auto &entry : std::filesystem::directory_iterator(binaries, failed))
    if (entry.is_directory())
      list += (list.empty() ? "" : ", ") + tools::text_of(entry.path().filename());
  return list.empty() ? "none" : list;
}

struct CallNames {
  FmiCall call;
  const char *fmi2, *fmi3;
};

constexpr CallNames kCallNames[] = {
    {FmiCall::none, "", ""},
    {FmiCall::instantiate, "fmi2Instantiate", "fmi3InstantiateCoSimulation"},
    {FmiCall::set, "fmi2Set", "fmi3Set"},
    {FmiCall::get, "fmi2Get", "fmi3Get"},
    {FmiCall::setup_experiment, "fmi2SetupExperiment", "fmi3EnterInitializationMode"},
    {FmiCall::enter_initialization, "fmi2EnterInitializationMode", "fmi3EnterInitializationMode"},
    {FmiCall::exit_initialization, "fmi2ExitInitializationMode", "fmi3ExitInitializationMode"},
    {FmiCall::do_step, "fmi2DoStep", "fmi3DoStep"},
    {FmiCall::terminate, "fmi2Terminate", "fmi3Terminate"},
    {FmiCall::enter_event_mode, "", "fmi3EnterEventMode"},
    {FmiCall::update_discrete_states, "", "fmi3UpdateDiscreteStates"},
    {FmiCall::enter_step_mode, "", "fmi3EnterStepMode"},
};

}  // namespace

const char *status_name(int status) {
  static const char *const kNames[] = {"OK", "Warning", "Discard", "Error", "Fatal", "Pending"};
  return status >= 0 && status <= 5 ? kNames[status] : "unknown status";
}

const char *call_name(FmiVersion version, FmiCall call) {
  const CallNames &names = kCallNames[static_cast<int>(call)];
  return version == FmiVersion::v2 ? names.fmi2 : names.fmi3;
}

const char *load_fault_text(LoadFault fault) {
  static const char *const kTexts[] = {
      "the FMU has no binary for this platform",
      "the FMU's binary does not load: ",
      "the FMU's binary lacks the required function(s) ",
      " gave no instance",
  };
  return kTexts[static_cast<int>(fault)];
}

bool BindingBase::check_loaded(std::string *error) const {
  if (!library_.is_open()) {
    *error = load_fault_text(LoadFault::does_not_load) + library_.error();
    return false;
  }
  if (library_.missing_functions().empty()) return true;
  *error = load_fault_text(LoadFault::lacks_functions) + library_.missing_functions();
  return false;
}

void set_program_name(const char *name) { g_program = name; }
const char *program_name() { return g_program; }

void print_fmu_message(const std::string &prefix, int status, const char *category,
                       const char *message) {
  std::fprintf(stderr, "%s: %s: [%s] %s\n", prefix.c_str(), status_name(status),
               category && *category ? category : "-", message ? message : "");
}

std::unique_ptr<FmuBinding> load_binding(const ModelDescription &model,
                                         const std::string &directory, std::string *error) {
  // Clocked co-simulation needs clock activations, which neither the records nor the runner's
  // steps carry: such an FMU is refused before its binary is touched.
  for (const Variable &variable : model.variables)
    if (variable.type == FmiType::Clock) {
      *error = "the FMU has clocks (Clock variable '" + variable.name +
               "'), which quv-fmu and quv-run do not run: clocked co-simulation is not supported";
      return nullptr;
    }
  const std::filesystem::path binaries = tools::path_of(directory) / "binaries";
  const char *platform = platform_directory(model.version);
  const std::filesystem::path library =
      binaries / platform / tools::path_of(model.model_identifier + kLibrarySuffix);
  if (!std::filesystem::is_regular_file(library)) {
    *error = std::string(load_fault_text(LoadFault::no_binary)) + " (binaries/" + platform + "/" +
             model.model_identifier + kLibrarySuffix +
             "); its platforms: " + platforms_present(binaries);
    return nullptr;
  }
  return model.version == FmiVersion::v2
             ? load_fmi2_binding(model, directory, tools::text_of(library), error)
             : load_fmi3_binding(model, directory, tools::text_of(library), error);
}

}  // namespace quv::fmu
