// See type_mapping.h.
#include "type_mapping.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "quv/data.h"
#include "quv/network.h"

namespace quv::fmu {
namespace {

// A frame's payload holds the record's time and validity (8 bytes each), then its values.
constexpr int kValueBytes = QUV_FRAME_PAYLOAD_SIZE - 16;

// Whether the declared range of a wide integer lies within int32's (an unsigned type's
// minimum is 0 where none is given).
bool fits_int32(const Variable &variable) {
  const bool is_unsigned = variable.type != FmiType::Int64;
  const double low = variable.min.value_or(is_unsigned ? 0.0 : -1e300);
  const double high = variable.max.value_or(1e300);
  return low >= std::numeric_limits<int32_t>::min() && high <= std::numeric_limits<int32_t>::max();
}

bool is_side(const Variable &variable, const char *side) {
  return std::string(side) == "inputs" ? variable.causality == Causality::input
                                       : variable.causality == Causality::output;
}

// "input x (Int64)", as the messages name a variable.
std::string label(const std::string &singular, const Variable &variable, FmiVersion version) {
  return singular + " " + variable.name + " (" + fmi_type_name(variable.type, version) +
         (variable.is_array ? " array" : "") + ")";
}

std::string why_not_carried(Carrier carrier, const Variable &variable) {
  if (carrier == Carrier::in_process) return "quv-run does not exchange this type in process";
  if (variable.type == FmiType::String && !variable.is_array)
    return "a string takes 256 bytes, more than a record's 240 bytes of values";
  return "no record type carries it without loss";
}

std::string left_out(const std::string &singular, const Variable &variable, FmiVersion version,
                     Carrier carrier) {
  return label(singular, variable, version) +
         " is left out of the exchange: " + why_not_carried(carrier, variable);
}

std::string no_such(const std::string &singular, const std::string &name) {
  return "the model has no " + singular + " named '" + name + "'";
}

std::string selection_fault(const char *side, const std::string &text) {
  return "--" + std::string(side) + ": " + text;
}

bool choose_side(const ModelDescription &model, const Selection &selection, const char *side,
                 Carrier carrier, std::vector<const Variable *> *chosen,
                 std::vector<std::string> *warnings, std::string *error) {
  const std::string singular = std::string(side).substr(0, std::string(side).size() - 1);
  if (!selection) {
    for (const Variable &variable : model.variables) {
      if (!is_side(variable, side)) continue;
      if (carries(carrier, variable))
        chosen->push_back(&variable);
      else
        warnings->push_back(left_out(singular, variable, model.version, carrier));
    }
    return true;
  }
  for (const std::string &name : *selection) {
    auto found = std::find_if(model.variables.begin(), model.variables.end(),
                              [&](const Variable &variable) { return variable.name == name; });
    // A selection of outputs may name locals too: their values are sent as outputs' are.
    const bool local_output = found != model.variables.end() &&
                              found->causality == Causality::local &&
                              std::string(side) == "outputs";
    if (found == model.variables.end() || (!is_side(*found, side) && !local_output)) {
      *error = selection_fault(side, no_such(singular, name));
      return false;
    }
    if (!carries(carrier, *found)) {
      *error =
          selection_fault(side, label(singular, *found, model.version) +
                                    " cannot be exchanged: " + why_not_carried(carrier, *found));
      return false;
    }
    if (std::find(chosen->begin(), chosen->end(), &*found) != chosen->end()) {
      *error = selection_fault(side, name + " is named twice");
      return false;
    }
    chosen->push_back(&*found);
  }
  return true;
}

}  // namespace

std::optional<int> record_type_of(const Variable &variable) {
  if (variable.is_array) return std::nullopt;
  switch (variable.type) {
    case FmiType::Float64:
    case FmiType::Float32:
      return KVT_DREAL;
    case FmiType::Int8:
    case FmiType::UInt8:
    case FmiType::Int16:
    case FmiType::UInt16:
    case FmiType::Int32:
    case FmiType::Enumeration:
      return KVT_INTEGER;
    case FmiType::Int64:
    case FmiType::UInt32:
    case FmiType::UInt64:
      return fits_int32(variable) ? std::optional<int>(KVT_INTEGER) : std::nullopt;
    case FmiType::Boolean:
      return KVT_BOOLEAN;
    default:  // a String takes 256 bytes, more than a frame holds beside the time
      return std::nullopt;
  }
}

bool carries(Carrier carrier, const Variable &variable) {
  if (record_type_of(variable)) return true;
  if (carrier == Carrier::record) return false;
  if (variable.is_array) {
    if (variable.elements == 0) return false;  // a size that a structural parameter gives
    Variable element = variable;
    element.is_array = false;
    return carries(carrier, element);
  }
  return variable.type == FmiType::Int64 || variable.type == FmiType::UInt32 ||
         variable.type == FmiType::UInt64 || variable.type == FmiType::Binary ||
         variable.type == FmiType::String;
}

bool choose_exchange(const ModelDescription &model, const Selection &inputs,
                     const Selection &outputs, Exchange *exchange,
                     std::vector<std::string> *warnings, std::string *error, Carrier carrier) {
  return choose_side(model, inputs, "inputs", carrier, &exchange->inputs, warnings, error) &&
         choose_side(model, outputs, "outputs", carrier, &exchange->outputs, warnings, error);
}

std::string type_list(const std::vector<const Variable *> &variables) {
  std::string list;
  for (const Variable *variable : variables) {
    if (!list.empty()) list += ',';
    list += convert_kvt_types_enum_to_string(*record_type_of(*variable));
  }
  return list;
}

bool fits_one_frame(const std::vector<const Variable *> &variables, const char *side,
                    std::string *error, Remedy remedy) {
  int bytes = 0, fitting = 0;
  for (const Variable *variable : variables) {
    bytes += sizeof_kvt_types(*record_type_of(*variable));
    if (bytes <= kValueBytes) ++fitting;
  }
  if (bytes <= kValueBytes) return true;
  std::string choice = std::string("--") + side + " NAME,...";
  if (remedy == Remedy::scenario_key) {  // the ones that fit, as the key takes them
    choice = std::string(side) + " = [";
    for (int i = 0; i < fitting; ++i)
      choice += (i ? ", \"" : "\"") + variables[static_cast<std::size_t>(i)]->name + "\"";
    choice += "] (or fewer)";
  }
  *error = "the " + std::to_string(variables.size()) + " " + side + " take " +
           std::to_string(bytes) +
           " bytes, but a record must fit one data frame: " + std::to_string(kValueBytes) +
           " bytes of values (30 dreal, 60 integer, 120 boolean); the first " +
           std::to_string(fitting) + " fit. Choose the " + side + " to exchange with " + choice;
  return false;
}

}  // namespace quv::fmu
