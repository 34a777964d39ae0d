// The FMI 3.0 co-simulation binding: the functions of fmi3_functions.h looked up once in the
// FMU's library. The getters and setters are looked up for the types that the model's
// variables have (enumerations go through Int64) into a table indexed by the type, one
// variable per call; integers set from a narrower value are clamped to their type's range.
// An FMU that offers event mode (hasEventMode) is instantiated to use it: the events that
// initialisation ends in, and those a step asks for (eventHandlingNeeded), are handled in
// event mode by updating the discrete states until the FMU needs no more updates, and then
// back to step mode. No early return, no intermediate updates.
#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <vector>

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
    case FmiType::Binary:
      return "Binary";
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
    if (model_.has_event_mode) {
      lookup(enter_event_mode_, "fmi3EnterEventMode");
      lookup(update_discrete_states_, "fmi3UpdateDiscreteStates");
      lookup(enter_step_mode_, "fmi3EnterStepMode");
    }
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
                             false, model_.has_event_mode, false, nullptr, 0,
                             const_cast<std::string *>(&prefix()), log_fmi3, nullptr);
    if (!instance_) *error = std::string(last_function()) + load_fault_text(LoadFault::no_instance);
    return instance_ != nullptr;
  }

  int set_real(unsigned value_reference, double real) override {
    reaching(FmiCall::set);
    const fmi3ValueReference vr = value_reference;
    return reinterpret_cast<fmi3SetFloat64Function *>(accessors_[index_of(FmiType::Float64)].set)(
        instance_, &vr, 1, &real, 1);
  }
  int get_real(unsigned value_reference, double *real) override {
    reaching(FmiCall::get);
    const fmi3ValueReference vr = value_reference;
    return reinterpret_cast<fmi3GetFloat64Function *>(accessors_[index_of(FmiType::Float64)].get)(
        instance_, &vr, 1, real, 1);
  }

  int set(const Variable &variable, const Value &value) override {
    return set_values(variable, &value, 1);
  }
  int get(const Variable &variable, Value *value) override {
    return get_values(variable, value, 1);
  }
  int set_elements(const Variable &variable, const std::vector<Value> &values) override {
    return set_values(variable, values.data(), values.size());
  }
  int get_elements(const Variable &variable, std::vector<Value> *values) override {
    values->resize(variable.elements);
    return get_values(variable, values->data(), values->size());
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
    const int status = exit_initialization_(instance_);
    // With event mode, initialisation ends in it.
    if (!model_.has_event_mode || status > kWarning) return status;
    return std::max(status, handle_event());
  }
  int do_step(double current_time, double step_size, bool *end_requested) override {
    const int status = step(current_time, step_size);
    *end_requested = end_requested_;
    return status;
  }
  int terminate() override {
    reaching(FmiCall::terminate);
    return terminate_(instance_);
  }
  void abandon() override {
    instance_ = nullptr;
    BindingBase::abandon();
  }

 private:
  // The step, and the event mode it may need; end_requested_ says whether it asked to end.
  int step(double current_time, double step_size) {
    reaching(FmiCall::do_step);
    fmi3Boolean event_needed = false, terminate = false, early_return = false;
    fmi3Float64 last_time = current_time;
    int status = do_step_(instance_, current_time, step_size, true, &event_needed, &terminate,
                          &early_return, &last_time);
    end_requested_ = terminate;
    if (!event_needed || terminate || status > kWarning) return status;
    reaching(FmiCall::enter_event_mode);
    if (const int entered = enter_event_mode_(instance_); entered > kWarning) return entered;
    return std::max(status, handle_event());
  }

  // In event mode: the discrete states updated until the FMU asks for no more (at most
  // kMostUpdates times), then step mode, unless the FMU asked to end the simulation.
  int handle_event() {
    constexpr int kMostUpdates = 1000;
    int worst = kOk;
    for (int round = 0; round < kMostUpdates; ++round) {
      reaching(FmiCall::update_discrete_states);
      fmi3Boolean again = false, terminate = false, nominals = false, states = false,
                  next_defined = false;
      fmi3Float64 next_time = 0.0;
      const int status = update_discrete_states_(instance_, &again, &terminate, &nominals, &states,
                                                 &next_defined, &next_time);
      if (status > kWarning) return status;
      worst = std::max(worst, status);
      if (terminate) {
        end_requested_ = true;
        return worst;
      }
      if (!again) {
        reaching(FmiCall::enter_step_mode);
        return std::max<int>(worst, enter_step_mode_(instance_));
      }
    }
    print_fmu_message(prefix(), kError, "quv",
                      "the discrete states still need updates after 1000 rounds of event mode");
    return kError;
  }

  static std::size_t index_of(FmiType type) { return static_cast<std::size_t>(type); }
  // The type whose accessors a variable's type uses.
  static FmiType accessor_type(FmiType type) {
    return type == FmiType::Enumeration ? FmiType::Int64 : type;
  }
  // n values of the variable (a scalar's one, an array's elements), converted for its type.
  int set_values(const Variable &variable, const Value *values, std::size_t n) {
    reaching(FmiCall::set);
    switch (variable.type) {
      case FmiType::Float64:
        return set_n<fmi3Float64>(variable, values, n, [](const Value &x) { return x.real; });
      case FmiType::Float32:
        return set_n<fmi3Float32>(variable, values, n,
                                  [](const Value &x) { return static_cast<float>(x.real); });
      case FmiType::Int8:
        return set_n<fmi3Int8>(variable, values, n, clamped<fmi3Int8>);
      case FmiType::UInt8:
        return set_n<fmi3UInt8>(variable, values, n, clamped<fmi3UInt8>);
      case FmiType::Int16:
        return set_n<fmi3Int16>(variable, values, n, clamped<fmi3Int16>);
      case FmiType::UInt16:
        return set_n<fmi3UInt16>(variable, values, n, clamped<fmi3UInt16>);
      case FmiType::Int32:
        return set_n<fmi3Int32>(variable, values, n, clamped<fmi3Int32>);
      case FmiType::UInt32:
        return set_n<fmi3UInt32>(variable, values, n, clamped<fmi3UInt32>);
      case FmiType::Int64:
      case FmiType::Enumeration:
        return set_n<fmi3Int64>(variable, values, n, [](const Value &x) { return x.integer; });
      case FmiType::UInt64:
        return set_n<fmi3UInt64>(variable, values, n, [](const Value &x) { return x.natural; });
      case FmiType::Boolean:
        return set_n<fmi3Boolean>(variable, values, n, [](const Value &x) { return x.boolean; });
      case FmiType::String:
        return set_n<fmi3String>(variable, values, n,
                                 [](const Value &x) { return x.text.c_str(); });
      case FmiType::Binary:
        return set_binary(variable, values, n);
      default:
        return kError;
    }
  }

  int get_values(const Variable &variable, Value *values, std::size_t n) {
    reaching(FmiCall::get);
    switch (variable.type) {
      case FmiType::Float64:
        return get_n<fmi3Float64>(variable, values, n, [](fmi3Float64 x, Value &v) { v.real = x; });
      case FmiType::Float32:
        return get_n<fmi3Float32>(variable, values, n, [](fmi3Float32 x, Value &v) { v.real = x; });
      case FmiType::Int8:
        return get_n<fmi3Int8>(variable, values, n, widened<fmi3Int8>);
      case FmiType::UInt8:
        return get_n<fmi3UInt8>(variable, values, n, widened<fmi3UInt8>);
      case FmiType::Int16:
        return get_n<fmi3Int16>(variable, values, n, widened<fmi3Int16>);
      case FmiType::UInt16:
        return get_n<fmi3UInt16>(variable, values, n, widened<fmi3UInt16>);
      case FmiType::Int32:
        return get_n<fmi3Int32>(variable, values, n, widened<fmi3Int32>);
      case FmiType::UInt32:
        return get_n<fmi3UInt32>(variable, values, n, widened<fmi3UInt32>);
      case FmiType::Int64:
      case FmiType::Enumeration:
        return get_n<fmi3Int64>(variable, values, n, widened<fmi3Int64>);
      case FmiType::UInt64:
        return get_n<fmi3UInt64>(variable, values, n,
                                 [](fmi3UInt64 x, Value &v) { v.natural = x; });
      case FmiType::Boolean:
        return get_n<fmi3Boolean>(variable, values, n,
                                  [](fmi3Boolean x, Value &v) { v.boolean = x; });
      case FmiType::String:
        return get_n<fmi3String>(variable, values, n,
                                 [](fmi3String x, Value &v) { v.text = x ? x : ""; });
      case FmiType::Binary:
        return get_binary(variable, values, n);
      default:
        return kError;
    }
  }

  template <typename T>
  static T clamped(const Value &value) {
    return clamp_to<T>(value.integer);
  }
  template <typename T>
  static void widened(T integer, Value &value) {
    value.integer = static_cast<std::int64_t>(integer);  // NOLINT(bugprone-signed-char-misuse)
  }

  // One value reference, n values; a scalar's value is passed without a buffer.
  template <typename T, typename Convert>
  int set_n(const Variable &variable, const Value *values, std::size_t n, Convert convert) {
    using Setter = fmi3Status(fmi3Instance, const fmi3ValueReference[], size_t, const T[], size_t);
    auto *setter = reinterpret_cast<Setter *>(accessors_[index_of(variable.type)].set);
    const fmi3ValueReference vr = variable.value_reference;
    if (n == 1) {
      const T one = convert(values[0]);
      return setter(instance_, &vr, 1, &one, 1);
    }
    std::unique_ptr<T[]> buffer(new T[n]);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = convert(values[i]);
    return setter(instance_, &vr, 1, buffer.get(), n);
  }
  template <typename T, typename Store>
  int get_n(const Variable &variable, Value *values, std::size_t n, Store store) {
    using Getter = fmi3Status(fmi3Instance, const fmi3ValueReference[], size_t, T[], size_t);
    auto *getter = reinterpret_cast<Getter *>(accessors_[index_of(variable.type)].get);
    const fmi3ValueReference vr = variable.value_reference;
    if (n == 1) {
      T one{};
      const int status = getter(instance_, &vr, 1, &one, 1);
      store(one, values[0]);
      return status;
    }
    std::unique_ptr<T[]> buffer(new T[n]());
    const int status = getter(instance_, &vr, 1, buffer.get(), n);
    for (std::size_t i = 0; i < n; ++i) store(buffer[i], values[i]);
    return status;
  }
  // Binary values travel as their bytes in text.
  int set_binary(const Variable &variable, const Value *values, std::size_t n) {
    auto *setter =
        reinterpret_cast<fmi3SetBinaryFunction *>(accessors_[index_of(variable.type)].set);
    const fmi3ValueReference vr = variable.value_reference;
    std::vector<size_t> sizes(n);
    std::vector<fmi3Binary> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
      sizes[i] = values[i].text.size();
      bytes[i] = reinterpret_cast<fmi3Binary>(values[i].text.data());
    }
    return setter(instance_, &vr, 1, sizes.data(), bytes.data(), n);
  }
  int get_binary(const Variable &variable, Value *values, std::size_t n) {
    auto *getter =
        reinterpret_cast<fmi3GetBinaryFunction *>(accessors_[index_of(variable.type)].get);
    const fmi3ValueReference vr = variable.value_reference;
    std::vector<size_t> sizes(n, 0);
    std::vector<fmi3Binary> bytes(n, nullptr);
    const int status = getter(instance_, &vr, 1, sizes.data(), bytes.data(), n);
    for (std::size_t i = 0; i < n; ++i)
      values[i].text.assign(reinterpret_cast<const char *>(bytes[i]), bytes[i] ? sizes[i] : 0);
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
  fmi3InstanceFunction *enter_event_mode_ = nullptr, *enter_step_mode_ = nullptr;
  fmi3UpdateDiscreteStatesFunction *update_discrete_states_ = nullptr;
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
