// The FMI 2.0 co-simulation binding: the functions of fmi2_functions.h looked up in the FMU's
// library, one variable per get or set call. Real, Integer, Boolean, String and Enumeration
// (read and written as Integer) are the version's types.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fmi2_functions.h"
#include "fmu_binding.h"
#include "shared_library.h"

namespace quv::fmu {
namespace {

void log_fmi2(fmi2ComponentEnvironment, fmi2String, fmi2Status status, fmi2String category,
              fmi2String message, ...) {
  va_list arguments;
  va_start(arguments, message);
  std::vector<char> text(1024);
  std::vsnprintf(text.data(), text.size(), message ? message : "", arguments);
  va_end(arguments);
  print_fmu_message(status, category, text.data());
}

// A file: URI of the path; bytes other than the unreserved ones and '/' are percent-encoded.
std::string file_uri(const std::string &path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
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

class Fmi2Binding final : public FmuBinding {
 public:
  Fmi2Binding(const ModelDescription &model, const std::string &directory,
              const std::string &library)
      : model_(model), resources_(file_uri(directory + "/resources")), library_(library) {}
  ~Fmi2Binding() override {
    if (component_) free_instance_(component_);
  }

  // Looks every function up; false with the missing ones named.
  bool bind(std::string *error) {
    if (!library_.is_open()) {
      *error = "the FMU's binary does not load: " + library_.error();
      return false;
    }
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
    if (library_.missing_functions().empty()) return true;
    *error = "the FMU's binary lacks the required function(s) " + library_.missing_functions();
    return false;
  }

  bool instantiate(const std::string &instance_name, std::string *error) override {
    callbacks_ = {log_fmi2, std::calloc, std::free, nullptr, nullptr};
    last_ = "fmi2Instantiate";
    component_ = instantiate_(instance_name.c_str(), fmi2CoSimulation, model_.token.c_str(),
                              resources_.c_str(), &callbacks_, fmi2False, fmi2False);
    if (!component_) *error = "fmi2Instantiate gave no instance";
    return component_ != nullptr;
  }

  int set(const Variable &variable, const Value &value) override {
    const fmi2ValueReference vr = variable.value_reference;
    last_ = "fmi2Set";
    switch (variable.type) {
      case FmiType::Float64: {
        fmi2Real real = value.real;
        return set_real_(component_, &vr, 1, &real);
      }
      case FmiType::Boolean: {
        fmi2Boolean boolean = value.boolean ? fmi2True : fmi2False;
        return set_boolean_(component_, &vr, 1, &boolean);
      }
      case FmiType::String: {
        fmi2String text = value.text.c_str();
        return set_string_(component_, &vr, 1, &text);
      }
      default: {
        fmi2Integer integer = static_cast<fmi2Integer>(value.integer);
        return set_integer_(component_, &vr, 1, &integer);
      }
    }
  }

  int get(const Variable &variable, Value *value) override {
    const fmi2ValueReference vr = variable.value_reference;
    last_ = "fmi2Get";
    int status;
    switch (variable.type) {
      case FmiType::Float64:
        return get_real_(component_, &vr, 1, &value->real);
      case FmiType::Boolean: {
        fmi2Boolean boolean = fmi2False;
        status = get_boolean_(component_, &vr, 1, &boolean);
        value->boolean = boolean != fmi2False;
        return status;
      }
      case FmiType::String: {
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
    last_ = "fmi2SetupExperiment";
    return setup_experiment_(component_, tolerance ? fmi2True : fmi2False, tolerance.value_or(0.0),
                             start_time, fmi2False, 0.0);
  }
  int enter_initialization() override {
    last_ = "fmi2EnterInitializationMode";
    return enter_initialization_(component_);
  }
  int exit_initialization() override {
    last_ = "fmi2ExitInitializationMode";
    return exit_initialization_(component_);
  }
  int do_step(double current_time, double step_size) override {
    last_ = "fmi2DoStep";
    return do_step_(component_, current_time, step_size, fmi2True);
  }
  int terminate() override {
    last_ = "fmi2Terminate";
    return terminate_(component_);
  }
  const char *last_function() const override { return last_; }

 private:
  template <typename Function>
  void lookup(Function *&slot, const char *name) {
    slot = reinterpret_cast<Function *>(library_.function(name));
  }

  const ModelDescription &model_;
  std::string resources_;
  SharedLibrary library_;
  fmi2CallbackFunctions callbacks_{};
  fmi2Component component_ = nullptr;
  const char *last_ = "";

  fmi2InstantiateFunction *instantiate_ = nullptr;
  fmi2FreeInstanceFunction *free_instance_ = nullptr;
  fmi2SetupExperimentFunction *setup_experiment_ = nullptr;
  fmi2ComponentFunction *enter_initialization_ = nullptr;
  fmi2ComponentFunction *exit_initialization_ = nullptr;
  fmi2ComponentFunction *terminate_ = nullptr;
  fmi2DoStepFunction *do_step_ = nullptr;
  fmi2GetRealFunction *get_real_ = nullptr;
  fmi2GetIntegerFunction *get_integer_ = nullptr;
  fmi2GetBooleanFunction *get_boolean_ = nullptr;
  fmi2GetStringFunction *get_string_ = nullptr;
  fmi2SetRealFunction *set_real_ = nullptr;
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
