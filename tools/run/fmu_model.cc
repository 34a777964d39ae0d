// See fmu_model.h. The start values follow quv-fmu --describe: a start text that parses for
// the variable's type gives the value, any other gives the type's zero.
#include "run/fmu_model.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "fmu_source.h"
#include "values.h"

namespace quv::run {
namespace {

// "--inputs: the model has no input named 'x'" as the scenario's key says it.
std::string without_option_dashes(const std::string &text) {
  return text.rfind("--", 0) == 0 ? text.substr(2) : text;
}

// The outputs and locals that `record` names: each must be one the exchange sends, or a local
// that the carrier takes, which is then read as an output after the others.
void add_recorded(const std::vector<std::string> &names, fmu::Carrier carrier, const Place &at,
                  FmuModel *model) {
  // A reference to the list that grows below, so a name given twice in `record` is found here the
  // second time and added once.
  auto &outputs = model->exchange.outputs;
  for (const std::string &name : names) {
    const auto sent =
        std::find_if(outputs.begin(), outputs.end(),
                     [&](const fmu::Variable *variable) { return variable->name == name; });
    if (sent != outputs.end()) continue;
    const auto &variables = model->description.variables;
    const auto found =
        std::find_if(variables.begin(), variables.end(),
                     [&](const fmu::Variable &variable) { return variable.name == name; });
    if (found == variables.end() ||
        (found->causality != fmu::Causality::local && found->causality != fmu::Causality::output))
      throw ScenarioError(at, "record: the model has no output or local named '" + name + "'");
    // An output that gets this far is missing from the exchange, either because `outputs` does not
    // choose it or because the mode does not carry it; `record` does not bring it back.
    if (found->causality == fmu::Causality::output)
      throw ScenarioError(at, "record: output " + name + " is not exchanged (see outputs)");
    if (!fmu::carries(carrier, *found))
      throw ScenarioError(at, "record: local " + name + " is of a type the mode cannot carry");
    // Points into the model's own description, whose variables must therefore not be added to or
    // moved afterwards.
    outputs.push_back(&*found);
  }
}

}  // namespace

// KVT_UNDEFINED means that the mode cannot carry the variable. Arrays and the wide types exist
// only in process, so records_only rules them out.
int port_type_of(const fmu::Variable &variable, bool records_only) {
  if (variable.is_array) {
    if (records_only) return KVT_UNDEFINED;
    // A copy marked as a scalar gives the element's type; with is_array still set the call would
    // recurse without end.
    fmu::Variable element = variable;
    element.is_array = false;
    return port_type_of(element, false);
  }
  // A type that a record can carry keeps its record type in both modes; the switch below sees only
  // the rest.
  if (const auto type = fmu::record_type_of(variable)) return *type;
  if (records_only) return KVT_UNDEFINED;
  switch (variable.type) {
    case fmu::FmiType::Int64:
      return kTypeInt64;
    case fmu::FmiType::UInt32:
      return kTypeUInt32;
    case fmu::FmiType::UInt64:
      return kTypeUInt64;
    case fmu::FmiType::Binary:
      return kTypeBinary;
    case fmu::FmiType::String:
      return KVT_STRING;
    default:
      return KVT_UNDEFINED;
  }
}

// The alternative held by the returned Value must suit `type`, the port's type, so integers are
// returned either as they are or as double.
Value start_of(const fmu::Variable &variable, int type) {
  fmu::Value value;
  std::string ignored;
  if (!variable.start || !fmu::parse_value(variable, *variable.start, &value, &ignored))
    return zero_value(type);
  switch (variable.type) {
    case fmu::FmiType::Float64:
    case fmu::FmiType::Float32:
      return value.real;
    case fmu::FmiType::Boolean:
      return value.boolean ? 1.0 : 0.0;
    case fmu::FmiType::String:
      return value.text;
    case fmu::FmiType::Binary:
      return Bytes{value.text};
    case fmu::FmiType::UInt64:
      // A double holds whole numbers exactly only up to 2^53: 9007199254740993 would turn into
      // 9007199254740992. A port of the wide type therefore keeps the integer.
      if (type == kTypeUInt64) return value.natural;
      return static_cast<double>(value.natural);
    default:
      // The remaining types are integers: the wide ones keep value.integer, the others travel as
      // double.
      if (type == kTypeInt64 || type == kTypeUInt32) return value.integer;
      return static_cast<double>(value.integer);
  }
}

// Returns exactly one value per element. With three elements and the start "1 2" the result is 1,
// 2 and the type's zero; texts beyond the last element are ignored.
std::vector<Value> starts_of_elements(const fmu::Variable &variable, int type) {
  fmu::Variable element = variable;
  element.is_array = false;
  std::istringstream texts(variable.start.value_or(""));
  std::vector<Value> starts;
  for (std::size_t i = 0; i < variable.elements; ++i) {
    std::string text;
    // Once the texts run out the start is cleared, otherwise the element would keep the text of
    // the one before it.
    if (texts >> text)
      element.start = text;
    else
      element.start.reset();
    starts.push_back(start_of(element, type));
  }
  return starts;
}

fmu::ModelDescription unpack_and_describe(const std::filesystem::path &fmu,
                                          const std::filesystem::path &directory) {
  // One string takes the reason from either step. The archive has to be unpacked first, since the
  // description is read from the directory it fills.
  std::string error;
  if (!fmu::take_fmu(fmu.string(), directory.string(), fmu::kDefaultMaxUnpacked, &error))
    throw std::runtime_error(error);
  auto description =
      fmu::read_model_description((directory / "modelDescription.xml").string(), &error);
  if (!description) throw std::runtime_error(error);
  return std::move(*description);
}

// The steps build on each other: description, inputs, outputs, recorded locals, frame check,
// parameters. The model is returned as const, so the pointers it holds into its description stay
// good as long as it lives.
std::shared_ptr<const FmuModel> open_fmu(fmu::ModelDescription description,
                                         const std::filesystem::path &directory, bool records_only,
                                         const fmu::Selection &inputs,
                                         const fmu::Selection &outputs, const Place &inputs_at,
                                         const Place &outputs_at, const RecordChoice &record) {
  auto model = std::make_shared<FmuModel>();
  model->directory = directory;
  model->records_only = records_only;
  // Moved in before anything is chosen, because the exchange and the parameters point at the
  // variables inside the model's copy.
  model->description = std::move(description);
  std::string error;
  std::vector<std::string> warnings;  // the left-out variables are not the runner's
  const auto carrier = records_only ? fmu::Carrier::record : fmu::Carrier::in_process;
  // Inputs and outputs are chosen in two calls so that an error is cited at the key that caused
  // it. This one leaves the outputs open (nullopt), and its list of them is replaced below.
  if (!fmu::choose_exchange(model->description, inputs, std::nullopt, &model->exchange, &warnings,
                            &error, carrier))
    throw ScenarioError(inputs_at, without_option_dashes(error));
  // The second call asks for no inputs, by an empty list rather than nullopt, and only its outputs
  // are used.
  fmu::Exchange outputs_only;
  if (!fmu::choose_exchange(model->description, std::vector<std::string>{}, outputs, &outputs_only,
                            &warnings, &error, carrier))
    throw ScenarioError(outputs_at, without_option_dashes(error));
  model->exchange.outputs = outputs_only.outputs;
  // Must follow the assignment above, which would drop the added locals, and precede the frame
  // check, which has to count them.
  if (record.names) add_recorded(*record.names, carrier, record.at, model.get());
  // Each side must fit one frame when records carry the exchange; in process there is no such
  // limit.
  for (const auto &[side, variables, at] :
       {std::tuple{"inputs", &model->exchange.inputs, &inputs_at},
        std::tuple{"outputs", &model->exchange.outputs, &outputs_at}})
    if (records_only && !fmu::fits_one_frame(*variables, side, &error, fmu::Remedy::scenario_key))
      throw ScenarioError(*at, error);
  // Arrays are left out, so `set` reaches scalars only, and of these the ones that the mode
  // carries and for which why_not_settable gives no reason.
  for (const auto &variable : model->description.variables)
    if (!variable.is_array && fmu::carries(carrier, variable) &&
        fmu::why_not_settable(variable).empty())
      model->parameters[variable.name] = &variable;
  return model;
}

}  // namespace quv::run
