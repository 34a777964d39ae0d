// Reads modelDescription.xml with pugixml into a ModelDescription. FMI 2.0 wraps each
// variable in a ScalarVariable element whose one child names the type; FMI 3.0 names the
// type by the variable's own element. Both give a unit either on the variable or on its
// declared type.
#include "model_description.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <cstring>
#include <map>

#include "common/utf8_path.h"
#include "model_structure.h"
#include "unique_variables.h"

namespace quv::fmu {
namespace {

// More elements than an array of the runner's may have (its columns, its values a step).
constexpr std::size_t kMostElements = 65536;

// A name of one file in one directory: no separator, not "." or "..", no NUL, not empty.
bool is_plain_file_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

struct TypeName {
  const char *name;
  FmiType type;
};

constexpr TypeName kFmi2Types[] = {{"Real", FmiType::Float64},
                                   {"Integer", FmiType::Int32},
                                   {"Boolean", FmiType::Boolean},
                                   {"String", FmiType::String},
                                   {"Enumeration", FmiType::Enumeration}};
constexpr TypeName kFmi3Types[] = {{"Float64", FmiType::Float64},
                                   {"Float32", FmiType::Float32},
                                   {"Int8", FmiType::Int8},
                                   {"UInt8", FmiType::UInt8},
                                   {"Int16", FmiType::Int16},
                                   {"UInt16", FmiType::UInt16},
                                   {"Int32", FmiType::Int32},
                                   {"UInt32", FmiType::UInt32},
                                   {"Int64", FmiType::Int64},
                                   {"UInt64", FmiType::UInt64},
                                   {"Boolean", FmiType::Boolean},
                                   {"String", FmiType::String},
                                   {"Enumeration", FmiType::Enumeration},
                                   {"Binary", FmiType::Binary},
                                   {"Clock", FmiType::Clock}};

template <std::size_t N>
std::optional<FmiType> type_of(const char *name, const TypeName (&table)[N]) {
  for (const TypeName &entry : table)
    if (std::strcmp(entry.name, name) == 0) return entry.type;
  return std::nullopt;
}

Causality causality_of(const char *text) {
  static const std::map<std::string, Causality> kNames = {
      {"parameter", Causality::parameter},
      {"calculatedParameter", Causality::calculated_parameter},
      {"input", Causality::input},
      {"output", Causality::output},
      {"local", Causality::local},
      {"independent", Causality::independent},
      {"structuralParameter", Causality::other}};
  if (*text == '\0') return Causality::local;  // the default of both versions
  auto found = kNames.find(text);
  return found == kNames.end() ? Causality::other : found->second;
}

std::optional<double> number_attribute(const pugi::xml_node &node, const char *name) {
  pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) return std::nullopt;
  char *end = nullptr;
  double value = std::strtod(attribute.value(), &end);
  if (end == attribute.value()) return std::nullopt;
  return value;
}

// Units of the declared types: FMI 2.0 SimpleType/Real@unit, FMI 3.0 Float64Type@unit.
std::map<std::string, std::string> declared_units(const pugi::xml_node &root) {
  std::map<std::string, std::string> units;
  for (pugi::xml_node type : root.child("TypeDefinitions").children()) {
    const char *unit = type.attribute("unit").value();
    if (*unit == '\0') unit = type.first_child().attribute("unit").value();
    if (*unit != '\0') units[type.attribute("name").value()] = unit;
  }
  return units;
}

// The variable's common attributes, from the element that holds them (ScalarVariable in
// FMI 2.0, the typed element in 3.0) and the typed element (start, unit).
bool read_variable(const pugi::xml_node &holder, const pugi::xml_node &typed, FmiType type,
                   const std::map<std::string, std::string> &units, Variable *variable,
                   std::string *error) {
  variable->name = holder.attribute("name").value();
  pugi::xml_attribute reference = holder.attribute("valueReference");
  if (variable->name.empty() || !reference) {
    *error = "a variable lacks its name or value reference";
    return false;
  }
  variable->value_reference = reference.as_uint();
  variable->type = type;
  variable->causality = causality_of(holder.attribute("causality").value());
  variable->variability = holder.attribute("variability").value();
  variable->initial = holder.attribute("initial").value();
  variable->description = holder.attribute("description").value();
  if (pugi::xml_attribute start = typed.attribute("start")) {
    variable->start = start.value();
  } else if (pugi::xml_node start_element = typed.child("Start")) {
    variable->start = start_element.attribute("value").value();  // FMI 3.0 String, Binary
  }
  variable->unit = typed.attribute("unit").value();
  if (variable->unit.empty()) {
    auto found = units.find(typed.attribute("declaredType").value());
    if (found != units.end()) variable->unit = found->second;
  }
  variable->min = number_attribute(typed, "min");
  variable->max = number_attribute(typed, "max");
  variable->is_array = static_cast<bool>(typed.child("Dimension"));
  for (pugi::xml_node dimension : typed.children("Dimension")) {
    const unsigned long long size = dimension.attribute("start").as_ullong(0);
    variable->elements = size == 0 || size > kMostElements ? 0 : variable->elements * size;
    if (variable->elements > kMostElements) variable->elements = 0;
  }
  return true;
}

bool read_variables(const pugi::xml_node &root, ModelDescription *model, std::string *error) {
  const auto units = declared_units(root);
  for (pugi::xml_node node : root.child("ModelVariables").children()) {
    if (node.type() != pugi::node_element) continue;
    Variable variable;
    if (model->version == FmiVersion::v2) {
      if (std::strcmp(node.name(), "ScalarVariable") != 0) continue;
      pugi::xml_node typed = node.find_child([](const pugi::xml_node &child) {
        return type_of(child.name(), kFmi2Types).has_value();
      });
      if (!typed) {
        *error = std::string("variable ") + node.attribute("name").value() + " has no type";
        return false;
      }
      if (!read_variable(node, typed, *type_of(typed.name(), kFmi2Types), units, &variable, error))
        return false;
    } else {
      std::optional<FmiType> type = type_of(node.name(), kFmi3Types);
      if (!type) continue;
      if (!read_variable(node, node, *type, units, &variable, error)) return false;
    }
    model->variables.push_back(std::move(variable));
  }
  return true;
}

}  // namespace

const char *fmi_type_name(FmiType type, FmiVersion version) {
  if (version == FmiVersion::v2) {
    for (const TypeName &entry : kFmi2Types)
      if (entry.type == type) return entry.name;
  }
  for (const TypeName &entry : kFmi3Types)
    if (entry.type == type) return entry.name;
  return "?";
}

namespace {

std::optional<ModelDescription> read_document(const pugi::xml_document &document,
                                              std::string *error) {
  pugi::xml_node root = document.child("fmiModelDescription");
  if (!root) {
    *error = "modelDescription.xml has no fmiModelDescription element";
    return std::nullopt;
  }
  ModelDescription model;
  model.version_text = root.attribute("fmiVersion").value();
  if (model.version_text.rfind("2.", 0) == 0) {
    model.version = FmiVersion::v2;
    model.token = root.attribute("guid").value();
  } else if (model.version_text.rfind("3.", 0) == 0) {
    model.version = FmiVersion::v3;
    model.token = root.attribute("instantiationToken").value();
  } else {
    *error = "FMI version '" + model.version_text + "' is not supported (2.0 and 3.0 are)";
    return std::nullopt;
  }
  model.model_name = root.attribute("modelName").value();
  pugi::xml_node co_simulation = root.child("CoSimulation");
  if (!co_simulation) {
    *error = root.child("ModelExchange")
                 ? "the FMU is for model exchange only; quv-fmu runs co-simulation FMUs"
                 : "modelDescription.xml describes no co-simulation interface";
    return std::nullopt;
  }
  model.model_identifier = co_simulation.attribute("modelIdentifier").value();
  if (model.model_identifier.empty()) {
    *error = "the co-simulation interface has no modelIdentifier";
    return std::nullopt;
  }
  // The identifier names the binary in binaries/<platform>/: a path in it would load a
  // library from anywhere on the machine (and run its constructor) before any other check.
  if (!is_plain_file_name(model.model_identifier)) {
    *error = "the modelIdentifier '" + model.model_identifier +
             "' is not a plain file name (it names the binary in binaries/<platform>/)";
    return std::nullopt;
  }
  model.has_event_mode =
      model.version == FmiVersion::v3 && co_simulation.attribute("hasEventMode").as_bool();
  pugi::xml_node experiment = root.child("DefaultExperiment");
  model.experiment = {
      number_attribute(experiment, "startTime"), number_attribute(experiment, "stopTime"),
      number_attribute(experiment, "tolerance"), number_attribute(experiment, "stepSize")};
  if (!read_variables(root, &model, error) || !check_unique_variables(model, error))
    return std::nullopt;
  read_output_dependencies(root, &model);
  return model;
}

std::optional<ModelDescription> read_parsed(const pugi::xml_document &document,
                                            const pugi::xml_parse_result &parsed,
                                            std::string *error) {
  if (!parsed) {
    *error = std::string("modelDescription.xml is not well-formed XML (at byte ") +
             std::to_string(parsed.offset) + ": " + parsed.description() + ")";
    return std::nullopt;
  }
  return read_document(document, error);
}

}  // namespace

std::optional<ModelDescription> read_model_description(const std::string &path,
                                                       std::string *error) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_file(tools::path_of(path).c_str());
  return read_parsed(document, parsed, error);
}

std::optional<ModelDescription> read_model_description_text(const std::string &text,
                                                            std::string *error) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  return read_parsed(document, parsed, error);
}

}  // namespace quv::fmu
