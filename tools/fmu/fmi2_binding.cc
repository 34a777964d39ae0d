// The FMI 2.0 co-simulation binding: the functions of fmi2_functions.h looked up once in the
// FMU's library, one variable per get or set call. Real, Integer, Boolean, String and
// Enumeration (read and written as Integer) are the version's types; each type's getter and
// setter sit in a table indexed by the type.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "binding_base.h"
#include "common/utf8_path.h"
#include "fmi2_functions.h"

namespace quv::fmu {
namespace {

// The binding's prefix travels as the component environment.
void log_fmi2(fmi2ComponentEnvironment environment, fmi2String, fmi2Status status,
              fmi2String category, fmi2String message, ...) {
  va_list arguments;
  va_start(arguments, message);
  std::vector<char> text(1024);
  std::vsnprintf(text.data(), text.size(), message ? message : "", arguments);
  va_end(arguments);
  print_fmu_message(*static_cast<const std::string *>(environment), status, category, text.data());
}

// A file: URI of the path; bytes other than the unreserved ones and '/' are percent-encoded.
// A Windows path is written with forward slashes, its drive as a first segment of its own
// ("file:///C:/...").
std::string file_uri(const std::string &path) {
  std::string uri = "file://";
  const std::u8string form = tools::path_of(path).generic_u8string();
  std::string generic(form.begin(), form.end());
  if (generic.size() > 1 && generic[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(generic[0]))) {
    uri += "/" + generic.substr(0, 2);
    generic.erase(0, 2);
  }
  for (unsigned char c : generic) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

// The version's four value kinds; every FmiType of an FMI 2.0 model maps to one.
enum Kind { kReal, kInteger, kBoolean, kString, kKinds };

Kind kind_of(FmiType type) {
  switch (type) {
    case FmiType::Float64:
      return kReal;
    case FmiType::Boolean:
      return kBoolean;
    case FmiType::String:
      return kString;
    default:
      return kInteger;  // Integer and Enumeration
  }
}

class Fmi2Binding final : public BindingBase {
 public:
  Fmi2Binding(const ModelDescription &model, const std::string &directory,
              const std::string &library)
      : BindingBase(FmiVersion::v2, library),
        model_(model),
        resources_(file_uri(directory + "/resources")) {}
  ~Fmi2Binding() override {
    if (component_) free_instance_(component_);
  }

  // Looks every function up; false with the missing ones named.
  bool bind(std::string *error) {
    if (!is_open()) return check_loaded(error);
    lookup(instantiate_, "fmi2Instantiate");
    lookup(free_instance_, "fmi2FreeInstance");
    lookup(setup_experiment_, "fmi2SetupExperiment");
    lookup(enter_initialization_, "fmi2EnterInitializationMode");
    lookup(exit_initialization_, "fmi2ExitInitializationMode");
    lookup(terminate_, "fmi2Terminate");
    lookup(do_step_, "fmi2DoStep");
    lookup(get_real_, "fmi2GetReal");
    lookup(get_integer_, "fmi2GetInteger");
    lookup(get_boolean_, "fmi2GetBoolean");
    lookup(get_string_, "fmi2GetString");
    lookup(set_real_, "fmi2SetReal");
    lookup(set_integer_, "fmi2SetInteger");
    lookup(set_boolean_, "fmi2SetBoolean");
    lookup(set_string_, "fmi2SetString");
    // Optional here: without it a Discard from fmi2DoStep is a failed step.
    lookup_optional(get_boolean_status_, "fmi2GetBooleanStatus");
    return check_loaded(error);
  }

  bool instantiate(const std::string &instance_name, std::string *error) override {
    name_instance(instance_name);
    callbacks_ = {log_fmi2, std::calloc, std::free, nullptr, const_cast<std::string *>(&prefix())};
    reaching(FmiCall::instantiate);
    component_ = instantiate_(instance_name.c_str(), fmi2CoSimulation, model_.token.c_str(),
                              resources_.c_str(), &callbacks_, fmi2False, fmi2False);
    if (!component_)
      *error = std::string(last_function()) + load_fault_text(LoadFault::no_instance);
    return component_ != nullptr;
  }

  int set_real(unsigned value_reference, double real) override {
    const fmi2ValueReference vr = value_reference;
    reaching(FmiCall::set);
    return set_real_(component_, &vr, 1, &real);
  }
  int get_real(unsigned value_reference, double *real) override {
    const fmi2ValueReference vr = value_reference;
    reaching(FmiCall::get);
    return get_real_(component_, &vr, 1, real);
  }

  int set(const Variable &variable, const Value &value) override {
    if (kind_of(variable.type) == kReal) return set_real(variable.value_reference, value.real);
    const fmi2ValueReference vr = variable.value_reference;
    reaching(FmiCall::set);
    switch (kind_of(variable.type)) {
      case kBoolean: {
        const fmi2Boolean boolean = value.boolean ? fmi2True : fmi2False;
        return set_boolean_(component_, &vr, 1, &boolean);
      }
      case kString: {
        const fmi2String text = value.text.c_str();
        return set_string_(component_, &vr, 1, &text);
      }
      default: {
        const auto integer = static_cast<fmi2Integer>(value.integer);
        return set_integer_(component_, &vr, 1, &integer);
      }
    }
  }

  int get(const Variable &variable, Value *value) override {
    if (kind_of(variable.type) == kReal) return get_real(variable.value_reference, &value->real);
    const fmi2ValueReference vr = variable.value_reference;
    reaching(FmiCall::get);
    int status;
    switch (kind_of(variable.type)) {
      case kBoolean: {
        fmi2Boolean boolean = fmi2False;
        status = get_boolean_(component_, &vr, 1, &boolean);
        value->boolean = boolean != fmi2False;
        return status;
      }
      case kString: {
        fmi2String text = nullptr;
        status = get_string_(component_, &vr, 1, &text);
        value->text = text ? text : "";
        return status;
      }
      default: {
        fmi2Integer integer = 0;
        status = get_integer_(component_, &vr, 1, &integer);
        value->integer = integer;
        return status;
      }
    }
  }

  int setup_experiment(double start_time, std::optional<double> tolerance) override {
    reaching(FmiCall::setup_experiment);
    return setup_experiment_(component_, tolerance ? fmi2True : fmi2False, tolerance.value_or(0.0),
                             start_time, fmi2False, 0.0);
  }
  int enter_initialization() override {
    reaching(FmiCall::enter_initialization);
    return enter_initialization_(component_);
  }
  int exit_initialization() override {
    reaching(FmiCall::exit_initialization);
    return exit_initialization_(component_);
  }
  int do_step(double current_time, double step_size, bool *end_requested) override {
    reaching(FmiCall::do_step);
    const int status = do_step_(component_, current_time, step_size, fmi2True);
    // A Discard with fmi2Terminated true is the model ending the simulation.
    *end_requested = false;
    if (status == fmi2Discard && get_boolean_status_) {
      fmi2Boolean terminated = fmi2False;
      *end_requested = get_boolean_status_(component_, fmi2Terminated, &terminated) == fmi2OK &&
                       terminated != fmi2False;
      reaching(FmiCall::do_step);  // messages name the step, not the status query
    }
    return status;
  }
  int terminate() override {
    reaching(FmiCall::terminate);
    return terminate_(component_);
  }
  void abandon() override {
    component_ = nullptr;
    BindingBase::abandon();
  }

 private:
  // What every step calls comes first, together, so that a step of a tiny FMU reads few of
  // the binding's cache lines (64 FMUs' bindings do not all stay in the first-level cache).
  fmi2Component component_ = nullptr;
  fmi2DoStepFunction *do_step_ = nullptr;
  fmi2GetRealFunction *get_real_ = nullptr;
  fmi2SetRealFunction *set_real_ = nullptr;
  fmi2GetBooleanStatusFunction *get_boolean_status_ = nullptr;

  const ModelDescription &model_;
  std::string resources_;
  fmi2CallbackFunctions callbacks_{};

  fmi2InstantiateFunction *instantiate_ = nullptr;
  fmi2FreeInstanceFunction *free_instance_ = nullptr;
  fmi2SetupExperimentFunction *setup_experiment_ = nullptr;
  fmi2ComponentFunction *enter_initialization_ = nullptr;
  fmi2ComponentFunction *exit_initialization_ = nullptr;
  fmi2ComponentFunction *terminate_ = nullptr;
  fmi2GetIntegerFunction *get_integer_ = nullptr;
  fmi2GetBooleanFunction *get_boolean_ = nullptr;
  fmi2GetStringFunction *get_string_ = nullptr;
  fmi2SetIntegerFunction *set_integer_ = nullptr;
  fmi2SetBooleanFunction *set_boolean_ = nullptr;
  fmi2SetStringFunction *set_string_ = nullptr;
};

}  // namespace

std::unique_ptr<FmuBinding> load_fmi2_binding(const ModelDescription &model,
                                              const std::string &directory,
                                              const std::string &library, std::string *error) {
  auto binding = std::make_unique<Fmi2Binding>(model, directory, library);
  if (!binding->bind(error)) return nullptr;
  return binding;
}

}  // namespace quv::fmu
