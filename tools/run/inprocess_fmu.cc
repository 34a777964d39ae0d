// See inprocess_fmu.h. Values cross to the FMU by the variable's FMI type, as a record's
// values do in quv-fmu (a number cut toward zero for an integer, non-zero for true), and come
// back at full width: reals, integers (the wide ones exact), booleans as 0 and 1, texts of any
// length.
#include "run/inprocess_fmu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/number_text.h"
#include "run/crash_guard.h"
#include "values.h"

namespace quv::run {
namespace {

// Into a value of the FMU's that is reused from step to step (only the field of the variable's
// type is read), so that a step makes and frees none.
void to_fmu(const Value &value, const fmu::Variable &variable, fmu::Value *converted) {
  switch (variable.type) {
    case fmu::FmiType::Float64:
    case fmu::FmiType::Float32:
      converted->real = as_double(value);
      break;
    case fmu::FmiType::Boolean:
      converted->boolean = as_int64(value) != 0;
      break;
    case fmu::FmiType::String:
      if (const auto *text = std::get_if<std::string>(&value))
        converted->text = *text;
      else
        converted->text.clear();
      break;
    case fmu::FmiType::Binary:
      if (const auto *bytes = std::get_if<Bytes>(&value))
        converted->text = bytes->data;
      else
        converted->text.clear();
      break;
    case fmu::FmiType::UInt64:
      converted->natural = as_uint64(value);
      break;
    default:
      converted->integer = as_int64(value);
  }
}

void from_fmu(const fmu::Value &value, const fmu::Variable &variable, int type, Value *out) {
  switch (variable.type) {
    case fmu::FmiType::Float64:
    case fmu::FmiType::Float32:
      *out = value.real;
      break;
    case fmu::FmiType::Boolean:
      *out = value.boolean ? 1.0 : 0.0;
      break;
    case fmu::FmiType::String:
      if (auto *text = std::get_if<std::string>(out))
        text->assign(value.text);  // keeps the text's room from step to step
      else
        *out = value.text;
      break;
    case fmu::FmiType::Binary:
      if (auto *bytes = std::get_if<Bytes>(out))
        bytes->data.assign(value.text);
      else
        *out = Bytes{value.text};
      break;
    case fmu::FmiType::UInt64:
      if (type == kTypeUInt64)
        *out = value.natural;
      else
        *out = static_cast<double>(value.natural);
      break;
    default:
      if (type == kTypeInt64 || type == kTypeUInt32)
        *out = value.integer;
      else
        *out = static_cast<double>(value.integer);
  }
}

// The exchange's inputs, then its outputs, in one block.
std::vector<InProcessFmu::Crossing> crossings(const fmu::Exchange &exchange) {
  std::vector<InProcessFmu::Crossing> crossings;
  for (const auto *variables : {&exchange.inputs, &exchange.outputs})
    for (const fmu::Variable *variable : *variables)
      crossings.push_back({variable, variable->value_reference,
                           variable->type == fmu::FmiType::Float64 && !variable->is_array});
  return crossings;
}

std::string crash_text(int crash, const char *function) {
  return "was killed by " + crash_description(crash) + " in " + function;
}

const fmu::Variable *find_variable(const FmuModel &model, const std::string &name) {
  for (const auto &variable : model.description.variables)
    if (variable.name == name) return &variable;
  return nullptr;
}

}  // namespace

InProcessFmu::InProcessFmu(const Component &component, std::optional<double> tolerance)
    : component_(component),
      model_(*component.model),
      output_ports_(component.outputs.size()),
      crossings_(crossings(model_.exchange)),
      first_output_(model_.exchange.inputs.size()) {
  std::string error;
  binding_ = fmu::load_binding(model_.description, model_.directory.string(), &error);
  if (!binding_) throw std::runtime_error(error);
  bool made = false;
  const int signal = guarded([&] { made = binding_->instantiate(component.name, &error); });
  if (signal != 0) {
    binding_->abandon();
    throw std::runtime_error(crash_text(signal, binding_->last_function()));
  }
  if (!made) throw std::runtime_error(error);
  stepper_.emplace(*binding_, tolerance ? tolerance : model_.description.experiment.tolerance);
  apply_settings(component);
}

InProcessFmu::~InProcessFmu() {
  // An abandoned binding (crashed, or Fatal) frees nothing and closes nothing; a crash while
  // freeing leaves the rest where it is.
  if (fmu::FmuBinding *binding = binding_.release()) guarded([&] { delete binding; });
}

// Parameters are set here; an input's setting is its start value, which the first step sets
// with the other inputs (as quv-fmu's first record does after its --set).
void InProcessFmu::apply_settings(const Component &component) {
  for (const auto &setting : component.settings) {
    const std::string &name = setting.first;
    const Value &value = setting.second;
    if (std::any_of(component.inputs.begin(), component.inputs.end(),
                    [&](const Port &input) { return input.name == name; }))
      continue;
    const fmu::Variable *variable = find_variable(model_, name);
    fmu::Value converted;
    std::string reason;
    if (!variable || !fmu::parse_value(*variable, format_plain(value), &converted, &reason))
      throw std::runtime_error(std::string("cannot take its setting ").append(name).append(": ") +
                               reason);
    int status = fmu::kOk;
    if (const int signal = guarded([&] { status = binding_->set(*variable, converted); })) {
      crashed_ = true;
      usable_ = false;
      binding_->abandon();
      throw std::runtime_error(crash_text(signal, binding_->last_function()));
    }
    if (status >= fmu::kError) {
      std::string why = "did not take its setting " + name;
      why.append(": ").append(binding_->last_function()).append(" returned ");
      throw std::runtime_error(why + fmu::status_name(status));
    }
  }
}

// The ports follow the variables, an array's elements one port each. Both loops are inline
// (into advance, their one caller), as the calls were a twentieth of a tiny FMU's step.
inline fmu::Result InProcessFmu::set_inputs(const std::vector<Value> &inputs) {
  std::size_t port = 0;
  for (std::size_t i = 0; i < first_output_; ++i) {
    const Crossing &input = crossings_[i];
    const int status = input.real
                           ? binding_->set_real(input.value_reference, as_double(inputs[port++]))
                           : set_input(*input.variable, inputs, &port);
    if (const fmu::Result result = stepper_->check(status); !result.ok()) return result;
  }
  return {};
}

int InProcessFmu::set_input(const fmu::Variable &variable, const std::vector<Value> &inputs,
                            std::size_t *port) {
  if (!variable.is_array) {
    to_fmu(inputs[(*port)++], variable, &scalar_);
    return binding_->set(variable, scalar_);
  }
  elements_.resize(variable.elements);
  for (auto &element : elements_) to_fmu(inputs[(*port)++], variable, &element);
  return binding_->set_elements(variable, elements_);
}

inline fmu::Result InProcessFmu::get_outputs(std::vector<Value> *outputs) {
  std::size_t port = 0;
  for (std::size_t i = first_output_; i < crossings_.size(); ++i) {
    const Crossing &output = crossings_[i];
    if (!output.real) {
      if (const fmu::Result result = get_output(*output.variable, outputs, &port); !result.ok())
        return result;
      continue;
    }
    double real = 0.0;
    const fmu::Result result = stepper_->check(binding_->get_real(output.value_reference, &real));
    if (!result.ok()) return result;
    (*outputs)[port++] = real;
  }
  return {};
}

fmu::Result InProcessFmu::get_output(const fmu::Variable &variable, std::vector<Value> *outputs,
                                     std::size_t *port) {
  if (!variable.is_array) {
    const fmu::Result result = stepper_->check(binding_->get(variable, &scalar_));
    if (result.ok())
      from_fmu(scalar_, variable, component_.outputs[*port].type, &(*outputs)[*port]);
    ++*port;
    return result;
  }
  const fmu::Result result = stepper_->check(binding_->get_elements(variable, &elements_));
  if (!result.ok()) return result;
  for (const auto &element : elements_) {
    from_fmu(element, variable, component_.outputs[*port].type, &(*outputs)[*port]);
    ++*port;
  }
  return result;
}

bool InProcessFmu::step(double t, const std::vector<Value> &inputs, std::vector<Value> *outputs) {
  if (!usable_) return false;
  fmu::Result result;
  if (const int signal = guarded([&] { result = advance(t, inputs, outputs); })) {
    note_crash(signal);
    return false;
  }
  return settle(result, t);
}

fmu::Result InProcessFmu::advance(double t, const std::vector<Value> &inputs,
                                  std::vector<Value> *outputs) {
  if (outputs->size() != output_ports_) outputs->resize(output_ports_);
  fmu::Result result = stepper_->advance(t, [&] { return set_inputs(inputs); });
  if (result.outcome == fmu::Outcome::ended_by_model) {
    // Its outputs of t are the run's last; then it is terminated, as the standard asks.
    if ((result = get_outputs(outputs)).ok()) {
      ended_ = true;
      usable_ = false;
      result = stepper_->terminate();
    }
  } else if (result.ok()) {
    result = get_outputs(outputs);
  }
  return result;
}

bool InProcessFmu::settle(const fmu::Result &result, double t) {
  if (result.ok()) return true;
  if (ended_) {  // a terminate that failed after the end is only a warning
    std::fprintf(stderr, "quv-run: component '%s' (in process): warning: %s returned %s\n",
                 component_.name.c_str(), binding_->last_function(),
                 fmu::status_name(result.status));
    return true;
  }
  describe(result, t);
  return false;
}

void InProcessFmu::note_crash(int signal) {
  crashed_ = true;
  usable_ = false;
  binding_->abandon();
  failure_ = crash_text(signal, binding_->last_function());
}

// The times of a failed step exactly as the FMU got them, as quv-fmu gives them.
void InProcessFmu::describe(const fmu::Result &result, double t) {
  usable_ = false;
  const char *function = binding_->last_function();
  const char *status = fmu::status_name(result.status);
  switch (result.outcome) {
    case fmu::Outcome::failed_in_step:
      failure_ = std::string(function) + " returned " + status +
                 " stepping from t = " + tools::exact_number(stepper_->time()) +
                 " to t = " + tools::exact_number(t);
      break;
    default:
      failure_ = std::string(function) + " returned " + status;
  }
  // Nothing of an FMU that reported Fatal may be called again, not even its freeInstance.
  if (result.status == fmu::kFatal) binding_->abandon();
}

bool InProcessFmu::terminate() {
  if (!usable_ || !stepper_->initialized()) return true;
  fmu::Result result;
  if (const int signal = guarded([&] { result = stepper_->terminate(); })) {
    note_crash(signal);
    return false;
  }
  usable_ = false;
  if (result.ok()) return true;
  failure_ =
      std::string(binding_->last_function()) + " returned " + fmu::status_name(result.status);
  return false;
}

const char *InProcessFmu::terminate_function() const {
  return fmu::call_name(model_.description.version, fmu::FmiCall::terminate);
}

const char *InProcessFmu::free_function() const {
  return model_.description.version == fmu::FmiVersion::v2 ? "fmi2FreeInstance"
                                                           : "fmi3FreeInstance";
}

}  // namespace quv::run
