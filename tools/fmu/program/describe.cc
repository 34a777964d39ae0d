// See describe.h. Start values are typed in the JSON (numbers, booleans, texts) where their
// text parses for the variable's type, and given as the text otherwise.
#include "describe.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "quv/data.h"
#include "values.h"

namespace quv::fmu {
namespace {

nlohmann::ordered_json start_value(const Variable &variable) {
  Value value;
  std::string ignored;
  if (!variable.start) return nullptr;
  if (!parse_value(variable, *variable.start, &value, &ignored)) return *variable.start;
  switch (variable.type) {
    case FmiType::Float64:
    case FmiType::Float32:
      return value.real;
    case FmiType::Boolean:
      return value.boolean;
    case FmiType::String:
      return value.text;
    case FmiType::UInt64:
      return value.natural;
    case FmiType::Binary:
      return *variable.start;  // as the model gives it, in hexadecimal
    default:
      return value.integer;
  }
}

const char *causality_name(Causality causality) {
  switch (causality) {
    case Causality::parameter:
      return "parameter";
    case Causality::calculated_parameter:
      return "calculatedParameter";
    case Causality::input:
      return "input";
    case Causality::output:
      return "output";
    case Causality::local:
      return "local";
    case Causality::independent:
      return "independent";
    default:
      return "other";
  }
}

nlohmann::ordered_json variable_json(const ModelDescription &model, const Variable &variable,
                                     const std::vector<const Variable *> *exchanged) {
  nlohmann::ordered_json entry = {{"name", variable.name},
                                  {"valueReference", variable.value_reference},
                                  {"fmiType", fmi_type_name(variable.type, model.version)}};
  std::optional<int> type = record_type_of(variable);
  entry["type"] = type ? nlohmann::ordered_json(convert_kvt_types_enum_to_string(*type)) : nullptr;
  if (exchanged)
    entry["exchanged"] =
        std::find(exchanged->begin(), exchanged->end(), &variable) != exchanged->end();
  entry["causality"] = causality_name(variable.causality);
  entry["variability"] = variable.variability.empty()
                             ? nlohmann::ordered_json(nullptr)
                             : nlohmann::ordered_json(variable.variability);
  if (!variable.initial.empty()) entry["initial"] = variable.initial;
  entry["settable"] = why_not_settable(variable).empty();
  entry["start"] = start_value(variable);
  if (!variable.unit.empty()) entry["unit"] = variable.unit;
  if (!variable.description.empty()) entry["description"] = variable.description;
  return entry;
}

nlohmann::ordered_json optional_number(const std::optional<double> &value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string names_of(const std::vector<const Variable *> &variables) {
  std::string names;
  for (const Variable *variable : variables) names += (names.empty() ? "" : ", ") + variable->name;
  // The port file reader takes lines of up to 255 characters.
  if (names.size() > 200)
    return std::to_string(variables.size()) + " values (quv-fmu --describe names them)";
  return names.empty() ? "none" : names;
}

}  // namespace

std::string describe_json(const ModelDescription &model, const Exchange &exchange) {
  nlohmann::ordered_json inputs = nlohmann::ordered_json::array(),
                         outputs = nlohmann::ordered_json::array(),
                         parameters = nlohmann::ordered_json::array(),
                         locals = nlohmann::ordered_json::array();
  for (const Variable &variable : model.variables) {
    if (variable.causality == Causality::input)
      inputs.push_back(variable_json(model, variable, &exchange.inputs));
    else if (variable.causality == Causality::output)
      outputs.push_back(variable_json(model, variable, &exchange.outputs));
    else if (variable.causality == Causality::parameter ||
             variable.causality == Causality::calculated_parameter)
      parameters.push_back(variable_json(model, variable, nullptr));
    else
      locals.push_back(variable_json(model, variable, nullptr));
  }
  nlohmann::ordered_json description = {
      {"modelName", model.model_name},
      {"fmiVersion", model.version_text},
      {"modelIdentifier", model.model_identifier},
      {"inputs", inputs},
      {"outputs", outputs},
      {"parameters", parameters},
      {"locals", locals},
      {"defaultExperiment",
       {{"startTime", optional_number(model.experiment.start_time)},
        {"stopTime", optional_number(model.experiment.stop_time)},
        {"tolerance", optional_number(model.experiment.tolerance)},
        {"stepSize", optional_number(model.experiment.step_size)}}}};
  return description.dump(2) + "\n";
}

std::string port_file_text(const ModelDescription &model, const Exchange &exchange) {
  return "; Ports of " + model.model_name + " run by quv-fmu (FMI " + model.version_text +
         "): in is what the FMU receives, out what it sends.\n; In: " + names_of(exchange.inputs) +
         ".\nin.number=" + std::to_string(exchange.inputs.size()) +
         "\nin.types=" + type_list(exchange.inputs) + "\n; Out: " + names_of(exchange.outputs) +
         ".\nout.number=" + std::to_string(exchange.outputs.size()) +
         "\nout.types=" + type_list(exchange.outputs) + "\n";
}

}  // namespace quv::fmu
