// The FMI 3.0 co-simulation binding: the functions of fmi3_functions.h looked up once in the
// FMU's library. The getters and setters are looked up for the types that the model's
// variables have (enumerations go through Int64) into a table indexed by the type, one
// variable per call; integers set from a narrower value are clamped to their type's range.
// No event mode, no early return, no intermediate updates.
#include <algorithm>
#include <array>
#include <limits>

#include "binding_base.h"
#include "fmi3_functions.h"

namespace quv::fmu {
namespace {

// The binding's prefix travels as the instance environment.
void log_fmi3(fmi3InstanceEnvironment environment, fmi3Status status, fmi3String category,
              fmi3String message) {
  print_fmu_message(*static_cast<const std::string *>(environment), status, category, message);
}

// The getter and setter of one value type, as untyped addresses until called.
struct Accessors {
  void *get = nullptr, *set = nullptr;
};

constexpr std::size_t kTypeCount = static_cast<std::size_t>(FmiType::Clock) + 1;

// The name's part of fmi3GetNAME for a type, or null for types that are never read or
// written here.
const char *accessor_name(FmiType type) {
  switch (type) {
    case FmiType::Float64:
      return "Float64";
    case FmiType::Float32:
      return "Float32";
    case FmiType::Int8:
      return "Int8";
    case FmiType::UInt8:
      return "UInt8";
    case FmiType::Int16:
      return "Int16";
    case FmiType::UInt16:
      return "UInt16";
    case FmiType::Int32:
      return "Int32";
    case FmiType::UInt32:
      return "UInt32";
    case FmiType::Int64:
    case FmiType::Enumeration:
      return "Int64";
    case FmiType::UInt64:
      return "UInt64";
    case FmiType::Boolean:
      return "Boolean";
    case FmiType::String:
      return "String";
    default:
      return nullptr;
  }
}

template <typename T>
T clamp_to(std::int64_t value) {
  return static_cast<T>(std::clamp<std::int64_t>(value, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
}

class Fmi3Binding final : public BindingBase {
 public:
  Fmi3Binding(const ModelDescription &model, const std::string &directory,
              const std::string &library)
      : BindingBase(FmiVersion::v3, library),
        model_(model),
        resources_(directory + "/resources/") {}
  ~Fmi3Binding() override {
    if (instance_) free_instance_(instance_);
  }

  bool bind(std::string *error) {
    if (!is_open()) return check_loaded(error);
    lookup(instantiate_, "fmi3InstantiateCoSimulation");
    lookup(free_instance_, "fmi3FreeInstance");
    lookup(enter_initialization_, "fmi3EnterInitializationMode");
    lookup(exit_initialization_, "fmi3ExitInitializationMode");
    lookup(terminate_, "fmi3Terminate");
    lookup(do_step_, "fmi3DoStep");
    // Enumerations share Int64's accessors: each name is looked up once.
    std::array<bool, kTypeCount> wanted{};
    for (const Variable &variable : model_.variables)
      if (accessor_name(variable.type)) wanted[index_of(accessor_type(variable.type))] = true;
    for (std::size_t type = 0; type < kTypeCount; ++type) {
      if (!wanted[type]) continue;
      const std::string name = accessor_name(static_cast<FmiType>(type));
      accessors_[type] = {lookup_address("fmi3Get" + name), lookup_address("fmi3Set" + name)};
    }
    accessors_[index_of(FmiType::Enumeration)] = accessors_[index_of(FmiType::Int64)];
    return check_loaded(error);
  }

  bool instantiate(const std::string &instance_name, std::string *error) override {
    name_instance(instance_name);
    reaching(FmiCall::instantiate);
    instance_ = instantiate_(instance_name.c_str(), model_.token.c_str(), resources_.c_str(), false,
                             false, false, false, nullptr, 0, const_cast<std::string *>(&prefix()),
                             log_fmi3, nullptr);
    if (!instance_) *error = std::string(last_function()) + load_fault_text(LoadFault::no_instance);
    return instance_ != nullptr;
  }

  int set(const Variable &variable, const Value &value) override {
    reaching(FmiCall::set);
    switch (variable.type) {
      case FmiType::Float64:
        return set_one<fmi3Float64>(variable, value.real);
      case FmiType::Float32:
        return set_one<fmi3Float32>(variable, static_cast<float>(value.real));
      case FmiType::Int8:
        return set_one<fmi3Int8>(variable, clamp_to<fmi3Int8>(value.integer));
      case FmiType::UInt8:
        return set_one<fmi3UInt8>(variable, clamp_to<fmi3UInt8>(value.integer));
      case FmiType::Int16:
        return set_one<fmi3Int16>(variable, clamp_to<fmi3Int16>(value.integer));
      case FmiType::UInt16:
        return set_one<fmi3UInt16>(variable, clamp_to<fmi3UInt16>(value.integer));
      case FmiType::Int32:
        return set_one<fmi3Int32>(variable, clamp_to<fmi3Int32>(value.integer));
      case FmiType::UInt32:
        return set_one<fmi3UInt32>(variable, clamp_to<fmi3UInt32>(value.integer));
      case FmiType::Int64:
      case FmiType::Enumeration:
        return set_one<fmi3Int64>(variable, value.integer);
      case FmiType::UInt64:
        return set_one<fmi3UInt64>(variable, value.natural);
      case FmiType::Boolean:
        return set_one<fmi3Boolean>(variable, value.boolean);
      case FmiType::String:
        return set_one<fmi3String>(variable, value.text.c_str());
      default:
        return kError;
    }
  }

  int get(const Variable &variable, Value *value) override {
    reaching(FmiCall::get);
    switch (variable.type) {
      case FmiType::Float64:
        return get_real<fmi3Float64>(variable, value);
      case FmiType::Float32:
        return get_real<fmi3Float32>(variable, value);
      case FmiType::Int8:
        return get_integer<fmi3Int8>(variable, value);
      case FmiType::UInt8:
        return get_integer<fmi3UInt8>(variable, value);
      case FmiType::Int16:
        return get_integer<fmi3Int16>(variable, value);
      case FmiType::UInt16:
        return get_integer<fmi3UInt16>(variable, value);
      case FmiType::Int32:
        return get_integer<fmi3Int32>(variable, value);
      case FmiType::UInt32:
        return get_integer<fmi3UInt32>(variable, value);
      case FmiType::Int64:
      case FmiType::Enumeration:
        return get_integer<fmi3Int64>(variable, value);
      case FmiType::UInt64: {
        fmi3UInt64 natural = 0;
        int status = get_one(variable, &natural);
        value->natural = natural;
        return status;
      }
      case FmiType::Boolean: {
        fmi3Boolean boolean = false;
        int status = get_one(variable, &boolean);
        value->boolean = boolean;
        return status;
      }
      case FmiType::String: {
        fmi3String text = nullptr;
        int status = get_one(variable, &text);
        value->text = text ? text : "";
        return status;
      }
      default:
        return kError;
    }
  }

  int setup_experiment(double start_time, std::optional<double> tolerance) override {
    start_time_ = start_time;
    tolerance_ = tolerance;
    return kOk;
  }
  int enter_initialization() override {
    reaching(FmiCall::enter_initialization);
    return enter_initialization_(instance_, tolerance_.has_value(), tolerance_.value_or(0.0),
                                 start_time_, false, 0.0);
  }
  int exit_initialization() override {
    reaching(FmiCall::exit_initialization);
    return exit_initialization_(instance_);
  }
  int do_step(double current_time, double step_size) override {
    reaching(FmiCall::do_step);
    fmi3Boolean event_needed = false, terminate = false, early_return = false;
    fmi3Float64 last_time = current_time;
    int status = do_step_(instance_, current_time, step_size, true, &event_needed, &terminate,
                          &early_return, &last_time);
    end_requested_ = terminate;
    return status;
  }
  bool end_requested() const override { return end_requested_; }
  int terminate() override {
    reaching(FmiCall::terminate);
    return terminate_(instance_);
  }
  void abandon() override {
    instance_ = nullptr;
    BindingBase::abandon();
  }

 private:
  static std::size_t index_of(FmiType type) { return static_cast<std::size_t>(type); }
  // The type whose accessors a variable's type uses.
  static FmiType accessor_type(FmiType type) {
    return type == FmiType::Enumeration ? FmiType::Int64 : type;
  }
  template <typename T>
  int set_one(const Variable &variable, T value) {
    using Setter = fmi3Status(fmi3Instance, const fmi3ValueReference[], size_t, const T[], size_t);
    const fmi3ValueReference vr = variable.value_reference;
    auto *setter = reinterpret_cast<Setter *>(accessors_[index_of(variable.type)].set);
    return setter(instance_, &vr, 1, &value, 1);
  }
  template <typename T>
  int get_one(const Variable &variable, T *value) {
    using Getter = fmi3Status(fmi3Instance, const fmi3ValueReference[], size_t, T[], size_t);
    const fmi3ValueReference vr = variable.value_reference;
    auto *getter = reinterpret_cast<Getter *>(accessors_[index_of(variable.type)].get);
    return getter(instance_, &vr, 1, value, 1);
  }
  template <typename T>
  int get_real(const Variable &variable, Value *value) {
    T real{};
    int status = get_one(variable, &real);
    value->real = static_cast<double>(real);
    return status;
  }
  template <typename T>
  int get_integer(const Variable &variable, Value *value) {
    T integer{};
    int status = get_one(variable, &integer);
    value->integer = static_cast<std::int64_t>(
        integer);  // NOLINT(bugprone-signed-char-misuse): Int8 is a number
    return status;
  }

  const ModelDescription &model_;
  std::string resources_;
  std::array<Accessors, kTypeCount> accessors_{};
  fmi3Instance instance_ = nullptr;
  double start_time_ = 0.0;
  std::optional<double> tolerance_;
  bool end_requested_ = false;

  fmi3InstantiateCoSimulationFunction *instantiate_ = nullptr;
  fmi3FreeInstanceFunction *free_instance_ = nullptr;
  fmi3EnterInitializationModeFunction *enter_initialization_ = nullptr;
  fmi3InstanceFunction *exit_initialization_ = nullptr;
  fmi3InstanceFunction *terminate_ = nullptr;
  fmi3DoStepFunction *do_step_ = nullptr;
};

}  // namespace

std::unique_ptr<FmuBinding> load_fmi3_binding(const ModelDescription &model,
                                              const std::string &directory,
                                              const std::string &library, std::string *error) {
  auto binding = std::make_unique<Fmi3Binding>(model, directory, library);
  if (!binding->bind(error)) return nullptr;
  return binding;
}

}  // namespace quv::fmu
